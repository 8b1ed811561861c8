// Core costs: a value through a channel (buffered and hand-over, one producer
// and one consumer) against a plain mutex/condition-variable queue measured in
// the same run, and a DEBUG log call while the level is INFO against the bare
// level test and against an enabled line.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "core/chan.h"
#include "log/log.h"

namespace {

using agent::core::Chan;
namespace log = agent::log;

// The baseline: the least a bounded blocking queue can do. Capacity 0 is a
// rendezvous: Send returns once the receiver has taken the value.
class MutexQueue {
 public:
  explicit MutexQueue(size_t cap) : cap_(cap) {}
  void Send(int v) {
    std::unique_lock<std::mutex> l(mu_);
    not_full_.wait(l, [&] { return q_.size() < std::max<size_t>(cap_, 1); });
    q_.push_back(v);
    uint64_t mine = ++sent_;
    not_empty_.notify_one();
    if (cap_ == 0) taken_cv_.wait(l, [&] { return taken_ >= mine; });
  }
  int Recv() {
    std::unique_lock<std::mutex> l(mu_);
    not_empty_.wait(l, [&] { return !q_.empty(); });
    int v = q_.front();
    q_.pop_front();
    ++taken_;
    not_full_.notify_one();
    if (cap_ == 0) taken_cv_.notify_one();
    return v;
  }

 private:
  size_t cap_;
  std::mutex mu_;
  std::condition_variable not_full_, not_empty_, taken_cv_;
  std::deque<int> q_;
  uint64_t sent_ = 0, taken_ = 0;
};

template <typename Q>
void Through(benchmark::State& state, Q& q) {
  const int64_t n = static_cast<int64_t>(state.max_iterations);
  std::thread producer([&] {
    for (int64_t i = 0; i < n; ++i) q.Send(static_cast<int>(i));
  });
  int64_t sum = 0;
  for (auto _ : state) {
    auto v = q.Recv();
    if constexpr (std::is_same_v<decltype(v), int>) {
      sum += v;
    } else {
      sum += *v;
    }
  }
  producer.join();
  benchmark::DoNotOptimize(sum);
}

void BM_BaselineMutexQueue(benchmark::State& state) {
  MutexQueue q(1024);
  Through(state, q);
}
void BM_BaselineMutexHandOver(benchmark::State& state) {
  MutexQueue q(0);
  Through(state, q);
}
void BM_ChanBuffered(benchmark::State& state) {
  Chan<int> ch(1024);
  Through(state, ch);
}
void BM_ChanHandOver(benchmark::State& state) {
  Chan<int> ch(0);
  Through(state, ch);
}

// An argument with a text form, as log calls often carry.
struct Conn {
  std::string String() const { return "10.0.0.1:9200"; }
};

// Drops lines: the enabled call pays formatting and the logger's lock only.
class Discard final : public log::Output {
 public:
  absl::Status Write(std::string_view) override { return absl::OkStatus(); }
};

void BM_BaselineLevelTest(benchmark::State& state) {
  log::SetLevel(log::INFO);
  for (auto _ : state) benchmark::DoNotOptimize(log::Enabled(log::DEBUG));
}
void BM_DisabledDebugf(benchmark::State& state) {
  log::SetLevel(log::INFO);
  Conn c;
  std::string body = "GET /_search";
  int64_t i = 0;
  for (auto _ : state) log::Debugf("conn %v request %d %q", c, ++i, body);
}
void BM_DisabledDebugln(benchmark::State& state) {
  log::SetLevel(log::INFO);
  Conn c;
  int64_t i = 0;
  for (auto _ : state) log::Debugln("conn", c, "request", ++i);
}
void BM_EnabledDebugfDiscarded(benchmark::State& state) {
  auto old = log::SetOutput(std::make_unique<Discard>());
  log::SetLevel(log::DEBUG);
  Conn c;
  std::string body = "GET /_search";
  int64_t i = 0;
  for (auto _ : state) log::Debugf("conn %v request %d %q", c, ++i, body);
  log::SetLevel(log::INFO);
  log::SetOutput(std::move(old));
}

BENCHMARK(BM_BaselineMutexQueue)->UseRealTime()->Unit(benchmark::kNanosecond);
BENCHMARK(BM_BaselineMutexHandOver)->UseRealTime()->Unit(benchmark::kNanosecond);
BENCHMARK(BM_ChanBuffered)->UseRealTime()->Unit(benchmark::kNanosecond);
BENCHMARK(BM_ChanHandOver)->UseRealTime()->Unit(benchmark::kNanosecond);
BENCHMARK(BM_BaselineLevelTest)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_DisabledDebugf)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_DisabledDebugln)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_EnabledDebugfDiscarded)->Unit(benchmark::kNanosecond);

// Prints the usual table and keeps ns per operation for the ratios.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration) ns_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
  }
  double ns(const std::string& name) const {
    auto it = ns_.find(name);
    return it == ns_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> ns_;
};

void Ratio(const Collector& c, const char* what, const std::string& a, const std::string& b) {
  double x = c.ns(a), y = c.ns(b);
  if (x > 0 && y > 0) std::printf("%-44s %9.2f ns/op  %7.2fx %s\n", what, x, x / y, b.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Collector c;
  benchmark::RunSpecifiedBenchmarks(&c);
  std::printf("\nper operation, against the baseline measured in this run:\n");
  Ratio(c, "channel buffered (1024), 1 producer/1 consumer", "BM_ChanBuffered/real_time",
        "BM_BaselineMutexQueue/real_time");
  Ratio(c, "channel hand-over (0), 1 producer/1 consumer", "BM_ChanHandOver/real_time",
        "BM_BaselineMutexHandOver/real_time");
  Ratio(c, "disabled DEBUG Debugf (3 arguments)", "BM_DisabledDebugf", "BM_BaselineLevelTest");
  Ratio(c, "disabled DEBUG Debugln (4 values)", "BM_DisabledDebugln", "BM_BaselineLevelTest");
  Ratio(c, "enabled Debugf, output discarded", "BM_EnabledDebugfDiscarded", "BM_DisabledDebugf");
  benchmark::Shutdown();
  return 0;
}
