// Ticker: one clock for all periodic work. It fires at a fixed period aligned
// to wall-clock boundaries and fans each tick out to named subscribers, each
// through a channel of capacity 1. A subscriber that has not taken its previous
// tick loses it (ticks never queue up); losses are counted per subscriber and
// in total, and a subscriber may ask to be cut off when it loses too many.
// Stopping the ticker closes every subscriber's channel; the finish channel
// closes once the ticker is stopped and the last subscriber has unsubscribed.
//
// Thread-safety: every operation of Ticker and Subscriber may be called from
// any thread; each ticker has one lock over itself and all its subscribers.
// Consumers receive from their channel without that lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/chan.h"
#include "core/clock.h"

namespace agent::core {

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // The tick channel. The first call marks the subscriber started: ticks are
  // delivered only from then on, so a subscriber that never asks loses none.
  virtual Chan<WallTime>& C() = 0;
  virtual const std::string& Name() const = 0;
  // Closes the channel if still open; the subscription stays listed.
  virtual void Nuke() = 0;
  // For 1..99, cuts the subscriber off once fewer than 100-percent percent of
  // its last 32 delivery outcomes were deliveries (judged only when a tick is
  // lost and the history is full). Any other value turns the rule off.
  virtual void NukeOnDroppedRate(int percent) = 0;
  // Whether the lost-tick rule closed the channel.
  virtual bool NukedByDroppedRate() const = 0;
  // Delivers one tick in every `period` (period < 1 pauses the subscriber for
  // good). With 0 <= offset < period the next delivery is the (period-offset)th
  // tick from now; otherwise it is the next tick.
  virtual void SetPeriod(int period, int offset) = 0;
  // Runs `check` on the clock task at each tick due for this subscriber
  // (after its period), before delivery, and delivers the tick only when it
  // returns true. A tick refused this way is not lost: the subscriber said it
  // had no work for it, so a task that would only find nothing to do is not
  // woken. A check that does the subscriber's whole work and returns false
  // needs no task at all (the uptime counter). It runs under the ticker's
  // lock: it must be quick, must not block and must not call this ticker.
  // Null (the default) delivers every due tick.
  virtual void SetTickCheck(std::function<bool(WallTime)> check) = 0;
  // Leaves the ticker and closes the channel; idempotent.
  virtual void Unsubscribe() = 0;
};

// Where a ticker's time comes from. The real one reads the system clocks and
// sleeps; tests give their own to drive the clock task by hand. The schedule
// runs on the monotonic clock, so that a step of the wall clock (NTP) neither
// stalls the ticker nor fires a burst of ticks; the wall clock only sets the
// phase of the first tick and the time value each tick carries.
class TickSource {
 public:
  virtual ~TickSource() = default;
  virtual WallTime Now() = 0;
  virtual SteadyTime Steady() = 0;
  // Sleeps until monotonic time t; returns false when Interrupt() ended the wait.
  virtual bool SleepUntil(SteadyTime t) = 0;
  // Ends the current and every later SleepUntil at once.
  virtual void Interrupt() = 0;
};
std::unique_ptr<TickSource> NewRealTickSource();

class Ticker {
 public:
  virtual ~Ticker() = default;

  // Total ticks lost by all subscribers.
  virtual uint64_t Dropped() const = 0;
  // Lost ticks by subscription name, plus "ticker" with the total.
  virtual std::map<std::string, uint64_t> DroppedDetails() const = 0;
  // A subscription whose channel is closed from the start: it never gets a
  // tick but keeps the finish channel open until it unsubscribes.
  virtual std::shared_ptr<Subscriber> DrySubscribe(const std::string& name) = 0;
  // Closed once the ticker is stopped and has no subscribers.
  virtual Chan<Empty>& FinishCh() = 0;
  virtual bool IsSubscribed(const std::string& name) const = 0;
  // Stops the clock; idempotent.
  virtual void Stop() = 0;
  // Closed by Stop.
  virtual Chan<Empty>& StopCh() = 0;
  virtual bool Stopped() const = 0;
  // Adds a subscription under name. An existing subscription of that name is
  // closed and replaced; its loss count carries over. After Stop the new
  // subscriber's channel is closed at once.
  virtual std::shared_ptr<Subscriber> Subscribe(const std::string& name) = 0;

  // Runs the fan-out of one tick at time t now, on the calling thread, exactly
  // as the clock task does. For tickers made by NewManualTicker.
  virtual void TickForTest(WallTime t) = 0;
};

// Delay from `now` to the first tick: the next instant whose phase (time since
// the epoch modulo period) equals offset; a whole period when the phase
// already matches. A negative offset means no alignment (one period).
// REQUIRES: period > 0.
Duration FirstTickDelay(WallTime now, Duration offset, Duration period);

// Starts a ticker and its clock task on the real clock. The first tick falls
// on the next instant of phase `offset` (see FirstTickDelay), then one every
// period; when the clock task falls behind it skips the ticks it missed.
// (The first tick comes at the aligned instant itself, not one period later,
// so that a one-second ticker gives its first tick within a second.)
// A period that is not positive is a programming error: it throws Fault,
// because no phase and no schedule can be computed from it.
// Destroying the ticker stops it and joins its clock task; subscribers that
// are still held stay usable (their channels are closed).
std::shared_ptr<Ticker> NewTicker(Duration offset, Duration period);
// The same with a given time source (tests).
std::shared_ptr<Ticker> NewTicker(Duration offset, Duration period,
                                  std::unique_ptr<TickSource> src);
// A ticker without a clock task: it ticks only through TickForTest. Stop closes
// the subscribers' channels at once (there is no clock task to do it).
std::shared_ptr<Ticker> NewManualTicker();

}  // namespace agent::core
