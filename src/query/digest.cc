#include "query/digest.h"

#include <utility>

#include "absl/base/thread_annotations.h"
#include "core/mutex.h"

namespace agent::query {
namespace {

struct FlagName {
  uint32_t bit;
  std::string_view name;
};

// Listing order of the names; not the order of the bits.
constexpr FlagName kFlagNames[] = {
    {SqlDigestFlags::kMysql, "mysql"},
    {SqlDigestFlags::kPgsql, "pgsql"},
    {SqlDigestFlags::kCstar, "cstar"},
    {SqlDigestFlags::kAnsiQuotes, "ansi_quotes"},
    {SqlDigestFlags::kStripSelectColumns, "strip_select_columns"},
    {SqlDigestFlags::kStripSelectColumnsOnTruncate, "strip_select_columns_ontruncate"},
    {SqlDigestFlags::kStripInsertColumns, "strip_insert_columns"},
    {SqlDigestFlags::kStripUpdateColumns, "strip_update_columns"},
    {SqlDigestFlags::kStripUpdateColumnsOnTruncate, "strip_update_columns_ontruncate"},
    {SqlDigestFlags::kStripSelectTablesAlways, "strip_select_tables_always"},
    {SqlDigestFlags::kStripSelectTablesOnTruncate, "strip_select_tables_ontruncate"},
    {SqlDigestFlags::kTruncateMultiStmt, "truncate_multi_stmt"},
};

struct Settings {
  core::Mutex mu;
  std::vector<std::string> prefixes ABSL_GUARDED_BY(mu);
  std::vector<std::string> stopwords ABSL_GUARDED_BY(mu);
  std::optional<std::set<std::string>> blacklisted ABSL_GUARDED_BY(mu);
};

Settings& GetSettings() {
  // The default ignored tag name is "uuid" (option `tag-blacklist`).
  static Settings* s = [] {
    auto* st = new Settings;
    core::MutexLock l(st->mu);
    st->blacklisted = std::set<std::string>{"uuid"};
    return st;
  }();
  return *s;
}

}  // namespace

std::string SqlDigestFlags::String() const {
  std::string out;
  for (const FlagName& f : kFlagNames) {
    if ((bits & f.bit) == 0) continue;
    if (!out.empty()) out += " | ";
    out += f.name;
  }
  return out;
}

absl::Status DelimitersFlag::Set(std::string_view text) {
  if (text.size() > 2) return absl::InvalidArgumentError("too many delimiters provided");
  std::string v(text);
  v.resize(2, ' ');
  value_ = std::move(v);
  return absl::OkStatus();
}

DelimitersFlag& TagDelimiters() {
  static DelimitersFlag* d = new DelimitersFlag;
  return *d;
}

void SetCollapsibleIdPrefix(const std::vector<std::string>& prefixes) {
  Settings& s = GetSettings();
  core::MutexLock l(s.mu);
  s.prefixes = prefixes;
}

void SetStopwords(const std::vector<std::string>& words) {
  Settings& s = GetSettings();
  core::MutexLock l(s.mu);
  s.stopwords = words;
}

std::vector<std::string> CollapsibleIdPrefixes() {
  Settings& s = GetSettings();
  core::MutexLock l(s.mu);
  return s.prefixes;
}

std::vector<std::string> Stopwords() {
  Settings& s = GetSettings();
  core::MutexLock l(s.mu);
  return s.stopwords;
}

void SetBlacklistedTags(const std::vector<std::string>& names) {
  Settings& s = GetSettings();
  core::MutexLock l(s.mu);
  s.blacklisted.reset();
  for (const std::string& n : names) {
    if (n.empty()) continue;
    if (!s.blacklisted) s.blacklisted.emplace();
    s.blacklisted->insert(n);
  }
}

std::optional<std::set<std::string>> BlacklistedTags() {
  Settings& s = GetSettings();
  core::MutexLock l(s.mu);
  return s.blacklisted;
}

bool IsBlacklistedTag(std::string_view name) {
  Settings& s = GetSettings();
  core::MutexLock l(s.mu);
  return s.blacklisted && s.blacklisted->count(std::string(name)) > 0;
}

}  // namespace agent::query
