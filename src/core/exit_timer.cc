#include "core/exit_timer.h"

#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include "core/mutex.h"
#include "core/task.h"

namespace agent::core {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

struct ExitTimer {
  Mutex mu;
  CondVar cv;
  std::optional<SteadyTime> deadline ABSL_GUARDED_BY(mu);
  std::function<void()> action ABSL_GUARDED_BY(mu);
  std::thread thread ABSL_GUARDED_BY(mu);  // started by the first deadline

  void Loop() {
    SetThreadName("exitTimer");
    MutexLock l(mu);
    for (;;) {
      if (!deadline) {
        cv.Wait(mu);
        continue;
      }
      // Woken early when an earlier deadline replaces this one.
      if (cv.WaitUntil(mu, *deadline)) continue;
      if (std::chrono::steady_clock::now() < *deadline) continue;
      std::function<void()> run = std::move(action);
      deadline.reset();
      l.Unlock();
      run();  // ends the process
      l.Lock();
    }
  }
};

ExitTimer& Timer() {
  static ExitTimer* t = new ExitTimer();  // never destroyed: its thread runs until exit
  return *t;
}

}  // namespace

void ArmExitTimer(Duration delay, std::function<void()> action) {
  ExitTimer& t = Timer();
  const SteadyTime at = std::chrono::steady_clock::now() + delay;
  MutexLock l(t.mu);
  if (t.deadline && *t.deadline <= at) return;
  t.deadline = at;
  t.action = std::move(action);
  if (!t.thread.joinable()) t.thread = std::thread([&t] { t.Loop(); });
  t.cv.SignalAll();
}

}  // namespace agent::core
