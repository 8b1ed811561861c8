#include "core/ticker.h"

#include <bit>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/fault.h"
#include "core/mutex.h"
#include "core/task.h"

namespace agent::core {
namespace {

// Delivery history of the lost-tick rule: a shift register of outcomes, the
// newest in the lowest bit (1 = delivered, 0 = lost).
struct History {
  static constexpr uint32_t kMaxSamples = 31;
  uint32_t val = 0;
  uint32_t samples = 0;

  void Add(bool delivered) {
    val = (val << 1) | (delivered ? 1U : 0U);
    if (samples < kMaxSamples) ++samples;
  }
  int SuccessPct() const { return std::popcount(val) * 100 / 32; }
};

class SubscriberImpl;

struct State {
  explicit State(std::unique_ptr<TickSource> source) : src(std::move(source)) {}

  // Every open subscriber channel is closed (the ticker has stopped ticking).
  void CloseAllLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);
  void MaybeFinishLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    if (stop_ch_closed && !finish_ch_closed && subscribers.empty()) {
      finish_ch_closed = true;
      finish_ch.Close();
    }
  }
  void FanOutLocked(WallTime t) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);

  mutable core::Mutex mu;
  std::unordered_map<std::string, std::shared_ptr<SubscriberImpl>> subscribers ABSL_GUARDED_BY(mu);
  const std::unique_ptr<TickSource> src;  // null for a manual ticker
  Chan<Empty> stop_ch{0};
  Chan<Empty> finish_ch{0};
  bool stop_ch_closed ABSL_GUARDED_BY(mu) = false;
  bool finish_ch_closed ABSL_GUARDED_BY(mu) = false;
  uint64_t dropped ABSL_GUARDED_BY(mu) = 0;
};

// Plain public fields (the state and the ticker work on them directly); the
// mutable ones are guarded by the owning State's mu.
class SubscriberImpl final : public Subscriber {
 public:
  SubscriberImpl(std::shared_ptr<State> owner, std::string name, uint64_t dropped)
      : owner(std::move(owner)), name(std::move(name)), dropped(dropped) {}

  Chan<WallTime>& C() override;
  const std::string& Name() const override { return name; }
  void Nuke() override;
  void NukeOnDroppedRate(int percent) override;
  bool NukedByDroppedRate() const override;
  void SetPeriod(int period, int offset) override;
  void SetTickCheck(std::function<bool(WallTime)> check) override;
  void Unsubscribe() override;

  void CloseLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(owner->mu) {
    if (!ch_closed) {
      ch_closed = true;
      ch.Close();
    }
  }

  Chan<WallTime> ch{1};
  const std::shared_ptr<State> owner;
  const std::string name;
  bool started ABSL_GUARDED_BY(owner->mu) = false;
  bool ch_closed ABSL_GUARDED_BY(owner->mu) = false;
  bool unsubscribed ABSL_GUARDED_BY(owner->mu) = false;
  bool nuked_by_lost_ticks ABSL_GUARDED_BY(owner->mu) = false;
  bool last_tick_lost ABSL_GUARDED_BY(owner->mu) = false;
  uint64_t dropped ABSL_GUARDED_BY(owner->mu);
  int period ABSL_GUARDED_BY(owner->mu) = 1;  // 0 = paused for good
  int64_t ticks_to_skip ABSL_GUARDED_BY(owner->mu) = 0;
  int min_success_pct ABSL_GUARDED_BY(owner->mu) = 0;  // 0 = lost-tick rule off
  std::unique_ptr<History> success_pct ABSL_GUARDED_BY(owner->mu);
  std::function<bool(WallTime)> tick_check ABSL_GUARDED_BY(owner->mu);
};

void State::CloseAllLocked() {
  for (auto& [name, s] : subscribers) {
    s->owner->mu.AssertHeld();  // this state
    s->CloseLocked();
  }
}

void State::FanOutLocked(WallTime t) {
  for (auto& [name, s] : subscribers) {
    s->owner->mu.AssertHeld();  // this state
    if (!s->started || s->ch_closed || s->period == 0) continue;
    if (s->ticks_to_skip != 0) {
      --s->ticks_to_skip;
      continue;
    }
    s->ticks_to_skip = s->period - 1;
    if (s->tick_check && !s->tick_check(t)) continue;
    WallTime pending;
    if (s->ch.TryRecv(&pending) == RecvStatus::kValue) {
      // The consumer never took the previous tick: it is lost.
      ++s->dropped;
      ++dropped;
      // A run of consecutive losses records only its first loss.
      if (s->min_success_pct > 0 && !s->last_tick_lost) {
        s->last_tick_lost = true;
        bool judged = s->success_pct->samples == History::kMaxSamples;
        s->success_pct->Add(false);
        if (judged && s->success_pct->SuccessPct() < s->min_success_pct) {
          s->nuked_by_lost_ticks = true;
          s->CloseLocked();
          continue;
        }
      }
    } else if (s->min_success_pct > 0) {
      s->last_tick_lost = false;
      s->success_pct->Add(true);
    }
    // Fits: the channel was just emptied and only the ticker sends on it.
    s->ch.TrySend(t);
  }
}

Chan<WallTime>& SubscriberImpl::C() {
  core::MutexLock l(owner->mu);
  started = true;
  return ch;
}

void SubscriberImpl::Nuke() {
  core::MutexLock l(owner->mu);
  CloseLocked();
}

void SubscriberImpl::NukeOnDroppedRate(int percent) {
  core::MutexLock l(owner->mu);
  if (percent >= 1 && percent <= 99) {
    min_success_pct = 100 - percent;
    success_pct = std::make_unique<History>();
  } else {
    min_success_pct = 0;
    success_pct.reset();
  }
  last_tick_lost = false;
}

bool SubscriberImpl::NukedByDroppedRate() const {
  core::MutexLock l(owner->mu);
  return nuked_by_lost_ticks;
}

void SubscriberImpl::SetPeriod(int new_period, int offset) {
  core::MutexLock l(owner->mu);
  bool changed;
  if (new_period < 1) {
    changed = true;
    period = 0;
    ticks_to_skip = -1;
  } else {
    changed = new_period != period;
    period = new_period;
    ticks_to_skip = (offset >= 0 && offset < new_period) ? new_period - offset - 1 : 0;
  }
  if (changed && started && !ch_closed) {
    // A tick pending under the old period is withdrawn and counts as the
    // first of the ticks to skip.
    WallTime pending;
    if (ch.TryRecv(&pending) == RecvStatus::kValue && ticks_to_skip > 0) --ticks_to_skip;
  }
}

void SubscriberImpl::SetTickCheck(std::function<bool(WallTime)> check) {
  std::function<bool(WallTime)> old;  // destroyed after the lock
  core::MutexLock l(owner->mu);
  old = std::exchange(tick_check, std::move(check));
}

void SubscriberImpl::Unsubscribe() {
  std::shared_ptr<SubscriberImpl> keep;  // released after the lock
  std::function<bool(WallTime)> check;   // likewise
  core::MutexLock l(owner->mu);
  check = std::move(tick_check);
  tick_check = nullptr;
  if (!unsubscribed) {
    unsubscribed = true;
    auto it = owner->subscribers.find(name);
    // Only our own entry: a replacement under the same name stays.
    if (it != owner->subscribers.end() && it->second.get() == this) {
      keep = std::move(it->second);
      owner->subscribers.erase(it);
    }
  }
  CloseLocked();
  owner->MaybeFinishLocked();
}

class TickerImpl final : public Ticker {
 public:
  explicit TickerImpl(std::unique_ptr<TickSource> src)
      : state_(std::make_shared<State>(std::move(src))) {}

  ~TickerImpl() override {
    Stop();
    if (clock_task_.joinable()) clock_task_.Join();
    // Break the cycle between the map and its subscribers; handles still held
    // elsewhere stay usable and see a stopped ticker.
    std::unordered_map<std::string, std::shared_ptr<SubscriberImpl>> gone;
    core::MutexLock l(state_->mu);
    state_->CloseAllLocked();
    for (auto& [name, s] : state_->subscribers) {
      s->owner->mu.AssertHeld();  // state_
      s->unsubscribed = true;
    }
    gone.swap(state_->subscribers);
    state_->MaybeFinishLocked();
  }

  void Start(Duration offset, Duration period) {
    clock_task_ = Go("Ticker", [s = state_, offset, period] { ClockTask(*s, offset, period); });
  }

  uint64_t Dropped() const override {
    core::MutexLock l(state_->mu);
    return state_->dropped;
  }

  std::map<std::string, uint64_t> DroppedDetails() const override {
    core::MutexLock l(state_->mu);
    std::map<std::string, uint64_t> out;
    for (const auto& [name, s] : state_->subscribers) {
      s->owner->mu.AssertHeld();  // state_
      out[name] = s->dropped;
    }
    out["ticker"] = state_->dropped;
    return out;
  }

  std::shared_ptr<Subscriber> DrySubscribe(const std::string& name) override {
    return Add(name, true);
  }
  std::shared_ptr<Subscriber> Subscribe(const std::string& name) override {
    return Add(name, false);
  }

  Chan<Empty>& FinishCh() override { return state_->finish_ch; }
  Chan<Empty>& StopCh() override { return state_->stop_ch; }

  bool IsSubscribed(const std::string& name) const override {
    core::MutexLock l(state_->mu);
    return state_->subscribers.count(name) != 0;
  }

  void Stop() override {
    core::MutexLock l(state_->mu);
    if (state_->stop_ch_closed) return;
    state_->stop_ch_closed = true;
    state_->stop_ch.Close();
    if (state_->src != nullptr) {
      // The clock task wakes, leaves its loop and closes every channel.
      state_->src->Interrupt();
    } else {
      state_->CloseAllLocked();
    }
    state_->MaybeFinishLocked();
  }

  bool Stopped() const override {
    core::MutexLock l(state_->mu);
    return state_->stop_ch_closed;
  }

  void TickForTest(WallTime t) override {
    core::MutexLock l(state_->mu);
    if (!state_->stop_ch_closed) state_->FanOutLocked(t);
  }

 private:
  std::shared_ptr<Subscriber> Add(const std::string& name, bool dry) {
    std::shared_ptr<SubscriberImpl> old;  // released after the lock
    core::MutexLock l(state_->mu);
    uint64_t dropped = 0;
    auto it = state_->subscribers.find(name);
    if (it != state_->subscribers.end()) {
      old = it->second;
      old->owner->mu.AssertHeld();  // state_
      dropped = old->dropped;
      // Marked even when its channel was already closed (nuked or dry), so
      // that its own later Unsubscribe cannot remove the replacement.
      old->unsubscribed = true;
      old->CloseLocked();
    }
    auto s = std::make_shared<SubscriberImpl>(state_, name, dropped);
    s->owner->mu.AssertHeld();  // state_
    if (state_->stop_ch_closed || dry) s->CloseLocked();
    state_->subscribers[name] = s;
    return s;
  }

  static void ClockTask(State& s, Duration offset, Duration period) {
    SteadyTime next = s.src->Steady() + FirstTickDelay(s.src->Now(), offset, period);
    while (s.src->SleepUntil(next)) {
      WallTime now = s.src->Now();
      {
        core::MutexLock l(s.mu);
        if (s.stop_ch_closed) break;
        s.FanOutLocked(now);
      }
      // Like a platform ticker, skip the ticks missed while late (a stalled
      // or suspended process) instead of firing them in a burst.
      Duration late = std::max(Duration(0), s.src->Steady() - next);
      next += period * (1 + late / period);
    }
    core::MutexLock l(s.mu);
    s.CloseAllLocked();
  }

  const std::shared_ptr<State> state_;
  Task clock_task_;  // last: joined before the members it uses go away
};

class RealTickSource final : public TickSource {
 public:
  WallTime Now() override { return std::chrono::system_clock::now(); }
  SteadyTime Steady() override { return std::chrono::steady_clock::now(); }
  bool SleepUntil(SteadyTime t) override {
    core::MutexLock l(mu_);
    cv_.WaitUntil(mu_, t, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return interrupted_; });
    return !interrupted_;
  }
  void Interrupt() override {
    core::MutexLock l(mu_);
    interrupted_ = true;
    cv_.SignalAll();
  }

 private:
  core::Mutex mu_;
  core::CondVar cv_;
  bool interrupted_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace

std::unique_ptr<TickSource> NewRealTickSource() { return std::make_unique<RealTickSource>(); }

Duration FirstTickDelay(WallTime now, Duration offset, Duration period) {
  if (offset < Duration(0)) return period;
  int64_t p = std::chrono::duration_cast<Duration>(now.time_since_epoch()).count() % period.count();
  if (p < 0) p += period.count();  // before the epoch
  Duration phase(p);
  if (phase == offset) return period;
  if (phase < offset) return offset - phase;
  return offset + period - phase;
}

std::shared_ptr<Ticker> NewTicker(Duration offset, Duration period,
                                  std::unique_ptr<TickSource> src) {
  if (period <= Duration(0)) throw Fault("ticker period must be positive");
  if (src == nullptr) throw Fault("ticker without a time source");
  auto t = std::make_shared<TickerImpl>(std::move(src));
  t->Start(offset, period);
  return t;
}

std::shared_ptr<Ticker> NewTicker(Duration offset, Duration period) {
  return NewTicker(offset, period, NewRealTickSource());
}

std::shared_ptr<Ticker> NewManualTicker() { return std::make_shared<TickerImpl>(nullptr); }

}  // namespace agent::core
