// What a client and a server send again when a segment was lost before the
// capture point (a SYN, the SYN/ACK after the request, a request, an answer,
// part of one) and a client port used again after a close must each cost no
// decoded request: a real sniffer over a capture file, in both capture modes.
#include <string>
#include <vector>

#include "es/sniffed_capture.h"

namespace agent::es {
namespace {

using sniffer::testing::Conversation;
using sniffer::testing::Endpoint;
using sniffer::testing::Segment;
using testing::Answer;
using testing::kMs;
using testing::kT0;
using testing::ModeName;
using testing::Open;

std::string Request(int n) {
  return "GET /idx/_search?q" + std::to_string(n) + "=1 HTTP/1.1\r\nHost: x\r\n\r\n";
}

class RetransmissionTest : public testing::SniffedCaptureTest {};

const Endpoint kServer = Endpoint::V4(127, 0, 0, 1, 9200);

// A request and its answer at t ms.
void Exchange(Conversation& c, std::vector<Segment>& s, int64_t t, int n) {
  s.push_back(c.Req(kT0 + t * kMs, Request(n)));
  s.push_back(c.Rsp(kT0 + t * kMs + 1, Answer()));
}

TEST_P(RetransmissionTest, EachCostsNoRequest) {
  struct Case {
    const char* name;
    std::vector<Segment> (*make)(Conversation& c);
    size_t want;
  };
  const Case cases[] = {
      {"plain",
       [](Conversation& c) {
         std::vector<Segment> s = Open(c);
         Exchange(c, s, 1, 1);
         return s;
       },
       1},
      {"syn again",
       [](Conversation& c) {
         Segment syn = c.Syn(kT0);
         std::vector<Segment> s = {syn};
         syn.ts_us += 1000 * kMs;
         s.push_back(syn);
         s.push_back(c.SynAck(kT0 + 1001 * kMs));
         s.push_back(c.ClientAck(kT0 + 1002 * kMs));
         Exchange(c, s, 1003, 1);
         return s;
       },
       1},
      {"syn/ack again after the request",
       [](Conversation& c) {
         // The server never got the handshake's last ACK (its accept queue
         // was full): it sends the SYN/ACK again, the client acknowledges
         // and sends its request again.
         std::vector<Segment> s = {c.Syn(kT0)};
         Segment synack = c.SynAck(kT0 + 1);
         s.push_back(synack);
         s.push_back(c.ClientAck(kT0 + 2));
         Segment req = c.Req(kT0 + 3, Request(1));
         s.push_back(req);
         synack.ts_us = kT0 + 1000 * kMs;
         s.push_back(synack);
         s.push_back(c.ClientAck(kT0 + 1001 * kMs));
         req.ts_us = kT0 + 1002 * kMs;
         s.push_back(req);
         s.push_back(c.Rsp(kT0 + 1003 * kMs, Answer()));
         return s;
       },
       1},
      {"request again before the answer",
       [](Conversation& c) {
         std::vector<Segment> s = Open(c);
         Segment req = c.Req(kT0 + 1 * kMs, Request(1));
         s.push_back(req);
         req.ts_us += 200 * kMs;
         s.push_back(req);
         s.push_back(c.Rsp(kT0 + 300 * kMs, Answer()));
         return s;
       },
       1},
      {"request again after the answer",
       [](Conversation& c) {
         // The server's ACK was lost: the request comes again after its
         // answer.
         std::vector<Segment> s = Open(c);
         Segment req = c.Req(kT0 + 1 * kMs, Request(1));
         s.push_back(req);
         s.push_back(c.Rsp(kT0 + 2 * kMs, Answer()));
         req.ts_us += 200 * kMs;
         s.push_back(req);
         Exchange(c, s, 300, 2);
         return s;
       },
       2},
      {"answer again",
       [](Conversation& c) {
         std::vector<Segment> s = Open(c);
         s.push_back(c.Req(kT0 + 1 * kMs, Request(1)));
         Segment rsp = c.Rsp(kT0 + 2 * kMs, Answer());
         s.push_back(rsp);
         rsp.ts_us += 200 * kMs;
         s.push_back(rsp);
         Exchange(c, s, 300, 2);
         return s;
       },
       2},
      {"answer's body again",
       [](Conversation& c) {
         std::vector<Segment> s = Open(c);
         s.push_back(c.Req(kT0 + 1 * kMs, Request(1)));
         const std::string a = Answer();
         const size_t head = a.find("\r\n\r\n") + 4;
         s.push_back(c.Rsp(kT0 + 2 * kMs, a.substr(0, head)));
         Segment body = c.Rsp(kT0 + 3 * kMs, a.substr(head));
         s.push_back(body);
         body.ts_us += 200 * kMs;
         s.push_back(body);
         Exchange(c, s, 300, 2);
         return s;
       },
       2},
      {"client port used again after a close",
       [](Conversation& c) {
         std::vector<Segment> s = Open(c);
         Exchange(c, s, 1, 1);
         s.push_back(c.Fin(kT0 + 3 * kMs, true));
         s.push_back(c.Fin(kT0 + 4 * kMs, false));
         s.push_back(c.ClientAck(kT0 + 5 * kMs));
         c = Conversation(c.client(), kServer, c.cseq() + 100000, 900000);
         for (const Segment& g : Open(c, kT0 + 2000 * kMs)) s.push_back(g);
         Exchange(c, s, 2001, 2);
         return s;
       },
       2},
  };
  uint16_t port = 40000;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Conversation c(Endpoint::V4(127, 0, 0, 1, ++port), kServer);
    std::vector<Segment> segs = k.make(c);
    segs.push_back(c.Fin(segs.back().ts_us + 1, true));
    EXPECT_EQ(Run(segs).events.size(), k.want);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, RetransmissionTest,
                         ::testing::Values(sniffer::CapSync, sniffer::CapAsync), ModeName);

}  // namespace
}  // namespace agent::es
