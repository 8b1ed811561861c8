#include "core/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace agent::core {
namespace {

// Whether another thread can take the lock right now (try_lock from the
// owning thread would be undefined).
bool FreeForOthers(Mutex& mu) {
  return std::async(std::launch::async,
                    [&mu] {
                      if (!mu.TryLock()) return false;
                      mu.Unlock();
                      return true;
                    })
      .get();
}

struct Box {
  Mutex mu;
  CondVar cv;
  int value ABSL_GUARDED_BY(mu) = 0;
};

TEST(MutexTest, ScopedLockReleasesAndRetakes) {
  Mutex mu;
  {
    MutexLock l(mu);
    EXPECT_FALSE(FreeForOthers(mu));
    l.Unlock();
    EXPECT_TRUE(FreeForOthers(mu));
    l.Lock();
    EXPECT_FALSE(FreeForOthers(mu));
  }
  EXPECT_TRUE(FreeForOthers(mu));
  {
    MutexLock l(mu);
    l.Unlock();  // left released: the destructor must not unlock again
  }
  EXPECT_TRUE(FreeForOthers(mu));
  MutexLock again(mu);  // and it can be taken again
}

TEST(MutexTest, PredicateWaitSeesTheValueSetUnderTheLock) {
  Box box;
  std::thread setter([&box] {
    MutexLock l(box.mu);
    box.value = 42;
    box.cv.SignalAll();
  });
  {
    MutexLock l(box.mu);
    const bool done =
        box.cv.WaitFor(box.mu, std::chrono::minutes(2),
                       [&box]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(box.mu) { return box.value == 42; });
    EXPECT_TRUE(done);
    EXPECT_EQ(box.value, 42);
  }
  setter.join();
}

TEST(MutexTest, TimedWaitsReportTheDeadlineAndHoldTheLockAgain) {
  Box box;
  MutexLock l(box.mu);
  const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  EXPECT_FALSE(box.cv.WaitUntil(box.mu, past));
  EXPECT_FALSE(box.cv.WaitUntil(
      box.mu, past, [&box]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(box.mu) { return box.value != 0; }));
  EXPECT_FALSE(FreeForOthers(box.mu));
  // A condition already true needs no wait, whatever the deadline.
  box.value = 1;
  EXPECT_TRUE(box.cv.WaitUntil(
      box.mu, past, [&box]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(box.mu) { return box.value != 0; }));
  EXPECT_FALSE(FreeForOthers(box.mu));
}

}  // namespace
}  // namespace agent::core
