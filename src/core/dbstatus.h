// The liveness checkpoint of the query metrics: the family-metrics task marks
// each sample it sends, and the packet-statistics sampler asks whether one was
// sent recently. Thread-safe (one lock).
#pragma once

#include <chrono>
#include <optional>

#include "core/clock.h"
#include "core/mutex.h"

namespace agent::core {

class DbStatus {
 public:
  // How long a checkpoint keeps the query metrics alive.
  static constexpr std::chrono::seconds kAliveFor{15};

  explicit DbStatus(const Clock* clock = SystemClock::Get()) : clock_(clock) {}

  // Records the current time.
  void SetCheckPoint();
  // True when less than kAliveFor has passed since the last checkpoint; false
  // before the first.
  bool IsAlive() const;

 private:
  const Clock* clock_;
  mutable core::Mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> last_ ABSL_GUARDED_BY(mu_);
};

namespace dbstatus {
// The process-wide checkpoint.
DbStatus& Global();
inline void SetCheckPoint() { Global().SetCheckPoint(); }
inline bool IsAlive() { return Global().IsAlive(); }
}  // namespace dbstatus

}  // namespace agent::core
