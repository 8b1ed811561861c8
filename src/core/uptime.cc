#include "core/uptime.h"

#include <mutex>
#include <utility>

namespace agent::core {

UptimeCounter::UptimeCounter(std::shared_ptr<Ticker> ticker)
    : ticker_(std::move(ticker)), sub_(ticker_->Subscribe("Uptime")) {
  // Counted where the tick is made; no tick is ever delivered, so none is
  // lost. Only the clock task runs the check, one tick at a time.
  sub_->SetTickCheck([this](WallTime) {
    // The first tick only marks the start: it comes before a whole second
    // has passed.
    if (seen_.load(std::memory_order_relaxed) != 0) count_.fetch_add(1, std::memory_order_relaxed);
    seen_.fetch_add(1, std::memory_order_release);
    return false;
  });
  (void)sub_->C();  // ticks are due from now on
}

UptimeCounter::~UptimeCounter() {
  // Waits for a check in progress (it holds the ticker's lock).
  sub_->Unsubscribe();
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
