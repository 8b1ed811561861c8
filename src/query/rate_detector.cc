#include "query/rate_detector.h"

#include <chrono>
#include <cmath>

#include "core/format.h"
#include "query/crc64.h"

namespace agent::query {
namespace ratedetector {
namespace {

int64_t UnixSeconds(core::WallTime t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

// Keeps the raw clock pointer for Primed, so the clock must be non-null and outlive the detector
// and its copies.
Detector::Detector(double threshold, const core::Clock* clock)
    : clock_(clock), threshold_(threshold), startingTime_(UnixSeconds(clock->Now())) {}

void Detector::Inc(double x, core::WallTime time) {
  const int64_t t = UnixSeconds(time);
  if (t / bucketWidth_ != currentTime_ / bucketWidth_) {
    // Tests the average from the previous bucket change before it is replaced below, so the streak
    // lags the newest average by one bucket.
    if (previousAvgRate_ >= threshold_) {
      ++iterationsOverThreshold_;
    } else {
      iterationsOverThreshold_ = 0;
    }
    const double old = previousAvgRate_;
    previousAvgRate_ = numSeconds_ > 0 ? currentValue_ / numSeconds_ : 0;
    decay_ = previousAvgRate_ - old;
    currentValue_ = 0;
    numSeconds_ = 0;
  }
  currentValue_ += x;
  // Counts seconds that had events, not elapsed time: 20 events spread over 4 distinct seconds
  // average 5, not 20 / 90.
  if (currentTime_ < t) numSeconds_ += 1;
  currentTime_ = t;
}

bool Detector::HighRate() const { return iterationsOverThreshold_ >= 3 && decay_ > -0.5; }

double Detector::Rate() const {
  // With threshold 10 and an average of 14, this gives 14 once the rate is high and 9 until then.
  if (HighRate()) return previousAvgRate_;
  if (previousAvgRate_ < threshold_) return previousAvgRate_;
  return threshold_ - 1;
}

bool Detector::Primed() const {
  // Whole buckets since creation, by the clock rather than event times. After 200 seconds n is 2,
  // and the answer is yes only while no streak is building.
  const int64_t n = (UnixSeconds(clock_->Now()) - startingTime_) / bucketWidth_;
  if (n <= 1) return false;
  if (n >= 4) return true;
  return iterationsOverThreshold_ == 0;
}

std::string Detector::String() const {
  return core::Sprintf("%0.2f\t%0.2f\t%d\t%v", previousAvgRate_, decay_, iterationsOverThreshold_,
                       HighRate());
}

}  // namespace ratedetector

namespace tagrate {

uint64_t TagKey(std::string_view name, std::string_view value) {
  uint64_t s = Crc64Update(Crc64Start(), name);
  // Hashing in steps equals hashing the joined text, so name "a=b" with value "c" shares a key
  // with name "a" and value "b=c".
  s = Crc64Update(s, "=");
  return Crc64Finish(Crc64Update(s, value));
}

absl::StatusOr<Detector> NewDetector(int64_t size, core::Ts timeThreshold, double rateThreshold,
                                     const core::Clock* clock) {
  const double wanted = 2 * rateThreshold * static_cast<double>(timeThreshold);
  int64_t capacity = size;
  // Compare as floats first: a huge product must fail as too large rather
  // than overflow the conversion; NaN and negatives add nothing.
  if (wanted > static_cast<double>(kMaxSketchCapacity) * 2) {
    capacity = static_cast<int64_t>(kMaxSketchCapacity) * 2;
  } else if (wanted > static_cast<double>(capacity)) {
    capacity = static_cast<int64_t>(wanted);
  }
  auto sketch = lastseen32p::NewSketch(capacity);
  if (!sketch.ok()) return sketch.status();
  return Detector(*std::move(sketch), ratedetector::New(rateThreshold, clock), timeThreshold);
}

void Detector::AddTag(std::string_view name, std::string_view value, core::Ts ts) {
  AddTagKey(TagKey(name, value), ts);
}

void Detector::AddTagKey(uint64_t key, core::Ts ts) {
  const auto [previous, certainty] = sketch_.LookupAndUpdate(key, ts);
  if (certainty != lastseen32p::Seen || static_cast<core::Ts>(ts - timeThreshold_) >= previous) {
    rateDetector_.Inc(1, core::WallTime(std::chrono::seconds(ts)));
  }
}

}  // namespace tagrate
}  // namespace agent::query
