// The filters of the sample chain. Each decides one aspect of whether a query
// is sampled, important, audited or rate-limited; see each class. Filters
// keep their memories in fixed-size last-seen sketches (the audit filter's
// id set aside) and are not synchronised: one chain, one task.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "absl/container/flat_hash_set.h"
#include "absl/status/statusor.h"
#include "query/filter.h"
#include "query/lastseen.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace agent::query {

// A uniform random source in [0, 1).
using UniformSource = std::function<double()>;
// A source seeded from the OS.
UniformSource DefaultUniformSource();

// Drops what is not a sampleable query; marks text-less queries unimportant.
class EligibleFilter final : public Filter {
 public:
  Result Check(core::WallTime now, const Event& e, Result r) override;
};

// Samples queries slower than the threshold; marks the placeholder durations
// (0 and 1 µs) unimportant.
class LongRunningFilter final : public Filter {
 public:
  explicit LongRunningFilter(double threshold_seconds) : threshold_(threshold_seconds) {}
  Result Check(core::WallTime now, const Event& e, Result r) override;
  double threshold() const { return threshold_; }

 private:
  double threshold_;
};

// Samples a query with probability (time since it was last seen) / interval,
// at most kMaxPerSecond samples per second across all queries.
class ProbabilityFilter final : public Filter {
 public:
  static constexpr uint32_t kMaxPerSecond = 5;

  // A DummyFilter unless interval >= 1 (NaN is below) and slots > 0.
  static absl::StatusOr<std::shared_ptr<Filter>> New(double interval, int64_t slots,
                                                     UniformSource random = {});
  Result Check(core::WallTime now, const Event& e, Result r) override;

 private:
  ProbabilityFilter(double interval, lastseen32::Sketch sketch, UniformSource random)
      : sampleInterval_(interval), sketch_(std::move(sketch)), random_(std::move(random)) {}
  double sampleInterval_;
  lastseen32::Sketch sketch_;
  UniformSource random_;
  uint32_t rateLimitTime_ = 0;
  uint32_t rateLimitRemaining_ = 0;
};

// Samples failed queries and queries with warnings as important.
class ErrorFilter final : public Filter {
 public:
  Result Check(core::WallTime now, const Event& e, Result r) override;
};

// Lets at most max important samples through per minute for each kind
// (audited, not audited), and a non-audited query at most once per minute.
class LimitFilter final : public Filter {
 public:
  // A DummyFilter when n < 1.
  static absl::StatusOr<std::shared_ptr<Filter>> New(int64_t n);
  Result Check(core::WallTime now, const Event& e, Result r) override;

 private:
  LimitFilter(lastseen32::Sketch sampled, uint32_t n)
      : sampled_(std::move(sampled)), remaining_(n), auditedRemaining_(n), max_(n) {}
  lastseen32::Sketch sampled_;
  uint32_t last_ = 0;
  uint32_t remaining_;
  uint32_t auditedRemaining_;
  uint32_t max_;
};

// Audits queries whose text matches a pattern (and, from then on, every query
// of the same family), granting a sample at most once per second.
class AuditFilter final : public Filter {
 public:
  // Bounds the remembered families. A family beyond it is still audited
  // whenever its text matches, it is just not remembered.
  static constexpr size_t kMaxAudited = 100000;

  // "Invalid audit pattern: " and the compiler's message on a bad pattern.
  static absl::StatusOr<std::shared_ptr<AuditFilter>> New(std::string_view pattern);
  ~AuditFilter() override;
  Result Check(core::WallTime now, const Event& e, Result r) override;
  size_t audited() const { return audited_.size(); }

 private:
  AuditFilter(std::unique_ptr<re2::RE2> pattern, lastseen32::Sketch sampled);
  lastseen32::Sketch sampled_;
  absl::flat_hash_set<uint64_t> audited_;
  std::unique_ptr<re2::RE2> pattern_;
};

// Audits the first query of each family by each user, and again after an
// hour in which the pair was not seen.
class AuditFirst final : public Filter {
 public:
  static constexpr uint32_t kQuietSeconds = 3600;
  static absl::StatusOr<std::shared_ptr<AuditFirst>> New(int64_t slots);
  Result Check(core::WallTime now, const Event& e, Result r) override;

 private:
  explicit AuditFirst(lastseen32::Sketch sketch) : sketch_(std::move(sketch)) {}
  lastseen32::Sketch sketch_;
};

// Samples the listed query families as important.
class DebugQueriesFilter final : public Filter {
 public:
  // Keeps the ids that are non-zero and marked true; a DummyFilter when none.
  static std::shared_ptr<Filter> New(const std::map<uint64_t, bool>& ids);
  Result Check(core::WallTime now, const Event& e, Result r) override;
  const absl::flat_hash_set<uint64_t>& ids() const { return ids_; }

 private:
  explicit DebugQueriesFilter(absl::flat_hash_set<uint64_t> ids) : ids_(std::move(ids)) {}
  absl::flat_hash_set<uint64_t> ids_;
};

// Drops whatever no filter marked for sampling.
class DropUnsampledFilter final : public Filter {
 public:
  Result Check(core::WallTime now, const Event& e, Result r) override;
};

// Drops samples whose text fails the white/black lists.
class PatternFilter final : public Filter {
 public:
  // An empty text leaves that side absent. "Invalid whitelist pattern: " or
  // "Invalid blacklist pattern: " and the compiler's message on failure.
  static absl::StatusOr<std::shared_ptr<PatternFilter>> New(std::string_view whitelist,
                                                            std::string_view blacklist);
  ~PatternFilter() override;
  // False when the blacklist matches; else true without a whitelist or when
  // it matches.
  bool CanSample(std::string_view text) const;
  Result Check(core::WallTime now, const Event& e, Result r) override;

 private:
  PatternFilter(std::unique_ptr<re2::RE2> whitelist, std::unique_ptr<re2::RE2> blacklist);
  std::unique_ptr<re2::RE2> whitelist_;
  std::unique_ptr<re2::RE2> blacklist_;
};

}  // namespace agent::query
