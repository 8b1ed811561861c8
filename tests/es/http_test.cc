// HTTP/1.x conversations: framing, pairing, compression, loss and what is
// not HTTP, over request/response bytes as Elasticsearch clients and servers
// write them.
#include "es/http.h"

#include <zlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace agent::es {
namespace {

using std::chrono::milliseconds;
using Verdict = HttpConversation::Verdict;

std::string Gzip(const std::string& in, int window_bits = 15 + 16) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, in.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string Chunked(const std::string& body, size_t piece) {
  std::string out;
  char len[32];
  for (size_t i = 0; i < body.size(); i += piece) {
    std::string part = body.substr(i, piece);
    snprintf(len, sizeof len, "%zx\r\n", part.size());
    out += len + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

const std::string kSearchBody =
    R"({"query":{"bool":{"must":[{"match":{"title":"kibana"}}],"filter":[{"range":{"@timestamp":{"gte":"now-15m"}}}]}},"size":10})";

std::string SearchRequest() {
  return "POST /logs-2026.12.15/_search?typed_keys=true HTTP/1.1\r\n"
         "Host: localhost:9200\r\n"
         "Accept-Encoding: identity\r\n"
         "User-Agent: elasticsearch-py/7.17.6 (Python 3.11.2)\r\n"
         "Content-Type: application/json\r\n"
         "Authorization: Basic ZWxhc3RpYzpjaGFuZ2VtZQ==\r\n"
         "X-Opaque-Id: dashboard-7\r\n"
         "Content-Length: " +
         std::to_string(kSearchBody.size()) + "\r\n\r\n" + kSearchBody;
}

std::string JsonResponse(int status, const std::string& reason, const std::string& body,
                         const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nX-elastic-product: Elasticsearch\r\ncontent-type: application/json; "
         "charset=UTF-8\r\n" +
         extra + "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string kHits =
    R"({"took":3,"timed_out":false,"_shards":{"total":1,"successful":1,"skipped":0,"failed":0},"hits":{"total":{"value":42,"relation":"eq"},"max_score":1.0,"hits":[]}})";

// One connection's two directions with their sequence numbers and a clock.
// A copy of one exchange, as the sink saw it.
struct HttpExchange {
  HttpRequest request;
  HttpResponse response;
  uint32_t interim = 0;
};

class Wire : public ExchangeSink {
 public:
  Wire() : conv(this) {}

  void OnExchange(const HttpRequest& rq, const HttpResponse& rs, uint32_t interim) override {
    out.push_back(HttpExchange{rq, rs, interim});
  }

  void C(const std::string& b) {
    conv.Client(Bytes(b), cseq, sseq, now);
    cseq += static_cast<uint32_t>(b.size());
  }
  void S(const std::string& b) {
    conv.Server(Bytes(b), sseq, cseq, now);
    sseq += static_cast<uint32_t>(b.size());
  }
  // Delivers b in segments of `piece` bytes.
  void Cs(const std::string& b, size_t piece) {
    for (size_t i = 0; i < b.size(); i += piece) C(b.substr(i, piece));
  }
  void Ss(const std::string& b, size_t piece) {
    for (size_t i = 0; i < b.size(); i += piece) S(b.substr(i, piece));
  }
  // Delivers b in segments of `piece` bytes with each pair of neighbours
  // swapped, as a capture that reordered them shows them.
  void Swapped(const std::string& b, size_t piece, bool client) {
    uint32_t& seq = client ? cseq : sseq;
    std::vector<std::pair<uint32_t, std::string>> segs;
    for (size_t i = 0; i < b.size(); i += piece) {
      segs.emplace_back(seq + static_cast<uint32_t>(i), b.substr(i, piece));
    }
    for (size_t k = 0; k + 1 < segs.size(); k += 2) std::swap(segs[k], segs[k + 1]);
    for (const auto& [at, part] : segs) {
      if (client) {
        conv.Client(Bytes(part), at, sseq, now);
      } else {
        conv.Server(Bytes(part), at, cseq, now);
      }
    }
    seq += static_cast<uint32_t>(b.size());
  }
  void LoseC(const std::string& b) { cseq += static_cast<uint32_t>(b.size()); }
  void LoseS(const std::string& b) { sseq += static_cast<uint32_t>(b.size()); }
  void Tick(int ms) { now += milliseconds(ms); }

  static std::span<const uint8_t> Bytes(const std::string& b) {
    return {reinterpret_cast<const uint8_t*>(b.data()), b.size()};
  }

  uint32_t cseq = 1000;
  uint32_t sseq = 4000000000u;  // the server's stream wraps around during the tests
  core::WallTime now{std::chrono::seconds(1765800000)};
  std::vector<HttpExchange> out;
  HttpConversation conv;
};

TEST(HttpConversationTest, KeepAliveExchangesWithEveryBodyFraming) {
  Wire w;
  w.C(SearchRequest());
  w.Tick(7);
  w.S(JsonResponse(200, "OK", kHits));
  w.C("GET /_count HTTP/1.1\r\nHost: x\r\n\r\n");
  w.S("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n" + Chunked(R"({"count":5})", 4));
  w.C("HEAD /logs HTTP/1.1\r\nHost: x\r\n\r\n");
  w.S("HTTP/1.1 200 OK\r\ncontent-length: 1234\r\n\r\n");  // HEAD: no body whatever it says
  w.C("DELETE /_pit HTTP/1.1\r\nContent-Length: 4\r\n\r\n{}\r\n");
  w.S("HTTP/1.1 204 No Content\r\n\r\n");
  w.C("GET /x HTTP/1.1\r\nIf-None-Match: a\r\n\r\n");
  w.S("HTTP/1.1 304 Not Modified\r\ncontent-length: 99\r\n\r\n");
  w.C("PUT /logs/_doc/1 HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n" + Chunked(R"({"a":1})", 3));
  w.S(JsonResponse(201, "Created", R"({"result":"created"})"));

  ASSERT_EQ(w.out.size(), 6u);
  const HttpExchange& s = w.out[0];
  EXPECT_EQ(s.request.method, "POST");
  EXPECT_EQ(s.request.target, "/logs-2026.12.15/_search?typed_keys=true");
  EXPECT_EQ(s.request.body, kSearchBody);
  EXPECT_TRUE(s.request.body_complete);
  EXPECT_EQ(s.request.user, "elastic");
  EXPECT_EQ(s.request.user_agent, "elasticsearch-py/7.17.6");
  EXPECT_EQ(s.request.opaque_id, "dashboard-7");
  EXPECT_EQ(s.response.status, 200);
  EXPECT_EQ(s.response.body, kHits);
  EXPECT_EQ(s.response.first_ts - s.request.last_ts, milliseconds(7));
  EXPECT_EQ(w.out[1].response.body, R"({"count":5})");
  EXPECT_EQ(w.out[2].request.method, "HEAD");
  EXPECT_EQ(w.out[2].response.body_bytes, 0u);
  EXPECT_EQ(w.out[3].response.status, 204);
  EXPECT_EQ(w.out[4].response.status, 304);
  EXPECT_EQ(w.out[5].request.body, R"({"a":1})");
  EXPECT_EQ(w.out[5].response.status, 201);
  EXPECT_EQ(w.conv.counters().skipped_bytes, 0u);
  EXPECT_EQ(w.conv.pending(), 0u);
}

// The same conversation cut into segments of every size gives the same
// exchanges: no state depends on where TCP split the bytes.
TEST(HttpConversationTest, SegmentationDoesNotMatter) {
  const std::string req = SearchRequest() +
                          "POST /_bulk HTTP/1.1\r\nContent-Type: "
                          "application/x-ndjson\r\nTransfer-Encoding: chunked\r\n\r\n" +
                          Chunked("{\"index\":{\"_index\":\"a\"}}\n{\"f\":1}\n", 5);
  const std::string gz = Gzip(kHits);
  const std::string rsp =
      JsonResponse(200, "OK", kHits) +
      "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" +
      Chunked(gz, 7);
  for (size_t piece : {1, 2, 3, 5, 13, 64, 1000, 100000}) {
    SCOPED_TRACE(piece);
    Wire w;
    w.conv.Reset();    // a new connection: its first bytes open a message
    w.Cs(req, piece);  // pipelined: both requests before any answer
    w.Ss(rsp, piece);
    ASSERT_EQ(w.out.size(), 2u);
    EXPECT_EQ(w.out[0].request.target, "/logs-2026.12.15/_search?typed_keys=true");
    EXPECT_EQ(w.out[0].request.body, kSearchBody);
    EXPECT_EQ(w.out[0].response.body, kHits);
    EXPECT_EQ(w.out[1].request.target, "/_bulk");
    EXPECT_EQ(w.out[1].request.body, "{\"index\":{\"_index\":\"a\"}}\n{\"f\":1}\n");
    EXPECT_EQ(w.out[1].response.body, kHits);
    EXPECT_TRUE(w.out[1].response.body_complete);
    EXPECT_EQ(w.conv.counters().malformed, 0u);
  }
}

TEST(HttpConversationTest, CompressedBodiesBothWays) {
  struct Case {
    const char* name;
    std::string coding;
    int window_bits;
  } cases[] = {
      {"gzip", "gzip", 15 + 16},
      {"zlib deflate", "deflate", 15},
      {"raw deflate", "deflate", -15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wire w;
    std::string body = Gzip(kSearchBody, c.window_bits);
    w.C("POST /a/_search HTTP/1.1\r\nContent-Encoding: " + c.coding +
        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    std::string rbody = Gzip(kHits, c.window_bits);
    w.S(JsonResponse(200, "OK", rbody, "content-encoding: " + c.coding + "\r\n"));
    ASSERT_EQ(w.out.size(), 1u);
    EXPECT_EQ(w.out[0].request.body, kSearchBody);
    EXPECT_TRUE(w.out[0].request.body_complete);
    EXPECT_EQ(w.out[0].response.body, kHits);
    EXPECT_TRUE(w.out[0].response.body_complete);
  }
}

TEST(HttpConversationTest, ZipBombCostsOnlyTheKeptPrefix) {
  Wire w;
  const std::string bomb = Gzip(std::string(64 << 20, 'a'));  // 64 MiB inflated
  ASSERT_LT(bomb.size(), 1u << 20);
  w.C("GET /a/_search HTTP/1.1\r\n\r\n");
  w.Ss(JsonResponse(200, "OK", bomb, "Content-Encoding: gzip\r\n"), 1448);
  w.C("GET /b/_count HTTP/1.1\r\n\r\n");
  w.S(JsonResponse(200, "OK", R"({"count":1})"));
  ASSERT_EQ(w.out.size(), 2u);
  EXPECT_EQ(w.out[0].response.body.size(), kKeptResponseBody);
  EXPECT_FALSE(w.out[0].response.body_complete);
  EXPECT_EQ(w.out[0].response.body_bytes, bomb.size());
  EXPECT_EQ(w.out[1].request.target, "/b/_count");
  EXPECT_EQ(w.out[1].response.body, R"({"count":1})");
}

TEST(HttpConversationTest, LargeBodiesKeepABoundedPrefix) {
  Wire w;
  std::string big(1 << 20, 'x');
  w.C("POST /_bulk HTTP/1.1\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n");
  w.Cs(big.substr(0, 600000), 1448);
  // Mid-body: what is held is the kept prefix, not what has arrived.
  EXPECT_LT(w.conv.held(), static_cast<int64_t>(kKeptRequestBody + 4096));
  w.Cs(big.substr(600000), 1448);
  w.S(JsonResponse(200, "OK", R"({"errors":false,"items":[]})"));
  ASSERT_EQ(w.out.size(), 1u);
  EXPECT_EQ(w.out[0].request.body.size(), kKeptRequestBody);
  EXPECT_FALSE(w.out[0].request.body_complete);
  EXPECT_EQ(w.out[0].request.body_bytes, big.size());
}

// A sink that reads no further than the start of an answer's body says so
// once the conversation asks it (once per answer still arriving with at
// least kAnswerCheckBytes kept): the rest is only counted, compressed or not.
TEST(HttpConversationTest, AnAnswerIsKeptOnlyAsFarAsTheSinkReads) {
  struct Asked : Wire {
    bool KeepMoreOfAnswer(const HttpRequest& rq, const HttpResponse& rs,
                          std::string_view kept) override {
      EXPECT_EQ(rq.target, "/logs-2026.12.15/_search?typed_keys=true");
      EXPECT_EQ(rs.status, 200);
      asked.emplace_back(kept);
      return keep;
    }
    std::vector<std::string> asked;
    bool keep = false;
  };
  std::string big = kHits.substr(0, kHits.size() - 3);  // inside the hits array
  // Ids that compress badly: a compressed segment inflates to less than
  // kAnswerCheckBytes.
  for (uint32_t i = 1; big.size() < 20000; ++i) {
    big += R"({"_id":")" + std::to_string(i * 2654435761u) + R"(","_source":{"f":"v"}},)";
  }
  big += R"({"_id":"2"}]}})";
  for (const bool gzip : {false, true}) {
    SCOPED_TRACE(gzip ? "gzip" : "identity");
    for (const bool keep : {false, true}) {
      Asked w;
      w.keep = keep;
      w.C(SearchRequest());
      w.Ss(gzip ? JsonResponse(200, "OK", Gzip(big), "content-encoding: gzip\r\n")
                : JsonResponse(200, "OK", big),
           gzip ? 100 : 1448);
      ASSERT_EQ(w.out.size(), 1u);
      ASSERT_EQ(w.asked.size(), 1u);
      EXPECT_GE(w.asked[0].size(), kAnswerCheckBytes);
      EXPECT_EQ(big.substr(0, w.asked[0].size()), w.asked[0]);
      const HttpResponse& rs = w.out[0].response;
      EXPECT_EQ(rs.body, keep ? big.substr(0, kKeptResponseBody) : w.asked[0]);
      EXPECT_FALSE(rs.body_complete);
      EXPECT_EQ(rs.body_bytes, gzip ? Gzip(big).size() : big.size());
      // An answer that arrives whole is not asked about.
      w.C(SearchRequest());
      w.S(JsonResponse(200, "OK", big));
      ASSERT_EQ(w.out.size(), 2u);
      EXPECT_EQ(w.asked.size(), 1u);
      EXPECT_EQ(w.out[1].response.body, big.substr(0, kKeptResponseBody));
    }
  }
}

TEST(HttpConversationTest, ExpectContinueInterimIsNotTheAnswer) {
  Wire w;
  w.C("PUT /logs/_doc/7 HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 7\r\n\r\n");
  w.S("HTTP/1.1 100 Continue\r\n\r\n");
  w.Tick(2);
  w.C("{\"a\":1}");
  w.Tick(5);
  w.S(JsonResponse(201, "Created", R"({"result":"created"})"));
  ASSERT_EQ(w.out.size(), 1u);
  EXPECT_EQ(w.out[0].interim, 1u);
  EXPECT_EQ(w.out[0].response.status, 201);
  EXPECT_EQ(w.out[0].request.body, "{\"a\":1}");
  EXPECT_EQ(w.out[0].response.first_ts - w.out[0].request.last_ts, milliseconds(5));
}

TEST(HttpConversationTest, AnswerDelimitedByTheCloseEndsAtClose) {
  Wire w;
  w.C("GET / HTTP/1.0\r\n\r\n");
  w.S("HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n{\"name\":");
  w.S("\"node-1\"}");
  EXPECT_TRUE(w.out.empty());
  w.conv.Close();
  ASSERT_EQ(w.out.size(), 1u);
  EXPECT_EQ(w.out[0].response.body, R"({"name":"node-1"})");
}

TEST(HttpConversationTest, RetransmissionsAreIgnored) {
  Wire w;
  const std::string req = SearchRequest();
  w.C(req.substr(0, 100));
  uint32_t seq = w.cseq;
  w.C(req.substr(100));
  w.conv.Client(Wire::Bytes(req.substr(50)), seq - 50, w.sseq, w.now);  // overlaps both
  w.S(JsonResponse(200, "OK", kHits));
  w.conv.Server(Wire::Bytes(JsonResponse(200, "OK", kHits)), w.sseq - 20, w.cseq, w.now);
  ASSERT_EQ(w.out.size(), 1u);
  EXPECT_EQ(w.out[0].request.body, kSearchBody);
  EXPECT_EQ(w.conv.counters().gaps, 0u);
}

// Loss must never pair an answer with the wrong request: every event below
// is checked against the request that really caused it.
TEST(HttpConversationTest, LossNeverMisPairs) {
  auto req = [](int i) { return "GET /idx-" + std::to_string(i) + "/_count HTTP/1.1\r\n\r\n"; };
  auto rsp = [](int i) { return JsonResponse(200, "OK", "{\"count\":" + std::to_string(i) + "}"); };
  struct Case {
    const char* name;
    int lose_req;  // index of the request whose bytes are lost (-1 none)
    int lose_rsp;  // index of the answer whose bytes are lost
    bool partial;  // lose only a middle part
  } cases[] = {
      {"whole request lost", 1, -1, false},
      {"middle of a request lost", 1, -1, true},
      {"whole answer lost", -1, 1, false},
      {"middle of an answer lost", -1, 1, true},
      {"both", 1, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wire w;
    for (int i = 0; i < 5; ++i) {
      std::string q = req(i), a = rsp(i);
      if (i == c.lose_req) {
        if (c.partial) {
          w.C(q.substr(0, 5));
          w.LoseC(q.substr(5, 10));
          w.C(q.substr(15));
        } else {
          w.LoseC(q);
        }
      } else {
        w.C(q);
      }
      w.Tick(i + 1);
      if (i == c.lose_rsp) {
        if (c.partial) {
          w.S(a.substr(0, 20));
          w.LoseS(a.substr(20, 10));
          w.S(a.substr(30));
        } else {
          w.LoseS(a);
        }
      } else {
        w.S(a);
      }
    }
    for (const HttpExchange& e : w.out) {
      int i = e.request.target[5] - '0';
      EXPECT_EQ(e.response.body, "{\"count\":" + std::to_string(i) + "}") << e.request.target;
      EXPECT_EQ(e.response.first_ts - e.request.last_ts, milliseconds(i + 1));
    }
    EXPECT_GE(w.out.size(), 3u);  // the exchanges after the loss are decoded again
    EXPECT_GT(w.conv.counters().gaps, 0u);
  }
}

// A capture that shows segments out of order (here each pair of neighbours
// swapped, in either direction) decodes as if it had not: nothing counts as
// lost and every exchange is whole. What cannot have been mere reordering
// is loss as before: more early segments than may wait, or the other side
// acknowledging the bytes still missing. (The first segment of each
// direction sets where its stream stands, so the exchange before the swaps
// comes in order.)
TEST(HttpConversationTest, SwappedSegmentsArePutBackInOrder) {
  const std::string q = SearchRequest(), a = JsonResponse(200, "OK", kHits);
  for (size_t piece : {size_t{7}, size_t{60}, size_t{200}}) {
    for (int swap = 1; swap <= 3; ++swap) {  // bit 0: requests, bit 1: answers
      SCOPED_TRACE(std::to_string(piece) + "/" + std::to_string(swap));
      Wire w;
      w.C(q);
      w.Tick(4);
      w.S(a);
      for (int i = 0; i < 3; ++i) {
        if (swap & 1) {
          w.Swapped(q, piece, true);
        } else {
          w.Cs(q, piece);
        }
        w.Tick(4);
        if (swap & 2) {
          w.Swapped(a, piece, false);
        } else {
          w.Ss(a, piece);
        }
      }
      ASSERT_EQ(w.out.size(), 4u);
      for (const HttpExchange& e : w.out) {
        EXPECT_EQ(e.request.body, kSearchBody);
        EXPECT_EQ(e.response.body, kHits);
        EXPECT_EQ(e.response.first_ts - e.request.last_ts, milliseconds(4));
      }
      EXPECT_EQ(w.conv.counters().gaps, 0u);
      EXPECT_GT(w.conv.counters().reordered, 0u);
      EXPECT_EQ(w.conv.counters().skipped_bytes, 0u);
    }
  }

  struct Loss {
    const char* name;
    size_t pieces_after;  // segments sent after the lost one, before the answer
  } losses[] = {
      {"the answer acknowledges the missing bytes", 1},
      {"more early segments than may wait", kReorderSegments + 2},
  };
  for (const Loss& c : losses) {
    SCOPED_TRACE(c.name);
    Wire w;
    w.C(q);
    w.S(a);
    const size_t piece = q.size() / (c.pieces_after + 2) + 1;
    w.C(q.substr(0, piece));
    w.LoseC(q.substr(piece, piece));
    w.Cs(q.substr(2 * piece), piece);
    w.S(a);
    w.C(q);
    w.S(a);
    ASSERT_EQ(w.out.size(), 2u);  // not the one that lost bytes
    EXPECT_EQ(w.out[1].request.body, kSearchBody);
    EXPECT_EQ(w.conv.counters().gaps, 1u);
    EXPECT_EQ(w.conv.counters().skipped_responses, 1u);  // its answer, unpaired
  }
}

// Pipelined requests whose answers were partly lost: the pairing waits for
// an answer it can be sure of instead of shifting every answer by one.
TEST(HttpConversationTest, PipelinedLossSkipsUncertainAnswers) {
  Wire w;
  std::string a1 = JsonResponse(200, "OK", "{\"n\":1}"), a2 = JsonResponse(200, "OK", "{\"n\":2}");
  w.C("GET /one HTTP/1.1\r\n\r\nGET /two HTTP/1.1\r\n\r\n");
  w.LoseS(a1);
  w.S(a2);
  w.C("GET /three HTTP/1.1\r\n\r\n");
  w.S(JsonResponse(200, "OK", "{\"n\":3}"));
  ASSERT_EQ(w.out.size(), 1u);
  EXPECT_EQ(w.out[0].request.target, "/three");
  EXPECT_EQ(w.out[0].response.body, "{\"n\":3}");
  EXPECT_EQ(w.conv.counters().skipped_responses, 1u);
  EXPECT_EQ(w.conv.pending(), 0u);
}

TEST(HttpConversationTest, StartingMidConnection) {
  Wire w;
  // The agent starts in the middle of a request body and of an answer.
  w.C("l\":\"x\"}}}");
  w.S("\"hits\":[]}}");
  w.C("GET /after/_search HTTP/1.1\r\n\r\n");
  w.S(JsonResponse(200, "OK", kHits));
  ASSERT_EQ(w.out.size(), 1u);
  EXPECT_EQ(w.out[0].request.target, "/after/_search");
  EXPECT_EQ(w.conv.verdict(), Verdict::kHttp);
  EXPECT_GT(w.conv.counters().skipped_bytes, 0u);
}

TEST(HttpConversationTest, MalformedMessagesResynchronise) {
  const char* bad[] = {
      "GET /a HTTP/1.1\r\nContent-Length: 12x\r\n\r\n",
      "GET /a HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
      "GET /a HTTP/2.0\r\n\r\n",
      "GET /a HTTP/1.1\r\nbad header\r\n\r\n",
      "GET /a HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
      "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      // Past the first sixteen bytes of a name or a target, too.
      "GET /a HTTP/1.1\r\nX-Forwarded-Client Id: 1\r\n\r\n",
      "GET /a HTTP/1.1\r\nX-Forwarded-Client\x7fId: 1\r\n\r\n",
      "GET /a HTTP/1.1\r\nX-Forwarded-Client\x80Id: 1\r\n\r\n",
      "GET /logs-2026.12.15/_doc/\x01 HTTP/1.1\r\n\r\n",
      "GET /logs-2026.12.15/_doc/1\x7f HTTP/1.1\r\n\r\n",
  };
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    Wire w;
    w.C(b);
    w.S(JsonResponse(400, "Bad Request", "{}"));
    w.C("GET /good HTTP/1.1\r\n\r\n");
    w.S(JsonResponse(200, "OK", "{}"));
    ASSERT_EQ(w.out.size(), 1u);
    EXPECT_EQ(w.out[0].request.target, "/good");
    EXPECT_EQ(w.out[0].response.status, 200);
    EXPECT_EQ(w.conv.counters().malformed, 1u);
  }
  Wire w;
  w.C("GET /a HTTP/1.1\r\nX: " + std::string(kMaxHeadBytes, 'a'));
  EXPECT_LT(w.conv.held(), static_cast<int64_t>(kMaxHeadBytes + 4096));
  EXPECT_EQ(w.conv.counters().malformed, 1u);
}

TEST(HttpConversationTest, EveryTokenCharacterInHeaderNames) {
  // Header names of any token characters, short and long, and targets with
  // bytes past ASCII: the fields after them still count.
  Wire w;
  w.C("POST /logs-2026.12.15/_doc/\xc3\xa9t\xc3\xa9-1 HTTP/1.1\r\n"
      "X_Custom.Header~Name!#$%&'*+^`|: a\r\nA.b: c\r\nX-Forwarded-For-Original: d\r\n"
      "Content-Length: 2\r\n\r\n{}");
  w.S(JsonResponse(200, "OK", "{}"));
  ASSERT_EQ(w.out.size(), 1u);
  EXPECT_EQ(w.out[0].request.target, "/logs-2026.12.15/_doc/\xc3\xa9t\xc3\xa9-1");
  EXPECT_EQ(w.out[0].request.body, "{}");
  EXPECT_EQ(w.conv.counters().malformed, 0u);
}

TEST(HttpConversationTest, WhatIsNotHttp) {
  const std::string client_hello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
  struct Case {
    const char* name;
    bool fresh;
    std::vector<std::string> client;
    Verdict want;
  } cases[] = {
      {"TLS handshake on a new connection", true, {client_hello}, Verdict::kEncrypted},
      {"TLS data mid-connection",
       false,
       {std::string("\x17\x03\x03\x00\x20", 5)},
       Verdict::kEncrypted},
      {"garbage opening a connection", true, {"\x01\x02hello"}, Verdict::kNotHttp},
      {"HTTP/2 preface", true, {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"}, Verdict::kNotHttp},
      {"transport protocol frames",
       false,
       {std::string("ES\x00\x00\x00\x10", 6) + std::string(16, 'q'),
        std::string("ES\x00\x00\x00\x10", 6) + std::string(16, 'q'),
        std::string("ES\x00\x00\x00\x10", 6) + std::string(16, 'q')},
       Verdict::kNotHttp},
      {"an HTTP request", true, {"GET / HTTP/1.1\r\n\r\n"}, Verdict::kHttp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wire w;
    if (c.fresh) w.conv.Reset();
    for (const std::string& b : c.client) w.C(b);
    EXPECT_EQ(w.conv.verdict(), c.want);
    if (c.want != Verdict::kHttp) {
      EXPECT_EQ(w.conv.held(), 0);
    }
    w.S(JsonResponse(200, "OK", "{}"));
    if (c.want != Verdict::kHttp) {
      EXPECT_TRUE(w.out.empty());
    }
  }
  // Mid-connection bytes that never show a message end the hunt, bounded.
  Wire w;
  std::string junk(1448, 'j');
  for (int i = 0; i < 4000 && w.conv.verdict() == Verdict::kHttp; ++i) w.C(junk);
  EXPECT_EQ(w.conv.verdict(), Verdict::kNotHttp);
}

TEST(HttpConversationTest, UpgradeStopsDecoding) {
  Wire w;
  w.C("GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
  w.S("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n\x81\x05hello");
  EXPECT_EQ(w.conv.verdict(), Verdict::kUpgraded);
  EXPECT_TRUE(w.out.empty());
}

TEST(HttpConversationTest, UserNamesNeverSecrets) {
  struct Case {
    std::string header;
    std::string user;
  } cases[] = {
      {"Basic ZWxhc3RpYzpjaGFuZ2VtZQ==", "elastic"},  // elastic:changeme
      {"basic ZWxhc3RpYzpjaGFuZ2VtZQ", "elastic"},    // no padding
      {"ApiKey VnVhQ2ZHY0JDZGJrUW0tZTVhT3g6dWkybHAyYXhUTm1zeWFrdzl0dk5udw==",
       "VuaCfGcBCdbkQm-e5aOx"},
      {"Bearer dGhpcyBpcyBhIHRva2Vu", ""},
      {"Basic c2VjcmV0LW5vLWNvbG9u", ""},  // "secret-no-colon": no user part, nothing
      {"Basic !!!", ""},
      {"Negotiate abc", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(UserOfAuthorization(c.header), c.user);
  }
}

TEST(HttpConversationTest, HeldBytesAreCountedProcessWideAndReturned) {
  const int64_t before = HeldBytes();
  {
    std::vector<std::unique_ptr<Wire>> conns;
    for (int i = 0; i < 50; ++i) {
      conns.push_back(std::make_unique<Wire>());
      conns.back()->C("POST /_bulk HTTP/1.1\r\nContent-Length: 10000000\r\n\r\n" +
                      std::string(60000, 'b'));
    }
    const int64_t held = HeldBytes() - before;
    EXPECT_GE(held, 50 * static_cast<int64_t>(kKeptRequestBody));
    EXPECT_LE(held, 50 * static_cast<int64_t>(kKeptRequestBody + 2048));
  }
  EXPECT_EQ(HeldBytes(), before);
}

TEST(HttpConversationTest, BodyBuffersAreReusedAcrossConnectionsWithinTheirBound) {
  // A thread of its own: its pool of body buffers starts empty.
  // Sinks that keep no copy of the bodies (a copy shares its buffer, which
  // then is not pooled).
  struct Sizes : Wire {
    void OnExchange(const HttpRequest& rq, const HttpResponse&, uint32_t) override {
      sizes.push_back(rq.body.size());
    }
    std::vector<size_t> sizes;
  };
  std::thread([] {
    auto exchange = [](size_t request_body) {
      Sizes w;
      w.C("POST /logs/_search HTTP/1.1\r\nContent-Length: " + std::to_string(request_body) +
          "\r\n\r\n" + std::string(request_body, 'q'));
      w.S(JsonResponse(200, "OK", kHits));
      EXPECT_EQ(w.sizes, std::vector<size_t>{request_body});
    };
    exchange(1500);
    const size_t pooled = PooledBytes();
    EXPECT_GT(pooled, 1500u);
    // A slightly longer body on another connection fits the same buffer.
    exchange(1900);
    EXPECT_EQ(PooledBytes(), pooled);
    // Many bodies under way at once give more buffers back than are kept.
    std::vector<std::unique_ptr<Sizes>> conns;
    for (size_t i = 0; i < 200; ++i) {
      conns.push_back(std::make_unique<Sizes>());
      const size_t n = 500 + 97 * i;
      conns.back()->C("POST /logs/_search HTTP/1.1\r\nContent-Length: " + std::to_string(n) +
                      "\r\n\r\n" + std::string(n, 'q'));
    }
    for (auto& w : conns) w->S(JsonResponse(200, "OK", kHits));
    conns.clear();
    EXPECT_LE(PooledBytes(), kPoolBytes);
    EXPECT_GT(PooledBytes(), kPoolBytes / 2);
  }).join();
}

}  // namespace
}  // namespace agent::es
