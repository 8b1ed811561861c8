// Connection tracking of TcpConnectionSniffer over generated captures: the
// bounded table, connection events, SYN-response times, byte totals.
#include <algorithm>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sniffer/conn_key.h"
#include "sniffer/sniffer_fixture.h"

namespace agent::sniffer::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Feeds generated captures to a packet sniffer and compares what comes out: connection events,
// SYN-response durations, decoder calls and process-wide counters. A test scripts its packets with
// Conversation, then either hands them to the fixture's Run or, when it needs its own channels,
// clock or bindings, writes the file and builds the sniffer itself. Results come back as a
// RunResult and as the calls a CallLog recorded through its decoder factory. Expected durations
// are differences between capture timestamps, so they don't depend on how fast the test runs.
// Frames are written in vector order, which is why tests that interleave many connections sort by
// time first. The key test at the start stands apart and needs no capture.
TEST(ConnectionKeyTest, Ipv4AndIpv6Keys) {
  // 10.0.0.1 as the packet record holds it: first octet in the low byte.
  EXPECT_EQ(KeyFromWords(0x0100000a, 0, 0, 0, true, 9200), (uint64_t{0x0100000a} << 16) | 9200);
  // The same address in network byte order: 10 is the first byte and becomes the low byte of the
  // word, so both forms must lead to one key.
  const uint8_t v4[4] = {10, 0, 0, 1};
  EXPECT_EQ(KeyFromBytes(v4, 4, 9200), KeyFromWords(0x0100000a, 0, 0, 0, true, 9200));

  uint8_t b[16];
  for (int i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(i + 1);
  // Bytes 1..16: b0^b6^b10 = 1^7^11, ..., b4^(b6+b7)^b14 = 5^(7+8)^15, b5^(b8+b9)^b15 =
  // 6^(9+10)^16.
  uint64_t want = uint64_t(1 ^ 7 ^ 11) << 40 | uint64_t(2 ^ 8 ^ 12) << 32 |
                  uint64_t(3 ^ 9 ^ 13) << 24 | uint64_t(4 ^ 10 ^ 14) << 16 |
                  uint64_t(5 ^ 15 ^ 15) << 8 | uint64_t(6 ^ 19 ^ 16);
  // Worked out, the six bytes are 13, 6, 7, 0, 5 and 5, so the expected hash is 0x0d0607000505.
  EXPECT_EQ(Ipv6AddressHash48(b), want);
  // The shift binds tighter than the OR: the 48 hash bits move above the 16 port bits and together
  // fill the 64-bit key.
  EXPECT_EQ(KeyFromBytes(b, 16, 80), want << 16 | 80);
  // The words of the packet record give the same key as the bytes.
  uint32_t w[4];
  // Packs four bytes per word with the lowest address byte in the low bits, so w[0] is 0x04030201.
  // Going through shifts instead of memcpy gives the same words whatever the host's byte order.
  for (int i = 0; i < 4; ++i) {
    w[i] = uint32_t(b[4 * i]) | uint32_t(b[4 * i + 1]) << 8 | uint32_t(b[4 * i + 2]) << 16 |
           uint32_t(b[4 * i + 3]) << 24;
  }
  EXPECT_EQ(KeyFromWords(w[0], w[1], w[2], w[3], false, 80), want << 16 | 80);
  // Additions wrap at 256: 0xff + 0x02 = 0x01.
  uint8_t c[16] = {};
  // These two bytes are summed into the fifth hash byte, bits 8 to 15. The other inputs of that
  // byte, c[4] and c[14], stay zero, so the sum shows unchanged.
  c[6] = 0xff;
  c[7] = 0x02;
  // The mask leaves out the top hash bytes, which c[6] and c[7] also enter. Of the sum 0x101 only
  // 0x01 may remain.
  EXPECT_EQ(Ipv6AddressHash48(c) & 0xff00, uint64_t(0x01) << 8);
}

// With room for two connections, the third client forces one out, and the victim shows whose entry
// was older. In the first row A's ACK at 3 ms makes it newer than B, used at 2 ms, so B goes. In
// the second row A was last refreshed by its response at 1 ms and the ACK changes nothing, so A
// goes.
TEST_F(SnifferTest, EvictsLeastRecentlyUsedAndOnlyAcksAfterARequestRefresh) {
  struct Row {
    const char* name;
    bool ack_after_response;  // A's pure ACK follows its response, not its request
    std::string evicted;
  };
  const Row rows[] = {
      {"ack after request refreshes", false, ClientText(2)},
      {"ack after response does not", true, ClientText(1)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Conversation a(Client(1), Server()), b(Client(2), Server()), c(Client(3), Server());
    std::vector<Segment> segs;
    segs.push_back(a.Req(kT0, "a1"));
    if (row.ack_after_response) segs.push_back(a.Rsp(kT0 + 1 * kMs, "r1"));
    segs.push_back(b.Req(kT0 + 2 * kMs, "b1"));
    segs.push_back(a.ClientAck(kT0 + 3 * kMs));
    segs.push_back(c.Req(kT0 + 4 * kMs, "c1"));
    CallLog calls;
    RunResult r = Run(segs, &calls, {.max_conn = 2});
    // Checked before the matcher below: two opens, the eviction, then the third open. The eviction
    // is reported ahead of the connection that caused it.
    ASSERT_EQ(r.events.size(), 4u);
    EXPECT_THAT(r.events,
                ElementsAre(ConnOpenedNoSyn, ConnOpenedNoSyn, ConnClosedLru, ConnOpenedNoSyn));
    // The evicted connection is released first; the rest when the capture ends.
    ASSERT_FALSE(calls.ClosedOrigins().empty());
    EXPECT_EQ(calls.ClosedOrigins()[0], row.evicted);
  }
}

// Fifty clients send one request apiece into a table of 8, so 50 - 8 = 42 connections must be
// evicted.
TEST_F(SnifferTest, EvictionKeepsTableBoundedUnderManyClients) {
  std::vector<Segment> segs;
  for (int i = 0; i < 50; ++i) {
    Conversation c(Client(static_cast<uint8_t>(1 + i % 200), static_cast<uint16_t>(30000 + i)),
                   Server());
    segs.push_back(c.Req(kT0 + i * kMs, "q"));
  }
  CallLog calls;
  RunResult r = Run(segs, &calls, {.max_conn = 8});
  int lru = 0;
  for (auto e : r.events) lru += e == ConnClosedLru;
  EXPECT_EQ(lru, 42);
  // Oldest first: the first 42 clients were evicted in arrival order.
  std::vector<std::string> closed = calls.ClosedOrigins();
  // Not an equality, because connections still in the table are released too when the capture
  // ends, after the 42 evicted ones.
  ASSERT_GE(closed.size(), 42u);
  for (int i = 0; i < 42; ++i) {
    // The address needs no modulo here: i stays below 42, so 1 + i equals the 1 + i % 200 used
    // when the segments were built.
    EXPECT_EQ(closed[i], ClientText(static_cast<uint8_t>(1 + i), static_cast<uint16_t>(30000 + i)));
  }
}

TEST_F(SnifferTest, ConnectionEvents) {
  struct Row {
    const char* name;
    // A function rather than a ready list, because the segments must come from the Conversation
    // created afresh for the row, whose sequence numbers move as they are made.
    std::function<std::vector<Segment>(Conversation&)> segs;
    std::vector<ConnectionState> events;
    int connections;
  };
  const Row rows[] = {
      {"server payload of an untracked connection is ignored",
       [](Conversation& c) { return std::vector<Segment>{c.Rsp(kT0, "late")}; },
       {},
       0},
      {"client SYN opens",
       [](Conversation& c) { return std::vector<Segment>{c.Syn(kT0)}; },
       {ConnOpenedSyn},
       1},
      {"SYN/ACK of an untracked connection opens without SYN",
       [](Conversation& c) { return std::vector<Segment>{c.SynAck(kT0)}; },
       {ConnOpenedNoSyn},
       1},
      {"client FIN closes",
       [](Conversation& c) {
         // Elements of a braced list are evaluated left to right, so Req advances the client's
         // number before Fin reads it: the request has sequence number 1000 and the FIN 1001.
         return std::vector<Segment>{c.Req(kT0, "q"), c.Fin(kT0 + 1, true)};
       },
       {ConnOpenedNoSyn, ConnClosedFin},
       1},
      {"server FIN closes",
       [](Conversation& c) {
         return std::vector<Segment>{c.Req(kT0, "q"), c.Fin(kT0 + 1, false)};
       },
       {ConnOpenedNoSyn, ConnClosedFin},
       1},
      {"FIN+RST counts as FIN",
       [](Conversation& c) {
         // The extra flag puts FIN, RST and ACK in a single segment, and exactly one closing event
         // may follow, the FIN one.
         return std::vector<Segment>{c.Req(kT0, "q"), c.Fin(kT0 + 1, true, kRst)};
       },
       {ConnOpenedNoSyn, ConnClosedFin},
       1},
      {"RST closes",
       [](Conversation& c) {
         return std::vector<Segment>{c.Req(kT0, "q"), c.Rst(kT0 + 1, false)};
       },
       {ConnOpenedNoSyn, ConnClosedRst},
       1},
      {"FIN of an untracked connection sends nothing",
       [](Conversation& c) { return std::vector<Segment>{c.Fin(kT0, true)}; },
       {},
       0},
      {"a request after FIN opens a new connection",
       [](Conversation& c) {
         // The last request uses the same addresses and ports as the closed connection. It must
         // find no entry left from before and so opens a second one, without a SYN.
         return std::vector<Segment>{c.Req(kT0, "q"), c.Fin(kT0 + 1, true), c.Req(kT0 + 2, "p")};
       },
       {ConnOpenedNoSyn, ConnClosedFin, ConnOpenedNoSyn},
       2},
      {"pure ACK of an untracked connection is ignored",
       [](Conversation& c) { return std::vector<Segment>{c.ClientAck(kT0)}; },
       {},
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Conversation c(Client(1), Server());
    CallLog calls;
    RunResult r = Run(row.segs(c), &calls);
    EXPECT_THAT(r.events, ElementsAreArray(row.events));
    EXPECT_EQ(calls.Connections(), row.connections);
  }
}

// Events and SYN-response times leave the capture thread in batches. With
// the agent's small channels and a consumer that falls behind now and then,
// every one still arrives, in the order of the packets, as with a channel
// that never fills.
TEST_F(SnifferTest, EventsThroughSmallChannelsArriveCompleteAndInOrder) {
  std::vector<Segment> segs;
  for (int i = 0; i < 300; ++i) {
    // Address octets repeat after 200 clients, but the port differs for every i, so there are 300
    // distinct connections.
    Conversation c(Client(static_cast<uint8_t>(1 + i % 200), static_cast<uint16_t>(20000 + i)),
                   Server());
    const int64_t t = kT0 + i * kMs;  // about eight open at once
    segs.push_back(c.Syn(t));
    segs.push_back(c.SynAck(t + kMs));
    segs.push_back(c.ClientAck(t + kMs));
    segs.push_back(c.Req(t + 2 * kMs, "q"));
    // The answer comes 3, 4, 5 or 6 ms after the SYN in turn, so neighbouring durations differ and
    // a swapped order would show in the comparison.
    segs.push_back(c.Rsp(t + (3 + i % 4) * kMs, "r"));
    if (i % 3 == 0) {
      segs.push_back(c.Rst(t + 8 * kMs, false));
    } else {
      segs.push_back(c.Fin(t + 8 * kMs, true));
    }
  }
  // The sort has to be stable: a connection's SYN/ACK and the ACK that follows it share a
  // timestamp and must keep the order in which they were built.
  std::stable_sort(segs.begin(), segs.end(),
                   [](const Segment& a, const Segment& b) { return a.ts_us < b.ts_us; });
  CallLog reference_calls;
  // A connection lasts 8 ms and a new one starts every millisecond, so a bound of 5 forces
  // evictions in the reference run.
  RunResult want = Run(segs, &reference_calls, {.max_conn = 5});
  // These two checks make sure the reference holds evictions and more durations than a 64-entry
  // channel can take. Without them, the comparison at the end could pass on a capture that
  // exercises neither.
  ASSERT_GT(std::count(want.events.begin(), want.events.end(), ConnClosedLru), 10);
  ASSERT_GT(want.syn.size(), 100u);

  std::string path = Path("small-channels.pcap");
  ASSERT_TRUE(WriteCapture(path, segs));
  ConnectionEventChan events(64);
  SynResponseChan syn(64);
  CallLog calls;
  auto s = TcpConnectionSniffer::NewTcpDumpSniffer(
      path, "127.0.0.1:9200",
      {.syn_response = &syn, .connection_events = &events, .factory = calls.Factory()});
  ASSERT_TRUE(s.ok()) << s.status();
  RunResult got;
  // Both readers start before Run, since the capture yields more items than the channels hold.
  // Each task fills its own vector, and those are read only after the joins, so they need no lock.
  core::Task event_reader = core::Go("events", [&] {
    while (auto e = events.Recv()) {
      got.events.push_back(*e);
      // A 5 ms pause after every hundredth event lets the channel fill up behind the reader.
      if (got.events.size() % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  core::Task syn_reader = core::Go("syn", [&] {
    while (auto d = syn.Recv()) got.syn.push_back(*d);
  });
  (*s)->Run(5);
  // The order matters: the sniffer goes first so that nothing is left to send, closing the
  // channels then lets the Recv loops end, and the joins come before got is compared.
  s->reset();
  events.Close();
  syn.Close();
  event_reader.Join();
  syn_reader.Join();
  EXPECT_EQ(got.events, want.events);
  EXPECT_EQ(got.syn, want.syn);
}

// While capture reads come back full, events wait for kEventFlushInterval
// of the sniffer's clock instead of going out after every read. Each new
// connection notes how many events its consumer could already see.
TEST_F(SnifferTest, EventsOfFullReadsGoOutAtMostEveryFlushInterval) {
  std::vector<Segment> segs;
  for (int i = 0; i < 3000; ++i) {  // 18,000 frames: four full reads and a short one
    Conversation c(Client(static_cast<uint8_t>(1 + i % 200), static_cast<uint16_t>(20000 + i)),
                   Server());
    const int64_t t = kT0 + i * kMs;
    segs.push_back(c.Syn(t));
    segs.push_back(c.SynAck(t + kMs));
    segs.push_back(c.ClientAck(t + kMs));
    segs.push_back(c.Req(t + 2 * kMs, "q"));
    segs.push_back(c.Rsp(t + 3 * kMs, "r"));
    segs.push_back(c.Fin(t + 4 * kMs, true));
  }
  std::stable_sort(segs.begin(), segs.end(),
                   [](const Segment& a, const Segment& b) { return a.ts_us < b.ts_us; });
  const std::string path = Path("full-reads.pcap");
  ASSERT_TRUE(WriteCapture(path, segs));
  // Makes sure the capture spans more than four full reads. With fewer frames there might be no
  // full read after which events could be held back or sent.
  ASSERT_GT(segs.size(), 4u * capture::Pcap::kBatch);

  for (const bool clock_moves : {false, true}) {
    SCOPED_TRACE(clock_moves ? "the clock moves a second per connection" : "a frozen clock");
    // Time stands still for the sniffer's worker unless the factory below advances it, so the
    // result doesn't depend on the machine's speed.
    core::ManualClock clock;
    ConnectionEventChan events(1 << 16);  // batches never fill up on their own here
    CallLog calls;
    std::vector<size_t> seen;  // the channel's length at each new connection
    // Taken once, so that the lambda below can note the channel's length and then pass the request
    // on to the log's own factory. The lambda captures by reference; seen, clock, events and make
    // are declared before the sniffer and so outlive it.
    auto make = calls.Factory();
    auto s = TcpConnectionSniffer::NewTcpDumpSniffer(
        path, "127.0.0.1:9200",
        {.worker_clock = &clock, .connection_events = &events, .factory = [&] {
           // Nothing receives from this channel, so its length is the number of events delivered
           // so far. It is noted before the clock moves.
           seen.push_back(events.Len());
           if (clock_moves) clock.Advance(std::chrono::seconds(1));
           return make();
         }});
    ASSERT_TRUE(s.ok()) << s.status();
    (*s)->Run(100000);
    s->reset();
    ASSERT_EQ(seen.size(), 3000u);
    if (clock_moves) {
      // The last connection is opened near the end of the file, when earlier reads have long
      // passed and the clock has advanced by thousands of seconds.
      EXPECT_GT(seen.back(), 0u);  // delivered after the first full read
    } else {
      EXPECT_EQ(*std::max_element(seen.begin(), seen.end()), 0u);  // only after the last read
    }
    // With either clock, nothing held back may be lost: 3000 opens and 3000 closes.
    EXPECT_EQ(events.Len(), 6000u);  // opened and closed, each connection
  }
}

TEST_F(SnifferTest, FinDeliversBufferedRequestAndIsNotAssembled) {
  // The decoder keeps asking for more, so request bytes pile up: the second call receives
  // "part1part2" rather than just "part2".
  CallLog calls([](bool, const std::string&) { return DecoderNeedMore; });
  Conversation c(Client(1), Server());
  std::vector<Segment> segs = {c.Req(kT0, "part1"), c.Req(kT0 + kMs, "part2"),
                               c.Fin(kT0 + 2 * kMs, true)};
  Run(segs, &calls);
  // The FIN carries no payload, so it adds no text to the buffer. It leads to one last request
  // call, and then the connection is cleared.
  EXPECT_THAT(calls.Texts()[0],
              ElementsAre("reset", "req:part1", "req:part1part2", "req:-", "clear"));
}

// SYN at t, SYN/ACK, ACK, request, response at t + delay acknowledging the
// whole request, then a second exchange.
std::vector<Segment> Handshake(Conversation& c, int64_t t, int64_t delay) {
  // Callers rely on the positions: index 2 is the client's pure ACK, and the first five segments
  // end with the first answer. The delay counts from the SYN, not from the request, and must
  // exceed 2 ms to keep the segments in time order.
  std::vector<Segment> s;
  s.push_back(c.Syn(t));
  s.push_back(c.SynAck(t + 1 * kMs / 2));
  s.push_back(c.ClientAck(t + 1 * kMs));
  s.push_back(c.Req(t + 2 * kMs, "GET /"));
  s.push_back(c.Rsp(t + delay, "200 OK"));
  // The second exchange shows that a connection is measured once: no further duration may appear
  // for its answer.
  s.push_back(c.Req(t + delay + 10 * kMs, "GET /2"));
  s.push_back(c.Rsp(t + delay + 11 * kMs, "200 OK"));
  return s;
}

TEST_F(SnifferTest, SynResponseTime) {
  struct Row {
    const char* name;
    int64_t delay;
    std::vector<core::Duration> sent;
    bool logged;
  };
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  const Row rows[] = {
      {"3 ms, sent once", 3 * kMs, {milliseconds(3)}, false},
      {"just below 10 s is sent", 10 * kSec - 1, {microseconds(10 * kSec - 1)}, false},
      {"10 s is dropped", 10 * kSec, {}, false},
      {"11 s is dropped", 11 * kSec, {}, false},
      {"600 s is dropped quietly", 600 * kSec, {}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Conversation c(Client(1), Server());
    CallLog calls;
    // With a delay of 3 ms the answer comes 1 ms after the request, yet 3 ms is expected, because
    // the time runs from the SYN. The limit is exclusive: 9,999,999 microseconds are sent and
    // 10,000,000 are not.
    RunResult r = Run(Handshake(c, kT0, row.delay), &calls);
    EXPECT_THAT(r.syn, ElementsAreArray(row.sent));
    // A dropped duration leaves the connection event as it is. There is no FIN or RST, and the end
    // of the capture adds no closing event.
    EXPECT_THAT(r.events, ElementsAre(ConnOpenedSyn));
  }
  // Covers all rows together: even exactly 600 s must not be logged, while the 601 s used in a
  // later test is.
  EXPECT_THAT(LinesContaining("invalid latency"), IsEmpty());
}

// A decoder that takes no data (connection tracking only) is told only of
// its connection's end; once the handshake is measured the packets are
// tracked in the table alone. The SYN-response time, the events and the
// end are those of a decoder that takes data.
TEST_F(SnifferTest, ADecoderThatTakesNoDataIsToldOnlyOfTheEnd) {
  for (const bool takes : {true, false}) {
    // The SYN's and the SYN/ACK's calls, then the first exchange, which
    // measures the handshake.
    std::vector<std::string> first;
    if (takes) first = {"clear", "clear", "reset", "req:GET /", "rsp:200 OK"};
    SCOPED_TRACE(takes ? "takes data" : "takes no data");
    Conversation c(Client(1), Server());
    std::vector<Segment> segs = Handshake(c, kT0, 3 * kMs);
    // The handshake's segments end at 14 ms for a delay of 3 ms, so the third exchange at 20 ms
    // follows in time order.
    segs.push_back(c.Req(kT0 + 20 * kMs, "GET /3"));
    segs.push_back(c.Rsp(kT0 + 21 * kMs, "200 OK"));
    segs.push_back(c.Fin(kT0 + 22 * kMs, true));
    CallLog calls;
    calls.SetTakesData(takes);
    RunResult r = Run(segs, &calls);
    std::vector<std::string> want = first;
    if (takes) {
      for (const char* t :
           {"reset", "req:GET /2", "rsp:200 OK", "reset", "req:GET /3", "rsp:200 OK"}) {
        want.push_back(t);
      }
    }
    want.push_back("clear");
    // For the decoder that takes no data, the whole expected list is the single "clear" caused by
    // the FIN.
    EXPECT_THAT(calls.Texts()[0], ElementsAreArray(want));
    EXPECT_THAT(r.syn, ElementsAre(std::chrono::milliseconds(3)));
    EXPECT_THAT(r.events, ElementsAre(ConnOpenedSyn, ConnClosedFin));
    EXPECT_EQ(calls.ClosedOrigins().size(), 1u);
    // The answer that measures the handshake is the capture's last packet:
    // it is not left waiting for a next one.
    Conversation d(Client(2), Server());
    std::vector<Segment> upto_answer = Handshake(d, kT0, 4 * kMs);
    // Keeps SYN, SYN/ACK, ACK, request and first answer, so no later packet can trigger the
    // sending of the duration.
    upto_answer.resize(5);
    CallLog alone;
    alone.SetTakesData(takes);
    EXPECT_THAT(Run(upto_answer, &alone).syn, ElementsAre(std::chrono::milliseconds(4)));
  }
}

// The line also shows the time of the client's first pure ACK (a second
// one before the answer leaves it as it was).
TEST_F(SnifferTest, SynResponseAbove600SecondsIsLoggedOncePerProcess) {
  Conversation a(Client(1), Server()), b(Client(2), Server());
  std::vector<Segment> segs = Handshake(a, kT0, 601 * kSec);
  Segment second_ack = segs[2];
  // Moves the copy to 1.5 ms, between the first ACK at 1 ms and the request at 2 ms, which is
  // where it is inserted.
  second_ack.ts_us += kMs / 2;
  segs.insert(segs.begin() + 3, second_ack);
  // A second connection that also measures 601 s, so that the single expected line shows the
  // repeat being suppressed.
  std::vector<Segment> more = Handshake(b, kT0 + 1 * kSec, 601 * kSec);
  segs.insert(segs.end(), more.begin(), more.end());
  CallLog calls;
  RunResult r = Run(segs, &calls);
  EXPECT_THAT(r.syn, IsEmpty());
  const std::vector<std::string> lines = LinesContaining("invalid latency");
  ASSERT_EQ(lines.size(), 1u);
  // Capture times are in microseconds and the line shows nanoseconds, hence the factor 1000. The
  // expected value is the first ACK's 1 ms, not the copy's 1.5 ms.
  EXPECT_THAT(lines[0],
              ::testing::HasSubstr(" conn.ackTs=" + std::to_string((kT0 + kMs) * 1000) + " "));
}

TEST_F(SnifferTest, SynResponseEdges) {
  using std::chrono::milliseconds;
  struct Row {
    const char* name;
    std::function<std::vector<Segment>(Conversation&)> segs;
    std::vector<core::Duration> sent;
  };
  const Row rows[] = {
      {"a repeated SYN keeps the first time",
       [](Conversation& c) {
         std::vector<Segment> s;
         s.push_back(c.Syn(kT0));
         // A copy, because calling Syn again would advance the client's sequence number, whereas a
         // retransmitted SYN repeats it. The expected 1005 ms run from the first SYN; counted from
         // the copy they would be 5 ms.
         Segment again = s[0];
         again.ts_us = kT0 + 1000 * kMs;
         s.push_back(again);
         s.push_back(c.SynAck(kT0 + 1001 * kMs));
         s.push_back(c.ClientAck(kT0 + 1002 * kMs));
         s.push_back(c.Req(kT0 + 1003 * kMs, "q"));
         s.push_back(c.Rsp(kT0 + 1005 * kMs, "r"));
         return s;
       },
       {milliseconds(1005)}},
      {"a response that does not acknowledge the whole request ends the measurement",
       [](Conversation& c) {
         std::vector<Segment> s;
         s.push_back(c.Syn(kT0));
         s.push_back(c.SynAck(kT0 + 1 * kMs));
         s.push_back(c.Req(kT0 + 2 * kMs, "first"));
         // After the SYN and the five bytes of "first" the client stands at 1006, so this
         // acknowledges only up to 1004 and leaves two bytes open. Raw does not advance the
         // server's number.
         s.push_back(c.Raw(kT0 + 3 * kMs, false, c.sseq(), c.cseq() - 2, kAck, "early"));
         s.push_back(c.Req(kT0 + 4 * kMs, "second"));
         // This answer acknowledges everything, up to 1012, and still no duration is expected: the
         // earlier partial answer ended the measurement for good.
         s.push_back(c.Rsp(kT0 + 5 * kMs, "r"));
         return s;
       },
       {}},
      {"a server pure ACK leaves it open",
       [](Conversation& c) {
         std::vector<Segment> s;
         s.push_back(c.Syn(kT0));
         s.push_back(c.SynAck(kT0 + 1 * kMs));
         s.push_back(c.Req(kT0 + 2 * kMs, "q"));
         // Acknowledges the whole request but has no payload, so the time is taken at the answer:
         // 7 ms, not 3 ms.
         s.push_back(c.ServerAck(kT0 + 3 * kMs));
         s.push_back(c.Rsp(kT0 + 7 * kMs, "r"));
         return s;
       },
       {milliseconds(7)}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Conversation c(Client(1), Server());
    CallLog calls;
    RunResult r = Run(row.segs(c), &calls);
    EXPECT_THAT(r.syn, ElementsAreArray(row.sent));
  }
}

TEST_F(SnifferTest, ByteTotalsCountPayloadAndHeaders) {
  // The totals belong to the process and already include traffic from earlier tests, so only the
  // differences are checked.
  auto [to0, from0] = TcpConnectionSniffer::GetGlobalStats();
  Conversation c(Client(1), Server());
  std::vector<Segment> segs = {c.Syn(kT0), c.SynAck(kT0 + 1), c.Req(kT0 + 2, "12345"),
                               c.Rsp(kT0 + 3, "1234567890")};
  CallLog calls;
  Run(segs, &calls);
  auto [to1, from1] = TcpConnectionSniffer::GetGlobalStats();
  // A frame counts 20 bytes of IPv4 header, 20 of TCP header and its payload, without the Ethernet
  // header. Towards the server that makes 40 for the SYN and 45 for the request, 85 in all; the
  // other way it is 40 + 50 = 90.
  EXPECT_EQ(to1 - to0, 40u + 40u + 5u);
  EXPECT_EQ(from1 - from0, 40u + 40u + 10u);
}

// A packet belongs to the server when its destination is any of the
// bindings, few (scanned) or many (hashed); other traffic is the reverse
// direction of a client connection or nothing.
TEST_F(SnifferTest, ServerSideIsFoundAmongFewOrManyBindings) {
  for (int bindings : {1, 3, 8, 9, 20}) {
    SCOPED_TRACE(bindings);
    std::string text;
    for (int i = 0; i < bindings; ++i) {
      text += (i ? "," : "") + std::string("127.0.0.1:") + std::to_string(9300 + i);
    }
    // Traffic goes to the last binding in the list, so a lookup that stopped short of the end
    // would miss it.
    const uint16_t last = static_cast<uint16_t>(9300 + bindings - 1);
    Conversation to_last(Client(1), Endpoint::V4(127, 0, 0, 1, last));
    // Port 9299 lies just below the bound range, so this request must not open a connection.
    Conversation elsewhere(Client(2), Endpoint::V4(127, 0, 0, 1, 9299));
    std::string path = Path("bindings" + std::to_string(bindings) + ".pcap");
    ASSERT_TRUE(WriteCapture(
        path, {to_last.Req(kT0, "q"), to_last.Rsp(kT0 + 1, "r"), elsewhere.Req(kT0 + 2, "x")}));
    CallLog calls;
    auto s = TcpConnectionSniffer::NewTcpDumpSniffer(path, text, {.factory = calls.Factory()});
    ASSERT_TRUE(s.ok()) << s.status();
    (*s)->Run(10);
    s->reset();
    EXPECT_EQ(calls.Connections(), 1);
    // No FIN is sent; the final "clear" comes from the connection being released at the end.
    EXPECT_THAT(calls.ForOrigin(ClientText(1)), ElementsAre("reset", "req:q", "rsp:r", "clear"));
  }
}

TEST_F(SnifferTest, ActivityFlagsFollowPayloadDirections) {
  // Taking a flag also resets it, as the repeated call further down shows. These two calls discard
  // what earlier tests left behind.
  TakeClientActivity();
  TakeServerActivity();
  Conversation c(Client(1), Server());
  CallLog calls;
  Run({c.Req(kT0, "q")}, &calls);
  EXPECT_TRUE(TakeClientActivity());
  EXPECT_FALSE(TakeClientActivity());
  EXPECT_FALSE(TakeServerActivity());
  // A new sniffer does not know the connection when "r" arrives, but "r2" follows a request and
  // belongs to a tracked one.
  Run({c.Rsp(kT0 + 1, "r"), c.Req(kT0 + 2, "q2"), c.Rsp(kT0 + 3, "r2")}, &calls);
  EXPECT_TRUE(TakeServerActivity());
}

TEST_F(SnifferTest, GetPacketStatsAfterRunIsEof) {
  Conversation c(Client(1), Server());
  std::string path = Path("one.pcap");
  ASSERT_TRUE(WriteCapture(path, {c.Req(kT0, "q"), c.Req(kT0 + 1, "q")}));
  CallLog calls;
  auto s = Open(path, &calls, {});
  ASSERT_NE(s, nullptr);
  // An unstarted sniffer and one whose Run has returned both answer with the end-of-file status
  // instead of numbers.
  EXPECT_TRUE(capture::IsEof(s->GetPacketStats().status()));  // not running yet
  s->Run(10);
  EXPECT_TRUE(capture::IsEof(s->GetPacketStats().status()));
}

TEST_F(SnifferTest, ConstructionErrors) {
  CallLog calls;
  auto missing = TcpConnectionSniffer::NewTcpDumpSniffer(Path("absent.pcap"), "127.0.0.1:9200",
                                                         {.factory = calls.Factory()});
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(std::string(missing.status().message()),
              ::testing::StartsWith("OpenOffline(" + Path("absent.pcap") + ") failed: "));
  std::string path = Path("empty.pcap");
  // A capture without packets is still a valid file, so opening it succeeds and the error must
  // come from the bindings.
  ASSERT_TRUE(WriteCapture(path, {}));
  // A specific IPv6 binding with IPv6 off leaves the test device without bindings.
  auto unbound =
      TcpConnectionSniffer::NewTcpDumpSniffer(path, "[::1]:9200", {.factory = calls.Factory()});
  ASSERT_FALSE(unbound.ok());
  EXPECT_THAT(std::string(unbound.status().message()),
              ::testing::StartsWith("sniffer.setup error: TWtestDEV("));
}

TEST_F(SnifferTest, Ipv6ClientsAreTracked) {
  std::array<uint8_t, 16> server{}, client{};
  server[15] = 1;  // ::1
  client = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
  Conversation c(Endpoint::V6(client, 50000), Endpoint::V6(server, 9200));
  std::string path = Path("v6.pcap");
  ASSERT_TRUE(WriteCapture(
      path, {c.Syn(kT0), c.SynAck(kT0 + 1), c.Req(kT0 + 2, "v6 req"), c.Rsp(kT0 + 3, "v6 rsp")}));
  CallLog calls;
  // The ipv6 option is what makes this binding usable: the same "[::1]:9200" without it is refused
  // in the construction test.
  auto s = TcpConnectionSniffer::NewTcpDumpSniffer(path, "[::1]:9200",
                                                   {.ipv6 = true,
                                                    .syn_response = &syn_,
                                                    .connection_events = &events_,
                                                    .factory = calls.Factory()});
  ASSERT_TRUE(s.ok()) << s.status();
  (*s)->Run(10);
  RunResult r = Drain();
  EXPECT_THAT(r.events, ElementsAre(ConnOpenedSyn));
  // The client's text form shortens the run of zeros to "::" and puts brackets around the address
  // to set it off from the port.
  EXPECT_EQ(calls.OriginOf(0), "[2001:db8::7]:50000");
  EXPECT_THAT(calls.Texts()[0], ::testing::Contains("req:v6 req"));
  EXPECT_THAT(calls.Texts()[0], ::testing::Contains("rsp:v6 rsp"));
}

}  // namespace
}  // namespace agent::sniffer::testing
