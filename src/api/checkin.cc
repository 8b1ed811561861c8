/*
 * Collects the state words tasks report and posts them to the API. Each handle passes its reports
 * through Update into one shared table; Send copies that table under its lock and makes the
 * request from the copy. SendLoop calls Send on the ticks Schedule finds due. Setup has to run
 * before Send, which otherwise only logs a warning, while the start-up and shutdown events use the
 * client they are given and leave the table alone.
 */
#include "api/checkin.h"

#include <unistd.h>

#include <atomic>
#include <exception>
#include <map>
#include <thread>

#include "core/fault.h"
#include "core/ids.h"
#include "core/mutex.h"
#include "core/ts.h"
#include "log/log.h"

namespace agent::api::checkin {
namespace {

// Null selects the system clock. It affects time stamps only: the time-out watch reads the steady
// clock directly, so a test clock does not move it.
std::atomic<const core::Clock*> g_clock{nullptr};

core::Ts NowTs() {
  const core::Clock* c = g_clock.load();
  return core::Now(c != nullptr ? c : core::SystemClock::Get());
}

// The Tasks list inside status stays empty; rows from tasks are appended only to copies of it, in
// name order because the map is sorted.
struct Table {
  core::Mutex mu;
  AgentStatus status ABSL_GUARDED_BY(mu);
  std::map<std::string, AgentTaskStatus> tasks ABSL_GUARDED_BY(mu);
  std::shared_ptr<Client> client ABSL_GUARDED_BY(mu);
  std::string name ABSL_GUARDED_BY(mu);
};

Table& T() {
  // Never freed, so a thread that reports while the process is shutting down still finds a live
  // table.
  static Table* t = new Table();
  return *t;
}

// Keeps a trace of how the task was doing in its final word: Started or OK becomes ExitedOK, Warn
// becomes ExitedWarn, and Error, Unfinished or Timeout becomes plain Exited. Words already mapped
// keep their meaning if an exit is reported again under the same name.
std::string MapExit(const std::string* previous) {
  if (previous == nullptr || *previous == kOK || *previous == kStarted || *previous == kExitedOK) {
    return kExitedOK;
  }
  if (*previous == kWarn || *previous == kExitedWarn) return kExitedWarn;
  return kExited;
}

// The name is the key of the table row, so two handles with the same name overwrite each other's
// state.
class CheckinState final : public State {
 public:
  CheckinState(std::string name, core::Duration limit) : name_(std::move(name)), limit_(limit) {}

  ~CheckinState() override {
    {
      core::MutexLock l(mu_);
      stop_watch_ = true;
    }
    cv_.SignalAll();
    // The join comes after mu_ is released, because Watch needs that lock to leave its wait.
    // Destroying a thread that is still joinable would end the process.
    if (watch_.joinable()) watch_.join();
  }

  void StartWatch() {
    {
      core::MutexLock l(mu_);
      // Set before the thread starts, so the first time-out is measured from here. Call this at
      // most once per handle, since assigning over a running thread ends the process.
      last_ = std::chrono::steady_clock::now();
      watching_ = true;
    }
    watch_ = std::thread([this] { Watch(); });
  }

  void CondOk(bool ok) override {
    if (ok) {
      Ok();
    } else {
      Error("");
    }
  }
  void Error(std::string_view text) override { Report(kError, text); }
  void Exit() override {
    // Counts exceptions in flight on this thread. The Error stored first makes the exit below map
    // to Exited even if the task was OK until then.
    if (std::uncaught_exceptions() > 0) Report(kError, "");
    Report(kExited, "");
  }
  std::string Get() const override {
    Table& t = T();
    core::MutexLock l(t.mu);
    auto it = t.tasks.find(name_);
    return it == t.tasks.end() ? "" : it->second.Status;
  }
  const std::string& Name() const override { return name_; }
  void Ok() override { Report(kOK, ""); }
  // The callback runs under mu_, on the reporting thread or on the watch thread. It must not
  // report on this handle or drop its last reference. It does not see Started, which is reported
  // before the handle is handed out.
  void Subscribe(std::function<void(const std::string&)> cb) override {
    core::MutexLock l(mu_);
    cb_ = std::move(cb);
  }
  void Unfinished(std::string_view text) override { Report(kUnfinished, text); }
  void Warn(std::string_view text) override { Report(kWarn, text); }

  void Report(std::string_view word, std::string_view text) {
    core::MutexLock l(mu_);
    if (exited_) {
      // A programming error: the task reports after it said it was done.
      throw Fault("checkin " + std::string(word) + " for exited " + name_);
    }
    // After an exit the stored word can differ from the reported one, and the callback gets the
    // stored one.
    std::string stored = Update(name_, word, text);
    if (watching_) last_ = std::chrono::steady_clock::now();
    if (word == kExited) {
      exited_ = true;
      // Ends the watch under the same lock as the exit, so no later Timeout can replace the final
      // word.
      stop_watch_ = true;
      cv_.SignalAll();
    }
    if (cb_) cb_(stored);
  }

 private:
  // Marks the task "Timeout" when it has not reported for the limit.
  void Watch() {
    // Held for the whole loop except inside WaitFor, so a report and a time-out check cannot
    // interleave.
    core::MutexLock l(mu_);
    core::Duration sleep = limit_;
    bool overdue = false;
    auto last_warning = std::chrono::steady_clock::time_point{};
    while (!stop_watch_) {
      cv_.WaitFor(mu_, sleep, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return stop_watch_; });
      if (stop_watch_) return;
      auto now = std::chrono::steady_clock::now();
      auto since = now - last_;
      if (since < limit_) {
        overdue = false;
        // The task reported in the meantime, so only the remainder is waited: with a limit of 10 s
        // and a report 4 s ago, 6 s.
        sleep = limit_ - since;
        continue;
      }
      // Stores Timeout once per silent stretch; a report seen on a later pass clears the flag.
      if (!overdue) {
        overdue = true;
        std::string stored = Update(name_, kTimeout, "");
        if (cb_) cb_(stored);
      }
      // The zero time point stands for no warning yet. With a limit of 25 s, a task that stays
      // silent is warned about at 25 s and next at 100 s, the first check at least 60 s later.
      if (last_warning == std::chrono::steady_clock::time_point{} ||
          now - last_warning >= std::chrono::seconds(60)) {
        last_warning = now;
        log::Warnln("checkin timeout for", name_);
      }
      sleep = limit_;
    }
  }

  const std::string name_;
  const core::Duration limit_;
  mutable core::Mutex mu_;
  core::CondVar cv_;
  std::function<void(const std::string&)> cb_ ABSL_GUARDED_BY(mu_);
  bool exited_ ABSL_GUARDED_BY(mu_) = false;
  bool watching_ ABSL_GUARDED_BY(mu_) = false;
  bool stop_watch_ ABSL_GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point last_ ABSL_GUARDED_BY(mu_);
  std::thread watch_;
};

}  // namespace

ExitGuard::~ExitGuard() {
  // A destructor is noexcept by default, so a Fault leaving it would end the process.
  try {
    s_->Exit();
  } catch (...) {
    // Exiting twice is a programming error; never throw from a destructor.
    log::Warnln("checkin exit failed:", DescribeException(std::current_exception()).message);
  }
}

void Setup(std::string_view agent_name, std::string_view version,
           std::string_view build_description, std::shared_ptr<Client> client) {
  Table& t = T();
  core::MutexLock l(t.mu);
  t.status.Pid = getpid();
  t.status.Version = std::string(version);
  t.status.Started = t.status.Ts = NowTs();
  size_t sp = build_description.rfind(' ');
  // Takes the text after the last space: "build 7 abc" gives "abc". A description without a space,
  // or with its only space in front, gives an empty value.
  t.status.Sha = (sp != std::string_view::npos && sp != 0)
                     ? std::string(build_description.substr(sp + 1))
                     : std::string();
  t.client = std::move(client);
  t.name = std::string(agent_name);
}

std::string Update(std::string_view task, std::string_view word, std::string_view event) {
  Table& t = T();
  core::MutexLock l(t.mu);
  auto it = t.tasks.find(std::string(task));
  std::string stored(word);
  // The previous word must be read before the row is created or overwritten below, or the mapping
  // would see the new state.
  if (word == kExited) stored = MapExit(it == t.tasks.end() ? nullptr : &it->second.Status);
  AgentTaskStatus& s = t.tasks[std::string(task)];
  s.Name = std::string(task);
  s.Status = stored;
  s.Event = std::string(event);
  s.Ts = NowTs();
  return stored;
}

std::shared_ptr<State> Start(std::string name) { return StartWithTimeout(std::move(name), {}); }

std::shared_ptr<State> StartWithTimeout(std::string name, core::Duration limit) {
  log::Debugln("checkin start for", name);
  auto s = std::make_shared<CheckinState>(std::move(name), limit);
  s->Report(kStarted, "");
  // Started is already stored when the watch begins. A zero or negative limit starts no thread.
  if (limit > core::Duration::zero()) s->StartWatch();
  return s;
}

AgentStatus Snapshot() {
  Table& t = T();
  core::MutexLock l(t.mu);
  AgentStatus s = t.status;
  for (const auto& [name, task] : t.tasks) s.Tasks.push_back(task);
  return s;
}

void Send(uint64_t host) {
  Table& t = T();
  AgentStatus status;
  std::shared_ptr<Client> client;
  std::string name;
  {
    core::MutexLock l(t.mu);
    t.status.Ts = NowTs();
    status = t.status;
    for (const auto& [n, task] : t.tasks) status.Tasks.push_back(task);
    client = t.client;
    name = t.name;
  }
  if (client == nullptr) {
    log::Warnln("checkin failed:", "no API client");
    return;
  }
  Result r = client->Agents.CheckIn(host, name, status);
  if (!r.ok()) {
    // A failure is only logged; in SendLoop the next attempt comes with the next scheduled
    // check-in.
    log::Warnln("checkin failed:", r.err);
  } else if (r.response && r.response->StatusCode != 200) {
    log::Println("checkin failed with http status", r.response->StatusCode, r.response->Status);
  } else {
    log::Println("checkin OK");
  }
}

core::Ts Schedule::Advance(core::Ts now) {
  // Rounds up to a whole minute: 125 becomes 180, while 120 stays 120, so the host's second may
  // still lie ahead in the minute just begun.
  core::Ts m = now % 60 == 0 ? now : now - now % 60 + 60;
  core::Ts next = core::RandomlyWithin(m, 60, static_cast<uint32_t>(host_));
  // On a whole minute whose second for this host is that very second, the
  // time just used would come round again at once: go to the next minute.
  if (next <= now) next = core::RandomlyWithin(m + 60, 60, static_cast<uint32_t>(host_));
  next_.store(next, std::memory_order_relaxed);
  return next;
}

namespace {

void Drive(uint64_t host, Schedule& schedule, core::Chan<core::WallTime>& ticks) {
  while (auto tick = ticks.Recv()) {
    if (!schedule.Due(core::TsOf(*tick))) continue;
    Send(host);
    // Advances from the clock after the request and not from the tick, so ticks that piled up
    // during a slow Send are no longer due and are skipped.
    core::Ts next = schedule.Advance(NowTs());
    log::Debugln("\tCheckin done! Go again at", next);
  }
}

}  // namespace

void SendLoop(uint64_t host, core::Chan<core::WallTime>& ticks) {
  Schedule schedule(host);
  Drive(host, schedule, ticks);
}

void SendLoop(uint64_t host, core::Subscriber& ticks) {
  Schedule schedule(host);
  // The check refers to the local schedule, whose next time starts at 0, so the first tick passes.
  ticks.SetTickCheck([&schedule](core::WallTime t) { return schedule.Due(core::TsOf(t)); });
  struct ClearCheck {
    core::Subscriber& s;
    ~ClearCheck() { s.SetTickCheck(nullptr); }  // before the schedule goes
  } clear{ticks};
  Drive(host, schedule, ticks.C());
}

bool SendStartupEvent(Client& client, uint64_t host, std::string_view agent_name,
                      std::string_view version) {
  Event e;
  e.Start = NowTs();
  e.UUID = core::Rand();
  e.Host = host;
  e.Type = "Agent Startup";
  e.Level = "info";
  e.Message = core::Sprintf("%s starting version %s", agent_name, version);
  Result r = client.Events.Create(e);
  // Any status from 200 to 299 counts as success, and so does an ok result that carries no
  // response.
  if (r.ok() && (!r.response || r.response->StatusCode / 100 == 2)) {
    log::Println("sent agent startup event to API");
    return true;
  }
  log::Println("could not send agent startup event to API");
  return false;
}

absl::Status SendShutdownEvent(Client& client, uint64_t host, std::string_view message) {
  log::Println("sending shutdown event");
  Event e;
  e.Start = NowTs();
  e.UUID = core::Rand();
  e.Host = host;
  e.Type = "Agent Shutdown";
  e.Level = "info";
  e.Message = std::string(message);
  Result r = client.Events.Create(e);
  if (!r.ok()) {
    log::Println("could not send shutdown event:", r.err);
    return r.err;
  }
  // An HTTP error is turned into an Unavailable status, so the caller sees it just as it sees a
  // failed request.
  if (r.response && r.response->StatusCode / 100 != 2) {
    log::Println("could not send shutdown event: http status", r.response->StatusCode);
    return absl::UnavailableError(core::Sprintf("http status %d", r.response->StatusCode));
  }
  return absl::OkStatus();
}

void SetClockForTest(const core::Clock* clock) { g_clock = clock; }

// Clears the rows and the status but keeps the client and agent name. A handle still in use
// creates its row again with its next report.
void ResetForTest() {
  Table& t = T();
  core::MutexLock l(t.mu);
  t.tasks.clear();
  t.status = AgentStatus{};
}

}  // namespace agent::api::checkin
