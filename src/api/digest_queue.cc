/*
 * Collects new query ids from many tasks and passes them to an API callback in batches of varying
 * size. Offer filters ids through dict_ and puts new ones in digest_chan_; on each tick SenderTick
 * moves them to pending_ and Flush sends a batch from the front. The two sides share the channel
 * and dict_, from which the sender evicts ids when it drops its backlog. After Close, one more
 * tick is needed for the last flush.
 */
#include "api/digest_queue.h"

#include <algorithm>

#include "api/checkin.h"
#include "core/fault.h"
#include "core/format.h"
#include "core/mutex.h"
#include "log/log.h"

namespace agent::api {
namespace {
constexpr char kTaskName[] = "SendDigestsToAPI";
}  // namespace

// Sizes below 1 are raised to 1. digest_chan_ is sized from queue_size_, which must stay declared
// before it. The task starts in the body, once the members it uses exist.
DigestQueue::DigestQueue(int queue_size, int lru_size, int obfuscation, BulkCreateFunc api,
                         core::Chan<core::WallTime>* ticks, std::function<void()> quit)
    : queue_size_(static_cast<size_t>(std::max(queue_size, 1))),
      obfuscation_(obfuscation),
      api_(std::move(api)),
      quit_(std::move(quit)),
      digest_chan_(queue_size_),
      dict_(static_cast<core::List::IdxType>(std::max(lru_size, 1))) {
  pending_.reserve(queue_size_);
  if (ticks == nullptr) return;
  task_ = core::Go(kTaskName, [this, ticks] {
    checkin::Update(kTaskName, checkin::kStarted, "");
    // The destructor runs on both returns of the loop, so the exit is reported and quit_ called
    // however the task ends.
    struct OnExit {
      DigestQueue* q;
      ~OnExit() {
        checkin::Update(kTaskName, checkin::kExited, "");
        if (q->quit_) q->quit_();
      }
    } on_exit{this};
    for (;;) {
      // When Recv returns false the task ends without another SenderTick, so anything still queued
      // or pending is not sent.
      if (!ticks->Recv()) return;
      if (!SenderTick()) return;
    }
  });
}

DigestQueue::~DigestQueue() {
  digest_chan_.CloseIfOpen();
  // The task waits on ticks, not on digest_chan_, so the close above does not wake it: Join needs
  // a further tick or the end of ticks. Without ticks there is no task to join.
  if (task_.joinable()) task_.Join();
}

template <typename MakeQuery>
uint8_t DigestQueue::Offer(uint64_t id, std::string_view digest, MakeQuery make) {
  if (id == 0 || digest.empty()) return kSkipped;
  core::MutexLock l(dict_mu_);
  if (dict_.Refresh(id)) return kSkipped;
  try {
    // make() runs only after the LRU missed, which spares known ids the copy. Push follows a
    // successful send; the other way round, an id turned away by a full queue would be skipped as
    // known later on.
    if (!digest_chan_.TrySend(make())) return kQueueFull;
  } catch (const Fault&) {
    return kQueueFull;  // closed at shutdown
  }
  dict_.Push(id);
  return kQueued;
}

uint8_t DigestQueue::QueueQueryDigest(Query q) {
  const uint64_t id = q.Id;
  // This view points into q. Offer reads it before calling make(), which moves q away, and must
  // not use it afterwards.
  const std::string_view digest = q.Digest;
  return Offer(id, digest, [&q] { return std::move(q); });
}

uint8_t DigestQueue::QueueQueryDigest(uint64_t id, std::string_view digest) {
  return Offer(id, digest, [&] { return Query{id, 0, "", std::string(digest)}; });
}

void DigestQueue::Close() { digest_chan_.CloseIfOpen(); }

std::string DigestQueue::String() const {
  core::MutexLock l(dict_mu_);
  return core::Sprintf("queue[%d]:%d lru[%d]:{%s}", digest_chan_.Cap(), digest_chan_.Len(),
                       dict_.Cap(), dict_.String());
}

bool DigestQueue::Flush(const std::vector<Query>& list) {
  if (list.empty()) return true;
  std::vector<Query> copy = list;
  if (log::Enabled(log::DEBUG)) {
    for (const Query& q : copy) log::Debugf("-> QueryAPI: %016x", q.Id);
  }
  Result r = api_(copy);
  if (!r.ok()) {
    log::Warnf("error sending %d digests to the API: %v", copy.size(), r.err);
    return false;
  }
  log::Debugf("Sent %d Digests to the API without error", copy.size());
  return true;
}

bool DigestQueue::SenderHasWork() const {
  // Reads the atomic count because pending_ itself belongs to the sender and may be changing.
  return pending_count_.load(std::memory_order_relaxed) != 0 || digest_chan_.Len() != 0 ||
         digest_chan_.Closed();
}

bool DigestQueue::SenderTick() {
  struct Count {
    DigestQueue* q;
    // Publishes the size on each return path, after pending_ has had its last change of the tick.
    ~Count() { q->pending_count_.store(q->pending_.size(), std::memory_order_relaxed); }
  } count{this};
  // Take what is waiting, up to the room of the pending list.
  bool closed = false;
  // Once pending_ is full the rest stays in the channel, which fills in turn until Offer answers
  // kQueueFull. This bounds the memory used while the API fails.
  while (pending_.size() < queue_size_) {
    Query q;
    core::RecvStatus s = digest_chan_.TryRecv(&q);
    if (s == core::RecvStatus::kEmpty) break;
    if (s == core::RecvStatus::kClosed) {
      closed = true;
      break;
    }
    // From level 2 on the text is dropped but the id is still sent.
    if (obfuscation_ >= 2) q.Digest.clear();
    pending_.push_back(std::move(q));
  }
  if (closed) {
    // Last flush: everything in one request, whatever the batch limit.
    Flush(pending_);
    pending_.clear();
    return false;
  }
  if (pending_.empty()) return true;

  size_t n = std::min(pending_.size(), static_cast<size_t>(batch_limit_));
  std::vector<Query> batch(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(n));
  if (Flush(batch)) {
    checkin::Update(kTaskName, checkin::kOK, "");
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(n));
    if (n == static_cast<size_t>(batch_limit_)) {
      ++full_batches_;
      // After three full batches in a row the limit doubles if more than one batch is still
      // waiting: 1000 pending at limit 64 leave 808 after three ticks, so the next batch is 128.
      // As pending_ never exceeds queue_size_, the new limit stays below twice that size.
      if (full_batches_ >= 3 && pending_.size() > static_cast<size_t>(batch_limit_)) {
        batch_limit_ *= 2;
        full_batches_ = 0;
      }
    } else {
      full_batches_ = 0;
    }
    return true;
  }
  checkin::Update(kTaskName, checkin::kError, "");
  // The failed batch stays at the front of pending_ and is tried again next tick with half the
  // limit, down to 1.
  if (batch_limit_ > 1) batch_limit_ /= 2;
  full_batches_ = 0;
  // With a queue size of 1000, 500 pending queries are kept and 501 are dropped. Without the Evict
  // calls, Offer would go on skipping the dropped ids as known.
  if (pending_.size() > queue_size_ / 2) {
    // Too much backlog to carry: forget it, so that each query is offered
    // again the next time it is seen.
    core::MutexLock l(dict_mu_);
    for (const Query& q : pending_) dict_.Evict(q.Id);
    pending_.clear();
  }
  return true;
}

std::unique_ptr<DigestQueue> NewDigestQueue(int queue_size, int lru_size, int obfuscation,
                                            BulkCreateFunc api, core::Chan<core::WallTime>* ticks,
                                            std::function<void()> quit) {
  return std::make_unique<DigestQueue>(queue_size, lru_size, obfuscation, std::move(api), ticks,
                                       std::move(quit));
}

}  // namespace agent::api
