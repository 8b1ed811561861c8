/*
 * Keeps named features in one process-wide map and sends their states to a publish callback.
 * Setters take the registry lock, change the feature's record and raise a shared flag when
 * something worth publishing moved. A publisher driven by ticks looks at that flag, lets a burst
 * settle, copies the features under the lock and sends the copy after releasing it. Content equal
 * to the last list sent is not sent again, and a failed send raises the flag so that a later tick
 * retries.
 */
#include "api/features.h"

#include <atomic>
#include <optional>

#include "core/fault.h"
#include "core/format.h"
#include "core/mutex.h"
#include "log/log.h"

namespace agent::api::features {
namespace {

std::atomic<const core::Clock*> g_clock{nullptr};

core::Ts NowTs() {
  const core::Clock* c = g_clock.load();
  return core::Now(c != nullptr ? c : core::SystemClock::Get());
}

// Used for a severity of 0, which means that the state decides: kTemporaryFailure gives 2 (warn),
// kFailed 3 (error), kOk 1 (info).
uint8_t DefaultSeverity(uint8_t state) {
  if (state == kSetupRequired || state == kTemporaryFailure) return kWarnSeverity;
  if (state == kFailed) return kErrorSeverity;
  return kInfo;
}

class FeatureImpl;

struct Registry {
  core::Mutex mu;
  std::map<std::string, std::shared_ptr<FeatureImpl>> features ABSL_GUARDED_BY(mu);
  bool changed ABSL_GUARDED_BY(mu) = false;
};

Registry& R() {
  // Allocated once and never freed, so threads still running during process exit can lock it
  // without meeting a destroyed object.
  static Registry* r = new Registry();
  return *r;
}

struct FeatureState {
  uint8_t state = kUninitialized;
  uint8_t severity = 0;
  std::string extra;
};

class FeatureImpl final : public Feature, public std::enable_shared_from_this<FeatureImpl> {
 public:
  FeatureImpl(std::string name, std::string description)
      : name_(std::move(name)), description_(std::move(description)) {
    starting_ts_ = last_ts_ = NowTs();
  }

  void MirrorCheckin(checkin::State& state) override {
    // Held weakly so that the subscription does not keep a replaced feature alive.
    // shared_from_this needs an object owned by a shared_ptr, which Register provides.
    std::weak_ptr<FeatureImpl> self = shared_from_this();
    state.Subscribe([self](const std::string& word) {
      auto f = self.lock();
      if (f == nullptr) return;
      if (word == checkin::kStarted) {
        f->SetState(kInitializing);
      } else if (word == checkin::kOK) {
        f->SetState(kOk);
      } else if (word == checkin::kWarn || word == checkin::kError) {
        f->SetState(kTemporaryFailure);
      } else if (word == checkin::kTimeout) {
        f->SetStateExtra(kTemporaryFailure, 0, "timeout");
      } else if (word == checkin::kUnfinished) {
        f->SetStateExtra(kTemporaryFailure, 0, "incorrect or missing db credentials");
      } else if (word == checkin::kExitedOK) {
        f->SetState(kCancelled);
      } else if (word == checkin::kExitedWarn || word == checkin::kExited) {
        f->SetState(kFailed);
      } else {
        log::Warnln("MirrorCheckin: unknown checkin state", word);
      }
    });
  }

  void OverrideOkState(uint8_t state, uint8_t severity, std::string_view extra) override {
    // State 1 passes here though SetLocked refuses it: kUninitialized in ok_override_ means no
    // override, so it removes an earlier one. The current state stays until kOk is next reported.
    if (state < 1 || state > 9 || severity > 3) throw Fault("invalid state");
    core::MutexLock l(R().mu);
    ok_override_ = FeatureState{state, severity, std::string(extra)};
  }

  void SetAttribute(std::string_view key, std::string_view value) override {
    if (key.empty()) throw Fault("blank attributes not allowed");
    core::MutexLock l(R().mu);
    if (attributes_) {
      auto it = attributes_->find(std::string(key));
      std::string_view current = it == attributes_->end() ? "" : std::string_view(it->second);
      if (current == value) return;
    } else {
      attributes_.emplace();
    }
    (*attributes_)[std::string(key)] = std::string(value);
    last_ts_ = NowTs();
    R().changed = true;
  }

  void SetState(uint8_t state) override { SetStateExtra(state, 0, ""); }

  void SetStateExtra(uint8_t state, uint8_t severity, std::string_view extra) override {
    core::MutexLock l(R().mu);
    SetLocked(state, severity, extra);
  }

  void SetStateIf(uint8_t when, uint8_t state, uint8_t severity, std::string_view extra) override {
    core::MutexLock l(R().mu);
    // Test and change share one lock, so no other setter can slip in between them.
    if (cur_.state == when) SetLocked(state, severity, extra);
  }

  void SetStateIfNot(uint8_t when, uint8_t state, uint8_t severity,
                     std::string_view extra) override {
    core::MutexLock l(R().mu);
    if (cur_.state != when) SetLocked(state, severity, extra);
  }

  AgentFeature PublishedLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(R().mu) {
    AgentFeature f;
    f.Name = name_;
    f.Description = description_;
    f.State = StateText(cur_.state);
    f.Severity = SeverityText(cur_.severity);
    f.StateExtra = cur_.extra;
    if (attributes_) f.Attributes = *attributes_;
    f.Ts = last_ts_;
    return f;
  }

 private:
  // Every change of cur_ passes through here. After OverrideOkState(kDisabled, 0, "x"),
  // SetState(kOk) arrives as 6, becomes 3 with extra "x", and takes severity 1 from
  // DefaultSeverity.
  void SetLocked(uint8_t state, uint8_t severity, std::string_view extra)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(R().mu) {
    // Checked before anything is written, so a refused call leaves the feature unchanged; the
    // caller's MutexLock releases the lock as the exception unwinds.
    if (state < 2 || state > 9 || severity > 3) throw Fault("invalid state");
    std::string ex(extra);
    if (state == kOk && ok_override_.state != kUninitialized) {
      state = ok_override_.state;
      severity = ok_override_.severity;
      ex = ok_override_.extra;
    }
    // Comes after the override, so that the default fits the state that is stored.
    if (severity == 0) severity = DefaultSeverity(state);
    core::Ts now = NowTs();
    if (state != cur_.state || severity != cur_.severity) {
      R().changed = true;
      cur_.state = state;
      cur_.severity = severity;
      cur_.extra = state == kOk ? std::string() : ex;
      starting_ts_ = now;
    }
    // Moves on a repeated report too, without raising the flag: a newer time stamp alone does not
    // cause a publication.
    last_ts_ = now;
    ++total_reports_;
  }

  const std::string name_;
  const std::string description_;
  // The rest is guarded by the registry's lock, which publishing holds while
  // it reads every feature.
  FeatureState cur_ ABSL_GUARDED_BY(R().mu);
  FeatureState ok_override_ ABSL_GUARDED_BY(R().mu);
  std::optional<std::map<std::string, std::string>> attributes_ ABSL_GUARDED_BY(R().mu);
  core::Ts starting_ts_ ABSL_GUARDED_BY(R().mu) = 0;
  core::Ts last_ts_ ABSL_GUARDED_BY(R().mu) = 0;
  uint32_t total_reports_ ABSL_GUARDED_BY(R().mu) = 0;
};

// Leaves Ts out, so that repeated identical reports count as unchanged; the caller has already
// matched the names.
bool SameContent(const AgentFeature& a, const AgentFeature& b) {
  return a.State == b.State && a.Severity == b.Severity && a.StateExtra == b.StateExtra &&
         a.Attributes == b.Attributes;
}

std::string Dump(const std::vector<AgentFeature>& list) {
  std::string out = "[]api.AgentFeature{";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    out += list[i].GoString();
  }
  return out + "}";
}

}  // namespace

std::string StateText(uint8_t state) {
  static const char* const kTexts[] = {
      "?",  "Uninitialized", "Unsupported",      "Disabled", "Initializing", "Cancelled",
      "Ok", "SetupRequired", "TemporaryFailure", "Failed"};
  return state >= 1 && state <= 9 ? kTexts[state] : "?";
}

std::string SeverityText(uint8_t severity) {
  switch (severity) {
    case kInfo:
      return "info";
    case kWarnSeverity:
      return "warn";
    case kErrorSeverity:
      return "error";
    default:
      return "?";
  }
}

std::shared_ptr<Feature> Register(std::string name, std::string description) {
  auto f = std::make_shared<FeatureImpl>(name, std::move(description));
  core::MutexLock l(R().mu);
  // A handle to a replaced feature stays usable, but its state no longer appears in what is
  // published.
  R().features[name] = f;
  R().changed = true;
  return f;
}

std::vector<AgentFeature> Published() {
  core::MutexLock l(R().mu);
  std::vector<AgentFeature> out;
  for (const auto& [name, f] : R().features) out.push_back(f->PublishedLocked());
  return out;
}

bool Changed() {
  core::MutexLock l(R().mu);
  return R().changed;
}

Publisher::Publisher(std::string agent_name, uint64_t host, PublishFunc publish, core::Ts now)
    : name_(std::move(agent_name)), host_(host), publish_(std::move(publish)), next_(now + 15) {}

bool Publisher::HasWork(core::Ts t) const {
  if (t < next_.load(std::memory_order_relaxed)) return false;
  if (!settling_.load(std::memory_order_relaxed)) return true;  // the quiet check is due
  core::MutexLock l(R().mu);
  return R().changed;
}

// With next_ at 100 and no change, the tick at 100 sets settling_ and leaves next_ alone, so later
// ticks keep looking. A change seen at 107 moves next_ to 110; the tick at 110 publishes, and
// success sets next_ to 125. A change already waiting at 100 goes out without settling.
void Publisher::OnTick(core::Ts t) {
  if (t < next_) return;
  std::vector<AgentFeature> list;
  std::vector<AgentFeature> differing;
  {
    core::MutexLock l(R().mu);
    if (!R().changed) {
      settling_ = true;
      return;
    }
    if (settling_) {
      // Changes that arrive together go out together.
      settling_ = false;
      next_ = t + 3;
      return;
    }
    // Lowered under the same lock as the copying: a change made after the release raises the flag
    // again and is picked up by a later round.
    R().changed = false;
    for (const auto& [name, f] : R().features) list.push_back(f->PublishedLocked());
  }
  for (const AgentFeature& f : list) {
    bool same = false;
    for (const AgentFeature& old : last_) {
      if (old.Name == f.Name) {
        same = have_last_ && SameContent(old, f);
        break;
      }
    }
    // The differing features decide only whether to send and what to log; the request carries the
    // whole list.
    if (!same) differing.push_back(f);
  }
  // Happens, for instance, when a state changed and went back before this round.
  if (differing.empty()) {
    next_ = t + 15;
    return;
  }
  if (differing.size() == list.size()) {
    log::Printf("features.SendLoop: %s", Dump(list));
  } else {
    log::Printf("features.SendLoop changed: %s", Dump(differing));
  }
  Result res = publish_(host_, name_, list);
  if (!res.ok()) {
    log::Warnln("SendLoop error:", res.err);
    // last_ still holds the last list sent with success and settling_ is false, so the first tick
    // from t + 37 on tries again without a settling delay, even if nothing else changes.
    core::MutexLock l(R().mu);
    R().changed = true;
    next_ = t + 37;
    return;
  }
  last_ = std::move(list);
  have_last_ = true;
  next_ = t + 15;
}

namespace {

// Publisher holds atomics and can be neither copied nor moved. Returning the temporary directly
// constructs it in the caller's variable, which a named local here would not allow.
Publisher NewPublisher(std::string agent_name, uint64_t host, std::shared_ptr<Client> client) {
  return Publisher(
      std::move(agent_name), host,
      [client = std::move(client)](uint64_t h, std::string_view n,
                                   const std::vector<AgentFeature>& l) {
        return client->Agents.PublishFeatures(h, n, l);
      },
      NowTs());
}

void Drive(Publisher& p, core::Chan<core::WallTime>& ticks) {
  while (auto tick = ticks.Recv()) p.OnTick(core::TsOf(*tick));
}

}  // namespace

void SendLoop(std::string agent_name, uint64_t host, std::shared_ptr<Client> client,
              core::Chan<core::WallTime>& ticks) {
  Publisher p = NewPublisher(std::move(agent_name), host, std::move(client));
  Drive(p, ticks);
}

void SendLoop(std::string agent_name, uint64_t host, std::shared_ptr<Client> client,
              core::Subscriber& ticks) {
  Publisher p = NewPublisher(std::move(agent_name), host, std::move(client));
  ticks.SetTickCheck([&p](core::WallTime t) { return p.HasWork(core::TsOf(t)); });
  // The tick check refers to p on this stack. Being declared after p, this guard is destroyed
  // first, on a normal return as well as on an exception.
  struct ClearCheck {
    core::Subscriber& s;
    ~ClearCheck() { s.SetTickCheck(nullptr); }  // before p goes
  } clear{ticks};
  Drive(p, ticks.C());
}

void SetClockForTest(const core::Clock* clock) { g_clock = clock; }

// Handles taken earlier stay valid, but their features are no longer published.
void ResetForTest() {
  core::MutexLock l(R().mu);
  R().features.clear();
  R().changed = false;
}

}  // namespace agent::api::features
