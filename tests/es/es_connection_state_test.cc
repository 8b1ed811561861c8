// The Elasticsearch decoder: what it remembers, what it logs, what it answers.
#include "es/es_connection_state.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture/packet.h"
#include "es/digest.h"
#include "es/response.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "log/log.h"
#include "query/event.h"
#include "sniffer/stream.h"

namespace agent::es {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;

class Lines : public log::Output {
 public:
  explicit Lines(std::vector<std::string>* out) : out_(out) {}
  absl::Status Write(std::string_view b) override {
    std::string s(b);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    out_->push_back(s);
    return absl::OkStatus();
  }

 private:
  std::vector<std::string>* out_;
};

class EsConnectionStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_level_ = log::Level();
    log::SetLevel(log::DEBUG);
    old_ = log::SetOutput(std::make_unique<Lines>(&lines_));
  }
  void TearDown() override {
    log::SetOutput(std::move(old_));
    log::SetLevel(old_level_);
  }

  // A one-packet stream from 10.0.0.1:port (request) or to it (response).
  sniffer::tcpStream Stream(uint16_t port, const std::string& payload) {
    auto p = std::make_shared<capture::TcpPacket>();
    p->SrcAddr0 = 0x0100000a;
    p->DstAddr0 = 0x0100007f;
    p->Source = port;
    p->Dest = 9200;
    p->Seq = 100;
    p->Payload = {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()};
    p->Save();
    sniffer::tcpStream s;
    s.packets.push_back(p);
    return s;
  }

  std::vector<std::string> lines_;
  std::unique_ptr<log::Output> old_;
  int old_level_ = log::INFO;
};

TEST_F(EsConnectionStateTest, LogsEachCallAndAlwaysAnswersDone) {
  EsConnectionState es;
  sniffer::tcpStream req = Stream(40000, "GET /_search");
  sniffer::tcpStream rsp = Stream(40000, "HTTP/1.1 200 OK");
  core::WallTime t1(std::chrono::seconds(1700000000));
  core::WallTime t2 = t1 + std::chrono::milliseconds(3);

  sniffer::TcpReader r1(&req);
  EXPECT_EQ(es.OnRequest(t1, &r1), sniffer::DecoderDone);
  sniffer::TcpReader r2(&rsp);
  EXPECT_EQ(es.OnResponse(t2, &r2), sniffer::DecoderDone);
  EXPECT_EQ(es.OnRequest(core::WallTime{}, nullptr), sniffer::DecoderDone);
  EXPECT_EQ(es.OnResponse(core::WallTime{}, nullptr), sniffer::DecoderDone);
  es.OnReset();
  es.OnClear();

  EXPECT_EQ(es.origin(), "10.0.0.1:40000");
  EXPECT_EQ(es.state(), RESET);
  EXPECT_EQ(es.on_request_ts(), t1);
  EXPECT_EQ(es.on_response_ts(), t2);
  EXPECT_TRUE(es.req_offset().AtStart());
  EXPECT_TRUE(es.rsp_offset().AtStart());
  ASSERT_EQ(lines_.size(), 6u);
  EXPECT_THAT(
      lines_[0],
      EndsWith("{10.0.0.1:40000} #### OnRequest state 0 ofs={0 0} INIT->RESET reader=true"));
  EXPECT_THAT(lines_[1],
              EndsWith("{10.0.0.1:40000} #### OnResponse state 1 ofs={0 0} reader=true"));
  EXPECT_THAT(lines_[2],
              EndsWith("{10.0.0.1:40000} #### OnRequest state 1 ofs={0 0} reader=false"));
  EXPECT_THAT(lines_[3], EndsWith("$$$$ OnRequest sniffer signals incomplete payload; reset"));
  EXPECT_THAT(lines_[4],
              EndsWith("{10.0.0.1:40000} #### OnResponse state 1 ofs={0 0} reader=false"));
  EXPECT_THAT(lines_[5], EndsWith("$$$$ OnResponse sniffer signals incomplete payload; reset"));
  EXPECT_THAT(lines_[0], HasSubstr("[DEBUG]"));
}

TEST_F(EsConnectionStateTest, ResponseBeforeAnyRequestLeavesOriginEmpty) {
  EsConnectionState es;
  sniffer::tcpStream rsp = Stream(40000, "late response");
  sniffer::TcpReader r(&rsp);
  EXPECT_EQ(es.OnResponse(core::WallTime{}, &r), sniffer::DecoderDone);
  EXPECT_EQ(es.origin(), "");
  EXPECT_EQ(es.state(), INIT);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_THAT(lines_[0], EndsWith("{} #### OnResponse state 0 ofs={0 0} reader=true"));
}

TEST_F(EsConnectionStateTest, OriginKeepsTheFirstClientAndAMissingReaderSetsNothing) {
  EsConnectionState es;
  EXPECT_EQ(es.OnRequest(core::WallTime{}, nullptr), sniffer::DecoderDone);
  EXPECT_EQ(es.origin(), "");  // no reader: no origin yet, but the state moves
  EXPECT_EQ(es.state(), RESET);
  sniffer::tcpStream a = Stream(1111, "a");
  sniffer::tcpStream b = Stream(2222, "b");
  sniffer::TcpReader ra(&a), rb(&b);
  es.OnRequest(core::WallTime{}, &ra);
  es.OnRequest(core::WallTime{}, &rb);
  EXPECT_EQ(es.origin(), "10.0.0.1:1111");
  EXPECT_THAT(lines_[0], EndsWith("{} #### OnRequest state 0 ofs={0 0} INIT->RESET reader=false"));
}

TEST_F(EsConnectionStateTest, NothingIsLoggedOrFormattedBelowDebug) {
  log::SetLevel(log::INFO);
  EsConnectionState es;
  sniffer::tcpStream req = Stream(40000, "GET /");
  sniffer::TcpReader r(&req);
  es.OnRequest(core::WallTime{}, &r);
  es.OnResponse(core::WallTime{}, nullptr);
  EXPECT_TRUE(lines_.empty());
}

TEST(EsHandlerFactoryTest, MakesOneDecoderPerCall) {
  QueryEventChan events(4);
  sniffer::TcpConnectionHandlerFactory f = NewEsHandlerFactory(&events);
  auto a = f();
  auto b = f();
  ASSERT_NE(a, nullptr);
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(dynamic_cast<EsConnectionState*>(a.get())->Events, &events);
  EXPECT_EQ(events.Len(), 0u);
  // Without query decoding the sniffer may leave the decoder out.
  EXPECT_TRUE(a->TakesData());
  EXPECT_FALSE(NewEsHandlerFactory(&events, false)()->TakesData());
}

}  // namespace
}  // namespace agent::es

namespace agent::es {
namespace {

// Query decoding through the decoder's interface, one packet per call as
// the sniffer delivers them.
class EsDecodingTest : public ::testing::Test {
 protected:
  EsDecodingTest() : events_(64), es_(&events_, /*decode_queries=*/true) {}

  sniffer::DecoderResponse Send(bool client, const std::string& bytes) {
    auto p = std::make_shared<capture::TcpPacket>();
    p->SrcAddr0 = client ? 0x0100000a : 0x0100007f;
    p->DstAddr0 = client ? 0x0100007f : 0x0100000a;
    p->Source = client ? 40000 : 9200;
    p->Dest = client ? 9200 : 40000;
    p->IsRequest = client;
    p->Seq = client ? cseq_ : sseq_;
    p->AckSeq = client ? sseq_ : cseq_;
    p->Timestamp = now_;
    p->Payload = {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
    p->Save();
    (client ? cseq_ : sseq_) += static_cast<uint32_t>(bytes.size());
    sniffer::tcpStream s;
    s.packets.push_back(p);
    sniffer::TcpReader r(&s);
    return client ? es_.OnRequest(now_, &r) : es_.OnResponse(now_, &r);
  }

  std::shared_ptr<const query::QueryEvent> Next() {
    std::shared_ptr<const query::QueryEvent> e;
    if (events_.TryRecv(&e) != core::RecvStatus::kValue) return nullptr;
    return e;
  }

  QueryEventChan events_;
  EsConnectionState es_;
  uint32_t cseq_ = 100, sseq_ = 900;
  core::WallTime now_{std::chrono::seconds(1765800000)};
};

TEST_F(EsDecodingTest, OneEventPerExchangeWithEveryField) {
  es_.OnClear();  // SYN
  const std::string body = R"({"query":{"term":{"user":"kimchy"}}})";
  EXPECT_EQ(Send(true,
                 "POST /logs-2026.12.15/_search HTTP/1.1\r\n"
                 "Authorization: Basic ZWxhc3RpYzpjaGFuZ2VtZQ==\r\n"
                 "User-Agent: elasticsearch-py/7.17.6 (Python 3.11.2)\r\n"
                 "X-Opaque-Id: report-1\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n"),
            sniffer::DecoderDone);
  now_ += std::chrono::milliseconds(1);
  Send(true, body);
  now_ += std::chrono::milliseconds(12);
  const std::string rsp = R"({"took":11,"_shards":{"total":2,"successful":1,"failed":1},)"
                          R"("hits":{"total":{"value":42,"relation":"eq"},"hits":[]}})";
  Send(false,
       "HTTP/1.1 200 OK\r\nWarning: 299 Elasticsearch \"deprecated\"\r\n"
       "content-length: " +
           std::to_string(rsp.size()) + "\r\n\r\n" + rsp);
  auto e = Next();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Action(), "query");
  EXPECT_EQ(e->Verb(), "search");
  EXPECT_EQ(e->Database(), "logs-2026.12.15");
  EXPECT_FALSE(e->Digest().empty());
  EXPECT_EQ(e->QueryID(), QueryIdOf(e->Digest()));
  EXPECT_EQ(e->Duration(), std::chrono::milliseconds(12));
  EXPECT_EQ(e->Error(), "");
  EXPECT_EQ(e->ExaminedRows(), 42u);
  EXPECT_EQ(e->Warnings(), 2u);  // one Warning header, one failed shard
  EXPECT_EQ(e->User(), "elastic");
  EXPECT_EQ(e->ApplicationName(), "elasticsearch-py/7.17.6");
  ASSERT_EQ(e->Tags().size(), 1u);
  EXPECT_EQ(e->Tags()[0].Value, "report-1");
  EXPECT_EQ(e->Origin(), "10.0.0.1:40000");
  EXPECT_FALSE(e->ConnectionId().empty());
  EXPECT_EQ(e->Timestamp(), now_ - std::chrono::milliseconds(13));
  EXPECT_EQ(e->Text(), "POST /logs-2026.12.15/_search\n" + body);
  EXPECT_FALSE(e->TextIsEmpty());
  for (std::string_view f : {e->Text(), e->Digest(), e->User()}) {
    EXPECT_EQ(f.find("changeme"), std::string_view::npos);
    EXPECT_EQ(f.find("ZWxhc3Rp"), std::string_view::npos);
  }
  EXPECT_EQ(Next(), nullptr);

  Send(true, "GET /missing/_doc/1 HTTP/1.1\r\n\r\n");
  Send(false, "HTTP/1.1 404 Not Found\r\ncontent-length: 2\r\n\r\n{}");
  e = Next();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Error(), "http_404");
}

// An event's text lies in the buffer its request body was kept in: each must
// stay as it was while later requests of the connection (and of others)
// reuse the decoder's buffers, whatever way the body came.
TEST_F(EsDecodingTest, TextsOutliveTheBuffersTheyWereKeptIn) {
  struct Case {
    std::string target;
    std::string body;
    bool chunked;
  };
  const std::vector<Case> cases = {
      {"/a/_search", R"({"query":{"match_all":{}}})", false},
      {"/b/_search", std::string(3000, 'x'), true},             // grows as it comes
      {"/c/_search", std::string(20000, 'y'), false},           // kept only in part
      {"/" + std::string(900, 'd') + "/_search", "{}", false},  // a long request line
      {"/e/_count", std::string(1500, 'z'), true},
  };
  for (const Case& c : cases) {
    std::string head = "POST " + c.target + " HTTP/1.1\r\n";
    if (c.chunked) {
      Send(true, head + "Transfer-Encoding: chunked\r\n\r\n");
      for (size_t i = 0; i < c.body.size(); i += 700) {
        const std::string part = c.body.substr(i, 700);
        char len[16];
        std::snprintf(len, sizeof len, "%zx\r\n", part.size());
        Send(true, len + part + "\r\n");
      }
      Send(true, "0\r\n\r\n");
    } else {
      Send(true, head + "Content-Length: " + std::to_string(c.body.size()) + "\r\n\r\n");
      for (size_t i = 0; i < c.body.size(); i += 1400) Send(true, c.body.substr(i, 1400));
    }
    Send(false, "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\n{}");
  }
  std::vector<std::shared_ptr<const query::QueryEvent>> got;
  while (auto e = Next()) got.push_back(e);
  ASSERT_EQ(got.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].target.substr(0, 20));
    EXPECT_EQ(got[i]->Text(),
              "POST " + cases[i].target + "\n" + cases[i].body.substr(0, kKeptRequestBody));
  }
}

// Continuations that only their body shows, and answers whose errors and
// rows sit in places other than a search's.
TEST_F(EsDecodingTest, CursorsErrorsAndRowsFromBodies) {
  const struct {
    const char* name;
    const char* request;  // method and target
    const char* body;
    const char* answer;
    bool cursor;
    const char* error;
    uint64_t examined;
  } rows[] = {
      {"sql first page", "POST /_sql?format=json", R"({"query":"SELECT a FROM t","fetch_size":2})",
       R"({"columns":[{"name":"a"}],"rows":[[1],[2]],"cursor":"sDXF"})", false, "", 2},
      {"sql next page", "POST /_sql?format=json", R"({"cursor":"sDXF"})", R"({"rows":[[3]]})", true,
       "", 1},
      {"pit next page", "POST /_search", R"({"pit":{"id":"46To"},"search_after":[17],"size":1})",
       R"({"hits":{"total":{"value":9},"hits":[]}})", true, "", 9},
      {"pit first page", "POST /_search", R"({"pit":{"id":"46To"},"size":1})",
       R"({"hits":{"total":{"value":9},"hits":[]}})", false, "", 9},
      {"esql", "POST /_query", R"({"query":"FROM logs | LIMIT 3"})",
       R"({"columns":[],"values":[[1],[2],[3]]})", false, "", 3},
      {"msearch with a failed search", "POST /_msearch", "{}\n{\"query\":{}}\n",
       R"({"responses":[{"hits":{"total":4}},{"error":{"type":"index_not_found_exception"}}]})",
       false, "index_not_found_exception", 4},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string body = r.body;
    const std::string answer = r.answer;
    Send(true, std::string(r.request) + " HTTP/1.1\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body);
    Send(false, "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(answer.size()) + "\r\n\r\n" +
                    answer);
    auto e = Next();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->IsCursorOp(), r.cursor);
    EXPECT_EQ(e->Error(), r.error);
    EXPECT_EQ(e->ExaminedRows(), r.examined);
  }
}

// Endpoints (and the query ids of their last digests) come from a cache
// shared by the thread's connections: many targets (colliding, evicted, too
// long to be cached, one target under several methods), each asked for
// twice, still get exactly the endpoint, digest and id their request has.
TEST_F(EsDecodingTest, EveryRequestGetsItsOwnEndpoint) {
  std::vector<std::pair<std::string, std::string>> requests;
  const char* const methods[] = {"GET", "HEAD", "DELETE", "PUT"};
  for (int i = 0; i < 150; ++i) {
    const std::string n = std::to_string(i);
    requests.emplace_back(methods[i % 4], "/logs-" + n + "/_doc/" + n);
    requests.emplace_back("GET", i % 2 ? "/_cat/indices/x" + n : "/x" + n + "/_search?size=1");
  }
  for (const char* m : methods) requests.emplace_back(m, "/shared/_doc/1");
  requests.emplace_back("POST", "/" + std::string(300, 'a') + "/_search");
  requests.emplace_back("POST", "/" + std::string(300, 'a') + "/_count");
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& [method, target] : requests) {
      SCOPED_TRACE(method + " " + target);
      Send(true, method + " " + target + " HTTP/1.1\r\n\r\n");
      // A HEAD answer has no body whatever its length says.
      Send(false, std::string("HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\n") +
                      (method == "HEAD" ? "" : "{}"));
      auto e = Next();
      ASSERT_NE(e, nullptr);
      const Endpoint ep = ClassifyEndpoint(method, target);
      EXPECT_EQ(e->Verb(), ep.api);
      EXPECT_EQ(e->Database(), ep.index);
      EXPECT_EQ(e->Action(), ep.execute ? "execute" : "query");
      EXPECT_EQ(e->Digest(), MakeDigest(method, target, ep, "", true).text);
      EXPECT_EQ(e->QueryID(), QueryIdOf(e->Digest()));
    }
  }
  // Pipelined: a group's heads all come before their answers, so the
  // endpoints noted at the heads have often been displaced by others in the
  // thread's cache by the time each answer pairs (over 300 targets, 64 slots).
  for (size_t at = 0; at < requests.size(); at += kMaxPending) {
    const size_t end = std::min(requests.size(), at + kMaxPending);
    for (size_t i = at; i < end; ++i) {
      Send(true, requests[i].first + " " + requests[i].second + " HTTP/1.1\r\n\r\n");
    }
    for (size_t i = at; i < end; ++i) {
      Send(false, std::string("HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\n") +
                      (requests[i].first == "HEAD" ? "" : "{}"));
    }
    for (size_t i = at; i < end; ++i) {
      const auto& [method, target] = requests[i];
      SCOPED_TRACE("pipelined " + method + " " + target);
      auto e = Next();
      ASSERT_NE(e, nullptr);
      const Endpoint ep = ClassifyEndpoint(method, target);
      EXPECT_EQ(e->Verb(), ep.api);
      EXPECT_EQ(e->Database(), ep.index);
      EXPECT_EQ(e->Digest(), MakeDigest(method, target, ep, "", true).text);
    }
  }
}

// Long answers arrive in many segments and are kept only as far as their
// summary reads: every figure is still that of the whole kept prefix.
TEST_F(EsDecodingTest, LongAnswersGiveTheFiguresOfTheirKeptPrefix) {
  std::string hits;
  for (int i = 0; hits.size() < 30000; ++i) {
    hits += std::string(i ? "," : "") + R"({"_id":")" + std::to_string(i) +
            R"(","_source":{"error":{"type":"not_this"},"count":7}})";
  }
  std::string items;
  for (int i = 0; items.size() < 6000; ++i) {
    items += std::string(i ? "," : "") + R"({"index":{"_id":")" + std::to_string(i) +
             R"(","result":"created"}})";
  }
  const struct {
    const char* request;
    std::string answer;
    const char* error;
    uint64_t examined, affected;
    uint32_t warnings;
  } rows[] = {
      {"POST /logs/_search",
       R"({"took":1,"_shards":{"total":3,"successful":2,"failed":1},"hits":{"total":{"value":1873},"hits":[)" +
           hits + "]}}",
       "", 1873, 0, 1},
      // The first failed item lies beyond the first segments, within the
      // kept prefix.
      {"POST /_bulk",
       R"({"took":1,"errors":true,"items":[)" + items +
           R"(,{"index":{"error":{"type":"version_conflict_engine_exception"}}},)" + items + "]}",
       "version_conflict_engine_exception", 0, 0, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.request);
    Send(true, std::string(r.request) + " HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}");
    const std::string answer =
        "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(r.answer.size()) + "\r\n\r\n" +
        r.answer;
    for (size_t i = 0; i < answer.size(); i += 1448) Send(false, answer.substr(i, 1448));
    auto e = Next();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Error(), r.error);
    EXPECT_EQ(e->ExaminedRows(), r.examined);
    EXPECT_EQ(e->Warnings(), r.warnings);
    // What the kept prefix of the answer says, however much of it was kept.
    const Endpoint ep = ClassifyEndpoint("POST", std::string(r.request).substr(5));
    const ResponseSummary kept =
        SummarizeResponse(ep, 200, r.answer.substr(0, kKeptResponseBody), false);
    EXPECT_EQ(e->AffectedRows(), kept.affected);
    EXPECT_GT(kept.affected + r.examined, 0u);
  }
}

TEST_F(EsDecodingTest, SecurityBodiesAreNeverKept) {
  Send(true,
       "POST /_security/user/jacknich/_password HTTP/1.1\r\nContent-Length: 30\r\n\r\n"
       "{\"password\":\"s3cr3t-s3cr3t!\"}\n");
  Send(false, "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\n{}");
  auto e = Next();
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->TextIsEmpty());
  EXPECT_EQ(e->TextEmptyReason(), "redacted");
  EXPECT_EQ(e->Text(), "");
  EXPECT_EQ(e->Digest().find("s3cr3t"), std::string_view::npos);
}

TEST_F(EsDecodingTest, TlsIsEncryptedAndOtherProtocolsStopDecoding) {
  es_.OnClear();
  EXPECT_EQ(Send(true, std::string("\x16\x03\x01\x00\x05hello", 10)), sniffer::DecoderEncrypted);
  EXPECT_EQ(es_.conversation(), nullptr);

  std::vector<std::string> lines;
  auto old = log::SetOutput(std::make_unique<Lines>(&lines));
  EsConnectionState other(&events_, true);
  other.OnClear();
  auto p = std::make_shared<capture::TcpPacket>();
  p->SrcAddr0 = 0x0200000a;
  p->Source = 5555;
  std::string junk = "\x01\x02garbage";
  p->Payload = {reinterpret_cast<const uint8_t*>(junk.data()), junk.size()};
  p->Save();
  sniffer::tcpStream s;
  s.packets.push_back(p);
  sniffer::TcpReader r(&s);
  EXPECT_EQ(other.OnRequest(now_, &r), sniffer::DecoderDone);
  sniffer::TcpReader r2(&s);
  EXPECT_EQ(other.OnRequest(now_, &r2), sniffer::DecoderDone);
  log::SetOutput(std::move(old));
  EXPECT_EQ(other.conversation(), nullptr);
  ASSERT_EQ(lines.size(), 1u);  // said once
  EXPECT_THAT(lines[0], HasSubstr("[INFO]"));
  EXPECT_THAT(lines[0], HasSubstr("10.0.0.2:5555 does not speak HTTP/1.x"));
  EXPECT_EQ(Next(), nullptr);
}

// The decoder runs on the capture thread: a consumer that takes no events
// (it waits on an aggregator that stopped reading) must not stop capture.
// Events that find no room are dropped, counted and warned about; once there
// is room again they flow.
TEST_F(EsDecodingTest, AStuckConsumerCostsEventsNotCapture) {
  std::vector<std::string> lines;
  auto old = log::SetOutput(std::make_unique<Lines>(&lines));
  while (events_.TrySend(nullptr)) {
  }
  const uint64_t dropped_before = GetDecoderTotals().dropped_events;
  for (int i = 0; i < 3; ++i) {
    Send(true, "GET /idx/_search HTTP/1.1\r\n\r\n");
    Send(false, "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\n{}");
  }
  EXPECT_EQ(GetDecoderTotals().dropped_events - dropped_before, 3u);
  std::shared_ptr<const query::QueryEvent> e;
  while (events_.TryRecv(&e) == core::RecvStatus::kValue) EXPECT_EQ(e, nullptr);

  Send(true, "GET /idx/_doc/1 HTTP/1.1\r\n\r\n");
  Send(false, "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\n{}");
  e = Next();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Verb(), "get");
  EXPECT_EQ(GetDecoderTotals().dropped_events - dropped_before, 3u);
  log::SetOutput(std::move(old));
  EXPECT_THAT(lines, testing::Contains(
                         HasSubstr("query events dropped: their consumer does not keep up (")));
}

TEST_F(EsDecodingTest, DecodingOffSendsNothing) {
  EsConnectionState off(&events_, /*decode_queries=*/false);
  EXPECT_EQ(off.conversation(), nullptr);
  auto p = std::make_shared<capture::TcpPacket>();
  std::string req = "GET /_search HTTP/1.1\r\n\r\n";
  p->Payload = {reinterpret_cast<const uint8_t*>(req.data()), req.size()};
  p->Save();
  sniffer::tcpStream s;
  s.packets.push_back(p);
  sniffer::TcpReader r(&s);
  EXPECT_EQ(off.OnRequest(now_, &r), sniffer::DecoderDone);
  EXPECT_EQ(Next(), nullptr);
}

}  // namespace
}  // namespace agent::es
