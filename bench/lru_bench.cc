// The fixed-capacity LRU (List + map of slots) against a baseline built the
// textbook way from std::list and std::unordered_map, on the same workload:
// a stream of keys of which about half are already known. Also the cost of one
// ticker tick fanned out to a typical number of subscribers.
#include <benchmark/benchmark.h>

#include <list>
#include <random>
#include <unordered_map>
#include <vector>

#include "core/lru.h"
#include "core/ticker.h"

namespace {

using agent::core::Lru;

std::vector<uint64_t> Keys(size_t n, uint64_t range) {
  std::mt19937_64 rng(42);
  std::vector<uint64_t> keys(n);
  for (auto& k : keys) k = rng() % range;
  return keys;
}

// Baseline: std::list in recency order plus a map from key to list position.
class StdLru {
 public:
  explicit StdLru(size_t cap) : cap_(cap) { pos_.reserve(cap); }
  bool Push(uint64_t v) {
    auto it = pos_.find(v);
    if (it != pos_.end()) {
      order_.splice(order_.end(), order_, it->second);
      return false;
    }
    if (order_.size() == cap_) {
      pos_.erase(order_.front());
      order_.pop_front();
    }
    order_.push_back(v);
    pos_[v] = std::prev(order_.end());
    return true;
  }

 private:
  size_t cap_;
  std::list<uint64_t> order_;
  std::unordered_map<uint64_t, std::list<uint64_t>::iterator> pos_;
};

constexpr size_t kCap = 4096;

void BM_LruPush(benchmark::State& state) {
  auto keys = Keys(1 << 16, 2 * kCap);
  Lru lru(kCap);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(lru.Push(keys[i++ & (keys.size() - 1)]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LruPush);

void BM_BaselineStdListLruPush(benchmark::State& state) {
  auto keys = Keys(1 << 16, 2 * kCap);
  StdLru lru(kCap);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(lru.Push(keys[i++ & (keys.size() - 1)]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BaselineStdListLruPush);

// One tick to 20 subscribers that each take their tick (the agent runs about
// that many periodic tasks).
void BM_TickerFanOut20(benchmark::State& state) {
  auto ticker = agent::core::NewManualTicker();
  std::vector<std::shared_ptr<agent::core::Subscriber>> subs;
  for (int i = 0; i < 20; ++i) {
    subs.push_back(ticker->Subscribe("S" + std::to_string(i)));
    subs.back()->C();
  }
  agent::core::WallTime t{};
  agent::core::WallTime got;
  for (auto _ : state) {
    ticker->TickForTest(t);
    for (auto& s : subs) s->C().TryRecv(&got);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TickerFanOut20);

}  // namespace

BENCHMARK_MAIN();
