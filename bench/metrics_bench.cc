// Query metrics benchmark.
//
// 1. Throughput: realistic query events (7 families, 2 tags each) sent into
//    a channel of 1024 by a producer thread, against a baseline consumer that
//    only receives; paired rounds, medians of rates and of per-round ratios:
//      recv-only      producer -> channel -> receive loop (baseline)
//      family         producer -> channel -> SampleMetrics
//      fanout+both    producer -> FanOut -> SampleMetrics + SampleStats
//    plus FamilyMetrics::OnEvent alone on one thread (no channel), the
//    figure to hold against the goal of 1 M events/s on one core.
// 2. Memory: peak RSS of a child process while 100,000 distinct query ids
//    arrive within one (simulated) minute, with the table caps on and off,
//    against a child that builds the same events and keeps nothing.
//
// Usage: metrics_bench [events per round] [rounds]
// METRICS_BENCH_ONLY=onevent runs only the single-thread OnEvent loop (for a
// profiler).
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/digest_queue.h"
#include "core/chan.h"
#include "core/task.h"
#include "log/log.h"
#include "metrics/family_metrics.h"
#include "metrics/stats_sampler.h"
#include "query/pipeline.h"
#include "query/sample_chain.h"

namespace {

using namespace agent;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// 7 families, each seen with 32 different durations.
std::vector<query::QueryEventPtr> RealisticEvents() {
  static const char* kVerbs[] = {"search", "bulk", "index", "get", "search", "count", "msearch"};
  std::vector<query::QueryEventPtr> out;
  uint64_t seed = 12345;
  for (int k = 0; k < 7; ++k) {
    for (int d = 0; d < 32; ++d) {
      auto e = std::make_shared<query::QueryEventRecord>();
      e->action = k == 2 ? "execute" : "query";
      e->query_id = 0x9e3779b97f4a7c15ull * (k + 1);
      e->database = "logs-2026.12." + std::to_string(10 + k);
      e->user = k % 2 ? "ingest" : "kibana";
      e->origin = "10.0.0." + std::to_string(20 + k) + ":" + std::to_string(50000 + d);
      e->verb = kVerbs[k];
      e->digest =
          std::string("POST /logs-?/_") + kVerbs[k] + " {\"query\":{\"match\":{\"?\":\"?\"}}}";
      e->text = std::string("POST /logs-2026.12.10/_") + kVerbs[k] +
                " {\"query\":{\"match\":{\"message\":\"error " + std::to_string(d) + "\"}}}";
      e->tags = {{"tenant", "t" + std::to_string(k)}, {"route", "r" + std::to_string(k % 3)}};
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      e->duration = std::chrono::microseconds(100 + (seed >> 33) % 50000);
      e->examined_rows = 10 * d;
      e->timestamp = core::WallTime(std::chrono::seconds(1700000000));
      out.push_back(e);
    }
  }
  return out;
}

// Sends n events from the pool into `in`, then closes it.
void Produce(query::QueryEventChan& in, const std::vector<query::QueryEventPtr>& pool, size_t n) {
  for (size_t i = 0; i < n; ++i) in.Send(pool[i % pool.size()]);
  in.Close();
}

// Sends one tick a second of real time until stopped, as the ticker would.
struct Ticking {
  query::TickChan ticks{1};
  query::TickChan minutes{1};
  core::Chan<core::Empty> stop{0};
  core::Task task;
  Ticking() {
    task = core::Go("bench-ticks", [this] {
      for (;;) {
        bool timed_out = false;
        stop.RecvUntil(Clock::now() + 1s, &timed_out);
        if (!timed_out) break;
        ticks.TrySend(core::WallTime::clock::now());
      }
      ticks.Close();
      minutes.Close();
    });
  }
  void Stop() {
    stop.Close();
    task.Join();
  }
};

struct Drain {
  core::Task task;
  template <typename C>
  explicit Drain(C& ch) {
    task = core::Go("bench-drain", [&ch] {
      while (ch.Recv()) {
      }
    });
  }
};

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Each run gives events per second of wall time and per second of the
// consuming thread's CPU time (the figure that does not depend on what else
// the machine runs).
struct Rate {
  double wall = 0;
  double cpu = 0;
};

Rate RecvOnly(const std::vector<query::QueryEventPtr>& pool, size_t n) {
  query::QueryEventChan in(1024);
  auto t0 = Clock::now();
  const double c0 = ThreadCpuSeconds();
  core::Task producer("bench-prod", [&] { Produce(in, pool, n); });
  size_t got = 0;
  while (in.Recv()) ++got;
  const double cpu = ThreadCpuSeconds() - c0;
  producer.Join();
  return {static_cast<double>(got) / std::chrono::duration<double>(Clock::now() - t0).count(),
          static_cast<double>(got) / cpu};
}

metrics::FamilyMetricsOptions FamilyOptions() {
  metrics::FamilyMetricsOptions o;
  o.host_id = 1;
  return o;
}

Rate FamilyOnly(const std::vector<query::QueryEventPtr>& pool, size_t n) {
  query::QueryEventChan in(1024);
  query::StatsChan stats(400);
  Drain drain(stats);
  Ticking t;
  metrics::FamilyMetrics m(FamilyOptions());
  auto t0 = Clock::now();
  const double c0 = ThreadCpuSeconds();
  core::Task producer("bench-prod", [&] { Produce(in, pool, n); });
  metrics::SampleMetrics(in, stats, t.ticks, &t.minutes, m, false);
  const double cpu = ThreadCpuSeconds() - c0;
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  producer.Join();
  t.Stop();
  stats.Close();
  drain.task.Join();
  return {static_cast<double>(n) / secs, static_cast<double>(n) / cpu};
}

Rate FanOutBoth(const std::vector<query::QueryEventPtr>& pool, size_t n) {
  query::QueryEventChan in(1024);
  // Both outputs blocking, so that the sampler sees every event too.
  query::FanOutResult fan = query::FanOut(in, 1024, 2, 0);
  query::StatsChan stats(400);
  Drain drain_stats(stats);
  metrics::SampleChan samples(102);
  Drain drain_samples(samples);
  core::Chan<uint8_t> dropped(500);
  Drain drain_dropped(dropped);
  Ticking t;
  metrics::FamilyMetrics m(FamilyOptions());
  api::DigestQueue queue(
      500, 20000, 0, [](const std::vector<api::Query>&) { return api::Result{}; }, nullptr,
      nullptr);
  query::SampleFilterOptions fo;
  auto setup = query::ValidateSampleFilters(fo);
  auto chain = query::NewSampleFilterChain(fo, *setup);
  if (!chain.ok()) std::abort();
  core::Task sampler("bench-stats", [&] {
    metrics::SampleStats(*fan.outputs[1],
                         [&](uint64_t id, std::string_view d) {
                           return queue.QueueQueryDigest({id, 0, "", std::string(d)});
                         },
                         nullptr, *chain, &samples, &dropped, {});
  });
  auto t0 = Clock::now();
  const double c0 = ThreadCpuSeconds();
  core::Task producer("bench-prod", [&] { Produce(in, pool, n); });
  metrics::SampleMetrics(*fan.outputs[0], stats, t.ticks, &t.minutes, m, false);
  const double cpu = ThreadCpuSeconds() - c0;
  sampler.Join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  producer.Join();
  fan.task.Join();
  t.Stop();
  stats.Close();
  samples.Close();
  dropped.Close();
  queue.Close();
  // CPU: the family-metrics thread only (fan-out and sampler run beside it).
  return {static_cast<double>(n) / secs, static_cast<double>(n) / cpu};
}

// OnEvent alone, a tick every 250,000 events; per second of this thread's
// CPU time, so that other work on a shared machine does not count.
double OnEventOnly(const std::vector<query::QueryEventPtr>& pool, size_t n) {
  metrics::FamilyMetrics m(FamilyOptions());
  core::WallTime now = core::WallTime::clock::now();
  const double t0 = ThreadCpuSeconds();
  for (size_t i = 0; i < n; ++i) {
    m.OnEvent(*pool[i % pool.size()]);
    if (i % 250000 == 249999) {
      now += 1s;
      (void)m.OnTick(now);
    }
  }
  return static_cast<double>(n) / (ThreadCpuSeconds() - t0);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// ---- memory ----

enum class MemMode { kBaseline, kCapped, kUncapped };

// In a child: 100,000 distinct query ids over 60 one-second ticks, then the
// peak RSS in KiB (written to the pipe).
long PeakRssKiB(MemMode mode) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    constexpr int kIds = 100000;
    core::ManualClock clock;
    metrics::FamilyMetricsOptions o = FamilyOptions();
    o.clock = &clock;
    core::DbStatus db(&clock);
    o.db_status = &db;
    if (mode == MemMode::kUncapped) o.caps = metrics::FamilyCaps::Unlimited();
    std::unique_ptr<metrics::FamilyMetrics> m;
    if (mode != MemMode::kBaseline) m = std::make_unique<metrics::FamilyMetrics>(o);
    query::QueryEventRecord e;
    e.action = "query";
    e.database = "logs";
    e.user = "app";
    e.origin = "10.0.0.1:50000";
    e.verb = "search";
    e.duration = 2ms;
    uint64_t sink = 0;
    for (int i = 0; i < kIds; ++i) {
      e.query_id = 0x9e3779b97f4a7c15ull * (i + 1);
      if (m) {
        m->OnEvent(e);
      } else {
        sink += e.query_id;
      }
      if (i % (kIds / 60) == kIds / 60 - 1) {
        clock.Advance(1s);
        if (m) (void)m->OnTick(clock.Now());
      }
    }
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    long kib = ru.ru_maxrss + static_cast<long>(sink & 0);
    if (write(fds[1], &kib, sizeof kib) != sizeof kib) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  long kib = -1;
  if (read(fds[0], &kib, sizeof kib) != sizeof kib) kib = -1;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return kib;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  log::SetLevel(log::ERROR);
  const char* only = std::getenv("METRICS_BENCH_ONLY");
  if (only != nullptr && std::string(only) == "onevent") {
    const std::vector<query::QueryEventPtr> pool = RealisticEvents();
    std::printf("OnEvent alone: %.2f M events/s\n", OnEventOnly(pool, n) / 1e6);
    return 0;
  }

  // Memory first, while this process has no threads to fork with.
  std::printf("peak RSS, 100,000 distinct query ids within one minute (median of 3 children):\n");
  std::vector<double> base, capped, uncapped;
  for (int r = 0; r < 3; ++r) {
    base.push_back(static_cast<double>(PeakRssKiB(MemMode::kBaseline)));
    capped.push_back(static_cast<double>(PeakRssKiB(MemMode::kCapped)));
    uncapped.push_back(static_cast<double>(PeakRssKiB(MemMode::kUncapped)));
  }
  const double b = Median(base), c = Median(capped), u = Median(uncapped);
  std::printf("  baseline (no metrics)   %8.0f KiB\n", b);
  std::printf("  caps on  (20,000 ids)   %8.0f KiB  (+%.0f KiB)\n", c, c - b);
  std::printf("  caps off                %8.0f KiB  (+%.0f KiB, %.2fx the capped growth)\n", u,
              u - b, c > b ? (u - b) / (c - b) : 0.0);

  const std::vector<query::QueryEventPtr> pool = RealisticEvents();
  std::vector<double> recv, fam, both, recv_c, fam_c, both_c, onevent, r_fam, r_both;
  for (int r = 0; r < rounds; ++r) {
    const Rate b1 = RecvOnly(pool, n);
    const Rate f = FamilyOnly(pool, n);
    const Rate b2 = RecvOnly(pool, n);
    const Rate fb = FanOutBoth(pool, n);
    onevent.push_back(OnEventOnly(pool, n));
    recv.push_back(b1.wall);
    recv.push_back(b2.wall);
    recv_c.push_back(b1.cpu);
    recv_c.push_back(b2.cpu);
    fam.push_back(f.wall);
    fam_c.push_back(f.cpu);
    both.push_back(fb.wall);
    both_c.push_back(fb.cpu);
    r_fam.push_back(f.wall / b1.wall);
    r_both.push_back(fb.wall / b2.wall);
  }
  std::printf(
      "\nthroughput, %zu events per run, %d rounds (medians; wall: events per second "
      "of elapsed time, ratio to the recv-only run just before it; cpu: per second of "
      "the consuming thread's CPU time):\n",
      n, rounds);
  std::printf("  %-30s %8s %7s %8s\n", "", "wall M/s", "ratio", "cpu M/s");
  std::printf("  %-30s %8.2f %7s %8.2f\n", "recv-only (baseline)", Median(recv) / 1e6, "1",
              Median(recv_c) / 1e6);
  std::printf("  %-30s %8.2f %7.2f %8.2f\n", "channel -> family metrics", Median(fam) / 1e6,
              Median(r_fam), Median(fam_c) / 1e6);
  std::printf("  %-30s %8.2f %7.2f %8.2f\n", "fan-out -> family + sampler", Median(both) / 1e6,
              Median(r_both), Median(both_c) / 1e6);
  std::printf("  %-30s %8s %7s %8.2f  (goal >= 1 M/s on one core)\n",
              "FamilyMetrics::OnEvent alone", "", "", Median(onevent) / 1e6);
  return 0;
}
