// A streaming JSON tokenizer for digests and answer summaries. It reads a
// byte view that may stop anywhere (a kept prefix of a body), keeps only a
// fixed-size container stack (nesting deeper than kMaxDepth is an error, so
// nothing recurses on outside input), allocates nothing and never throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace agent::es::detail {

enum class JsonTok : uint8_t {
  kBeginObject,
  kEndObject,
  kBeginArray,
  kEndArray,
  kKey,     // text(): the raw bytes between the quotes, escapes not decoded
  kString,  // a string value, raw as for kKey
  kNumber,  // text(): the number as written
  kTrue,
  kFalse,
  kNull,
  kEnd,    // one complete top-level value and nothing but white space after it
  kCut,    // the input stopped inside a value
  kError,  // not JSON, bytes after the value, or nesting deeper than kMaxDepth
};

class JsonLexer {
 public:
  // Bounds the container stack (one bit per level).
  static constexpr int kMaxDepth = 64;

  explicit JsonLexer(std::string_view in) : in_(in) {}

  // The next token. kEnd, kCut and kError are sticky.
  JsonTok Next();

  // After kBeginObject or kBeginArray: skips to the end of that container
  // without producing its tokens (a quick byte scan) and returns the
  // matching end token, or kCut / kError.
  JsonTok SkipContainer();

  std::string_view text() const { return text_; }
  // Containers open after the last token (the top-level object's members
  // are at depth 1).
  int depth() const { return depth_; }
  // The innermost open container is an array.
  bool in_array() const { return depth_ > 0 && ((arrays_ >> (depth_ - 1)) & 1) != 0; }
  size_t pos() const { return pos_; }

 private:
  enum class Want : uint8_t { kValue, kValueOrEndArray, kKeyOrEndObject, kKey, kColon,
                              kCommaOrEnd, kDone };

  JsonTok Fail(JsonTok t) { return sticky_ = t; }
  JsonTok Value();
  JsonTok Close(char c);
  JsonTok AfterValue(JsonTok t);
  // Scans a string starting at the quote at pos_; sets text_ on success.
  JsonTok String(JsonTok as);
  void SkipSpace();

  std::string_view in_;
  std::string_view text_;
  size_t pos_ = 0;
  uint64_t arrays_ = 0;  // bit i: container at depth i+1 is an array
  int depth_ = 0;
  Want want_ = Want::kValue;
  JsonTok sticky_ = JsonTok::kBeginObject;  // kBeginObject: not stopped
};

// Parses a JSON number's leading unsigned integer part, saturating; 0 for
// anything negative or not a number.
uint64_t JsonUint(std::string_view number);

// Appends s to out with %XX escapes decoded, stopping once out holds max
// bytes; a broken escape is kept as written.
void PercentDecode(std::string_view s, std::string* out, size_t max);

// Replaces control bytes and bytes that do not form valid UTF-8 with '?', so
// that names taken from the wire are safe in JSON, logs and metric names.
void SanitizeUtf8(std::string* s);

}  // namespace agent::es::detail
