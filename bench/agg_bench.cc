// Encoded observations per second for both aggregator wire encodings, as the
// senders run them (one sample's observations into reused buffers), against a
// baseline that only copies the same names and values into a buffer.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "aggregator/encoding.h"
#include "core/telemetry.h"
#include "items_reporter.h"

namespace {

using agent::aggregator::encodeObservation;
using agent::aggregator::encodeObservationsBinbuf;
using agent::core::Observation;
using agent::core::Sample;

// A sample shaped like the family metrics of a busy second: 60 specimens with
// names of 20 to 50 bytes, counts, totals and levels.
Sample MakeSample() {
  Sample s;
  s.Host = 1234567890123;
  s.Timestamp = 1700000000;
  const char* families[] = {"host.totals.queries", "host.dbs.shop_db", "host.users.app_rw",
                            "host.verbs.select", "host.queries.s.3f2a9c"};
  const char* suffixes[] = {".tput",      ".time_us",     ".errors.tput", ".latency.q99_us",
                            ".rows.tput", ".bytes.tput",  ".slow.tput",   ".warnings.tput",
                            ".conns",     ".time_us.max", ".rate",        ".band_12"};
  int i = 0;
  for (const char* f : families) {
    for (const char* x : suffixes) {
      char type = "cdg"[i % 3];
      s.Set(std::string(f) + x, 1000.0 / (i + 3) * (i % 7), type);
      ++i;
    }
  }
  return s;
}

void BM_Baseline_CopyNamesAndValues(benchmark::State& state) {
  const std::vector<Observation> obs = MakeSample().GetObservations();
  std::vector<uint8_t> buf(agent::aggregator::kPacketBufferSize);
  for (auto _ : state) {
    size_t pos = 0;
    for (const Observation& o : obs) {
      if (pos + 8 + o.Name.size() > buf.size()) pos = 0;
      std::memcpy(buf.data() + pos, &o.Value, 8);
      std::memcpy(buf.data() + pos + 8, o.Name.data(), o.Name.size());
      pos += 8 + o.Name.size();
    }
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(obs.size()));
}

void BM_Binary_PacketRecords(benchmark::State& state) {
  const std::vector<Observation> obs = MakeSample().GetObservations();
  std::vector<uint8_t> buf(static_cast<size_t>(state.range(0)));
  int64_t records = 0;
  for (auto _ : state) {
    std::span<const Observation> rest(obs);
    while (!rest.empty()) {
      auto b = encodeObservationsBinbuf(rest, buf);
      benchmark::DoNotOptimize(b.length);
      rest = rest.subspan(b.n);
      ++records;
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(obs.size()));
  state.counters["records_per_sample"] =
      static_cast<double>(records) / static_cast<double>(state.iterations());
}

void BM_Text_Lines(benchmark::State& state) {
  const std::vector<Observation> obs = MakeSample().GetObservations();
  std::string buf;
  buf.reserve(agent::aggregator::kTextBufferSize);
  for (auto _ : state) {
    buf.clear();
    for (const Observation& o : obs) {
      encodeObservation(o, buf);
      if (buf.size() >= agent::aggregator::kPacketBufferSize) {
        benchmark::DoNotOptimize(buf.data());
        buf.clear();
      } else {
        buf.push_back('\n');
      }
    }
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(obs.size()));
}

// What the binary sender does per sample before writing: gather the
// specimens of the sample, then encode them straight from it.
void BM_Binary_SampleToRecords(benchmark::State& state) {
  const Sample s = MakeSample();
  std::vector<uint8_t> buf(agent::aggregator::kPacketBufferSize);
  std::vector<const agent::core::Specimen*> specs;
  for (auto _ : state) {
    specs.clear();
    for (const auto& [name, sp] : s.Points) specs.push_back(&sp);
    std::span<const agent::core::Specimen* const> rest(specs);
    while (!rest.empty()) {
      auto b = agent::aggregator::EncodeSpecimensBinbuf(s.Host, s.Timestamp, rest, buf);
      benchmark::DoNotOptimize(b.length);
      rest = rest.subspan(b.n);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(s.Points.size()));
}

BENCHMARK(BM_Baseline_CopyNamesAndValues);
BENCHMARK(BM_Binary_PacketRecords)->Arg(508)->Arg(7735);
BENCHMARK(BM_Text_Lines);
BENCHMARK(BM_Binary_SampleToRecords);

// Prints the usual table, then observations per second and the ratio of each
// encoder to the copy baseline of the same run.
class SummaryReporter : public agent::bench::ItemsReporter {
 public:
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto base_it = Rates().find("BM_Baseline_CopyNamesAndValues");
    const double base = base_it == Rates().end() ? 0.0 : base_it->second;
    std::printf("\nencoded observations per second (ratio to copy baseline):\n");
    for (const auto& [name, rate] : Rates()) {
      std::printf("  %-36s %14.0f obs/s  %6.3f\n", name.c_str(), rate,
                  base > 0 ? rate / base : 0.0);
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
