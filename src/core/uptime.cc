#include "core/uptime.h"

#include <mutex>
#include <utility>

namespace agent::core {

UptimeCounter::UptimeCounter(std::shared_ptr<Ticker> ticker)
    : ticker_(std::move(ticker)), sub_(ticker_->Subscribe("Uptime")) {
  Chan<WallTime>& ch = sub_->C();
  task_ = Go("Uptime", [this, &ch] {
    bool first = true;
    while (ch.Recv().has_value()) {
      // The first tick only marks the start: it comes before a whole second
      // has passed.
      if (!first) count_.fetch_add(1, std::memory_order_relaxed);
      first = false;
      seen_.fetch_add(1, std::memory_order_release);
    }
  });
}

UptimeCounter::~UptimeCounter() {
  sub_->Unsubscribe();  // closes the channel, which ends the task
  task_.Join();
}

namespace {

std::atomic<UptimeCounter*>& GlobalCounter() {
  static std::atomic<UptimeCounter*> counter{nullptr};
  return counter;
}

}  // namespace

void StartUptime() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A plain (unaligned) one-second ticker: the count measures time since
    // start, not wall-clock seconds. Both live for the rest of the process.
    static UptimeCounter counter(NewTicker(Duration(-1), std::chrono::seconds(1)));
    GlobalCounter().store(&counter, std::memory_order_release);
  });
}

uint32_t Uptime() {
  UptimeCounter* c = GlobalCounter().load(std::memory_order_acquire);
  return c == nullptr ? 0 : c->Get();
}

}  // namespace agent::core
