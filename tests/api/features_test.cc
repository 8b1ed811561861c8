// Feature states (setters, override, attributes, mirroring of check-ins)
// and the publisher's 15 s / 3 s / 37 s timing, driven tick by tick.
#include "api/features.h"

#include "api/api_server.h"
#include "core/fault.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace agent::api::features {
namespace {

using ::agent::testing::LogCapture;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr core::Ts kStart = 1500000000;

class FeaturesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetForTest();
    checkin::ResetForTest();
    SetClockForTest(&clock_);
  }
  void TearDown() override { SetClockForTest(nullptr); }

  AgentFeature Get(const std::string& name) {
    for (const auto& f : Published()) {
      if (f.Name == name) return f;
    }
    return {};
  }

  core::ManualClock clock_{core::WallTime(std::chrono::seconds(kStart))};
};

TEST_F(FeaturesTest, SettersOverrideAndAttributes) {
  auto f = Register("Query Samples", "Query samples");
  AgentFeature p = Get("Query Samples");
  EXPECT_EQ(p.State, "Uninitialized");
  EXPECT_EQ(p.Severity, "?");
  EXPECT_EQ(p.Description, "Query samples");
  EXPECT_TRUE(Changed());
  ResetForTest();
  f = Register("F", "d");
  Publisher pub(
      "a", 1, [](uint64_t, std::string_view, const std::vector<AgentFeature>&) { return Result{}; },
      kStart - 15);
  pub.OnTick(kStart);  // publishes, clears the flag
  EXPECT_FALSE(Changed());

  // "Ok" twice with different extras: the extra stays empty, one change.
  clock_.Advance(1s);
  f->SetStateExtra(kOk, 0, "first");
  EXPECT_TRUE(Changed());
  pub.OnTick(kStart + 16);
  EXPECT_FALSE(Changed());
  f->SetStateExtra(kOk, 0, "second");
  EXPECT_FALSE(Changed());
  p = Get("F");
  EXPECT_EQ(p.State, "Ok");
  EXPECT_EQ(p.Severity, "info");
  EXPECT_EQ(p.StateExtra, "");

  // Same state again with another extra keeps the old extra.
  f->SetStateExtra(kTemporaryFailure, 0, "net down");
  f->SetStateExtra(kTemporaryFailure, 0, "other");
  EXPECT_EQ(Get("F").StateExtra, "net down");
  EXPECT_EQ(Get("F").Severity, "warn");

  f->SetStateIf(kDisabled, kFailed, 0, "");
  EXPECT_EQ(Get("F").State, "TemporaryFailure");
  f->SetStateIfNot(kDisabled, kFailed, 0, "");
  EXPECT_EQ(Get("F").State, "Failed");
  EXPECT_EQ(Get("F").Severity, "error");

  // The override replaces later "Ok" reports.
  f->OverrideOkState(kSetupRequired, 0, "grant access");
  EXPECT_EQ(Get("F").State, "Failed");
  f->SetState(kOk);
  EXPECT_EQ(Get("F").State, "SetupRequired");
  EXPECT_EQ(Get("F").Severity, "warn");
  EXPECT_EQ(Get("F").StateExtra, "grant access");
  f->OverrideOkState(kUninitialized, 0, "");
  f->SetState(kOk);
  EXPECT_EQ(Get("F").State, "Ok");

  EXPECT_THROW(f->SetState(kUninitialized), Fault);
  EXPECT_THROW(f->SetState(10), Fault);
  EXPECT_THROW(f->SetStateExtra(kOk, 4, ""), Fault);
  EXPECT_THROW(f->OverrideOkState(0, 0, ""), Fault);
  try {
    f->SetAttribute("", "x");
    ADD_FAILURE();
  } catch (const Fault& e) {
    EXPECT_STREQ(e.what(), "blank attributes not allowed");
  }

  // Attributes: an empty value on a missing key changes nothing once the
  // map exists; it creates the map when there is none.
  pub.OnTick(kStart + 40);
  ASSERT_FALSE(Changed());
  f->SetAttribute("mode", "");
  EXPECT_TRUE(Changed());
  EXPECT_EQ(Get("F").Attributes, (std::map<std::string, std::string>{{"mode", ""}}));
  pub.OnTick(kStart + 60);
  ASSERT_FALSE(Changed());
  f->SetAttribute("other", "");
  EXPECT_FALSE(Changed());
  f->SetAttribute("mode", "pcap");
  EXPECT_TRUE(Changed());
}

TEST_F(FeaturesTest, MirrorsACheckinHandle) {
  LogCapture logs;
  auto f = Register("Query Metrics", "On-host query metrics");
  auto s = checkin::Start("Pcap");
  f->MirrorCheckin(*s);
  s->Warn("slow");
  EXPECT_EQ(Get("Query Metrics").State, "TemporaryFailure");
  s->Ok();
  EXPECT_EQ(Get("Query Metrics").State, "Ok");
  s->Unfinished("");
  EXPECT_EQ(Get("Query Metrics").StateExtra, "incorrect or missing db credentials");
  s->Warn("");
  s->Exit();
  EXPECT_EQ(Get("Query Metrics").State, "Failed");
  EXPECT_EQ(Get("Query Metrics").Severity, "error");

  auto g = Register("G", "g");
  auto s2 = checkin::Start("Clean");
  g->MirrorCheckin(*s2);
  g->OverrideOkState(kSetupRequired, 0, "");
  s2->Ok();
  EXPECT_EQ(Get("G").State, "SetupRequired");
  EXPECT_EQ(Get("G").Severity, "warn");
  g->OverrideOkState(kUninitialized, 0, "");
  s2->Ok();
  s2->Exit();
  EXPECT_EQ(Get("G").State, "Cancelled");
  EXPECT_EQ(Get("G").Severity, "info");
}

// A publisher whose posts are recorded (with the tick they happened at).
struct Recorder {
  std::vector<core::Ts> at;
  std::vector<std::vector<AgentFeature>> lists;
  bool fail = false;
  core::Ts now = 0;
  PublishFunc Func() {
    return [this](uint64_t, std::string_view, const std::vector<AgentFeature>& l) {
      at.push_back(now);
      lists.push_back(l);
      Result r;
      if (fail) r.err = absl::UnavailableError("HTTP Status Code: 503 Service Unavailable");
      return r;
    };
  }
};

TEST_F(FeaturesTest, PublisherTiming) {
  LogCapture logs;
  auto a = Register("Query Metrics", "On-host query metrics");
  auto b = Register("Query Samples", "Query samples");
  a->SetState(kInitializing);
  b->SetState(kOk);
  Recorder rec;
  Publisher pub("tw-es-query", 7, rec.Func(), kStart);
  // Ticks go only where HasWork says (as the ticker's check does): the
  // timing below must come out the same as with every tick.
  int ticks = 0, skipped = 0;
  auto run = [&](core::Ts from, core::Ts to, std::function<void(core::Ts)> before = nullptr) {
    for (core::Ts t = from; t <= to; ++t) {
      if (before) before(t);
      rec.now = t;
      ++ticks;
      if (pub.HasWork(t)) {
        pub.OnTick(t);
      } else {
        ++skipped;
      }
    }
  };
  // First publication at the first tick 15 s after start, with both.
  run(kStart + 1, kStart + 20);
  ASSERT_EQ(rec.at.size(), 1u);
  EXPECT_EQ(rec.at[0], kStart + 15);
  EXPECT_EQ(rec.lists[0].size(), 2u);
  EXPECT_EQ(logs.Count("features.SendLoop: "), 1);

  // A change 5 s after that publication goes out 15 s after it.
  run(kStart + 21, kStart + 40, [&](core::Ts t) {
    if (t == kStart + 21) a->SetState(kOk);
  });
  ASSERT_EQ(rec.at.size(), 2u);
  EXPECT_EQ(rec.at[1], kStart + 30);
  EXPECT_EQ(rec.lists[1].size(), 2u);  // the whole list is posted
  EXPECT_EQ(logs.Count("features.SendLoop changed: "), 1);
  EXPECT_THAT(logs.Text(), HasSubstr("Name:\"Query Metrics\""));

  // Quiet checks from +45; a change made just before the tick of +52 goes
  // out 3 s later.
  run(kStart + 41, kStart + 70, [&](core::Ts t) {
    if (t == kStart + 52) b->SetStateExtra(kTemporaryFailure, 0, "x");
  });
  ASSERT_EQ(rec.at.size(), 3u);
  EXPECT_EQ(rec.at[2], kStart + 55);

  // A failed publication is retried 37 s later, even with nothing new.
  rec.fail = true;
  run(kStart + 71, kStart + 80, [&](core::Ts t) {
    if (t == kStart + 71) a->SetState(kFailed);
  });
  ASSERT_EQ(rec.at.size(), 4u);
  core::Ts failed_at = rec.at[3];
  EXPECT_EQ(logs.Count("SendLoop error: HTTP Status Code: 503"), 1);
  rec.fail = false;
  run(kStart + 81, failed_at + 40);
  ASSERT_EQ(rec.at.size(), 5u);
  EXPECT_EQ(rec.at[4], failed_at + 37);
  EXPECT_EQ(rec.lists[4].size(), 2u);

  // A change that undoes itself before the tick: nothing is posted.
  run(failed_at + 41, failed_at + 80, [&](core::Ts t) {
    if (t == failed_at + 60) {
      b->SetState(kOk);
      b->SetStateExtra(kTemporaryFailure, 0, "x");
    }
  });
  EXPECT_EQ(rec.at.size(), 5u);
  // Most seconds have nothing to do: before the next allowed time, and
  // quiet once the quiet check is made.
  EXPECT_GT(skipped, ticks * 3 / 4);
}

TEST_F(FeaturesTest, SendLoopPostsToTheApi) {
  agent::testing::ApiServer server;
  agent::testing::UseApiServer(server);
  auto client = NewClient("t");
  Register("Query Metrics", "On-host query metrics")->SetState(kInitializing);
  core::Chan<core::WallTime> ticks(64);
  for (int i = 0; i < 20; ++i) ticks.Send(core::WallTime(std::chrono::seconds(kStart + i)));
  ticks.Close();
  SendLoop("tw-es-query", 7, client, ticks);
  auto seen = server.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/v2/hosts/7/agents/tw-es-query/features");
  auto j = nlohmann::json::parse(seen[0].body);
  EXPECT_EQ(j[0]["name"], "Query Metrics");
  EXPECT_EQ(j[0]["state"], "Initializing");
  EXPECT_EQ(j[0]["severity"], "info");
  EXPECT_EQ(j[0]["ts"], kStart);
  net::SetOsRootsFileForTest("");
}

}  // namespace
}  // namespace agent::api::features
