// Rate detectors. ratedetector::Detector averages an event rate per second
// over 90-second buckets and declares a high rate once it has stayed at or
// above a threshold for three bucket ends without falling fast.
// tagrate::Detector feeds one with the tag values not seen recently.
// Not synchronised: each detector is owned by one task. Time is read from
// the clock given at creation, so tests can move it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "core/clock.h"
#include "core/ts.h"
#include "query/lastseen.h"

namespace agent::query {
namespace ratedetector {

class Detector {
 public:
  static constexpr int64_t kBucketWidth = 90;

  explicit Detector(double threshold, const core::Clock* clock = core::SystemClock::Get());

  // Adds x at the given point in time.
  void Inc(double x, core::WallTime time);
  // At least three consecutive bucket ends over the threshold and the rate
  // not falling by more than 0.5 per second.
  bool HighRate() const;
  // The rate to report: kept below the threshold until a high rate is
  // declared.
  double Rate() const;
  // The average of the last finished bucket.
  double RealRate() const { return previousAvgRate_; }
  // Whether enough buckets have passed for the verdict to mean something.
  bool Primed() const;
  // "%0.2f\t%0.2f\t%d\t%v": rate, decay, buckets over threshold, HighRate().
  std::string String() const;

 private:
  const core::Clock* clock_;
  double threshold_;
  int64_t bucketWidth_ = kBucketWidth;
  int64_t startingTime_;
  int64_t currentTime_ = 0;
  double currentValue_ = 0;
  double numSeconds_ = 0;
  double previousAvgRate_ = 0;
  double decay_ = 0;
  int64_t iterationsOverThreshold_ = 0;
};

// A detector with the given threshold, started now.
inline Detector New(double threshold, const core::Clock* clock = core::SystemClock::Get()) {
  return Detector(threshold, clock);
}

}  // namespace ratedetector

namespace tagrate {

// Counts name/value tag pairs that are new or were last seen at least
// timeThreshold seconds ago, as a rate per second.
class Detector {
 public:
  void AddTag(std::string_view name, std::string_view value, core::Ts ts);
  // AddTag for the pair whose TagKey is `key` (a caller that sees the same
  // pairs again keeps their keys rather than hash them each time).
  void AddTagKey(uint64_t key, core::Ts ts);
  bool Primed() const { return rateDetector_.Primed(); }
  bool HighRate() const { return rateDetector_.HighRate(); }
  double RealRate() const { return rateDetector_.RealRate(); }

 private:
  friend absl::StatusOr<Detector> NewDetector(int64_t, core::Ts, double, const core::Clock*);
  Detector(lastseen32p::Sketch sketch, ratedetector::Detector rd, core::Ts timeThreshold)
      : sketch_(std::move(sketch)), rateDetector_(rd), timeThreshold_(timeThreshold) {}

  lastseen32p::Sketch sketch_;
  ratedetector::Detector rateDetector_;
  core::Ts timeThreshold_;
};

// Sketch capacity: the larger of size and 2 * rateThreshold * timeThreshold;
// fails with "NewSketch unsupported size" beyond what a sketch can hold.
absl::StatusOr<Detector> NewDetector(int64_t size, core::Ts timeThreshold, double rateThreshold,
                                     const core::Clock* clock = core::SystemClock::Get());

// The sketch key of a tag: CRC-64/XZ of name + "=" + value.
uint64_t TagKey(std::string_view name, std::string_view value);

}  // namespace tagrate
}  // namespace agent::query
