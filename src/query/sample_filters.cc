/*
 * Decides, one filter at a time, whether a query event is sampled, important, audited or dropped.
 * A Check takes the Result left by the filters before it and returns it with flags added or, in
 * LimitFilter, also removed, so the order of the chain matters: LimitFilter acts only on samples
 * already marked important, and DropUnsampledFilter turns a missing kSample into kDrop. The
 * filters with a time memory compare the passed time, in whole seconds or minutes, with what a
 * sketch holds for the query. Factories report a bad pattern or sketch size as a status.
 */
#include "query/sample_filters.h"

#include <chrono>
#include <cmath>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "core/ids.h"
#include "log/log.h"
#include "re2/re2.h"

namespace agent::query {
namespace {

// RE2's own error logging is off because the caller gets the message in the status, prefixed by
// what, which therefore has to end in its own separator.
absl::StatusOr<std::unique_ptr<re2::RE2>> Compile(std::string_view pattern, std::string_view what) {
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re->ok()) return absl::InvalidArgumentError(std::string(what) + re->error());
  return re;
}

// The match is unanchored: a pattern hits anywhere in the text unless it carries its own ^ or $.
bool Matches(const re2::RE2& re, std::string_view text) {
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

}  // namespace

// std::function needs a copyable callable, so the generator sits behind a shared_ptr; copies of
// the source advance one common sequence instead of repeating each other's numbers.
UniformSource DefaultUniformSource() {
  auto gen = std::make_shared<std::mt19937_64>(std::random_device{}());
  return [gen] { return std::uniform_real_distribution<double>(0.0, 1.0)(*gen); };
}

// --- EligibleFilter ---------------------------------------------------------

Result EligibleFilter::Check(core::WallTime, const Event& e, Result r) {
  const std::string_view action = e.Action();
  if ((action != "query" && action != "execute") || e.IsCursorOp()) return r.With(Result::kDrop);
  // This returns before the tags are read, so an event without text is kept as unimportant
  // whatever its tags say.
  if (e.TextIsEmpty()) return r.With(Result::kUnimportant);
  for (const Tag& t : e.Tags()) {
    if (t.Name == "twopts" && t.Value == "sampleexplain") return r.With(Result::kDrop);
  }
  return r;
}

// --- LongRunningFilter ------------------------------------------------------

Result LongRunningFilter::Check(core::WallTime, const Event& e, Result r) {
  const std::chrono::nanoseconds d = e.Duration();
  // The comparison is strict: with a threshold of 1, exactly 1 s is not long-running but 1.001 s
  // is. It comes before the placeholder test, so a threshold under 1 µs would sample the 1 µs
  // placeholder too.
  if (std::chrono::duration<double>(d).count() > threshold_) {
    return r.With(Result::kSample | Result::kImportant);
  }
  // Decoders that cannot time a query report 0 or exactly 1 µs.
  if (d.count() == 0 || d.count() == 1000) return r.With(Result::kUnimportant);
  return r;
}

// --- ProbabilityFilter ------------------------------------------------------

absl::StatusOr<std::shared_ptr<Filter>> ProbabilityFilter::New(double interval, int64_t slots,
                                                               UniformSource random) {
  // Written as a negation because a comparison with NaN is false; interval < 1 would let NaN
  // through.
  if (!(interval >= 1) || slots <= 0) return DummyFilter::Get();
  auto sketch = lastseen32::NewSketch(slots);
  if (!sketch.ok()) return sketch.status();
  if (!random) random = DefaultUniformSource();
  return std::shared_ptr<Filter>(
      new ProbabilityFilter(interval, *std::move(sketch), std::move(random)));
}

Result ProbabilityFilter::Check(core::WallTime t, const Event& e, Result r) {
  const uint32_t now = UnixSeconds32(t);
  const uint64_t id = e.QueryID();
  const uint32_t last = sketch_.Lookup(id);
  // A query already recorded in this second gets no second draw.
  if (last == now) return r;
  const double d = static_cast<double>(static_cast<uint32_t>(now - last));
  // Returns without updating the sketch, so for an unimportant query the gap keeps growing from
  // the last recorded time until it reaches the full interval.
  if (r.Unimportant() && sampleInterval_ > d) return r;
  const double u = random_();
  // 1 - u lies in (0, 1], so a gap of at least the interval always passes. With an interval of 360
  // and a gap of 90, the ratio 0.25 passes when u >= 0.75, one time in four.
  if (d / sampleInterval_ >= 1 - u) {
    // The budget is refilled on the first winning draw of a new second and shared by all queries.
    // A draw that wins after it is used up leaves r as it was.
    if (rateLimitTime_ != now) {
      rateLimitTime_ = now;
      rateLimitRemaining_ = kMaxPerSecond;
    }
    if (rateLimitRemaining_ > 0) {
      --rateLimitRemaining_;
      r = r.With(Result::kSample);
    }
  }
  // Recorded whether or not the draw won, so the next gap counts from this sighting, not from the
  // last sample.
  sketch_.Update(id, now);
  return r;
}

// --- ErrorFilter ------------------------------------------------------------

Result ErrorFilter::Check(core::WallTime, const Event& e, Result r) {
  if (!e.Error().empty() || e.Warnings() != 0) return r.With(Result::kSample | Result::kImportant);
  return r;
}

// --- LimitFilter ------------------------------------------------------------

absl::StatusOr<std::shared_ptr<Filter>> LimitFilter::New(int64_t n) {
  if (n < 1) return DummyFilter::Get();
  auto sketch = lastseen32::NewSketch(n);
  if (!sketch.ok()) return sketch.status();
  // n fits: a sketch only exists for capacities far below 2^32.
  return std::shared_ptr<Filter>(new LimitFilter(*std::move(sketch), static_cast<uint32_t>(n)));
}

Result LimitFilter::Check(core::WallTime t, const Event& e, Result r) {
  // Samples without kImportant, such as those ProbabilityFilter alone marks, pass uncounted; that
  // filter has its own cap.
  if (!r.Sample() || !r.Important()) return r;
  const bool audited = r.Audit();
  uint32_t& counter = audited ? auditedRemaining_ : remaining_;
  const uint32_t m = UnixSeconds32(t) / 60;
  // Minutes are fixed, not sliding: second 119 is minute 1 and second 120 is minute 2, which
  // refills both budgets. The zero test can be skipped then because New guarantees max_ >= 1.
  if (m != last_) {
    last_ = m;
    remaining_ = auditedRemaining_ = max_;
  } else if (counter == 0) {
    log::Debugf("rate limiting sample for %016x/%s", e.QueryID(), e.Action());
    return r.Without(Result::kSample).With(Result::kRateLimited);
  }
  if (!audited) {
    // A repeat within the minute is refused before the decrement, so it does not use up budget
    // that another query could have.
    if (sampled_.Lookup(e.QueryID()) == last_) {
      return r.Without(Result::kSample).With(Result::kRateLimited);
    }
    sampled_.Update(e.QueryID(), last_);
  }
  --counter;
  return r;
}

// --- AuditFilter ------------------------------------------------------------

absl::StatusOr<std::shared_ptr<AuditFilter>> AuditFilter::New(std::string_view pattern) {
  auto re = Compile(pattern, "Invalid audit pattern: ");
  if (!re.ok()) return re.status();
  auto sketch = lastseen32::NewSketch(128);
  if (!sketch.ok()) return sketch.status();
  return std::shared_ptr<AuditFilter>(new AuditFilter(*std::move(re), *std::move(sketch)));
}

AuditFilter::AuditFilter(std::unique_ptr<re2::RE2> pattern, lastseen32::Sketch sampled)
    : sampled_(std::move(sampled)), pattern_(std::move(pattern)) {}

AuditFilter::~AuditFilter() = default;

Result AuditFilter::Check(core::WallTime t, const Event& e, Result r) {
  const uint64_t id = e.QueryID();
  // A remembered id skips the regular expression, so later events of that family are audited even
  // if their text does not match.
  if (!audited_.contains(id)) {
    if (!Matches(*pattern_, e.Text())) return r;
    if (audited_.size() < kMaxAudited) audited_.insert(id);
  }
  const uint32_t now = UnixSeconds32(t);
  // A second hit in the same second is still flagged as audited and important, but this branch
  // adds no kSample.
  if (sampled_.Lookup(id) >= now) {
    return r.With(Result::kImportant | Result::kAudit | Result::kRateLimited);
  }
  sampled_.Update(id, now);
  return r.With(Result::kSample | Result::kImportant | Result::kAudit);
}

// --- AuditFirst -------------------------------------------------------------

absl::StatusOr<std::shared_ptr<AuditFirst>> AuditFirst::New(int64_t slots) {
  auto sketch = lastseen32::NewSketch(slots);
  if (!sketch.ok()) return sketch.status();
  return std::shared_ptr<AuditFirst>(new AuditFirst(*std::move(sketch)));
}

Result AuditFirst::Check(core::WallTime t, const Event& e, Result r) {
  const uint64_t id = e.QueryID();
  const std::string_view user = e.User();
  // Short user names (the usual case) need no allocation.
  uint8_t small[8 + 56];
  std::vector<uint8_t> large;
  uint8_t* bytes = small;
  // The key is 8 bytes of id plus the user name, so names of up to 56 bytes fit the stack buffer.
  if (user.size() > sizeof(small) - 8) {
    large.resize(8 + user.size());
    bytes = large.data();
  }
  // Writes the id most significant byte first, so the key does not depend on the machine's byte
  // order. The fixed 8-byte prefix keeps id and user from running into each other.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(id >> (56 - 8 * i));
  std::copy(user.begin(), user.end(), bytes + 8);
  const uint64_t identity = core::IDFromBytes(std::span<const uint8_t>(bytes, 8 + user.size()));
  const uint32_t now = UnixSeconds32(t);
  // The time is stored on each sighting, so the quiet hour starts over: a pair seen at seconds
  // 10000, 13000 and 16000 is not audited at the last two, as each gap is 3000, below 3600.
  const uint32_t previous = sketch_.LookupAndUpdate(identity, now);
  if (static_cast<uint32_t>(now - previous) < kQuietSeconds) return r;
  return r.With(Result::kSample | Result::kImportant | Result::kAudit);
}

// --- DebugQueriesFilter -----------------------------------------------------

std::shared_ptr<Filter> DebugQueriesFilter::New(const std::map<uint64_t, bool>& ids) {
  absl::flat_hash_set<uint64_t> keep;
  for (const auto& [id, on] : ids) {
    if (id != 0 && on) keep.insert(id);
  }
  if (keep.empty()) return DummyFilter::Get();
  return std::shared_ptr<Filter>(new DebugQueriesFilter(std::move(keep)));
}

Result DebugQueriesFilter::Check(core::WallTime, const Event& e, Result r) {
  if (ids_.contains(e.QueryID())) return r.With(Result::kSample | Result::kImportant);
  return r;
}

// --- DropUnsampledFilter ----------------------------------------------------

Result DropUnsampledFilter::Check(core::WallTime, const Event&, Result r) {
  // Also catches samples whose kSample LimitFilter took away, unless a filter in between set it
  // again.
  if (!r.Sample()) return r.With(Result::kDrop);
  return r;
}

// --- PatternFilter ----------------------------------------------------------

absl::StatusOr<std::shared_ptr<PatternFilter>> PatternFilter::New(std::string_view whitelist,
                                                                  std::string_view blacklist) {
  std::unique_ptr<re2::RE2> white, black;
  if (!whitelist.empty()) {
    auto re = Compile(whitelist, "Invalid whitelist pattern: ");
    if (!re.ok()) return re.status();
    white = *std::move(re);
  }
  if (!blacklist.empty()) {
    auto re = Compile(blacklist, "Invalid blacklist pattern: ");
    if (!re.ok()) return re.status();
    black = *std::move(re);
  }
  return std::shared_ptr<PatternFilter>(new PatternFilter(std::move(white), std::move(black)));
}

PatternFilter::PatternFilter(std::unique_ptr<re2::RE2> whitelist,
                             std::unique_ptr<re2::RE2> blacklist)
    : whitelist_(std::move(whitelist)), blacklist_(std::move(blacklist)) {}

// Defined here, like AuditFilter's, because the header only forward-declares RE2 and unique_ptr
// needs the complete type to delete it.
PatternFilter::~PatternFilter() = default;

bool PatternFilter::CanSample(std::string_view text) const {
  // The blacklist is asked first and wins: a text that matches both lists is refused.
  if (blacklist_ && Matches(*blacklist_, text)) return false;
  return !whitelist_ || Matches(*whitelist_, text);
}

Result PatternFilter::Check(core::WallTime, const Event& e, Result r) {
  if (!CanSample(e.Text())) return r.With(Result::kDrop);
  return r;
}

}  // namespace agent::query
