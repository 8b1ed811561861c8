#include "es/json_scan.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace agent::es::detail {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

bool IsNumberByte(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

}  // namespace

inline void JsonLexer::SkipSpace() {
  while (pos_ < in_.size() && IsSpace(in_[pos_])) ++pos_;
}

JsonTok JsonLexer::Next() {
  if (sticky_ != JsonTok::kBeginObject) return sticky_;
  // Separators (',' and ':') are consumed here, so one call may loop.
  while (true) {
    SkipSpace();
    if (pos_ >= in_.size()) {
      return Fail(want_ == Want::kDone ? JsonTok::kEnd : JsonTok::kCut);
    }
    const char c = in_[pos_];
    switch (want_) {
      case Want::kDone:
        return Fail(JsonTok::kError);
      case Want::kValue:
        return Value();
      case Want::kValueOrEndArray:
        if (c == ']') return Close(c);
        return Value();
      case Want::kKeyOrEndObject:
        if (c == '}') return Close(c);
        [[fallthrough]];
      case Want::kKey:
        if (c != '"') return Fail(JsonTok::kError);
        return String(JsonTok::kKey);
      case Want::kColon:
        if (c != ':') return Fail(JsonTok::kError);
        ++pos_;
        want_ = Want::kValue;
        continue;
      case Want::kCommaOrEnd:
        if (c == ',') {
          ++pos_;
          want_ = in_array() ? Want::kValue : Want::kKey;
          continue;
        }
        if (c == ']' || c == '}') return Close(c);
        return Fail(JsonTok::kError);
    }
    return Fail(JsonTok::kError);
  }
}

JsonTok JsonLexer::Value() {
  const char c = in_[pos_];
  if (c == '{' || c == '[') {
    if (depth_ >= kMaxDepth) return Fail(JsonTok::kError);
    ++pos_;
    const uint64_t bit = uint64_t{1} << depth_;
    arrays_ = c == '[' ? (arrays_ | bit) : (arrays_ & ~bit);
    ++depth_;
    want_ = c == '[' ? Want::kValueOrEndArray : Want::kKeyOrEndObject;
    return c == '[' ? JsonTok::kBeginArray : JsonTok::kBeginObject;
  }
  if (c == '"') return AfterValue(String(JsonTok::kString));
  if (c == '-' || (c >= '0' && c <= '9')) {
    const size_t start = pos_;
    while (pos_ < in_.size() && IsNumberByte(in_[pos_])) ++pos_;
    // A number that runs to the end of the input may go on in the bytes that
    // were not kept, unless it is the whole document.
    if (pos_ >= in_.size() && depth_ > 0) return Fail(JsonTok::kCut);
    text_ = in_.substr(start, pos_ - start);
    return AfterValue(JsonTok::kNumber);
  }
  static constexpr struct {
    std::string_view word;
    JsonTok tok;
  } kWords[] = {{"true", JsonTok::kTrue}, {"false", JsonTok::kFalse}, {"null", JsonTok::kNull}};
  for (const auto& w : kWords) {
    if (c != w.word[0]) continue;
    const size_t have = std::min(w.word.size(), in_.size() - pos_);
    if (in_.substr(pos_, have) != w.word.substr(0, have)) return Fail(JsonTok::kError);
    if (have < w.word.size()) return Fail(JsonTok::kCut);
    pos_ += w.word.size();
    return AfterValue(w.tok);
  }
  return Fail(JsonTok::kError);
}

JsonTok JsonLexer::String(JsonTok as) {
  // Look for the closing quote first and only then check whether it is
  // escaped: stepping over escapes byte by byte would make each load wait for
  // the previous one.
  const char* p = in_.data();
  const size_t n = in_.size();
  const size_t start = pos_ + 1;
  size_t i = start;
  while (true) {
    while (i < n && p[i] != '"') ++i;
    if (i >= n) return Fail(JsonTok::kCut);
    size_t bs = 0;
    while (i - bs > start && p[i - bs - 1] == '\\') ++bs;
    if (bs % 2 == 0) break;
    ++i;
  }
  text_ = in_.substr(start, i - start);
  pos_ = i + 1;
  if (as == JsonTok::kKey) want_ = Want::kColon;
  return as;
}

JsonTok JsonLexer::AfterValue(JsonTok t) {
  if (t == JsonTok::kCut || t == JsonTok::kError) return t;
  want_ = depth_ == 0 ? Want::kDone : Want::kCommaOrEnd;
  return t;
}

JsonTok JsonLexer::Close(char c) {
  if (depth_ == 0 || in_array() != (c == ']')) return Fail(JsonTok::kError);
  ++pos_;
  --depth_;
  return AfterValue(c == ']' ? JsonTok::kEndArray : JsonTok::kEndObject);
}

JsonTok JsonLexer::SkipContainer() {
  if (sticky_ != JsonTok::kBeginObject || depth_ == 0) return Next();
  const bool array = in_array();
  // Nesting inside the skipped container is only counted, so it needs no
  // stack and has no depth limit; brackets mismatched inside it go unnoticed.
  size_t nest = 0;
  while (pos_ < in_.size()) {
    const char c = in_[pos_];
    if (c == '"') {
      const JsonTok t = String(JsonTok::kString);
      if (t == JsonTok::kCut) return t;
      continue;
    }
    ++pos_;
    if (c == '{' || c == '[') {
      ++nest;
    } else if (c == '}' || c == ']') {
      if (nest == 0) {
        if ((c == ']') != array) return Fail(JsonTok::kError);
        --depth_;
        return AfterValue(array ? JsonTok::kEndArray : JsonTok::kEndObject);
      }
      --nest;
    }
  }
  return Fail(JsonTok::kCut);
}

uint64_t JsonUint(std::string_view number) {
  uint64_t v = 0;
  for (char c : number) {
    if (c < '0' || c > '9') break;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) {
      return std::numeric_limits<uint64_t>::max();
    }
    v = v * 10 + d;
  }
  return v;
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void PercentDecode(std::string_view s, std::string* out, size_t max) {
  for (size_t i = 0; i < s.size() && out->size() < max; ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = HexValue(s[i + 1]);
      const int lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out->push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out->push_back(s[i]);
  }
}

void SanitizeUtf8(std::string* s) {
  const size_t n = s->size();
  size_t i = 0;
  // Fast path: eight bytes at a time while all are printable ASCII.
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  while (i + 8 <= n) {
    uint64_t w;
    std::memcpy(&w, s->data() + i, 8);
    const uint64_t below_space = (w - kOnes * 0x20) & ~w;
    const uint64_t x = w ^ (kOnes * 0x7f);
    const uint64_t del = (x - kOnes) & ~x;
    if (((w | below_space | del) & kHigh) != 0) break;
    i += 8;
  }
  while (i < n) {
    const auto c = static_cast<unsigned char>((*s)[i]);
    if (c < 0x20 || c == 0x7f) {
      (*s)[i++] = '?';
      continue;
    }
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c <= 0xdf ? 2 : 0;
    if (c >= 0xf5) len = 0;
    bool ok = len > 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      ok = (static_cast<unsigned char>((*s)[i + k]) & 0xc0) == 0x80;
    }
    if (ok && len == 3) {
      const auto c1 = static_cast<unsigned char>((*s)[i + 1]);
      ok = !(c == 0xe0 && c1 < 0xa0) && !(c == 0xed && c1 >= 0xa0);
    } else if (ok && len == 4) {
      const auto c1 = static_cast<unsigned char>((*s)[i + 1]);
      ok = !(c == 0xf0 && c1 < 0x90) && !(c == 0xf4 && c1 >= 0x90);
    }
    if (!ok) {
      (*s)[i++] = '?';
      continue;
    }
    i += len;
  }
}

}  // namespace agent::es::detail
