// The run object over real capture files, in a child process each (the run
// closes the process-wide query-event channel): a normal run ends by itself,
// a step that fails once every task is running stops and joins the tasks
// before anything they use is freed, and the sniffer gets the agent's
// options.
#include "agent/run.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "../sniffer/capture_builder.h"
#include "../sniffer/recording_handler.h"
#include "es/es_connection_state.h"
#include "gtest/gtest.h"
#include "sniffer/stream.h"

namespace agent::app {
namespace {

using namespace std::chrono_literals;

// Runs body in a child and returns its exit status (128 + signal when a
// signal ended it, -1 when it had not ended after a minute).
int InChild(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(20ms);
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/agent_run_test.XXXXXX";
    lock_dir_ = mkdtemp(tmpl);
    o_.dump_file = std::string(AGENT_SOURCE_DIR) + "/tests/capture/testdata/eth.pcap";
    o_.binding = "127.0.0.1:9200";
    o_.user_binding = o_.binding;
    o_.host_id = 7;
    o_.dry_run = true;
    o_.fetch_config = false;
    o_.lock_dir = lock_dir_;
    id_.name = "tw-es-query";
    id_.version = "0.0.1";
    id_.metric_label = "tw_es_query";
  }
  void TearDown() override { std::system(("rm -rf " + lock_dir_).c_str()); }

  int Run(RunHooks hooks, sniffer::TcpConnectionHandlerFactory factory = nullptr,
          std::function<int()> check = nullptr) {
    if (!factory) factory = es::NewEsHandlerFactory(&QueryEventChannel());
    return InChild([&] {
      try {
        RunSnifferAgent(o_, id_, nullptr, cfg_, /*track_syn_responses=*/true, factory, hooks);
        if (check) return check();
      } catch (const std::runtime_error& e) {
        return std::string(e.what()) == "injected" ? 3 : 4;
      }
      return 0;
    });
  }

  std::string lock_dir_;
  Options o_;
  AgentIdentity id_;
  config::Config cfg_;
};

TEST_F(RunTest, CaptureFileRunEndsAndShutsDown) { EXPECT_EQ(Run({}), 0); }

TEST_F(RunTest, FailureAfterTasksStartStopsThemBeforeFreeing) {
  RunHooks hooks;
  hooks.before_capture = [] { throw std::runtime_error("injected"); };
  EXPECT_EQ(Run(hooks), 3);
}

TEST_F(RunTest, FailureWithQueryLogAndSamplingStillShutsDown) {
  o_.query_log = lock_dir_ + "/queries.csv";
  o_.block_fanout = true;
  RunHooks hooks;
  hooks.before_capture = [] { throw std::runtime_error("injected"); };
  EXPECT_EQ(Run(hooks), 3);
}

// A request in six segments, with a decoder that waits for more until the
// answer comes: within the stream length limit the decoder sees it whole,
// beyond it only the first `limit` segments.
TEST_F(RunTest, StreamLengthLimitReachesTheSniffer) {
  using namespace sniffer::testing;
  constexpr int64_t kT0 = 1'700'000'000'000'000;
  Conversation c(Endpoint::V4(10, 0, 0, 2, 40000), Endpoint::V4(127, 0, 0, 1, 9200));
  std::vector<Segment> segs;
  for (const char* p : {"p0", "p1", "p2", "p3", "p4", "p5"}) segs.push_back(c.Req(kT0, p));
  segs.push_back(c.Rsp(kT0 + 1, "r"));
  o_.dump_file = lock_dir_ + "/long.pcap";
  ASSERT_TRUE(WriteCapture(o_.dump_file, segs));

  struct Row {
    int64_t limit;
    int want;  // 10: seen whole; 11: cut at four segments
  };
  for (const Row& row : {Row{400, 10}, Row{4, 11}}) {
    SCOPED_TRACE(row.limit);
    o_.stream_length_limit = row.limit;
    o_.stream_packet_limit = row.limit;
    CallLog calls([](bool request, const std::string&) {
      return request ? sniffer::DecoderNeedMore : sniffer::DecoderDone;
    });
    EXPECT_EQ(Run({}, calls.Factory(),
                  [&] {
                    const auto texts = calls.Texts();
                    if (texts.size() != 1) return 1;
                    auto has = [&](const std::string& t) {
                      return std::find(texts[0].begin(), texts[0].end(), t) != texts[0].end();
                    };
                    if (has("req:p0p1p2p3p4p5")) return 10;
                    if (has("req:p0p1p2p3")) return 11;
                    return 2;
                  }),
              row.want);
  }
}

}  // namespace
}  // namespace agent::app
