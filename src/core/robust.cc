/*
 * Restarts a function after each exception until it returns normally or fails too fast for too
 * long. Run turns the time between failures into a rate, feeds it to a moving average and compares
 * that with the limit; a lasting excess leaves as a Fault. GoRobust does this on a task of its
 * own, with a copy of the shared options guarded by a mutex.
 */
#include "core/robust.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <exception>
#include <memory>
#include <thread>

#include "core/ewma.h"
#include "core/fault.h"
#include "core/format.h"
#include "core/mutex.h"

namespace agent::core {
namespace {

// The fallback report writer: a time-stamped line on standard error, written
// with one system call so that concurrent reports do not interleave.
void PlainStderrLine(const std::string& text) {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line = stamp + text;
  if (line.empty() || line.back() != '\n') line += '\n';
  ssize_t unused = ::write(2, line.data(), line.size());
  (void)unused;
}

// Wall time as "2006-01-02T15:04:05.000Z" for the give-up message.
std::string UtcText(WallTime t) {
  auto since = t.time_since_epoch();
  // Rounds down rather than towards zero, so the milliseconds stay within 0 to 999 even before the
  // epoch: -0.25 s becomes -1 s and 750 ms.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since - secs).count();
  time_t tt = static_cast<time_t>(secs.count());
  struct tm tm;
  gmtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

double Seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

struct DefaultOptions {
  core::Mutex mu;
  RunOptions options ABSL_GUARDED_BY(mu);
};

DefaultOptions& Defaults() {
  // Never deleted, so tasks still running during static destruction can read the options.
  static DefaultOptions* d = new DefaultOptions();
  return *d;
}

}  // namespace

int Run(const std::function<void()>& f, const RunOptions* options) {
  // Works on a copy, so filling in defaults leaves the caller's options untouched.
  RunOptions opts = options != nullptr ? *options : RunOptions{};
  // A rate limit or time-out of zero means the default; negative values would
  // make the average's decay meaningless, so they get the default too.
  if (opts.RateLimit <= 0) opts.RateLimit = 1;
  if (opts.Timeout <= std::chrono::nanoseconds::zero()) opts.Timeout = std::chrono::seconds(1);
  if (!opts.Logger) opts.Logger = PlainStderrLine;
  const Clock* clock = opts.clock != nullptr ? opts.clock : SystemClock::Get();

  std::unique_ptr<MovingAverage> rate = NewMovingAverage(Seconds(opts.Timeout));
  // The first interval is measured from here, as if a failure had occurred at the start.
  auto last_failure = clock->Steady();
  int failures = 0;
  bool rate_ok = true;
  bool within_time = true;
  auto excess_start = last_failure;
  WallTime excess_start_wall = clock->Now();

  for (;;) {
    FaultInfo fault;
    try {
      f();
      return failures;
    } catch (...) {
      fault = DescribeException(std::current_exception());
      // Only faults carry the raising stack; for anything else the catching
      // frame is the best we have.
      if (fault.stack.empty()) fault.stack = CurrentStack(1);
    }

    ++failures;
    auto now = clock->Steady();
    double interval = Seconds(now - last_failure);
    // Two failures at the same clock reading give no finite rate; they are counted but leave the
    // average and the verdict as they were. Otherwise a gap of 0.25 s adds a sample of 4 per
    // second.
    if (interval > 0) {
      rate->Add(1 / interval);
      if (rate->Value() > opts.RateLimit) {
        // Only the crossing into excess sets the start; later failures above the limit keep it, so
        // the time adds up.
        if (rate_ok) {
          excess_start = now;
          excess_start_wall = clock->Now();
        }
        // With a Timeout of 1 s and an excess begun at 10 s, a failure at 10.9 s is tolerated and
        // one at 11 s is not.
        within_time = now < excess_start + opts.Timeout;
        rate_ok = false;
      } else {
        // Falling back to the limit ends the excess, so the next one gets a full Timeout again.
        rate_ok = true;
      }
    }
    last_failure = now;

    if (!rate_ok && !within_time) {
      // Thrown outside the try block, so it leaves Run instead of being caught and counted as
      // another failure.
      throw Fault(Sprintf("giving up after %d errors at %.2f/sec since %s", failures, rate->Value(),
                          UtcText(excess_start_wall)));
    }
    if (opts.PrintStack) opts.Logger(Sprintf("[robustly] %v\n%s", fault.message, fault.stack));
    if (opts.RetryDelay > std::chrono::nanoseconds::zero()) {
      std::this_thread::sleep_for(opts.RetryDelay);
    }
  }
}

void SetDefaultRunOptions(RunOptions options) {
  DefaultOptions& d = Defaults();
  core::MutexLock l(d.mu);
  d.options = std::move(options);
}

RunOptions DefaultRunOptions() {
  DefaultOptions& d = Defaults();
  core::MutexLock l(d.mu);
  return d.options;
}

Task GoRobust(std::string name, std::function<void()> f) {
  return Go(std::move(name), [f = std::move(f)] {
    // Read on the new task's thread when it starts; later changes to the defaults do not reach a
    // Run already under way.
    RunOptions opts = DefaultRunOptions();
    Run(f, &opts);
  });
}

}  // namespace agent::core
