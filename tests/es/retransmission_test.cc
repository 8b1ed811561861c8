// What a client and a server send again when a segment was lost before the
// capture point (a SYN, the SYN/ACK after the request, a request, an answer,
// part of one) and a client port used again after a close must each cost no
// decoded request: a real sniffer over a capture file, in both capture modes.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "es/es_connection_state.h"
#include "gtest/gtest.h"
#include "query/event.h"
#include "sniffer/capture_builder.h"
#include "sniffer/sniffer.h"

namespace agent::es {
namespace {

using sniffer::testing::Conversation;
using sniffer::testing::Endpoint;
using sniffer::testing::Segment;

constexpr int64_t kT0 = 1'700'000'000'000'000;
constexpr int64_t kMs = 1000;

std::string Request(int n) {
  return "GET /idx/_search?q" + std::to_string(n) + "=1 HTTP/1.1\r\nHost: x\r\n\r\n";
}
std::string Answer() {
  const std::string body = R"({"hits":{"total":{"value":1},"hits":[]}})";
  return "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

class RetransmissionTest : public ::testing::TestWithParam<sniffer::CapSyncMode> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/es_retrans_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  size_t Decoded(const std::vector<Segment>& segs) {
    const std::string path = dir_ + "/cap" + std::to_string(++files_) + ".pcap";
    EXPECT_TRUE(sniffer::testing::WriteCapture(path, segs));
    QueryEventChan events(256);
    sniffer::SnifferOptions so;
    so.sync_mode = GetParam();
    so.worker_threads = 1;
    so.factory = NewEsHandlerFactory(&events, true);
    auto s = sniffer::TcpConnectionSniffer::NewTcpDumpSniffer(path, "127.0.0.1:9200", so);
    EXPECT_TRUE(s.ok()) << s.status();
    if (!s.ok()) return 0;
    (*s)->Run(1000);
    s->reset();
    size_t n = 0;
    std::shared_ptr<const query::QueryEvent> e;
    while (events.TryRecv(&e) == core::RecvStatus::kValue) n++;
    return n;
  }

  std::string dir_;
  int files_ = 0;
};

const Endpoint kServer = Endpoint::V4(127, 0, 0, 1, 9200);

TEST_P(RetransmissionTest, Scenarios) {
  struct Case {
    const char* name;
    std::vector<Segment> (*make)();
    size_t want;
  };
  const Case cases[] = {
      {"plain",
       [] {
         Conversation c(Endpoint::V4(127, 0, 0, 1, 40001), kServer);
         std::vector<Segment> s = {c.Syn(kT0), c.SynAck(kT0 + 1), c.ClientAck(kT0 + 2)};
         s.push_back(c.Req(kT0 + 3, Request(1)));
         s.push_back(c.Rsp(kT0 + 4, Answer()));
         s.push_back(c.Fin(kT0 + 5, true));
         return s;
       },
       1},
      {"syn again",
       [] {
         Conversation c(Endpoint::V4(127, 0, 0, 1, 40002), kServer);
         Segment syn = c.Syn(kT0);
         std::vector<Segment> s = {syn};
         syn.ts_us += 1000 * kMs;
         s.push_back(syn);
         s.push_back(c.SynAck(kT0 + 1001 * kMs));
         s.push_back(c.ClientAck(kT0 + 1002 * kMs));
         s.push_back(c.Req(kT0 + 1003 * kMs, Request(1)));
         s.push_back(c.Rsp(kT0 + 1004 * kMs, Answer()));
         s.push_back(c.Fin(kT0 + 1005 * kMs, true));
         return s;
       },
       1},
      {"syn/ack again after the request",
       [] {
         // The server never got the handshake's last ACK (its accept queue
         // was full): it sends the SYN/ACK again, the client acknowledges
         // and sends its request again.
         Conversation c(Endpoint::V4(127, 0, 0, 1, 40003), kServer);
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
         s.push_back(c.Fin(kT0 + 1004 * kMs, true));
         return s;
       },
       1},
      {"request again",
       [] {
         Conversation c(Endpoint::V4(127, 0, 0, 1, 40004), kServer);
         std::vector<Segment> s = {c.Syn(kT0), c.SynAck(kT0 + 1), c.ClientAck(kT0 + 2)};
         Segment req = c.Req(kT0 + 3, Request(1));
         s.push_back(req);
         req.ts_us += 200 * kMs;
         s.push_back(req);
         s.push_back(c.Rsp(kT0 + 300 * kMs, Answer()));
         s.push_back(c.Fin(kT0 + 301 * kMs, true));
         return s;
       },
       1},
      {"answer again",
       [] {
         Conversation c(Endpoint::V4(127, 0, 0, 1, 40005), kServer);
         std::vector<Segment> s = {c.Syn(kT0), c.SynAck(kT0 + 1), c.ClientAck(kT0 + 2)};
         s.push_back(c.Req(kT0 + 3, Request(1)));
         Segment rsp = c.Rsp(kT0 + 4, Answer());
         s.push_back(rsp);
         rsp.ts_us += 200 * kMs;
         s.push_back(rsp);
         s.push_back(c.Req(kT0 + 300 * kMs, Request(2)));
         s.push_back(c.Rsp(kT0 + 301 * kMs, Answer()));
         s.push_back(c.Fin(kT0 + 302 * kMs, true));
         return s;
       },
       2},
      {"answer head and body, body again",
       [] {
         Conversation c(Endpoint::V4(127, 0, 0, 1, 40006), kServer);
         std::vector<Segment> s = {c.Syn(kT0), c.SynAck(kT0 + 1), c.ClientAck(kT0 + 2)};
         s.push_back(c.Req(kT0 + 3, Request(1)));
         const std::string a = Answer();
         const size_t head = a.find("\r\n\r\n") + 4;
         s.push_back(c.Rsp(kT0 + 4, a.substr(0, head)));
         Segment body = c.Rsp(kT0 + 5, a.substr(head));
         s.push_back(body);
         body.ts_us += 200 * kMs;
         s.push_back(body);
         s.push_back(c.Req(kT0 + 300 * kMs, Request(2)));
         s.push_back(c.Rsp(kT0 + 301 * kMs, a.substr(0, head)));
         s.push_back(c.Rsp(kT0 + 302 * kMs, a.substr(head)));
         s.push_back(c.Fin(kT0 + 303 * kMs, true));
         return s;
       },
       2},
      {"request again after the answer",
       [] {
         // The server's ACK was lost: the client sends the request again
         // after the answer has come.
         Conversation c(Endpoint::V4(127, 0, 0, 1, 40007), kServer);
         std::vector<Segment> s = {c.Syn(kT0), c.SynAck(kT0 + 1), c.ClientAck(kT0 + 2)};
         Segment req = c.Req(kT0 + 3, Request(1));
         s.push_back(req);
         s.push_back(c.Rsp(kT0 + 4, Answer()));
         req.ts_us += 200 * kMs;
         s.push_back(req);
         s.push_back(c.Req(kT0 + 300 * kMs, Request(2)));
         s.push_back(c.Rsp(kT0 + 301 * kMs, Answer()));
         s.push_back(c.Fin(kT0 + 302 * kMs, true));
         return s;
       },
       2},
      {"port reused after the server's fin",
       [] {
         Conversation c(Endpoint::V4(127, 0, 0, 1, 40008), kServer);
         std::vector<Segment> s = {c.Syn(kT0), c.SynAck(kT0 + 1), c.ClientAck(kT0 + 2)};
         s.push_back(c.Req(kT0 + 3, Request(1)));
         s.push_back(c.Rsp(kT0 + 4, Answer()));
         s.push_back(c.Fin(kT0 + 5, true));
         s.push_back(c.Fin(kT0 + 6, false));
         s.push_back(c.ClientAck(kT0 + 7));
         Conversation d(Endpoint::V4(127, 0, 0, 1, 40008), kServer, c.cseq() + 100000, 900000);
         s.push_back(d.Syn(kT0 + 2000 * kMs));
         s.push_back(d.SynAck(kT0 + 2001 * kMs));
         s.push_back(d.ClientAck(kT0 + 2002 * kMs));
         s.push_back(d.Req(kT0 + 2003 * kMs, Request(2)));
         s.push_back(d.Rsp(kT0 + 2004 * kMs, Answer()));
         s.push_back(d.Fin(kT0 + 2005 * kMs, true));
         return s;
       },
       2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(Decoded(k.make()), k.want);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, RetransmissionTest,
                         ::testing::Values(sniffer::CapSync, sniffer::CapAsync),
                         [](const auto& info) {
                           return std::string(info.param == sniffer::CapSync ? "Sync" : "Async");
                         });

}  // namespace
}  // namespace agent::es
