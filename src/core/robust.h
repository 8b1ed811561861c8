// The robust runner: runs a task function again after each fault while the
// fault rate stays acceptable, and gives up (raises a Fault that nothing
// catches, ending the process) when the rate stays above the limit for too
// long. Each Run call is confined to its calling thread; the process-wide
// options are guarded and may be read from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "core/clock.h"
#include "core/task.h"

namespace agent::core {

struct RunOptions {
  // Permitted faults per second (moving average); zero or less means 1.
  double RateLimit = 0;
  // How long the rate may stay above RateLimit before giving up, and the age
  // of the moving average; zero or less means one second.
  std::chrono::nanoseconds Timeout{0};
  // Pause before each restart; zero or negative means none.
  std::chrono::nanoseconds RetryDelay{0};
  // Report each fault with its stack through Logger.
  bool PrintStack = false;
  // Where reports go; empty means a plain time-stamped line on standard error.
  std::function<void(const std::string&)> Logger;
  // Time source for fault intervals; nullptr means the system clock (tests
  // pass a ManualClock).
  const Clock* clock = nullptr;
};

// Runs f until it returns normally and returns the number of faults it raised
// on the way. Throws Fault("giving up after ...") when the fault rate has been
// above RateLimit for Timeout or longer. `options` may be nullptr.
int Run(const std::function<void()>& f, const RunOptions* options);

// The options every task started by GoRobust runs with; filled once during
// option validation.
void SetDefaultRunOptions(RunOptions options);
RunOptions DefaultRunOptions();

// Starts `f` as a named task under Run with the process-wide options. A
// give-up escapes the task and ends the process through the unhandled-fault
// handler.
Task GoRobust(std::string name, std::function<void()> f);

}  // namespace agent::core
