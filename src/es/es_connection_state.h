// EsConnectionState: the Elasticsearch connection decoder, one per tracked
// connection. It does not parse the protocol: it remembers the client's
// address, the times of the last request and response and its positions in
// both streams, and always tells the sniffer it is done with the data, so no
// packet is ever held back. It produces no query events.
// Used by one thread at a time (the one assembling its connection).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/chan.h"
#include "core/clock.h"
#include "sniffer/handler.h"
#include "sniffer/stream.h"

namespace agent::query {
class QueryEvent;
}  // namespace agent::query

namespace agent::es {

enum EsTransactionState : uint8_t {
  INIT = 0,
  RESET = 1,
};

// The query-event channel handed to every decoder. This decoder never sends.
using QueryEventChan = core::Chan<std::shared_ptr<const query::QueryEvent>>;

class EsConnectionState final : public sniffer::TcpConnectionHandler {
 public:
  explicit EsConnectionState(QueryEventChan* events = nullptr) : Events(events) {}

  void OnClear() override {}
  void OnConninfo(const std::shared_ptr<const link::MetricAgentData>&) override {}
  sniffer::DecoderResponse OnRequest(core::WallTime ts, sniffer::TcpReader* reader) override;
  void OnReset() override {}
  sniffer::DecoderResponse OnResponse(core::WallTime ts, sniffer::TcpReader* reader) override;

  const std::string& origin() const { return origin_; }
  EsTransactionState state() const { return state_; }
  core::WallTime on_request_ts() const { return on_request_ts_; }
  core::WallTime on_response_ts() const { return on_response_ts_; }
  const sniffer::Offset& req_offset() const { return req_offset_; }
  const sniffer::Offset& rsp_offset() const { return rsp_offset_; }

  QueryEventChan* const Events;

 private:
  std::string origin_;
  core::WallTime on_request_ts_{};
  core::WallTime on_response_ts_{};
  sniffer::Offset req_offset_;
  sniffer::Offset rsp_offset_;
  EsTransactionState state_ = INIT;
};

// The decoder factory the entry point hands to the run sequence.
sniffer::TcpConnectionHandlerFactory NewEsHandlerFactory(QueryEventChan* events);

}  // namespace agent::es
