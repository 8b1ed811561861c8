// EsConnectionState: the Elasticsearch connection decoder, one per tracked
// connection. It remembers the client's address, the times of the last
// request and response and its positions in both streams, and always tells
// the sniffer it is done with the data, so no packet is ever held back.
//
// With query decoding on (option es-decode-queries, the default) it also
// decodes the HTTP/1.x conversation of the connection (es/http.h) and sends
// one QueryEvent per completed request/response on Events, through the
// calling thread's batch (core/batch.h) when it has one. Off, it decodes
// nothing and sends nothing, and takes no data (TakesData): the sniffer
// stops calling it once its connection's handshake is measured.
// Used by one thread at a time (the one assembling its connection).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/chan.h"
#include "core/clock.h"
#include "es/endpoint.h"
#include "es/http.h"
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

// The query-event channel handed to every decoder.
using QueryEventChan = core::Chan<std::shared_ptr<const query::QueryEvent>>;

// Totals over every decoder of the process, for reporting.
struct DecoderTotals {
  uint64_t events = 0;             // query events sent
  uint64_t skipped_requests = 0;   // requests that got no event (loss, resync, bounds)
  uint64_t skipped_responses = 0;  // answers that could not be paired with certainty
  uint64_t skipped_bytes = 0;
  uint64_t gaps = 0;
  uint64_t malformed = 0;
  uint64_t resyncs = 0;         // times a stream lost its place and looked for the next message
  uint64_t reordered = 0;       // segments that came early and were put back in order
  uint64_t not_http = 0;        // connections no longer decoded
  uint64_t encrypted = 0;       // connections found to speak TLS
  uint64_t dropped_events = 0;  // events a stuck consumer had no room for
};
DecoderTotals GetDecoderTotals();

class EsConnectionState final : public sniffer::TcpConnectionHandler, private ExchangeSink {
  // What every request and response call reads or writes, first: with the
  // two vtable pointers it fills the first cache line of the pooled block,
  // the only one a packet of a connection that is not decoded touches.
  bool has_origin_ = false;
  EsTransactionState state_ = INIT;
  core::WallTime on_request_ts_{};
  core::WallTime on_response_ts_{};
  sniffer::Offset req_offset_;
  sniffer::Offset rsp_offset_;
  std::unique_ptr<HttpConversation> conv_;

 public:
  explicit EsConnectionState(QueryEventChan* events = nullptr, bool decode_queries = false);
  // One per tracked connection: from a pool of cache-line-aligned blocks
  // (sniffer/record_pool.h), not the general heap.
  static void* operator new(size_t size);
  static void operator delete(void* p, size_t size);

  void OnClear() override;
  void OnConninfo(const std::shared_ptr<const link::MetricAgentData>&) override {}
  sniffer::DecoderResponse OnRequest(core::WallTime ts, sniffer::TcpReader* reader) override;
  void OnReset() override {}
  sniffer::DecoderResponse OnResponse(core::WallTime ts, sniffer::TcpReader* reader) override;
  // Without query decoding nothing is made of the data.
  bool TakesData() const override { return conv_ != nullptr; }

  // The client's address, formatted when first asked for (debug lines and
  // events), not for every new connection.
  const std::string& origin() const;
  EsTransactionState state() const { return state_; }
  core::WallTime on_request_ts() const { return on_request_ts_; }
  core::WallTime on_response_ts() const { return on_response_ts_; }
  const sniffer::Offset& req_offset() const { return req_offset_; }
  const sniffer::Offset& rsp_offset() const { return rsp_offset_; }
  // Null when decoding is off or has stopped for this connection.
  const HttpConversation* conversation() const { return conv_.get(); }

  QueryEventChan* const Events;

 private:
  // Feeds the reader's segments to the conversation; the answer for the sniffer.
  sniffer::DecoderResponse Decode(bool client, sniffer::TcpReader* reader);
  // Builds the exchange's query event and sends it.
  void OnExchange(const HttpRequest& rq, const HttpResponse& rs, uint32_t interim) override;
  // Classifies the request's endpoint once, noting its cache slot in the
  // request for the calls that follow.
  bool KeepRequestBody(HttpRequest& rq) override;
  // Past the point where the answer's summary is settled nothing is read.
  bool KeepMoreOfAnswer(const HttpRequest& rq, const HttpResponse& rs,
                        std::string_view kept) override;
  void Publish();

  // The client endpoint of the first request, as the packet held it.
  uint32_t origin_addr_[4] = {};
  uint16_t origin_port_ = 0;
  bool origin_ipv4_ = true;
  mutable std::string origin_;  // its text, once asked for
  std::string conn_id_;
  HttpConversation::Counters published_;
};

// The decoder factory the entry point hands to the run sequence.
sniffer::TcpConnectionHandlerFactory NewEsHandlerFactory(QueryEventChan* events,
                                                         bool decode_queries = true);

}  // namespace agent::es
