// The uptime counter: whole seconds the process has been running, counted on
// a one-second ticker. The first tick is not counted, so the counter changes
// at most once per second; readers (connection deadlines) rely on that to
// refresh at most once per second. The counting is a tick check of its
// subscription (core/ticker.h), so it runs on the ticker's clock task and
// takes no thread or wake-up of its own. Thread-safe: written only by that
// task with atomic increments, read with atomic loads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/ticker.h"

namespace agent::core {

class UptimeCounter {
 public:
  // Subscribes to the ticker as "Uptime" and starts counting.
  explicit UptimeCounter(std::shared_ptr<Ticker> ticker);
  // Unsubscribes: no count happens after it returns.
  ~UptimeCounter();
  UptimeCounter(const UptimeCounter&) = delete;
  UptimeCounter& operator=(const UptimeCounter&) = delete;

  uint32_t Get() const { return count_.load(std::memory_order_relaxed); }
  // Ticks taken, counted or not.
  uint32_t TicksSeenForTest() const { return seen_.load(std::memory_order_acquire); }

 private:
  std::shared_ptr<Ticker> ticker_;
  std::shared_ptr<Subscriber> sub_;
  std::atomic<uint32_t> count_{0};
  std::atomic<uint32_t> seen_{0};
};

// Starts the process-wide counter on its own one-second ticker; later calls do
// nothing. Called once at program start.
void StartUptime();
// The process-wide counter (0 until StartUptime and its second tick).
uint32_t Uptime();

}  // namespace agent::core
