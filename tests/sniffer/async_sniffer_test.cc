// The three capture modes, the asynchronous flush back-off, decoder faults
// and statistics read while capturing. Run under TSan as well.
#include <algorithm>
#include <atomic>
#include <latch>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sniffer/sniffer_fixture.h"

namespace agent::sniffer::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Complete messages end with "."; anything shorter waits for more.
CallLog::Policy DotTerminated() {
  return [](bool, const std::string& d) {
    return !d.empty() && d.back() == '.' ? DecoderDone : DecoderNeedMore;
  };
}

// Many interleaved keep-alive connections whose messages span several
// segments, with some segments reordered or sent twice, a few connections
// closed by FIN or RST and one whose request never completes.
std::vector<Segment> MixedTraffic(int connections, uint32_t seed) {
  std::mt19937 rnd(seed);
  std::vector<std::vector<Segment>> per_conn;
  for (int i = 0; i < connections; ++i) {
    Conversation c(Client(static_cast<uint8_t>(1 + i % 250), static_cast<uint16_t>(20000 + i)),
                   Server(), 1000 + i * 7919, 900000 + i * 104729);
    std::vector<Segment> s;
    int64_t t = kT0 + i * kMs;
    if (i % 3 == 0) {
      s.push_back(c.Syn(t));
      s.push_back(c.SynAck(t + 1));
      s.push_back(c.ClientAck(t + 2));
    }
    int exchanges = 1 + static_cast<int>(rnd() % 3);
    for (int x = 0; x < exchanges; ++x) {
      std::vector<Segment> msg;
      int req_parts = 1 + static_cast<int>(rnd() % 4);
      for (int p = 0; p < req_parts; ++p) {
        std::string body = "q" + std::to_string(i) + "." + std::to_string(x) + "/" +
                           std::to_string(p) + std::string(rnd() % 40, 'x');
        if (p == req_parts - 1) body += ".";
        msg.push_back(c.Req(t, body));
      }
      if (msg.size() > 2 && rnd() % 3 == 0) std::swap(msg[1], msg[2]);
      if (rnd() % 4 == 0) msg.push_back(msg[0]);  // retransmission
      s.insert(s.end(), msg.begin(), msg.end());
      if (i == 7 && x == exchanges - 1) break;  // request without response
      int rsp_parts = 1 + static_cast<int>(rnd() % 5);
      for (int p = 0; p < rsp_parts; ++p) {
        std::string body = "r" + std::to_string(i) + "." + std::to_string(x) + "/" +
                           std::to_string(p) + std::string(rnd() % 200, 'y');
        if (p == rsp_parts - 1) body += ".";
        s.push_back(c.Rsp(t, body));
      }
      if (rnd() % 2 == 0) s.push_back(c.ClientAck(t));
    }
    if (i % 5 == 1) s.push_back(c.Fin(t, i % 2 == 0));
    if (i % 11 == 2) s.push_back(c.Rst(t, false));
    per_conn.push_back(std::move(s));
  }
  // Interleave: round-robin over connections with random bursts.
  std::vector<Segment> out;
  std::vector<size_t> pos(per_conn.size(), 0);
  size_t left = 0;
  for (auto& v : per_conn) left += v.size();
  int64_t t = kT0;
  while (left > 0) {
    size_t i = rnd() % per_conn.size();
    size_t burst = 1 + rnd() % 4;
    for (size_t k = 0; k < burst && pos[i] < per_conn[i].size(); ++k, --left) {
      Segment s = per_conn[i][pos[i]++];
      s.ts_us = t++;
      out.push_back(s);
    }
  }
  return out;
}

// Also with a decoder that takes no data: it is told only of the end, its
// SYN/ACK and the packets after its handshake stay on the capture thread,
// and its close waits for the record's release, in every mode.
TEST_F(SnifferTest, ThreeModesGiveTheSameDecoderCalls) {
  const std::vector<Segment> segs = MixedTraffic(60, 7);
  core::ManualClock never_moves;  // no flush timer may fire in this test
  for (const bool takes : {true, false}) {
    SCOPED_TRACE(takes ? "takes data" : "takes no data");
    std::vector<std::vector<std::vector<std::string>>> texts;
    std::vector<std::vector<ConnectionState>> events;
    for (CapSyncMode mode : {CapSync, CapAsync, CapAuto}) {
      SCOPED_TRACE(CapSyncModeName(mode));
      CallLog calls(DotTerminated());
      calls.SetTakesData(takes);
      RunResult r = Run(segs, &calls, {.mode = mode, .worker_clock = &never_moves});
      texts.push_back(calls.Texts());
      std::sort(r.events.begin(), r.events.end());
      events.push_back(r.events);
    }
    ASSERT_EQ(texts[0].size(), 60u);
    // Sanity: the traffic makes the decoder wait, reorder and flush; each
    // connection's decoder is cleared at its end.
    size_t no_reader = 0;
    for (const auto& conn : texts[0]) {
      no_reader += std::count(conn.begin(), conn.end(), "req:-");
      EXPECT_EQ(conn.back(), "clear");
    }
    if (takes) {
      EXPECT_GT(no_reader, 10u);
    } else {
      for (const auto& conn : texts[0]) EXPECT_THAT(conn, ElementsAre("clear"));
    }
    EXPECT_EQ(texts[1], texts[0]);
    EXPECT_EQ(texts[2], texts[0]);
    EXPECT_EQ(events[1], events[0]);
    EXPECT_EQ(events[2], events[0]);
  }
}

TEST_F(SnifferTest, AutoModeMovesAConnectionToTheWorkersOnlyWhenAPacketIsHeld) {
  Conversation a(Client(1), Server()), b(Client(2), Server());
  std::vector<Segment> segs = {a.Req(kT0, "complete."), a.Rsp(kT0 + 1, "ok."),
                               b.Req(kT0 + 2, "part "), b.Req(kT0 + 3, "two."),
                               b.Rsp(kT0 + 4, "ok.")};
  {
    CallLog calls(DotTerminated());
    std::string path = Path("auto1.pcap");
    ASSERT_TRUE(WriteCapture(path, {segs[0], segs[1]}));
    auto s = Open(path, &calls, {.mode = CapAuto});
    s->Run(10);
    EXPECT_EQ(s->async_switches(), 0);
  }
  {
    CallLog calls(DotTerminated());
    std::string path = Path("auto2.pcap");
    ASSERT_TRUE(WriteCapture(path, segs));
    auto s = Open(path, &calls, {.mode = CapAuto});
    s->Run(10);
    EXPECT_EQ(s->async_switches(), 1);  // b only
    EXPECT_THAT(calls.Texts()[1],
                ElementsAre("reset", "req:part ", "req:part two.", "req:-", "rsp:ok.", "clear"));
  }
}

// A request whose second segment is lost, followed by `behind` segments that
// wait behind the gap, on a connection of its own task; the flush timer runs
// on a clock the test moves.
class FlushBackoffTest : public SnifferTest {
 protected:
  void Start(int behind) {
    fifo_ = std::make_unique<FifoCapture>(Path("live.pcap"));
    sniffer_ = Open(fifo_->path(), &calls_,
                    {.mode = CapAsync, .worker_clock = &clock_, .worker_threads = 2});
    ASSERT_NE(sniffer_, nullptr);
    runner_ = core::Go("test-capture", [this] { sniffer_->Run(100); });
    Conversation& c = conv_;
    std::vector<Segment> segs;
    segs.push_back(c.Req(kT0, "A"));
    c.SkipClient(1);
    for (int i = 0; i < behind; ++i) segs.push_back(c.Req(kT0 + (i + 1) * kMs, "b"));
    fifo_->Write(segs);
    ASSERT_TRUE(WaitHandled(sniffer_.get(), segs.size()));
    sniffer_->WaitWorkersIdleForTest();
  }
  void TearDown() override {
    if (fifo_) fifo_->Close();
    if (runner_.joinable()) runner_.Join();
    sniffer_.reset();
    SnifferTest::TearDown();
  }
  // Moves the clock and lets due timers run; returns the calls since last time.
  std::vector<std::string> Advance(core::Duration d) {
    clock_.Advance(d);
    sniffer_->WaitWorkersIdleForTest();
    std::vector<std::string> all = calls_.Texts()[0];
    std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
    seen_ = all.size();
    return fresh;
  }

  core::ManualClock clock_;
  Conversation conv_{Client(1), Server()};
  CallLog calls_{[](bool, const std::string&) { return DecoderNeedMore; }};
  std::unique_ptr<FifoCapture> fifo_;
  std::unique_ptr<TcpConnectionSniffer> sniffer_;
  core::Task runner_;
  size_t seen_ = 0;
};

using std::chrono::milliseconds;

TEST_F(FlushBackoffTest, SeventeenPacketsBehindAGapAreSentWithoutForcing) {
  Start(17);
  EXPECT_THAT(Advance(milliseconds(0)), ElementsAre("reset", "req:A"));
  EXPECT_THAT(Advance(milliseconds(199)), IsEmpty());
  // The first wait ends with same-direction packets held: an unforced partial
  // send delivers the run before the gap, its end, then the rest.
  EXPECT_THAT(Advance(milliseconds(1)),
              ElementsAre("req:A", "req:-", "req:" + std::string(17, 'b')));
  // Something was delivered: the wait starts again at 200 ms and, with no
  // new packets, doubles up to the forced send after the 6.4 s wait.
  for (int w : {200, 400, 800, 1600, 3200}) {
    SCOPED_TRACE(w);
    EXPECT_THAT(Advance(milliseconds(w)), IsEmpty());
  }
  EXPECT_THAT(Advance(milliseconds(6399)), IsEmpty());
  EXPECT_THAT(Advance(milliseconds(1)), ElementsAre("req:" + std::string(17, 'b'), "req:-"));
  // Nothing is left and no timer runs any more.
  EXPECT_THAT(Advance(std::chrono::seconds(60)), IsEmpty());
}

TEST_F(FlushBackoffTest, SixteenPacketsBehindAGapWaitForTheForcedSend) {
  Start(16);
  EXPECT_THAT(Advance(milliseconds(0)), ElementsAre("reset", "req:A"));
  // Unforced attempt: 16 waiting is not enough, nothing is dropped.
  EXPECT_THAT(Advance(milliseconds(200)), ElementsAre("req:A"));
  for (int w : {400, 800, 1600, 3200}) {
    SCOPED_TRACE(w);
    EXPECT_THAT(Advance(milliseconds(w)), IsEmpty());
  }
  EXPECT_THAT(Advance(milliseconds(6399)), IsEmpty());
  // 12.6 s after the last packet: forced.
  EXPECT_THAT(Advance(milliseconds(1)),
              ElementsAre("req:A", "req:-", "req:" + std::string(16, 'b')));
  for (int w : {200, 400, 800, 1600, 3200}) {
    SCOPED_TRACE(w);
    EXPECT_THAT(Advance(milliseconds(w)), IsEmpty());
  }
  EXPECT_THAT(Advance(milliseconds(6400)), ElementsAre("req:" + std::string(16, 'b'), "req:-"));
}

TEST_F(FlushBackoffTest, APacketHeldInTheSameDirectionRestartsTheWait) {
  Start(3);
  EXPECT_THAT(Advance(milliseconds(0)), ElementsAre("reset", "req:A"));
  EXPECT_THAT(Advance(milliseconds(150)), IsEmpty());
  fifo_->Write({conv_.Req(kT0 + 5 * kMs, "c")});
  ASSERT_TRUE(WaitHandled(sniffer_.get(), 5));
  sniffer_->WaitWorkersIdleForTest();
  // The old deadline (200 ms) has passed, the new one (150 + 200) has not.
  EXPECT_THAT(Advance(milliseconds(100)), IsEmpty());
  // Same direction: an unforced attempt, which finds too few packets waiting.
  EXPECT_THAT(Advance(milliseconds(100)), ElementsAre("req:A"));
  // Then plain doubling until the forced send.
  for (int w : {400, 800, 1600, 3200}) EXPECT_THAT(Advance(milliseconds(w)), IsEmpty());
  EXPECT_THAT(Advance(milliseconds(6400)), ElementsAre("req:A", "req:-", "req:bbbc"));
}

TEST_F(FlushBackoffTest, AResponseEndsTheWait) {
  Start(3);
  EXPECT_THAT(Advance(milliseconds(0)), ElementsAre("reset", "req:A"));
  // The server answers before the gap is filled (acknowledging less than
  // was sent): the request is flushed at once and no timer is left.
  fifo_->Write({conv_.Raw(kT0 + 5 * kMs, false, 5000, 999, kAck | kPsh, "early answer")});
  ASSERT_TRUE(WaitHandled(sniffer_.get(), 5));
  EXPECT_THAT(Advance(milliseconds(0)),
              ElementsAre("req:A", "req:-", "req:bbb", "req:bbb", "req:-", "reset"));
  EXPECT_THAT(Advance(std::chrono::seconds(30)), IsEmpty());
}

TEST_F(SnifferTest, DecoderFaultInSynchronousModeStopsTheSniffer) {
  Conversation a(Client(1), Server()), b(Client(2), Server());
  CallLog calls([](bool, const std::string& d) -> DecoderResponse {
    if (d == "boom") throw Fault("decoder exploded");
    return DecoderDone;
  });
  std::vector<Segment> segs = {a.Req(kT0, "fine"), b.Req(kT0 + 1, "boom"),
                               a.Req(kT0 + 2, "never seen")};
  Run(segs, &calls);
  EXPECT_EQ(LinesContaining("TCP sniffer exiting with panic:").size(), 1u);
  EXPECT_THAT(LinesContaining("TCP sniffer exiting with panic:")[0],
              ::testing::HasSubstr("decoder exploded"));
  EXPECT_THAT(calls.Texts()[0], ElementsAre("reset", "req:fine", "clear"));
}

TEST_F(SnifferTest, DecoderFaultInAsynchronousModeDropsOnlyThatConnection) {
  Conversation a(Client(1), Server()), b(Client(2), Server());
  std::atomic<int> booms{0};
  CallLog calls([&](bool, const std::string& d) -> DecoderResponse {
    if (d == "boom" && booms.fetch_add(1) == 0) throw Fault("decoder exploded");
    return DecoderDone;
  });
  FifoCapture fifo(Path("async-fault.pcap"));
  auto s = Open(fifo.path(), &calls, {.mode = CapAsync});
  ASSERT_NE(s, nullptr);
  core::Task runner = core::Go("capture", [&] { s->Run(10); });
  fifo.Write({a.Req(kT0, "fine"), b.Req(kT0 + 1, "boom")});
  ASSERT_TRUE(WaitHandled(s.get(), 2));
  s->WaitWorkersIdleForTest();  // b's task has failed and left the table
  fifo.Write({a.Rsp(kT0 + 2, "ok"), b.Rsp(kT0 + 3, "lost"), a.Req(kT0 + 4, "more"),
              b.Req(kT0 + 5, "again")});
  fifo.Close();
  runner.Join();
  s.reset();
  RunResult r = Drain();
  EXPECT_EQ(LinesContaining("Recovered from panic:").size(), 1u);
  EXPECT_THAT(LinesContaining("TCP sniffer exiting with panic:"), IsEmpty());
  EXPECT_THAT(calls.Texts()[0],
              ElementsAre("reset", "req:fine", "rsp:ok", "reset", "req:more", "clear"));
  // b's connection left the table; its later packets opened a new one.
  ASSERT_EQ(calls.Connections(), 3);
  // The connection's task ends as usual: what is buffered is flushed.
  EXPECT_THAT(calls.Texts()[1], ElementsAre("reset", "req:boom", "req:boom", "req:-", "clear"));
  EXPECT_THAT(calls.Texts()[2], ElementsAre("reset", "req:again", "clear"));
  EXPECT_EQ(std::count(r.events.begin(), r.events.end(), ConnOpenedNoSyn), 3);
}

TEST_F(SnifferTest, AFaultInOneSnifferStopsTheOthers) {
  // The second sniffer reads a FIFO that stays open: only the fault of the
  // first one can end it.
  FifoCapture fifo(Path("endless.pcap"));
  CallLog calm;
  auto second = Open(fifo.path(), &calm, {});
  ASSERT_NE(second, nullptr);
  core::Task runner = core::Go("second", [&] { second->Run(10); });
  Conversation c(Client(1), Server());
  fifo.Write({c.Req(kT0, "q")});
  ASSERT_TRUE(WaitHandled(second.get(), 1));

  CallLog faulty([](bool, const std::string&) -> DecoderResponse { throw Fault("bad decoder"); });
  Conversation d(Client(2), Server());
  Run({d.Req(kT0, "x")}, &faulty);
  // A broken offline loop notices at its next frame.
  fifo.Write({c.Req(kT0 + 1, "r")});
  runner.Join();
  EXPECT_TRUE(capture::IsEof(second->GetPacketStats().status()));
  fifo.Close();
}

TEST_F(SnifferTest, StatisticsReadWhileCapturing) {
  std::vector<Segment> segs = MixedTraffic(300, 11);
  std::string path = Path("stats.pcap");
  ASSERT_TRUE(WriteCapture(path, segs));
  uint64_t want_to = 0, want_from = 0;
  for (const auto& s : segs) {
    bool to_server = s.dst.port == 9200;
    (to_server ? want_to : want_from) += 40 + s.payload.size();
  }
  auto [to0, from0] = TcpConnectionSniffer::GetGlobalStats();
  for (CapSyncMode mode : {CapSync, CapAsync}) {
    SCOPED_TRACE(CapSyncModeName(mode));
    CallLog calls(DotTerminated());
    auto s = Open(path, &calls, {.mode = mode, .max_conn = 64});
    ASSERT_NE(s, nullptr);
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    // Capture starts only once every reader has completed a read, so the
    // readers overlap the capture however late they are scheduled.
    std::latch started(2);
    std::vector<core::Task> readers;
    for (int i = 0; i < 2; ++i) {
      readers.push_back(core::Go("stats-reader", [&] {
        uint32_t last_captured = 0;
        uint64_t last_to = 0;
        bool first = true;
        while (first || !done.load()) {
          auto st = s->GetPacketStats();
          if (st.ok()) {
            EXPECT_GE(st->Captured, last_captured);
            EXPECT_LE(st->ConnTracked, 64u);
            last_captured = st->Captured;
          }
          auto [to, from] = TcpConnectionSniffer::GetGlobalStats();
          EXPECT_GE(to, last_to);
          last_to = to;
          reads.fetch_add(1);
          if (first) started.count_down();
          first = false;
        }
      }));
    }
    started.wait();
    s->Run(64);
    done.store(true);
    for (auto& r : readers) r.Join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_TRUE(capture::IsEof(s->GetPacketStats().status()));
  }
  auto [to1, from1] = TcpConnectionSniffer::GetGlobalStats();
  EXPECT_EQ(to1 - to0, 2 * want_to);
  EXPECT_EQ(from1 - from0, 2 * want_from);
}

}  // namespace
}  // namespace agent::sniffer::testing
