// Process-wide settings that steer query digesters: SQL digest flags, the
// collapsible id prefixes and stop words, the ignored tag names and the tag
// delimiters (option `tag-delimiters`). The settings are written during
// option validation and read afterwards; the ignored-tag set is guarded by
// its own lock all the same. Everything here is thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"

namespace agent::query {

// A set of SQL digest flags.
struct SqlDigestFlags {
  uint32_t bits = 0;

  static constexpr uint32_t kMysql = 0x2;
  static constexpr uint32_t kPgsql = 0x4;
  static constexpr uint32_t kCstar = 0x8;
  static constexpr uint32_t kAnsiQuotes = 0x10;
  static constexpr uint32_t kStripSelectColumns = 0x20;
  static constexpr uint32_t kStripSelectColumnsOnTruncate = 0x40;
  static constexpr uint32_t kStripUpdateColumns = 0x80;
  static constexpr uint32_t kStripUpdateColumnsOnTruncate = 0x100;
  static constexpr uint32_t kStripInsertColumns = 0x200;
  static constexpr uint32_t kTruncateMultiStmt = 0x4000;
  static constexpr uint32_t kStripSelectTablesAlways = 0x8000;
  static constexpr uint32_t kStripSelectTablesOnTruncate = 0x10000;

  // The names of the set bits in their listing order, joined with " | ";
  // bits without a name are left out.
  std::string String() const;

  friend bool operator==(SqlDigestFlags, SqlDigestFlags) = default;
};

// The value of option `tag-delimiters`: two characters, the first between a
// tag's name and its value, the second between tags.
class DelimitersFlag {
 public:
  static constexpr std::string_view kDefault = "= ";

  DelimitersFlag() : value_(kDefault) {}
  // Stores the text padded with blanks to two characters; longer texts are
  // refused with "too many delimiters provided".
  absl::Status Set(std::string_view text);
  const std::string& String() const { return value_; }
  char NameValue() const { return value_[0]; }
  char BetweenTags() const { return value_[1]; }

 private:
  std::string value_;
};

// The process-wide tag delimiters.
DelimitersFlag& TagDelimiters();

// Replace the stored lists with copies of the texts, in order. Called once
// during option validation (`digest-pfx-collapse`, `digest-stopwords`).
void SetCollapsibleIdPrefix(const std::vector<std::string>& prefixes);
void SetStopwords(const std::vector<std::string>& words);
std::vector<std::string> CollapsibleIdPrefixes();
std::vector<std::string> Stopwords();

// Replaces the ignored tag names (`tag-blacklist`); empty names are skipped
// and the set stays absent unless some name is non-empty.
void SetBlacklistedTags(const std::vector<std::string>& names);
// The ignored tag names; nullopt while the set is absent.
std::optional<std::set<std::string>> BlacklistedTags();
bool IsBlacklistedTag(std::string_view name);

}  // namespace agent::query
