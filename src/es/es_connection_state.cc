#include "es/es_connection_state.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <span>
#include <vector>

#include "core/batch.h"
#include "core/mutex.h"
#include "es/digest.h"
#include "es/endpoint.h"
#include "es/event_blocks.h"
#include "es/response.h"
#include "log/log.h"
#include "nlohmann/json.hpp"
#include "query/event.h"
#include "sniffer/record_pool.h"

namespace agent::es {
namespace {

// Request line and body of an event's text are cut here; samples cut further.
constexpr size_t kMaxText = 16 * 1024 + 512;

struct Totals {
  std::atomic<uint64_t> skipped_requests{0}, skipped_responses{0}, skipped_bytes{0}, gaps{0},
      malformed{0}, resyncs{0}, reordered{0}, not_http{0}, encrypted{0}, dropped_events{0};
  // Set while the event consumer makes no room (see Deliver).
  std::atomic<bool> consumer_stuck{false};
  std::atomic<int64_t> last_drop_log_ns{0};
};
// A function-local static: built on first use, with initialization that is thread-safe by the
// language.
Totals& G() {
  static Totals t;
  return t;
}

// Relaxed increments are enough, since only uniqueness matters. Connections created without
// decoding take no number.
std::atomic<uint64_t> g_next_conn_id{1};

// Events sent, counted per thread: a locked add for each event would stall
// the decoding thread until the event's stores have drained. Each thread
// writes its own count with plain stores; a reader sums them (and those of
// threads that have ended).
class EventCounts {
 public:
  struct Count {
    std::atomic<uint64_t> n{0};
  };

  Count* Register() {
    core::MutexLock l(mu_);
    live_.push_back(new Count);
    return live_.back();
  }
  void Retire(Count* c) {
    core::MutexLock l(mu_);
    retired_ += c->n.load(std::memory_order_relaxed);
    live_.erase(std::find(live_.begin(), live_.end(), c));
    delete c;
  }
  uint64_t Sum() {
    core::MutexLock l(mu_);
    uint64_t sum = retired_;
    for (const Count* c : live_) sum += c->n.load(std::memory_order_relaxed);
    return sum;
  }

 private:
  core::Mutex mu_;
  std::vector<Count*> live_ ABSL_GUARDED_BY(mu_);
  uint64_t retired_ ABSL_GUARDED_BY(mu_) = 0;
};

EventCounts& Counts() {
  static EventCounts* c = new EventCounts;  // outlives every thread's count
  return *c;
}

void CountEvent() {
  thread_local struct Mine {
    EventCounts::Count* c = Counts().Register();
    ~Mine() { Counts().Retire(c); }
  } mine;
  std::atomic<uint64_t>& n = mine.c->n;
  n.store(n.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// "{ix ofs}", the way positions appear in the debug lines.
std::string OffsetText(const sniffer::Offset& o) {
  return core::Sprintf("{%d %d}", o.packetIx, o.packetOffset);
}

// Publish runs after every decoded batch and most deltas may be zero; the test spares the shared
// counter a needless atomic write.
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

// The endpoints of recent requests, per thread: clients send the same few
// requests over many connections, and finding one costs less than
// classifying it again. Direct-mapped, kSlots entries of targets up to
// kMaxTarget bytes (longer ones are classified every time). Each entry also
// remembers the query id of the last digest made for its endpoint (up to
// kMaxDigest bytes): requests of one family repeat their digest, and
// comparing it costs less than its CRC, whose tables the bodies in between
// have pushed out of the cache.
class EndpointCache {
 public:
  // The slot of a target: eight bytes at a time, multiplied and folded.
  // std::hash (Murmur, out of line) cost twice as much for the usual target
  // of 30 to 80 bytes, and a weaker hash costs at most a classification.
  static size_t SlotOf(std::string_view t) {
    constexpr uint64_t kMul = 0x9e3779b97f4a7c15ULL;
    uint64_t h = t.size() * kMul;
    auto mix = [&h](uint64_t w) {
      h = (h ^ w) * kMul;
      h ^= h >> 32;
    };
    const size_t n = t.size();
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t w;
      std::memcpy(&w, t.data() + i, 8);
      mix(w);
    }
    if (i < n) {
      uint64_t w = 0;
      if (n >= 8) {
        std::memcpy(&w, t.data() + n - 8, 8);  // the last eight, overlapping
      } else {
        for (size_t k = 0; k < n; ++k) w |= uint64_t{static_cast<uint8_t>(t[k])} << (8 * k);
      }
      mix(w);
    }
    return static_cast<size_t>(h ^ (h >> 29)) % kSlots;
  }

  struct Slot {
    bool used = false;
    std::string method;
    std::string target;
    Endpoint ep;
    std::string digest;
    uint64_t query_id = 0;
    uint64_t gen = 0;  // which classification the slot holds (see Note)

    // QueryIdOf(d).
    uint64_t IdOf(std::string_view d) {
      if (query_id != 0 && d == digest) return query_id;
      const uint64_t id = QueryIdOf(d);
      if (d.size() <= kMaxDigest) {
        digest.assign(d);
        query_id = id;
      }
      return id;
    }
  };

  // Valid until the thread's next Get. *note (when given) names the slot
  // for Noted, 0 for the spare.
  Slot& Get(std::string_view method, std::string_view target, uint64_t* note = nullptr) {
    if (target.size() > kMaxTarget) {
      ClassifyEndpoint(method, target, &spare_.ep);
      if (note != nullptr) *note = 0;
      return spare_;
    }
    const size_t i = SlotOf(target);
    Slot& slot = slots_[i];
    if (!slot.used || slot.method != method || slot.target != target) {
      ClassifyEndpoint(method, target, &slot.ep);
      slot.method.assign(method);
      slot.target.assign(target);
      slot.used = true;
      // Unique across threads, so a note taken on another thread never matches.
      slot.gen = g_next_slot_gen.fetch_add(1, std::memory_order_relaxed);
    }
    if (note != nullptr) *note = (slot.gen << kSlotBits) | i;
    return slot;
  }

  // The slot a note names, if it still holds the same classification; else
  // null. Saves hashing and comparing the target again for the same request.
  Slot* Noted(uint64_t note) {
    if (note == 0) return nullptr;
    Slot& slot = slots_[note & (kSlots - 1)];
    return slot.gen == (note >> kSlotBits) ? &slot : nullptr;
  }

 private:
  static constexpr size_t kSlotBits = 6;
  static constexpr size_t kSlots = size_t{1} << kSlotBits;
  // From 1: a note is never 0. 58 bits do not run out.
  static inline std::atomic<uint64_t> g_next_slot_gen{1};
  static constexpr size_t kMaxTarget = 256;
  static constexpr size_t kMaxDigest = 512;
  std::array<Slot, kSlots> slots_;
  Slot spare_;
};

EndpointCache& ThreadEndpointCache() {
  thread_local EndpointCache cache;
  return cache;
}

// The request's slot: the one its note names, or found again.
EndpointCache::Slot& CachedEndpoint(const HttpRequest& rq) {
  EndpointCache& cache = ThreadEndpointCache();
  if (EndpointCache::Slot* s = cache.Noted(rq.sink_note)) return *s;
  return cache.Get(rq.method, rq.target);
}

// A decoded exchange as a query event, in one allocation: the event, then
// the texts it holds (names from the endpoint table are static and not
// copied). Built by Emit and never changed after.
class EsQueryEvent final : public query::QueryEvent {
 public:
  std::string_view action, verb, database, digest, error, user, application_name, origin,
      connection_id, text, text_empty_reason;
  uint64_t affected_rows = 0;
  uint64_t examined_rows = 0;
  uint64_t query_id = 0;
  std::chrono::nanoseconds duration{0};
  core::WallTime timestamp{};
  uint32_t warnings = 0;
  bool digest_truncated = false;
  bool cursor_op = false;
  bool text_is_empty = false;
  bool has_tag = false;
  query::Tag tag;
  KeptText text_owner;  // the request body buffer the text lies in, if it does

  std::string_view Action() const override { return action; }
  uint64_t AffectedRows() const override { return affected_rows; }
  std::string_view ApplicationName() const override { return application_name; }
  bool BadIndexFlag() const override { return false; }
  std::string_view ConnectionId() const override { return connection_id; }
  std::string_view Database() const override { return database; }
  std::string_view Digest() const override { return digest; }
  bool DigestIsTruncated() const override { return digest_truncated; }
  std::chrono::nanoseconds Duration() const override { return duration; }
  std::string_view Error() const override { return error; }
  uint64_t ExaminedRows() const override { return examined_rows; }
  bool IsBlacklisted() const override { return false; }
  bool IsCursorOp() const override { return cursor_op; }
  std::chrono::nanoseconds LockTime() const override { return std::chrono::nanoseconds(0); }
  bool NoIndexFlag() const override { return false; }
  std::string_view Origin() const override { return origin; }
  uint64_t QueryID() const override { return query_id; }
  bool SlowQueryFlag() const override { return false; }
  std::span<const query::Tag> Tags() const override {
    return has_tag ? std::span<const query::Tag>(&tag, 1) : std::span<const query::Tag>();
  }
  std::string_view Text() const override { return text; }
  std::string_view TextEmptyReason() const override { return text_empty_reason; }
  bool TextIsEmpty() const override { return text_is_empty; }
  core::WallTime Timestamp() const override { return timestamp; }
  std::string_view User() const override { return user; }
  std::string_view Verb() const override { return verb; }
  uint32_t Warnings() const override { return warnings; }
};

// Lets allocate_shared put `tail` more bytes after the control block and the
// object it holds, in the same block (es/event_blocks.h); *at is set to where
// they start.
template <typename T>
class TailAllocator {
 public:
  using value_type = T;
  TailAllocator(size_t tail, char** at) : tail_(tail), at_(at) {}
  template <typename U>
  TailAllocator(const TailAllocator<U>& o) : tail_(o.tail_), at_(o.at_) {}  // NOLINT: rebinding

  T* allocate(size_t n) {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);  // as the blocks are
    const size_t head = n * sizeof(T);
    char* p = static_cast<char*>(AllocateEventBlock(head + tail_));
    *at_ = p + head;
    return reinterpret_cast<T*>(p);
  }
  void deallocate(T* p, size_t /*n*/) { FreeEventBlock(p); }

  template <typename U>
  bool operator==(const TailAllocator<U>& o) const {
    return tail_ == o.tail_;
  }

 private:
  template <typename U>
  friend class TailAllocator;
  size_t tail_;
  char** at_;  // only read by allocate, during allocate_shared
};

// Copies texts one after the other into a block sized for them.
class TextWriter {
 public:
  explicit TextWriter(char* at) : at_(at) {}
  std::string_view Put(std::string_view v) {
    const char* start = at_;
    Append(v);
    return {start, v.size()};
  }
  void Append(std::string_view v) {
    if (v.empty()) return;
    std::memcpy(at_, v.data(), v.size());
    at_ += v.size();
  }
  char* at() const { return at_; }

 private:
  char* at_;
};

// One line per event at DEBUG, for an operator checking what is decoded.
// The text is left out: it may be long, and the digest says what it was.
[[gnu::cold]] void LogEvent(const query::QueryEvent& e, int status) {
  auto str = [](std::string_view v) { return std::string(v); };
  nlohmann::json j = {
      {"action", str(e.Action())},
      {"verb", str(e.Verb())},
      {"index", str(e.Database())},
      {"status", status},
      {"error", str(e.Error())},
      {"examined", e.ExaminedRows()},
      {"affected", e.AffectedRows()},
      {"warnings", e.Warnings()},
      {"user", str(e.User())},
      {"application", str(e.ApplicationName())},
      {"origin", str(e.Origin())},
      {"connection", str(e.ConnectionId())},
      {"duration_us", std::chrono::duration_cast<std::chrono::microseconds>(e.Duration()).count()},
      {"cursor", e.IsCursorOp()},
      {"query_id", e.QueryID()},
      {"digest", str(e.Digest())},
      {"digest_truncated", e.DigestIsTruncated()},
      {"text_empty_reason", str(e.TextEmptyReason())},
  };
  for (const query::Tag& t : e.Tags()) j["tags"][t.Name] = t.Value;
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
  return DecoderTotals{Counts().Sum(),
                       t.skipped_requests.load(),
                       t.skipped_responses.load(),
                       t.skipped_bytes.load(),
                       t.gaps.load(),
                       t.malformed.load(),
                       t.resyncs.load(),
                       t.reordered.load(),
                       t.not_http.load(),
                       t.encrypted.load(),
                       t.dropped_events.load()};
}

// The conversation's sink is this part, which hands each call to its
// decoder: the decoder itself then needs no second vtable pointer.
struct EsConnectionState::Decoding final : ExchangeSink {
  explicit Decoding(EsConnectionState* d)
      : owner(d),
        conv(this),
        conn_id(std::to_string(g_next_conn_id.fetch_add(1, std::memory_order_relaxed))) {}

  void OnExchange(const HttpRequest& rq, const HttpResponse& rs, uint32_t /*interim*/) override {
    owner->OnExchange(rq, rs);
  }
  bool KeepRequestBody(HttpRequest& rq) override { return owner->KeepRequestBody(rq); }
  bool KeepMoreOfAnswer(const HttpRequest& rq, const HttpResponse& /*rs*/,
                        std::string_view kept) override {
    return owner->KeepMoreOfAnswer(rq, kept);
  }

  EsConnectionState* const owner;
  HttpConversation conv;
  const std::string conn_id;
  HttpConversation::Counters published;
  std::string origin;  // its text, once asked for
};

// A connection tracked without query decoding keeps one line.
static_assert(sizeof(EsConnectionState) <= 64);

EsConnectionState::EsConnectionState(QueryEventChan* events, bool decode_queries) : Events(events) {
  if (decode_queries) dec_ = std::make_unique<Decoding>(this);
}

EsConnectionState::~EsConnectionState() = default;

const HttpConversation* EsConnectionState::conversation() const {
  return dec_ ? &dec_->conv : nullptr;
}

bool EsConnectionState::KeepRequestBody(HttpRequest& rq) {
  // Bodies of security endpoints (users, keys, passwords, tokens) are never kept.
  return !ThreadEndpointCache().Get(rq.method, rq.target, &rq.sink_note).ep.redact_body;
}

bool EsConnectionState::KeepMoreOfAnswer(const HttpRequest& rq, std::string_view kept) {
  return !SummaryIsSettled(CachedEndpoint(rq).ep, kept);
}

void* EsConnectionState::operator new(size_t size) {
  if (size != sizeof(EsConnectionState)) return ::operator new(size);
  return sniffer::RecordPool::Of<sizeof(EsConnectionState)>().Allocate();
}

void EsConnectionState::operator delete(void* p, size_t size) {
  if (size != sizeof(EsConnectionState)) return ::operator delete(p);
  sniffer::RecordPool::Of<sizeof(EsConnectionState)>().Free(p);
}

void EsConnectionState::OnClear() {
  if (!dec_) return;
  // A SYN or the end of the connection: an answer delimited by the close is
  // complete; the next bytes open a new connection.
  dec_->conv.Close();
  dec_->conv.Reset();
  Publish();
}

sniffer::DecoderResponse EsConnectionState::Decode(bool client, sniffer::TcpReader* reader) {
  for (const sniffer::PacketRef& p : reader->stream().packets) {
    if (!p || p->Payload.empty()) continue;
    if (client) {
      dec_->conv.Client(p->Payload, p->Seq, p->AckSeq, p->Timestamp);
    } else {
      dec_->conv.Server(p->Payload, p->Seq, p->AckSeq, p->Timestamp);
    }
  }
  HttpConversation::Verdict v = dec_->conv.verdict();
  if (v == HttpConversation::Verdict::kHttp) {
    Publish();
    return sniffer::DecoderDone;
  }
  Publish();
  if (v == HttpConversation::Verdict::kEncrypted) {
    G().encrypted.fetch_add(1, std::memory_order_relaxed);
    dec_.reset();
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
  dec_.reset();
  return sniffer::DecoderDone;
}

void EsConnectionState::Publish() {
  if (!dec_ || !dec_->conv.TakeChanged()) return;
  const HttpConversation::Counters& c = dec_->conv.counters();
  HttpConversation::Counters& published = dec_->published;
  Totals& t = G();
  Add(t.skipped_requests, c.skipped_requests - published.skipped_requests);
  Add(t.skipped_responses, c.skipped_responses - published.skipped_responses);
  Add(t.skipped_bytes, c.skipped_bytes - published.skipped_bytes);
  Add(t.gaps, c.gaps - published.gaps);
  Add(t.malformed, c.malformed - published.malformed);
  Add(t.resyncs, c.resyncs - published.resyncs);
  Add(t.reordered, c.reordered - published.reordered);
  published = c;
}

void EsConnectionState::OnExchange(const HttpRequest& rq, const HttpResponse& rs) {
  EndpointCache::Slot& slot = CachedEndpoint(rq);
  const Endpoint& ep = slot.ep;
  const DigestView d = MakeDigestView(rq.method, rq.target, ep, rq.body, rq.body_complete);
  const ResponseSummary sum = SummarizeResponse(ep, rs.status, rs.body, rs.body_complete);
  const std::string& from = OriginText();
  const std::string& conn_id = dec_->conn_id;
  // The text: request line and body, cut at kMaxText; never a redacted body.
  // With a body, in front of it where it was kept (the event shares its
  // buffer); without one the request line is copied.
  size_t text_len = 0;
  std::string_view shared_text;
  if (!ep.redact_body) {
    if (!rq.body.empty()) {
      shared_text = rq.body.WithFront({rq.method, " ", rq.target, "\n"}, kMaxText);
    }
    if (shared_text.data() == nullptr) {
      text_len =
          rq.method.size() + 1 + rq.target.size() + (rq.body.empty() ? 0 : 1 + rq.body.size());
      text_len = std::min(text_len, kMaxText);
    }
  }
  const size_t tail = ep.index.size() + d.text.size() + sum.error.size() + rq.user.size() +
                      rq.user_agent.size() + from.size() + conn_id.size() + text_len;
  char* at = nullptr;
  std::shared_ptr<EsQueryEvent> e =
      std::allocate_shared<EsQueryEvent>(TailAllocator<EsQueryEvent>(tail, &at));
  TextWriter w(at);
  e->action = ep.execute ? "execute" : "query";
  e->verb = ep.api;
  e->database = w.Put(ep.index);
  e->digest = w.Put(d.text);
  e->digest_truncated = d.truncated || !rq.body_complete;
  e->query_id = slot.IdOf(e->digest);
  e->duration =
      std::max(std::chrono::nanoseconds(0),
               std::chrono::duration_cast<std::chrono::nanoseconds>(rs.first_ts - rq.last_ts));
  e->error = w.Put(sum.error);
  e->examined_rows = sum.examined;
  e->affected_rows = sum.affected;
  e->warnings = rs.warnings + sum.failed_shards;
  e->user = w.Put(rq.user);
  e->application_name = w.Put(rq.user_agent);
  if (!rq.opaque_id.empty()) {
    e->tag = query::Tag{"x-opaque-id", rq.opaque_id};
    e->has_tag = true;
  }
  e->origin = w.Put(from);
  e->connection_id = w.Put(conn_id);
  e->timestamp = rq.first_ts;
  // The next page of an SQL cursor or of a point-in-time search shows only
  // in its body.
  e->cursor_op = ep.cursor || d.continuation;
  if (ep.redact_body) {
    e->text_is_empty = true;
    e->text_empty_reason = "redacted";
  } else if (shared_text.data() != nullptr) {
    e->text = shared_text;
    e->text_owner = rq.body;
  } else {
    // Pieces in order until text_len is reached.
    char* const start = w.at();
    size_t left = text_len;
    for (std::string_view piece :
         {std::string_view(rq.method), std::string_view(" "), std::string_view(rq.target),
          std::string_view(rq.body.empty() ? "" : "\n"), std::string_view(rq.body)}) {
      const size_t n = std::min(left, piece.size());
      w.Append(piece.substr(0, n));
      left -= n;
    }
    e->text = std::string_view(start, text_len);
  }
  CountEvent();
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

std::string EsConnectionState::origin() const {
  if (!has_origin_) return {};
  capture::TcpPacket p;
  p.SrcAddr0 = origin_addr_[0];
  p.SrcAddr1 = origin_addr_[1];
  p.SrcAddr2 = origin_addr_[2];
  p.SrcAddr3 = origin_addr_[3];
  p.IsIPv4 = origin_ipv4_;
  p.Source = origin_port_;
  return p.GetSrc();
}

const std::string& EsConnectionState::OriginText() {
  if (dec_->origin.empty()) dec_->origin = origin();
  return dec_->origin;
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
                  static_cast<int>(state_), OffsetText(kStart), reader != nullptr);
    } else {
      log::Debugf("{%s} #### OnRequest state %d ofs=%s reader=%t", origin(),
                  static_cast<int>(state_), OffsetText(kStart), reader != nullptr);
    }
  }
  state_ = RESET;
  if (reader != nullptr) {
    reader->Load(kStart.packetIx, kStart.packetOffset);
    on_request_ts_ = ts;
    if (dec_) return Decode(true, reader);
  } else {
    log::Debugf("$$$$ OnRequest sniffer signals incomplete payload; reset");
  }
  return sniffer::DecoderDone;
}

sniffer::DecoderResponse EsConnectionState::OnResponse(core::WallTime ts,
                                                       sniffer::TcpReader* reader) {
  if (log::Enabled(log::DEBUG)) {  // the offset text would be built even when not logged
    log::Debugf("{%s} #### OnResponse state %d ofs=%s reader=%t", origin(),
                static_cast<int>(state_), OffsetText(kStart), reader != nullptr);
  }
  if (reader != nullptr) {
    reader->Load(kStart.packetIx, kStart.packetOffset);
    on_response_ts_ = ts;
    if (dec_) return Decode(false, reader);
  } else {
    log::Debugf("$$$$ OnResponse sniffer signals incomplete payload; reset");
  }
  return sniffer::DecoderDone;
}

// Each handler gets the same raw channel pointer, so the channel must outlive the factory's
// handlers. It may be null: events are then built and counted but not sent.
sniffer::TcpConnectionHandlerFactory NewEsHandlerFactory(QueryEventChan* events,
                                                         bool decode_queries) {
  return [events, decode_queries]() -> std::unique_ptr<sniffer::TcpConnectionHandler> {
    return std::make_unique<EsConnectionState>(events, decode_queries);
  };
}

}  // namespace agent::es
