// Query samples per second onto a local stream socket: encoded as the
// companion link encodes them (the typed record stream, one value message per
// sample) and written, against a baseline that writes the same bytes encoded
// beforehand, and the whole forwarder (channel, encoder, socket). A reader
// task drains the other end. Each figure is the median of several runs;
// the ratios compare medians of the same run.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "items_reporter.h"
#include "link/gob.h"
#include "link/link.h"
#include "link/transport.h"

namespace {

using agent::link::CloseOnce;
using agent::link::Conn;
using agent::link::QuerySample;
using agent::link::SampleChan;
using agent::link::gob::SampleEncoder;

// A sample as a search request would give it: a body of a few hundred
// bytes, names, a connection and one internal value.
QuerySample MakeSample(uint64_t i) {
  QuerySample s;
  s.Query = 0x9e3779b97f4a7c15ull ^ i;
  s.Database = "logs-2024.06.01";
  s.User = "app_reader";
  s.Origin = "10.1.2.3:53122";
  s.ApplicationName = "search-api";
  s.Host = 1234567890123;
  s.Ts = 1718000000 + static_cast<uint32_t>(i);
  s.Latency = 0.0123 + static_cast<double>(i % 100) * 1e-4;
  s.Text =
      "POST /logs-2024.06.01/_search {\"query\":{\"bool\":{\"filter\":[{\"term\":"
      "{\"service\":\"checkout\"}},{\"range\":{\"@timestamp\":{\"gte\":\"now-15m\"}}}],"
      "\"must\":[{\"match\":{\"message\":\"timeout while calling payment provider\"}}]}},"
      "\"aggs\":{\"by_host\":{\"terms\":{\"field\":\"host.name\",\"size\":20}}},\"size\":50,"
      "\"sort\":[{\"@timestamp\":\"desc\"}]}";
  s.ConnectionId = "c-" + std::to_string(i % 64);
  s.Internal = {{"endpoint", "search"}};
  return s;
}

// A socket pair whose far end a task reads and throws away.
class Pipe {
 public:
  Pipe() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    conn_ = std::make_shared<Conn>(fds[0], "bench");
    far_ = fds[1];
    drain_ = std::thread([this] {
      char buf[65536];
      while (::read(far_, buf, sizeof(buf)) > 0) {
      }
    });
  }
  ~Pipe() {
    conn_->Shutdown();
    drain_.join();
    ::close(far_);
  }
  Conn& conn() { return *conn_; }

 private:
  std::shared_ptr<Conn> conn_;
  int far_;
  std::thread drain_;
};

constexpr int kDistinct = 256;

void BM_Baseline_WritePreEncoded(benchmark::State& state) {
  Pipe p;
  SampleEncoder enc;
  std::string defs;
  enc.Encode(MakeSample(0), &defs);
  std::vector<std::string> encoded;
  for (int i = 0; i < kDistinct; ++i) {
    std::string b;
    enc.Encode(MakeSample(static_cast<uint64_t>(i)), &b);
    encoded.push_back(std::move(b));
  }
  size_t i = 0;
  for (auto _ : state) {
    if (!p.conn().Write(encoded[i++ % kDistinct]).ok()) state.SkipWithError("write");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_EncodeAndWrite(benchmark::State& state) {
  Pipe p;
  std::vector<QuerySample> samples;
  for (int i = 0; i < kDistinct; ++i) samples.push_back(MakeSample(static_cast<uint64_t>(i)));
  SampleEncoder enc;
  std::string buf;
  size_t i = 0;
  for (auto _ : state) {
    buf.clear();
    enc.Encode(samples[i++ % kDistinct], &buf);
    if (!p.conn().Write(buf).ok()) state.SkipWithError("write");
  }
  state.SetItemsProcessed(state.iterations());
}

// The encoder alone, into a reused buffer.
void BM_EncodeOnly(benchmark::State& state) {
  std::vector<QuerySample> samples;
  for (int i = 0; i < kDistinct; ++i) samples.push_back(MakeSample(static_cast<uint64_t>(i)));
  SampleEncoder enc;
  std::string buf;
  size_t i = 0;
  for (auto _ : state) {
    buf.clear();
    enc.Encode(samples[i++ % kDistinct], &buf);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetItemsProcessed(state.iterations());
}

// The forwarder as the link runs it: samples arrive on the channel.
void BM_ForwarderFromChannel(benchmark::State& state) {
  Pipe p;
  SampleChan samples(102);
  std::shared_ptr<const QuerySample> pending;
  CloseOnce restart("bench");
  std::thread fwd([&] { agent::link::ForwardSamples(samples, &pending, p.conn(), restart); });
  std::vector<std::shared_ptr<const QuerySample>> pool;
  for (int i = 0; i < kDistinct; ++i) {
    pool.push_back(std::make_shared<const QuerySample>(MakeSample(static_cast<uint64_t>(i))));
  }
  size_t i = 0;
  for (auto _ : state) samples.Send(pool[i++ % kDistinct]);
  samples.Close();
  fwd.join();
  state.SetItemsProcessed(state.iterations());
}

// Wall-clock rates: the socket's cost lands partly in the kernel and in the
// reading task.
BENCHMARK(BM_Baseline_WritePreEncoded)->Repetitions(7)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_EncodeAndWrite)->Repetitions(7)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_EncodeOnly)->Repetitions(7)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_ForwarderFromChannel)->Repetitions(7)->ReportAggregatesOnly(true)->UseRealTime();

class SummaryReporter : public agent::bench::ItemsReporter {
 public:
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto rate = [&](const std::string& n) {
      for (const auto& [name, r] : Rates()) {
        if (name.rfind(n + "/", 0) == 0 && name.size() > 7 &&
            name.compare(name.size() - 7, 7, "_median") == 0) {
          return r;
        }
      }
      return 0.0;
    };
    const double base = rate("BM_Baseline_WritePreEncoded");
    std::printf("\nsamples per second, median of 7 (ratio to writing pre-encoded bytes):\n");
    for (const char* n : {"BM_Baseline_WritePreEncoded", "BM_EncodeAndWrite", "BM_EncodeOnly",
                          "BM_ForwarderFromChannel"}) {
      const double r = rate(n);
      std::printf("  %-30s %12.0f samples/s  %6.3f\n", n, r, base > 0 ? r / base : 0.0);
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
