// Check-in states: the exit mapping, the panic path, the minute schedule
// with a manual clock, the check-in and event posts to a local API server,
// and the time-out watch.
#include "api/checkin.h"

#include <set>
#include <thread>

#include "api/api_server.h"
#include "core/fault.h"
#include "core/task.h"
#include "core/ticker.h"
#include "core/ts.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "log/log.h"

namespace agent::api::checkin {
namespace {

using ::agent::testing::ApiServer;
using ::agent::testing::LogCapture;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The check-in table and its clock are shared state outside the fixture, so each test begins by
// emptying the table and putting in its own manual clock. TearDown takes the clock out again
// because clock_ dies with the fixture and a pointer to it must not stay behind.
class CheckinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetForTest();
    SetClockForTest(&clock_);
  }
  void TearDown() override { SetClockForTest(nullptr); }

  // Looks the task up by name in a fresh snapshot. An unknown task gives an empty string, which
  // matches none of the status words the tests compare with.
  std::string TaskState(const std::string& name) {
    for (const auto& t : Snapshot().Tasks) {
      if (t.Name == name) return t.Status;
    }
    return "";
  }

  core::ManualClock clock_;
};

TEST_F(CheckinTest, ExitWordFollowsThePreviousWord) {
  // Each row plays its reports in order on a new task and then exits. Only the last word counts:
  // warn followed by ok ends as kExitedOK, ok followed by warn as kExitedWarn, and no report at
  // all as kExitedOK.
  struct Case {
    std::vector<std::string> reports;
    const char* listed;
  } cases[] = {
      {{}, kExitedOK},
      {{"ok"}, kExitedOK},
      {{"warn"}, kExitedWarn},
      {{"warn", "ok"}, kExitedOK},
      {{"error"}, kExited},
      {{"unfinished"}, kExited},
      {{"ok", "warn"}, kExitedWarn},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string name = "Task" + std::to_string(n++);
    auto s = Start(name);
    std::vector<std::string> seen;
    s->Subscribe([&](const std::string& w) { seen.push_back(w); });
    for (const auto& r : c.reports) {
      if (r == "ok") s->Ok();
      if (r == "warn") s->Warn("slow");
      if (r == "error") s->Error("broken");
      if (r == "unfinished") s->Unfinished("creds");
    }
    s->Exit();
    EXPECT_EQ(TaskState(name), c.listed) << name;
    // The subscriber sees the stored word, not "Exited".
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), c.listed);
    // Reporting after the exit is a programming error.
    try {
      // The handle must throw here, so the ADD_FAILURE after it runs only when the late report was
      // accepted.
      s->Ok();
      ADD_FAILURE() << "no fault";
    } catch (const Fault& f) {
      EXPECT_EQ(std::string(f.what()), "checkin OK for exited " + name);
    }
  }
  // Direct updates map the same way.
  EXPECT_EQ(Update("Direct", kWarn, "x"), kWarn);
  // Update returns the word it stored, not the one passed in. A second kExited leaves kExitedWarn
  // as it is, and a name with no earlier word gets kExitedOK.
  EXPECT_EQ(Update("Direct", kExited, ""), kExitedWarn);
  EXPECT_EQ(Update("Direct", kExited, ""), kExitedWarn);
  EXPECT_EQ(Update("Fresh", kExited, ""), kExitedOK);
  // A time-out counts as a bad ending, like an error: the exit after it is stored as plain
  // kExited.
  EXPECT_EQ(Update("Timed", kTimeout, ""), kTimeout);
  EXPECT_EQ(Update("Timed", kExited, ""), kExited);
}

TEST_F(CheckinTest, PanicLeavesErrorThenExitedAndContinues) {
  auto s = Start("Panicky");
  s->Ok();
  std::vector<std::string> seen;
  s->Subscribe([&](const std::string& w) { seen.push_back(w); });
  // The guard lives in an inner block, so its destructor runs while the Fault unwinds. It reports
  // the error and then the exit, and the Fault still reaches the caller.
  EXPECT_THROW(
      {
        ExitGuard guard(s);
        throw Fault("boom");
      },
      Fault);
  EXPECT_EQ(TaskState("Panicky"), kExited);
  // The subscription was made after Ok, so the list holds just the two words the guard wrote.
  EXPECT_EQ(seen, (std::vector<std::string>{kError, kExited}));
  {
    auto clean = Start("Clean");
    ExitGuard guard(clean);
  }
  EXPECT_EQ(TaskState("Clean"), kExitedOK);
}

TEST_F(CheckinTest, SetupFillsTheStatus) {
  struct Case {
    const char* build;
    // The sha is what follows the space in the build string: "1.7.914 0123abcd" gives "0123abcd".
    // Without a space, or with the space as the first character, it stays empty.
    const char* sha;
  } cases[] = {{"1.7.914 0123abcd", "0123abcd"}, {"nospace", ""}, {"", ""}, {" lead", ""}};
  for (const Case& c : cases) {
    checkin::Setup("tw-es-query", "1.7.914", c.build, nullptr);
    AgentStatus st = Snapshot();
    EXPECT_EQ(st.Sha, c.sha) << c.build;
    EXPECT_EQ(st.Version, "1.7.914");
    EXPECT_EQ(st.Started, 1500000000u);
    EXPECT_EQ(st.Pid, getpid());
  }
  auto s = Start("T");
  // The manual clock moves only when told to, so the report is stamped exactly 1500000000 + 5.
  clock_.Advance(5s);
  s->Warn("w");
  auto tasks = Snapshot().Tasks;
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].Event, "w");
  EXPECT_EQ(tasks[0].Ts, 1500000005u);
}

TEST_F(CheckinTest, ScheduleOncePerMinuteAtTheHostsSecond) {
  // The low 32 bits of the host id seed the host's second: 0x0123456789abcdef gives the 0x89abcdef
  // used in the expectations below.
  Schedule sched(0x123456789abcdefull);
  core::Ts t = 1500000000 + 17;  // second 17 of a minute
  EXPECT_TRUE(sched.Due(t));     // the first tick checks in
  core::Ts next = sched.Advance(t);
  // Start of the next minute: 1500000017 - 17 + 60 = 1500000060. The first check-in may come at
  // any second, but the one after it belongs to the next minute.
  core::Ts minute = t - t % 60 + 60;
  EXPECT_EQ(next, core::RandomlyWithin(minute, 60, static_cast<uint32_t>(0x89abcdefu)));
  // Then once in each minute, at that minute's second for the host.
  std::set<core::Ts> minutes;
  int checkins = 0;
  for (core::Ts s = t + 1; s < t + 6000; ++s) {
    if (!sched.Due(s)) continue;
    ++checkins;
    EXPECT_EQ(s, core::RandomlyWithin(s, 60, static_cast<uint32_t>(0x89abcdefu)));
    EXPECT_TRUE(minutes.insert(s / 60).second) << "twice in the minute of " << s;
    sched.Advance(s);
  }
  // The walk covers 99 whole minutes after the first check-in, then only seconds 0 to 16 of one
  // more. A host whose second falls in that last piece gets 100 check-ins, the others 99.
  EXPECT_GE(checkins, 99);
  // Hosts spread over the minute.
  std::set<core::Ts> seconds;
  for (uint64_t h = 1; h <= 20; ++h) seconds.insert(Schedule(h).Advance(t) % 60);
  EXPECT_GT(seconds.size(), 10u);
  // A check-in on the host's own second of a whole minute never repeats
  // within that minute.
  for (uint64_t h = 1; h < 2000; ++h) {
    core::Ts m = 1500000000;
    Schedule s(h);
    core::Ts n = s.Advance(m);
    EXPECT_GT(n, m);
    EXPECT_LT(n, m + 120);
  }
}

TEST_F(CheckinTest, SendPostsTheTableAndLogsTheOutcome) {
  LogCapture logs;
  ApiServer server;
  agent::testing::UseApiServer(server);
  auto client = NewClient("t");
  checkin::Setup("tw-es-query", "1.7.914", "v 1234", client);
  auto s = Start("Pcap");
  s->Ok();
  Send(9);
  auto seen = server.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/v2/hosts/9/agents/tw-es-query/checkin");
  auto j = nlohmann::json::parse(seen[0].body);
  EXPECT_EQ(j["sha"], "1234");
  ASSERT_EQ(j["tasks"].size(), 1u);
  EXPECT_EQ(j["tasks"][0]["status"], "OK");
  EXPECT_EQ(logs.Count("checkin OK"), 1);

  // 204 is a success code in HTTP, yet the check-in is logged as failed, with different wording
  // from the 503 below.
  server.SetHandler([](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  Send(9);
  EXPECT_EQ(logs.Count("checkin failed with http status 204 204 No Content"), 1);
  server.SetHandler([](const httplib::Request&, httplib::Response& res) { res.status = 503; });
  Send(9);
  EXPECT_EQ(logs.Count("checkin failed: HTTP Status Code: 503 Service Unavailable"), 1);

  // The loop: first tick checks in, later ticks in the same minute do not.
  server.SetHandler(nullptr);
  size_t before = server.Count();
  // The channel has room for all five ticks, so they can be queued before anything reads them.
  // Closing it lets SendLoop return after the last one instead of waiting for more.
  core::Chan<core::WallTime> ticks(8);
  for (int i = 0; i < 5; ++i) ticks.Send(clock_.Now() + std::chrono::seconds(i));
  ticks.Close();
  SendLoop(9, ticks);
  EXPECT_EQ(server.Count(), before + 1);

  // On a subscription only the due ticks reach the loop: the first, then
  // none until the host's second of the next minute.
  {
    before = server.Count();
    auto ticker = core::NewManualTicker();
    auto sub = ticker->Subscribe("SendLoop");
    core::Task loop("SendLoop", [&] { SendLoop(9, *sub); });
    const core::Ts t0 = core::TsOf(clock_.Now());
    // The loop logs this once it has moved its schedule on.
    const int old_level = log::Level();
    log::SetLevel(log::DEBUG);
    // Waits up to 2000 x 10 ms for the loop's thread and returns the count reached. Waiting for
    // the log line rather than the request matters: until the schedule has moved on, the following
    // ticks would still count as due.
    auto wait_for_checkins = [&](int n) {
      for (int i = 0; i < 2000 && logs.Count("Checkin done!") < n; ++i) {
        std::this_thread::sleep_for(10ms);
      }
      return logs.Count("Checkin done!");
    };
    // Due with or without the check (whenever the loop sets it): it waits
    // in the channel until the loop takes it.
    (void)sub->C();
    ticker->TickForTest(core::TsTime(t0));
    ASSERT_EQ(wait_for_checkins(1), 1);
    EXPECT_EQ(server.Count(), before + 1);
    // A second schedule for the same host id works out the same next second as the loop's own, so
    // the test knows which tick must be the first to get through.
    Schedule expect(9);
    const core::Ts next = expect.Advance(t0);
    for (core::Ts t = t0 + 1; t < next; ++t) {
      ticker->TickForTest(core::TsTime(t));
      ASSERT_EQ(sub->C().Len(), 0u) << "tick at +" << t - t0 << " was delivered";
    }
    ticker->TickForTest(core::TsTime(next));
    EXPECT_EQ(wait_for_checkins(2), 2);
    EXPECT_EQ(server.Count(), before + 2);
    EXPECT_EQ(ticker->Dropped(), 0u);
    // Stopping the ticker is what ends the loop, so it has to come before the join, which would
    // otherwise wait forever.
    ticker->Stop();
    loop.Join();
    log::SetLevel(old_level);
  }

  // Lifecycle events.
  EXPECT_TRUE(SendStartupEvent(*client, 9, "tw-es-query", "1.7.914"));
  auto ev = nlohmann::json::parse(server.Seen().back().body);
  EXPECT_EQ(server.Seen().back().path, "/api/v2/events");
  EXPECT_EQ(ev["type"], "Agent Startup");
  EXPECT_EQ(ev["level"], "info");
  EXPECT_EQ(ev["message"], "tw-es-query starting version 1.7.914");
  EXPECT_EQ(ev["host"], 9);
  EXPECT_EQ(ev["group"], "system");
  EXPECT_EQ(ev["uuid"].get<std::string>().size(), 32u);
  EXPECT_EQ(logs.Count("sent agent startup event to API"), 1);
  EXPECT_TRUE(
      SendShutdownEvent(*client, 9, "tw-es-query 1.7.914 stopped: signal received (terminated)")
          .ok());
  ev = nlohmann::json::parse(server.Seen().back().body);
  EXPECT_EQ(ev["type"], "Agent Shutdown");
  EXPECT_EQ(logs.Count("sending shutdown event"), 1);
  server.SetHandler([](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  // A refused event comes back as a failed result and a log line, not as an exception.
  EXPECT_FALSE(SendShutdownEvent(*client, 9, "x").ok());
  EXPECT_EQ(logs.Count("could not send shutdown event: HTTP Status Code: 500"), 1);
  EXPECT_FALSE(SendStartupEvent(*client, 9, "tw-es-query", "1.7.914"));
  EXPECT_EQ(logs.Count("could not send agent startup event to API"), 1);
  // Undoes the root certificate setting made by UseApiServer, which would otherwise carry over to
  // later tests in the process.
  net::SetOsRootsFileForTest("");
}

TEST_F(CheckinTest, TimeoutWatch) {
  LogCapture logs;
  // The 200 ms pass in real time: the manual clock is never advanced in this test.
  auto s = StartWithTimeout("Slow", 200ms);
  std::vector<std::string> seen;
  // The time-out is reported from outside the test's thread, so the list of words needs a lock.
  std::mutex mu;
  s->Subscribe([&](const std::string& w) {
    std::lock_guard<std::mutex> l(mu);
    seen.push_back(w);
  });
  for (int i = 0; i < 6000 && TaskState("Slow") != kTimeout; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(TaskState("Slow"), kTimeout);
  // A time-out is not final: a later report replaces it, and the exit then follows that report.
  s->Ok();
  EXPECT_EQ(TaskState("Slow"), kOK);
  s->Exit();
  // Taken only after the last report, because the subscriber locks the same mutex and Ok or Exit
  // would block on it if the test already held it.
  std::lock_guard<std::mutex> l(mu);
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0], kTimeout);
  EXPECT_EQ(logs.Count("checkin timeout for Slow"), 1);
}

}  // namespace
}  // namespace agent::api::checkin
