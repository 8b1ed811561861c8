// The contract between the connection sniffer and the protocol decoders: the
// decoder interface one tracked connection gets, the answers a decoder gives,
// the connection events the sniffer reports and the capture modes.
// A handler is only ever called by the one thread that assembles its
// connection at that moment, so handlers need no locking of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.h"

namespace agent::link {
struct MetricAgentData;
}  // namespace agent::link

namespace agent::sniffer {

class TcpReader;

// What OnRequest/OnResponse answer.
enum DecoderResponse : uint8_t {
  DecoderNeedMore = 0,   // the message is not complete: keep the data, wait for more
  DecoderDone = 1,       // the decoder has what it needs: drop the buffered data
  DecoderEncrypted = 2,  // this connection cannot be decoded: stop decoding it
};

// Connection events sent on the sniffer's connection-event channel.
enum ConnectionState : uint8_t {
  ConnOpenedSyn = 1,
  ConnOpenedNoSyn = 2,
  ConnOpenedHint = 3,
  ConnClosedFin = 4,
  ConnClosedRst = 5,
  ConnClosedLru = 6,
  ConnClosedHint = 7,
  ConnClosedDecoder = 8,
  ConnEncrypted = 9,
};
std::string_view ConnectionStateName(ConnectionState s);

// How connections are assembled: on the capture thread, on the worker pool, or
// on the capture thread until the first message has to wait for more data.
enum CapSyncMode : uint8_t {
  CapSync = 0,
  CapAsync = 1,
  CapAuto = 2,
};
// "sync", "async", "auto" in any case; false for any other text.
bool ParseCapSyncMode(std::string_view text, CapSyncMode* mode);
std::string_view CapSyncModeName(CapSyncMode mode);

// One decoder per tracked connection. A null reader means that the message
// ended incomplete: what was delivered before is all there will be.
class TcpConnectionHandler {
 public:
  virtual ~TcpConnectionHandler() = default;
  // Forget everything about the connection.
  virtual void OnClear() = 0;
  // Connection information arrived for this connection.
  virtual void OnConninfo(const std::shared_ptr<const link::MetricAgentData>& info) = 0;
  virtual DecoderResponse OnRequest(core::WallTime ts, TcpReader* reader) = 0;
  // The exchange in progress was abandoned.
  virtual void OnReset() = 0;
  virtual DecoderResponse OnResponse(core::WallTime ts, TcpReader* reader) = 0;
  // False for a decoder that does nothing with the data (connection
  // tracking only): the connection's packets never reach it (the sniffer
  // keeps only the sequence numbers the handshake measurement reads, and
  // once that is measured a packet touches only the table); it is told of
  // the connection's end (OnClear). Asked once, when the connection is made.
  virtual bool TakesData() const { return true; }
};

using TcpConnectionHandlerFactory = std::function<std::unique_ptr<TcpConnectionHandler>()>;

}  // namespace agent::sniffer
