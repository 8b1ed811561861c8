#include "es/digest.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <type_traits>
#include <vector>

#include "es/json_scan.h"
#include "query/crc64.h"

namespace agent::es {
namespace {

using detail::JsonLexer;
using detail::JsonNumberByte;
using detail::JsonSpace;
using detail::JsonTok;

// Query-parameter names: how many distinct ones are kept, and their length.
constexpr size_t kMaxParams = 32;
constexpr size_t kMaxParamName = 64;
// Object keys longer than this are cut (real field paths are far shorter).
constexpr size_t kMaxKey = 128;
// Distinct bulk/msearch operations listed, and the length of one target.
constexpr size_t kMaxOps = 16;
constexpr size_t kMaxTarget = 128;

// Keys and marks are short, and for a short copy of unknown length the
// compiler inlines a block move that costs more than the copy: short ones
// are two overlapping fixed-size moves instead.
[[gnu::always_inline]] inline void CopyShort(char* d, const char* s, size_t n) {
  auto two = [&](auto word) {
    constexpr size_t w = sizeof(word);
    std::memcpy(&word, s, w);
    decltype(word) tail;
    std::memcpy(&tail, s + n - w, w);
    std::memcpy(d, &word, w);
    std::memcpy(d + n - w, &tail, w);
  };
  if (n >= 32) {
    std::memcpy(d, s, n);
  } else if (n >= 8) {
    if (n >= 16) {
      two(__uint128_t{});
    } else {
      two(uint64_t{});
    }
  } else if (n >= 4) {
    two(uint32_t{});
  } else {
    for (size_t i = 0; i < n; ++i) d[i] = s[i];
  }
}

// a == b, for the short texts compared here (array elements of a shape),
// without a memcmp call for each.
[[gnu::always_inline]] inline bool SameText(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  if (n >= 8 && n <= 16) {
    uint64_t w[4];
    std::memcpy(&w[0], a.data(), 8);
    std::memcpy(&w[1], b.data(), 8);
    std::memcpy(&w[2], a.data() + n - 8, 8);
    std::memcpy(&w[3], b.data() + n - 8, 8);
    return w[0] == w[1] && w[2] == w[3];
  }
  if (n < 8) {
    for (size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
  return std::memcmp(a.data(), b.data(), n) == 0;
}

// Output with a hard bound: once full it drops everything after. It writes
// into a buffer of the thread's that is reused from digest to digest, so a
// digest costs no allocation.
class Out {
 public:
  // Bytes the buffer has past max, for AppendWide's whole-block stores.
  static constexpr size_t kSlack = 16;

  explicit Out(size_t max) : max_(max) {
    thread_local std::string scratch;
    if (scratch.size() < max + kSlack) scratch.resize(max + kSlack);
    buf_ = scratch.data();
  }

  bool full() const { return full_; }
  size_t size() const { return len_; }
  std::string_view view() const { return {buf_, len_}; }
  char* data() { return buf_; }

  [[gnu::always_inline]] void Append(std::string_view v) {
    if (full_) return;
    size_t n = v.size();
    if (n > max_ - len_) {
      n = max_ - len_;
      full_ = true;
    }
    CopyShort(buf_ + len_, v.data(), n);
    len_ += n;
  }
  // Append(string_view(s, n)) for n <= 16 where s[0, 16) may be read: one
  // 16-byte move whatever n is (the bytes past n land in the slack or are
  // written over next), so the varying lengths of keys cost no branches.
  [[gnu::always_inline]] void AppendWide(const char* s, size_t n) {
    if (full_) return;
    if (n > max_ - len_) {
      n = max_ - len_;
      full_ = true;
    }
    std::memcpy(buf_ + len_, s, 16);
    len_ += n;
  }
  [[gnu::always_inline]] void Push(char c) {
    if (len_ < max_) {
      buf_[len_++] = c;
    } else {
      full_ = true;
    }
  }
  // REQUIRES: n <= size(); not full.
  void Truncate(size_t n) { len_ = n; }
  // Bytes that fit before it fills.
  size_t room() const { return max_ - len_; }
  // REQUIRES: n <= max; not full.
  void SetSize(size_t n) { len_ = n; }

 private:
  char* buf_;
  size_t len_ = 0;
  size_t max_;
  bool full_ = false;
};

// Out's interface over the same buffer for output known to fit (see
// WriteShape): no bound checked, never full.
class RoomyOut {
 public:
  RoomyOut(char* buf, size_t len) : buf_(buf), len_(len) {}

  static constexpr bool full() { return false; }
  size_t size() const { return len_; }
  std::string_view view() const { return {buf_, len_}; }

  [[gnu::always_inline]] void Append(std::string_view v) {
    CopyShort(buf_ + len_, v.data(), v.size());
    len_ += v.size();
  }
  [[gnu::always_inline]] void AppendWide(const char* s, size_t n) {
    std::memcpy(buf_ + len_, s, 16);
    len_ += n;
  }
  [[gnu::always_inline]] void Push(char c) { buf_[len_++] = c; }
  void Truncate(size_t n) { len_ = n; }

 private:
  char* buf_;
  size_t len_;
};

bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }

void AppendMethod(std::string_view method, Out* out) {
  const bool ok =
      !method.empty() && method.size() <= 16 && std::all_of(method.begin(), method.end(), IsUpper);
  out->Append(ok ? method : std::string_view("?"));
}

// Bytes a parameter name may hold as it stands: printable ASCII but '%',
// '+' and digits. One table look per byte.
constexpr std::array<bool, 256> kPlainNameBytes = [] {
  std::array<bool, 256> t{};
  for (int c = '!'; c < 0x7f; ++c) t[c] = c != '%' && c != '+' && (c < '0' || c > '9');
  return t;
}();

bool PlainName(std::string_view n) {
  for (char c : n) {
    if (!kPlainNameBytes[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

// "?" + the distinct parameter names, sorted, joined by "&"; values dropped.
void AppendParamNames(std::string_view query, Out* out, bool* truncated) {
  // Left uninitialised (a plain struct): zeroing kMaxParams views would cost
  // more than the usual two or three names.
  struct Name {
    const char* p;
    size_t n;
    std::string_view view() const { return {p, n}; }
  };
  std::array<Name, kMaxParams> names;
  size_t count = 0;
  // Cleaned names live here; a cleaned name is never longer than the raw
  // one, so the reserve keeps the views valid.
  std::string arena;
  size_t i = 0;
  while (i <= query.size()) {
    const size_t amp = std::min(query.find('&', i), query.size());
    const std::string_view piece = query.substr(i, amp - i);
    i = amp + 1;
    std::string_view name = piece.substr(0, std::min(piece.find('='), piece.size()));
    if (name.empty()) continue;
    name = name.substr(0, kMaxParamName);
    if (!PlainName(name)) {
      if (arena.capacity() == 0) arena.reserve(query.size());
      std::string clean;
      detail::PercentDecode(name, &clean, kMaxParamName);
      std::replace(clean.begin(), clean.end(), '+', ' ');
      detail::SanitizeUtf8(&clean);
      // Digits in a name are values too (cache busters such as "?1702312345").
      clean = FoldDigits(clean);
      const size_t at = arena.size();
      arena.append(clean.substr(0, std::min(clean.size(), arena.capacity() - arena.size())));
      name = std::string_view(arena).substr(at);
    }
    if (std::any_of(names.begin(), names.begin() + count,
                    [&](const Name& seen) { return seen.view() == name; })) {
      continue;
    }
    if (count == kMaxParams) {
      *truncated = true;
      break;
    }
    names[count++] = Name{name.data(), name.size()};
  }
  // Sorted by insertion: there are few.
  for (size_t k = 1; k < count; ++k) {
    const Name x = names[k];
    size_t j = k;
    for (; j > 0 && x.view() < names[j - 1].view(); --j) names[j] = names[j - 1];
    names[j] = x;
  }
  char sep = '?';
  for (size_t k = 0; k < count; ++k) {
    out->Push(sep);
    out->Append(names[k].view());
    sep = '&';
  }
}

enum class Dialect : uint8_t { kNone, kSql, kEql, kEsql };

Dialect DialectOf(const Endpoint& ep) {
  if (ep.body != BodyKind::kQueryText) return Dialect::kNone;
  if (ep.api.starts_with("sql.")) return Dialect::kSql;
  if (ep.api.starts_with("eql.")) return Dialect::kEql;
  return Dialect::kEsql;
}

// One character of a JSON string's raw text: its decoded value when ASCII
// ('\x80' for anything else; control escapes read as blanks) and how many
// raw bytes it takes.
struct Ch {
  char c;
  size_t len;
};

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Ch At(std::string_view raw, size_t i) {
  if (i >= raw.size()) return {'\0', 0};
  const char b = raw[i];
  if (b != '\\') return {static_cast<unsigned char>(b) >= 0x80 ? '\x80' : b, 1};
  if (i + 1 >= raw.size()) return {'\\', 1};
  switch (raw[i + 1]) {
    case 'n':
      return {'\n', 2};
    case 'r':
    case 't':
    case 'f':
    case 'b':
      return {' ', 2};
    case 'u': {
      int v = 0;
      if (i + 6 > raw.size()) return {'?', raw.size() - i};
      for (size_t k = 2; k < 6; ++k) {
        const int h = Hex(raw[i + k]);
        if (h < 0) return {'?', 2};
        v = v * 16 + h;
      }
      if (v < 0x20) return {' ', 6};
      return {v < 0x80 ? static_cast<char>(v) : '\x80', 6};
    }
    default:
      return {raw[i + 1], 2};
  }
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsWordStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '@' || c == '$' ||
         c == '\x80';
}
bool IsWord(char c) { return IsWordStart(c) || IsDigit(c); }

bool EqualsNoCase(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Writes query text (the raw contents of a JSON string) with its literals
// replaced: quoted strings (single quotes; double quotes too outside SQL,
// where they quote identifiers), numbers and true/false become "?", comments
// go, white space collapses to one blank, "?, ?, ?" becomes "?", and digit
// runs in quoted identifiers fold.
// Identifiers and operators are copied in their raw (still escaped) form.
void NormalizeQueryText(std::string_view raw, Dialect d, Out* out) {
  const size_t start = out->size();
  size_t i = 0;
  bool space = false;
  char prev = ' ';                              // the last character written, decoded
  size_t literal_end = std::string_view::npos;  // where the last "?" literal ends

  auto emit_text = [&](std::string_view text, char last) {
    if (space && out->size() > start) out->Push(' ');
    space = false;
    out->Append(text);
    prev = last;
  };
  auto emit = [&](size_t from, size_t to, char last) {
    emit_text(raw.substr(from, to - from), last);
  };
  auto emit_literal = [&] {
    if (literal_end != std::string_view::npos && literal_end <= out->size() && !out->full()) {
      const std::string_view between = out->view().substr(literal_end);
      if (between == "," || between == ", " || between == " ,") {
        out->Truncate(literal_end);
        space = false;
        prev = '?';
        return;
      }
    }
    if (space && out->size() > start) out->Push(' ');
    space = false;
    out->Push('?');
    prev = '?';
    literal_end = out->size();
  };
  auto skip_until = [&](std::string_view end) {
    while (i < raw.size()) {
      bool match = true;
      size_t k = i;
      for (char e : end) {
        const Ch c = At(raw, k);
        if (c.len == 0 || c.c != e) {
          match = false;
          break;
        }
        k += c.len;
      }
      if (match) {
        i = k;
        return;
      }
      i += At(raw, i).len;
    }
  };

  while (i < raw.size() && !out->full()) {
    const Ch ch = At(raw, i);
    const char c = ch.c;
    const Ch next = At(raw, i + ch.len);
    if (IsSpace(c)) {
      space = true;
      prev = ' ';
      i += ch.len;
      continue;
    }
    if ((c == '-' && next.c == '-' && d == Dialect::kSql) ||
        (c == '/' && next.c == '/' && d != Dialect::kSql)) {
      skip_until("\n");
      space = true;
      continue;
    }
    if (c == '/' && next.c == '*') {
      i += ch.len + next.len;
      skip_until("*/");
      space = true;
      continue;
    }
    if (c == '\'' || (c == '"' && d != Dialect::kSql)) {
      const Ch third = At(raw, i + ch.len + next.len);
      if (c == '"' && next.c == '"' && third.c == '"') {
        i += ch.len + next.len + third.len;
        skip_until("\"\"\"");
      } else {
        i += ch.len;
        while (i < raw.size()) {
          const Ch s = At(raw, i);
          i += s.len;
          if (s.c == '\\' && d != Dialect::kSql) {
            i += At(raw, i).len;  // the escaped character
          } else if (s.c == c) {
            // SQL doubles the quote inside a string.
            if (d == Dialect::kSql && At(raw, i).c == c) {
              i += At(raw, i).len;
              continue;
            }
            break;
          }
        }
      }
      emit_literal();
      continue;
    }
    if (c == '"' || c == '`') {
      // A quoted identifier: copied whole but with digit runs folded, as
      // index names are in paths ("logs-2026.12.15" -> "logs-?.?.?").
      const size_t from = i;
      i += ch.len;
      while (i < raw.size()) {
        const Ch s = At(raw, i);
        i += s.len;
        if (s.c == c) {
          if (At(raw, i).c == c) {
            i += At(raw, i).len;
            continue;
          }
          break;
        }
      }
      emit_text(FoldDigits(raw.substr(from, i - from)), 'a');
      continue;
    }
    if (IsDigit(c) && !IsWord(prev) && prev != '?') {
      while (i < raw.size()) {
        const Ch s = At(raw, i);
        if (IsWord(s.c) || s.c == '.') {
          i += s.len;
          const Ch sign = At(raw, i);
          if ((s.c == 'e' || s.c == 'E') && (sign.c == '+' || sign.c == '-')) i += sign.len;
        } else {
          break;
        }
      }
      emit_literal();
      continue;
    }
    if (IsWordStart(c)) {
      const size_t from = i;
      while (i < raw.size() && IsWord(At(raw, i).c)) i += At(raw, i).len;
      const std::string_view word = raw.substr(from, i - from);
      if (EqualsNoCase(word, "true") || EqualsNoCase(word, "false")) {
        emit_literal();
      } else {
        emit(from, i, 'a');
      }
      continue;
    }
    emit(i, i + ch.len, c);
    i += ch.len;
  }
}

// Which top-level keys make a body a continuation (see IsContinuationBody).
enum class Continuation : uint8_t { kNone, kCursor, kPitSearchAfter };

Continuation ContinuationOf(const Endpoint& ep) {
  if (ep.api == "sql.query") return Continuation::kCursor;
  if (ep.api == "search") return Continuation::kPitSearchAfter;
  return Continuation::kNone;
}

// A JSON document's shape: keys in order, every literal "?", equal
// neighbours in an array collapsed. With a dialect, the top-level "query"
// string is written as normalised query text instead. Returns how the
// document ended (kEnd also when the output filled up first).
//
// It reads the bytes itself with the grammar of JsonLexer (the same tokens,
// errors and cuts at the same places) but not token by token: each place in
// the grammar is a place in the code, so what comes next is a branch the CPU
// predicts rather than a state to dispatch on. A digest is written for every
// request, and the shape is most of its cost. As with tokens, the output
// filling up ends the shape before the next token (kEnd).
template <typename O>
[[gnu::always_inline]] inline JsonTok ShapeInto(std::string_view body, Dialect dialect,
                                                Continuation cont, O* out, bool* continuation) {
  struct Frame {
    bool array;
    bool first;
    bool has_prev;
    size_t comma_pos;
    size_t elem_begin;
    size_t prev_begin;
    size_t prev_len;
  };
  // Left uninitialised on purpose (a frame is set when its container opens):
  // clearing all of them would cost more than a typical body.
  std::array<Frame, JsonLexer::kMaxDepth + 1> st;
  st[0] = Frame{false, true, false, 0, 0, 0, 0};
  const char* const p = body.data();
  const size_t n = body.size();
  size_t i = 0;
  int depth = 0;
  uint64_t arrays = 0;  // bit k: the container at depth k+1 is an array
  bool query_key = false;
  bool pit = false, search_after = false;
  char c = 0;

  auto in_array = [&]() __attribute__((always_inline)) {
    return depth > 0 && ((arrays >> (depth - 1)) & 1) != 0;
  };
  // Skips white space; false at the end of the input.
  auto more = [&]() __attribute__((always_inline)) {
    // Compact JSON first: the next byte is no blank.
    if (i<n&& static_cast<unsigned char>(p[i])> ' ') [[likely]] {
      c = p[i];
      return true;
    }
    while (i < n && JsonSpace(p[i])) ++i;
    if (i >= n) return false;
    c = p[i];
    return true;
  };
  auto begin_element = [&](int d) __attribute__((always_inline)) {
    Frame& f = st[d];
    if (!f.array) return;
    f.comma_pos = out->size();
    if (!f.first) out->Push(',');
    f.first = false;
    f.elem_begin = out->size();
  };
  auto end_element = [&](int d) __attribute__((always_inline)) {
    Frame& f = st[d];
    if (!f.array || out->full()) return;
    const std::string_view v = out->view();
    // Offsets into the output written so far, so no bounds to check.
    const std::string_view elem(v.data() + f.elem_begin, v.size() - f.elem_begin);
    if (f.has_prev && SameText(elem, std::string_view(v.data() + f.prev_begin, f.prev_len))) {
      out->Truncate(f.comma_pos);
      return;
    }
    f.has_prev = true;
    f.prev_begin = f.elem_begin;
    f.prev_len = elem.size();
  };
  // A literal (number, true, false, null; strings go their own way).
  auto literal = [&]() __attribute__((always_inline)) {
    begin_element(depth);
    out->Push('?');
    query_key = false;
    end_element(depth);
  };

value:  // a value must follow
  if (out->full()) return JsonTok::kEnd;
  if (!more()) return JsonTok::kCut;
value_at_c:
  if (c == '{' || c == '[') {
    if (depth >= JsonLexer::kMaxDepth) return JsonTok::kError;
    ++i;
    const bool array = c == '[';
    const uint64_t bit = uint64_t{1} << depth;
    arrays = array ? (arrays | bit) : (arrays & ~bit);
    ++depth;
    query_key = false;
    begin_element(depth - 1);
    out->Push(c);
    // Only the flags: the offsets are set before they are read.
    Frame& opened = st[depth];
    opened.array = array;
    opened.first = true;
    opened.has_prev = false;
    if (out->full()) return JsonTok::kEnd;
    if (!more()) return JsonTok::kCut;
    if (array) {
      if (c == ']') goto close;
      goto value_at_c;
    }
    if (c == '}') goto close;
    goto key_at_c;
  }
  if (c == '"') {
    const size_t end = detail::JsonStringEnd(p, i, n);
    if (end >= n) return JsonTok::kCut;
    const std::string_view text(p + i + 1, end - i - 1);
    i = end + 1;
    begin_element(depth);
    if constexpr (std::is_same_v<O, Out>) {
      if (query_key) {
        out->Push('"');
        NormalizeQueryText(text, dialect, out);
        out->Push('"');
      } else {
        out->Push('?');
      }
    } else {
      // Without a dialect there is no query text.
      out->Push('?');
    }
    query_key = false;
    end_element(depth);
    goto after_value;
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    while (i < n && JsonNumberByte(p[i])) ++i;
    // A number that runs to the end of the input may go on in the bytes that
    // were not kept, unless it is the whole document.
    if (i >= n && depth > 0) return JsonTok::kCut;
    literal();
    goto after_value;
  }
  {
    const std::string_view word = c == 't'   ? std::string_view("true")
                                  : c == 'f' ? std::string_view("false")
                                  : c == 'n' ? std::string_view("null")
                                             : std::string_view();
    if (word.empty()) return JsonTok::kError;
    const size_t have = std::min(word.size(), n - i);
    if (std::memcmp(p + i, word.data(), have) != 0) return JsonTok::kError;
    if (have < word.size()) return JsonTok::kCut;
    i += word.size();
    literal();
    goto after_value;
  }

key:  // a member must follow
  if (out->full()) return JsonTok::kEnd;
  if (!more()) return JsonTok::kCut;
key_at_c : {
  if (c != '"') return JsonTok::kError;
  const size_t end = detail::JsonStringEnd(p, i, n);
  if (end >= n) return JsonTok::kCut;
  const std::string_view k(p + i + 1, end - i - 1);
  i = end + 1;
  Frame& f = st[depth];
  if (!f.first) out->Push(',');
  f.first = false;
  out->Push('"');
  if (k.size() <= 16 && n - (end - k.size()) >= 16) {
    out->AppendWide(k.data(), k.size());
  } else {
    out->Append(std::string_view(k.data(), std::min(k.size(), kMaxKey)));
  }
  out->Append("\":");
  if (depth == 1) {
    query_key = dialect != Dialect::kNone && SameText(k, "query");
    if (cont == Continuation::kCursor) {
      if (SameText(k, "cursor")) *continuation = true;
    } else if (cont == Continuation::kPitSearchAfter) {
      pit = pit || SameText(k, "pit");
      search_after = search_after || SameText(k, "search_after");
      if (pit && search_after) *continuation = true;
    }
  } else {
    query_key = false;
  }
  if (out->full()) return JsonTok::kEnd;
  if (!more()) return JsonTok::kCut;
  if (c != ':') return JsonTok::kError;
  ++i;
  goto value;
}

after_value:  // a value ended
  if (out->full()) return JsonTok::kEnd;
  if (depth == 0) {
    // Nothing but white space may follow the document.
    return more() ? JsonTok::kError : JsonTok::kEnd;
  }
  if (!more()) return JsonTok::kCut;
  if (c == ',') {
    ++i;
    if (in_array()) goto value;
    goto key;
  }
  if (c != ']' && c != '}') return JsonTok::kError;

close:  // c is ']' or '}' where a container may end
  if (in_array() != (c == ']')) return JsonTok::kError;
  ++i;
  --depth;
  out->Push(c);
  end_element(depth);
  goto after_value;
}

// The shape writes at most one byte more than it reads: a string value or a
// literal becomes one byte, keys, brackets and commas are copied, and a key's
// colon is written before it is read (query text, with a dialect, is not
// bounded so). So when the body and that byte fit in what is left of the
// output, nothing is bounds-checked: a search body's shape then takes about
// a sixth fewer instructions.
JsonTok WriteShape(std::string_view body, Dialect dialect, Continuation cont, Out* out,
                   bool* continuation) {
  if (dialect == Dialect::kNone && out->room() > body.size()) {
    RoomyOut roomy(out->data(), out->size());
    const JsonTok t = ShapeInto(body, dialect, cont, &roomy, continuation);
    out->SetSize(roomy.size());
    return t;
  }
  return ShapeInto(body, dialect, cont, out, continuation);
}

struct Op {
  std::string_view kind;
  std::string target;
};

// The target of one header line: a string value or an array of strings.
void ReadTarget(JsonLexer* lx, std::string* target) {
  JsonTok t = lx->Next();
  if (t == JsonTok::kString) {
    target->assign(lx->text().substr(0, kMaxTarget));
    return;
  }
  if (t != JsonTok::kBeginArray) {
    if (t == JsonTok::kBeginObject) lx->SkipContainer();
    return;
  }
  while ((t = lx->Next()) == JsonTok::kString) {
    if (!target->empty()) target->push_back(',');
    target->append(lx->text().substr(0, kMaxTarget));
    if (target->size() > kMaxTarget) target->resize(kMaxTarget);
  }
}

// Reads one action line of _bulk ({"index":{"_index":"x",...}}) or header
// line of _msearch ({"index":"x"}); returns the operation's kind.
std::string_view ReadHeader(std::string_view line, bool bulk, std::string* target) {
  JsonLexer lx(line);
  if (lx.Next() != JsonTok::kBeginObject) return "?";
  if (!bulk) {
    for (JsonTok t = lx.Next(); t == JsonTok::kKey; t = lx.Next()) {
      if (lx.text() == "index") {
        ReadTarget(&lx, target);
        continue;
      }
      t = lx.Next();
      if (t == JsonTok::kBeginObject || t == JsonTok::kBeginArray) lx.SkipContainer();
    }
    return "search";
  }
  if (lx.Next() != JsonTok::kKey) return "?";
  static constexpr std::string_view kKinds[] = {"index", "create", "update", "delete"};
  std::string_view kind = "?";
  for (std::string_view k : kKinds) {
    if (lx.text() == k) kind = k;
  }
  if (lx.Next() != JsonTok::kBeginObject) return kind;
  for (JsonTok t = lx.Next(); t == JsonTok::kKey && lx.depth() == 2; t = lx.Next()) {
    if (lx.text() == "_index") {
      ReadTarget(&lx, target);
      continue;
    }
    t = lx.Next();
    if (t == JsonTok::kBeginObject || t == JsonTok::kBeginArray) lx.SkipContainer();
  }
  return kind;
}

// " kind(target)" for each distinct operation of a _bulk or _msearch body.
void AppendOps(std::string_view body, bool complete, const Endpoint& ep, Out* out,
               bool* truncated) {
  const bool bulk = ep.api == "bulk";
  std::vector<Op> ops;
  bool expect_header = true;
  size_t i = 0;
  while (i < body.size()) {
    size_t nl = body.find('\n', i);
    if (nl == std::string_view::npos) {
      if (!complete) break;  // the last line was cut
      nl = body.size();
    }
    const std::string_view line = body.substr(i, nl - i);
    i = nl + 1;
    if (std::all_of(line.begin(), line.end(), IsSpace)) continue;
    if (!expect_header) {
      expect_header = true;
      continue;
    }
    std::string target;
    const std::string_view kind = ReadHeader(line, bulk, &target);
    // A delete has no source line; an unreadable action line is taken alone.
    expect_header = bulk && (kind == "delete" || kind == "?");
    if (target.empty()) target = ep.index;
    detail::SanitizeUtf8(&target);
    Op op{kind, FoldDigits(target)};
    const bool seen = std::any_of(ops.begin(), ops.end(), [&](const Op& o) {
      return o.kind == op.kind && o.target == op.target;
    });
    if (seen) continue;
    if (ops.size() == kMaxOps) {
      *truncated = true;
      break;
    }
    ops.push_back(std::move(op));
  }
  for (const Op& op : ops) {
    out->Push(' ');
    out->Append(op.kind);
    out->Push('(');
    out->Append(op.target);
    out->Push(')');
  }
}

// The length of s[0, n) without a UTF-8 sequence cut in two at the end.
size_t WithoutPartialUtf8(const char* s, size_t n) {
  size_t back = 0;
  while (back < n && back < 4) {
    const auto c = static_cast<unsigned char>(s[n - 1 - back]);
    if ((c & 0xc0) != 0x80) {
      if (c >= 0xc0) {
        const size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
        if (back + 1 < len) return n - 1 - back;
      }
      return n;
    }
    ++back;
  }
  return n;
}

// A document sent for storage is data, not a request shape: its keys can be
// as many and as varied as the documents (maps keyed by user ids...), and a
// family per document layout would flood the families and the digest queue.
bool IsDocumentBody(const Endpoint& ep) {
  return ep.api == "index" || ep.api == "create" || ep.api == "update";
}

std::string_view LeftTrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view TrimSpace(std::string_view s) {
  s = LeftTrimSpace(s);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

DigestView MakeDigestView(std::string_view method, std::string_view target, const Endpoint& ep,
                          std::string_view body, bool body_complete, size_t max_len) {
  DigestView d;
  Out out(max_len);
  AppendMethod(method, &out);
  out.Push(' ');
  out.Append(ep.path_template);

  const size_t q = target.find('?');
  if (q != std::string_view::npos) {
    std::string_view query = target.substr(q + 1);
    query = query.substr(0, std::min(query.find('#'), query.size()));
    AppendParamNames(query, &out, &d.truncated);
  }

  if (!ep.redact_body && !IsDocumentBody(ep)) {
    if (!body_complete) d.truncated = true;
    // Trimmed only where its end matters: the end of a long body is no
    // longer in the cache.
    const std::string_view trimmed =
        ep.body == BodyKind::kNdjson ? LeftTrimSpace(body) : TrimSpace(body);
    if (!trimmed.empty()) {
      if (ep.body == BodyKind::kNdjson) {
        AppendOps(body, body_complete, ep, &out, &d.truncated);
      } else {
        out.Push(' ');
        const size_t body_start = out.size();
        const Continuation cont = ContinuationOf(ep);
        const JsonTok end = WriteShape(trimmed, DialectOf(ep), cont, &out, &d.continuation);
        // A digest that filled up stopped reading the body early.
        if (out.full() && cont != Continuation::kNone && !d.continuation) {
          d.continuation = IsContinuationBody(ep, body);
        }
        if (end == JsonTok::kCut) d.truncated = true;
        if (end == JsonTok::kError && out.size() == body_start) out.Push('?');
      }
    }
  }
  if (out.full()) d.truncated = true;
  char* text = out.data();
  const size_t len = d.truncated ? WithoutPartialUtf8(text, out.size()) : out.size();
  detail::SanitizeUtf8(text, len);
  d.text = std::string_view(text, len);
  return d;
}

Digest MakeDigest(std::string_view method, std::string_view target, const Endpoint& ep,
                  std::string_view body, bool body_complete, size_t max_len) {
  const DigestView v = MakeDigestView(method, target, ep, body, body_complete, max_len);
  return Digest{std::string(v.text), v.truncated, v.continuation};
}

uint64_t QueryIdOf(std::string_view digest) {
  const uint64_t crc = query::Crc64(digest);
  return crc != 0 ? crc : 1;
}

}  // namespace agent::es
