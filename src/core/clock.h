// Clock: the one way logic reads the time, so tests can move it by hand.
// SystemClock reads the real clocks; ManualClock only moves when told to.
// Both are thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace agent::core {

using WallTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time (Unix epoch based).
  virtual WallTime Now() const = 0;
  // Monotonic time, for measuring intervals.
  virtual std::chrono::steady_clock::time_point Steady() const = 0;
};

class SystemClock final : public Clock {
 public:
  WallTime Now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point Steady() const override {
    return std::chrono::steady_clock::now();
  }
  // The process-wide real clock.
  static SystemClock* Get() {
    static SystemClock c;
    return &c;
  }
};

class ManualClock final : public Clock {
 public:
  explicit ManualClock(WallTime start = WallTime(std::chrono::seconds(1500000000)))
      : wall_ns_(std::chrono::duration_cast<Duration>(start.time_since_epoch()).count()) {}
  WallTime Now() const override { return WallTime(Duration(wall_ns_.load())); }
  std::chrono::steady_clock::time_point Steady() const override {
    return std::chrono::steady_clock::time_point(Duration(steady_ns_.load()));
  }
  void Advance(Duration d) {
    wall_ns_ += d.count();
    steady_ns_ += d.count();
  }
  void SetWall(WallTime t) {
    wall_ns_ = std::chrono::duration_cast<Duration>(t.time_since_epoch()).count();
  }

 private:
  std::atomic<int64_t> wall_ns_;
  std::atomic<int64_t> steady_ns_{1000000000};
};

}  // namespace agent::core
