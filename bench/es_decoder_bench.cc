// Cost of the Elasticsearch decoder per request/response pair for a typical
// search (a ~300-byte body, a ~2 KB answer in two segments), against a
// baseline that only scans each message for the end of its head (memmem for
// CRLF CRLF), the least any HTTP decoder does. Three levels:
//   conversation: HTTP framing, pairing and kept bodies only;
//   decoder:      EsConnectionState as the sniffer calls it, building the
//                 query event (endpoint, digest, id, answer summary) with no
//                 channel to send it on;
//   digest, summary: two of the decoder's parts alone (the request's digest,
//                 the answer's summary), to see where its time goes;
// Ratios to the baseline are printed after the table (medians with
// --benchmark_repetitions).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "capture/packet.h"
#include "es/digest.h"
#include "es/endpoint.h"
#include "es/es_connection_state.h"
#include "es/http.h"
#include "es/response.h"
#include "items_reporter.h"
#include "sniffer/stream.h"

namespace {

using agent::es::HttpConversation;

const std::string& Body() {
  static const std::string b =
      R"({"query":{"bool":{"must":[{"match":{"message":{"query":"connection reset by peer",)"
      R"("operator":"and"}}}],"filter":[{"range":{"@timestamp":{"gte":"2026-12-15T00:00:00Z",)"
      R"("lt":"2026-12-15T12:00:00Z"}}},{"terms":{"host.name":["web-01","web-02","web-03"]}},)"
      R"({"term":{"service.environment":"production"}}]}},"sort":[{"@timestamp":"desc"}],)"
      R"("size":5,"_source":["message","host.name","@timestamp"]})";
  return b;
}

const std::string& Request() {
  static const std::string r =
      "POST /logs-2026.12.15/_search?size=5&request_cache=true HTTP/1.1\r\n"
      "Host: 10.0.0.5:9200\r\nAccept-Encoding: identity\r\n"
      "User-Agent: elasticsearch-py/7.17.6 (Python 3.11.2)\r\n"
      "Authorization: Basic ZWxhc3RpYzpjaGFuZ2VtZQ==\r\nX-Opaque-Id: dashboard-7\r\n"
      "Content-Type: application/json\r\nContent-Length: " +
      std::to_string(Body().size()) + "\r\n\r\n" + Body();
  return r;
}

const std::string& Answer() {
  static const std::string a = [] {
    std::string s =
        R"({"took":12,"timed_out":false,"_shards":{"total":3,"successful":3,"skipped":0,)"
        R"("failed":0},"hits":{"total":{"value":1873,"relation":"eq"},"max_score":null,"hits":[)";
    for (int i = 0; i < 5; ++i) {
      if (i > 0) s += ",";
      s += R"({"_index":"logs-2026.12.15","_id":"q8Zx)" + std::to_string(1000 + i) +
           R"(AbCdEfGh","_score":null,"_source":{"message":"upstream connection reset by peer )"
           R"(while reading response header from upstream, client: 10.1.2.3, server: shop",)"
           R"("host.name":"web-0)" +
           std::to_string(i % 3 + 1) + R"(","@timestamp":"2026-12-15T11:59:)" +
           std::to_string(10 + i) + R"(.123Z"},"sort":[1765799950123]})";
    }
    s += R"(]},"aggregations":{"by_host":{"buckets":[{"key":"web-01","doc_count":700},)"
         R"({"key":"web-02","doc_count":650},{"key":"web-03","doc_count":523}]}}})";
    return "HTTP/1.1 200 OK\r\nX-elastic-product: Elasticsearch\r\n"
           "content-type: application/json; charset=UTF-8\r\ncontent-length: " +
           std::to_string(s.size()) + "\r\n\r\n" + s;
  }();
  return a;
}

// The answer as two segments (an MSS of 1448 bytes).
std::vector<std::string> AnswerSegments() {
  const std::string& a = Answer();
  return {a.substr(0, 1448), a.substr(1448)};
}

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

void BM_Baseline_HeadEndScan(benchmark::State& state) {
  const std::string& rq = Request();
  const std::vector<std::string> rs = AnswerSegments();
  for (auto _ : state) {
    benchmark::DoNotOptimize(memmem(rq.data(), rq.size(), "\r\n\r\n", 4));
    for (const std::string& s : rs)
      benchmark::DoNotOptimize(memmem(s.data(), s.size(), "\r\n\r\n", 4));
  }
  state.SetItemsProcessed(state.iterations());
}

struct CountingSink : agent::es::ExchangeSink {
  void OnExchange(const agent::es::HttpRequest& rq, const agent::es::HttpResponse& rs,
                  uint32_t /*interim*/) override {
    done++;
    benchmark::DoNotOptimize(rq.body.data());
    benchmark::DoNotOptimize(rs.body.data());
  }
  size_t done = 0;
};

void BM_Conversation(benchmark::State& state) {
  CountingSink sink;
  size_t& done = sink.done;
  HttpConversation conv(&sink);
  const std::string& rq = Request();
  const std::vector<std::string> rs = AnswerSegments();
  uint32_t cseq = 1, sseq = 1;
  agent::core::WallTime t{};
  for (auto _ : state) {
    conv.Client(Bytes(rq), cseq, sseq, t);
    cseq += static_cast<uint32_t>(rq.size());
    for (const std::string& s : rs) {
      conv.Server(Bytes(s), sseq, cseq, t);
      sseq += static_cast<uint32_t>(s.size());
    }
  }
  if (done != static_cast<size_t>(state.iterations())) state.SkipWithError("exchanges lost");
  state.SetItemsProcessed(state.iterations());
}

// Packets as the sniffer hands them: one reader per packet.
struct Packets {
  Packets() {
    auto make = [](const std::string& payload, bool client) {
      auto p = std::make_shared<agent::capture::TcpPacket>();
      p->SrcAddr0 = client ? 0x0100000a : 0x0500000a;
      p->Source = client ? 40000 : 9200;
      p->Dest = client ? 9200 : 40000;
      p->IsRequest = client;
      p->Payload = Bytes(payload);
      p->Save();
      agent::sniffer::tcpStream s;
      s.packets.push_back(p);
      return s;
    };
    req = make(Request(), true);
    for (const std::string& s : AnswerSegments()) rsp.push_back(make(s, false));
  }
  agent::sniffer::tcpStream req;
  std::vector<agent::sniffer::tcpStream> rsp;
};

void BM_Decoder(benchmark::State& state) {
  Packets pk;
  agent::es::EsConnectionState es(nullptr, /*decode_queries=*/true);
  uint32_t cseq = 1, sseq = 1;
  agent::core::WallTime t{};
  const uint64_t before = agent::es::GetDecoderTotals().events;
  for (auto _ : state) {
    // Sequence numbers move on as on a real connection.
    pk.req.packets[0]->Seq = cseq;
    pk.req.packets[0]->AckSeq = sseq;
    cseq += static_cast<uint32_t>(pk.req.packets[0]->Payload.size());
    {
      agent::sniffer::TcpReader r(&pk.req);
      es.OnRequest(t, &r);
    }
    for (auto& s : pk.rsp) {
      s.packets[0]->Seq = sseq;
      s.packets[0]->AckSeq = cseq;
      sseq += static_cast<uint32_t>(s.packets[0]->Payload.size());
      agent::sniffer::TcpReader r(&s);
      es.OnResponse(t, &r);
    }
  }
  if (agent::es::GetDecoderTotals().events - before != static_cast<uint64_t>(state.iterations())) {
    state.SkipWithError("events lost");
  }
  state.SetItemsProcessed(state.iterations());
}

const std::string& AnswerBody() {
  static const std::string b = Answer().substr(Answer().find("\r\n\r\n") + 4);
  return b;
}

void BM_Digest(benchmark::State& state) {
  const agent::es::Endpoint ep =
      agent::es::ClassifyEndpoint("POST", "/logs-2026.12.15/_search?size=5&request_cache=true");
  for (auto _ : state) {
    const agent::es::DigestView d = agent::es::MakeDigestView(
        "POST", "/logs-2026.12.15/_search?size=5&request_cache=true", ep, Body(), true);
    benchmark::DoNotOptimize(d.text.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Summary(benchmark::State& state) {
  const agent::es::Endpoint ep = agent::es::ClassifyEndpoint("POST", "/logs-2026.12.15/_search");
  for (auto _ : state) {
    const agent::es::ResponseSummary s = agent::es::SummarizeResponse(ep, 200, AnswerBody(), true);
    if (s.examined != 1873) state.SkipWithError("wrong summary");
    benchmark::DoNotOptimize(s.examined);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Baseline_HeadEndScan);
BENCHMARK(BM_Conversation);
BENCHMARK(BM_Decoder);
BENCHMARK(BM_Digest);
BENCHMARK(BM_Summary);

class SummaryReporter : public agent::bench::ItemsReporter {
 public:
  void Finalize() override {
    ConsoleReporter::Finalize();
    const bool reps = Rates().count("BM_Baseline_HeadEndScan_median") != 0;
    const std::string suffix = reps ? "_median" : "";
    const double base = NsPerItem("BM_Baseline_HeadEndScan" + suffix);
    std::printf(
        "\nrequest %zu bytes (body %zu), answer %zu bytes in 2 segments;"
        " ns per pair and ratio to the head-end scan:\n",
        Request().size(), Body().size(), Answer().size());
    for (const auto& [name, rate] : Rates()) {
      if (rate <= 0 || (reps && !name.ends_with(suffix))) continue;
      const double ns = 1e9 / rate;
      std::printf("  %-32s %9.1f ns  %7.2fx\n", name.c_str(), ns, base > 0 ? ns / base : 0.0);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
