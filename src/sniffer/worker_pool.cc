#include "sniffer/worker_pool.h"

#include <chrono>
#include <exception>

#include "core/batch.h"
#include "core/mutex.h"
#include "log/log.h"

namespace agent::sniffer {

void SerialQueueBase::ArmTimer(core::Duration d) {
  int64_t deadline = pool_->NowNs() + d.count();
  bool push = false;
  {
    core::MutexLock l(mu_);
    deadline_ = deadline;
    timer_fired_ = false;
    // One live heap entry per queue; a later deadline is found when that
    // entry expires, an earlier one needs an entry of its own.
    if (queued_at_ == 0 || deadline < queued_at_) {
      queued_at_ = deadline;
      push = true;
    }
  }
  if (push) pool_->PushTimer(shared_from_this(), deadline);
}

void SerialQueueBase::CancelTimer() {
  core::MutexLock l(mu_);
  deadline_ = 0;
  timer_fired_ = false;
}

SerialQueueBase::FireResult SerialQueueBase::FireTimerLocked(int64_t entry_deadline, int64_t now,
                                                             int64_t* requeue_at) {
  core::MutexLock l(mu_);
  if (entry_deadline != queued_at_) return FireResult::kNothing;  // superseded entry
  queued_at_ = 0;
  if (deadline_ == 0) return FireResult::kNothing;
  if (deadline_ > now) {
    queued_at_ = deadline_;
    *requeue_at = deadline_;
    return FireResult::kRequeue;
  }
  deadline_ = 0;
  timer_fired_ = true;
  if (scheduled_) return FireResult::kNothing;
  scheduled_ = true;
  return FireResult::kSchedule;
}

WorkerPool::WorkerPool(std::string name, int threads, const core::Clock* clock)
    : name_(std::move(name)), clock_(clock) {
  if (threads < 1) threads = 1;
  for (int i = 0; i < threads; ++i) {
    workers_.push_back(core::Go(name_ + "-w" + std::to_string(i), [this] { WorkerLoop(); }));
  }
  timer_ = core::Go(name_ + "-timer", [this] { TimerLoop(); });
}

WorkerPool::~WorkerPool() {
  {
    core::MutexLock l(mu_);
    stop_ = true;
  }
  work_cv_.SignalAll();
  timer_cv_.SignalAll();
  for (auto& w : workers_) w.Join();
  timer_.Join();
}

int64_t WorkerPool::NowNs() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Steady().time_since_epoch())
      .count();
}

void WorkerPool::Schedule(std::shared_ptr<SerialQueueBase> q) {
  {
    core::MutexLock l(mu_);
    run_queue_.push_back(std::move(q));
  }
  work_cv_.Signal();
}

void WorkerPool::PushTimer(std::shared_ptr<SerialQueueBase> q, int64_t deadline) {
  {
    core::MutexLock l(mu_);
    timers_.push(TimerEntry{deadline, std::move(q)});
    poked_ = true;
  }
  timer_cv_.Signal();
}

void WorkerPool::PokeTimers() {
  {
    core::MutexLock l(mu_);
    poked_ = true;
  }
  timer_cv_.Signal();
}

bool WorkerPool::IdleLocked(int64_t now) const {
  return run_queue_.empty() && active_ == 0 && (timers_.empty() || timers_.top().deadline > now);
}

void WorkerPool::WaitIdle() {
  PokeTimers();
  core::MutexLock l(mu_);
  idle_cv_.Wait(mu_,
                [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return stop_ || IdleLocked(NowNs()); });
}

void WorkerPool::WorkerLoop() {
  // What the decoders send from this worker leaves in batches, at the end
  // of each run of a queue (see SerialQueue::RunBatch) or when a batch
  // fills up.
  core::BatchScope batch;
  core::MutexLock l(mu_);
  for (;;) {
    work_cv_.Wait(
        mu_, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return stop_ || !run_queue_.empty(); });
    if (stop_) return;
    std::shared_ptr<SerialQueueBase> q = std::move(run_queue_.front());
    run_queue_.pop_front();
    ++active_;
    l.Unlock();
    try {
      q->RunBatch();
    } catch (...) {
      // Handlers catch their own faults; this only keeps a stray one from
      // taking the worker (and the process) down.
      FaultInfo info = DescribeException(std::current_exception());
      log::Warnln("worker pool: unexpected fault:", info.message, info.stack);
    }
    q.reset();
    l.Lock();
    --active_;
    if (IdleLocked(NowNs())) idle_cv_.SignalAll();
  }
}

void WorkerPool::TimerLoop() {
  core::MutexLock l(mu_);
  while (!stop_) {
    int64_t now = NowNs();
    bool scheduled = false;
    while (!timers_.empty() && timers_.top().deadline <= now) {
      TimerEntry e = timers_.top();
      timers_.pop();
      int64_t requeue_at = 0;
      switch (e.q->FireTimerLocked(e.deadline, now, &requeue_at)) {
        case SerialQueueBase::FireResult::kNothing:
          break;
        case SerialQueueBase::FireResult::kRequeue:
          timers_.push(TimerEntry{requeue_at, e.q});
          break;
        case SerialQueueBase::FireResult::kSchedule:
          run_queue_.push_back(e.q);
          scheduled = true;
          break;
      }
    }
    if (scheduled) work_cv_.SignalAll();
    if (IdleLocked(now)) idle_cv_.SignalAll();
    poked_ = false;
    // Sleeps until the earliest deadline, or for good when no timer is
    // armed: an idle pool never wakes. A new timer, a stop and a hand-moved
    // clock (PokeTimers) wake it early.
    auto woken = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return stop_ || poked_; };
    if (timers_.empty()) {
      timer_cv_.Wait(mu_, woken);
    } else {
      timer_cv_.WaitFor(mu_, std::chrono::nanoseconds(timers_.top().deadline - now), woken);
    }
  }
}

}  // namespace agent::sniffer
