// Building the statistics sampler's filter chain from option values.
// ValidateSampleFilters runs once during option validation: it compiles the
// patterns, builds the filters shared by every chain (audit, audit-first,
// debug-queries, pattern) and checks the sketch sizes. NewSampleFilterChain
// builds a fresh chain (new probability and limit memories) each time the
// statistics sampler starts. Neither keeps global state.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "query/filter.h"
#include "query/sample_filters.h"

namespace agent::query {

// The option values the chain is built from, with the options' defaults.
struct SampleFilterOptions {
  double sample_min_family_time = 1;       // `sample-min-family-time`, seconds
  double sample_interval = 360;            // `sample-interval`, seconds
  int64_t max_sample_slots = 7500;         // `max-sample-slots`
  int64_t sample_rate_limit = 120;         // `sample-rate-limit`
  std::string query_audit_pattern;         // `query-audit-pattern`
  bool enable_audit_first_filter = false;  // `enable-audit-first-filter`
  std::string debug_queries;               // `debug-queries`
  std::string query_whitelist_pattern;     // `query-whitelist-pattern`
  std::string query_blacklist_pattern;     // `query-blacklist-pattern`
};

// What validation builds once and every chain shares.
struct SampleFilterSetup {
  // Audit, audit-first and debug-queries filters, in that order, as present.
  std::vector<std::shared_ptr<Filter>> extra;
  // The pattern filter; null when neither pattern is set.
  std::shared_ptr<PatternFilter> pattern;
};

// The ids of `debug-queries`: pieces split at single blanks, trimmed, read
// as decimal or as 16-digit hexadecimal (non-zero). Bad pieces are skipped
// with a WARN line naming them.
std::map<uint64_t, bool> ParseDebugQueries(std::string_view text);

// The check option validation calls: fails with "Invalid audit pattern: ...",
// "Invalid whitelist pattern: ...", "Invalid blacklist pattern: ..." or, for
// slot counts a sketch cannot hold, "NewSketch unsupported size".
absl::StatusOr<SampleFilterSetup> ValidateSampleFilters(const SampleFilterOptions& options);

// The chain in its fixed order: eligible, long-running (threshold > 0),
// probability, error, limit, the shared extras, drop-unsampled, pattern.
absl::StatusOr<FilterChain> NewSampleFilterChain(const SampleFilterOptions& options,
                                                 const SampleFilterSetup& setup,
                                                 UniformSource random = {});

}  // namespace agent::query
