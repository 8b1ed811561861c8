// The sniffer's connection counters against a minimal tracker on generated
// traffic, and memory that follows use rather than max-conn.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "capgen/synth.h"
#include "core/chan.h"
#include "gtest/gtest.h"
#include "log/log.h"
#include "mintrack/min_tracker.h"
#include "sniffer/devices.h"
#include "sniffer/filter.h"
#include "sniffer/record_pool.h"
#include "sniffer/sniffer.h"

// Heap allocations made by a thread while it counts them (the test below);
// everything else in the binary allocates as usual.
namespace {
thread_local bool t_count_allocations = false;
thread_local uint64_t t_allocations = 0;
}  // namespace

void* operator new(size_t n) {
  if (t_count_allocations) t_allocations++;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new(size_t n, std::align_val_t a) {
  if (t_count_allocations) t_allocations++;
  const size_t align = static_cast<size_t>(a);
  if (void* p = std::aligned_alloc(align, (n + align - 1) / align * align)) return p;
  throw std::bad_alloc();
}
// The no-throw forms too: a sanitizer's runtime would otherwise supply them,
// and take the deletes below for a mismatch.
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(n, a);
  } catch (...) {
    return nullptr;
  }
}
// The replaced news above take their memory from malloc; GCC's check that
// frees match their allocation cannot see that once it inlines a new.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

namespace agent::sniffer {
namespace {

constexpr char kBinding[] = "10.0.0.5:9200";
// capgen's IPv6 clients talk to [2001:db8::5].
constexpr char kDualBinding[] = "10.0.0.5:9200,[2001:db8::5]:9200";

struct SnifferCounts {
  uint64_t frames = 0;
  uint64_t events[10] = {};
  uint64_t to_server = 0, from_server = 0;
  std::vector<core::Duration> syn;  // SYN-response times, in order
};

class TrackerMatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/conn_table_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    log::SetLevel(log::WARN);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const capgen::SynthOptions& base) {
    capgen::SynthOptions o = base;
    o.out = dir_ + "/cap" + std::to_string(++files_) + ".pcap";
    o.server = "10.0.0.5";
    o.port = 9200;
    capgen::SynthStats st;
    std::string err;
    EXPECT_TRUE(capgen::WriteSynthetic(o, &st, &err)) << err;
    return o.out;
  }

  SnifferCounts RunSniffer(const std::string& path, uint32_t max_conn, bool ipv6 = false,
                           bool takes_data = true) {
    SnifferCounts c;
    core::Chan<ConnectionState> events(1 << 20);
    core::Chan<core::Duration> syn(1 << 20);
    SnifferOptions so;
    so.connection_events = &events;
    so.syn_response = &syn;
    so.factory = [takes_data] { return std::make_unique<NullHandler>(takes_data); };
    so.ipv6 = ipv6;
    const auto b0 = TcpConnectionSniffer::GetGlobalStats();
    auto s = TcpConnectionSniffer::NewTcpDumpSniffer(path, ipv6 ? kDualBinding : kBinding, so);
    EXPECT_TRUE(s.ok()) << s.status();
    if (!s.ok()) return c;
    (*s)->Run(max_conn);
    c.frames = (*s)->packets_handled();
    s->reset();
    const auto b1 = TcpConnectionSniffer::GetGlobalStats();
    c.to_server = b1.first - b0.first;
    c.from_server = b1.second - b0.second;
    ConnectionState ev;
    while (events.TryRecv(&ev) == core::RecvStatus::kValue) c.events[ev]++;
    core::Duration d;
    while (syn.TryRecv(&d) == core::RecvStatus::kValue) c.syn.push_back(d);
    return c;
  }

  static mintrack::Counts RunTracker(const std::string& path, uint32_t max_conn,
                                     bool ipv6 = false) {
    const Netdevice dev =
        DenormalizeBindings(ipv6 ? kDualBinding : kBinding, ipv6, true, kTestDeviceName);
    mintrack::Server v4;
    v4.addr[0] = 10;
    v4.addr[3] = 5;
    v4.port = 9200;
    mintrack::Server v6;
    v6.len = 16;
    v6.addr[0] = 0x20;
    v6.addr[1] = 0x01;
    v6.addr[2] = 0x0d;
    v6.addr[3] = 0xb8;
    v6.addr[15] = 5;
    v6.port = 9200;
    std::vector<mintrack::Server> servers = {v4};
    if (ipv6) servers.push_back(v6);
    mintrack::Counts c;
    std::string err;
    EXPECT_TRUE(
        mintrack::Track(path, BuildCaptureFilter(dev, 0, 0, 0, 1), servers, max_conn, &c, &err))
        << err;
    return c;
  }

  struct NullHandler : TcpConnectionHandler {
    explicit NullHandler(bool takes_data = true) : takes_data(takes_data) {}
    bool TakesData() const override { return takes_data; }
    const bool takes_data;
    void OnClear() override {}
    void OnConninfo(const std::shared_ptr<const link::MetricAgentData>&) override {}
    DecoderResponse OnRequest(core::WallTime, TcpReader*) override { return DecoderDone; }
    void OnReset() override {}
    DecoderResponse OnResponse(core::WallTime, TcpReader*) override { return DecoderDone; }
  };

  std::string dir_;
  int files_ = 0;
};

// Small versions of the benchmark's captures: few, some and many open
// connections with room to spare, the eviction-thrash case, and IPv6
// clients (whose keys are hashed). Every counter must be equal.
TEST_F(TrackerMatchTest, SnifferCountersEqualTheMinimalTrackers) {
  const struct {
    const char* name;
    uint32_t open;
    uint32_t max_conn;
    double ipv6_share;
  } rows[] = {
      {"few open", 20, 5000, 0},    {"some open", 400, 5000, 0},
      {"many open", 3000, 5000, 0}, {"thrash: 3000 open, max-conn 400", 3000, 400, 0},
      {"max-conn 1", 50, 1, 0},     {"IPv6 and IPv4 clients, thrash", 1500, 300, 0.4},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    capgen::SynthOptions o;
    o.packets = 60000;
    o.concurrent = row.open;
    o.connections = 2 * row.open;
    o.ipv6_share = row.ipv6_share;
    o.seed = row.open + row.max_conn;
    const std::string path = Write(o);
    const bool v6 = row.ipv6_share > 0;
    const mintrack::Counts t = RunTracker(path, row.max_conn, v6);
    ASSERT_GT(t.frames, 50000u);
    // A decoder that takes no data leaves the SYN/ACK and the packets after
    // the handshake to the table alone (the usage order included); the
    // handshakes measured are the same.
    std::vector<core::Duration> syn_with_data;
    for (const bool takes_data : {true, false}) {
      SCOPED_TRACE(takes_data ? "decoder takes data" : "decoder takes no data");
      const SnifferCounts a = RunSniffer(path, row.max_conn, v6, takes_data);
      if (takes_data) {
        syn_with_data = a.syn;
        // With room for one connection every handshake is cut short.
        EXPECT_EQ(a.syn.empty(), row.max_conn == 1);
      } else {
        EXPECT_EQ(a.syn, syn_with_data);
      }
      EXPECT_EQ(a.frames, t.frames);
      EXPECT_EQ(a.events[ConnOpenedSyn], t.opened_syn);
      EXPECT_EQ(a.events[ConnOpenedNoSyn], t.opened_no_syn);
      EXPECT_EQ(a.events[ConnClosedFin], t.closed_fin);
      EXPECT_EQ(a.events[ConnClosedRst], t.closed_rst);
      EXPECT_EQ(a.events[ConnClosedLru], t.evicted);
      EXPECT_EQ(a.to_server, t.bytes_to_server);
      EXPECT_EQ(a.from_server, t.bytes_from_server);
    }
    if (row.max_conn < row.open) {
      EXPECT_GT(t.evicted, 0u);
    } else {
      EXPECT_EQ(t.evicted, 0u);
    }
  }
}

// The agent's decoder comes from a pool; so does this stand-in.
struct PooledNullHandler final : TcpConnectionHandler {
  static void* operator new(size_t) {
    return RecordPool::Of<sizeof(PooledNullHandler)>().Allocate();
  }
  static void operator delete(void* p) { RecordPool::Of<sizeof(PooledNullHandler)>().Free(p); }
  void OnClear() override {}
  void OnConninfo(const std::shared_ptr<const link::MetricAgentData>&) override {}
  DecoderResponse OnRequest(core::WallTime, TcpReader*) override { return DecoderDone; }
  void OnReset() override {}
  DecoderResponse OnResponse(core::WallTime, TcpReader*) override { return DecoderDone; }
};

// A connection costs no heap allocation: its record and its decoder come
// from pools, its buffers keep a packet inside the record and its events
// leave in batches. What the capture thread allocates during Run does not
// grow with the number of connections (it was four allocations each).
TEST_F(TrackerMatchTest, ConnectionsCostNoHeapAllocation) {
  auto allocations = [&](uint32_t connections, uint32_t max_conn) {
    capgen::SynthOptions o;
    o.packets = 20 * connections;
    o.concurrent = 50;
    o.connections = connections;
    const std::string path = Write(o);
    core::Chan<ConnectionState> events(1 << 20);
    SnifferOptions so;
    so.connection_events = &events;
    so.factory = [] { return std::make_unique<PooledNullHandler>(); };
    auto s = TcpConnectionSniffer::NewTcpDumpSniffer(path, kBinding, so);
    EXPECT_TRUE(s.ok()) << s.status();
    if (!s.ok()) return uint64_t{0};
    t_allocations = 0;
    t_count_allocations = true;
    (*s)->Run(max_conn);
    t_count_allocations = false;
    ConnectionState ev;
    uint64_t opened = 0;
    while (events.TryRecv(&ev) == core::RecvStatus::kValue) {
      opened += ev == ConnOpenedSyn || ev == ConnOpenedNoSyn;
    }
    EXPECT_GE(opened, connections);  // evicted ones open again at their next request
    return t_allocations;
  };
  for (uint32_t max_conn : {5000u, 20u}) {  // room to spare, and evictions all the time
    SCOPED_TRACE("max-conn " + std::to_string(max_conn));
    allocations(200, max_conn);  // the pools and the allocator warm
    const uint64_t few = allocations(200, max_conn);
    const uint64_t many = allocations(2000, max_conn);
    // The event channel's queue takes a block per 512 events.
    EXPECT_LT(many, few + 50) << few << " allocations for 200 connections, " << many << " for 2000";
  }
}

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

// Resets VmHWM to the current resident set.
bool ResetPeakRss() {
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY);
  if (fd < 0) return false;
  const bool ok = ::write(fd, "5", 1) == 1;
  ::close(fd);
  return ok;
}

// The table grows with use: a huge max-conn costs nothing until that many
// connections are open (it cost about 2 GB at start before).
TEST_F(TrackerMatchTest, HugeMaxConnCostsMemoryOnlyForWhatIsTracked) {
  capgen::SynthOptions o;
  o.packets = 20000;
  o.concurrent = 500;
  o.connections = 1000;
  const std::string path = Write(o);
  if (!ResetPeakRss()) GTEST_SKIP() << "/proc/self/clear_refs cannot be written";
  const long before = PeakRssKb();
  const SnifferCounts a = RunSniffer(path, 100'000'000);
  const long grown = PeakRssKb() - before;
  EXPECT_EQ(a.events[ConnOpenedSyn] + a.events[ConnOpenedNoSyn], 1000u);
  EXPECT_LT(grown, 64 * 1024) << "peak RSS grew by " << grown << " kB";
}

}  // namespace
}  // namespace agent::sniffer
