/*
 * Select polls its channels, then sleeps on a waiter registered with each of them; a poke is only
 * a hint, so every wake-up leads to a new scan.
 */
#include "core/chan.h"

#include <atomic>

#include "core/mutex.h"

namespace agent::core {
namespace {

int ScanOnce(const std::vector<RecvCase>& cases) {
  static std::atomic<uint32_t> rotor{0};
  const size_t n = cases.size();
  if (n == 0) return kSelectTimeout;
  // With three cases and a start of 2, the order tried is 2, 0, 1.
  size_t start = rotor.fetch_add(1, std::memory_order_relaxed) % n;
  for (size_t i = 0; i < n; ++i) {
    size_t k = (start + i) % n;
    if (cases[k].TryRecv()) return static_cast<int>(k);
  }
  return kSelectTimeout;
}

}  // namespace

int TrySelect(const std::vector<RecvCase>& cases) { return ScanOnce(cases); }

int Select(const std::vector<RecvCase>& cases, const SteadyTime* deadline) {
  int idx = ScanOnce(cases);
  if (idx != kSelectTimeout) return idx;

  SelectWaiter waiter;
  for (const RecvCase& c : cases) c.Add(&waiter);
  // Channels keep raw pointers to the stack-held waiter, so every exit must unregister it.
  struct Unregister {
    const std::vector<RecvCase>& cases;
    SelectWaiter* w;
    ~Unregister() {
      for (const RecvCase& c : cases) c.Remove(w);
    }
  } unregister{cases, &waiter};

  for (;;) {
    // Registered before this scan, so a value arriving after it pokes us.
    idx = ScanOnce(cases);
    if (idx != kSelectTimeout) return idx;
    core::MutexLock l(waiter.mu);
    auto poked = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(waiter.mu) { return waiter.poked; };
    if (deadline == nullptr) {
      waiter.cv.Wait(waiter.mu, poked);
    } else if (!waiter.cv.WaitUntil(waiter.mu, *deadline, poked)) {
      // Channels poke while holding their own lock, so scanning with waiter.mu held could
      // deadlock.
      l.Unlock();
      return ScanOnce(cases);
    }
    waiter.poked = false;
  }
}

}  // namespace agent::core
