// The segment that ends a connection (FIN or RST) may carry the last bytes of
// an answer or a request: a real sniffer over a capture file must hand them
// to the decoder before it forgets the connection.
#include <string>
#include <vector>

#include "es/sniffed_capture.h"

namespace agent::es {
namespace {

using sniffer::testing::Conversation;
using sniffer::testing::kAck;
using sniffer::testing::kFin;
using sniffer::testing::kPsh;
using sniffer::testing::kRst;
using sniffer::testing::Segment;
using testing::Answer;
using testing::Decoded;
using testing::kMs;
using testing::kT0;
using testing::ModeName;
using testing::Open;

class ClosingSegmentTest : public testing::SniffedCaptureTest {};

TEST_P(ClosingSegmentTest, AnswerCarriedByTheServersFin) {
  Conversation c(sniffer::testing::Endpoint::V4(10, 0, 0, 1, 40000),
                 sniffer::testing::Endpoint::V4(127, 0, 0, 1, 9200));
  std::vector<Segment> segs = Open(c);
  segs.push_back(c.Req(kT0 + 1 * kMs, "GET /logs/_search HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string a = Answer();
  // Head in one segment; the body rides on the FIN.
  segs.push_back(c.Rsp(kT0 + 5 * kMs, a.substr(0, 30)));
  Segment last = c.Rsp(kT0 + 6 * kMs, a.substr(30));
  last.flags |= kFin;
  segs.push_back(last);
  segs.push_back(c.Fin(kT0 + 7 * kMs, true));

  const Decoded d = Run(segs);
  ASSERT_EQ(d.events.size(), 1u);
  EXPECT_EQ(d.events[0]->Verb(), "search");
  EXPECT_EQ(d.events[0]->ExaminedRows(), 7u);
  EXPECT_EQ(d.events[0]->Duration(), std::chrono::milliseconds(4));
}

TEST_P(ClosingSegmentTest, AnswerDelimitedByTheCloseEndsOnTheFin) {
  Conversation c(sniffer::testing::Endpoint::V4(10, 0, 0, 2, 40000),
                 sniffer::testing::Endpoint::V4(127, 0, 0, 1, 9200));
  std::vector<Segment> segs = Open(c);
  segs.push_back(c.Req(kT0 + 1 * kMs, "GET /_count HTTP/1.1\r\n\r\n"));
  segs.push_back(c.Rsp(kT0 + 2 * kMs, "HTTP/1.1 200 OK\r\nconnection: close\r\n\r\n{\"cou"));
  Segment last = c.Rsp(kT0 + 3 * kMs, "nt\":12}");
  last.flags |= kFin;
  segs.push_back(last);

  const Decoded d = Run(segs);
  ASSERT_EQ(d.events.size(), 1u);
  EXPECT_EQ(d.events[0]->Verb(), "count");
  EXPECT_EQ(d.events[0]->ExaminedRows(), 12u);  // the part on the FIN was read
}

TEST_P(ClosingSegmentTest, RequestAndAnswerCarriedByResets) {
  Conversation c(sniffer::testing::Endpoint::V4(10, 0, 0, 3, 40000),
                 sniffer::testing::Endpoint::V4(127, 0, 0, 1, 9200));
  std::vector<Segment> segs = Open(c);
  // An answered request, then one whose answer is sent with RST.
  segs.push_back(c.Req(kT0 + 1 * kMs, "GET /a/_doc/1 HTTP/1.1\r\n\r\n"));
  segs.push_back(c.Rsp(kT0 + 2 * kMs, Answer()));
  segs.push_back(c.Req(kT0 + 3 * kMs, "GET /b/_search HTTP/1.1\r\n\r\n"));
  Segment rst = c.Rsp(kT0 + 4 * kMs, Answer());
  rst.flags = kRst | kAck;
  segs.push_back(rst);
  Decoded d = Run(segs);
  ASSERT_EQ(d.events.size(), 2u);
  EXPECT_EQ(d.events[1]->Database(), "b");

  // A client that aborts with data on its RST: the request is read (and
  // counted as never answered), nothing is mis-paired, nothing breaks.
  Conversation c2(sniffer::testing::Endpoint::V4(10, 0, 0, 4, 40000),
                  sniffer::testing::Endpoint::V4(127, 0, 0, 1, 9200));
  segs = Open(c2);
  segs.push_back(c2.Req(kT0 + 1 * kMs, "GET /a/_doc/1 HTTP/1.1\r\n\r\n"));
  segs.push_back(c2.Rsp(kT0 + 2 * kMs, Answer()));
  const uint64_t skipped = GetDecoderTotals().skipped_requests;
  Segment abort = c2.Req(kT0 + 3 * kMs, "GET /c/_search HTTP/1.1\r\n\r\n");
  abort.flags = kRst | kAck | kPsh;
  segs.push_back(abort);
  d = Run(segs);
  ASSERT_EQ(d.events.size(), 1u);
  EXPECT_EQ(d.events[0]->Database(), "a");
  EXPECT_EQ(GetDecoderTotals().skipped_requests, skipped + 1);
}

INSTANTIATE_TEST_SUITE_P(Modes, ClosingSegmentTest,
                         ::testing::Values(sniffer::CapSync, sniffer::CapAsync), ModeName);

}  // namespace
}  // namespace agent::es
