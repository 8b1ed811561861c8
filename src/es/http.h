// HttpConversation: HTTP/1.x decoding of one TCP connection, both directions,
// into completed request/response exchanges.
//
// It is fed the TCP segments of each direction as they arrive (sequence and
// acknowledgement numbers, capture time) and keeps its own byte positions, so
// it sees loss, retransmission and a start in the middle of a connection, and
// pairs an answer with a request only when it is sure of the pairing: in
// order while nothing was lost, and after a loss or a mid-connection start
// only an answer that begins exactly where the client stood when it sent the
// request (the client's acknowledgement number on its request). Everything it
// skips is counted.
//
// Memory: at most kMaxHeadBytes of start line and headers, kKeptRequestBody /
// kKeptResponseBody of each (inflated) body and kMaxPending waiting requests
// per connection; every byte held is also counted process-wide (HeldBytes,
// in steps of up to 64 KiB per thread) and new body prefixes are not kept
// while that total is over kHeldBudget. Bodies
// beyond the kept prefix are skipped by counting; compressed bodies are
// inflated only up to the kept prefix, so a zip bomb costs a bounded amount.
// Body buffers (KeptText, in event blocks) come in sizes of 1 to 16 KiB and a
// little more (the smallest that holds the body's kept prefix, or its length
// when known, and a request line in front); those of finished exchanges go
// back to a pool of the thread's (at most kPoolBytes, PooledBytes) for the
// next bodies of any of its connections, so that the steady state allocates
// nothing per exchange and an idle connection holds no body buffer. A
// request body an event's text lies in goes back to the event-block pool
// when the event is done.
//
// Not thread-safe: one conversation is used by the thread assembling its
// connection. It never logs, throws on bad bytes, or allocates more than the
// bounds above.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"

namespace agent::es {
namespace detail {
struct HeadFields;
}  // namespace detail

inline constexpr size_t kMaxHeadBytes = 16 * 1024;
inline constexpr size_t kKeptRequestBody = 16 * 1024;
inline constexpr size_t kKeptResponseBody = 8 * 1024;
inline constexpr size_t kMaxPending = 16;
inline constexpr size_t kAnswerCheckBytes = 1024;
// Above this many held bytes (all connections) no new body prefix is kept and
// no new inflater is made; heads still are, up to their own bound.
inline constexpr int64_t kHeldBudget = 24 * 1024 * 1024;
// Body buffers kept per thread for reuse.
inline constexpr size_t kPoolBytes = 544 * 1024;
// Segments that come before the bytes ahead of them (a reordered capture)
// wait, per direction, for those bytes: at most this many, and bytes. The
// missing bytes count as lost when more would have to wait, when the other
// side acknowledges them (it got them, the capture did not) or at the end of
// the connection.
inline constexpr size_t kReorderSegments = 4;
inline constexpr size_t kReorderBytes = 64 * 1024;

// Bytes held by every conversation of the process (buffers and inflaters):
// exact for the calling thread's conversations, and each other decoding
// thread's changes are counted once they add up to 64 KiB.
int64_t HeldBytes();
// Bytes of the calling thread's pool of body buffers (at most kPoolBytes).
size_t PooledBytes();

// A kept body: its bytes in one event block (es/event_blocks.h), shared by
// its copies through a reference count, so that a query event can refer to
// a request's text where its body was first written instead of copying it.
// Room in front of the bytes (front()) takes the request line when the event
// is made (WithFront). Its bytes are written only while it is not shared,
// that is before its message goes to the sink.
class KeptText {
 public:
  KeptText() = default;
  KeptText(const KeptText& o) : rep_(o.rep_), size_(o.size_) { Ref(); }
  KeptText(KeptText&& o) noexcept : rep_(o.rep_), size_(o.size_) {
    o.rep_ = nullptr;
    o.size_ = 0;
  }
  KeptText& operator=(KeptText o) noexcept {
    swap(o);
    return *this;
  }
  ~KeptText() { Release(); }

  const char* data() const;
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Bytes it holds without another block (0 without one).
  size_t capacity() const;
  // Room in front of data().
  size_t front() const;
  // Bytes of its block (0 without one).
  size_t heap_bytes() const;
  bool shared() const;
  operator std::string_view() const { return {data(), size_}; }  // NOLINT: a view of the bytes

  void clear() { size_ = 0; }
  // Appends n bytes; size() + n <= capacity(), and not shared.
  void append(const char* p, size_t n);
  // Without bytes, a block of its own holding at least `bytes` after `front`
  // bytes of room: the one it has when that fits.
  void Reserve(size_t bytes, size_t front);
  // Drops its block.
  void Release();
  void swap(KeptText& o) noexcept {
    std::swap(rep_, o.rep_);
    std::swap(size_, o.size_);
  }
  // Writes `pieces` into the room in front so that they end where the bytes
  // begin, and returns the view from their start over the bytes, cut at
  // `most`; null when the room is too small. Only the holder that makes the
  // event of the message calls it, once.
  std::string_view WithFront(std::initializer_list<std::string_view> pieces, size_t most) const;

 private:
  struct Rep;
  void Ref();
  Rep* rep_ = nullptr;
  size_t size_ = 0;
};

bool operator==(const KeptText& a, std::string_view b);
std::ostream& operator<<(std::ostream& os, const KeptText& t);

struct HttpRequest {
  std::string method;
  std::string target;         // as sent: path and query string
  std::string user;           // Basic user name or ApiKey id; never a secret
  std::string user_agent;     // the User-Agent's product token
  std::string opaque_id;      // X-Opaque-Id
  KeptText body;              // kept prefix of the (inflated) body
  uint64_t body_bytes = 0;    // body bytes on the wire
  bool body_complete = true;  // body holds all of it
  bool expect_continue = false;
  core::WallTime first_ts{};  // packet of the first byte
  core::WallTime last_ts{};   // packet of the last byte
  uint32_t rsp_pos = 0;       // client's acknowledgement of the server stream at the start
  bool complete = false;
  uint64_t sink_note = 0;  // the sink's own, set by KeepRequestBody; cleared with the request
};

struct HttpResponse {
  int status = 0;
  uint32_t warnings = 0;  // Warning headers
  KeptText body;
  uint64_t body_bytes = 0;
  bool body_complete = true;
  core::WallTime first_ts{};
  core::WallTime last_ts{};
};

// Where a conversation's exchanges go.
class ExchangeSink {
 public:
  virtual ~ExchangeSink() = default;
  // A completed exchange (interim: 1xx answers before the final one). The
  // conversation reuses the buffers once this returns: what must outlive the
  // call is copied.
  virtual void OnExchange(const HttpRequest& request, const HttpResponse& response,
                          uint32_t interim) = 0;
  // Whether the body of a request may be kept at all; asked once its head
  // is parsed (method and target set). The sink may note what it learnt in
  // request.sink_note for its later calls about the same request.
  virtual bool KeepRequestBody(HttpRequest& /*request*/) { return true; }
  // Whether to keep more of an answer's body than `kept` (its first
  // kAnswerCheckBytes or more, inflated), asked once per answer that is
  // still arriving then: false when the sink will read no further. The
  // answer's body is then cut there (body_complete false).
  virtual bool KeepMoreOfAnswer(const HttpRequest& /*request*/, const HttpResponse& /*answer*/,
                                std::string_view /*kept*/) {
    return true;
  }
};

class HttpConversation {
 public:
  enum class Verdict : uint8_t {
    kHttp,       // decoding (or still looking for the first message)
    kEncrypted,  // a TLS record was seen where HTTP should start
    kNotHttp,    // the connection speaks something else; nothing more is decoded
    kUpgraded,   // switched protocols (101); nothing more is decoded
  };

  struct Counters {
    uint64_t skipped_bytes = 0;      // bytes not decoded (loss, resync, unpaired answers)
    uint64_t skipped_requests = 0;   // requests that will never get an event
    uint64_t skipped_responses = 0;  // answers not paired with a request
    uint64_t gaps = 0;               // holes in either direction's sequence numbers
    uint64_t malformed = 0;          // messages that broke the HTTP grammar
    uint64_t resyncs = 0;            // times a side lost its place and looked for the next message
    uint64_t reordered = 0;          // segments that came early and were put back in order
  };

  // sink outlives the conversation.
  explicit HttpConversation(ExchangeSink* sink);
  ~HttpConversation();
  HttpConversation(const HttpConversation&) = delete;
  HttpConversation& operator=(const HttpConversation&) = delete;

  // A TCP segment's payload from the client / the server. ack is the
  // segment's acknowledgement number (of the other direction's stream).
  void Client(std::span<const uint8_t> data, uint32_t seq, uint32_t ack, core::WallTime ts);
  void Server(std::span<const uint8_t> data, uint32_t seq, uint32_t ack, core::WallTime ts);
  // The connection ended: an answer delimited by the close is complete, then
  // everything is forgotten, as after Reset.
  void Close();
  // Forget everything; the next bytes start a new connection (SYN seen).
  void Reset();

  Verdict verdict() const { return verdict_; }
  const Counters& counters() const { return counters_; }
  // Whether the counters may have changed since the last call: a cheap test
  // before comparing them.
  bool TakeChanged() {
    const bool c = changed_;
    changed_ = false;
    return c;
  }
  size_t pending() const { return pending_.size() + (has_cur_ ? 1 : 0); }
  int64_t held() const { return held_; }

 private:
  struct Inflater;
  enum class State : uint8_t {
    kResync,     // looking for a message start at a segment start
    kHead,       // start line and headers
    kBody,       // Content-Length body
    kChunkSize,  // chunk-size line
    kChunkData,
    kChunkEnd,    // CRLF after chunk data
    kTrailer,     // trailer lines up to the empty one
    kUntilClose,  // answer delimited by the end of the connection
  };
  enum class Coding : uint8_t { kIdentity, kGzip, kDeflate, kOther };
  // A segment that came before the bytes ahead of it.
  struct EarlySegment {
    uint32_t seq = 0;
    uint32_t ack = 0;
    core::WallTime ts{};
    std::string bytes;
  };
  struct Side {
    // What a segment in the middle of a body reads and writes, first.
    bool seq_valid = false;
    State state = State::kResync;
    Coding coding = Coding::kIdentity;
    bool keep = false;  // keep body bytes of the current message
    bool ask = false;   // an answer: ask the sink whether to keep more (see ExchangeSink)
    uint32_t next_seq = 0;
    uint64_t remaining = 0;  // body or chunk bytes left
    // Body bytes of the current message on the wire, and its kept prefix:
    // they go to its request or answer when the message ends (or is
    // answered first), so that a body segment touches only its side.
    uint64_t wire = 0;
    KeptText body;
    // Early segments in sequence order, and their bytes.
    std::vector<EarlySegment> early;
    size_t early_bytes = 0;
    bool chunked = false;
    bool discard = false;       // current message is being skipped (counted)
    bool inflated_end = false;  // the compressed stream has ended
    std::string head;           // head bytes that span segments
    std::string line;           // chunk-size / trailer line that spans segments
    std::unique_ptr<Inflater> z;
    // Where the current message began.
    uint32_t msg_seq = 0;
    uint32_t msg_ack = 0;
    core::WallTime msg_ts{};
  };

  void Segment(bool client, std::span<const uint8_t> data, uint32_t seq, uint32_t ack,
               core::WallTime ts);
  // A segment that continues its stream, or overlaps what came already.
  void Take(bool client, std::span<const uint8_t> data, uint32_t seq, uint32_t ack,
            core::WallTime ts);
  // Keeps a segment that came early; false when it may not wait.
  bool Hold(bool client, std::span<const uint8_t> data, uint32_t seq, uint32_t ack,
            core::WallTime ts);
  // Takes the early segments that the stream has now reached.
  void TakeReached(bool client, core::WallTime ts);
  // Gives up waiting: takes every early segment (and `extra`, when it has
  // bytes) in sequence order, the bytes still missing counted as lost.
  void TakeAllEarly(bool client, const EarlySegment* extra, std::span<const uint8_t> extra_bytes);
  void Gap(bool client, uint32_t bytes);
  // Consumes the bytes of one side's segment (seq: of p[0]).
  void Feed(bool client, const uint8_t* p, size_t n, bool seg_start, uint32_t seq, uint32_t ack,
            core::WallTime ts);
  // False when the head was malformed (the side is then resynchronising).
  bool HeadDone(bool client, std::string_view head, core::WallTime ts);
  // The same for a head already parsed into f (head_size bytes).
  bool HeadDone(bool client, const detail::HeadFields& f, size_t head_size, core::WallTime ts);
  bool RequestHead(const detail::HeadFields& f);
  bool ResponseHead(const detail::HeadFields& f, size_t head_size, core::WallTime ts);
  static Coding CodingOf(std::string_view v);
  void StartBody(bool client, uint64_t length, bool chunked, bool until_close, Coding coding,
                 bool keep, core::WallTime ts);
  void BodyBytes(bool client, const uint8_t* p, size_t n);
  // Asks the sink whether more of the answer's body is wanted.
  void AskAboutAnswer();
  void MessageDone(bool client, core::WallTime ts);
  // Moves the side's kept body and wire count to the request or answer it
  // belongs to (when it still has one).
  void HandOverBody(bool client);
  void StartResync(bool client);
  void Malformed(bool client);
  void DropResponse();
  void ClearSide(Side& s);
  // Drops every buffer (the connection is no longer decoded).
  void Release();
  KeptText* KeptBody(bool client);
  // Room a new buffer of the side leaves in front of the body: the request
  // line and its newline, for the event's text.
  size_t FrontFor(bool client);
  size_t KeepLimit(bool client) const;
  // Counts the bytes held now (held_, HeldBytes); after a segment only when
  // something may have changed them, as most segments only add body bytes
  // to a buffer of the right size. Whatever changes a counter also marks
  // the held count out of date, so Account also sets changed_.
  void Account();

  // Complete requests waiting for answers, oldest first, and after them the
  // request being received: a ring whose slots (and the small buffers of
  // their strings) are reused, so nothing is moved or copied per request.
  // Slots other than these are clear.
  class RequestQueue {
   public:
    // Complete requests.
    size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    HttpRequest& front() { return slots_[head_]; }
    HttpRequest& operator[](size_t i) { return slots_[(head_ + i) % slots_.size()]; }
    // The slot of the request being received (after StartCur).
    HttpRequest& cur() { return (*this)[n_]; }
    // A clear slot for a new request being received.
    HttpRequest& StartCur();
    // The request being received is complete: the newest waiting one.
    void PushCur() { ++n_; }
    void DropCur() { ClearSlot(cur()); }
    // Drops the k oldest.
    void PopFront(size_t k = 1);
    void Clear() { PopFront(n_); }
    // Clear, and frees the slots.
    void Release();
    // Heap bytes of the slots and their strings.
    int64_t Held() const;

   private:
    static void ClearSlot(HttpRequest& r);
    std::vector<HttpRequest> slots_;
    size_t head_ = 0;
    size_t n_ = 0;
  };

  // Read by every segment, with the sides' first fields.
  Verdict verdict_ = Verdict::kHttp;
  bool dirty_ = false;    // held_ may be out of date (see Account)
  bool changed_ = false;  // see TakeChanged
  core::WallTime last_ts_{};
  Side c_, s_;
  ExchangeSink* const sink_;
  bool fresh_ = false;       // Reset seen: the next client bytes open the connection
  bool seen_http_ = false;   // a message was parsed on this connection
  bool synced_ = false;      // answers pair in order
  uint64_t hunt_bytes_ = 0;  // bytes skipped while no HTTP was ever seen
  uint32_t transport_hits_ = 0;
  bool has_cur_ = false;       // a request is being received (pending_.cur())
  bool cur_answered_ = false;  // it already got its final answer
  RequestQueue pending_;
  // The answer being received and the request it belongs to (none when the
  // answer is skipped).
  HttpResponse rsp_;
  bool rsp_active_ = false;
  bool rsp_to_cur_ = false;  // answers cur_req_ rather than pending_.front()
  uint32_t interim_ = 0;
  Counters counters_;
  int64_t held_ = 0;
};

// "Basic"/"ApiKey" credentials to the user they name (user name or key id);
// "" for anything else. Never returns any part of a secret.
std::string UserOfAuthorization(std::string_view value);

}  // namespace agent::es
