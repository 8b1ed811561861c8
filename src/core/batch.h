// Per-thread send batches, so that a producer of many small values wakes its
// consumer once per batch instead of once per value.
//
// A thread that produces values deep inside a loop (the capture thread
// decoding one read of packets, a worker running a connection's queue) opens
// a BatchScope around the loop. SendBatched then appends to the scope's batch
// for that channel; the batch goes out in one channel operation when the
// loop reaches a pause point (BatchScope::FlushCurrent) or when it holds half
// the channel's capacity, whichever comes first. Without an open scope
// SendBatched sends at once. Either way the sender never waits long on its
// consumer: see DeliverBatch.
//
// A scope belongs to its thread; nothing here is shared between threads but
// the channels. Every channel sent to must outlive the scope (or its next
// flush).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/chan.h"

namespace agent::core {

// How long a sender waits for room in a channel before it takes the consumer
// for stuck. A consumer that is only slow (a burst, a capture file read at
// full speed) keeps every value; one that makes no room for this long is
// stuck, and waiting longer would stop the producer behind it.
inline constexpr auto kConsumerPatience = std::chrono::milliseconds(500);

// Told how many values a full channel refused (called with n > 0 only); the
// producer counts them where its operators can see them.
using DropFn = void (*)(size_t n);

// Sends *values (emptied) without ever waiting long: while the consumer keeps
// up the batch may wait for room up to kConsumerPatience; once a wait ran out
// (*stuck) what does not fit is dropped at once, until a batch fits whole
// again. A closed channel drops the values (the consumer has ended). Returns
// how many were dropped for want of room; they also go to `dropped`.
template <typename T>
size_t DeliverBatch(Chan<T>& ch, std::vector<T>* values, bool* stuck, DropFn dropped) {
  if (values->empty()) return 0;
  size_t n = 0;
  try {
    if (*stuck) {
      n = ch.TrySendBatch(values);
    } else {
      n = ch.SendBatchUntil(values, std::chrono::steady_clock::now() + kConsumerPatience);
    }
  } catch (const Fault&) {
    // Closed while sending: shutting down, nobody will read them.
    values->clear();
    return 0;
  }
  *stuck = n > 0;
  if (n > 0 && dropped != nullptr) dropped(n);
  return n;
}

// The open batch scope of a thread.
class BatchScope {
 public:
  // Opens the calling thread's scope; when one is open already this one is
  // inert and values collect in the outer one.
  BatchScope();
  // Flushes what is left.
  ~BatchScope();
  BatchScope(const BatchScope&) = delete;
  BatchScope& operator=(const BatchScope&) = delete;

  // Sends every batch of the calling thread's scope (nothing without one).
  static void FlushCurrent();
  // The calling thread's open scope, or null.
  static BatchScope* Current();

  void Flush();

  // Appends v to this scope's batch for ch (see SendBatched).
  template <typename T>
  void Add(Chan<T>& ch, T v, DropFn dropped) {
    Pending<T>& p = PendingFor(ch, dropped);
    p.values.push_back(std::move(v));
    if (p.values.size() >= p.limit) p.Send();
  }

 private:
  struct PendingBase {
    virtual ~PendingBase() = default;
    virtual void Send() = 0;
    const void* key = nullptr;
  };
  template <typename T>
  struct Pending final : PendingBase {
    Pending(Chan<T>& c, DropFn d) : ch(c), dropped(d), limit(std::max<size_t>(1, c.Cap() / 2)) {
      key = &c;
      values.reserve(limit);
    }
    void Send() override { DeliverBatch(ch, &values, &stuck, dropped); }
    Chan<T>& ch;
    const DropFn dropped;
    const size_t limit;  // the bound of this batch
    std::vector<T> values;
    bool stuck = false;
  };

  template <typename T>
  Pending<T>& PendingFor(Chan<T>& ch, DropFn dropped) {
    if (last_ != nullptr && last_->key == &ch) return *static_cast<Pending<T>*>(last_);
    for (const auto& p : pending_) {
      if (p->key == &ch) {
        last_ = p.get();
        return *static_cast<Pending<T>*>(p.get());
      }
    }
    pending_.push_back(std::make_unique<Pending<T>>(ch, dropped));
    last_ = pending_.back().get();
    return *static_cast<Pending<T>*>(last_);
  }

  const bool inert_;  // an outer scope was open: values go there
  std::vector<std::unique_ptr<PendingBase>> pending_;
  PendingBase* last_ = nullptr;
};

// Sends v on ch through the calling thread's batch scope, or at once (with
// the same patience) when no scope is open. Values the channel has no room
// for are dropped and reported to `dropped`.
template <typename T>
void SendBatched(Chan<T>& ch, T v, DropFn dropped) {
  if (BatchScope* s = BatchScope::Current()) {
    s->Add(ch, std::move(v), dropped);
    return;
  }
  bool stuck = false;
  std::vector<T> one;
  one.push_back(std::move(v));
  DeliverBatch(ch, &one, &stuck, dropped);
}

}  // namespace agent::core
