#include "query/event_returns.h"

#include <atomic>
#include <cstdint>

#include "core/batch.h"
#include "core/mutex.h"

namespace agent::query {
namespace {

struct Returns {
  core::Mutex mu;
  std::vector<QueryEventPtr> events ABSL_GUARDED_BY(mu);
  size_t bytes ABSL_GUARDED_BY(mu) = 0;
  // Lets a producer's flush with nothing returned pass without the lock.
  std::atomic<bool> waiting{false};
  // Producer flushes so far, and their count at the last idle check.
  std::atomic<uint64_t> flushes{0};
  uint64_t flushes_at_check ABSL_GUARDED_BY(mu) = 0;
};

Returns& R() {
  // Never destroyed: producers may flush while the process exits.
  static auto* r = new Returns;
  return *r;
}

// Takes everything waiting into *out (whose own contents are released
// first); the caller releases it outside the lock.
void TakeLocked(Returns& r, std::vector<QueryEventPtr>* out) ABSL_EXCLUSIVE_LOCKS_REQUIRED(r.mu) {
  out->clear();
  out->swap(r.events);
  r.bytes = 0;
  r.waiting.store(false, std::memory_order_relaxed);
}

}  // namespace

size_t EventBytes(const QueryEvent& ev) {
  return sizeof(QueryEventRecord) + ev.Text().size() + ev.Digest().size();
}

void ReturnEvents(std::vector<QueryEventPtr>* done) {
  if (done->empty()) return;
  static const bool hooked = core::AddFlushHook(&ReleaseReturnedEvents);
  size_t bytes = 0;
  for (const QueryEventPtr& e : *done) bytes += EventBytes(*e);
  Returns& r = R();
  {
    core::MutexLock l(r.mu);
    if (hooked && r.bytes + bytes <= kMaxReturnedBytes) {
      r.events.insert(r.events.end(), std::make_move_iterator(done->begin()),
                      std::make_move_iterator(done->end()));
      r.bytes += bytes;
      r.waiting.store(true, std::memory_order_relaxed);
    }
  }
  // What did not fit (moved-from pointers are empty) is released here.
  done->clear();
}

void ReleaseReturnedEvents() {
  Returns& r = R();
  r.flushes.fetch_add(1, std::memory_order_relaxed);
  if (!r.waiting.load(std::memory_order_relaxed)) return;
  // Kept per thread so that its capacity is reused from one release to the
  // next; emptied before the thread goes on.
  thread_local std::vector<QueryEventPtr> taken;
  {
    core::MutexLock l(r.mu);
    TakeLocked(r, &taken);
  }
  taken.clear();
}

void ReleaseIdleReturns() {
  Returns& r = R();
  std::vector<QueryEventPtr> taken;  // released after the lock is let go
  core::MutexLock l(r.mu);
  const uint64_t flushes = r.flushes.load(std::memory_order_relaxed);
  const bool idle = flushes == r.flushes_at_check;
  r.flushes_at_check = flushes;
  if (!idle || r.events.empty()) return;
  TakeLocked(r, &taken);
}

size_t ReturnedEventsForTest() {
  Returns& r = R();
  core::MutexLock l(r.mu);
  return r.events.size();
}

}  // namespace agent::query
