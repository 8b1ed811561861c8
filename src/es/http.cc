#include "es/http.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <new>
#include <ostream>
#include <utility>

#include "es/event_blocks.h"
#include "es/json_scan.h"

namespace agent::es {
namespace {

std::atomic<int64_t> g_held{0};

// Each thread adds its conversations' changes to g_held once they reach
// kHeldSlack either way, or when HeldBytes is asked on it, so that a change
// costs no locked instruction (one per exchange would stall the capture
// thread behind its own pending stores). The total is then short or over by
// less than kHeldSlack per decoding thread.
constexpr int64_t kHeldSlack = 64 * 1024;

struct HeldDelta {
  int64_t bytes = 0;
  void Flush() {
    if (bytes != 0) g_held.fetch_add(bytes, std::memory_order_relaxed);
    bytes = 0;
  }
  ~HeldDelta() { Flush(); }
};
thread_local HeldDelta t_held;

void AddHeld(int64_t d) {
  t_held.bytes += d;
  if (t_held.bytes >= kHeldSlack || t_held.bytes <= -kHeldSlack) t_held.Flush();
}

// The process-wide total as this thread sees it, for the budget.
int64_t HeldNow() { return g_held.load(std::memory_order_relaxed) + t_held.bytes; }

// zlib's inflate state and 32 KiB window, counted against the budget.
constexpr int64_t kInflaterCost = 44 * 1024;
// Chunk-size and trailer lines.
constexpr size_t kMaxLine = 1024;
// Bytes skipped while looking for a first message before the connection is
// declared not to speak HTTP.
constexpr uint64_t kHuntLimit = 4 * 1024 * 1024;
constexpr uint64_t kMaxContentLength = uint64_t{1} << 50;
constexpr size_t kMaxMethod = 24;

// RFC 9110 tchar.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<uint8_t>(c)] = true;
  return t;
}();

bool IsTokenChar(uint8_t c) { return kTokenChars[c]; }

// The length of the run of token characters at the start of p[0, n).
// Header names and methods are letters, digits and '-' almost always:
// sixteen bytes are checked for those at once, and the first other byte
// (the colon, mostly) goes on byte by byte through the table.
[[gnu::always_inline]] inline size_t TokenRun(const char* p, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i letter_base = _mm_set1_epi8('a');
  const __m128i letters = _mm_set1_epi8(25);
  const __m128i digit_base = _mm_set1_epi8('0');
  const __m128i digits = _mm_set1_epi8(9);
  const __m128i case_bit = _mm_set1_epi8(0x20);
  const __m128i dash = _mm_set1_epi8('-');
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // x <= k (unsigned) as min(x, k) == x; setting bit 5 lowers only
    // upper-case letters into 'a'..'z'.
    const __m128i l = _mm_sub_epi8(_mm_or_si128(v, case_bit), letter_base);
    const __m128i d = _mm_sub_epi8(v, digit_base);
    const __m128i ok = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(l, letters), l),
                                                 _mm_cmpeq_epi8(_mm_min_epu8(d, digits), d)),
                                    _mm_cmpeq_epi8(v, dash));
    const unsigned other = ~static_cast<unsigned>(_mm_movemask_epi8(ok)) & 0xffff;
    if (other != 0) {
      i += static_cast<size_t>(std::countr_zero(other));
      break;
    }
  }
#endif
  while (i < n && IsTokenChar(static_cast<uint8_t>(p[i]))) ++i;
  return i;
}

// Whether p[0, n) holds no control byte, space or DEL (a request target).
[[gnu::always_inline]] inline bool NoControlOrSpace(const char* p, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i del = _mm_set1_epi8(0x7f);
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i bad =
        _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, space), v), _mm_cmpeq_epi8(v, del));
    if (_mm_movemask_epi8(bad) != 0) return false;
  }
#endif
  for (; i < n; ++i) {
    if (static_cast<unsigned char>(p[i]) <= 0x20 || p[i] == 0x7f) return false;
  }
  return true;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Forced inline, as NameIs: once per header line; a call costs about as much
// as the work.
[[gnu::always_inline]] inline std::string_view Trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// A method token followed by a space and the start of a target.
bool StartsRequestLine(const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i < n && i <= kMaxMethod && p[i] >= 'A' && p[i] <= 'Z') ++i;
  if (i == 0 || i > kMaxMethod || i + 1 >= n || p[i] != ' ') return false;
  uint8_t t = p[i + 1];
  return t == '/' || t == '*' || t == 'h';
}

// Whether the bytes can begin a request line (they may stop before its end).
bool RequestLinePrefix(const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i < n && i <= kMaxMethod && p[i] >= 'A' && p[i] <= 'Z') ++i;
  if (i == n) return i <= kMaxMethod;
  if (i == 0 || i > kMaxMethod || p[i] != ' ') return false;
  if (i + 1 == n) return true;
  uint8_t t = p[i + 1];
  return t == '/' || t == '*' || t == 'h';
}

// Heap bytes of a string (the inline buffer is part of its owner).
int64_t HeapBytes(const std::string& s) {
  return s.capacity() > 15 ? static_cast<int64_t>(s.capacity()) : 0;
}
int64_t HeapBytes(const KeptText& t) { return static_cast<int64_t>(t.heap_bytes()); }

int64_t StringBytes(const HttpRequest& r) {
  return HeapBytes(r.body) + HeapBytes(r.target) + HeapBytes(r.method) + HeapBytes(r.user) +
         HeapBytes(r.user_agent) + HeapBytes(r.opaque_id);
}

// A reused request's or answer's small strings keep their buffers up to this.
constexpr size_t kKeptString = 256;

// Body buffers of finished messages, for the next bodies of the thread's
// connections (see the header). Buffers come in sizes: room for
// kSmallestBody << k bytes and kRoomSlack more (the request line in front of
// a request's body), up to the larger kept-body limit, so that a pooled
// buffer fits any body of its size and not just the smaller ones; each size
// is a stack (LIFO, so a reused buffer is likely cached) of at most
// kPooledPerSize. A buffer an event still holds is not pooled: its block
// goes back to the event-block pool when the event is done with it.
class BodyPool {
 public:
  static constexpr size_t kSmallestBody = 1024;
  static constexpr size_t kSizes = 5;  // 1 to 16 KiB
  static constexpr size_t kPooledPerSize = 16;
  // What an event block of a power-of-two size plus kBlockSlack holds after
  // its own header and the buffer's.
  static constexpr size_t kRoomSlack = kBlockSlack - 64;
  static_assert((kSmallestBody << (kSizes - 1)) == std::max(kKeptRequestBody, kKeptResponseBody));
  static_assert(kPooledPerSize *
                    ((kSmallestBody << kSizes) - kSmallestBody + kSizes * kBlockSlack) <=
                kPoolBytes);

  // Gives the empty *s a buffer of at least want bytes after front bytes of
  // room: a pooled one of the smallest size that fits, else a new one.
  void Take(KeptText* s, size_t want, size_t front) {
    if (s->capacity() >= want && s->front() == front && !s->shared()) return;
    const size_t need = want + front;
    size_t first = 0;
    while (first < kSizes && Room(first) < need) ++first;
    for (size_t i = first; i < kSizes; ++i) {
      if (n_[i] == 0) continue;
      KeptText& top = free_[i][--n_[i]];
      bytes_ -= top.heap_bytes();
      s->swap(top);
      top.Release();
      s->Reserve(want, front);  // fits: only sets the room in front
      return;
    }
    s->Release();
    s->Reserve(first < kSizes ? Room(first) - front : want, front);
  }

  // Takes back the buffer of *s (left empty, without one).
  void Give(KeptText* s) {
    if (s->shared() || s->capacity() + s->front() < Room(0)) {
      s->Release();
      return;
    }
    // Pooled as the largest size it holds.
    size_t i = kSizes - 1;
    while (Room(i) > s->capacity() + s->front()) --i;
    if (n_[i] == kPooledPerSize) {
      s->Release();
      return;
    }
    s->clear();
    bytes_ += s->heap_bytes();
    free_[i][n_[i]++].swap(*s);
  }

  size_t bytes() const { return bytes_; }

 private:
  static constexpr size_t Room(size_t i) { return (kSmallestBody << i) + kRoomSlack; }

  std::array<std::array<KeptText, kPooledPerSize>, kSizes> free_;
  std::array<size_t, kSizes> n_{};
  size_t bytes_ = 0;
};

BodyPool& Pool() {
  thread_local BodyPool pool;
  return pool;
}

void ClearSmall(std::string* s) {
  if (s->capacity() > kKeptString) {
    std::string().swap(*s);
  } else {
    s->clear();
  }
}

void ClearRequest(HttpRequest& r) {
  r.method.clear();
  ClearSmall(&r.target);
  ClearSmall(&r.user);
  ClearSmall(&r.user_agent);
  ClearSmall(&r.opaque_id);
  Pool().Give(&r.body);
  r.body_bytes = 0;
  r.body_complete = true;
  r.expect_continue = false;
  r.first_ts = {};
  r.last_ts = {};
  r.rsp_pos = 0;
  r.complete = false;
  r.sink_note = 0;
}

void ClearResponse(HttpResponse& r) {
  Pool().Give(&r.body);
  r.status = 0;
  r.warnings = 0;
  r.body_bytes = 0;
  r.body_complete = true;
  r.first_ts = {};
  r.last_ts = {};
}

// Appends without letting the capacity pass the kept-prefix limit; true when
// the buffer changed. front: room for the request line (see KeptText).
bool AppendBounded(KeptText* out, const char* p, size_t n, size_t limit, size_t front) {
  bool changed = false;
  if (out->empty() && n > out->capacity()) {
    Pool().Take(out, std::min(limit, std::max<size_t>(n, 1024)), front);
    changed = true;
  }
  if (out->size() + n > out->capacity()) {
    // Another buffer, and this one back to the pool.
    KeptText grown;
    Pool().Take(&grown, std::min(limit, std::max(out->size() + n, 2 * out->capacity())), front);
    grown.append(out->data(), out->size());
    out->swap(grown);
    Pool().Give(&grown);
    changed = true;
  }
  out->append(p, n);
  return changed;
}

bool StartsStatusLine(const uint8_t* p, size_t n) {
  return n >= 9 && std::memcmp(p, "HTTP/1.", 7) == 0 && p[7] >= '0' && p[7] <= '9' && p[8] == ' ';
}

// A TLS record header: handshake, alert, change-cipher-spec or data, version 3.x.
bool LooksLikeTls(const uint8_t* p, size_t n) {
  return n >= 3 && p[0] >= 0x14 && p[0] <= 0x17 && p[1] == 3 && p[2] <= 4;
}

// The node-to-node transport protocol's frame header ("ES" + length).
bool LooksLikeTransport(const uint8_t* p, size_t n) { return n >= 6 && p[0] == 'E' && p[1] == 'S'; }

bool ParseDecimal(std::string_view v, uint64_t* out) {
  if (v.empty() || v.size() > 16) return false;
  uint64_t x = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    x = x * 10 + static_cast<uint64_t>(c - '0');
  }
  *out = x;
  return true;
}

// The chunk-size line without its CRLF: hex digits, optional extensions.
bool ParseChunkSize(std::string_view line, uint64_t* out) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  uint64_t x = 0;
  size_t i = 0;
  for (; i < line.size(); ++i) {
    char c = line[i];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      break;
    }
    if (i >= 15) return false;
    x = x * 16 + static_cast<uint64_t>(d);
  }
  if (i == 0) return false;
  std::string_view rest = Trim(line.substr(i));
  if (!rest.empty() && rest.front() != ';') return false;
  *out = x;
  return true;
}

// Base64 digits (both alphabets) to their values; -1 for anything else.
constexpr std::array<int8_t, 256> kBase64 = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = static_cast<int8_t>(c - 'A');
  for (int c = 'a'; c <= 'z'; ++c) t[c] = static_cast<int8_t>(c - 'a' + 26);
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<int8_t>(c - '0' + 52);
  t['+'] = t['-'] = 62;
  t['/'] = t['_'] = 63;
  return t;
}();

int Base64Value(char c) { return kBase64[static_cast<uint8_t>(c)]; }

// Decodes base64 up to the first ':' of the decoded text and sets *out to
// what came before it; "" when there is no ':' (the whole value may be a
// secret).
void DecodeUntilColon(std::string_view b64, std::string* out) {
  char user[256];
  size_t len = 0;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : b64) {
    if (c == '=') break;
    int v = Base64Value(c);
    if (v < 0) break;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      char ch = static_cast<char>((acc >> bits) & 0xff);
      if (ch == ':') {
        out->assign(user, len);
        return;
      }
      if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) break;
      if (len >= sizeof user) break;
      user[len++] = ch;
    }
  }
  out->clear();
}

// The user named by "Basic"/"ApiKey" credentials into *out ("" for anything
// else).
void AssignUserOfAuthorization(std::string_view value, std::string* out) {
  value = Trim(value);
  size_t sp = value.find(' ');
  if (sp != std::string_view::npos) {
    std::string_view scheme = value.substr(0, sp);
    std::string_view cred = Trim(value.substr(sp + 1));
    if (IEquals(scheme, "Basic") || IEquals(scheme, "ApiKey")) {
      DecodeUntilColon(cred, out);
      return;
    }
  }
  out->clear();
}

}  // namespace

namespace detail {

struct HeadFields {
  std::string_view start_line;
  bool has_length = false;
  uint64_t length = 0;
  bool has_te = false;
  bool chunked = false;
  std::string_view encoding;
  std::string_view authorization;
  std::string_view user_agent;
  std::string_view opaque_id;
  bool expect_continue = false;
  uint32_t warnings = 0;
};

}  // namespace detail

namespace {

using detail::HeadFields;

constexpr size_t kBrokenHead = std::string_view::npos;

// Whether a header name (token characters only) is `lower` (lower-case
// letters and '-') in any case: setting bit 5 turns an upper-case letter into
// its lower case and leaves '-' alone, and turns no other token character
// into a letter or '-'. Inlined, the name compared with is a constant.
[[gnu::always_inline]] inline bool NameIs(std::string_view name, std::string_view lower) {
  const size_t n = name.size();
  if (n != lower.size()) return false;
  if (n >= 8) {
    // Two overlapping words cover it.
    constexpr uint64_t kBit5 = 0x2020202020202020ULL;
    uint64_t a, b, c, d;
    std::memcpy(&a, name.data(), 8);
    std::memcpy(&b, lower.data(), 8);
    std::memcpy(&c, name.data() + n - 8, 8);
    std::memcpy(&d, lower.data() + n - 8, 8);
    return ((a | kBit5) == b) & ((c | kBit5) == d);
  }
  for (size_t i = 0; i < n; ++i) {
    if ((name[i] | 0x20) != lower[i]) return false;
  }
  return true;
}

// One header line into f; false when the grammar is broken.
bool ParseField(std::string_view line, HeadFields* f) {
  {
    // The name: token characters up to the colon.
    const size_t colon = TokenRun(line.data(), line.size());
    if (colon == 0 || colon == line.size() || line[colon] != ':') return false;
    const std::string_view name(line.data(), colon);
    const std::string_view value =
        Trim(std::string_view(line.data() + colon + 1, line.size() - colon - 1));
    // Bit 5 lowers a letter; no other token character becomes one of the
    // letters below.
    switch (name[0] | 0x20) {
      case 'c':
        if (NameIs(name, "content-length")) {
          uint64_t v = 0;
          if (!ParseDecimal(value, &v) || v > kMaxContentLength) return false;
          if (f->has_length && v != f->length) return false;
          f->has_length = true;
          f->length = v;
        } else if (NameIs(name, "content-encoding")) {
          f->encoding = value;
        }
        break;
      case 't':
        if (NameIs(name, "transfer-encoding")) {
          f->has_te = true;
          // chunked must be the last coding.
          size_t comma = value.rfind(',');
          std::string_view last =
              Trim(comma == std::string_view::npos ? value : value.substr(comma + 1));
          f->chunked = IEquals(last, "chunked");
        }
        break;
      case 'a':
        if (NameIs(name, "authorization")) f->authorization = value;
        break;
      case 'u':
        if (NameIs(name, "user-agent")) f->user_agent = value;
        break;
      case 'x':
        if (NameIs(name, "x-opaque-id")) f->opaque_id = value;
        break;
      case 'e':
        if (NameIs(name, "expect") && IEquals(value, "100-continue")) f->expect_continue = true;
        break;
      case 'w':
        if (NameIs(name, "warning")) f->warnings++;
        break;
      default:
        break;
    }
  }
  return true;
}

// Parses the head at the start of p[0, n): its start line and the header
// fields this decoder uses, lines ending in CRLF. Returns the head's length
// through the empty line, 0 when the bytes end before it, or kBrokenHead.
size_t ScanHead(const char* p, size_t n, HeadFields* f) {
  size_t pos = 0;
  bool first = true;
  while (true) {
    size_t from = pos;
    size_t eol;
    while (true) {
      const size_t i = detail::FindByte(p, from, n, '\n');
      if (i >= n) return 0;
      if (i > pos && p[i - 1] == '\r') {
        eol = i - 1;
        break;
      }
      from = i + 1;  // a bare LF belongs to the line
    }
    const std::string_view line(p + pos, eol - pos);
    pos = eol + 2;
    if (first) {
      f->start_line = line;
      first = false;
      continue;
    }
    if (line.empty()) return pos;
    if (!ParseField(line, f)) return kBrokenHead;
  }
}

// A whole head (through its empty line); false when the grammar is broken.
bool ParseHead(std::string_view head, HeadFields* f) {
  const size_t len = ScanHead(head.data(), head.size(), f);
  return len != 0 && len != kBrokenHead;
}

}  // namespace

int64_t HeldBytes() {
  t_held.Flush();
  return g_held.load(std::memory_order_relaxed);
}

size_t PooledBytes() { return Pool().bytes(); }

struct KeptText::Rep {
  std::atomic<uint32_t> refs{1};
  uint32_t room = 0;   // bytes after the Rep
  uint32_t front = 0;  // of them, in front of the text's bytes
  char* bytes() { return reinterpret_cast<char*>(this + 1); }
};

const char* KeptText::data() const { return rep_ != nullptr ? rep_->bytes() + rep_->front : ""; }
size_t KeptText::capacity() const { return rep_ != nullptr ? rep_->room - rep_->front : 0; }
size_t KeptText::front() const { return rep_ != nullptr ? rep_->front : 0; }
size_t KeptText::heap_bytes() const { return rep_ != nullptr ? sizeof(Rep) + rep_->room : 0; }
bool KeptText::shared() const {
  return rep_ != nullptr && rep_->refs.load(std::memory_order_acquire) > 1;
}

void KeptText::Ref() {
  if (rep_ != nullptr) rep_->refs.fetch_add(1, std::memory_order_relaxed);
}

void KeptText::append(const char* p, size_t n) {
  if (n == 0) return;
  std::memcpy(rep_->bytes() + rep_->front + size_, p, n);
  size_ += n;
}

void KeptText::Reserve(size_t bytes, size_t front) {
  size_ = 0;
  if (rep_ != nullptr && !shared() && rep_->room >= bytes + front) {
    rep_->front = static_cast<uint32_t>(front);
    return;
  }
  Release();
  const size_t n = sizeof(Rep) + front + bytes;
  rep_ = new (AllocateEventBlock(n)) Rep;
  rep_->room = static_cast<uint32_t>(EventBlockRoom(n) - sizeof(Rep));
  rep_->front = static_cast<uint32_t>(front);
}

void KeptText::Release() {
  if (rep_ != nullptr) {
    // The last holder needs no atomic write: no one else can take a share.
    if (rep_->refs.load(std::memory_order_acquire) == 1 ||
        rep_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      rep_->~Rep();
      FreeEventBlock(rep_);
    }
  }
  rep_ = nullptr;
  size_ = 0;
}

std::string_view KeptText::WithFront(std::initializer_list<std::string_view> pieces,
                                     size_t most) const {
  size_t total = 0;
  for (std::string_view piece : pieces) total += piece.size();
  if (rep_ == nullptr || total > rep_->front) return {};
  char* const start = rep_->bytes() + rep_->front - total;
  char* at = start;
  for (std::string_view piece : pieces) {
    if (piece.empty()) continue;
    std::memcpy(at, piece.data(), piece.size());
    at += piece.size();
  }
  return {start, std::min(total + size_, most)};
}

bool operator==(const KeptText& a, std::string_view b) { return std::string_view(a) == b; }

std::ostream& operator<<(std::ostream& os, const KeptText& t) { return os << std::string_view(t); }

std::string UserOfAuthorization(std::string_view value) {
  std::string user;
  AssignUserOfAuthorization(value, &user);
  return user;
}

HttpRequest& HttpConversation::RequestQueue::StartCur() {
  if (n_ == slots_.size()) {
    // No free slot: oldest first again, then one more slot.
    std::rotate(slots_.begin(), slots_.begin() + static_cast<std::ptrdiff_t>(head_), slots_.end());
    head_ = 0;
    slots_.emplace_back();
  }
  return cur();
}

void HttpConversation::RequestQueue::ClearSlot(HttpRequest& r) { ClearRequest(r); }

void HttpConversation::RequestQueue::PopFront(size_t k) {
  for (; k > 0 && n_ > 0; --k) {
    ClearRequest(slots_[head_]);
    head_ = (head_ + 1) % slots_.size();
    --n_;
  }
}

void HttpConversation::RequestQueue::Release() {
  for (HttpRequest& r : slots_) ClearRequest(r);
  std::vector<HttpRequest>().swap(slots_);
  head_ = 0;
  n_ = 0;
}

int64_t HttpConversation::RequestQueue::Held() const {
  int64_t h = static_cast<int64_t>(slots_.capacity() * sizeof(HttpRequest));
  for (const HttpRequest& r : slots_) h += StringBytes(r);
  return h;
}

struct HttpConversation::Inflater {
  z_stream zs{};
  bool ok = false;
  explicit Inflater(bool gzip_or_zlib, bool raw) {
    // 15+32: zlib or gzip by their headers; -15: raw deflate.
    ok = inflateInit2(&zs, raw ? -15 : (gzip_or_zlib ? 15 + 32 : 15)) == Z_OK;
  }
  ~Inflater() {
    if (ok) inflateEnd(&zs);
  }
};

HttpConversation::HttpConversation(ExchangeSink* sink) : sink_(sink) {}

HttpConversation::~HttpConversation() {
  if (held_ != 0) AddHeld(-held_);
}

void HttpConversation::Client(std::span<const uint8_t> data, uint32_t seq, uint32_t ack,
                              core::WallTime ts) {
  Segment(true, data, seq, ack, ts);
}

void HttpConversation::Server(std::span<const uint8_t> data, uint32_t seq, uint32_t ack,
                              core::WallTime ts) {
  Segment(false, data, seq, ack, ts);
}

void HttpConversation::Segment(bool client, std::span<const uint8_t> data, uint32_t seq,
                               uint32_t ack, core::WallTime ts) {
  if (verdict_ != Verdict::kHttp || data.empty()) return;
  Side& s = client ? c_ : s_;
  Side& other = client ? s_ : c_;
  // Most segments are the middle of a body, in order, with nothing waiting
  // on either side: they are only counted and kept (what Take and Feed
  // would do with them).
  if ((s.state == State::kBody || s.state == State::kChunkData) && s.seq_valid &&
      seq == s.next_seq && data.size() < s.remaining && s.early.empty() && other.early.empty()) {
    s.next_seq = seq + static_cast<uint32_t>(data.size());
    last_ts_ = ts;
    s.remaining -= data.size();
    BodyBytes(client, data.data(), data.size());
    if (s.ask && s.body.size() >= kAnswerCheckBytes) AskAboutAnswer();
    if (dirty_) Account();
    return;
  }
  // The other side acknowledges bytes its early segments wait for: it got
  // them and the capture did not.
  if (!other.early.empty() && static_cast<int32_t>(ack - other.next_seq) > 0) {
    TakeAllEarly(!client, nullptr, {});
    if (verdict_ != Verdict::kHttp) return;
  }
  if (s.seq_valid && static_cast<int32_t>(seq - s.next_seq) > 0) {
    // Bytes before these have not come (yet).
    if (!Hold(client, data, seq, ack, ts)) {
      const EarlySegment extra{seq, ack, ts, {}};
      TakeAllEarly(client, &extra, data);
    }
    if (dirty_) Account();
    return;
  }
  Take(client, data, seq, ack, ts);
  if (!s.early.empty()) TakeReached(client, ts);
  if (dirty_) Account();
}

bool HttpConversation::Hold(bool client, std::span<const uint8_t> data, uint32_t seq, uint32_t ack,
                            core::WallTime ts) {
  Side& s = client ? c_ : s_;
  if (s.early.size() >= kReorderSegments || s.early_bytes + data.size() > kReorderBytes ||
      HeldNow() + static_cast<int64_t>(data.size()) > kHeldBudget) {
    return false;
  }
  auto at = s.early.begin();
  while (at != s.early.end() && static_cast<int32_t>(at->seq - seq) <= 0) ++at;
  s.early.insert(
      at, EarlySegment{seq, ack, ts,
                       std::string(reinterpret_cast<const char*>(data.data()), data.size())});
  s.early_bytes += data.size();
  dirty_ = true;
  return true;
}

void HttpConversation::TakeReached(bool client, core::WallTime ts) {
  Side& s = client ? c_ : s_;
  while (!s.early.empty() && verdict_ == Verdict::kHttp &&
         static_cast<int32_t>(s.early.front().seq - s.next_seq) <= 0) {
    EarlySegment e = std::move(s.early.front());
    s.early.erase(s.early.begin());
    s.early_bytes -= e.bytes.size();
    counters_.reordered++;
    dirty_ = true;
    // Its bytes could be read only now.
    Take(client, {reinterpret_cast<const uint8_t*>(e.bytes.data()), e.bytes.size()}, e.seq, e.ack,
         std::max(e.ts, ts));
  }
}

void HttpConversation::TakeAllEarly(bool client, const EarlySegment* extra,
                                    std::span<const uint8_t> extra_bytes) {
  Side& s = client ? c_ : s_;
  std::vector<EarlySegment> early = std::move(s.early);
  s.early.clear();
  s.early_bytes = 0;
  dirty_ = true;
  auto take_extra = [&] {
    if (extra != nullptr && verdict_ == Verdict::kHttp) {
      Take(client, extra_bytes, extra->seq, extra->ack, extra->ts);
    }
    extra = nullptr;
  };
  for (const EarlySegment& e : early) {
    if (extra != nullptr && static_cast<int32_t>(extra->seq - e.seq) < 0) take_extra();
    if (verdict_ != Verdict::kHttp) return;
    Take(client, {reinterpret_cast<const uint8_t*>(e.bytes.data()), e.bytes.size()}, e.seq, e.ack,
         e.ts);
  }
  take_extra();
}

void HttpConversation::Take(bool client, std::span<const uint8_t> data, uint32_t seq, uint32_t ack,
                            core::WallTime ts) {
  if (verdict_ != Verdict::kHttp || data.empty()) return;
  Side& s = client ? c_ : s_;
  bool seg_start = true;
  if (!s.seq_valid) {
    s.seq_valid = true;
  } else {
    const int32_t d = static_cast<int32_t>(seq - s.next_seq);
    if (d < 0) {
      // Retransmitted bytes: only what lies beyond them is new.
      const uint64_t dup = static_cast<uint64_t>(-static_cast<int64_t>(d));
      if (dup >= data.size()) return;
      data = data.subspan(static_cast<size_t>(dup));
      seq += static_cast<uint32_t>(dup);
      seg_start = false;
    } else if (d > 0) {
      Gap(client, static_cast<uint32_t>(d));
    }
  }
  s.next_seq = seq + static_cast<uint32_t>(data.size());
  last_ts_ = ts;

  const bool at_message_start =
      s.state == State::kResync || (s.state == State::kHead && s.head.empty());
  if (!seen_http_ && seg_start && at_message_start) {
    const uint8_t* p = data.data();
    if (LooksLikeTls(p, data.size())) {
      verdict_ = Verdict::kEncrypted;
    } else if (LooksLikeTransport(p, data.size()) && ++transport_hits_ >= 3) {
      verdict_ = Verdict::kNotHttp;
    }
    if (verdict_ != Verdict::kHttp) {
      Release();
      return;
    }
  }
  if (client && fresh_ && c_.head.empty() && !RequestLinePrefix(data.data(), data.size())) {
    // A new connection that does not open with a request line.
    verdict_ = Verdict::kNotHttp;
    Release();
    return;
  }
  const uint64_t skipped_before = counters_.skipped_bytes;
  Feed(client, data.data(), data.size(), seg_start, seq, ack, ts);
  if (!seen_http_) {
    hunt_bytes_ += counters_.skipped_bytes - skipped_before;
    if (hunt_bytes_ > kHuntLimit) {
      verdict_ = Verdict::kNotHttp;
      Release();
      return;
    }
  }
}

void HttpConversation::Gap(bool client, uint32_t bytes) {
  dirty_ = true;
  counters_.gaps++;
  counters_.skipped_bytes += bytes;
  synced_ = false;
  if (client) {
    if (has_cur_) {
      if (!cur_answered_) counters_.skipped_requests++;
      if (rsp_active_ && rsp_to_cur_) DropResponse();
      pending_.DropCur();
      has_cur_ = false;
      cur_answered_ = false;
    }
  } else if (rsp_active_) {
    // The answer lost its middle: the request it answered gets no event.
    DropResponse();
  }
  StartResync(client);
}

void HttpConversation::DropResponse() {
  dirty_ = true;
  if (!rsp_active_) return;
  counters_.skipped_requests++;
  if (rsp_to_cur_) {
    cur_answered_ = true;
    c_.keep = false;
  } else if (!pending_.empty()) {
    pending_.PopFront();
  }
  rsp_active_ = false;
  ClearResponse(rsp_);
  interim_ = 0;
  StartResync(false);
}

void HttpConversation::HandOverBody(bool client) {
  Side& s = client ? c_ : s_;
  if (client ? has_cur_ && !cur_answered_ : rsp_active_) {
    HttpRequest* r = client ? &pending_.cur() : nullptr;
    KeptText& body = client ? r->body : rsp_.body;
    (client ? r->body_bytes : rsp_.body_bytes) += s.wire;
    // Empty: reused slots give their buffers back, and a message hands over once.
    Pool().Give(&body);
    body.swap(s.body);
  }
  s.wire = 0;
}

void HttpConversation::ClearSide(Side& s) {
  dirty_ = true;
  Pool().Give(&s.body);
  s.wire = 0;
  s.head.clear();
  if (s.head.capacity() > 1024) s.head.shrink_to_fit();
  s.line.clear();
  s.remaining = 0;
  s.chunked = false;
  s.coding = Coding::kIdentity;
  s.keep = false;
  s.ask = false;
  s.discard = false;
  s.z.reset();
}

void HttpConversation::StartResync(bool client) {
  Side& s = client ? c_ : s_;
  if (s.state != State::kResync) counters_.resyncs++;
  ClearSide(s);
  s.state = State::kResync;
}

void HttpConversation::Malformed(bool client) {
  dirty_ = true;
  counters_.malformed++;
  if (fresh_) {
    // The first message of a new connection is not HTTP/1.x.
    verdict_ = Verdict::kNotHttp;
    Release();
    return;
  }
  synced_ = false;
  if (client) {
    if (has_cur_) {
      if (!cur_answered_) counters_.skipped_requests++;
      if (rsp_active_ && rsp_to_cur_) DropResponse();
      pending_.DropCur();
      has_cur_ = false;
      cur_answered_ = false;
    }
  } else if (rsp_active_) {
    DropResponse();
  }
  StartResync(client);
}

void HttpConversation::Release() {
  dirty_ = true;
  ClearSide(c_);
  ClearSide(s_);
  c_.head.shrink_to_fit();
  s_.head.shrink_to_fit();
  c_.line.shrink_to_fit();
  s_.line.shrink_to_fit();
  has_cur_ = false;
  pending_.Release();
  ClearResponse(rsp_);
  rsp_active_ = false;
  for (Side* s : {&c_, &s_}) {
    std::vector<EarlySegment>().swap(s->early);
    s->early_bytes = 0;
  }
  Account();
}

void HttpConversation::Reset() {
  dirty_ = true;
  Release();
  c_ = Side();
  s_ = Side();
  verdict_ = Verdict::kHttp;
  fresh_ = true;
  // Both streams start at a message boundary.
  c_.state = State::kHead;
  s_.state = State::kHead;
  seen_http_ = false;
  synced_ = false;
  hunt_bytes_ = 0;
  transport_hits_ = 0;
  cur_answered_ = false;
  interim_ = 0;
  Account();
}

void HttpConversation::Close() {
  // Nothing more will come: what waited goes in as it is.
  if (verdict_ == Verdict::kHttp && !c_.early.empty()) TakeAllEarly(true, nullptr, {});
  if (verdict_ == Verdict::kHttp && !s_.early.empty()) TakeAllEarly(false, nullptr, {});
  if (verdict_ == Verdict::kHttp && rsp_active_ && s_.state == State::kUntilClose) {
    MessageDone(false, last_ts_);
  }
  if (verdict_ == Verdict::kHttp) {
    // Requests the connection ended before answering.
    counters_.skipped_requests += pending_.size() + (has_cur_ && !cur_answered_ ? 1 : 0);
  }
  Reset();
  fresh_ = false;
}

KeptText* HttpConversation::KeptBody(bool client) {
  if (client) return has_cur_ && !cur_answered_ ? &c_.body : nullptr;
  return rsp_active_ ? &s_.body : nullptr;
}

size_t HttpConversation::FrontFor(bool client) {
  if (!client || !has_cur_) return 0;
  const HttpRequest& r = pending_.cur();
  return r.method.size() + 1 + r.target.size() + 1;
}

size_t HttpConversation::KeepLimit(bool client) const {
  return client ? kKeptRequestBody : kKeptResponseBody;
}

void HttpConversation::Feed(bool client, const uint8_t* p, size_t n, bool seg_start, uint32_t seq,
                            uint32_t ack, core::WallTime ts) {
  Side& s = client ? c_ : s_;
  auto advance = [&](size_t k) {
    p += k;
    n -= k;
    seq += static_cast<uint32_t>(k);
    seg_start = false;
  };
  // Reads one line (up to LF) into *line; false when it spans beyond p[n].
  auto read_line = [&](std::string_view* line) -> int {
    const void* lf = std::memchr(p, '\n', n);
    if (lf == nullptr) {
      if (s.line.size() + n > kMaxLine) return -1;
      s.line.append(reinterpret_cast<const char*>(p), n);
      advance(n);
      return 0;
    }
    size_t len = static_cast<size_t>(static_cast<const uint8_t*>(lf) - p);
    if (s.line.empty()) {
      *line = std::string_view(reinterpret_cast<const char*>(p), len);
    } else {
      if (s.line.size() + len > kMaxLine) return -1;
      s.line.append(reinterpret_cast<const char*>(p), len);
      *line = s.line;
    }
    advance(len + 1);
    return 1;
  };

  while (n > 0 && verdict_ == Verdict::kHttp) {
    // Only body bytes may leave every buffer as it was (see BodyBytes): the
    // other states mark the held count out of date.
    switch (s.state) {
      case State::kResync:
        dirty_ = true;
        if (!seg_start || !(client ? StartsRequestLine(p, n) : StartsStatusLine(p, n))) {
          counters_.skipped_bytes += n;
          return;
        }
        s.state = State::kHead;
        break;

      case State::kHead: {
        dirty_ = true;
        if (s.head.empty()) {
          // Stray line ends between messages are tolerated.
          while (n > 0 && (*p == '\r' || *p == '\n')) advance(1);
          if (n == 0) return;
          s.msg_seq = seq;
          s.msg_ack = ack;
          s.msg_ts = ts;
          const size_t scan = std::min(n, kMaxHeadBytes);
          // Usually the whole head is in this segment: find its end while
          // parsing it, in one pass. Anything else takes the path below.
          {
            detail::HeadFields f;
            const size_t len = ScanHead(reinterpret_cast<const char*>(p), scan, &f);
            if (len != 0 && len != kBrokenHead) {
              advance(len);
              if (!HeadDone(client, f, len, ts)) return;
              continue;
            }
          }
          const void* end = memmem(p, scan, "\r\n\r\n", 4);
          if (end != nullptr) {
            size_t len = static_cast<size_t>(static_cast<const uint8_t*>(end) - p) + 4;
            std::string_view head(reinterpret_cast<const char*>(p), len);
            advance(len);
            if (!HeadDone(client, head, ts)) return;
            continue;
          }
          if (n >= kMaxHeadBytes || HeldNow() > kHeldBudget) {
            counters_.skipped_bytes += n;
            Malformed(client);
            return;
          }
          s.head.assign(reinterpret_cast<const char*>(p), n);
          return;
        }
        const size_t old = s.head.size();
        const size_t take = std::min(n, kMaxHeadBytes - old);
        s.head.append(reinterpret_cast<const char*>(p), take);
        size_t from = old >= 3 ? old - 3 : 0;
        size_t pos = s.head.find("\r\n\r\n", from);
        if (pos == std::string::npos) {
          if (s.head.size() >= kMaxHeadBytes) {
            counters_.skipped_bytes += s.head.size();
            Malformed(client);
            return;
          }
          return;
        }
        const size_t end = pos + 4;
        std::string head = std::move(s.head);
        s.head.clear();
        head.resize(end);
        advance(end - old);
        bool ok = HeadDone(client, head, ts);
        if (s.head.empty() && head.capacity() <= 1024) {
          head.clear();
          s.head = std::move(head);  // keep the buffer for the next message
        }
        if (!ok) return;
        continue;
      }

      case State::kBody:
      case State::kChunkData: {
        const size_t take = static_cast<size_t>(std::min<uint64_t>(n, s.remaining));
        BodyBytes(client, p, take);
        s.remaining -= take;
        advance(take);
        if (s.remaining == 0) {
          if (s.state == State::kBody) {
            MessageDone(client, ts);
          } else {
            s.state = State::kChunkEnd;
          }
        }
        break;
      }

      case State::kChunkSize:
      case State::kChunkEnd:
      case State::kTrailer: {
        dirty_ = true;
        std::string_view line;
        int r = read_line(&line);
        if (r < 0) {
          Malformed(client);
          return;
        }
        if (r == 0) return;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (s.state == State::kChunkEnd) {
          if (!line.empty()) {
            s.line.clear();
            Malformed(client);
            return;
          }
          s.state = State::kChunkSize;
        } else if (s.state == State::kChunkSize) {
          uint64_t size = 0;
          if (!ParseChunkSize(line, &size)) {
            s.line.clear();
            Malformed(client);
            return;
          }
          if (size == 0) {
            s.state = State::kTrailer;
          } else {
            s.remaining = size;
            s.state = State::kChunkData;
          }
        } else if (line.empty()) {
          s.line.clear();
          MessageDone(client, ts);
          continue;
        }
        s.line.clear();
        break;
      }

      case State::kUntilClose:
        BodyBytes(client, p, n);
        advance(n);
        break;
    }
  }
}

bool HttpConversation::HeadDone(bool client, std::string_view head, core::WallTime ts) {
  HeadFields f;
  if (!ParseHead(head, &f)) {
    Malformed(client);
    return false;
  }
  return HeadDone(client, f, head.size(), ts);
}

bool HttpConversation::HeadDone(bool client, const HeadFields& f, size_t head_size,
                                core::WallTime ts) {
  dirty_ = true;
  bool ok = client ? RequestHead(f) : ResponseHead(f, head_size, ts);
  if (!ok) Malformed(client);
  return ok && verdict_ == Verdict::kHttp;
}

HttpConversation::Coding HttpConversation::CodingOf(std::string_view v) {
  if (v.empty() || IEquals(v, "identity")) return Coding::kIdentity;
  if (IEquals(v, "gzip") || IEquals(v, "x-gzip")) return Coding::kGzip;
  if (IEquals(v, "deflate")) return Coding::kDeflate;
  return Coding::kOther;
}

void HttpConversation::StartBody(bool client, uint64_t length, bool chunked, bool until_close,
                                 Coding coding, bool keep, core::WallTime ts) {
  dirty_ = true;
  Side& s = client ? c_ : s_;
  s.coding = coding;
  s.keep = keep && coding != Coding::kOther;
  s.ask = !client && s.keep;
  s.chunked = chunked;
  if (chunked) {
    s.state = State::kChunkSize;
  } else if (until_close) {
    s.state = State::kUntilClose;
  } else if (length > 0) {
    s.state = State::kBody;
    s.remaining = length;
  } else {
    s.state = State::kHead;
    MessageDone(client, ts);
    return;
  }
  if (!s.keep) {
    if (client && has_cur_) pending_.cur().body_complete = false;
    if (!client && rsp_active_) rsp_.body_complete = false;
  } else if (s.state == State::kBody && s.coding == Coding::kIdentity) {
    // The length is known: one buffer of the right size, not a few grown ones.
    KeptText* out = KeptBody(client);
    const size_t want = static_cast<size_t>(std::min<uint64_t>(length, KeepLimit(client)));
    if (out != nullptr && out->empty() && out->capacity() < want &&
        HeldNow() + static_cast<int64_t>(want) <= kHeldBudget) {
      Pool().Take(out, want, FrontFor(client));
    }
  }
}

bool HttpConversation::RequestHead(const HeadFields& f) {
  // METHOD SP target SP HTTP/1.x
  std::string_view line = f.start_line;
  size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos || sp1 == 0 || sp1 > kMaxMethod) return false;
  std::string_view method = line.substr(0, sp1);
  if (TokenRun(method.data(), method.size()) != method.size()) return false;
  size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return false;
  // Views made directly: substr's range check stayed a call under LTO.
  const std::string_view target(line.data() + sp1 + 1, sp2 - sp1 - 1);
  if (!NoControlOrSpace(target.data(), target.size())) return false;
  const std::string_view version(line.data() + sp2 + 1, line.size() - sp2 - 1);
  if (version.size() != 8 || std::memcmp(version.data(), "HTTP/1.", 7) != 0 || version[7] < '0' ||
      version[7] > '9') {
    return false;
  }
  if (f.has_te && !f.chunked) return false;  // a request body must be delimited
  seen_http_ = true;
  fresh_ = false;
  Side& s = c_;
  const bool discard = pending_.size() >= kMaxPending;
  if (discard) {
    // Too many answers outstanding: this one is skipped, and its answer may
    // no longer pair in order.
    counters_.skipped_requests++;
    synced_ = false;
  }
  HttpRequest& r = pending_.StartCur();
  has_cur_ = true;
  cur_answered_ = discard;
  if (!discard) {
    r.method.assign(method);
    r.target.assign(target);
    AssignUserOfAuthorization(f.authorization, &r.user);
    const std::string_view ua = f.user_agent;
    r.user_agent.assign(ua.data(), std::min({ua.find(' '), ua.size(), size_t{128}}));
    r.opaque_id.assign(f.opaque_id.data(), std::min(f.opaque_id.size(), size_t{256}));
  }
  r.expect_continue = f.expect_continue;
  r.first_ts = s.msg_ts;
  r.rsp_pos = s.msg_ack;
  const bool keep = !discard && sink_->KeepRequestBody(r);
  StartBody(true, f.has_length ? f.length : 0, f.chunked, false, CodingOf(f.encoding), keep,
            s.msg_ts);
  return true;
}

bool HttpConversation::ResponseHead(const HeadFields& f, size_t head_size, core::WallTime ts) {
  std::string_view line = f.start_line;
  // HTTP/1.x SP 3DIGIT [SP reason]
  if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || line[8] != ' ') return false;
  int status = 0;
  for (size_t i = 9; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9') return false;
    status = status * 10 + (line[i] - '0');
  }
  if (line.size() > 12 && line[12] != ' ') return false;
  if (status < 100) return false;
  seen_http_ = true;
  Side& s = s_;

  if (!rsp_active_) {
    // Which request does this answer?
    bool found = false;
    bool to_cur = false;
    if (synced_) {
      if (!pending_.empty()) {
        found = true;
      } else if (has_cur_ && !cur_answered_) {
        found = to_cur = true;
      }
    } else {
      // Only an answer that starts exactly where the client stood when it
      // sent the request is certain to be its answer; the requests before it
      // were answered by what was lost or skipped.
      size_t i = 0;
      while (i < pending_.size() && pending_[i].rsp_pos != s.msg_seq) ++i;
      if (i < pending_.size()) {
        counters_.skipped_requests += i;
        pending_.PopFront(i);
        found = true;
      } else if (has_cur_ && !cur_answered_ && pending_.cur().rsp_pos == s.msg_seq) {
        counters_.skipped_requests += pending_.size();
        pending_.Clear();
        found = to_cur = true;
      }
      if (found) synced_ = true;
    }
    if (!found) {
      counters_.skipped_responses++;
      counters_.skipped_bytes += head_size;
      synced_ = false;
      StartResync(false);
      return true;
    }
    rsp_active_ = true;
    rsp_to_cur_ = to_cur;
    ClearResponse(rsp_);
    rsp_.first_ts = s.msg_ts;
  }
  if (status == 101) {
    verdict_ = Verdict::kUpgraded;
    Release();
    return true;
  }
  if (status < 200) {
    // An interim answer (100 Continue): the final one follows.
    interim_++;
    s.state = State::kHead;
    rsp_.first_ts = {};
    return true;
  }
  if (rsp_.first_ts == core::WallTime{}) rsp_.first_ts = s.msg_ts;
  rsp_.status = status;
  rsp_.warnings = f.warnings;
  const HttpRequest* req = rsp_to_cur_ ? &pending_.cur() : &pending_.front();
  const bool no_body = status == 204 || status == 304 || req->method == "HEAD";
  if (no_body) {
    s.state = State::kHead;
    MessageDone(false, ts);
    return true;
  }
  StartBody(false, f.has_length ? f.length : 0, f.has_te && f.chunked,
            (f.has_te && !f.chunked) || (!f.has_te && !f.has_length), CodingOf(f.encoding), true,
            ts);
  return true;
}

void HttpConversation::BodyBytes(bool client, const uint8_t* p, size_t n) {
  Side& s = client ? c_ : s_;
  s.wire += n;
  if (!s.keep || n == 0) return;
  const size_t limit = KeepLimit(client);
  if (s.coding == Coding::kIdentity && s.body.size() + n <= std::min(limit, s.body.capacity())) {
    s.body.append(reinterpret_cast<const char*>(p), n);  // the buffer is large enough
    return;
  }
  KeptText* out = KeptBody(client);
  if (out == nullptr) {
    s.keep = false;
    return;
  }
  // Held bytes change below only where the kept buffer grows or an inflater
  // comes or goes: those places mark the count out of date.
  auto stop = [&] {
    s.keep = false;
    if (s.z) dirty_ = true;
    s.z.reset();
    if (client) {
      pending_.cur().body_complete = false;
    } else {
      rsp_.body_complete = false;
    }
  };
  if (s.coding == Coding::kIdentity) {
    const size_t room = limit - std::min(limit, out->size());
    const size_t take = std::min(n, room);
    if (take > 0 && out->size() + take > out->capacity() &&
        HeldNow() + static_cast<int64_t>(take) > kHeldBudget) {
      stop();
      return;
    }
    if (AppendBounded(out, reinterpret_cast<const char*>(p), take, limit, FrontFor(client))) {
      dirty_ = true;
    }
    if (take < n) stop();
    return;
  }
  // gzip / deflate: inflate only up to the kept prefix.
  if (!s.z) {
    if (s.inflated_end) return;  // bytes after the end of the compressed stream
    if (HeldNow() + kInflaterCost > kHeldBudget) {
      stop();
      return;
    }
    // "deflate" is meant to be zlib-wrapped, but raw deflate is seen too.
    bool raw = s.coding == Coding::kDeflate &&
               !((p[0] & 0x0f) == 8 && n >= 2 && ((p[0] << 8) | p[1]) % 31 == 0);
    s.z = std::make_unique<Inflater>(s.coding == Coding::kGzip, raw);
    dirty_ = true;
    if (!s.z->ok) {
      stop();
      return;
    }
  }
  z_stream& zs = s.z->zs;
  zs.next_in = const_cast<Bytef*>(p);
  zs.avail_in = static_cast<uInt>(n);
  unsigned char buf[4096];
  while (zs.avail_in > 0) {
    const size_t room = limit - std::min(limit, out->size());
    if (room == 0) {
      stop();
      return;
    }
    zs.next_out = buf;
    zs.avail_out = static_cast<uInt>(std::min(room, sizeof(buf)));
    int rc = inflate(&zs, Z_NO_FLUSH);
    const size_t got = static_cast<size_t>(zs.next_out - buf);
    if (got > 0 && out->size() + got > out->capacity() &&
        HeldNow() + static_cast<int64_t>(got) > kHeldBudget) {
      stop();
      return;
    }
    if (AppendBounded(out, reinterpret_cast<const char*>(buf), got, limit, FrontFor(client))) {
      dirty_ = true;
    }
    if (rc == Z_STREAM_END) {
      s.z.reset();
      dirty_ = true;
      s.inflated_end = true;
      return;
    }
    if (rc != Z_OK) {  // corrupt data, or no progress possible
      stop();
      return;
    }
  }
}

void HttpConversation::AskAboutAnswer() {
  s_.ask = false;
  if (!s_.keep || !rsp_active_) return;
  const HttpRequest& req = rsp_to_cur_ ? pending_.cur() : pending_.front();
  if (sink_->KeepMoreOfAnswer(req, rsp_, s_.body)) return;
  s_.keep = false;
  if (s_.z) {
    dirty_ = true;
    s_.z.reset();
  }
  rsp_.body_complete = false;
}

void HttpConversation::MessageDone(bool client, core::WallTime ts) {
  dirty_ = true;
  Side& s = client ? c_ : s_;
  const bool cut_inflate = s.z != nullptr;  // the compressed stream did not end
  HandOverBody(client);
  ClearSide(s);
  s.inflated_end = false;
  s.state = State::kHead;
  if (client) {
    if (!has_cur_) return;
    has_cur_ = false;
    if (cur_answered_) {
      pending_.DropCur();
      cur_answered_ = false;
      return;
    }
    HttpRequest& r = pending_.cur();
    if (cut_inflate) r.body_complete = false;
    r.complete = true;
    r.last_ts = ts;
    pending_.PushCur();
    // An answer already under way for it (after 100 Continue) now answers
    // the queue's front: the queue was empty when the answer began.
    if (rsp_active_ && rsp_to_cur_) rsp_to_cur_ = false;
    return;
  }
  if (!rsp_active_) return;
  if (cut_inflate) rsp_.body_complete = false;
  rsp_.last_ts = ts;
  HttpRequest& req = rsp_to_cur_ ? pending_.cur() : pending_.front();
  const bool to_cur = rsp_to_cur_;
  const uint32_t interim = interim_;
  rsp_active_ = false;
  rsp_to_cur_ = false;
  interim_ = 0;
  if (to_cur) {
    // The request is still being received: its body is only counted from now on.
    HandOverBody(true);
    cur_answered_ = true;
    c_.keep = false;
  }
  sink_->OnExchange(req, rsp_, interim);
  if (to_cur) {
    Pool().Give(&req.body);
  } else {
    pending_.PopFront();
  }
  ClearResponse(rsp_);
}

void HttpConversation::Account() {
  dirty_ = false;
  changed_ = true;
  int64_t h = HeapBytes(c_.head) + HeapBytes(s_.head) + HeapBytes(c_.line) + HeapBytes(s_.line) +
              HeapBytes(c_.body) + HeapBytes(s_.body) + (c_.z ? kInflaterCost : 0) +
              (s_.z ? kInflaterCost : 0);
  h += pending_.Held() + HeapBytes(rsp_.body);
  for (const Side* s : {&c_, &s_}) {
    h += static_cast<int64_t>(s->early.capacity() * sizeof(EarlySegment));
    for (const EarlySegment& e : s->early) h += HeapBytes(e.bytes);
  }
  if (h != held_) {
    AddHeld(h - held_);
    held_ = h;
  }
}

}  // namespace agent::es
