/*
 * Turns the sampling options into an ordered filter chain in two stages. ValidateSampleFilters
 * builds the filters that chains share and tries out a whole chain, so bad options fail early;
 * NewSampleFilterChain then combines that setup with filters made afresh for the chain. The debug
 * query list is parsed leniently: a bad entry is logged and skipped.
 */
#include "query/sample_chain.h"

#include <charconv>

#include "core/format.h"
#include "log/log.h"

namespace agent::query {
namespace {

// Reads all of text as an unsigned 64-bit number; an error text otherwise.
bool ParseU64(std::string_view text, int base, uint64_t* out, std::string* error) {
  // from_chars stops at the first character it cannot use, so ptr must reach end: "12x" is
  // refused, though *out already holds 12. Callers must test the result before using *out. Signs
  // and a "0x" prefix are refused too.
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *out, base);
  if (ec == std::errc::result_out_of_range) {
    *error = core::Sprintf("parsing %q: value out of range", text);
    return false;
  }
  if (text.empty() || ec != std::errc() || ptr != end) {
    *error = core::Sprintf("parsing %q: invalid syntax", text);
    return false;
  }
  return true;
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::map<uint64_t, bool> ParseDebugQueries(std::string_view text) {
  std::map<uint64_t, bool> ids;
  size_t start = 0;
  // The last piece sets start to size + 1, which ends the loop. Empty text gets one pass with an
  // empty piece.
  while (start <= text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = TrimSpace(text.substr(start, end - start));
    start = end + 1;
    if (piece.empty()) continue;
    uint64_t v = 0;
    std::string error;
    // Decimal is tried first, so sixteen plain digits are read as decimal. Zero is not accepted as
    // an id.
    if (ParseU64(piece, 10, &v, &error) && v != 0) {
      ids[v] = true;
      continue;
    }
    error.clear();
    // Hex needs all sixteen digits: "00000000000000ff" gives 255, while "ff" is logged and
    // skipped.
    if (ParseU64(piece, 16, &v, &error) && piece.size() == 16 && v != 0) {
      ids[v] = true;
      continue;
    }
    log::Warnf("debugQueries(%s) parsing error for [%s]: %v", text, piece, error);
  }
  return ids;
}

absl::StatusOr<SampleFilterSetup> ValidateSampleFilters(const SampleFilterOptions& options) {
  SampleFilterSetup setup;
  if (!options.query_audit_pattern.empty()) {
    auto audit = AuditFilter::New(options.query_audit_pattern);
    if (!audit.ok()) return audit.status();
    setup.extra.push_back(*std::move(audit));
  }
  if (options.enable_audit_first_filter) {
    auto first = AuditFirst::New(options.max_sample_slots);
    if (!first.ok()) return first.status();
    setup.extra.push_back(*std::move(first));
  }
  std::shared_ptr<Filter> debug = DebugQueriesFilter::New(ParseDebugQueries(options.debug_queries));
  if (!DummyFilter::Is(debug.get())) setup.extra.push_back(std::move(debug));
  // Kept apart from extra because its place in the chain is behind DropUnsampledFilter.
  if (!options.query_whitelist_pattern.empty() || !options.query_blacklist_pattern.empty()) {
    auto pattern =
        PatternFilter::New(options.query_whitelist_pattern, options.query_blacklist_pattern);
    if (!pattern.ok()) return pattern.status();
    setup.pattern = *std::move(pattern);
  }
  // The per-chain filters are built when the sampler starts; refuse sizes
  // they cannot have now, while an error can still stop the start.
  auto chain = NewSampleFilterChain(options, setup, [] { return 0.0; });
  // The trial chain is discarded; its status is all that matters, so a constant random source will
  // do.
  if (!chain.ok()) return chain.status();
  return setup;
}

absl::StatusOr<FilterChain> NewSampleFilterChain(const SampleFilterOptions& options,
                                                 const SampleFilterSetup& setup,
                                                 UniformSource random) {
  std::vector<std::shared_ptr<Filter>> filters;
  filters.push_back(std::make_shared<EligibleFilter>());
  // Zero or a negative time leaves this filter out.
  if (options.sample_min_family_time > 0) {
    filters.push_back(std::make_shared<LongRunningFilter>(options.sample_min_family_time));
  }
  auto probability =
      ProbabilityFilter::New(options.sample_interval, options.max_sample_slots, std::move(random));
  if (!probability.ok()) return probability.status();
  filters.push_back(*std::move(probability));
  filters.push_back(std::make_shared<ErrorFilter>());
  auto limit = LimitFilter::New(options.sample_rate_limit);
  if (!limit.ok()) return limit.status();
  filters.push_back(*std::move(limit));
  // These are shared pointers, so chains made from one setup use the same filter objects and any
  // state in them. They must stay ahead of DropUnsampledFilter.
  filters.insert(filters.end(), setup.extra.begin(), setup.extra.end());
  filters.push_back(std::make_shared<DropUnsampledFilter>());
  if (setup.pattern) filters.push_back(setup.pattern);
  return FilterChain(filters);
}

}  // namespace agent::query
