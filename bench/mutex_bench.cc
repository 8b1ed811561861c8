// The annotated mutex against the standard one it wraps, in the same run:
// an uncontended lock and unlock, and the unlock-notify-relock step that the
// channels take on every send. The wrapper should cost nothing.
//   mutex_bench --benchmark_repetitions=15 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>

#include "core/mutex.h"

namespace {

void BM_BaselineStdLockGuard(benchmark::State& state) {
  std::mutex mu;
  int guarded = 0;
  for (auto _ : state) {
    std::lock_guard<std::mutex> l(mu);
    benchmark::DoNotOptimize(++guarded);
  }
}

void BM_MutexLock(benchmark::State& state) {
  agent::core::Mutex mu;
  int guarded = 0;
  for (auto _ : state) {
    agent::core::MutexLock l(mu);
    benchmark::DoNotOptimize(++guarded);
  }
}

void BM_BaselineStdUnlockNotifyRelock(benchmark::State& state) {
  std::mutex mu;
  std::condition_variable cv;
  int guarded = 0;
  for (auto _ : state) {
    std::unique_lock<std::mutex> l(mu);
    benchmark::DoNotOptimize(++guarded);
    l.unlock();
    cv.notify_one();
    l.lock();
    benchmark::DoNotOptimize(++guarded);
  }
}

void BM_MutexUnlockNotifyRelock(benchmark::State& state) {
  agent::core::Mutex mu;
  agent::core::CondVar cv;
  int guarded = 0;
  for (auto _ : state) {
    agent::core::MutexLock l(mu);
    benchmark::DoNotOptimize(++guarded);
    l.Unlock();
    cv.Signal();
    l.Lock();
    benchmark::DoNotOptimize(++guarded);
  }
}

}  // namespace

BENCHMARK(BM_BaselineStdLockGuard)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_MutexLock)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_BaselineStdUnlockNotifyRelock)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_MutexUnlockNotifyRelock)->Unit(benchmark::kNanosecond);
BENCHMARK_MAIN();
