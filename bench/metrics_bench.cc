// Query metrics benchmark.
//
// 1. Throughput: realistic query events (7 families, 2 tags each) sent into
//    a channel of 1024 by a producer thread the way the decoder sends them
//    (each a fresh copy in one of the decoder's event blocks, written on
//    that thread, sent through a batch scope flushed every 256 events),
//    against a baseline consumer that only receives (in batches); paired
//    rounds, medians of rates, of
//    per-round ratios and of the process's CPU per event (all threads: the
//    producer's work, the channel, the consumers and where events are
//    freed):
//      recv-only      producer -> channel -> receive loop (baseline)
//      family         producer -> channel -> SampleMetrics
//      fanout+both    producer -> SampleMetrics -> FanOut -> SampleStats
//    plus FamilyMetrics::OnEvent alone on one thread (no channel), the
//    figure to hold against the goal of 1 M events/s on one core.
//    The same three runs again with the producer paced like the decoder
//    (its allocations for each exchange before the event, so that the
//    consumers wait for it and contend with it where they free its blocks):
//    there the process CPU per event above the baseline is what the
//    consumers cost the agent.
// 2. Memory: peak RSS of a child process while 100,000 distinct query ids
//    arrive within one (simulated) minute, with the table caps on and off,
//    against a child that builds the same events and keeps nothing.
//
// Usage: metrics_bench [events per round] [rounds]
// METRICS_BENCH_ONLY=onevent runs only the single-thread OnEvent loop,
// METRICS_BENCH_ONLY=paced only the runs at the decoder's pace,
// METRICS_BENCH_ONLY=full only those with the producer at full speed (for a
// profiler).
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "api/digest_queue.h"
#include "core/batch.h"
#include "core/chan.h"
#include "core/task.h"
#include "es/event_blocks.h"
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
using Pool = std::vector<std::shared_ptr<const query::QueryEventRecord>>;

Pool RealisticEvents() {
  static const char* kVerbs[] = {"search", "bulk", "index", "get", "search", "count", "msearch"};
  Pool out;
  uint64_t seed = 12345;
  for (int k = 0; k < 7; ++k) {
    for (int d = 0; d < 32; ++d) {
      auto e = std::make_shared<query::QueryEventRecord>();
      e->action = k == 2 ? "execute" : "query";
      e->query_id = 0x9e3779b97f4a7c15ull * (k + 1);
      e->database = "logs-2026.12." + std::to_string(10 + k);
      e->user = k % 2 ? "ingest" : "kibana";
      e->application_name = "elasticsearch-py/7.17.6 (Python 3.11.2)";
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

// Hands out the decoder's event blocks (es/event_blocks.h).
template <typename T>
struct EventBlockAllocator {
  using value_type = T;
  EventBlockAllocator() = default;
  template <typename U>
  EventBlockAllocator(const EventBlockAllocator<U>&) {}  // NOLINT: rebinding
  T* allocate(size_t n) { return static_cast<T*>(es::AllocateEventBlock(n * sizeof(T))); }
  void deallocate(T* p, size_t) { es::FreeEventBlock(p); }
  template <typename U>
  bool operator==(const EventBlockAllocator<U>&) const {
    return true;
  }
};

// A copy of a pool event made as the decoder makes its events: one event
// block holding the record and its texts, so that a consumer touches memory
// the producer's core wrote and its free goes back to the producer's pool.
class BlockEvent final : public query::QueryEvent {
 public:
  explicit BlockEvent(const query::QueryEventRecord& r) : r_(r), tags_(r.tags) {
    char* at = texts_;
    auto copy = [&](std::string_view from, std::string_view* to) {
      const size_t n = std::min(from.size(), static_cast<size_t>(texts_ + sizeof texts_ - at));
      std::memcpy(at, from.data(), n);
      *to = std::string_view(at, n);
      at += n;
    };
    copy(r.action, &action_);
    copy(r.database, &database_);
    copy(r.user, &user_);
    copy(r.origin, &origin_);
    copy(r.verb, &verb_);
    copy(r.application_name, &application_name_);
    copy(r.digest, &digest_);
    copy(r.text, &text_);
  }

  std::string_view Action() const override { return action_; }
  uint64_t AffectedRows() const override { return r_.affected_rows; }
  std::string_view ApplicationName() const override { return application_name_; }
  bool BadIndexFlag() const override { return r_.bad_index; }
  std::string_view ConnectionId() const override { return {}; }
  std::string_view Database() const override { return database_; }
  std::string_view Digest() const override { return digest_; }
  bool DigestIsTruncated() const override { return r_.digest_truncated; }
  std::chrono::nanoseconds Duration() const override { return r_.duration; }
  std::string_view Error() const override { return {}; }
  uint64_t ExaminedRows() const override { return r_.examined_rows; }
  bool IsBlacklisted() const override { return r_.blacklisted; }
  bool IsCursorOp() const override { return r_.cursor_op; }
  std::chrono::nanoseconds LockTime() const override { return r_.lock_time; }
  bool NoIndexFlag() const override { return r_.no_index; }
  std::string_view Origin() const override { return origin_; }
  uint64_t QueryID() const override { return r_.query_id; }
  bool SlowQueryFlag() const override { return r_.slow_query; }
  std::span<const query::Tag> Tags() const override { return tags_; }
  std::string_view Text() const override { return text_; }
  std::string_view TextEmptyReason() const override { return {}; }
  bool TextIsEmpty() const override { return r_.text_is_empty; }
  core::WallTime Timestamp() const override { return r_.timestamp; }
  std::string_view User() const override { return user_; }
  std::string_view Verb() const override { return verb_; }
  uint32_t Warnings() const override { return r_.warnings; }

 private:
  // The pool's record (it outlives every run) for the plain fields and the
  // tags; the texts are this event's own.
  const query::QueryEventRecord& r_;
  std::span<const query::Tag> tags_;
  std::string_view action_, database_, user_, origin_, verb_, application_name_, digest_, text_;
  char texts_[400];
};

std::atomic<uint64_t> g_dropped{0};
void CountDropped(size_t n) { g_dropped.fetch_add(n, std::memory_order_relaxed); }
std::atomic<size_t> g_sink{0};

// A read of packets: the producer flushes its batch scope after this many.
constexpr size_t kRead = 256;

// The decoder's own work for one exchange, in what matters here: the blocks
// it allocates and frees while decoding (head, body prefix, digest and
// summary buffers), on the arena that a consumer freeing memory of the
// producer's would contend on. Returns something to keep it from being
// optimised out.
size_t DecoderLikeWork(size_t i) {
  std::vector<std::string> scratch;
  scratch.reserve(12);
  size_t sum = 0;
  for (size_t k = 0; k < 12; ++k) {
    scratch.emplace_back(24 + (97 * (k + i)) % 1500, static_cast<char>('a' + k));
    sum += static_cast<unsigned char>(scratch.back()[k]);
  }
  return sum;
}

// Sends n copies of pool events into `in` as the decoder does, then closes
// it; `paced` adds the decoder's own allocations for each event, so that
// the consumers wait for the producer as in the agent.
void Produce(query::QueryEventChan& in, const Pool& pool, size_t n, bool paced) {
  {
    core::BatchScope scope;
    size_t sink = 0;
    for (size_t i = 0; i < n; ++i) {
      if (paced) sink += DecoderLikeWork(i);
      scope.Add(in,
                query::QueryEventPtr(std::allocate_shared<BlockEvent>(
                    EventBlockAllocator<BlockEvent>(), *pool[i % pool.size()])),
                &CountDropped);
      if (i % kRead == kRead - 1) scope.Flush();
    }
    g_sink.fetch_add(sink, std::memory_order_relaxed);
  }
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

double CpuSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
double ThreadCpuSeconds() { return CpuSeconds(CLOCK_THREAD_CPUTIME_ID); }
double ProcessCpuSeconds() { return CpuSeconds(CLOCK_PROCESS_CPUTIME_ID); }

// Each run gives events per second of wall time and per second of the
// consuming thread's CPU time, and the CPU time of the whole process per
// event (the figures that do not depend on what else the machine runs).
struct Rate {
  double wall = 0;
  double cpu = 0;
  double proc_ns = 0;
};

// Measures one run from its construction to Done().
struct Meter {
  Clock::time_point t0 = Clock::now();
  double c0 = ThreadCpuSeconds();
  double p0 = ProcessCpuSeconds();
  double cpu = 0;
  // The consuming thread is done.
  void ConsumerDone() { cpu = ThreadCpuSeconds() - c0; }
  // Every thread of the run is done.
  Rate Done(size_t n) const {
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const double events = static_cast<double>(n);
    return {events / secs, events / cpu, (ProcessCpuSeconds() - p0) * 1e9 / events};
  }
};

Rate RecvOnly(const Pool& pool, size_t n, bool paced) {
  query::QueryEventChan in(1024);
  Meter meter;
  core::Task producer("bench-prod", [&] { Produce(in, pool, n, paced); });
  // Receives as the consumers do, in batches.
  size_t got = 0;
  std::vector<query::QueryEventPtr> batch;
  while (std::optional<query::QueryEventPtr> first = in.Recv()) {
    batch.push_back(std::move(*first));
    in.TryRecvBatch(&batch, 255);
    got += batch.size();
    batch.clear();
  }
  meter.ConsumerDone();
  producer.Join();
  return meter.Done(got);
}

metrics::FamilyMetricsOptions FamilyOptions() {
  metrics::FamilyMetricsOptions o;
  o.host_id = 1;
  return o;
}

Rate FamilyOnly(const Pool& pool, size_t n, bool paced) {
  query::QueryEventChan in(1024);
  query::StatsChan stats(400);
  Drain drain(stats);
  Ticking t;
  metrics::FamilyMetrics m(FamilyOptions());
  Meter meter;
  core::Task producer("bench-prod", [&] { Produce(in, pool, n, paced); });
  metrics::SampleMetrics(in, stats, t.ticks, &t.minutes, m, false);
  meter.ConsumerDone();
  producer.Join();
  const Rate r = meter.Done(n);
  t.Stop();
  stats.Close();
  drain.task.Join();
  return r;
}

Rate FanOutBoth(const Pool& pool, size_t n, bool paced) {
  query::QueryEventChan in(1024);
  // Blocking, so that the sampler sees every event too.
  query::FanOut fan(1024, /*blocking=*/true);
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
    metrics::SampleStats(
        fan.Second(),
        [&](uint64_t id, std::string_view d) { return queue.QueueQueryDigest(id, d); }, nullptr,
        *chain, &samples, &dropped, {});
  });
  Meter meter;
  core::Task producer("bench-prod", [&] { Produce(in, pool, n, paced); });
  metrics::SampleMetrics(in, stats, t.ticks, &t.minutes, m, false, &fan);
  meter.ConsumerDone();
  sampler.Join();
  producer.Join();
  const Rate r = meter.Done(n);
  t.Stop();
  stats.Close();
  samples.Close();
  dropped.Close();
  queue.Close();
  // Consumer CPU: the family-metrics thread only (fan-out and sampler run
  // beside it).
  return r;
}

// OnEvent alone, a tick every 250,000 events; per second of this thread's
// CPU time, so that other work on a shared machine does not count.
double OnEventOnly(const Pool& pool, size_t n) {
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

// Per run kind: wall rate, consumer CPU rate, process CPU ns per event, and
// paired against the recv-only run just before it: the wall ratio and the
// process CPU per event above the baseline's (what the consumers cost).
struct Series {
  std::vector<double> wall, cpu, proc, ratio, extra;
  void Add(const Rate& r, const Rate* base) {
    wall.push_back(r.wall);
    cpu.push_back(r.cpu);
    proc.push_back(r.proc_ns);
    if (base != nullptr) {
      ratio.push_back(r.wall / base->wall);
      extra.push_back(r.proc_ns - base->proc_ns);
    }
  }
};

// Paired rounds of the three channel runs (and, at full speed, OnEvent
// alone); prints their medians.
void RunSeries(const Pool& pool, size_t n, int rounds, bool paced) {
  Series recv, fam, both;
  std::vector<double> onevent;
  g_dropped.store(0);
  for (int r = 0; r < rounds; ++r) {
    const Rate b1 = RecvOnly(pool, n, paced);
    const Rate f = FamilyOnly(pool, n, paced);
    const Rate b2 = RecvOnly(pool, n, paced);
    const Rate fb = FanOutBoth(pool, n, paced);
    if (!paced) onevent.push_back(OnEventOnly(pool, n));
    recv.Add(b1, nullptr);
    recv.Add(b2, nullptr);
    fam.Add(f, &b1);
    both.Add(fb, &b2);
  }
  std::printf("  %-30s %8s %7s %8s %12s %12s\n", "", "wall M/s", "ratio", "cpu M/s", "process ns",
              "above recv");
  std::printf("  %-30s %8.2f %7s %8.2f %12.0f %12s\n", "recv-only (baseline)",
              Median(recv.wall) / 1e6, "1", Median(recv.cpu) / 1e6, Median(recv.proc), "0");
  for (const auto& [name, x] :
       {std::pair<const char*, Series*>{"channel -> family metrics", &fam},
        std::pair<const char*, Series*>{"fan-out -> family + sampler", &both}}) {
    std::printf("  %-30s %8.2f %7.2f %8.2f %12.0f %12.0f\n", name, Median(x->wall) / 1e6,
                Median(x->ratio), Median(x->cpu) / 1e6, Median(x->proc), Median(x->extra));
  }
  if (!paced) {
    std::printf("  %-30s %8s %7s %8.2f  (goal >= 1 M/s on one core)\n",
                "FamilyMetrics::OnEvent alone", "", "", Median(onevent) / 1e6);
  }
  if (const uint64_t d = g_dropped.load(); d > 0) {
    std::printf("  (%llu events dropped by full channels: the rates are too high)\n",
                static_cast<unsigned long long>(d));
  }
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
  const std::string only =
      std::getenv("METRICS_BENCH_ONLY") ? std::getenv("METRICS_BENCH_ONLY") : "";
  if (only == "onevent") {
    const Pool pool = RealisticEvents();
    std::printf("OnEvent alone: %.2f M events/s\n", OnEventOnly(pool, n) / 1e6);
    return 0;
  }
  if (only == "full") {
    std::printf("the producer at full speed, %zu events per run, %d rounds:\n", n, rounds);
    RunSeries(RealisticEvents(), n, rounds, false);
    return 0;
  }
  if (only == "paced") {
    std::printf("at the decoder's pace, %zu events per run, %d rounds:\n", n, rounds);
    RunSeries(RealisticEvents(), n, rounds, true);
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

  const Pool pool = RealisticEvents();
  std::printf(
      "\nthroughput, %zu events per run, %d rounds, the producer at full speed (medians; "
      "wall: events per second of elapsed time, ratio to the recv-only run just before it; "
      "cpu: per second of the consuming thread's CPU time; process: CPU of all threads per "
      "event, and above the recv-only run just before it):\n",
      n, rounds);
  RunSeries(pool, n, rounds, false);
  const size_t paced_n = std::max<size_t>(1, n / 2);
  std::printf(
      "\nat the decoder's pace: %zu events per run, the producer doing a decoder's "
      "allocations for each (the consumers wait for it, as in the agent; the process CPU "
      "above the baseline is what the consumers cost):\n",
      paced_n);
  RunSeries(pool, paced_n, rounds, true);
  return 0;
}
