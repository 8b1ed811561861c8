// Check-ins: a process-wide table of the agent's long-running tasks and the
// state each last reported, posted to the API once a minute (at a second of
// the minute that depends on the host), plus the start-up and shutdown
// events.
//
// Thread-safety: one process-wide lock guards the status record and the
// task table; each State handle has its own lock, held while it reports
// (table update, time-out refresh, exit flag and callback together). The
// HTTP request of Send runs outside every lock. Lock order: a handle, then
// the table (and, for mirrored features, then the features lock).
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
#include "core/ticker.h"

namespace agent::api::checkin {

// State words.
inline constexpr char kStarted[] = "Started";
inline constexpr char kOK[] = "OK";
inline constexpr char kWarn[] = "Warn";
inline constexpr char kError[] = "Error";
inline constexpr char kUnfinished[] = "Unfinished";
inline constexpr char kTimeout[] = "Timeout";
inline constexpr char kExitedOK[] = "ExitedOK";
inline constexpr char kExitedWarn[] = "ExitedWarn";
inline constexpr char kExited[] = "Exited";

// The check-in handle a task holds.
class State {
 public:
  virtual ~State() = default;
  virtual void CondOk(bool ok) = 0;
  virtual void Error(std::string_view text) = 0;
  // Reports the exit; while an exception is unwinding the caller it reports
  // "Error" first. Reporting on an exited handle throws a Fault.
  virtual void Exit() = 0;
  virtual std::string Get() const = 0;
  virtual const std::string& Name() const = 0;
  virtual void Ok() = 0;
  // One callback (replacing an earlier one) that sees every word this handle
  // reports, in order, with the handle's lock held.
  virtual void Subscribe(std::function<void(const std::string&)> cb) = 0;
  virtual void Unfinished(std::string_view text) = 0;
  virtual void Warn(std::string_view text) = 0;
};

// Calls Exit() on a handle when leaving the scope, also when an exception
// leaves it (then the task is listed as "Exited" after an "Error").
class ExitGuard {
 public:
  explicit ExitGuard(std::shared_ptr<State> s) : s_(std::move(s)) {}
  ~ExitGuard();
  ExitGuard(const ExitGuard&) = delete;
  ExitGuard& operator=(const ExitGuard&) = delete;

 private:
  std::shared_ptr<State> s_;
};

// Fills the status record and keeps the client and agent name to check in
// with. The commit id ("sha") is the build description's last word.
void Setup(std::string_view agent_name, std::string_view version,
           std::string_view build_description, std::shared_ptr<Client> client);

// Stores a task's word (an "Exited" is mapped from the previous word) and
// returns the word stored.
std::string Update(std::string_view task, std::string_view word, std::string_view event);

std::shared_ptr<State> Start(std::string name);
// With a positive limit, a task that reports nothing for that long is marked
// "Timeout" (the agent always passes 0).
std::shared_ptr<State> StartWithTimeout(std::string name, core::Duration limit);

// One check-in now.
void Send(uint64_t host);

// The minute schedule of SendLoop: Due(t) tells whether to check in at tick
// time t; Advance moves to the host's second of the next minute. Due may be
// called from any thread (the ticker's tick check), Advance by one.
class Schedule {
 public:
  explicit Schedule(uint64_t host) : host_(host) {}
  bool Due(core::Ts t) const { return t >= next_.load(std::memory_order_relaxed); }
  // After a check-in at time now: the next one.
  core::Ts Advance(core::Ts now);
  core::Ts next() const { return next_.load(std::memory_order_relaxed); }

 private:
  uint64_t host_;
  std::atomic<core::Ts> next_{0};
};

// Checks in on the first tick, then once a minute at the host's second.
// Returns when the tick channel is closed.
void SendLoop(uint64_t host, core::Chan<core::WallTime>& ticks);
// The same on a subscription: the ticker delivers only the ticks a check-in
// is due at, so the task is not woken every second in between.
void SendLoop(uint64_t host, core::Subscriber& ticks);

// True when the API took the event.
bool SendStartupEvent(Client& client, uint64_t host, std::string_view agent_name,
                      std::string_view version);
absl::Status SendShutdownEvent(Client& client, uint64_t host, std::string_view message);

// The status record with every task (for tests and diagnostics).
AgentStatus Snapshot();

// Tests: the clock for time stamps (null: the real clock), and an empty table.
void SetClockForTest(const core::Clock* clock);
void ResetForTest();

}  // namespace agent::api::checkin
