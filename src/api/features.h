// Feature states: a process-wide registry of the agent's user-visible
// capabilities, each with a state, a severity and an explanation, changed by
// tasks directly or by mirroring a check-in handle, and published to the API
// whenever something changed (after a short settling time).
//
// Thread-safety: one process-wide lock guards the registry, the changed flag
// and every feature's fields; the HTTP request runs outside it. Mirror
// callbacks run inside the check-in handle's lock and then take this lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/checkin.h"
#include "api/client.h"
#include "core/chan.h"
#include "core/ticker.h"
#include "core/ts.h"

namespace agent::api::features {

enum ServiceState : uint8_t {
  kUninitialized = 1,
  kUnsupported = 2,
  kDisabled = 3,
  kInitializing = 4,
  kCancelled = 5,
  kOk = 6,
  kSetupRequired = 7,
  kTemporaryFailure = 8,
  kFailed = 9,
};
enum ServiceStateSeverity : uint8_t { kInfo = 1, kWarnSeverity = 2, kErrorSeverity = 3 };

std::string StateText(uint8_t state);
std::string SeverityText(uint8_t severity);

class Feature {
 public:
  virtual ~Feature() = default;
  virtual void MirrorCheckin(checkin::State& state) = 0;
  virtual void OverrideOkState(uint8_t state, uint8_t severity, std::string_view extra) = 0;
  virtual void SetAttribute(std::string_view key, std::string_view value) = 0;
  virtual void SetState(uint8_t state) = 0;
  virtual void SetStateExtra(uint8_t state, uint8_t severity, std::string_view extra) = 0;
  virtual void SetStateIf(uint8_t when, uint8_t state, uint8_t severity,
                          std::string_view extra) = 0;
  virtual void SetStateIfNot(uint8_t when, uint8_t state, uint8_t severity,
                             std::string_view extra) = 0;
};

// A new feature in state "Uninitialized"; replaces one of the same name.
std::shared_ptr<Feature> Register(std::string name, std::string description);

// Every registered feature in its published form.
std::vector<AgentFeature> Published();
// Whether something changed since the last publication attempt.
bool Changed();

// What the publisher posts to.
using PublishFunc =
    std::function<Result(uint64_t host, std::string_view name, const std::vector<AgentFeature>&)>;

// The publisher's timing: first publication not before 15 s after start,
// then at most every 15 s, 37 s after a failure, and 3 s of settling for a
// change that follows a quiet check.
class Publisher {
 public:
  Publisher(std::string agent_name, uint64_t host, PublishFunc publish, core::Ts now);
  // One tick at Unix second t.
  void OnTick(core::Ts t);
  // Whether OnTick(t) would do anything: false before the next allowed
  // time, and while no change is waiting once the quiet check was made.
  // May be called from any thread (the ticker's tick check).
  bool HasWork(core::Ts t) const;
  core::Ts next_allowed() const { return next_.load(std::memory_order_relaxed); }

 private:
  std::string name_;
  uint64_t host_;
  PublishFunc publish_;
  // Written by OnTick only; atomic for HasWork.
  std::atomic<core::Ts> next_;
  std::atomic<bool> settling_{false};
  std::vector<AgentFeature> last_;
  bool have_last_ = false;
};

// The publisher task: one Publisher driven by the tick channel until it is
// closed.
void SendLoop(std::string agent_name, uint64_t host, std::shared_ptr<Client> client,
              core::Chan<core::WallTime>& ticks);
// The same on a subscription: the ticker delivers only the ticks the
// publisher has work for (Publisher::HasWork), so an idle publisher is not
// woken every second.
void SendLoop(std::string agent_name, uint64_t host, std::shared_ptr<Client> client,
              core::Subscriber& ticks);

// Tests: the clock for time stamps (null: the real clock), and an empty
// registry.
void SetClockForTest(const core::Clock* clock);
void ResetForTest();

}  // namespace agent::api::features
