// Request/response assembly as the decoder sees it: ordering, duplicates,
// gaps, the stream length limit and the flushing of incomplete messages.
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sniffer/connection.h"
#include "sniffer/sniffer_fixture.h"

namespace agent::sniffer::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

CallLog::Policy NeedMoreAlways() {
  return [](bool, const std::string&) { return DecoderNeedMore; };
}
// Requests wait for more data; responses are taken at once.
CallLog::Policy NeedMoreForRequests() {
  return [](bool request, const std::string&) { return request ? DecoderNeedMore : DecoderDone; };
}

TEST_F(SnifferTest, ReorderedRequestIsDeliveredInSequenceWhenTheResponseBegins) {
  Conversation c(Client(1), Server());
  Segment p1 = c.Req(kT0, "AAA");
  Segment p2 = c.Req(kT0 + 1 * kMs, "BBB");
  Segment p3 = c.Req(kT0 + 2 * kMs, "CCC");
  p2.ts_us = kT0 + 3 * kMs;  // arrives last
  Segment r = c.Rsp(kT0 + 10 * kMs, "resp");
  CallLog calls(NeedMoreForRequests());
  Run({p1, p3, p2, r}, &calls);
  EXPECT_THAT(calls.Texts(true, kT0)[0], ElementsAre("reset", "req:AAA@0", "req:AAABBBCCC@2",
                                                     "req:-@2", "rsp:resp@10", "clear"));
}

TEST_F(SnifferTest, RetransmissionsAreDropped) {
  {
    SCOPED_TRACE("retransmission of a buffered packet");
    Conversation c(Client(1), Server());
    Segment p1 = c.Req(kT0, "one.");
    Segment p2 = c.Req(kT0 + 1, "two.");
    CallLog calls(NeedMoreForRequests());
    Run({p1, p2, p2, p1, c.Rsp(kT0 + 5, "r")}, &calls);
    EXPECT_THAT(calls.Texts()[0],
                ElementsAre("reset", "req:one.", "req:one.two.", "req:-", "rsp:r", "clear"));
  }
  {
    SCOPED_TRACE("retransmitted first packet with an empty buffer");
    Conversation c(Client(1), Server());
    Segment q = c.Req(kT0, "query");
    CallLog calls;
    Run({q, q, c.Rsp(kT0 + 5, "r"), c.Rsp(kT0 + 6, "s")}, &calls);
    EXPECT_THAT(calls.Texts()[0], ElementsAre("reset", "req:query", "rsp:r", "rsp:s", "clear"));
  }
}

TEST_F(SnifferTest, PacketInFrontOfBufferedMessageFlushesIt) {
  Conversation c(Client(1), Server());
  Segment early = c.Req(kT0, "early");
  Segment late1 = c.Req(kT0 + 1, "late1");
  Segment late2 = c.Req(kT0 + 2, "late2");
  // late1 and late2 are buffered (waiting for more); then the packet that
  // belongs before them shows up.
  early.ts_us = kT0 + 3;
  CallLog calls(NeedMoreAlways());
  Run({late1, late2, early}, &calls);
  EXPECT_THAT(calls.Texts()[0],
              ElementsAre("reset", "req:late1", "req:late1late2", "req:-", "clear", "req:early",
                          // the capture ends: the new message is flushed as incomplete
                          "req:early", "req:-", "clear"));
}

TEST_F(SnifferTest, StreamLengthLimitBoundsAMessage) {
  std::vector<std::string> parts = {"p0", "p1", "p2", "p3", "p4", "p5"};
  {
    SCOPED_TRACE("with incomplete reporting the full buffer is delivered first");
    Conversation c(Client(1), Server());
    std::vector<Segment> segs;
    for (const auto& p : parts) segs.push_back(c.Req(kT0, p));
    segs.push_back(c.Rsp(kT0 + 1, "r"));
    CallLog calls(NeedMoreForRequests());
    Run(segs, &calls, {.stream_length_limit = 4});
    EXPECT_THAT(calls.Texts()[0], ElementsAre("reset", "req:p0", "req:p0p1p2p3", "req:-", "req:p4",
                                              "req:p4p5", "req:-", "rsp:r", "clear"));
  }
  {
    SCOPED_TRACE("without it the message is abandoned");
    Conversation c(Client(1), Server());
    std::vector<Segment> segs;
    for (const auto& p : parts) segs.push_back(c.Req(kT0, p));
    segs.push_back(c.Rsp(kT0 + 1, "r"));
    segs.push_back(c.Req(kT0 + 2, "next"));
    CallLog calls(NeedMoreForRequests());
    Run(segs, &calls, {.report_incomplete = false, .stream_length_limit = 4});
    // p1..p3 lost their payload when p4 found the buffer full; p4 and p5
    // were dropped without counting as sent, so the response does not
    // acknowledge what the sniffer saw and is refused; the next exchange
    // works again.
    EXPECT_THAT(calls.Texts()[0],
                ElementsAre("reset", "req:p0", "reset", "reset", "req:next", "clear"));
  }
}

TEST_F(SnifferTest, IncompleteMessagesAreFlushedWithMissingReaderCalls) {
  {
    SCOPED_TRACE("request with a gap, at the end of the capture");
    Conversation c(Client(1), Server());
    Segment a = c.Req(kT0, "aa");
    c.SkipClient(5);  // lost segment
    Segment b = c.Req(kT0 + 1 * kMs, "bb");
    Segment d = c.Req(kT0 + 2 * kMs, "dd");
    CallLog calls(NeedMoreAlways());
    Run({a, b, d}, &calls);
    EXPECT_THAT(calls.Texts(true, kT0)[0],
                ElementsAre("reset", "req:aa@0",
                            // forced: the run before the gap, then its end
                            "req:aa@0", "req:-@0",
                            // the rest (unforced, no time) and, forced again, its end
                            "req:bbdd@0", "req:bbdd@0", "req:-@0", "clear"));
  }
  {
    SCOPED_TRACE("response with a gap, at the end of the capture");
    Conversation c(Client(1), Server());
    std::vector<Segment> segs;
    segs.push_back(c.Req(kT0, "q"));
    segs.push_back(c.Rsp(kT0 + 1 * kMs, "r1"));
    Segment r2 = c.Rsp(kT0 + 2 * kMs, "r2");
    segs.push_back(c.Rsp(kT0 + 3 * kMs, "r3"));  // r2 never arrives
    CallLog calls(NeedMoreAlways());
    Run(segs, &calls);
    EXPECT_THAT(calls.Texts(true, kT0)[0],
                ElementsAre("reset", "req:q@0", "req:q@0", "req:-@0",  // response begins
                            "rsp:r1@1", "rsp:r1@0", "rsp:-@0", "rsp:r3@0", "rsp:r3@0", "rsp:-@0",
                            "rsp:-@0",  // the response ended incomplete
                            "clear"));
  }
}

TEST_F(SnifferTest, ResponseNotAcknowledgingTheWholeRequestResetsTheExchange) {
  Conversation c(Client(1), Server());
  std::vector<Segment> segs;
  segs.push_back(c.Req(kT0, "request"));
  // Acknowledges only part of the request.
  segs.push_back(c.Raw(kT0 + 1, false, c.sseq(), c.cseq() - 3, kAck | kPsh, "partial"));
  // Acknowledges everything, but the exchange was reset: refused too.
  segs.push_back(c.Rsp(kT0 + 2, "full"));
  segs.push_back(c.Req(kT0 + 3, "again"));
  segs.push_back(c.Rsp(kT0 + 4, "ok"));
  CallLog calls;
  Run(segs, &calls);
  EXPECT_THAT(calls.Texts()[0], ElementsAre("reset", "req:request", "reset", "reset", "reset",
                                            "req:again", "rsp:ok", "clear"));
}

TEST_F(SnifferTest, KeepAliveExchangesWithMultiSegmentMessages) {
  Conversation c(Client(1), Server());
  std::vector<Segment> segs;
  segs.push_back(c.Syn(kT0));
  segs.push_back(c.SynAck(kT0 + 1));
  segs.push_back(c.ClientAck(kT0 + 2));
  for (int i = 0; i < 3; ++i) {
    std::string n = std::to_string(i);
    segs.push_back(c.Req(kT0 + 10 + i * 10, "GET /" + n + " "));
    segs.push_back(c.Req(kT0 + 11 + i * 10, "body" + n + "."));
    segs.push_back(c.Rsp(kT0 + 12 + i * 10, "HTTP 200 "));
    segs.push_back(c.Rsp(kT0 + 13 + i * 10, "data" + n + "."));
    segs.push_back(c.ClientAck(kT0 + 14 + i * 10));
  }
  // Complete messages end with "."; anything else waits for more.
  CallLog calls([](bool, const std::string& d) {
    return !d.empty() && d.back() == '.' ? DecoderDone : DecoderNeedMore;
  });
  Run(segs, &calls);
  // A message's later segments are only buffered; the whole message is
  // delivered when the next one begins, followed by its end (no reader). A
  // response is ended by the next request, and reported as ended.
  std::vector<std::string> want = {"clear", "clear"};  // client SYN, server SYN/ACK
  for (int i = 0; i < 3; ++i) {
    std::string n = std::to_string(i);
    want.insert(want.end(),
                {"reset", "req:GET /" + n + " ", "req:GET /" + n + " body" + n + ".", "req:-",
                 "rsp:HTTP 200 ", "rsp:HTTP 200 data" + n + ".", "rsp:-", "rsp:-"});
  }
  want.push_back("clear");
  EXPECT_THAT(calls.Texts()[0], ElementsAreArray(want));
}

// Sequence numbers wrap at 2^32 (every 4 GiB of one direction). A message
// whose packets straddle the wrap was taken for old packets and flushed in
// pieces when numbers were compared as plain unsigned integers.
TEST_F(SnifferTest, SequenceNumbersWrappingMidMessageChangeNothing) {
  // Two keep-alive exchanges: a request of three segments arriving out of
  // order with a retransmission, a response of three segments, then a
  // second short exchange that relies on the expected sequence number.
  auto exchange = [](Conversation& c) {
    std::vector<Segment> segs;
    segs.push_back(c.Syn(kT0));
    segs.push_back(c.SynAck(kT0 + 1 * kMs));
    segs.push_back(c.ClientAck(kT0 + 2 * kMs));
    Segment q1 = c.Req(kT0 + 3 * kMs, "GET /a");
    Segment q2 = c.Req(kT0 + 4 * kMs, "/b/c ");
    Segment q3 = c.Req(kT0 + 5 * kMs, "HTTP.");
    segs.insert(segs.end(), {q1, q3, q2, q2});
    segs.push_back(c.Rsp(kT0 + 6 * kMs, "200 "));
    Segment r2 = c.Rsp(kT0 + 7 * kMs, "OK ");
    segs.insert(segs.end(), {r2, r2});
    segs.push_back(c.Rsp(kT0 + 8 * kMs, "body."));
    segs.push_back(c.ClientAck(kT0 + 9 * kMs));
    segs.push_back(c.Req(kT0 + 10 * kMs, "again."));
    segs.push_back(c.Rsp(kT0 + 11 * kMs, "done."));
    return segs;
  };
  // Complete messages end with "."; anything else waits for more.
  auto policy = [](bool, const std::string& d) {
    return !d.empty() && d.back() == '.' ? DecoderDone : DecoderNeedMore;
  };
  std::vector<std::string> want;
  {
    Conversation c(Client(1), Server(), 1000, 5000);
    CallLog calls(policy);
    Run(exchange(c), &calls);
    want = calls.Texts(true, kT0)[0];
    // The baseline itself shows whole messages, in order.
    ASSERT_THAT(want, ::testing::Contains("req:GET /a/b/c HTTP.@5"));
    ASSERT_THAT(want, ::testing::Contains("rsp:200 OK body.@8"));
    ASSERT_THAT(want, ::testing::Contains("rsp:done.@11"));
  }
  struct Row {
    const char* name;
    uint32_t client_isn, server_isn;
    CapSyncMode mode;
  };
  // The SYN takes one number; "GET /a" then starts at isn + 1.
  const Row rows[] = {
      {"request wraps inside its second segment", 0xFFFFFFF8u, 5000, CapSync},
      {"request wraps at a segment boundary", 0xFFFFFFF9u, 5000, CapSync},
      {"response wraps inside its second segment", 1000, 0xFFFFFFF9u, CapSync},
      {"both directions wrap", 0xFFFFFFF8u, 0xFFFFFFFAu, CapSync},
      {"both directions wrap, on the connection's own task", 0xFFFFFFF8u, 0xFFFFFFFAu, CapAuto},
      {"numbers half the space away", 0x7FFFFFF8u, 0x7FFFFFFAu, CapSync},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Conversation c(Client(1), Server(), row.client_isn, row.server_isn);
    CallLog calls(policy);
    Run(exchange(c), &calls, {.mode = row.mode});
    EXPECT_THAT(calls.Texts(true, kT0)[0], ElementsAreArray(want));
  }
}

// pushSequence is pushPacket for a decoder that is always done with the
// data: over random traffic (either side, SYNs, in order, retransmitted,
// reordered, after gaps, acknowledging all, part or none of the other side)
// the sequence numbers both keep, which the handshake measurement reads,
// agree after every packet, with and without responses captured.
TEST(PushSequenceTest, KeepsTheSequenceNumbersOfPushPacket) {
  struct AlwaysDone final : TcpConnectionHandler {
    void OnClear() override {}
    void OnConninfo(const std::shared_ptr<const link::MetricAgentData>&) override {}
    DecoderResponse OnRequest(core::WallTime, TcpReader*) override { return DecoderDone; }
    void OnReset() override {}
    DecoderResponse OnResponse(core::WallTime, TcpReader*) override { return DecoderDone; }
  };
  static const uint8_t kBytes[120] = {};
  std::mt19937 rnd(11);
  for (int run = 0; run < 400; ++run) {
    const bool capture_responses = run % 4 != 3;
    const bool report_incomplete = run % 2 == 0;
    SCOPED_TRACE("run " + std::to_string(run));
    tcpConnection a, b;
    a.handler = std::make_unique<AlwaysDone>();
    b.handler = std::make_unique<AlwaysDone>();
    // Next byte of each side (near the 2^32 wrap now and then).
    uint32_t next[2] = {static_cast<uint32_t>(rnd()), static_cast<uint32_t>(rnd())};
    if (run % 5 == 0) next[0] = 0xFFFFFFF0u;
    for (int k = 0; k < 80; ++k) {
      TcpPacket p;
      const int side = static_cast<int>(rnd() % 2);  // 0: client
      p.IsRequest = side == 0;
      p.Timestamp = core::WallTime(std::chrono::microseconds(1000 + k));
      const uint32_t what = rnd() % 20;
      size_t len = 1 + rnd() % sizeof kBytes;
      uint32_t seq = next[side];
      if (what == 0) {
        p.Flags = capture::kFlagSYN | (side == 1 ? capture::kFlagACK : 0);
        len = 0;
        seq = next[side] = static_cast<uint32_t>(rnd());
        next[side]++;
      } else {
        p.Flags = capture::kFlagACK;
        if (what == 1) {
          seq -= static_cast<uint32_t>(rnd() % 200);  // retransmitted or late
        } else if (what == 2) {
          seq += static_cast<uint32_t>(rnd() % 200);  // after a gap
        } else if (what == 3) {
          len = 0;
        }
        if (what > 2) next[side] = seq + static_cast<uint32_t>(len);
      }
      p.Seq = seq;
      const uint32_t other = next[1 - side];
      const uint32_t ack_kind = rnd() % 6;
      p.AckSeq = ack_kind == 0   ? other - static_cast<uint32_t>(rnd() % 50)
                 : ack_kind == 1 ? static_cast<uint32_t>(rnd())
                                 : other;
      p.SetPayloadView(std::span<const uint8_t>(kBytes, len));
      TcpPacket pa = p, pb = p;
      pushPacket(&a, pa, report_incomplete, capture_responses);
      pushSequence(&b, pb, capture_responses);
      ASSERT_EQ(a.request.Len() + a.response.Len(), 0u) << "a decoder that is done holds nothing";
      ASSERT_EQ(pa.AckSeq, pb.AckSeq) << k;
      ASSERT_EQ(a.nextSequenceNumber, b.nextSequenceNumber) << k;
      ASSERT_EQ(a.processingResponse, b.processingResponse) << k;
      ASSERT_EQ(a.request.lastAck, b.request.lastAck) << k;
      ASSERT_EQ(a.request.lastSeq, b.request.lastSeq) << k;
      ASSERT_EQ(a.response.lastAck, b.response.lastAck) << k;
      ASSERT_EQ(a.response.lastSeq, b.response.lastSeq) << k;
    }
  }
}

}  // namespace
}  // namespace agent::sniffer::testing
