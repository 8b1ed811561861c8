#include "query/pipeline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "capture/eof.h"
#include "core/task.h"
#include "log/log.h"
#include "query/digest_level.h"
#include "sniffer/log_capture.h"

namespace agent::query {
namespace {

using ::testing::HasSubstr;

using namespace std::chrono_literals;

// Whole seconds, so a sample's Timestamp can be compared exactly with 1500000000.
const core::WallTime kTick = core::WallTime(std::chrono::seconds(1500000000));

// Only the id is set, because the fan-out tests compare nothing else.
std::shared_ptr<const QueryEvent> Event(uint64_t id) {
  auto e = std::make_shared<QueryEventRecord>();
  e->query_id = id;
  return e;
}

// Captures log lines so tests can count them.
class LogCapture : public log::Output {
 public:
  // The caller keeps ownership of the vector, which must outlive this output. Write takes no lock,
  // so the test reads the lines only after joining the tasks and putting the old output back.
  explicit LogCapture(std::vector<std::string>* lines) : lines_(lines) {}
  absl::Status Write(std::string_view b) override {
    lines_->emplace_back(b);
    return absl::OkStatus();
  }

 private:
  std::vector<std::string>* lines_;
};

std::vector<QueryEventPtr> Events(uint64_t from, uint64_t to) {
  std::vector<QueryEventPtr> v;
  for (uint64_t i = from; i <= to; ++i) v.push_back(Event(i));
  return v;
}

std::vector<uint64_t> Drain(QueryEventChan& ch) {
  std::vector<uint64_t> ids;
  while (auto e = ch.Recv()) ids.push_back((*e)->QueryID());
  return ids;
}

TEST(FanOutTest, DroppingChannelKeepsWhatFitsAndLogsTheCount) {
  std::vector<std::string> lines;
  log::SetLevel(log::DEBUG);
  auto old = log::SetOutput(std::make_unique<LogCapture>(&lines));
  FanOut f(4, /*blocking=*/false);
  EXPECT_FALSE(f.Blocking());
  // The sampler never reads: it keeps the first 4 of 10 (the batches
  // passed on are emptied either way), the other 6 are dropped.
  for (auto [from, to] : {std::pair<uint64_t, uint64_t>{1, 3}, {4, 7}, {8, 10}}) {
    std::vector<QueryEventPtr> batch = Events(from, to);
    f.Pass(&batch);
    EXPECT_TRUE(batch.empty());
  }
  std::weak_ptr<const QueryEvent> dropped_one;
  {
    std::vector<QueryEventPtr> batch = Events(11, 11);
    dropped_one = batch[0];
    f.Pass(&batch);
  }
  EXPECT_TRUE(dropped_one.expired());  // a dropped event is freed, not held
  f.Close();
  f.Close();  // once is enough; again does nothing
  std::vector<QueryEventPtr> late = Events(12, 12);
  f.Pass(&late);  // after the close: dropped, no fault
  EXPECT_TRUE(late.empty());
  log::SetOutput(std::move(old));
  log::SetLevel(log::INFO);
  EXPECT_EQ(Drain(f.Second()), (std::vector<uint64_t>{1, 2, 3, 4}));
  // Said once per batch, with the number of events it lost.
  int dropped = 0;
  for (const auto& l : lines) {
    const size_t at = l.find("Fanout did not write ");
    if (at != std::string::npos) dropped += std::atoi(l.c_str() + at + 21);
  }
  EXPECT_EQ(dropped, 7);
}

TEST(FanOutTest, BlockingChannelWaitsForItsReaderAndLosesNothing) {
  FanOut f(4, /*blocking=*/true);
  std::vector<uint64_t> got;
  core::Task reader("sampler", [&] { got = Drain(f.Second()); });
  uint64_t next = 1;
  for (int b = 0; b < 50; ++b) {
    std::vector<QueryEventPtr> batch = Events(next, next + 6);  // larger than the channel
    next += 7;
    f.Pass(&batch);
  }
  f.Close();
  reader.Join();
  ASSERT_EQ(got.size(), 350u);
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], i + 1);
}

// Runs a sampler on its own task; ticks are sent by hand.
template <typename C>
void WaitDrained(C& ch) {
  // The sampler counts a value before it selects again, so once the input is
  // empty the next tick sees every value sent before it.
  while (ch.Len() > 0) std::this_thread::sleep_for(1ms);
}

// Holds the test's ends of a sampler's channels. The tick channel has no buffer, so a tick is
// handed over only when the sampler is ready for it, while stats has room for samples the test has
// not read yet.
struct SamplerHarness {
  TickChan ticks{0};
  StatsChan stats{16};
  // Declared last, so it is destroyed before the channels its task works on.
  core::Task task;
  template <typename C>
  core::Sample TickAfter(C& input) {
    WaitDrained(input);
    return Tick();
  }
  // Blocks until a sample arrives, so it suits only ticks that produce one; tests of dry runs,
  // errors and EOF send to the tick channel directly. A closed stats channel is recorded as a
  // failure and gives an empty sample instead of reading an empty optional.
  core::Sample Tick() {
    ticks.Send(kTick);
    auto s = stats.Recv();
    EXPECT_TRUE(s.has_value());
    return s ? *s : core::Sample{};
  }
};

// A missing name records a failure and gives -1. Since -1 can also be a real value, as in the
// sniffer test, the recorded failure is what tells the two apart.
double Value(const core::Sample& s, const std::string& name) {
  auto it = s.Points.find(name);
  EXPECT_NE(it, s.Points.end()) << name;
  return it == s.Points.end() ? -1 : it->second.Value;
}

TEST(TrackSamplesDigestsTest, ReportsRunningTotalsEverySecondAndWarnsOnUnknownCode) {
  core::ManualClock clock;
  core::Chan<uint8_t> states(16);
  SamplerHarness h;
  TrackOptions opts;
  opts.agent_label = "tw_es_query";
  opts.host_id = 42;
  opts.clock = &clock;
  // A null creator is enough here: this label has no digest level, and without one no event is
  // sent.
  h.task = core::Go("Track", [&] { TrackSamplesDigests(nullptr, states, h.ticks, h.stats, opts); });
  core::Sample s = h.Tick();
  EXPECT_EQ(s.Host, 42u);
  EXPECT_EQ(s.Timestamp, 1500000000u);
  EXPECT_EQ(s.Points.size(), 9u);
  EXPECT_EQ(Value(s, "agents.tw_es_query.samples_sent.tput"), 0);
  EXPECT_EQ(Value(s, "agents.tw_es_query.digests.avg_tput"), 0);
  states.Send(DigestSent);
  states.Send(DigestSent);
  states.Send(SampleDropped);
  states.Send(9);  // unknown: counted nowhere
  s = h.TickAfter(states);
  EXPECT_EQ(Value(s, "agents.tw_es_query.digests_sent.tput"), 2);
  EXPECT_EQ(s.Points.at("agents.tw_es_query.digests_sent.tput").Type, 'd');
  EXPECT_EQ(Value(s, "agents.tw_es_query.samples_dropped.tput"), 1);
  s = h.Tick();  // totals are never reset
  EXPECT_EQ(Value(s, "agents.tw_es_query.digests_sent.tput"), 2);
  // Closing the input is what stops the sampler; the join would wait forever without it.
  states.Close();
  h.task.Join();
}

// New digests at 20 a second, over the threshold of 10, on a manual clock:
// the detector declares a high rate after three bucket ends. With a digest
// level (a label that has one) the level is raised once with an API event and
// the detector starts again; without one (this agent's label) the high-rate
// specimen is reported every second while it lasts and no event is sent.
TEST(TrackSamplesDigestsTest, HighDigestRateRaisesTheLevelWithAnEventOnlyWhenThereIsALevel) {
  for (const std::string label : {"tw_mysql_query", "tw_es_query"}) {
    SCOPED_TRACE(label);
    DigestLevel* level = DigestLevelForLabel(label);
    // The level is looked up by label, not built here, so state left by earlier use has to be
    // cleared before the run and again after it.
    if (level != nullptr) level->Reset();
    core::ManualClock clock;
    core::Chan<uint8_t> states(64);
    SamplerHarness h;
    TrackOptions opts;
    opts.agent_label = label;
    opts.host_id = 5;
    opts.clock = &clock;
    std::vector<HighRateEvent> events;
    // The sampler's task gets this callback, which appends without a lock. The test looks at the
    // vector only after receiving a sample or joining the task.
    EventCreator create = [&](const HighRateEvent& e) {
      events.push_back(e);
      return absl::OkStatus();
    };
    h.task =
        core::Go("Track", [&] { TrackSamplesDigests(create, states, h.ticks, h.stats, opts); });
    const std::string high = "agents." + label + ".digests.high_rate";
    int first_high = 0, high_seconds = 0;
    size_t events_at_first_high = 0;
    for (int sec = 1; sec <= 900; ++sec) {
      for (int i = 0; i < 20; ++i) states.Send(DigestSent);
      // Empty the channel before moving the clock, so that the 20 codes are taken in the second
      // they belong to and not in the next one.
      WaitDrained(states);
      clock.Advance(1s);
      core::Sample s = h.TickAfter(states);
      if (s.Points.count(high)) {
        EXPECT_EQ(s.Points.at(high).Value, 1);
        EXPECT_EQ(s.Points.at(high).Type, 'g');
        ++high_seconds;
        if (first_high == 0) {
          first_high = sec;
          // Taken as soon as the sample has arrived, so a count of 1 shows that the creator ran
          // before the first high-rate sample reached the test.
          events_at_first_high = events.size();
          EXPECT_GE(Value(s, "agents." + label + ".digests.avg_tput"), 10);
        }
      }
    }
    states.Close();
    h.task.Join();
    ASSERT_GT(first_high, 0) << "never a high rate";
    // Five buckets of 90 seconds, 450 in all, leave room for a first bucket that begins part-way
    // through.
    EXPECT_LE(first_high, 5 * 90) << "three bucket ends over the threshold";
    if (level != nullptr) {
      // An assertion, because events[0] is read next. More than one event is allowed, as the
      // restarted detector can declare a high rate again.
      ASSERT_GE(events.size(), 1u);
      EXPECT_EQ(events_at_first_high, 1u) << "the event goes with the first high-rate second";
      const HighRateEvent& e = events[0];
      EXPECT_EQ(e.type, "High Distinct Query Rate");
      EXPECT_EQ(e.level, "warn");
      EXPECT_EQ(e.host, 5u);
      EXPECT_EQ(e.metric, "agents.tw_mysql_query.digests.avg_tput");
      EXPECT_NE(e.message.find("High distinct query rate detected at ~20.0 new queries / sec."),
                std::string::npos)
          << e.message;
      EXPECT_FALSE(e.id.empty());
      // A fresh detector needs three more bucket ends, so high seconds come
      // in separate runs rather than every second.
      EXPECT_LT(high_seconds, 900 - first_high);
      level->Reset();
    } else {
      EXPECT_TRUE(events.empty());
      // Counts both ends of the range: a first high second of 361 would give 540 high seconds, 361
      // to 900.
      EXPECT_EQ(high_seconds, 900 - first_high + 1) << "reported every second while it lasts";
    }
  }
}

TEST(SampleSnifferEventsTest, TotalsRepeatAndTrackedGoesNegative) {
  core::Chan<sniffer::ConnectionState> events(64);
  SamplerHarness h;
  // A process total of dropped events that was 5 when the task started.
  std::atomic<uint64_t> dropped{5};
  h.task = core::Go("Sniff", [&] {
    SampleSnifferEvents("tw_es_query", events, h.ticks, h.stats, 1, false,
                        [&] { return dropped.load(); });
  });
  events.Send(sniffer::ConnOpenedSyn);
  events.Send(sniffer::ConnClosedFin);
  events.Send(sniffer::ConnClosedRst);
  events.Send(sniffer::ConnEncrypted);
  core::Sample s = h.TickAfter(events);
  EXPECT_EQ(s.Points.size(), 11u);
  EXPECT_EQ(Value(s, "agents.tw_es_query.connections.open.syn.tput"), 1);
  EXPECT_EQ(Value(s, "agents.tw_es_query.connections.encrypted.tput"), 1);
  // Tracked is opened minus closed: one open and two closes give -1, with no clamp at zero. The
  // encrypted event does not change it.
  EXPECT_EQ(Value(s, "agents.tw_es_query.connections.tracked.count"), -1);
  // Drops are counted from the value found at the start, so 5 reads as 0 here and 8 reads as 3
  // after the addition below.
  EXPECT_EQ(Value(s, "agents.tw_es_query.connections.events_dropped.tput"), 0);
  dropped += 3;
  s = h.Tick();
  EXPECT_EQ(Value(s, "agents.tw_es_query.connections.close.fin.tput"), 1);
  EXPECT_EQ(Value(s, "agents.tw_es_query.connections.events_dropped.tput"), 3);
  events.Close();
  h.task.Join();
}

// Unlike the digest and connection totals, these figures start again after each sample.
TEST(SampleSynResponseEventsTest, ZeroDurationCountsOneMicrosecondAndResets) {
  core::Chan<core::Duration> d(64);
  SamplerHarness h;
  h.task = core::Go("Syn", [&] { SampleSynResponseEvents(d, h.ticks, h.stats, 1, false); });
  d.Send(0ns);
  d.Send(3ms);
  core::Sample s = h.TickAfter(d);
  EXPECT_EQ(Value(s, "host.connections.tput"), 2);
  // The zero duration is counted as 1 microsecond and 3 ms as 3000, which makes 3001.
  EXPECT_EQ(Value(s, "host.connections.time_us"), 3001);
  s = h.Tick();
  EXPECT_EQ(Value(s, "host.connections.tput"), 0);
  h.ticks.Close();
  h.task.Join();
}

TEST(SampleLoginFailureEventsTest, OtherCodesAndDoneOnClose) {
  auto ch = std::make_shared<LoginEventChan>(64);
  // The sampler is not passed this channel; it finds it through the shared slot, so the slot must
  // be filled before the task starts.
  SetLoginEvents(ch);
  core::Chan<bool> done(0);
  SamplerHarness h;
  h.task = core::Go("Login", [&] { SampleLoginFailureEvents(h.ticks, h.stats, 1, false, &done); });
  ch->Send(LoginBlocked);
  ch->Send(LoginFailed);
  ch->Send(7);
  core::Sample s = h.TickAfter(*ch);
  EXPECT_EQ(Value(s, "host.auth.blocked.tput"), 1);
  EXPECT_EQ(Value(s, "host.auth.failure.tput"), 1);
  EXPECT_EQ(Value(s, "host.auth.other.tput"), 1);
  ch->Close();
  // Blocks until the sampler closes done, which it does once the login channel is closed. The slot
  // is then empty again, as the last check shows.
  EXPECT_EQ(done.Recv(), std::nullopt);
  h.task.Join();
  EXPECT_EQ(LoginEvents(), nullptr);
}

// Uses its own channels because the harness's Tick would wait for a sample that a dry run does not
// send.
TEST(SamplerDryRunTest, ConsumesAndResetsButSendsNothing) {
  core::Chan<core::Duration> d(64);
  TickChan ticks(0);
  StatsChan stats(16);
  core::Task t("Syn", [&] { SampleSynResponseEvents(d, ticks, stats, 1, true); });
  d.Send(1ms);
  WaitDrained(d);
  ticks.Send(kTick);
  ticks.Send(kTick);
  ticks.Close();
  t.Join();
  EXPECT_EQ(stats.Len(), 0u);
  EXPECT_EQ(d.Len(), 0u);
}

TEST(SamplePacketStatsTest, NamesScalingAndEndOnEof) {
  // Selects the answer per tick: first a full set of counters, then an ordinary error, then EOF.
  int calls = 0;
  PacketStatsSource src;
  src.packet_stats = [&]() -> absl::StatusOr<capture::Stat> {
    ++calls;
    if (calls == 2) return absl::InternalError("busy");
    if (calls >= 3) return capture::EofError();
    capture::Stat st;
    st.Received = 10;
    st.Captured = 9;
    st.Dropped = 1;
    st.DecodeErr["ETHERNET_TRUNCATED"] = 2;
    st.ConnTracked = 3;
    return st;
  };
  src.global_stats = [] { return std::make_pair<uint64_t, uint64_t>(100, 200); };
  src.is_alive = [] { return true; };
  PacketStatsOptions opts;
  // The device name is lowercased and its dash becomes an underscore in metric names, giving
  // eth_0. The decode error's name keeps its capitals.
  opts.device = "Eth-0";
  opts.send_global_stats = true;
  opts.capture_subsampling = 2;
  opts.subsample_scaling = true;
  SamplerHarness h;
  h.task = core::Go("Pkt", [&] { SamplePacketStats(src, h.ticks, h.stats, opts); });
  core::Sample s = h.Tick();
  EXPECT_EQ(Value(s, "agents.all.libpcap.eth_0.packets_received.tput"), 10);
  EXPECT_EQ(Value(s, "agents.all.libpcap.eth_0.packets_decerr_ETHERNET_TRUNCATED.tput"), 2);
  EXPECT_EQ(Value(s, "agents.all.libpcap.eth_0.connections_tracked.count"), 3);
  // With these options the host byte counts are multiplied by four, 100 to 400 and 200 to 800,
  // while the packet count above stays at 10.
  EXPECT_EQ(Value(s, "host.status.bytes_received"), 400);
  EXPECT_EQ(Value(s, "host.status.bytes_sent"), 800);
  h.ticks.Send(kTick);  // error: skipped
  h.ticks.Send(kTick);  // EOF: the task ends
  // The tick channel is still open, so this join returns only because EOF ended the task.
  h.task.Join();
  EXPECT_EQ(h.stats.Len(), 0u);
}

// The log's capture-health lines: a summary a minute with the minute's
// differences (across the 32-bit wrap of libpcap's counters), and a warning
// as soon as drops grow, at most one a minute.
TEST(SamplePacketStatsTest, CaptureHealthInTheLog) {
  struct Step {
    int second;
    uint32_t received, dropped, ifdropped;
  };
  const uint32_t near_wrap = 0xffffff00u;
  const std::vector<Step> steps = {
      {0, near_wrap, 0, 0},        // baseline
      {1, near_wrap + 100, 0, 0},  // no drops: no warning
      {2, near_wrap + 200, 5, 0},  // first drops: warned at once
      {3, near_wrap + 250, 9, 1},  // more within the minute: no second warning
      {61, 400, 9, 1},             // a minute on: the summary, wrapped counter
      {63, 500, 20, 1},            // a minute after the first warning: warned again
  };
  size_t at = 0;
  PacketStatsSource src;
  src.packet_stats = [&]() -> absl::StatusOr<capture::Stat> {
    capture::Stat st;
    st.Received = steps[at].received;
    st.Captured = steps[at].received - steps[at].dropped;
    st.Dropped = steps[at].dropped;
    st.IfDropped = steps[at].ifdropped;
    st.ConnTracked = 7;
    st.ConnOpened = 1000 + 10 * at;  // the minute's line gives differences
    st.ConnClosed = 990 + 9 * at;
    return st;
  };
  PacketStatsOptions opts;
  opts.device = "lo";
  testing::Captured log;
  SamplerHarness h;
  h.task = core::Go("Pkt", [&] { SamplePacketStats(src, h.ticks, h.stats, opts); });
  std::vector<size_t> warnings_after;
  for (at = 0; at < steps.size(); ++at) {
    h.ticks.Send(kTick + std::chrono::seconds(steps[at].second));
    ASSERT_TRUE(h.stats.Recv().has_value());
    std::string text = log.text();
    size_t n = 0;
    for (size_t p = text.find("[WARN]"); p != std::string::npos; p = text.find("[WARN]", p + 1)) {
      ++n;
    }
    warnings_after.push_back(n);
  }
  h.ticks.Close();
  h.task.Join();
  EXPECT_EQ(warnings_after, (std::vector<size_t>{0, 0, 1, 1, 1, 2}));
  const std::string text = log.text();
  EXPECT_THAT(text, HasSubstr("capture on lo dropped 5 packets (5 by the kernel, 0 by the "
                              "interface) since capture started"));
  EXPECT_THAT(text, HasSubstr("capture on lo dropped 16 packets (20 by the kernel, 1 by the "
                              "interface) since the last warning"));
  EXPECT_THAT(text, HasSubstr("capture on lo in the last minute: 656 packets received, 647 "
                              "captured, 9 dropped by the kernel, 1 by the interface, 0 decode "
                              "errors; 40 connections opened, 36 closed, 7 tracked"));
}

// One device's sampler also reports the decoders' process totals: counters
// since it started, the held bytes as they are, and a minute's line.
TEST(SamplePacketStatsTest, DecoderTotalsAsMetricsAndInTheLog) {
  DecoderStats now;
  now.exchanges = 1000;  // before the sampler started: not reported
  now.skipped_bytes = 50;
  now.held_bytes = 4096;
  PacketStatsSource src;
  src.packet_stats = []() -> absl::StatusOr<capture::Stat> { return capture::Stat{}; };
  src.decoder_stats = [&] { return now; };
  PacketStatsOptions opts;
  opts.device = "lo";
  opts.agent_label = "tw_es_query";
  testing::Captured log;
  SamplerHarness h;
  h.task = core::Go("Pkt", [&] { SamplePacketStats(src, h.ticks, h.stats, opts); });
  core::Sample s = h.Tick();
  EXPECT_EQ(Value(s, "agents.tw_es_query.decoder.exchanges.tput"), 0);
  EXPECT_EQ(Value(s, "agents.tw_es_query.decoder.held_bytes.count"), 4096);

  // Everything the ticks read is set before the tick is sent.
  now.exchanges = 1250;
  now.skipped_requests = 3;
  now.skipped_responses = 2;
  now.skipped_bytes = 950;
  now.resyncs = 4;
  now.not_http = 1;
  now.encrypted = 6;
  now.events_dropped = 5;
  now.held_bytes = 128;
  h.ticks.Send(kTick + std::chrono::seconds(61));
  auto got = h.stats.Recv();
  ASSERT_TRUE(got.has_value());
  const std::pair<const char*, double> want[] = {
      {"exchanges.tput", 250},     {"skipped_requests.tput", 3}, {"skipped_responses.tput", 2},
      {"skipped_bytes.tput", 900}, {"resyncs.tput", 4},          {"not_http.tput", 1},
      {"encrypted.tput", 6},       {"events_dropped.tput", 5},   {"held_bytes.count", 128},
  };
  for (const auto& [name, v] : want) {
    EXPECT_EQ(Value(*got, std::string("agents.tw_es_query.decoder.") + name), v) << name;
  }
  h.ticks.Close();
  h.task.Join();
  EXPECT_THAT(log.text(), HasSubstr("decoder in the last minute: 250 exchanges, 3 requests and 2 "
                                    "answers skipped (900 bytes), 4 resyncs, 1 connections not "
                                    "HTTP, 6 encrypted; 128 bytes held"));

  // The other devices' samplers leave them out.
  PacketStatsSource plain;
  plain.packet_stats = []() -> absl::StatusOr<capture::Stat> { return capture::Stat{}; };
  SamplerHarness h2;
  h2.task = core::Go("Pkt2", [&] { SamplePacketStats(plain, h2.ticks, h2.stats, opts); });
  s = h2.Tick();
  for (const auto& point : s.Points) {
    EXPECT_EQ(point.first.find(".decoder."), std::string::npos) << point.first;
  }
  h2.ticks.Close();
  h2.task.Join();
}

}  // namespace
}  // namespace agent::query
