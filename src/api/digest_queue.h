// The query digest queue: new query ids are registered with the API once,
// in batches sent once a second by a sender task. Offering a query never
// blocks (a full queue turns it away; it is offered again next time it is
// seen); an LRU of recent ids skips the ones already queued or registered.
//
// Thread-safety: QueueQueryDigest may be called from any task; it holds the
// LRU lock while it tests the LRU and offers the query, so an id is never
// queued twice. The sender task alone owns its pending list and batch state.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "core/chan.h"
#include "core/clock.h"
#include "core/lru.h"
#include "core/mutex.h"
#include "core/task.h"

namespace agent::api {

// Outcome of QueueQueryDigest.
enum QueueStatus : uint8_t {
  kQueued = 1,     // new: now in the queue and in the LRU
  kSkipped = 2,    // id 0, empty digest text, or already known (refreshed)
  kQueueFull = 3,  // new, but no room: nothing recorded
};

using BulkCreateFunc = std::function<Result(const std::vector<Query>&)>;

class DigestQueue {
 public:
  // Starts the sender task on `ticks` (which may be null: then nothing is
  // started and tests drive SenderTick by hand).
  DigestQueue(int queue_size, int lru_size, int obfuscation, BulkCreateFunc api,
              core::Chan<core::WallTime>* ticks, std::function<void()> quit);
  // Joins the sender task: close the queue and the tick channel first.
  ~DigestQueue();
  DigestQueue(const DigestQueue&) = delete;
  DigestQueue& operator=(const DigestQueue&) = delete;

  uint8_t QueueQueryDigest(Query q);
  // The same for a digest the caller holds as a view: the text is copied
  // only when the id is new, so offering a known query allocates nothing.
  uint8_t QueueQueryDigest(uint64_t id, std::string_view digest);
  // The sender flushes what it holds at its next tick and ends.
  void Close();
  // "queue[cap]:len lru[cap]:{ids}"
  std::string String() const;

  // One tick of the sender; false once it has ended (queue closed).
  bool SenderTick();
  // Whether a tick would give the sender anything to do: queries queued or
  // pending, or the queue closed (the last flush). Any thread; the run
  // sequence makes it the tick check of the sender's subscription, so an
  // idle sender is not woken every second.
  bool SenderHasWork() const;
  int BatchLimitForTest() const { return batch_limit_; }
  size_t PendingForTest() const { return pending_.size(); }

 private:
  template <typename MakeQuery>
  uint8_t Offer(uint64_t id, std::string_view digest, MakeQuery make);
  bool Flush(const std::vector<Query>& list);

  const size_t queue_size_;
  const int obfuscation_;
  BulkCreateFunc api_;
  std::function<void()> quit_;
  core::Chan<Query> digest_chan_;
  mutable core::Mutex dict_mu_;
  core::Lru dict_ ABSL_GUARDED_BY(dict_mu_);
  // Sender state.
  std::vector<Query> pending_;
  std::atomic<size_t> pending_count_{0};  // pending_.size(), for SenderHasWork
  int batch_limit_ = 64;
  int full_batches_ = 0;
  core::Task task_;
};

// NewDigestQueue as the run sequence calls it.
std::unique_ptr<DigestQueue> NewDigestQueue(int queue_size, int lru_size, int obfuscation,
                                            BulkCreateFunc api, core::Chan<core::WallTime>* ticks,
                                            std::function<void()> quit);

}  // namespace agent::api
