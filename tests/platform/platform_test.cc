#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/fault.h"
#include "platform/lock.h"
#include "platform/privileges.h"
#include "platform/signals.h"

namespace agent::platform {
namespace {

std::string TempDir() {
  char tmpl[] = "/tmp/platform_testXXXXXX";
  return mkdtemp(tmpl);
}

// Runs LockProcess in a child process and returns its exit status:
// 0 locked, 5 lock refused.
// With ready_fd, the child writes one byte there once it holds the lock.
int LockInChild(const std::string& dir, const std::string& name, int hold_fd, int close_fd = -1,
                int ready_fd = -1) {
  pid_t pid = fork();
  if (pid == 0) {
    if (close_fd >= 0) close(close_fd);
    absl::Status st = LockProcess(dir, name);
    if (!st.ok()) _exit(st.message() == "Cannot lock file" ? 5 : 6);
    if (ready_fd >= 0) (void)!write(ready_fd, "L", 1);
    char c;
    // Hold the lock until the parent closes the pipe.
    if (hold_fd >= 0) (void)!read(hold_fd, &c, 1);
    _exit(0);
  }
  int status = 0;
  if (hold_fd >= 0) return pid;  // caller waits
  waitpid(pid, &status, 0);
  return WEXITSTATUS(status);
}

TEST(LockTest, SecondInstanceOnSameNameIsRefusedOthersRun) {
  std::string dir = TempDir() + "/nested/locks";
  int p[2], ready[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = LockInChild(dir, "tw-es-query_1", p[0], p[1], ready[1]);
  close(ready[1]);
  // Wait until the holder has created and locked the file.
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  EXPECT_EQ(LockInChild(dir, "tw-es-query_1", -1), 5);
  EXPECT_EQ(LockInChild(dir, "tw-es-query_2", -1), 0);  // another host id runs
  close(p[1]);
  int status;
  waitpid(holder, &status, 0);
  // The lock ended with its process; the file left behind does not block.
  EXPECT_EQ(LockInChild(dir, "tw-es-query_1", -1), 0);
  EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0755));
}

TEST(LockTest, AnExistingDirectoryKeepsItsMode) {
  std::string dir = TempDir() + "/locks";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  EXPECT_EQ(LockInChild(dir, "tw-es-query_3", -1), 0);
  EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0700));
}

TEST(LockTest, UncreatableDirectoryIsFatal) {
  std::string dir = TempDir();
  std::string file = dir + "/plainfile";
  FILE* f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  EXPECT_EXIT((void)LockProcess(file + "/sub", "x"), testing::ExitedWithCode(1),
              "error creating locking directory \\(" + file + "/sub\\)");
}

TEST(PrivilegeTest, NoKindIsAlwaysGrantedAndRootIsElevated) {
  EXPECT_TRUE(CurrentProcessHasPrivileges(0));
  if (geteuid() == 0) {
    EXPECT_EQ(IsAdminForTest(), 2);
    EXPECT_TRUE(CurrentProcessHasPrivileges(kPrivilegeElevatedAdmin));
  }
}

TEST(PrivilegeTest, UnprivilegedUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to an unprivileged user";
  // Re-executes the binary, so the once-per-process evaluation starts afresh.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // nobody, with every capability gone.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        _exit(CurrentProcessHasPrivileges(kPrivilegeElevatedAdmin) ? 1 : 0);
      },
      testing::ExitedWithCode(0), "");
}

TEST(SignalTest, HandlerInstalledTwiceFaults) {
  BlockTerminationSignals();
  std::atomic<int> got{0};
  std::thread t([&] { HandleStandardSignals([&](int s) { got = s; }); });
  t.detach();  // runs for the life of the process, as in the agent
  for (int i = 0; i < 100; ++i) usleep(1000);
  EXPECT_THROW(HandleStandardSignals([](int) {}), Fault);
  kill(getpid(), SIGTERM);
  for (int i = 0; i < 30000 && got == 0; ++i) usleep(2000);
  EXPECT_EQ(got.load(), SIGTERM);
}

TEST(SignalTest, ExitOnSignalReportsWhatBecameOfTheEvent) {
  EXPECT_EXIT(ExitOnSignal(SIGINT, "tw-es-query", "1.7.914",
                           [](const std::string&) { return absl::OkStatus(); }),
              testing::ExitedWithCode(0),
              "tw-es-query version 1.7.914 exiting on interrupt \\[event:sent\\] \n");
  EXPECT_EXIT(ExitOnSignal(SIGTERM, "tw-es-query", "1.7.914",
                           [](const std::string&) { return absl::UnavailableError("refused"); }),
              testing::ExitedWithCode(0), "exiting on terminated \\[event:failed\\]");
  EXPECT_EXIT(ExitOnSignal(
                  SIGTERM, "tw-es-query", "1.7.914",
                  [](const std::string&) -> absl::Status {
                    std::this_thread::sleep_for(std::chrono::hours(1));
                    return absl::OkStatus();
                  },
                  std::chrono::milliseconds(200)),
              testing::ExitedWithCode(0), "exiting on terminated \\[event:timeout\\]");
  EXPECT_EXIT(ExitOnSignal(SIGTERM, "tw-es-query", "1.7.914", nullptr), testing::ExitedWithCode(0),
              "exiting on terminated \\[event:none\\]");
}

}  // namespace
}  // namespace agent::platform
