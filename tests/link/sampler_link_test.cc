// The statistics sampler feeding the companion link, as the run wires them:
// samples reach a Go companion; a companion that stops reading costs dropped
// samples (counted as failed sends), never a stalled sampler.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "link/link.h"
#include "link/peer.h"
#include "metrics/stats_sampler.h"
#include "query/filter.h"

namespace agent::link {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

class SampleAll : public query::Filter {
 public:
  query::Result Check(core::WallTime, const query::Event&, query::Result r) override {
    return r.With(query::Result::kSample);
  }
};

// Runs the sampler over `n` events to the end of its input; returns the
// states it reported.
std::vector<uint8_t> RunSampler(SampleChan& samples, int n, size_t text_len) {
  query::QueryEventChan events(1024);
  core::Chan<uint8_t> dropped(100000);
  query::FilterChain chain({std::make_shared<SampleAll>()});
  metrics::StatsSamplerOptions opts;
  opts.host_id = 4;
  core::Task feed = core::Go("feed", [&] {
    for (int i = 1; i <= n; ++i) {
      auto e = std::make_shared<query::QueryEventRecord>();
      e->action = "query";
      e->query_id = static_cast<uint64_t>(i);
      e->digest = "GET /?/_search";
      e->text = std::string(text_len, 'q');
      e->duration = 3ms;
      events.Send(e);
    }
    events.Close();
  });
  metrics::SampleStats(
      events, [](uint64_t, std::string_view) -> uint8_t { return 2; }, nullptr, chain, &samples,
      &dropped, opts);
  feed.Join();
  dropped.Close();
  std::vector<uint8_t> states;
  while (auto s = dropped.Recv()) states.push_back(*s);
  return states;
}

size_t CountOf(const std::vector<uint8_t>& v, uint8_t s) {
  return static_cast<size_t>(std::count(v.begin(), v.end(), s));
}

TEST(SamplerAndLink, SamplesReachTheGoCompanion) {
  TempDir dir;
  const std::string path = MetricsSocketPath(dir.path(), "tw-es-metrics", 4);
  auto l0 = Listener::Listen(path);  // creates the directory with its mode
  ASSERT_TRUE(l0.ok());
  (*l0).reset();
  std::string out = dir.path() + "/companion.out";
  pid_t pid = fork();
  if (pid == 0) {
    freopen(out.c_str(), "w", stdout);
    execl(testing::GobPeer(), "gobpeer", "listen", path.c_str(), nullptr);
    _exit(127);
  }
  auto output = [&] {
    std::ifstream f(out);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  };
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (output().find("listening") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  SampleChan samples(102);
  MetricsLinkOptions mo;
  mo.samples = &samples;
  mo.run_dir = dir.path();
  mo.host_id = 4;
  mo.pace.retry_delay = 10ms;
  std::unique_ptr<Link> l = ConnectToMetrics(mo);
  while (!l->Connected() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  // Paced so that the channel never fills: every sample must arrive.
  std::vector<uint8_t> states;
  for (int round = 0; round < 5; ++round) {
    auto s = RunSampler(samples, 20, 300);
    states.insert(states.end(), s.begin(), s.end());
    while (samples.Len() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
  }
  EXPECT_EQ(CountOf(states, query::SampleSent), 100u);
  EXPECT_EQ(CountOf(states, query::SampleFailedSend), 0u);
  auto lines = [&] {
    size_t n = 0;
    std::string o = output();
    for (size_t p = 0; (p = o.find("\"Query\":", p)) != std::string::npos; ++p) ++n;
    return n;
  };
  while (lines() < 100 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(lines(), 100u) << output().substr(0, 2000);
  EXPECT_NE(output().find("\"Host\":4"), std::string::npos);
  samples.Close();
  EXPECT_TRUE(l->WaitCompleted(std::chrono::steady_clock::now() + 30s));
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

TEST(SamplerAndLink, CompanionThatStopsReadingCostsSamplesNotTheSampler) {
  TempDir dir;
  const std::string path = MetricsSocketPath(dir.path(), "tw-es-metrics", 4);
  auto listener = Listener::Listen(path);
  ASSERT_TRUE(listener.ok());
  std::shared_ptr<Conn> held;  // accepted, never read
  std::thread acceptor([&] {
    auto c = (*listener)->Accept();
    if (c.ok()) held = *c;
  });
  SampleChan samples(102);
  MetricsLinkOptions mo;
  mo.samples = &samples;
  mo.run_dir = dir.path();
  mo.host_id = 4;
  std::unique_ptr<Link> l = ConnectToMetrics(mo);
  acceptor.join();
  // 3000 samples of 4 KiB: far more than the socket buffers and the channel
  // hold. The sampler still reaches the end of its input.
  std::vector<uint8_t> states = RunSampler(samples, 3000, 4096);
  EXPECT_EQ(states.size(), 3000u);
  EXPECT_GE(CountOf(states, query::SampleSent), samples.Cap());
  EXPECT_GT(CountOf(states, query::SampleFailedSend), 0u);
  EXPECT_EQ(CountOf(states, query::SampleSent) + CountOf(states, query::SampleFailedSend), 3000u);
  auto asked = std::chrono::steady_clock::now();
  samples.Close();
  l->RequestExit();
  EXPECT_TRUE(l->WaitCompleted(asked + 4s));
}

}  // namespace
}  // namespace agent::link
