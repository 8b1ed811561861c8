#include "es/es_connection_state.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "core/batch.h"
#include "es/digest.h"
#include "es/endpoint.h"
#include "es/response.h"
#include "log/log.h"
#include "nlohmann/json.hpp"
#include "query/event.h"

namespace agent::es {
namespace {

// Request line and body of an event's text are cut here; samples cut further.
constexpr size_t kMaxText = 16 * 1024 + 512;

struct Totals {
  std::atomic<uint64_t> events{0}, skipped_requests{0}, skipped_responses{0}, skipped_bytes{0},
      gaps{0}, malformed{0}, resyncs{0}, not_http{0}, encrypted{0}, dropped_events{0};
  // Set while the event consumer makes no room (see Deliver).
  std::atomic<bool> consumer_stuck{false};
  std::atomic<int64_t> last_drop_log_ns{0};
};
Totals& G() {
  static Totals t;
  return t;
}

std::atomic<uint64_t> g_next_conn_id{1};

// "{ix ofs}", the way positions appear in the debug lines.
std::string OffsetText(const sniffer::Offset& o) {
  return core::Sprintf("{%d %d}", o.packetIx, o.packetOffset);
}

void Add(std::atomic<uint64_t>& a, uint64_t d) {
  if (d != 0) a.fetch_add(d, std::memory_order_relaxed);
}

// Events the query-event channel had no room for: its consumer made no room
// for a while, and the capture must not stop behind it. Said at most once a
// minute.
void CountDroppedEvents(size_t n) {
  Totals& t = G();
  const uint64_t total = t.dropped_events.fetch_add(n, std::memory_order_relaxed) + n;
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t last = t.last_drop_log_ns.load(std::memory_order_relaxed);
  if (last != 0 && now - last < std::chrono::nanoseconds(std::chrono::minutes(1)).count()) return;
  if (!t.last_drop_log_ns.compare_exchange_strong(last, now)) return;
  log::Warnf("query events dropped: their consumer does not keep up (%d so far)", total);
}

// One line per event at DEBUG, for an operator checking what is decoded.
// The text is left out: it may be long, and the digest says what it was.
[[gnu::cold]] void LogEvent(const query::QueryEventRecord& e, int status) {
  nlohmann::json j = {
      {"action", e.action},
      {"verb", e.verb},
      {"index", e.database},
      {"status", status},
      {"error", e.error},
      {"examined", e.examined_rows},
      {"affected", e.affected_rows},
      {"warnings", e.warnings},
      {"user", e.user},
      {"application", e.application_name},
      {"origin", e.origin},
      {"connection", e.connection_id},
      {"duration_us", std::chrono::duration_cast<std::chrono::microseconds>(e.duration).count()},
      {"cursor", e.cursor_op},
      {"query_id", e.query_id},
      {"digest", e.digest},
      {"digest_truncated", e.digest_truncated},
      {"text_empty_reason", e.text_empty_reason},
  };
  for (const query::Tag& t : e.tags) j["tags"][t.Name] = t.Value;
  log::Debugf("es query event %s",
              j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Sends one event without ever waiting long (a decoder outside a batch
// scope, core/batch.h, which sends the same way in batches): a consumer that
// is only slow keeps every event; once a wait of kConsumerPatience ran out it
// counts as stuck (for instance behind an aggregator that stopped reading)
// and events are dropped at once, counted, until one fits again.
void Deliver(QueryEventChan& ch, std::shared_ptr<const query::QueryEvent> e) {
  Totals& t = G();
  const bool sent =
      t.consumer_stuck.load(std::memory_order_relaxed)
          ? ch.TrySend(std::move(e))
          : ch.SendUntil(std::move(e), std::chrono::steady_clock::now() + core::kConsumerPatience);
  t.consumer_stuck.store(!sent, std::memory_order_relaxed);
  if (!sent) CountDroppedEvents(1);
}

}  // namespace

DecoderTotals GetDecoderTotals() {
  Totals& t = G();
  return DecoderTotals{t.events.load(),
                       t.skipped_requests.load(),
                       t.skipped_responses.load(),
                       t.skipped_bytes.load(),
                       t.gaps.load(),
                       t.malformed.load(),
                       t.resyncs.load(),
                       t.not_http.load(),
                       t.encrypted.load(),
                       t.dropped_events.load()};
}

EsConnectionState::EsConnectionState(QueryEventChan* events, bool decode_queries) : Events(events) {
  if (decode_queries) {
    conv_ = std::make_unique<HttpConversation>([this](HttpExchange&& ex) { Emit(std::move(ex)); });
    // Bodies of security endpoints (users, keys, passwords, tokens) are never kept.
    conv_->SetBodyFilter([this](std::string_view method, std::string_view target) {
      return !EndpointOf(method, target).redact_body;
    });
    conn_id_ = std::to_string(g_next_conn_id.fetch_add(1, std::memory_order_relaxed));
  }
}

void EsConnectionState::OnClear() {
  if (!conv_) return;
  // A SYN or the end of the connection: an answer delimited by the close is
  // complete; the next bytes open a new connection.
  conv_->Close();
  conv_->Reset();
  Publish();
}

sniffer::DecoderResponse EsConnectionState::Decode(bool client, sniffer::TcpReader* reader) {
  for (const sniffer::PacketRef& p : reader->stream().packets) {
    if (!p || p->Payload.empty()) continue;
    if (client) {
      conv_->Client(p->Payload, p->Seq, p->AckSeq, p->Timestamp);
    } else {
      conv_->Server(p->Payload, p->Seq, p->AckSeq, p->Timestamp);
    }
  }
  HttpConversation::Verdict v = conv_->verdict();
  if (v == HttpConversation::Verdict::kHttp) {
    Publish();
    return sniffer::DecoderDone;
  }
  Publish();
  if (v == HttpConversation::Verdict::kEncrypted) {
    G().encrypted.fetch_add(1, std::memory_order_relaxed);
    conv_.reset();
    return sniffer::DecoderEncrypted;
  }
  if (v == HttpConversation::Verdict::kNotHttp) {
    G().not_http.fetch_add(1, std::memory_order_relaxed);
    log::Printf("Elasticsearch decoder: connection %s does not speak HTTP/1.x; not decoding it",
                has_origin_ ? origin() : reader->GetOrigin());
  } else {
    log::Printf("Elasticsearch decoder: connection %s switched protocols; not decoding it",
                has_origin_ ? origin() : reader->GetOrigin());
  }
  conv_.reset();
  return sniffer::DecoderDone;
}

void EsConnectionState::Publish() {
  if (!conv_) return;
  const HttpConversation::Counters& c = conv_->counters();
  Totals& t = G();
  Add(t.skipped_requests, c.skipped_requests - published_.skipped_requests);
  Add(t.skipped_responses, c.skipped_responses - published_.skipped_responses);
  Add(t.skipped_bytes, c.skipped_bytes - published_.skipped_bytes);
  Add(t.gaps, c.gaps - published_.gaps);
  Add(t.malformed, c.malformed - published_.malformed);
  Add(t.resyncs, c.resyncs - published_.resyncs);
  published_ = c;
}

const Endpoint& EsConnectionState::EndpointOf(std::string_view method, std::string_view target) {
  if (method != ep_method_ || target != ep_target_) {
    ep_ = ClassifyEndpoint(method, target);
    ep_method_.assign(method);
    ep_target_.assign(target);
  }
  return ep_;
}

void EsConnectionState::Emit(HttpExchange&& ex) {
  HttpRequest& rq = ex.request;
  const HttpResponse& rs = ex.response;
  auto e = std::make_shared<query::QueryEventRecord>();
  const Endpoint& ep = EndpointOf(rq.method, rq.target);
  e->action = ep.execute ? "execute" : "query";
  e->verb = ep.api;
  e->database = ep.index;
  Digest d = MakeDigest(rq.method, rq.target, ep, rq.body, rq.body_complete);
  e->digest = std::move(d.text);
  e->digest_truncated = d.truncated || !rq.body_complete;
  e->query_id = QueryIdOf(e->digest);
  e->duration =
      std::max(std::chrono::nanoseconds(0),
               std::chrono::duration_cast<std::chrono::nanoseconds>(rs.first_ts - rq.last_ts));
  ResponseSummary sum = SummarizeResponse(ep, rs.status, rs.body, rs.body_complete);
  e->error = std::move(sum.error);
  e->examined_rows = sum.examined;
  e->affected_rows = sum.affected;
  e->warnings = rs.warnings + sum.failed_shards;
  e->user = std::move(rq.user);
  e->application_name = std::move(rq.user_agent);
  if (!rq.opaque_id.empty()) {
    e->tags.push_back(query::Tag{"x-opaque-id", std::move(rq.opaque_id)});
  }
  e->origin = origin();
  e->connection_id = conn_id_;
  e->timestamp = rq.first_ts;
  // The next page of an SQL cursor or of a point-in-time search shows only
  // in its body.
  e->cursor_op = ep.cursor || d.continuation;
  if (ep.redact_body) {
    e->text_is_empty = true;
    e->text_empty_reason = "redacted";
  } else {
    e->text.reserve(std::min(kMaxText, rq.method.size() + rq.target.size() + 2 + rq.body.size()));
    e->text.append(rq.method).append(" ").append(rq.target);
    if (!rq.body.empty()) e->text.append("\n").append(rq.body);
    if (e->text.size() > kMaxText) e->text.resize(kMaxText);
  }
  G().events.fetch_add(1, std::memory_order_relaxed);
  if (log::Enabled(log::DEBUG)) [[unlikely]]
    LogEvent(*e, rs.status);
  if (Events == nullptr) return;
  // Through the thread's batch when it has one (the capture loop and the
  // workers do): the consumer then wakes once per batch, not per event.
  if (core::BatchScope* batch = core::BatchScope::Current()) {
    batch->Add(*Events, std::shared_ptr<const query::QueryEvent>(std::move(e)),
               &CountDroppedEvents);
  } else if (!Events->Closed()) {
    Deliver(*Events, std::move(e));
  }
}

const std::string& EsConnectionState::origin() const {
  if (has_origin_ && origin_.empty()) {
    capture::TcpPacket p;
    p.SrcAddr0 = origin_addr_[0];
    p.SrcAddr1 = origin_addr_[1];
    p.SrcAddr2 = origin_addr_[2];
    p.SrcAddr3 = origin_addr_[3];
    p.IsIPv4 = origin_ipv4_;
    p.Source = origin_port_;
    origin_ = p.GetSrc();
  }
  return origin_;
}

sniffer::DecoderResponse EsConnectionState::OnRequest(core::WallTime ts,
                                                      sniffer::TcpReader* reader) {
  if (!has_origin_ && reader != nullptr && !reader->stream().packets.empty()) {
    const capture::TcpPacket& p = *reader->stream().packets.front();
    origin_addr_[0] = p.SrcAddr0;
    origin_addr_[1] = p.SrcAddr1;
    origin_addr_[2] = p.SrcAddr2;
    origin_addr_[3] = p.SrcAddr3;
    origin_ipv4_ = p.IsIPv4;
    origin_port_ = p.Source;
    has_origin_ = true;
  }
  if (log::Enabled(log::DEBUG)) {
    if (state_ == INIT) {
      log::Debugf("{%s} #### OnRequest state %d ofs=%s INIT->RESET reader=%t", origin(),
                  static_cast<int>(state_), OffsetText(req_offset_), reader != nullptr);
    } else {
      log::Debugf("{%s} #### OnRequest state %d ofs=%s reader=%t", origin(),
                  static_cast<int>(state_), OffsetText(req_offset_), reader != nullptr);
    }
  }
  state_ = RESET;
  if (reader != nullptr) {
    reader->Load(req_offset_.packetIx, req_offset_.packetOffset);
    on_request_ts_ = ts;
    if (conv_) return Decode(true, reader);
  } else {
    log::Debugf("$$$$ OnRequest sniffer signals incomplete payload; reset");
    req_offset_.Reset();
  }
  return sniffer::DecoderDone;
}

sniffer::DecoderResponse EsConnectionState::OnResponse(core::WallTime ts,
                                                       sniffer::TcpReader* reader) {
  if (log::Enabled(log::DEBUG)) {  // the offset text would be built even when not logged
    log::Debugf("{%s} #### OnResponse state %d ofs=%s reader=%t", origin(),
                static_cast<int>(state_), OffsetText(rsp_offset_), reader != nullptr);
  }
  if (reader != nullptr) {
    reader->Load(rsp_offset_.packetIx, rsp_offset_.packetOffset);
    on_response_ts_ = ts;
    if (conv_) return Decode(false, reader);
  } else {
    log::Debugf("$$$$ OnResponse sniffer signals incomplete payload; reset");
    rsp_offset_.Reset();
  }
  return sniffer::DecoderDone;
}

sniffer::TcpConnectionHandlerFactory NewEsHandlerFactory(QueryEventChan* events,
                                                         bool decode_queries) {
  return [events, decode_queries]() -> std::unique_ptr<sniffer::TcpConnectionHandler> {
    return std::make_unique<EsConnectionState>(events, decode_queries);
  };
}

}  // namespace agent::es
