// tcpConnection: one tracked client connection, and the request/response
// assembly that turns its packets into decoder calls.
//
// A connection is assembled by one thread at a time: the capture thread while
// it is synchronous (syncStatus 0/1), its serial queue on the worker pool once
// it is asynchronous (2 and up). Only syncStatus is shared and atomic; the
// sniffer's table fields (usageListNode, the SYN measurement) are touched by
// the capture thread only.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "capture/packet.h"
#include "sniffer/conn_key.h"
#include "sniffer/handler.h"
#include "sniffer/stream.h"

namespace agent::sniffer {

class AsyncConnection;

// syncStatus values.
enum SyncStatus : uint32_t {
  kSyncDecoding = 0,
  kSyncStopped = 1,
  kAsyncDecoding = 2,
  kAsyncStopped = 3,
  kAsyncClosing = 4,
  kClosed = 5,
};

// Result of a partial send.
enum partialSendStatus : uint8_t {
  kPartialNothing = 0,  // nothing could be delivered yet (a gap may still fill)
  kPartialSome = 1,     // something was delivered and packets remain
  kPartialEmpty = 2,    // the buffer is empty
};

// The stream length limit in packets (0 disables it); process-wide, set by the
// run sequence before capture starts.
void SetStreamLengthLimit(uint32_t packets);
uint32_t StreamLengthLimit();

struct tcpConnection {
  tcpConnectionKey key = 0;
  tcpStream request;
  tcpStream response;
  std::unique_ptr<TcpConnectionHandler> handler;
  // Input of the asynchronous task; set when the connection switches.
  std::shared_ptr<AsyncConnection> async;
  // Pending connection information; nothing in this agent produces any.
  std::shared_ptr<const link::MetricAgentData> conninfo;
  std::mutex conninfo_mu;

  int64_t synTs = 0;  // ns since the epoch
  int64_t ackTs = 0;
  uint32_t usageListNode = 0;
  uint32_t hintedTs = 0;
  uint32_t nextSequenceNumber = 0;
  std::atomic<uint32_t> syncStatus{kSyncDecoding};
  bool seenAck = false;
  bool lastOpWasARequest = false;
  bool processingResponse = false;
  bool encrypted = false;  // decoding stopped by DecoderEncrypted (asynchronous side)
  int8_t pktTraceCount = 0;
};

struct PushResult {
  bool held = false;       // the packet stays buffered, waiting for more data
  bool encrypted = false;  // the decoder answered DecoderEncrypted
};

// Assembles one packet. `p` may be the capture handle's reused record: what
// stays buffered beyond the call is saved first. When `owned` is given it is
// a saved copy of p that the buffer may keep as it is. May change p.AckSeq
// (when responses are not captured).
PushResult pushPacket(tcpConnection* c, capture::TcpPacket& p, bool report_incomplete,
                      bool capture_responses, const PacketRef& owned = nullptr);
// Delivers whatever is buffered in both directions and empties both buffers.
void pushFIN(tcpConnection* c, bool report_incomplete, bool response_ts, bool request_complete);
// Delivers the contiguous beginning of one buffer and drops it.
partialSendStatus sendPartialPayload(tcpConnection* c, bool request_side, bool force, bool with_ts);

// Empties both buffers (keeping their sequence bookkeeping).
void ClearStreams(tcpConnection* c);

}  // namespace agent::sniffer
