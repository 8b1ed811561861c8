// Capture-file throughput of the connection sniffer with the Elasticsearch
// decoder against a bare libpcap loop over the same file with the same
// filter, and the peak memory of a sniffer whose table is full.
//
// Writes its captures into a temporary directory (removed at the end):
//   throughput: >= 2 million frames, 20,000 connections, ~500 open at once;
//   memory:     connections opened faster than they close, so that
//               max-conn (8000) stays full and evictions run all the time.
// Usage: sniffer_bench [frames] [rounds] [existing capture]
#include <pcap/pcap.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "capgen/synth.h"
#include "capture/file_stream.h"
#include "capture/pcap_handle.h"
#include "core/chan.h"
#include "core/task.h"
#include "es/es_connection_state.h"
#include "log/log.h"
#include "sniffer/devices.h"
#include "sniffer/filter.h"
#include "sniffer/sniffer.h"

namespace {

using agent::sniffer::TcpConnectionSniffer;
using Clock = std::chrono::steady_clock;

constexpr char kBinding[] = "10.0.0.5:9200";

struct Result {
  double seconds = 0;  // wall time
  double cpu = 0;      // CPU time of the whole process (all threads)
  uint64_t frames = 0;
};

double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

void CountFrame(u_char* user, const pcap_pkthdr*, const u_char*) {
  ++*reinterpret_cast<uint64_t*>(user);
}

// The baseline: libpcap reading the file through the sniffer's filter, with
// a callback that only counts. `buffered`: the agent's way of reading a
// capture file, through a stdio buffer of its size (capture::kFileReadBuffer)
// and a stream that takes no lock, instead of libpcap's own stream.
Result BareLoop(const std::string& path, const std::string& filter, bool buffered = false) {
  char err[PCAP_ERRBUF_SIZE] = {};
  double c0 = CpuSeconds();
  auto t0 = Clock::now();
  std::vector<char> buffer;
  pcap_t* p = nullptr;
  if (buffered) {
    buffer.resize(agent::capture::kFileReadBuffer);
    p = agent::capture::OpenCaptureFile(path, buffer.data(), err);
  } else {
    p = pcap_open_offline(path.c_str(), err);
  }
  if (p == nullptr) {
    std::fprintf(stderr, "pcap_open_offline: %s\n", err);
    std::exit(1);
  }
  bpf_program prog;
  if (pcap_compile(p, &prog, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0 ||
      pcap_setfilter(p, &prog) != 0) {
    std::fprintf(stderr, "filter: %s\n", pcap_geterr(p));
    std::exit(1);
  }
  pcap_freecode(&prog);
  uint64_t n = 0;
  pcap_loop(p, 0, CountFrame, reinterpret_cast<u_char*>(&n));
  pcap_close(p);
  return {std::chrono::duration<double>(Clock::now() - t0).count(), CpuSeconds() - c0, n};
}

// The agent's way: sniffer, Elasticsearch decoder and the connection-event
// channel drained by its own task. The agent runs without SYN-response
// tracking, so the SYN channel is given only with `syn_channel`.
Result SnifferRun(const std::string& path, agent::sniffer::CapSyncMode mode, uint32_t max_conn,
                  uint64_t* events_out = nullptr, uint64_t* evicted_out = nullptr,
                  bool channels = true, bool syn_channel = false) {
  agent::core::Chan<agent::sniffer::ConnectionState> events(64);
  agent::sniffer::SynResponseChan syn(64);
  uint64_t n_events = 0, n_syn = 0, n_lru = 0;
  agent::core::Task drain_events = agent::core::Go("bench-events", [&] {
    while (auto e = events.Recv()) {
      ++n_events;
      n_lru += *e == agent::sniffer::ConnClosedLru;
    }
  });
  agent::core::Task drain_syn = agent::core::Go("bench-syn", [&] {
    while (syn.Recv()) ++n_syn;
  });
  double c0 = CpuSeconds();
  auto t0 = Clock::now();
  agent::sniffer::SnifferOptions so;
  so.sync_mode = mode;
  so.syn_response = syn_channel ? &syn : nullptr;
  so.connection_events = channels ? &events : nullptr;
  so.factory = agent::es::NewEsHandlerFactory(nullptr);
  auto s = TcpConnectionSniffer::NewTcpDumpSniffer(path, kBinding, so);
  if (!s.ok()) {
    std::fprintf(stderr, "sniffer: %s\n", std::string(s.status().message()).c_str());
    std::exit(1);
  }
  (*s)->Run(max_conn);
  uint64_t frames = (*s)->packets_handled();
  s->reset();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu = CpuSeconds() - c0;
  events.Close();
  syn.Close();
  drain_events.Join();
  drain_syn.Join();
  if (events_out != nullptr) *events_out = n_events;
  if (evicted_out != nullptr) *evicted_out = n_lru;
  return {secs, cpu, frames};
}

// Peak resident set of this process in KiB (VmHWM, which exec resets).
long PeakRssKb() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kb = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
  }
  std::fclose(f);
  return kb;
}

// Runs this program again as `--memory <what> <path>` in a fresh process,
// so that none of the generator's memory is counted, passes its lines on
// and returns its peak resident set (KiB).
long ChildPeakRss(const char* what, const std::string& path) {
  std::fflush(stdout);
  std::string cmd = "/proc/" + std::to_string(getpid()) + "/exe --memory " + what + " " + path;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  char line[512];
  long kb = -1;
  while (std::fgets(line, sizeof line, p) != nullptr) {
    if (std::sscanf(line, "peak_rss_kb=%ld", &kb) != 1) std::fputs(line, stdout);
  }
  pclose(p);
  return kb;
}

bool Write(const agent::capgen::SynthOptions& o, agent::capgen::SynthStats* st) {
  std::string err;
  if (!agent::capgen::WriteSynthetic(o, st, &err)) {
    std::fprintf(stderr, "capture: %s\n", err.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--memory") {
    agent::log::SetLevel(agent::log::WARN);
    if (std::string(argv[2]) == "bare" || std::string(argv[2]) == "bare-buffered") {
      agent::sniffer::Netdevice dev = agent::sniffer::DenormalizeBindings(
          kBinding, false, true, agent::sniffer::kTestDeviceName);
      BareLoop(argv[3], agent::sniffer::BuildCaptureFilter(dev, 0, 0, 0, 1),
               std::string(argv[2]) == "bare-buffered");
    } else {
      uint64_t events = 0, evicted = 0;
      Result r = SnifferRun(argv[3], agent::sniffer::CapSync, 8000, &events, &evicted);
      std::printf(
          "crowded capture through the sniffer: %llu frames, %llu connection events, "
          "%llu evictions\n",
          (unsigned long long)r.frames, (unsigned long long)events, (unsigned long long)evicted);
    }
    std::printf("peak_rss_kb=%ld\n", PeakRssKb());
    return 0;
  }
  uint64_t frames = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  agent::log::SetLevel(agent::log::WARN);

  // Memory-backed when possible: the comparison is about CPU, not the disk.
  char tmpl[64];
  std::snprintf(tmpl, sizeof tmpl, "%s/sniffer_bench_XXXXXX",
                std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp");
  if (mkdtemp(tmpl) == nullptr) return 1;
  std::filesystem::path dir(tmpl);

  agent::capgen::SynthOptions o;
  o.out = (dir / "traffic.pcap").string();
  o.packets = frames;
  o.connections = 20000;
  o.concurrent = 500;
  o.server = "10.0.0.5";
  o.port = 9200;
  agent::capgen::SynthStats st;
  auto tw = Clock::now();
  // A third argument names an existing capture to reuse (for profiling).
  if (argc > 3) {
    o.out = argv[3];
  } else if (!Write(o, &st)) {
    return 1;
  }
  std::printf(
      "capture: %llu frames, %llu connections, %llu exchanges, %.1f MB payload "
      "(written in %.1fs)\n",
      (unsigned long long)st.frames, (unsigned long long)st.connections,
      (unsigned long long)st.exchanges, st.payload_bytes / 1e6,
      std::chrono::duration<double>(Clock::now() - tw).count());

  agent::sniffer::Netdevice dev =
      agent::sniffer::DenormalizeBindings(kBinding, false, true, agent::sniffer::kTestDeviceName);
  std::string filter = agent::sniffer::BuildCaptureFilter(dev, 0, 0, 0, 1);
  std::printf("filter: %s\n", filter.c_str());

  // SNIFFER_BENCH_ONLY=bare|sync|quiet runs just that one, `rounds` times
  // (for a profiler).
  if (const char* only = std::getenv("SNIFFER_BENCH_ONLY")) {
    std::string what = only;
    for (int r = 0; r < rounds; ++r) {
      Result x = what == "bare" ? BareLoop(o.out, filter)
                                : SnifferRun(o.out, agent::sniffer::CapSync, 8000, nullptr, nullptr,
                                             what != "quiet");
      std::printf("%s: wall %.3fs CPU %.3fs\n", what.c_str(), x.seconds, x.cpu);
    }
    return 0;
  }
  // Warm the page cache, then alternate so that both see the same machine.
  // The host is shared: a round whose runs met a neighbour's burst is off as
  // a whole, so the verdict uses the median of the per-round ratios (each
  // sniffer run against the bare loop right before it) besides the best runs.
  BareLoop(o.out, filter);
  std::vector<double> sync_ratios, auto_ratios, quiet_ratios, sync_cpu_ratios, syn_ratios;
  double bare_cpu = 1e30, sync_cpu = 1e30, auto_cpu = 1e30, quiet_cpu = 1e30, quiet = 1e30;
  double bare = 1e30, sync = 1e30, autom = 1e30;
  uint64_t bare_frames = 0, sniffer_frames = 0;
  for (int r = 0; r < rounds; ++r) {
    Result b = BareLoop(o.out, filter);
    Result s = SnifferRun(o.out, agent::sniffer::CapSync, 8000);
    Result b2 = BareLoop(o.out, filter);
    Result a = SnifferRun(o.out, agent::sniffer::CapAuto, 8000);
    Result q = SnifferRun(o.out, agent::sniffer::CapSync, 8000, nullptr, nullptr, false);
    Result y = SnifferRun(o.out, agent::sniffer::CapSync, 8000, nullptr, nullptr, true, true);
    syn_ratios.push_back(y.seconds / b2.seconds);
    sync_ratios.push_back(s.seconds / b.seconds);
    sync_cpu_ratios.push_back(s.cpu / b.cpu);
    auto_ratios.push_back(a.seconds / b2.seconds);
    quiet_ratios.push_back(q.seconds / b2.seconds);
    quiet = std::min(quiet, q.seconds);
    quiet_cpu = std::min(quiet_cpu, q.cpu);
    bare_cpu = std::min({bare_cpu, b.cpu, b2.cpu});
    sync_cpu = std::min(sync_cpu, s.cpu);
    auto_cpu = std::min(auto_cpu, a.cpu);
    bare = std::min({bare, b.seconds, b2.seconds});
    sync = std::min(sync, s.seconds);
    autom = std::min(autom, a.seconds);
    bare_frames = b.frames;
    sniffer_frames = s.frames;
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  std::printf("best of %d rounds:\n", rounds);
  std::printf("  bare libpcap loop:         %7.3fs  %10.0f packets/s  (%llu frames)\n", bare,
              bare_frames / bare, (unsigned long long)bare_frames);
  std::printf("  sniffer + ES decoder sync: %7.3fs  %10.0f packets/s  ratio %.3f\n", sync,
              sniffer_frames / sync, sync / bare);
  std::printf("  sniffer + ES decoder auto: %7.3fs  %10.0f packets/s  ratio %.3f\n", autom,
              sniffer_frames / autom, autom / bare);
  std::printf("  CPU time: bare %.3fs, sync %.3fs (ratio %.3f), auto %.3fs (ratio %.3f)\n",
              bare_cpu, sync_cpu, sync_cpu / bare_cpu, auto_cpu, auto_cpu / bare_cpu);
  std::printf(
      "  sync without event/SYN channels: wall %.3fs (ratio %.3f), CPU %.3fs (ratio %.3f)\n", quiet,
      quiet / bare, quiet_cpu, quiet_cpu / bare_cpu);
  std::printf(
      "median of per-round ratios: sync %.3f (CPU %.3f), auto %.3f, sync without channels "
      "%.3f, sync with SYN-response tracking %.3f\n",
      median(sync_ratios), median(sync_cpu_ratios), median(auto_ratios), median(quiet_ratios),
      median(syn_ratios));
  const double verdict = median(sync_ratios);
  std::printf("goal: sync ratio <= 1.3 -> %s (%.3f)\n", verdict <= 1.3 ? "met" : "NOT met",
              verdict);

  if (argc > 3) {
    std::filesystem::remove_all(dir);
    return 0;
  }
  // Memory with the table full: 12,000 connections open at once against
  // max-conn 8000.
  agent::capgen::SynthOptions m = o;
  m.out = (dir / "crowded.pcap").string();
  m.packets = 600000;
  m.connections = 40000;
  m.concurrent = 12000;
  m.seed = 2;
  agent::capgen::SynthStats mst;
  if (!Write(m, &mst)) return 1;
  std::printf("crowded capture: %llu frames, %llu connections, up to %u open at once\n",
              (unsigned long long)mst.frames, (unsigned long long)mst.connections, m.concurrent);
  long base_rss = ChildPeakRss("bare", m.out);
  long sniffer_rss = ChildPeakRss("sniffer", m.out);
  std::printf("peak RSS, max-conn 8000 full: sniffer %.1f MiB, bare loop %.1f MiB\n",
              sniffer_rss / 1024.0, base_rss / 1024.0);
  std::filesystem::remove_all(dir);
  return 0;
}
