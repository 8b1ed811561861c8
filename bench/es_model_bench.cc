// Cost of the Elasticsearch request model per request/answer pair for a
// typical search (a ~300-byte body, a ~2 KB answer), against a baseline that
// only runs memchr over the same bytes (what touching them costs at the very
// least). The ratios are printed after the table.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "es/digest.h"
#include "es/endpoint.h"
#include "es/response.h"
#include "items_reporter.h"

namespace {

using agent::es::ClassifyEndpoint;
using agent::es::Endpoint;

constexpr const char* kMethod = "POST";
// Every benchmark and the digest line in main use this same request, so the cost of each step can
// be set against BM_WholePair.
constexpr const char* kTarget = "/logs-2026.12.15/_search?size=5&request_cache=true";

// Built on the first call and returned by reference afterwards, so calls inside a timed loop
// neither rebuild nor copy the text.
const std::string& Body() {
  static const std::string b =
      R"({"query":{"bool":{"must":[{"match":{"message":{"query":"connection reset by peer",)"
      R"("operator":"and"}}}],"filter":[{"range":{"@timestamp":{"gte":"2026-12-15T00:00:00Z",)"
      R"("lt":"2026-12-15T12:00:00Z"}}},{"terms":{"host.name":["web-01","web-02","web-03"]}},)"
      R"({"term":{"service.environment":"production"}}]}},"sort":[{"@timestamp":"desc"}],)"
      R"("size":5,"_source":["message","host.name","@timestamp"]})";
  return b;
}

const std::string& Answer() {
  static const std::string a = [] {
    std::string s =
        R"({"took":12,"timed_out":false,"_shards":{"total":3,"successful":3,"skipped":0,)"
        R"("failed":0},"hits":{"total":{"value":1873,"relation":"eq"},"max_score":null,"hits":[)";
    // Five hits, matching size=5 in the request. i % 3 + 1 cycles the hosts web-01, web-02,
    // web-03, web-01, web-02, and 10 + i gives seconds 10 to 14. The comma goes before each hit
    // but the first, which keeps the array valid JSON.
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
    return s;
  }();
  return a;
}

void BM_Baseline_MemchrScan(benchmark::State& state) {
  const std::string& b = Body();
  const std::string& a = Answer();
  for (auto _ : state) {
    // A byte that is absent, so both scans run to the end.
    benchmark::DoNotOptimize(std::memchr(b.data(), '\x01', b.size()));
    benchmark::DoNotOptimize(std::memchr(a.data(), '\x01', a.size()));
  }
  // One iteration counts as one item, a request/answer pair. This call also yields the
  // items_per_second counter that ItemsReporter looks for; a benchmark without it would be missing
  // from the closing summary.
  state.SetItemsProcessed(state.iterations());
}

void BM_ClassifyEndpoint(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ClassifyEndpoint(kMethod, kTarget));
  state.SetItemsProcessed(state.iterations());
}

void BM_MakeDigest(benchmark::State& state) {
  // Classified once, ahead of the loop, so that the figure covers the digest alone.
  const Endpoint ep = ClassifyEndpoint(kMethod, kTarget);
  for (auto _ : state) {
    benchmark::DoNotOptimize(agent::es::MakeDigest(kMethod, kTarget, ep, Body(), true));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SummarizeResponse(benchmark::State& state) {
  const Endpoint ep = ClassifyEndpoint(kMethod, kTarget);
  for (auto _ : state) {
    benchmark::DoNotOptimize(agent::es::SummarizeResponse(ep, 200, Answer(), true));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_QueryIdOf(benchmark::State& state) {
  // The string is owned here because the Digest returned by MakeDigest is a temporary that is gone
  // after this statement.
  const std::string digest =
      agent::es::MakeDigest(kMethod, kTarget, ClassifyEndpoint(kMethod, kTarget), Body(), true)
          .text;
  for (auto _ : state) benchmark::DoNotOptimize(agent::es::QueryIdOf(digest));
  state.SetItemsProcessed(state.iterations());
}

// What the decoder spends on the model for one pair: classify, digest, id,
// summary.
void BM_WholePair(benchmark::State& state) {
  for (auto _ : state) {
    const Endpoint ep = ClassifyEndpoint(kMethod, kTarget);
    // Order matters: the digest needs the endpoint, and the id is computed from the digest's text.
    const agent::es::Digest d = agent::es::MakeDigest(kMethod, kTarget, ep, Body(), true);
    benchmark::DoNotOptimize(agent::es::QueryIdOf(d.text));
    benchmark::DoNotOptimize(agent::es::SummarizeResponse(ep, 200, Answer(), true));
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Baseline_MemchrScan);
BENCHMARK(BM_ClassifyEndpoint);
BENCHMARK(BM_MakeDigest);
BENCHMARK(BM_QueryIdOf);
BENCHMARK(BM_SummarizeResponse);
BENCHMARK(BM_WholePair);

class SummaryReporter : public agent::bench::ItemsReporter {
 public:
  // Runs after the last benchmark has been reported, when Rates() is complete and the baseline can
  // be looked up.
  void Finalize() override {
    ConsoleReporter::Finalize();
    // With --benchmark_repetitions only the medians are shown.
    const bool reps = Rates().count("BM_Baseline_MemchrScan_median") != 0;
    const std::string suffix = reps ? "_median" : "";
    // 0 if the baseline was filtered out of the run; the ratio column then shows 0.00x instead of
    // dividing by zero.
    const double base = NsPerItem("BM_Baseline_MemchrScan" + suffix);
    std::printf("\nsearch body %zu bytes, answer %zu bytes; ns per pair and ratio to memchr:\n",
                Body().size(), Answer().size());
    for (const auto& [name, rate] : Rates()) {
      // With repetitions, Rates() also holds the single runs and the other aggregates, such as
      // _mean and _stddev; the suffix test drops them.
      if (rate <= 0 || (reps && !name.ends_with(suffix))) continue;
      // For example, 2,000,000 items per second is 500 ns per pair, and against a baseline of 250
      // ns it prints as 2.00x.
      const double ns = 1e9 / rate;
      std::printf("  %-28s %9.1f ns  %7.2fx\n", name.c_str(), ns, base > 0 ? ns / base : 0.0);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Shows the digest that the figures apply to. It also makes the first call to Body(), so the
  // request text is built before any timing starts.
  std::printf(
      "digest: %s\n",
      agent::es::MakeDigest(kMethod, kTarget, ClassifyEndpoint(kMethod, kTarget), Body(), true)
          .text.c_str());
  // Must come before the run: it reads the --benchmark_ flags, including the repetitions that
  // Finalize adapts to.
  benchmark::Initialize(&argc, argv);
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
