// Query events through the whole run object: a producer sends events into
// the query-event channel once every task runs, and the real aggregator
// sender (text lines over UDP to a socket of this test), the real API client
// (to a local HTTPS server) and the query-log file show what the family
// metrics and the statistics sampler made of them. In a child process, as
// the run closes the process-wide query-event channel.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "agent/run.h"
#include "aggregator/encoding.h"
#include "api/api_server.h"
#include "core/task.h"
#include "es/es_connection_state.h"
#include "gtest/gtest.h"

namespace agent::app {
namespace {

using namespace std::chrono_literals;

// Observation names received on a UDP socket, as text datagrams.
class UdpAggregator {
 public:
  // Binds to port 0 so that the kernel picks a free port, which getsockname reads back for Uri.
  UdpAggregator() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The 100 ms receive timeout lets the reader notice stop_ when no datagrams come.
    timeval tv{0, 100000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    reader_ = std::thread([this] {
      char buf[65536];
      while (!stop_) {
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) continue;
        std::vector<core::Observation> obs;
        std::vector<std::string> bad;
        aggregator::DecodeTextDatagram(std::string_view(buf, static_cast<size_t>(n)), 0, &obs,
                                       &bad);
        std::lock_guard<std::mutex> l(mu_);
        // Values add up over datagrams, so a count split over two flushes, 1 and 1, still reads as
        // 2.
        for (const auto& o : obs) values_[o.Name] += o.Value;
      }
    });
  }
  ~UdpAggregator() {
    // The flag comes first, then the join, and the socket is closed only when the reader no longer
    // uses it.
    stop_ = true;
    reader_.join();
    close(fd_);
  }
  std::string Uri() const { return "127.0.0.1:" + std::to_string(port_); }
  // Sum of every value received under that name (-1 when none).
  double Sum(const std::string& name) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = values_.find(name);
    return it == values_.end() ? -1 : it->second;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::map<std::string, double> values_;
  std::thread reader_;
};

bool WaitFor(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look, for a condition that came true during the final sleep.
  return cond();
}

std::shared_ptr<query::QueryEventRecord> Event(uint64_t id, std::string digest, std::string text) {
  auto e = std::make_shared<query::QueryEventRecord>();
  e->action = "query";
  e->query_id = id;
  e->digest = std::move(digest);
  e->text = std::move(text);
  // 2 ms is 2000 us, inside the 1000 to 5000 us histogram band checked below.
  e->duration = 2ms;
  e->database = "logs-2026";
  e->timestamp = core::WallTime(std::chrono::seconds(1500000000));
  return e;
}

// Failure bits the child reports in its exit status.
enum : int {
  // Each value is a bit of its own, so failures combine: 1 and 16 give 17. All six together make
  // 63, which fits in the 8 bits of an exit status.
  kNoFamily = 1,
  kNoTotal = 2,
  kNoHistogram = 4,
  kNoDigests = 8,
  kBadQueryLog = 16,
  kThrew = 32,
};

TEST(RunMetricsTest, EventsReachTheAggregatorTheApiAndTheQueryLog) {
  char tmpl[] = "/tmp/agent_run_metrics.XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  pid_t pid = fork();
  if (pid == 0) {
    int result = 0;
    try {
      // The query log's expected timestamps are in UTC. Setting the zone in the child leaves the
      // parent's alone.
      setenv("TZ", "UTC", 1);
      tzset();
      testing::ApiServer api;
      testing::UseApiServer(api);
      UdpAggregator agg;
      Options o;
      o.dump_file = std::string(AGENT_SOURCE_DIR) + "/tests/capture/testdata/eth.pcap";
      o.binding = "127.0.0.1:9200";
      o.user_binding = o.binding;
      o.host_id = 7;
      o.fetch_config = false;
      o.lock_dir = dir;
      o.run_dir = dir;
      o.aggr_uri = config::StringSlice{agg.Uri()};
      o.aggr_bin_proto = false;
      o.query_log = dir + "/queries.csv";
      AgentIdentity id;
      id.name = "tw-es-query";
      id.version = "0.0.1";
      id.metric_label = "tw_es_query";
      id.db_kind = "es";
      config::Config cfg;
      RunHooks hooks;
      // The waits run inside the hook, so the capture doesn't start, and the run can't end, until
      // the metrics have arrived or timed out.
      hooks.before_capture = [&] {
        // The comma, quotes and newline in this text make the query log quote the field.
        QueryEventChannel().Send(Event(0xabc, "GET /logs-?/_search", "a,\"b\"\nc"));
        // Same id as the event before: it raises that family's count to 2 but adds no row to the
        // query log.
        QueryEventChannel().Send(Event(0xabc, "GET /logs-?/_search", "again"));
        QueryEventChannel().Send(Event(0xdef, "POST /logs-?/_doc", "d"));
        // The name holds the id as 16 hex digits. Sum gives -1 until the first value arrives, so
        // the wait simply goes on.
        if (!WaitFor([&] { return agg.Sum("host.queries.q.0000000000000abc.tput") == 2; })) {
          result |= kNoFamily;
        }
        // The total spans both ids: 2 for 0xabc and 1 for 0xdef.
        if (!WaitFor([&] { return agg.Sum("host.totals.queries.tput") == 3; })) result |= kNoTotal;
        if (agg.Sum("host.totals.queries.latency.band_0001000us_0005000us.count") != 3) {
          result |= kNoHistogram;
        }
        // The two digests may come in different requests, so each is looked for across everything
        // the server has seen. 2748 is 0xabc in decimal.
        auto digests_seen = [&] {
          bool abc = false, def = false;
          for (const auto& r : api.Seen()) {
            abc = abc || (r.body.find("2748") != std::string::npos &&
                          r.body.find("GET /logs-?/_search") != std::string::npos);
            def = def || r.body.find("POST /logs-?/_doc") != std::string::npos;
          }
          return abc && def;
        };
        if (!WaitFor(digests_seen)) result |= kNoDigests;
      };
      RunSnifferAgent(o, id, api::NewClient("t"), cfg, false,
                      es::NewEsHandlerFactory(&QueryEventChannel()), hooks);
      // Read once RunSnifferAgent has returned, so that the run is over before the file is
      // compared.
      std::ifstream f(o.query_log);
      std::stringstream ss;
      ss << f.rdbuf();
      const std::string ts = "2017-07-14 02:40:00 +0000 UTC";
      // Three events give two rows, one per id, with 0xdef as 3567. Inside the quoted field each
      // quote is doubled, and the newline stays as it is.
      if (ss.str() != ts + ",2748,GET /logs-?/_search,\"a,\"\"b\"\"\nc\"\n" + ts +
                          ",3567,POST /logs-?/_doc,d\n") {
        result |= kBadQueryLog;
      }
    } catch (...) {
      result |= kThrew;
    }
    // _exit ends the child without the exit handlers and static destructors it inherited from the
    // test process.
    _exit(result);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  std::system(("rm -rf " + dir).c_str());
  // A child killed by a signal has no exit status to decode, so that case fails here, before the
  // bits are read.
  ASSERT_TRUE(WIFEXITED(status));
  const int r = WEXITSTATUS(status);
  EXPECT_FALSE(r & kNoFamily) << "no host.queries.q family reached the aggregator";
  EXPECT_FALSE(r & kNoTotal) << "no host.totals.queries";
  EXPECT_FALSE(r & kNoHistogram) << "histogram band missing or wrong";
  EXPECT_FALSE(r & kNoDigests) << "digests did not reach the API";
  EXPECT_FALSE(r & kBadQueryLog) << "query log rows wrong";
  EXPECT_FALSE(r & kThrew);
}

}  // namespace
}  // namespace agent::app
