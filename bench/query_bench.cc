// Cost per event of the sample filter chain as the statistics sampler runs it,
// and cost per operation of the sketches, rate detectors and quantile stream.
// Baselines measured in the same run: a bare scan of the event fields the
// filters read, and a hash map used as a last-seen table (which, unlike the
// sketches, grows with the number of keys).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "items_reporter.h"
#include "metrics/quantile.h"
#include "query/crc64.h"
#include "query/event.h"
#include "query/lastseen.h"
#include "query/rate_detector.h"
#include "query/sample_chain.h"

namespace {

using agent::core::WallTime;
using agent::query::QueryEventRecord;

constexpr int64_t kT0 = 1700000000;
// One pass over the events covers 65536 / 1000, about 65.5 simulated seconds. The loops then start
// over at event 0 while their time keeps moving forward.
constexpr size_t kEvents = 1 << 16;
constexpr int kEventsPerSecond = 1000;

// A busy server's second: 20,000 query families with a skewed popularity,
// 1% errors, 0.5% slow, 2% without text, 1% cursor fetches.
std::vector<QueryEventRecord> MakeEvents() {
  // The fixed seed gives every run the same workload. All fields draw from this one generator, so
  // adding, removing or reordering a draw changes every later event.
  std::mt19937_64 rng(1);
  std::vector<QueryEventRecord> events(kEvents);
  for (size_t i = 0; i < kEvents; ++i) {
    QueryEventRecord& e = events[i];
    // Roughly Zipf: small ids are far more frequent.
    const double u = std::uniform_real_distribution<double>(0, 1)(rng);
    // Cubing u pulls values towards zero: u = 0.5 gives 20000 * 0.125 = 2500, so family 2501, and
    // about half of all events fall in the first eighth of the families. The + 1 keeps family 0,
    // and with it query id 0, out of the data.
    const uint64_t family = static_cast<uint64_t>(20000 * u * u * u) + 1;
    // Multiplying by an odd constant modulo 2^64 is one-to-one, so different families keep
    // different ids while the bits spread over the whole word.
    e.query_id = family * 0x9E3779B97F4A7C15ULL;
    e.action = (rng() % 100 == 0) ? "fetch" : "query";
    e.text = "SELECT name, price FROM products WHERE id = " + std::to_string(rng() % 100000);
    e.text_is_empty = rng() % 50 == 0;
    e.duration = std::chrono::microseconds(200 + rng() % 5000);
    // Must follow the line above, which sets 200 to 5199 microseconds; the slow event replaces
    // that value.
    if (rng() % 200 == 0) e.duration = std::chrono::seconds(2);
    if (rng() % 100 == 0) e.error = "Deadlock found when trying to get lock";
    e.user = (rng() % 4 == 0) ? "reporting" : "app";
    // The route has to stay at index 1, where BM_TagRate_AddTag reads it. The modulo leaves 50
    // distinct routes.
    e.tags = {{"app", "shop"}, {"route", "/product/" + std::to_string(family % 50)}};
  }
  return events;
}

// Built on the first call and shared by the benchmarks that need events. Callers fetch it before
// their timed loop, so generating the data is not measured. The vector is deliberately never
// destroyed.
const std::vector<QueryEventRecord>& Events() {
  static const auto* e = new std::vector<QueryEventRecord>(MakeEvents());
  return *e;
}

// Integer division puts 1000 consecutive indices in the same second: i = 2500 gives kT0 + 2.
WallTime TimeOf(int64_t i) { return WallTime(std::chrono::seconds(kT0 + i / kEventsPerSecond)); }

void BM_Baseline_ScanEventFields(benchmark::State& state) {
  const auto& events = Events();
  int64_t i = 0;
  uint64_t acc = 0;
  for (auto _ : state) {
    const agent::query::Event& e = events[static_cast<size_t>(i) % kEvents];
    // Summing the fields into acc, which is handed to DoNotOptimize after the loop, keeps the
    // compiler from dropping the reads.
    acc += e.QueryID() + e.Duration().count() + e.Warnings() + e.Error().size() +
           (e.Action() == "query") + e.TextIsEmpty() + TimeOf(i).time_since_epoch().count();
    ++i;
  }
  benchmark::DoNotOptimize(acc);
  state.SetItemsProcessed(state.iterations());
}

// Validation yields the setup that the chain is built from, so it comes first. Both happen outside
// the timed loop, and each call by the benchmark library starts with a new chain and i = 0.
void RunChain(benchmark::State& state, const agent::query::SampleFilterOptions& o) {
  auto setup = agent::query::ValidateSampleFilters(o);
  if (!setup.ok()) {
    // The message goes through std::string because SkipWithError takes a null-terminated string.
    // The return keeps the loop from running without a chain.
    state.SkipWithError(std::string(setup.status().message()).c_str());
    return;
  }
  auto chain = agent::query::NewSampleFilterChain(o, *setup);
  const auto& events = Events();
  int64_t i = 0, sampled = 0;
  for (auto _ : state) {
    auto r = chain->Check(TimeOf(i), events[static_cast<size_t>(i) % kEvents]);
    sampled += r.Sample();
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["sampled_pct"] =
      100.0 * static_cast<double>(sampled) / static_cast<double>(state.iterations());
}

void BM_DefaultChain(benchmark::State& state) { RunChain(state, {}); }

void BM_ChainWithAuditFirstAndPatterns(benchmark::State& state) {
  agent::query::SampleFilterOptions o;
  o.query_audit_pattern = "(?i)password|credit_card";
  o.enable_audit_first_filter = true;
  o.debug_queries = "12345 00000000000000ff";
  o.query_blacklist_pattern = "(?i)secret";
  RunChain(state, o);
}

std::vector<uint64_t> Keys(size_t n) {
  std::mt19937_64 rng(2);
  std::vector<uint64_t> k(n);
  // % and * group left to right, so this is (rng() % 20000) times the constant: at most 20,000
  // distinct keys. They are drawn uniformly and include 0, unlike the skewed ids in MakeEvents.
  for (auto& x : k) x = rng() % 20000 * 0x9E3779B97F4A7C15ULL;
  return k;
}

void BM_Baseline_HashMapLastSeen(benchmark::State& state) {
  const auto keys = Keys(kEvents);
  absl::flat_hash_map<uint64_t, uint32_t> m;
  uint32_t t = 1;
  size_t i = 0;
  for (auto _ : state) {
    // A single hash lookup serves both the read and the write: operator[] inserts 0 for a new key,
    // and the reference is used before the next insertion could move it.
    uint32_t& v = m[keys[i++ % kEvents]];
    benchmark::DoNotOptimize(v);
    v = t++;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_LastSeen32_Lookup(benchmark::State& state) {
  const auto keys = Keys(kEvents);
  auto s = *agent::query::lastseen32::NewSketch(state.range(0));
  // Filled before timing starts, so the loop measures lookups alone on a populated sketch. Time
  // stamps run from 1 to 65536, never 0.
  for (size_t i = 0; i < kEvents; ++i) s.Update(keys[i], static_cast<uint32_t>(i + 1));
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(s.Lookup(keys[i++ % kEvents]));
  state.SetItemsProcessed(state.iterations());
}

void BM_LastSeen32_LookupAndUpdate(benchmark::State& state) {
  const auto keys = Keys(kEvents);
  auto s = *agent::query::lastseen32::NewSketch(state.range(0));
  uint32_t t = 1;
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(s.LookupAndUpdate(keys[i++ % kEvents], t++));
  state.SetItemsProcessed(state.iterations());
}

void BM_LastSeen32p_LookupAndUpdate(benchmark::State& state) {
  const auto keys = Keys(kEvents);
  auto s = *agent::query::lastseen32p::NewSketch(state.range(0));
  uint32_t t = 1;
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(s.LookupAndUpdate(keys[i++ % kEvents], t++));
  state.SetItemsProcessed(state.iterations());
}

void BM_Crc64_Tag(benchmark::State& state) {
  const std::string tag = "route=/product/12";
  for (auto _ : state) benchmark::DoNotOptimize(agent::query::Crc64(tag));
  state.SetItemsProcessed(state.iterations());
  // The tag is 17 bytes long, so the byte rate is 17 times the item rate.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(tag.size()));
}

void BM_RateDetector_Inc(benchmark::State& state) {
  agent::query::ratedetector::Detector d(10);
  int64_t i = 0;
  // The simulated second changes once per 1000 calls, so any extra cost of a new second is spread
  // over that many increments.
  for (auto _ : state) d.Inc(1, TimeOf(i++));
  benchmark::DoNotOptimize(d.RealRate());
  state.SetItemsProcessed(state.iterations());
}

void BM_TagRate_AddTag(benchmark::State& state) {
  auto d = *agent::query::tagrate::NewDetector(7500, 60, 10);
  const auto& events = Events();
  int64_t i = 0;
  for (auto _ : state) {
    const auto& tag = events[static_cast<size_t>(i) % kEvents].tags[1];
    // The same second as TimeOf, but as a plain 32-bit number; kT0 leaves room for about 2.5
    // billion more seconds before it would wrap.
    d.AddTag(tag.Name, tag.Value, static_cast<uint32_t>(kT0 + i / kEventsPerSecond));
    ++i;
  }
  benchmark::DoNotOptimize(d.RealRate());
  state.SetItemsProcessed(state.iterations());
}

// Amortised: a flush, merge and compress every 500 inserts. Arg 0: values
// with any bits; arg 1: durations in ns as the decoder makes them, from
// microsecond time stamps (whole thousands).
void BM_Quantile_Insert(benchmark::State& state) {
  auto s = agent::metrics::quantile::NewTargeted({0.99});
  std::mt19937_64 rng(3);
  std::exponential_distribution<double> dist(1.0 / 3000);
  std::vector<double> values(kEvents);
  // Drawn ahead so that the generator's cost stays out of the timing. With arg 1, a draw of 2999.6
  // becomes 3000 * 1000 = 3000000; rounding also makes repeated values far more common than with
  // arg 0.
  for (double& v : values) v = state.range(0) == 0 ? dist(rng) : std::round(dist(rng)) * 1000;
  size_t i = 0;
  for (auto _ : state) {
    s.Insert(values[i++ % kEvents]);
    if (i % 1000000 == 0) s.Reset();  // keep the summary to a realistic span
  }
  benchmark::DoNotOptimize(s.Query(0.99));
  state.SetItemsProcessed(state.iterations());
}

// One family's second as family metrics sees it: n durations, one query, a reset.
void BM_Quantile_SecondOfN(benchmark::State& state) {
  auto s = agent::metrics::quantile::NewTargeted({0.99});
  std::mt19937_64 rng(4);
  std::exponential_distribution<double> dist(1.0 / 3000);
  const int64_t n = state.range(0);
  for (auto _ : state) {
    // Unlike BM_Quantile_Insert, the random draw is inside the timed loop and counts towards the
    // cost per item.
    for (int64_t k = 0; k < n; ++k) s.Insert(dist(rng));
    benchmark::DoNotOptimize(s.Query(0.99));
    s.Reset();
  }
  // Items are inserts, so the query and the reset are shared among n of them: a hundredth each for
  // n = 100.
  state.SetItemsProcessed(state.iterations() * n);
}

BENCHMARK(BM_Baseline_ScanEventFields);
BENCHMARK(BM_DefaultChain);
BENCHMARK(BM_ChainWithAuditFirstAndPatterns);
BENCHMARK(BM_Baseline_HashMapLastSeen);
BENCHMARK(BM_LastSeen32_Lookup)->Arg(7500);
BENCHMARK(BM_LastSeen32_LookupAndUpdate)->Arg(120)->Arg(7500)->Arg(1000000);
BENCHMARK(BM_LastSeen32p_LookupAndUpdate)->Arg(7500);
BENCHMARK(BM_Crc64_Tag);
BENCHMARK(BM_RateDetector_Inc);
BENCHMARK(BM_TagRate_AddTag);
BENCHMARK(BM_Quantile_Insert)->Arg(0)->Arg(1);
BENCHMARK(BM_Quantile_SecondOfN)->Arg(100)->Arg(5000);

// After the usual table: nanoseconds per event or operation and the ratio to
// the baseline of the same kind measured in this run.
class SummaryReporter : public agent::bench::ItemsReporter {
 public:
  // Runs after the last benchmark. The base call comes first so that its output precedes the
  // summary.
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double scan = NsPerItem("BM_Baseline_ScanEventFields");
    const double map = NsPerItem("BM_Baseline_HashMapLastSeen");
    std::printf("\ncost per event / operation (ratio to the baseline of its kind):\n");
    for (const auto& [name, rate] : Rates()) {
      // Skips entries without a usable item rate, which would also divide by zero below. A rate of
      // 20 million per second gives 50 ns.
      if (rate <= 0) continue;
      const double ns = 1e9 / rate;
      // The baseline is chosen by name: "Chain" or "ScanEvent" selects the field scan, anything
      // else the hash map. A new filter benchmark needs "Chain" in its name to be compared with
      // the scan. Each baseline is compared with itself.
      const bool chain =
          name.find("Chain") != std::string::npos || name.find("ScanEvent") != std::string::npos;
      const double base = chain ? scan : map;
      // When no positive baseline cost is available, the ratio prints as 0.00 instead of dividing
      // by zero.
      std::printf("  %-42s %10.1f ns  %7.2fx %s\n", name.c_str(), ns, base > 0 ? ns / base : 0.0,
                  chain ? "field scan" : "hash map");
    }
  }
};

}  // namespace

// Written out instead of BENCHMARK_MAIN so that SummaryReporter can be passed in. Initialize must
// run first, as it reads the benchmark flags from the command line.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
