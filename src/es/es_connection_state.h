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
// does not call it with its connection's data.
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

class EsConnectionState final : public sniffer::TcpConnectionHandler {
  // Without query decoding the whole record is this one cache line (with
  // the vtable pointer): with tens of thousands of connections open, each
  // line a connection keeps is one the cache holds instead of the table's.
  bool has_origin_ = false;
  EsTransactionState state_ = INIT;
  bool origin_ipv4_ = true;
  uint16_t origin_port_ = 0;
  core::WallTime on_request_ts_{};
  core::WallTime on_response_ts_{};
  // The client endpoint of the first request, as the packet held it.
  uint32_t origin_addr_[4] = {};
  // What only query decoding needs; null when it is off or has stopped.
  struct Decoding;
  std::unique_ptr<Decoding> dec_;

 public:
  explicit EsConnectionState(QueryEventChan* events = nullptr, bool decode_queries = false);
  ~EsConnectionState() override;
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
  bool TakesData() const override { return dec_ != nullptr; }

  // The client's address, formatted when asked for (debug lines and
  // events), not for every new connection.
  std::string origin() const;
  EsTransactionState state() const { return state_; }
  core::WallTime on_request_ts() const { return on_request_ts_; }
  core::WallTime on_response_ts() const { return on_response_ts_; }
  // The saved stream positions: a decoder that is always done with the
  // data never moves them from the start, so none is kept.
  const sniffer::Offset& req_offset() const { return kStart; }
  const sniffer::Offset& rsp_offset() const { return kStart; }
  // Null when decoding is off or has stopped for this connection.
  const HttpConversation* conversation() const;

  QueryEventChan* const Events;

 private:
  static constexpr sniffer::Offset kStart{};
  // Feeds the reader's segments to the conversation; the answer for the sniffer.
  sniffer::DecoderResponse Decode(bool client, sniffer::TcpReader* reader);
  // Builds the exchange's query event and sends it.
  void OnExchange(const HttpRequest& rq, const HttpResponse& rs);
  // Classifies the request's endpoint once, noting its cache slot in the
  // request for the calls that follow.
  bool KeepRequestBody(HttpRequest& rq);
  // Past the point where the answer's summary is settled nothing is read.
  bool KeepMoreOfAnswer(const HttpRequest& rq, std::string_view kept);
  void Publish();
  // origin(), formatted once per decoded connection.
  const std::string& OriginText();
};

// The decoder factory the entry point hands to the run sequence.
sniffer::TcpConnectionHandlerFactory NewEsHandlerFactory(QueryEventChan* events,
                                                         bool decode_queries = true);

}  // namespace agent::es
