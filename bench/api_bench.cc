// The digest queue's hot path: offering a query whose id is already known
// (one LRU lookup under the queue's lock), against a baseline of the same
// lookup in a std::unordered_set under a std::mutex. Also the cost of
// building an API request body (JSON encoding plus gzip) for a check-in of
// 20 tasks, against JSON encoding alone.
#include <benchmark/benchmark.h>

#include <mutex>
#include <random>
#include <unordered_set>
#include <vector>

#include "api/client.h"
#include "api/digest_queue.h"

namespace {

using agent::api::DigestQueue;
using agent::api::Query;

constexpr int kKnown = 20000;

std::vector<uint64_t> Ids() {
  std::mt19937_64 rng(7);
  std::vector<uint64_t> ids(kKnown);
  for (auto& id : ids) id = rng() | 1;
  return ids;
}

void BM_OfferKnownDigest(benchmark::State& state) {
  auto ids = Ids();
  DigestQueue q(
      kKnown, kKnown, 0, [](const std::vector<Query>&) { return agent::api::Result{}; }, nullptr,
      nullptr);
  for (uint64_t id : ids) q.QueueQueryDigest(Query{id, 1, "t", "select ?"});
  size_t i = 0;
  Query probe{0, 1, "t", "select ?"};
  for (auto _ : state) {
    probe.Id = ids[i++ % ids.size()];
    benchmark::DoNotOptimize(q.QueueQueryDigest(probe));
  }
}
BENCHMARK(BM_OfferKnownDigest);

void BM_BaselineMutexSetLookup(benchmark::State& state) {
  auto ids = Ids();
  std::unordered_set<uint64_t> set(ids.begin(), ids.end());
  std::mutex mu;
  size_t i = 0;
  Query probe{0, 1, "t", "select ?"};
  for (auto _ : state) {
    probe.Id = ids[i++ % ids.size()];
    Query copy = probe;  // the queue takes its query by value too
    std::lock_guard<std::mutex> l(mu);
    benchmark::DoNotOptimize(set.count(copy.Id));
  }
}
BENCHMARK(BM_BaselineMutexSetLookup);

agent::api::AgentStatus Status() {
  agent::api::AgentStatus st;
  st.Pid = 1234;
  st.Version = "1.7.914";
  for (int i = 0; i < 20; ++i) {
    st.Tasks.push_back({"SamplePacketStats-eth" + std::to_string(i), "OK", "", 1500000000});
  }
  return st;
}

void BM_CheckinBodyGzip(benchmark::State& state) {
  auto st = Status();
  size_t bytes = 0;
  for (auto _ : state) {
    auto z = agent::api::Gzip(nlohmann::json(st).dump(), -1);
    bytes = z->size();
    benchmark::DoNotOptimize(z);
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_CheckinBodyGzip);

void BM_BaselineCheckinBodyJsonOnly(benchmark::State& state) {
  auto st = Status();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string s = nlohmann::json(st).dump() + "\n";
    bytes = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BaselineCheckinBodyJsonOnly);

}  // namespace

BENCHMARK_MAIN();
