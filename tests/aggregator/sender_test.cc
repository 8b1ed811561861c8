#include "aggregator/sender.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "aggregator/encoding.h"
#include "aggregator/test_util.h"
#include "core/fault.h"
#include "core/task.h"

namespace agent::aggregator {
namespace {

using namespace testutil;
using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr core::Ts kT = 1500000000;
const core::WallTime kSecond{std::chrono::seconds(kT)};

// A sample stamped ts whose specimens are "<id>.0" ... "<id>.<points-1>".
core::Sample MakeSample(core::Ts ts, int points, const std::string& id, uint64_t host = 42) {
  core::Sample s;
  s.Host = host;
  s.Timestamp = ts;
  for (int i = 0; i < points; ++i) s.Set(id + "." + std::to_string(i), i, core::kTypeCount);
  return s;
}

std::string IdOf(const core::Sample& s) {
  std::string n = s.Points.begin()->first;
  return n.substr(0, n.find('.'));
}

std::vector<core::Observation> DecodeAll(const Bytes& d) {
  std::vector<core::Observation> out;
  absl::Status s = DecodeBinaryRecord(d, &out);
  EXPECT_TRUE(s.ok()) << s;
  return out;
}

TEST(MetricsSentTest, CounterCountsSpecimensOfNonEmptySamples) {
  const std::string name = MetricsSentName("tw-es-query");
  EXPECT_EQ(name, "agents.tw_es_query.metrics_sent.count");
  EXPECT_EQ(MetricsSentName(""), "");

  core::Sample empty;
  AddMetricsSent(empty, name);
  EXPECT_TRUE(empty.Points.empty());

  core::Sample s = MakeSample(kT, 3, "a");
  AddMetricsSent(s, name);
  ASSERT_EQ(s.Points.count(name), 1u);
  EXPECT_EQ(s.Points[name].Value, 3);
  EXPECT_EQ(s.Points[name].Type, core::kTypeCount);

  core::Sample unnamed = MakeSample(kT, 3, "a");
  AddMetricsSent(unnamed, "");
  EXPECT_EQ(unnamed.Points.size(), 3u);
}

TEST(ErrorLimiterTest, OneMessagePerMinute) {
  core::ManualClock clock;
  ErrorLimiter lim(&clock);
  EXPECT_TRUE(lim.Allow());  // never logged before
  EXPECT_FALSE(lim.Allow());
  clock.Advance(std::chrono::seconds(60));
  EXPECT_FALSE(lim.Allow());  // "more than 60 s", not "60 s or more"
  clock.Advance(std::chrono::nanoseconds(1));
  EXPECT_TRUE(lim.Allow());
  clock.Advance(std::chrono::seconds(30));
  EXPECT_FALSE(lim.Allow());
}

TEST(PacerBudgetTest, FollowsTheAverageThroughTheWindow) {
  struct Row {
    double average;
    int64_t released;
    milliseconds elapsed;
    int64_t budget;
  } rows[] = {
      {100, 0, milliseconds(0), 0},      // start of window: one sample per tick
      {100, 0, milliseconds(100), 6},    // cap (300 + 25) / 50 = 6 below target 13
      {100, 10, milliseconds(129), 16},  // target trunc(17.8 - 10) = 7, cap 6
      {100, 40, milliseconds(362), 46},  // target 9 (49.9 - 40), cap 6
      {100, 48, milliseconds(362), 49},  // target 1.9 -> 1
      {100, 60, milliseconds(362), 50},  // ahead of the average: negative target
      {1000, 0, milliseconds(725), 60},  // cap (3000 + 25) / 50 = 60
      {1, 0, milliseconds(696), 0},      // cap 0 for small averages
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.average) + "/" + std::to_string(r.released) + "/" +
                 std::to_string(r.elapsed.count()));
    EXPECT_EQ(Pacer::Budget(r.average, r.released, r.elapsed), r.budget);
  }
}

class PacerTest : public ::testing::Test {
 protected:
  Pacer pacer_{[this](const core::Sample& s) { sent_.push_back(IdOf(s)); }};
  std::vector<std::string> sent_;
  static core::WallTime At(milliseconds ms) { return kSecond + ms; }
};

TEST_F(PacerTest, BacklogSampleGoesAtOnce) {
  pacer_.OnSample(MakeSample(kT - 1, 2, "old"), At(milliseconds(100)));
  EXPECT_THAT(sent_, ElementsAre("old"));
  EXPECT_EQ(pacer_.queued(), 0u);
}

TEST_F(PacerTest, CurrentSecondIsReleasedByTicksInOrder) {
  for (const char* id : {"a", "b", "c", "d"})
    pacer_.OnSample(MakeSample(kT, 5, id), At(milliseconds(100)));
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(pacer_.points_queued(), 20);

  pacer_.OnTick(At(milliseconds(20)));  // within the first tick of the second: nothing
  EXPECT_TRUE(sent_.empty());

  // Budget 6 after 100 ms: "a" (5 points) and then "b" crosses it.
  pacer_.OnTick(At(milliseconds(129)));
  EXPECT_THAT(sent_, ElementsAre("a", "b"));
  // Budget 10 + min(6, 7) = 16: "c" (15) and "d" (20).
  pacer_.OnTick(At(milliseconds(158)));
  EXPECT_THAT(sent_, ElementsAre("a", "b", "c", "d"));
  EXPECT_EQ(pacer_.points_released(), 20);
}

TEST_F(PacerTest, TickAfterWindowReleasesEverything) {
  for (const char* id : {"a", "b", "c"})
    pacer_.OnSample(MakeSample(kT, 50, id), At(milliseconds(300)));
  pacer_.OnTick(At(milliseconds(310)));
  EXPECT_THAT(sent_, ElementsAre("a"));
  pacer_.OnTick(At(milliseconds(800)));
  EXPECT_THAT(sent_, ElementsAre("a", "b", "c"));
  EXPECT_EQ(pacer_.points_released(), 0);
}

TEST_F(PacerTest, LateSampleFlushesQueueFirstAndUpdatesAverage) {
  pacer_.OnSample(MakeSample(kT, 4, "a"), At(milliseconds(100)));
  pacer_.OnSample(MakeSample(kT, 6, "b"), At(milliseconds(200)));
  pacer_.OnSample(MakeSample(kT, 3, "late"), At(milliseconds(725)));
  EXPECT_THAT(sent_, ElementsAre("a", "b", "late"));
  EXPECT_DOUBLE_EQ(pacer_.average(), (10 + 14 * 100.0) / 15);
  EXPECT_EQ(pacer_.points_queued(), 0);
  // The next late sample finds nothing queued and leaves the average alone.
  pacer_.OnSample(MakeSample(kT, 3, "later"), At(milliseconds(900)));
  EXPECT_DOUBLE_EQ(pacer_.average(), (10 + 14 * 100.0) / 15);
}

TEST_F(PacerTest, EmptySampleIsNeitherQueuedNorSent) {
  pacer_.OnSample(core::Sample{42, kT, {}}, At(milliseconds(100)));
  EXPECT_EQ(pacer_.queued(), 0u);
  pacer_.OnClose();
  EXPECT_TRUE(sent_.empty());
}

// A window whose queue drained before its end kept its released count, which
// held every tick of later seconds to a single sample.
TEST_F(PacerTest, ReleasedCountStartsAfreshEachSecondEvenWhenQueueDrained) {
  pacer_.OnSample(MakeSample(kT, 30, "a"), At(milliseconds(100)));
  pacer_.OnTick(At(milliseconds(129)));
  EXPECT_EQ(pacer_.points_released(), 30);
  pacer_.OnTick(At(milliseconds(800)));  // queue already empty
  EXPECT_EQ(pacer_.points_released(), 0);

  // Next second: budget after 400 ms is min(6, 51) = 6, so two 3-point samples go.
  sent_.clear();
  for (const char* id : {"b", "c", "d"})
    pacer_.OnSample(MakeSample(kT + 1, 3, id), At(milliseconds(1100)));
  pacer_.OnTick(At(milliseconds(1429)));
  EXPECT_THAT(sent_, ElementsAre("b", "c"));
}

// An idle sender makes no ticks, so no window-end tick resets the count: the
// next second's first partial release starts it afresh all the same.
TEST_F(PacerTest, ReleasedCountIsThatOfItsSecondWithoutAWindowEndTick) {
  pacer_.OnSample(MakeSample(kT, 60, "a"), At(milliseconds(100)));
  pacer_.OnTick(At(milliseconds(129)));
  EXPECT_EQ(pacer_.points_released(), 60);
  EXPECT_TRUE(pacer_.Idle());

  // Carried over, 60 released would hold this tick to one sample; afresh
  // the budget is min(6, 44) = 6: two 3-point samples.
  sent_.clear();
  for (const char* id : {"b", "c", "d"})
    pacer_.OnSample(MakeSample(kT + 1, 3, id), At(milliseconds(1100)));
  EXPECT_FALSE(pacer_.Idle());
  pacer_.OnTick(At(milliseconds(1429)));
  EXPECT_THAT(sent_, ElementsAre("b", "c"));
  EXPECT_EQ(pacer_.points_released(), 6);
  // Within one second the count goes on.
  pacer_.OnTick(At(milliseconds(1458)));
  EXPECT_THAT(sent_, ElementsAre("b", "c", "d"));
  EXPECT_EQ(pacer_.points_released(), 9);
}

TEST_F(PacerTest, CloseReleasesTheQueue) {
  pacer_.OnSample(MakeSample(kT, 1, "a"), At(milliseconds(100)));
  pacer_.OnSample(MakeSample(kT + 5, 1, "future"), At(milliseconds(100)));
  pacer_.OnClose();
  EXPECT_THAT(sent_, ElementsAre("a", "future"));
}

TEST(PacketSenderTest, PacesSamplesOverRealUdpWithInjectedTicks) {
  UdpReceiver rx;
  auto client = NewClient("auto", rx.Address());
  ASSERT_TRUE(client.ok());
  core::ManualClock clock(kSecond + milliseconds(100));
  core::Chan<core::Sample> samples(400);
  core::Chan<core::Empty> ticks(1);
  SenderOptions opts;
  opts.clock = &clock;
  opts.ticks = &ticks;
  {
    LoopRunner run(samples,
                   [&] { sendGobsToAggregatorPacket(**client, samples, "", nullptr, opts); });

    // A backlog sample goes out without any tick.
    samples.Send(MakeSample(kT - 1, 2, "old"));
    auto d = rx.Recv();
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(DecodeAll(*d).size(), 2u);

    // A big sample of the current second is held until a tick.
    samples.Send(MakeSample(kT, 60, "big"));
    while (samples.Len() > 0) std::this_thread::sleep_for(milliseconds(1));
    EXPECT_FALSE(rx.Recv(milliseconds(200)).has_value());
    clock.SetWall(kSecond + milliseconds(129));
    ticks.Send(core::Empty{});
    std::map<std::string, double> got;
    while (got.size() < 60) {
      auto p = rx.Recv();
      ASSERT_TRUE(p.has_value()) << "got " << got.size() << " of 60";
      EXPECT_LE(p->size(), kPacketBufferSize);
      for (const auto& o : DecodeAll(*p)) {
        EXPECT_EQ(o.Host, 42u);
        EXPECT_EQ(o.Timestamp, kT);
        got[o.Name] = o.Value;
      }
    }
    EXPECT_EQ(got["big.59"], 59);

    // What is still queued when the channel closes goes out before the loop ends.
    samples.Send(MakeSample(kT, 1, "last"));
    samples.Close();
  }
  auto p = rx.Recv();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(DecodeAll(*p)[0].Name, "last.0");
}

TEST(PacketSenderTest, RecordsSplitAtTheDatagramLimit) {
  UdpReceiver rx;
  core::Chan<core::Sample> samples(4);
  core::Chan<bool> done(1);
  // Four entries of 123 bytes fill exactly 508 bytes; one more name byte splits them.
  auto fill = [](size_t extra) {
    core::Sample s;
    s.Host = 7;
    s.Timestamp = kT - 10;  // backlog: sent at once
    for (int i = 0; i < 4; ++i) {
      std::string name = "m" + std::to_string(i) + std::string(111, 'x');
      if (i == 0) name += std::string(extra, 'y');
      s.Set(name, i, core::kTypeCount);
    }
    return s;
  };
  samples.Send(fill(0));
  samples.Send(fill(1));
  samples.Close();
  SendGobsToAggregator(&samples, &done, rx.Address(), "", nullptr);
  EXPECT_EQ(done.Recv(), true);

  auto d1 = rx.Recv();
  ASSERT_TRUE(d1.has_value());
  EXPECT_EQ(d1->size(), 508u);
  EXPECT_EQ(DecodeAll(*d1).size(), 4u);
  auto d2 = rx.Recv();
  auto d3 = rx.Recv();
  ASSERT_TRUE(d2.has_value() && d3.has_value());
  EXPECT_EQ(d2->size() + d3->size(), 16u + 16u + 4 * 123 + 1);
  EXPECT_EQ(DecodeAll(*d2).size() + DecodeAll(*d3).size(), 4u);
}

TEST(StreamSenderTest, SurvivesTheListenerGoingAwayAndComingBack) {
  TempDir dir;
  std::string path = dir.File("agg.sock");
  UnixListener srv(path);
  ASSERT_TRUE(srv.ok());
  LogCapture logs;
  core::ManualClock clock;
  core::Chan<core::Sample> samples(0);
  core::Chan<bool> done(1);
  static const log::Logger logger;
  SenderOptions opts;
  opts.clock = &clock;
  {
    LoopRunner run(samples, [&] {
      SendGobsToAggregator(&samples, &done, path, "tw-es-query", &logger, opts);
    });

    samples.Send(MakeSample(kT, 3, "a"));
    int conn = srv.Accept();
    ASSERT_GE(conn, 0);
    std::vector<core::Observation> obs = DecodeAll(srv.ReadRecord(conn));
    ASSERT_EQ(obs.size(), 4u);  // three specimens and the metrics-sent counter
    std::map<std::string, double> m;
    for (const auto& o : obs) m[o.Name] = o.Value;
    EXPECT_EQ(m["agents.tw_es_query.metrics_sent.count"], 3);

    srv.Close();
    samples.Send(MakeSample(kT, 1, "b"));  // the broken connection fails the write
    ASSERT_TRUE(
        logs.WaitFor("error sending gob (2 obs 76 bytes) to aggregator: sent 0 bytes- write unix"));
    samples.Send(MakeSample(kT, 1, "c"));   // nobody listens: not logged within the minute
    samples.Send(MakeSample(kT, 1, "c2"));  // taken only once "c" is done (hand-over channel)
    EXPECT_EQ(logs.Count("error sending gob"), 1u);
    clock.Advance(std::chrono::seconds(61));
    samples.Send(MakeSample(kT, 1, "d"));  // ... but after it
    ASSERT_TRUE(logs.WaitFor("sent 0 bytes- UnixClient.Write: cannot connect"));
    EXPECT_EQ(logs.Count("error sending gob"), 2u);

    // Back again: the next write dials anew. A sample still on its way while
    // the listener restarts may come first; "e" must follow.
    srv.Open();
    samples.Send(MakeSample(kT, 2, "e"));
    conn = srv.Accept();
    ASSERT_GE(conn, 0);
    bool found = false, d_arrived = false;
    std::map<std::string, double> e;
    for (int i = 0; i < 3 && !found; ++i) {
      std::vector<core::Observation> rec = DecodeAll(srv.ReadRecord(conn));
      for (const auto& o : rec) {
        found |= o.Name == "e.1";
        d_arrived |= o.Name == "d.0";
      }
      if (found)
        for (const auto& o : rec) e[o.Name] = o.Value;
    }
    ASSERT_TRUE(found);
    // The aggregator learns what it missed: the records of b, c, c2, and of
    // d unless d was the sample that came first.
    EXPECT_EQ(e["agents.tw_es_query.aggregator.records_dropped.tput"], d_arrived ? 3 : 4);
    EXPECT_EQ(e["agents.tw_es_query.metrics_sent.count"], 3);
    samples.Close();
  }
  EXPECT_EQ(done.Recv(), true);
}

TEST(StreamSenderTest, LargeSampleUsesStreamSizedRecords) {
  TempDir dir;
  std::string path = dir.File("agg.sock");
  UnixListener srv(path);
  core::Chan<core::Sample> samples(1);
  samples.Send(MakeSample(kT, 700, "many"));  // ~16 bytes per entry: two records
  samples.Close();
  SendGobsToAggregator(&samples, nullptr, path, "", nullptr);
  int conn = srv.Accept();
  ASSERT_GE(conn, 0);
  Bytes r1 = srv.ReadRecord(conn);
  Bytes r2 = srv.ReadRecord(conn);
  EXPECT_LE(r1.size(), kStreamBufferSize);
  EXPECT_GT(r1.size(), kStreamBufferSize - 30);
  EXPECT_EQ(DecodeAll(r1).size() + DecodeAll(r2).size(), 700u);
  EXPECT_TRUE(srv.SeesEof(conn));
}

TEST(TextSenderTest, BatchesLinesNearTheDatagramSize) {
  UdpReceiver rx;
  core::Chan<core::Sample> samples(2);
  // Seven lines of exactly 100 bytes: "<96-byte name> 1 c".
  core::Sample s;
  s.Timestamp = kT;
  for (int i = 0; i < 7; ++i)
    s.Set("n" + std::to_string(i) + std::string(94, 'x'), 1, core::kTypeCount);
  samples.Send(s);
  samples.Send(core::Sample{42, kT, {}});  // empty: nothing at all
  samples.Close();
  SendToAggregator(&samples, nullptr, rx.Address(), "", nullptr);

  // Five lines with line feeds make 505 bytes; the sixth brings it to 605
  // and ends the datagram without a line feed.
  auto d1 = rx.Recv();
  ASSERT_TRUE(d1.has_value());
  EXPECT_EQ(d1->size(), 605u);
  EXPECT_NE(d1->back(), '\n');
  auto d2 = rx.Recv();
  ASSERT_TRUE(d2.has_value());
  EXPECT_EQ(d2->size(), 101u);
  EXPECT_EQ(d2->back(), '\n');
  EXPECT_FALSE(rx.Recv(milliseconds(100)).has_value());

  std::vector<core::Observation> obs;
  std::vector<std::string> errors;
  DecodeTextDatagram(
      std::string(d1->begin(), d1->end()) + "\n" + std::string(d2->begin(), d2->end()), kT, &obs,
      &errors);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(obs.size(), 7u);
}

TEST(TextSenderTest, AddsCounterAndLogsSendErrorsOncePerMinute) {
  LogCapture logs;
  core::ManualClock clock;
  core::Chan<core::Sample> samples(400);
  static const log::Logger logger;
  SenderOptions opts;
  opts.clock = &clock;
  // Sending to the broadcast address without permission fails every write.
  auto client = NewClient("udp4", "255.255.255.255:9");
  ASSERT_TRUE(client.ok());
  {
    LoopRunner run(samples,
                   [&] { sendToAggregatorText(**client, samples, "tw-es-query", &logger, opts); });
    samples.Send(MakeSample(kT, 1, "a"));
    ASSERT_TRUE(logs.WaitFor("error sending message to aggregator: write udp 255.255.255.255:9"));
    samples.Send(MakeSample(kT, 1, "b"));
    samples.Send(MakeSample(kT, 1, "c"));
    while (samples.Len() > 0) std::this_thread::sleep_for(milliseconds(1));
    clock.Advance(std::chrono::seconds(61));
    samples.Send(MakeSample(kT, 1, "d"));
    ASSERT_TRUE(logs.WaitFor("error sending message to aggregator", 2));
    samples.Close();
  }
  EXPECT_EQ(logs.Count("error sending message to aggregator"), 2u);

  // The counter line, through the in-memory client.
  core::Chan<core::Sample> one(1);
  one.Send(MakeSample(kT, 2, "z", 0));
  one.Close();
  SendToAggregator(&one, nullptr, std::string(kDummyAddress), "tw-es-query", nullptr);
  EXPECT_THAT(DummyBuffer(), HasSubstr("agents.tw_es_query.metrics_sent.count 2 c\n"));
  EXPECT_THAT(DummyBuffer(), HasSubstr("z.1 1 c\n"));
}

TEST(TextSenderTest, RefusesStreamClients) {
  TempDir dir;
  auto client = NewClient("auto", dir.File("agg.sock"));
  ASSERT_TRUE(client.ok());
  core::Chan<core::Sample> samples(1);
  try {
    sendToAggregatorText(**client, samples, "", nullptr, SenderOptions{});
    FAIL() << "no fault";
  } catch (const Fault& f) {
    EXPECT_STREQ(f.what(), "plain over unix socket not yet supported");
  }
}

TEST(SenderTest, UnusableUriWithoutLoggerStopsTheTaskAndSignalsDone) {
  core::Chan<core::Sample> samples(1);
  core::Chan<bool> done(1);
  try {
    SendGobsToAggregator(&samples, &done, "127.0.0.1", "", nullptr);
    FAIL() << "no fault";
  } catch (const Fault& f) {
    EXPECT_STREQ(f.what(), "unable to create client");
  }
  EXPECT_EQ(done.Recv(), true);
}

}  // namespace
}  // namespace agent::aggregator
