// The run object over a real capture file, in a child process each (the run
// closes the process-wide query-event channel): a normal run ends by itself,
// and a step that fails once every task is running stops and joins the tasks
// before anything they use is freed.
#include "agent/run.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "es/es_connection_state.h"
#include "gtest/gtest.h"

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

  int Run(RunHooks hooks) {
    return InChild([&] {
      try {
        RunSnifferAgent(o_, id_, nullptr, cfg_, /*track_syn_responses=*/true,
                        es::NewEsHandlerFactory(&QueryEventChannel()), hooks);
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

}  // namespace
}  // namespace agent::app
