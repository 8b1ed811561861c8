// Chan<T>: a bounded FIFO channel between tasks, and Select over several of them.
//
// Capacity 0 hands each value directly to a receiver: Send returns once a
// receiver has taken the value. Close() wakes every receiver; they drain what is
// left and then see end of input (an empty optional). Sending on a closed
// channel, and closing twice, are programming faults and throw agent::Fault.
// Every method is safe to call from any thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/fault.h"
#include "core/mutex.h"

namespace agent::core {

using SteadyTime = std::chrono::steady_clock::time_point;

// A select waiter: channels poke it when a value arrives or they close.
struct SelectWaiter {
  core::Mutex mu;
  core::CondVar cv;
  bool poked ABSL_GUARDED_BY(mu) = false;

  // Notifies after the unlock, so that the woken thread does not run into
  // the lock and sleep again. Called under the channel's lock, which the
  // waiter needs to unregister: it cannot go away during the call.
  void Poke() {
    {
      core::MutexLock l(mu);
      poked = true;
    }
    cv.Signal();
  }
};

// Outcome of a non-blocking receive.
enum class RecvStatus { kValue, kEmpty, kClosed };

// The empty value carried by signal channels (stop and finish channels).
struct Empty {};

// The queue of a channel: a FIFO in one array whose size is a power of two,
// grown by doubling when full and never shrunk, so that a channel in steady
// use allocates nothing per value (a deque allocates a node every few values,
// which the receiving thread then frees on the sender's arena). A channel's
// queue grows to the most it ever held, at most its capacity rounded up to a
// power of two. Not thread-safe: the channel's lock guards it.
template <typename T>
class Ring {
 public:
  Ring() = default;
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  ~Ring() {
    while (size_ > 0) pop_front();
    if (slots_ != nullptr) std::allocator<T>().deallocate(slots_, mask_ + 1);
  }

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  T& front() { return slots_[head_]; }

  void push_back(T&& v) {
    if (slots_ == nullptr || size_ == mask_ + 1) Grow();
    std::construct_at(slots_ + ((head_ + size_) & mask_), std::move(v));
    ++size_;
  }
  void pop_front() {
    std::destroy_at(slots_ + head_);
    head_ = (head_ + 1) & mask_;
    --size_;
  }
  // Removes the value at position i (0 = front), moving those behind it up.
  void erase(size_t i) {
    for (; i + 1 < size_; ++i) At(i) = std::move(At(i + 1));
    std::destroy_at(&At(size_ - 1));
    --size_;
  }

 private:
  T& At(size_t i) { return slots_[(head_ + i) & mask_]; }

  void Grow() {
    const size_t cap = slots_ == nullptr ? 4 : 2 * (mask_ + 1);
    T* grown = std::allocator<T>().allocate(cap);
    for (size_t i = 0; i < size_; ++i) {
      std::construct_at(grown + i, std::move(At(i)));
      std::destroy_at(&At(i));
    }
    if (slots_ != nullptr) std::allocator<T>().deallocate(slots_, mask_ + 1);
    slots_ = grown;
    mask_ = cap - 1;
    head_ = 0;
  }

  T* slots_ = nullptr;
  size_t mask_ = 0;  // slots - 1 (0 before the first value)
  size_t head_ = 0;
  size_t size_ = 0;
};

template <typename T>
class Chan {
 public:
  explicit Chan(size_t capacity = 0) : cap_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks while the channel is full (for capacity 0: until a receiver takes
  // the value). Throws Fault when the channel is, or becomes, closed before
  // the value was queued (for capacity 0: taken); the value is then dropped.
  void Send(T v) { SendUntilImpl(std::move(v), nullptr); }

  // Like Send, but gives up at the deadline; returns false when it gave up (the
  // value was not delivered).
  bool SendUntil(T v, SteadyTime deadline) { return SendUntilImpl(std::move(v), &deadline); }
  template <typename Rep, typename Period>
  bool SendFor(T v, std::chrono::duration<Rep, Period> d) {
    return SendUntil(std::move(v), std::chrono::steady_clock::now() + d);
  }

  // Sends every value of *values in order and empties it, like that many
  // Sends, but with one lock and one wake-up of the receivers per run of
  // values that fits: a producer of many small values (connection events)
  // then costs a receiver one wake-up per batch instead of one per value.
  // Blocks while the channel is full. Throws Fault when the channel is, or
  // becomes, closed; the values not yet queued are then dropped.
  void SendBatch(std::vector<T>* values) { SendBatchImpl(values, nullptr); }

  // Like SendBatch, but waits for room only until the deadline: the values
  // that did not fit by then are dropped. Returns how many were dropped.
  size_t SendBatchUntil(std::vector<T>* values, SteadyTime deadline) {
    return SendBatchImpl(values, &deadline);
  }

  // Never blocks: queues the values of *values that fit, in order, drops the
  // rest, empties *values and returns how many it dropped. One lock and one
  // wake-up for the whole batch. For a producer that must not wait on its
  // consumer (the capture thread). Throws Fault on a closed channel (the
  // values are then dropped).
  size_t TrySendBatch(std::vector<T>* values) {
    struct Clear {
      std::vector<T>* v;
      ~Clear() { v->clear(); }
    } clear{values};
    if (values->empty()) return 0;
    if (cap_ == 0) {
      size_t dropped = 0;
      for (T& v : *values) dropped += TrySend(std::move(v)) ? 0 : 1;
      return dropped;
    }
    core::MutexLock l(mu_);
    if (closed_) throw Fault("send on closed channel");
    const size_t room = cap_ > q_.size() ? cap_ - q_.size() : 0;
    const size_t n = std::min(room, values->size());
    for (size_t i = 0; i < n; ++i) q_.push_back(std::move((*values)[i]));
    pushed_ += n;
    if (n > 0) {
      for (SelectWaiter* w : waiters_) w->Poke();
      const bool wake = waiting_receivers_ > 0, filled = FilledLocked();
      l.Unlock();
      if (wake) n > 1 ? recv_cv_.SignalAll() : recv_cv_.Signal();
      if (filled) fill_cv_.Signal();
    }
    return values->size() - n;
  }

  // Never blocks: false when the value does not fit (for capacity 0: no
  // receiver is waiting). Throws Fault on a closed channel.
  bool TrySend(T v) {
    core::MutexLock l(mu_);
    if (closed_) throw Fault("send on closed channel");
    if (cap_ == 0) {
      if (waiting_receivers_ + waiters_.size() <= q_.size()) return false;
    } else if (q_.size() >= cap_) {
      return false;
    }
    q_.push_back(std::move(v));
    ++pushed_;
    for (SelectWaiter* w : waiters_) w->Poke();  // waiters live only while registered
    // Woken after the unlock, a receiver does not run into the lock at once
    // (a periodic fan-out otherwise costs every receiver a second wake-up).
    const bool wake = waiting_receivers_ > 0, filled = FilledLocked();
    l.Unlock();
    if (wake) recv_cv_.Signal();
    if (filled) fill_cv_.Signal();
    return true;
  }

  // Blocks until a value arrives (returned) or the channel is closed and
  // drained (empty optional).
  std::optional<T> Recv() {
    core::MutexLock l(mu_);
    ++waiting_receivers_;
    recv_cv_.Wait(mu_, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return !q_.empty() || closed_; });
    --waiting_receivers_;
    return PopLocked();
  }

  // Like Recv, but gives up at the deadline; *timed_out tells which happened.
  std::optional<T> RecvUntil(SteadyTime deadline, bool* timed_out) {
    core::MutexLock l(mu_);
    ++waiting_receivers_;
    bool ready = recv_cv_.WaitUntil(
        mu_, deadline, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return !q_.empty() || closed_; });
    --waiting_receivers_;
    if (timed_out != nullptr) *timed_out = !ready;
    if (!ready) return std::nullopt;
    return PopLocked();
  }

  RecvStatus TryRecv(T* out) {
    core::MutexLock l(mu_);
    if (q_.empty()) return closed_ ? RecvStatus::kClosed : RecvStatus::kEmpty;
    *out = std::move(q_.front());
    q_.pop_front();
    ++popped_;
    send_cv_.SignalAll();
    return RecvStatus::kValue;
  }

  // Appends up to `max` of the values waiting to *out without blocking, with
  // one lock and one wake-up of blocked senders for the lot; returns how many.
  // A consumer of many small values (query events) then pays the channel's
  // cost once per batch instead of once per value.
  size_t TryRecvBatch(std::vector<T>* out, size_t max) {
    core::MutexLock l(mu_);
    size_t n = 0;
    while (n < max && !q_.empty()) {
      out->push_back(std::move(q_.front()));
      q_.pop_front();
      ++popped_;
      ++n;
    }
    if (n > 0) send_cv_.SignalAll();
    return n;
  }

  // Waits until the channel holds at least `fill` values (at most its
  // capacity counts), is closed, or the deadline passes; returns the values
  // waiting then. Values that arrive before that do not wake the caller, so
  // a consumer in a busy spell that waits here between batches is woken once
  // per `fill` values or deadline instead of once per sender's batch. For
  // one receiver at a time.
  size_t WaitFill(size_t fill, SteadyTime deadline) {
    core::MutexLock l(mu_);
    fill = std::max<size_t>(1, std::min(fill, std::max<size_t>(cap_, 1)));
    auto filled = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return q_.size() >= fill || closed_; };
    if (!filled()) {
      fill_wanted_ = fill;
      fill_cv_.WaitUntil(mu_, deadline, filled);
      fill_wanted_ = 0;
    }
    return q_.size();
  }

  // Closes the channel; throws Fault when it is already closed.
  void Close() {
    core::MutexLock l(mu_);
    if (closed_) throw Fault("close of closed channel");
    CloseLocked();
  }

  // Closes the channel unless it is closed already; returns whether it closed it.
  bool CloseIfOpen() {
    core::MutexLock l(mu_);
    if (closed_) return false;
    CloseLocked();
    return true;
  }

  bool Closed() const {
    core::MutexLock l(mu_);
    return closed_;
  }
  // Values waiting to be received (always 0 for capacity 0, as a hand-over
  // channel holds nothing).
  size_t Len() const {
    core::MutexLock l(mu_);
    return cap_ == 0 ? 0 : q_.size();
  }
  size_t Cap() const { return cap_; }
  // The fill a receiver waits for in WaitFill, 0 when none does.
  size_t FillWaitedForTest() const {
    core::MutexLock l(mu_);
    return fill_wanted_;
  }

  // Select support; not for direct use.
  void AddWaiter(SelectWaiter* w) {
    core::MutexLock l(mu_);
    waiters_.push_back(w);
  }
  void RemoveWaiter(SelectWaiter* w) {
    core::MutexLock l(mu_);
    auto it = std::find(waiters_.begin(), waiters_.end(), w);
    if (it != waiters_.end()) waiters_.erase(it);
  }

 private:
  bool SendUntilImpl(T v, const SteadyTime* deadline) {
    core::MutexLock l(mu_);
    auto can_push = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
      return closed_ || q_.size() < std::max<size_t>(cap_, 1);
    };
    if (deadline == nullptr) {
      send_cv_.Wait(mu_, can_push);
    } else if (!send_cv_.WaitUntil(mu_, *deadline, can_push)) {
      return false;
    }
    if (closed_) throw Fault("send on closed channel");
    q_.push_back(std::move(v));
    uint64_t ticket = ++pushed_;
    NotifyReceiversLocked();
    if (cap_ > 0) return true;
    // Hand-over: wait until a receiver has taken this value.
    auto taken = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return popped_ >= ticket || closed_; };
    bool in_time = true;
    if (deadline == nullptr) {
      send_cv_.Wait(mu_, taken);
    } else {
      in_time = send_cv_.WaitUntil(mu_, *deadline, taken);
    }
    if (popped_ >= ticket) return true;
    // Nobody took it in time, or the channel closed: withdraw this value so
    // that no receiver gets a value whose send failed. Values queued behind it
    // (non-blocking sends) stay.
    WithdrawLocked(ticket);
    if (!in_time) return false;
    throw Fault("send on closed channel");
  }

  size_t SendBatchImpl(std::vector<T>* values, const SteadyTime* deadline) {
    struct Clear {
      std::vector<T>* v;
      ~Clear() { v->clear(); }
    } clear{values};
    const size_t n = values->size();
    if (cap_ == 0) {
      for (size_t i = 0; i < n; ++i) {
        if (deadline == nullptr) {
          Send(std::move((*values)[i]));
        } else if (!SendUntil(std::move((*values)[i]), *deadline)) {
          return n - i;
        }
      }
      return 0;
    }
    core::MutexLock l(mu_);
    size_t i = 0;
    while (i < n) {
      auto room = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return closed_ || q_.size() < cap_; };
      if (deadline == nullptr) {
        send_cv_.Wait(mu_, room);
      } else if (!send_cv_.WaitUntil(mu_, *deadline, room)) {
        return n - i;
      }
      if (closed_) throw Fault("send on closed channel");
      const size_t before = i;
      while (i < n && q_.size() < cap_) {
        q_.push_back(std::move((*values)[i++]));
        ++pushed_;
      }
      const bool many = i - before > 1;
      for (SelectWaiter* w : waiters_) w->Poke();  // waiters live only while registered
      if (i < n) {
        many ? recv_cv_.SignalAll() : recv_cv_.Signal();
        if (FilledLocked()) fill_cv_.Signal();
        continue;
      }
      // Woken after the unlock, a receiver does not run into the lock at once.
      const bool wake = waiting_receivers_ > 0, filled = FilledLocked();
      l.Unlock();
      if (wake) many ? recv_cv_.SignalAll() : recv_cv_.Signal();
      if (filled) fill_cv_.Signal();
      return 0;
    }
    return 0;
  }

  // Removes the queued value of a hand-over send. Values are queued in ticket
  // order and the front one has ticket popped_ + 1.
  void WithdrawLocked(uint64_t ticket) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    q_.erase(static_cast<size_t>(ticket - popped_ - 1));
    --pushed_;  // the tickets of values behind it move up by one
    send_cv_.SignalAll();
  }

  std::optional<T> PopLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (q_.empty()) return std::nullopt;
    std::optional<T> v(std::move(q_.front()));
    q_.pop_front();
    ++popped_;
    send_cv_.SignalAll();
    return v;
  }

  void NotifyReceiversLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    recv_cv_.Signal();
    if (FilledLocked()) fill_cv_.Signal();
    for (SelectWaiter* w : waiters_) w->Poke();
  }

  // A receiver waits in WaitFill for no more values than are queued now.
  bool FilledLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return fill_wanted_ > 0 && q_.size() >= fill_wanted_;
  }

  void CloseLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    closed_ = true;
    recv_cv_.SignalAll();
    fill_cv_.SignalAll();
    send_cv_.SignalAll();
    for (SelectWaiter* w : waiters_) w->Poke();
  }

  const size_t cap_;
  mutable core::Mutex mu_;
  core::CondVar recv_cv_;
  core::CondVar fill_cv_;  // a receiver in WaitFill
  core::CondVar send_cv_;
  Ring<T> q_ ABSL_GUARDED_BY(mu_);
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  uint64_t pushed_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t popped_ ABSL_GUARDED_BY(mu_) = 0;
  size_t waiting_receivers_ ABSL_GUARDED_BY(mu_) = 0;
  size_t fill_wanted_ ABSL_GUARDED_BY(mu_) = 0;  // of a receiver in WaitFill, else 0
  std::vector<SelectWaiter*> waiters_ ABSL_GUARDED_BY(mu_);
};

// For a consumer that takes values in batches, after it took `taken` in one
// go: when that many came at once it is in a busy spell, and it waits up to
// kLinger for half the channel's capacity before it takes the next ones, so
// that it (and whoever it feeds) is woken once per many of its senders'
// batches rather than once per batch (its other channels, ticks among them,
// wait as long). After a few values (a quiet channel) it does not wait: a
// lone value is handled at once, and an idle consumer sleeps until the next
// value without timer wake-ups.
inline constexpr size_t kLingerAfter = 32;
inline constexpr auto kLinger = std::chrono::milliseconds(5);
template <typename T>
void LingerAfter(Chan<T>& ch, size_t taken) {
  if (taken < kLingerAfter) return;
  ch.WaitFill(ch.Cap() / 2, std::chrono::steady_clock::now() + kLinger);
}

// One receive case of a Select: the channel and where to put what arrives.
// After Select returns this case's index, *value holds the value and *ok is
// true, or *ok is false when the channel was closed and drained.
class RecvCase {
 public:
  template <typename T>
  RecvCase(Chan<T>& ch, T* value, bool* ok) {
    ops_.try_recv = [&ch, value, ok]() {
      RecvStatus s = ch.TryRecv(value);
      if (s == RecvStatus::kEmpty) return false;
      if (ok != nullptr) *ok = (s == RecvStatus::kValue);
      return true;
    };
    ops_.add = [&ch](SelectWaiter* w) { ch.AddWaiter(w); };
    ops_.remove = [&ch](SelectWaiter* w) { ch.RemoveWaiter(w); };
  }
  // A case that only needs to know that the channel is closed or has a value.
  template <typename T>
  RecvCase(Chan<T>& ch, bool* ok) {
    ops_.try_recv = [&ch, ok]() {
      T v;
      RecvStatus s = ch.TryRecv(&v);
      if (s == RecvStatus::kEmpty) return false;
      if (ok != nullptr) *ok = (s == RecvStatus::kValue);
      return true;
    };
    ops_.add = [&ch](SelectWaiter* w) { ch.AddWaiter(w); };
    ops_.remove = [&ch](SelectWaiter* w) { ch.RemoveWaiter(w); };
  }

  bool TryRecv() const { return ops_.try_recv(); }
  void Add(SelectWaiter* w) const { ops_.add(w); }
  void Remove(SelectWaiter* w) const { ops_.remove(w); }

 private:
  struct Ops {
    std::function<bool()> try_recv;
    std::function<void(SelectWaiter*)> add;
    std::function<void(SelectWaiter*)> remove;
  };
  Ops ops_;
};

constexpr int kSelectTimeout = -1;

// Waits until one of the cases can receive (a value or end of input) and
// performs that receive; returns its index. With a deadline, returns
// kSelectTimeout when none became ready in time. When several are ready, the
// scan starts at a rotating position so that no case starves the others.
int Select(const std::vector<RecvCase>& cases, const SteadyTime* deadline = nullptr);
inline int SelectUntil(const std::vector<RecvCase>& cases, SteadyTime deadline) {
  return Select(cases, &deadline);
}
template <typename Rep, typename Period>
int SelectFor(const std::vector<RecvCase>& cases, std::chrono::duration<Rep, Period> d) {
  SteadyTime deadline = std::chrono::steady_clock::now() + d;
  return Select(cases, &deadline);
}
// A non-blocking select: kSelectTimeout when no case is ready now.
int TrySelect(const std::vector<RecvCase>& cases);

}  // namespace agent::core
