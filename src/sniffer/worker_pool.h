// WorkerPool: a few threads that run many serial queues, plus one timer thread.
//
// Each asynchronous connection gets a SerialQueue: its items are handled in
// order and by one thread at a time, but connections share the pool's
// threads, so thousands of connections never mean thousands of threads. A
// queue also owns one restartable timer whose expiry is handled on the queue
// like an item. All methods are thread-safe. A pool must outlive the work it
// runs: destroy it only after every queue has finished.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <queue>
#include <string>
#include <utility>
#include <vector>

#include "core/batch.h"
#include "core/clock.h"
#include "core/mutex.h"
#include "core/task.h"

namespace agent::sniffer {

class WorkerPool;

// The scheduling half of a serial queue; see SerialQueue below.
class SerialQueueBase : public std::enable_shared_from_this<SerialQueueBase> {
 public:
  virtual ~SerialQueueBase() = default;

  // Timer of this queue (call from the queue's own handler only). Arming again
  // restarts it; a timer that expires runs OnTimer once.
  void ArmTimer(core::Duration d);
  void CancelTimer();

 protected:
  explicit SerialQueueBase(WorkerPool* pool) : pool_(pool) {}
  // Runs queued work for a while; returns with scheduled_ settled.
  virtual void RunBatch() = 0;

  WorkerPool* pool_;
  core::Mutex mu_;
  bool scheduled_ ABSL_GUARDED_BY(mu_) = false;    // in the pool's run queue or running
  bool timer_fired_ ABSL_GUARDED_BY(mu_) = false;  // the armed timer expired and OnTimer is due
  int64_t deadline_ ABSL_GUARDED_BY(mu_) = 0;      // steady ns of the armed timer; 0 = none
  // Deadline of this queue's live entry in the pool's heap.
  int64_t queued_at_ ABSL_GUARDED_BY(mu_) = 0;

 private:
  friend class WorkerPool;
  enum class FireResult { kNothing, kRequeue, kSchedule };
  // Called under the pool's lock; takes this queue's own.
  FireResult FireTimerLocked(int64_t entry_deadline, int64_t now, int64_t* requeue_at);
};

class WorkerPool {
 public:
  // `threads` workers (at least 1); timers read `clock` (steady time).
  WorkerPool(std::string name, int threads, const core::Clock* clock);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  const core::Clock* clock() const { return clock_; }
  int threads() const { return static_cast<int>(workers_.size()); }

  // Makes the timer thread look at the clock again (for a clock that tests move
  // by hand; the real clock needs no help).
  void PokeTimers();
  // Blocks until no queue has work queued or running and no timer is due at
  // the clock's current time. For tests.
  void WaitIdle();

 private:
  friend class SerialQueueBase;
  template <typename T>
  friend class SerialQueue;

  struct TimerEntry {
    int64_t deadline;
    std::shared_ptr<SerialQueueBase> q;
    bool operator>(const TimerEntry& o) const { return deadline > o.deadline; }
  };

  void Schedule(std::shared_ptr<SerialQueueBase> q);
  void PushTimer(std::shared_ptr<SerialQueueBase> q, int64_t deadline);
  int64_t NowNs() const;
  void WorkerLoop();
  void TimerLoop();
  bool IdleLocked(int64_t now) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const std::string name_;
  const core::Clock* clock_;
  core::Mutex mu_;
  core::CondVar work_cv_;
  core::CondVar timer_cv_;
  core::CondVar idle_cv_;
  std::deque<std::shared_ptr<SerialQueueBase>> run_queue_ ABSL_GUARDED_BY(mu_);
  std::priority_queue<TimerEntry, std::vector<TimerEntry>, std::greater<>> timers_
      ABSL_GUARDED_BY(mu_);
  int active_ ABSL_GUARDED_BY(mu_) = 0;
  bool poked_ ABSL_GUARDED_BY(mu_) = false;
  bool stop_ ABSL_GUARDED_BY(mu_) = false;
  std::vector<core::Task> workers_;
  core::Task timer_;
};

// A serial queue of T with room for `capacity` items. Push blocks the caller
// while the queue is full (the capture thread waits for a slow connection
// rather than dropping its packets). The handler sees items in order and
// timer expiries between them, one call at a time.
template <typename T>
class SerialQueue final : public SerialQueueBase {
 public:
  class Handler {
   public:
    virtual ~Handler() = default;
    virtual void OnItem(T item) = 0;
    virtual void OnTimer() = 0;
  };

  static std::shared_ptr<SerialQueue> Create(WorkerPool* pool, size_t capacity, Handler* h) {
    return std::shared_ptr<SerialQueue>(new SerialQueue(pool, capacity, h));
  }

  // Queues an item, waiting while the queue is full. Returns false (the item
  // is dropped) once the queue has finished.
  bool Push(T item) {
    bool schedule = false;
    {
      core::MutexLock l(mu_);
      room_cv_.Wait(mu_, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
        return finished_ || items_.size() < capacity_;
      });
      if (finished_) return false;
      items_.push_back(std::move(item));
      if (!scheduled_) schedule = scheduled_ = true;
    }
    if (schedule) pool_->Schedule(shared_from_this());
    return true;
  }

  // Called by the handler when it is done: later and pending items are
  // dropped, senders are released, the timer is cancelled.
  void Finish() {
    core::MutexLock l(mu_);
    finished_ = true;
    items_.clear();
    deadline_ = 0;
    timer_fired_ = false;
    room_cv_.SignalAll();
  }

  size_t Len() {
    core::MutexLock l(mu_);
    return items_.size();
  }

 private:
  SerialQueue(WorkerPool* pool, size_t capacity, Handler* h)
      : SerialQueueBase(pool), capacity_(capacity), handler_(h) {}

  // Handles up to kBatch events, then yields the thread to other queues.
  // What the handler sent through the worker's batch scope (core/batch.h)
  // leaves before the queue is released: its next run may be on another
  // worker, whose events must not overtake these. Never flushed under the
  // lock, which the capture thread takes to push.
  void RunBatch() override {
    constexpr int kBatch = 64;
    for (int n = 0; n < kBatch; ++n) {
      core::MutexLock l(mu_);
      if (timer_fired_) {
        timer_fired_ = false;
        l.Unlock();
        handler_->OnTimer();
        continue;
      }
      if (items_.empty()) {
        l.Unlock();
        core::BatchScope::FlushCurrent();
        l.Lock();
        if (items_.empty() && !timer_fired_) {
          scheduled_ = false;
          return;
        }
        continue;
      }
      T item = std::move(items_.front());
      items_.pop_front();
      room_cv_.Signal();
      l.Unlock();
      handler_->OnItem(std::move(item));
    }
    core::BatchScope::FlushCurrent();
    {
      core::MutexLock l(mu_);
      if (items_.empty() && !timer_fired_) {
        scheduled_ = false;
        return;
      }
    }
    pool_->Schedule(shared_from_this());
  }

  const size_t capacity_;
  Handler* const handler_;
  core::CondVar room_cv_;
  std::deque<T> items_ ABSL_GUARDED_BY(mu_);
  bool finished_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace agent::sniffer
