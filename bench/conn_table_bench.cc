// Per-packet cost of the agent's connection tracking against a minimal
// tracker of the same shape (tools/mintrack: libpcap loop, open-addressing
// table, exact LRU eviction), at 1 k, 8 k and 50 k open connections
// (max-conn 100000) and in the eviction-thrash case (50 k open, max-conn
// 8000). The agent runs the sniffer with the Elasticsearch decoder's query
// decoding off (es-decode-queries=false): connection tracking only.
//
// The captures are written at run time into a memory-backed directory and
// removed at the end. Each round runs the tracker and the agent back to
// back (alternating which goes first); the figures are medians over the
// rounds with the middle half (25th to 75th percentile). Each run's counters
// must equal the tracker's, or the benchmark fails.
//
// Usage: conn_table_bench [frames per capture] [rounds] [case number, 0-3: that case only]
//          [agent|tracker: that side alone, for a profiler] [directory: the
//          captures are kept there and reused by later runs, so that a
//          profile of one side is not mostly the writing of its capture]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "capgen/synth.h"
#include "core/chan.h"
#include "core/task.h"
#include "es/es_connection_state.h"
#include "log/log.h"
#include "mintrack/min_tracker.h"
#include "sniffer/devices.h"
#include "sniffer/filter.h"
#include "sniffer/sniffer.h"

namespace {

using agent::sniffer::ConnectionState;
using agent::sniffer::TcpConnectionSniffer;

constexpr char kBinding[] = "10.0.0.5:9200";

double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

struct AgentCounts {
  uint64_t frames = 0;
  uint64_t events[10] = {};
  uint64_t to_server = 0, from_server = 0;
};

// The sniffer over `path` with the connection-event channel drained by a
// task of its own, as in the agent: woken by the first event of a batch, it
// takes what else waits with one lock. Returns the process CPU seconds.
double AgentRun(const std::string& path, uint32_t max_conn, AgentCounts* out) {
  agent::core::Chan<ConnectionState> events(agent::sniffer::kSnifferEventCapacity);
  AgentCounts c;
  agent::core::Task drain = agent::core::Go("bench-events", [&] {
    std::vector<ConnectionState> batch;
    while (auto e = events.Recv()) {
      batch.assign(1, *e);
      events.TryRecvBatch(&batch, events.Cap());
      for (const ConnectionState k : batch) {
        if (k < 10) c.events[k]++;
      }
    }
  });
  const auto bytes0 = TcpConnectionSniffer::GetGlobalStats();
  const double c0 = CpuSeconds();
  agent::sniffer::SnifferOptions so;
  so.sync_mode = agent::sniffer::CapSync;
  so.connection_events = &events;
  so.factory = agent::es::NewEsHandlerFactory(nullptr, false);
  auto s = TcpConnectionSniffer::NewTcpDumpSniffer(path, kBinding, so);
  if (!s.ok()) {
    std::fprintf(stderr, "sniffer: %s\n", std::string(s.status().message()).c_str());
    std::exit(1);
  }
  (*s)->Run(max_conn);
  c.frames = (*s)->packets_handled();
  s->reset();
  events.Close();
  drain.Join();
  const double cpu = CpuSeconds() - c0;
  const auto bytes1 = TcpConnectionSniffer::GetGlobalStats();
  c.to_server = bytes1.first - bytes0.first;
  c.from_server = bytes1.second - bytes0.second;
  *out = c;
  return cpu;
}

double TrackerRun(const std::string& path, const std::string& filter, uint32_t max_conn,
                  agent::mintrack::Counts* out) {
  agent::mintrack::Server srv;
  const uint8_t a[4] = {10, 0, 0, 5};
  std::copy(a, a + 4, srv.addr);
  srv.port = 9200;
  std::string err;
  const double c0 = CpuSeconds();
  if (!agent::mintrack::Track(path, filter, {srv}, max_conn, out, &err)) {
    std::fprintf(stderr, "tracker: %s\n", err.c_str());
    std::exit(1);
  }
  return CpuSeconds() - c0;
}

// The tracker's counts in the agent's form (a tracker-only run checks nothing).
AgentCounts TrackerAsAgent(const agent::mintrack::Counts& t) {
  AgentCounts a;
  a.frames = t.frames;
  a.events[agent::sniffer::ConnOpenedSyn] = t.opened_syn;
  a.events[agent::sniffer::ConnOpenedNoSyn] = t.opened_no_syn;
  a.events[agent::sniffer::ConnClosedFin] = t.closed_fin;
  a.events[agent::sniffer::ConnClosedRst] = t.closed_rst;
  a.events[agent::sniffer::ConnClosedLru] = t.evicted;
  a.to_server = t.bytes_to_server;
  a.from_server = t.bytes_from_server;
  return a;
}

// Empty when they agree, else what differs.
std::string Mismatch(const AgentCounts& a, const agent::mintrack::Counts& t) {
  std::string out;
  auto check = [&](const char* what, uint64_t agent, uint64_t tracker) {
    if (agent != tracker) {
      out += std::string(" ") + what + ": agent " + std::to_string(agent) + " tracker " +
             std::to_string(tracker);
    }
  };
  check("frames", a.frames, t.frames);
  check("opened (SYN)", a.events[agent::sniffer::ConnOpenedSyn], t.opened_syn);
  check("opened (no SYN)", a.events[agent::sniffer::ConnOpenedNoSyn], t.opened_no_syn);
  check("closed (FIN)", a.events[agent::sniffer::ConnClosedFin], t.closed_fin);
  check("closed (RST)", a.events[agent::sniffer::ConnClosedRst], t.closed_rst);
  check("evicted", a.events[agent::sniffer::ConnClosedLru], t.evicted);
  check("bytes to server", a.to_server, t.bytes_to_server);
  check("bytes from server", a.from_server, t.bytes_from_server);
  return out;
}

double Quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  const double at = q * static_cast<double>(v.size() - 1);
  const size_t lo = static_cast<size_t>(at);
  const size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (at - static_cast<double>(lo));
}

std::string Fig(const std::vector<double>& v, const char* fmt) {
  char buf[128];
  const std::string f = std::string(fmt) + " (middle half " + fmt + "-" + fmt + ")";
  std::snprintf(buf, sizeof buf, f.c_str(), Quantile(v, 0.5), Quantile(v, 0.25), Quantile(v, 0.75));
  return buf;
}

struct Case {
  const char* name;
  uint32_t open;
  uint32_t max_conn;
  double goal;  // largest agent/tracker ratio accepted (0: none)
};

}  // namespace

int main(int argc, char** argv) {
  const uint64_t frames = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 9;
  const int only = argc > 3 ? std::atoi(argv[3]) : -1;
  const std::string alone = argc > 4 ? argv[4] : "";
  const std::string keep_dir = argc > 5 ? argv[5] : "";
  if (!alone.empty() && alone != "agent" && alone != "tracker") {
    std::fprintf(stderr, "the fifth argument is agent or tracker, not %s\n", alone.c_str());
    return 2;
  }
  agent::log::SetLevel(agent::log::WARN);

  char tmpl[64];
  std::snprintf(tmpl, sizeof tmpl, "%s/conn_table_bench_XXXXXX",
                std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp");
  if (keep_dir.empty() && mkdtemp(tmpl) == nullptr) return 1;
  const std::filesystem::path dir(keep_dir.empty() ? tmpl : keep_dir);

  const agent::sniffer::Netdevice dev =
      agent::sniffer::DenormalizeBindings(kBinding, false, true, agent::sniffer::kTestDeviceName);
  const std::string filter = agent::sniffer::BuildCaptureFilter(dev, 0, 0, 0, 1);

  const Case cases[] = {{"1k open", 1000, 100000, 0},
                        {"8k open", 8000, 100000, 0},
                        {"50k open", 50000, 100000, 1.3},
                        {"thrash: 50k open, max-conn 8000", 50000, 8000, 1.5}};
  std::printf("frames per capture: %llu, rounds: %d; per-packet CPU (whole process), medians\n",
              (unsigned long long)frames, rounds);
  bool ok = true;
  std::vector<double> agent_medians;
  for (const Case& k : cases) {
    if (only >= 0 && &k != &cases[only]) continue;
    agent::capgen::SynthOptions o;
    o.out = (dir / (std::to_string(k.open) + "-" + std::to_string(k.max_conn) + "-" +
                    std::to_string(frames) + ".pcap"))
                .string();
    o.packets = frames;
    o.concurrent = k.open;
    o.connections = 2 * k.open;  // the open count holds until the second half drains
    agent::capgen::SynthStats st;
    std::string err;
    const bool reuse = !keep_dir.empty() && std::filesystem::exists(o.out);
    if (!reuse && !agent::capgen::WriteSynthetic(o, &st, &err)) {
      std::fprintf(stderr, "capture: %s\n", err.c_str());
      return 1;
    }
    std::vector<double> agent_ns, tracker_ns, ratio;
    agent::mintrack::Counts tc;
    AgentCounts ac;
    TrackerRun(o.out, filter, k.max_conn, &tc);  // page cache and allocator warm
    for (int r = 0; r < rounds; ++r) {
      double a, t;
      if (!alone.empty()) {
        // One side only: the other's figures repeat it, and the agent's
        // counters are checked against the tracker's warm-up run.
        a = t = alone == "agent" ? AgentRun(o.out, k.max_conn, &ac)
                                 : TrackerRun(o.out, filter, k.max_conn, &tc);
        if (alone == "tracker") ac = TrackerAsAgent(tc);
      } else if (r % 2 == 0) {
        t = TrackerRun(o.out, filter, k.max_conn, &tc);
        a = AgentRun(o.out, k.max_conn, &ac);
      } else {
        a = AgentRun(o.out, k.max_conn, &ac);
        t = TrackerRun(o.out, filter, k.max_conn, &tc);
      }
      const std::string diff = Mismatch(ac, tc);
      if (!diff.empty()) {
        std::printf("%s: counters differ:%s\n", k.name, diff.c_str());
        ok = false;
      }
      agent_ns.push_back(a * 1e9 / static_cast<double>(tc.frames));
      tracker_ns.push_back(t * 1e9 / static_cast<double>(tc.frames));
      ratio.push_back(a / t);
    }
    std::printf("%s (%llu frames, %llu connections, up to %llu tracked, %llu evicted):\n", k.name,
                (unsigned long long)tc.frames,
                (unsigned long long)(tc.opened_syn + tc.opened_no_syn),
                (unsigned long long)tc.max_open, (unsigned long long)tc.evicted);
    std::printf("  agent   %s ns/packet\n", Fig(agent_ns, "%.0f").c_str());
    std::printf("  tracker %s ns/packet\n", Fig(tracker_ns, "%.0f").c_str());
    std::printf("  ratio   %s", Fig(ratio, "%.2f").c_str());
    if (k.goal > 0) {
      const double m = Quantile(ratio, 0.5);
      std::printf("  goal <= %.1f: %s", k.goal, m <= k.goal ? "met" : "NOT met");
    }
    std::printf("\n");
    agent_medians.push_back(Quantile(agent_ns, 0.5));
    if (keep_dir.empty()) std::filesystem::remove(o.out);
  }
  if (agent_medians.size() == 4) {
    std::printf("agent per-packet cost, 50k open against 1k open: %.2fx\n",
                agent_medians[2] / agent_medians[0]);
  }
  std::printf("counters: %s\n", ok ? "agent matches the tracker in every run" : "MISMATCH");
  if (keep_dir.empty()) std::filesystem::remove_all(dir);
  return ok ? 0 : 1;
}
