#include "sniffer/watchdog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/format.h"
#include "core/task.h"
#include "sniffer/log_capture.h"

namespace agent::sniffer {
namespace {

using namespace std::chrono_literals;

// Drives one watchdog by hand. Each minute is scripted before its tick is
// sent: what the fingerprint comes out as and which directions saw traffic.
// The watchdog reads the fingerprint exactly once at start and once per
// tick, before it tests activity, so the script is consumed in order no
// matter when the watchdog's thread runs. Everything it does to the outside
// is recorded, in order.
class WatchdogFixture : public ::testing::Test {
 protected:
  struct Minute {
    std::string fingerprint;
    bool server = false;  // a server packet with payload was seen
    bool client = false;  // a client packet with payload was seen
  };

  void Start(const std::string& first_fingerprint, bool with_restart = true,
             std::vector<std::string> devices = {}) {
    devices_ = std::move(devices);
    events_.clear();
    script_.clear();
    script_.push_back(Minute{first_fingerprint});
    last_fingerprint_ = first_fingerprint;
    server_flag_ = client_flag_ = false;
    ticks_ = std::make_unique<core::Chan<core::WallTime>>(0);
    stop_ = std::make_unique<core::Chan<int>>(0);
    env_.ticks = ticks_.get();
    env_.fingerprint = [this] {
      std::lock_guard<std::mutex> l(mu_);
      if (script_.empty()) return last_fingerprint_;  // the test did not script it
      Minute m = script_.front();
      script_.pop_front();
      server_flag_ = server_flag_ || m.server;
      client_flag_ = client_flag_ || m.client;
      return m.fingerprint;
    };
    env_.take_server_activity = [this] { return Take(&server_flag_); };
    env_.take_client_activity = [this] { return Take(&client_flag_); };
    env_.schedule_exit = [this](core::Duration d) { Record("exit " + core::FormatDuration(d)); };
    if (!env_.nuke) env_.nuke = [this] { Record("nuke"); };
    checkin_.Ok = [this] { Record("ok"); };
    checkin_.Error = [this](std::string_view t) { Record("error:" + std::string(t)); };
    if (with_restart && !restart_) restart_ = [this] { Record("restart"); };
    if (!with_restart) restart_ = nullptr;
    task_ = core::Go("watchdog", [this] {
      Watchdog(devices_, "0.0.0.0:9200", false, *stop_, checkin_, restart_, env_);
      Record("returned");
    });
  }

  void TearDown() override {
    if (stop_) stop_->CloseIfOpen();
    if (ticks_) ticks_->CloseIfOpen();
    if (task_.joinable()) task_.Join();
  }

  void Tick(const Minute& m) {
    {
      std::lock_guard<std::mutex> l(mu_);
      script_.push_back(m);
      last_fingerprint_ = m.fingerprint;
    }
    ticks_->Send(core::WallTime(std::chrono::minutes(script_minute_++)));
  }
  // Idle minutes with the last fingerprint.
  void Idle(int n = 1) {
    for (int i = 0; i < n; i++) Tick(Minute{Last()});
  }
  void Active() { Tick(Minute{Last(), true, true}); }
  std::string Last() {
    std::lock_guard<std::mutex> l(mu_);
    return last_fingerprint_;
  }
  bool Take(bool* flag) {
    std::lock_guard<std::mutex> l(mu_);
    bool was = *flag;
    *flag = false;
    return was;
  }
  // Ends the watchdog by closing its tick channel and waits for it.
  std::vector<std::string> Finish() {
    ticks_->CloseIfOpen();
    task_.Join();
    return Events();
  }
  // Closes the stop channel and waits for the watchdog.
  std::vector<std::string> Stop() {
    stop_->CloseIfOpen();
    task_.Join();
    return Events();
  }
  bool WaitFor(const std::string& event) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(
        l, 30s, [&] { return std::find(events_.begin(), events_.end(), event) != events_.end(); });
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> l(mu_);
    return events_;
  }
  void Record(const std::string& e) {
    std::lock_guard<std::mutex> l(mu_);
    events_.push_back(e);
    cv_.notify_all();
  }

  testing::Captured log_;
  std::unique_ptr<core::Chan<core::WallTime>> ticks_;
  std::unique_ptr<core::Chan<int>> stop_;
  WatchdogEnv env_;
  WatchdogCheckin checkin_;
  std::function<void()> restart_;
  std::vector<std::string> devices_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Minute> script_;
  std::string last_fingerprint_;
  bool server_flag_ = false, client_flag_ = false;
  std::vector<std::string> events_;
  int script_minute_ = 1;
  core::Task task_;
};

using Seq = std::vector<std::string>;

// The fingerprint sequences the watchdog must tolerate, and those that end
// the agent (with the exact warning it logs).
TEST_F(WatchdogFixture, BindingFingerprintSequences) {
  const std::string A = "eth0-10.0.0.5:9200-";
  const std::string B = "eth0-10.0.0.5:9200-10.0.0.6:9200-";
  const std::string kPrefix = "Bindings ([]/0.0.0.0:9200/false) changed from {";
  struct Row {
    const char* name;
    std::string first;
    std::vector<std::string> later;  // one per minute
    std::string warning;             // "" when the agent keeps running
  };
  std::vector<std::string> fourteen_empty(14, "");
  std::vector<std::string> fifteen_empty(15, "");
  std::vector<std::string> gap_then_back = {"", "", "", A};
  gap_then_back.insert(gap_then_back.end(), 14, "");
  std::vector<std::string> fifteen_after_a = {""};
  fifteen_after_a.insert(fifteen_after_a.end(), 14, "");
  const Row rows[] = {
      {"unchanged", A, {A, A, A}, ""},
      {"widened by a new address", A, {A, B}, kPrefix + A + "} to {" + B + "}"},
      {"address removed", B, {A}, kPrefix + B + "} to {" + A + "}"},
      {"changed after a gap keeps the old one", A, {"", "", B}, kPrefix + A + "} to {" + B + "}"},
      {"14 unresolvable checks pass", A, fourteen_empty, ""},
      {"the 15th unresolvable check ends it", A, fifteen_empty,
       kPrefix + A + "} to {unresolvable}"},
      {"a resolvable check resets the count", A, gap_then_back, ""},
      {"never resolvable: 14 pass", "", fourteen_empty, ""},
      {"never resolvable: the 15th ends it", "", fifteen_empty, "Could not resolve bindings"},
      {"first resolution is adopted", "", {"", B, B, B}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh watchdog per row (the fixture is reused by hand).
    testing::Captured log;
    Start(row.first, /*with_restart=*/false);
    for (const std::string& f : row.later) Tick(Minute{f});
    if (row.warning.empty()) {
      EXPECT_EQ(Finish(), (Seq{"returned"}));
      EXPECT_EQ(log.text().find("WARN"), std::string::npos) << log.text();
    } else {
      ASSERT_TRUE(WaitFor("nuke"));
      // It waits for the run sequence to close its stop channel.
      EXPECT_EQ(Events(), (Seq{"exit 20s", "nuke"}));
      EXPECT_EQ(Stop(), (Seq{"exit 20s", "nuke", "returned"}));
      EXPECT_NE(log.text().find(row.warning), std::string::npos) << log.text();
      EXPECT_NE(log.text().find("BreakLoop worked"), std::string::npos);
    }
  }
}

TEST_F(WatchdogFixture, WarningNamesRequestedDevices) {
  Start("lo-127.0.0.1:9200-", false, {"lo", "eth1"});
  Tick(Minute{"lo-127.0.0.2:9200-"});
  ASSERT_TRUE(WaitFor("nuke"));
  Stop();
  EXPECT_NE(log_.text().find("Bindings ([lo eth1]/0.0.0.0:9200/false) changed from "
                             "{lo-127.0.0.1:9200-} to {lo-127.0.0.2:9200-}"),
            std::string::npos)
      << log_.text();
}

TEST_F(WatchdogFixture, InactivityReportsAndResets) {
  const std::string fp = "lo-127.0.0.1:9200-";
  Start(fp);
  Idle();                         // first idle minute: only counted
  Idle();                         // second: the check-in turns to error
  Tick(Minute{fp, true, false});  // answers without requests: idle
  Active();                       // traffic both ways: ok, count reset
  Idle();                         // idle again: first minute, no error
  Tick(Minute{fp, false, true});  // requests without answers: idle...
  Tick(Minute{fp, true, false});  // ...but the client flag was kept, so this
                                  // minute has seen both directions
  EXPECT_EQ(Finish(), (Seq{"error:", "error:", "ok", "error:", "ok", "returned"}));
  EXPECT_NE(log_.text().find("Network watchdog inactivityMinutes = 2"), std::string::npos);
}

TEST_F(WatchdogFixture, SixtyFirstIdleMinuteRestartsOnce) {
  Start("lo-127.0.0.1:9200-");
  Active();
  Idle(60);
  Idle();
  ASSERT_TRUE(WaitFor("nuke"));
  std::vector<std::string> ev = Stop();
  // Minutes 2 to 61 of the idle spell report an error; then the exit is
  // armed before the service is told and the sniffers are stopped after it,
  // so a hanging API call cannot keep the agent alive.
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "error:"), 60);
  std::vector<std::string> tail(ev.end() - 5, ev.end());
  EXPECT_EQ(tail, (Seq{"error:", "exit 20s", "restart", "nuke", "returned"}));
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "restart"), 1);
  EXPECT_NE(log_.text().find("No sniffer activity in 61 minutes, forcing agent exit"),
            std::string::npos);
  EXPECT_NE(log_.text().find("Network watchdog inactivityMinutes = 60"), std::string::npos);
}

// The run sequence takes the fingerprint before it lists the devices; a
// change made before the watchdog starts is still seen at the first check.
TEST_F(WatchdogFixture, GivenInitialFingerprintIsTheBaseline) {
  env_.initial_fingerprint = "lo-127.0.0.1:9200-";
  Start("lo-127.0.0.1:9200-lo-127.0.0.2:9200-", false);
  Idle();
  ASSERT_TRUE(WaitFor("nuke"));
  Stop();
  EXPECT_NE(log_.text().find("changed from {lo-127.0.0.1:9200-} to "
                             "{lo-127.0.0.1:9200-lo-127.0.0.2:9200-}"),
            std::string::npos)
      << log_.text();
}

TEST_F(WatchdogFixture, WithoutRestartActivityIsNeverTested) {
  Start("lo-127.0.0.1:9200-", /*with_restart=*/false);
  Idle(70);
  EXPECT_EQ(Finish(), (Seq{"returned"}));
}

TEST_F(WatchdogFixture, StopSchedulesExitInTenSeconds) {
  Start("lo-127.0.0.1:9200-");
  Active();
  EXPECT_EQ(Stop(), (Seq{"ok", "exit 10s", "nuke", "returned"}));
  EXPECT_NE(log_.text().find("Network watchdog was asked to quit"), std::string::npos);
}

TEST_F(WatchdogFixture, AValueOnStopWorksLikeClosing) {
  Start("lo-127.0.0.1:9200-");
  stop_->Send(0);
  task_.Join();
  EXPECT_EQ(Events(), (Seq{"exit 10s", "nuke", "returned"}));
}

// A fault in a nuke must not escape the watchdog's task (it would end the
// process with status 2 instead of the scheduled 0).
TEST_F(WatchdogFixture, FaultInNukeIsContained) {
  env_.nuke = [] { throw std::runtime_error("handle already gone"); };
  Start("lo-127.0.0.1:9200-");
  Tick(Minute{"lo-127.0.0.9:9200-"});
  ASSERT_TRUE(WaitFor("exit 20s"));
  Stop();
  EXPECT_NE(log_.text().find("handle already gone"), std::string::npos);
}

// A fault after the exit was scheduled ends the process at once (here: the
// zero-delay exit is requested).
TEST_F(WatchdogFixture, FaultAfterExitScheduledExitsAtOnce) {
  restart_ = [this] {
    Record("restart");
    throw std::runtime_error("events service broke");
  };
  Start("lo-127.0.0.1:9200-");
  Active();
  Idle(61);
  ASSERT_TRUE(WaitFor("returned"));
  std::vector<std::string> ev = Events();
  std::vector<std::string> tail(ev.end() - 4, ev.end());
  EXPECT_EQ(tail, (Seq{"exit 20s", "restart", "exit 0s", "returned"}));
}

TEST(WatchdogTiming, ScaledTimingKeepsProportions) {
  WatchdogEnv e = ScaledWatchdogTiming(std::chrono::seconds(3));
  EXPECT_EQ(e.period, std::chrono::seconds(3));
  EXPECT_EQ(e.stop_exit_delay, std::chrono::milliseconds(500));
  EXPECT_EQ(e.change_exit_delay, std::chrono::seconds(1));
}

}  // namespace
}  // namespace agent::sniffer
