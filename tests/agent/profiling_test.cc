#include "agent/profiling.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/api_server.h"
#include "api/client.h"
#include "config/value.h"
#include "core/chan.h"
#include "core/format.h"
#include "core/task.h"
#include "sniffer/log_capture.h"

namespace agent::app::prof {
namespace {

using namespace std::chrono_literals;

TEST(ProfilingSpec, ParsesAndRefuses) {
  struct Row {
    const char* spec;
    const char* error;  // "" when accepted
  } rows[] = {
      {"cpu/30s", ""},
      {"goroutine/1m", ""},
      {"cpu", "prof: option 'cpu' isn't type/duration"},
      {"cpu/30s/1", "prof: option 'cpu/30s/1' isn't type/duration"},
      {"", "prof: option '' isn't type/duration"},
      {"cpu/soon", "prof: bad duration in option 'cpu/soon': "},
      {"cpu/", "prof: bad duration in option 'cpu/': "},
      // A zero or tiny interval would upload without pause.
      {"cpu/0s", "prof: bad duration in option 'cpu/0s': the interval must be at least 1s"},
      {"heap/10ms", "prof: bad duration in option 'heap/10ms': the interval must be at least 1s"},
      {"cpu/-5s", "prof: bad duration in option 'cpu/-5s': the interval must be at least 1s"},
      // Nothing on this platform measures these: refused, not faked.
      {"block/30s", "prof: bad profile type in option 'block/30s'"},
      {"mutex/30s", "prof: bad profile type in option 'mutex/30s'"},
      {"threadcreate/30s", "prof: bad profile type in option 'threadcreate/30s'"},
      {"CPU/30s", "prof: bad profile type in option 'CPU/30s'"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.spec);
    // Parsing is checked in stages: "cpu" fails the split at the slash, "cpu/soon" has two parts
    // but no duration, and "cpu/0s" has a duration below the 1s minimum.
    absl::StatusOr<Spec> s = ParseSpec(r.spec);
    if (*r.error == '\0') {
      EXPECT_TRUE(s.ok()) << s.status();
    } else {
      ASSERT_FALSE(s.ok());
      // rfind with position 0 can match only at the start, so this is a prefix test. It leaves the
      // text after "'cpu/soon': " unchecked.
      EXPECT_EQ(std::string(s.status().message()).rfind(r.error, 0), 0u) << s.status();
    }
  }
  // Heap stays out of the table because whether it is accepted depends on the allocator this
  // binary is linked with.
  absl::StatusOr<Spec> h = ParseSpec("heap/2m");
  EXPECT_EQ(h.ok(), HeapProfilesSupported());
#if PROF_TEST_ON_TCMALLOC
  // Without this, a HeapProfilesSupported that returned false everywhere would still agree with
  // ParseSpec above.
  EXPECT_TRUE(HeapProfilesSupported());
#endif
  if (!h.ok()) {
    EXPECT_NE(h.status().message().find("need tcmalloc"), std::string::npos) << h.status();
  }
  if (h.ok()) {
    EXPECT_EQ(h->interval, std::chrono::minutes(2));
  }
}

// Runs Profile on a task and collects what it uploads; the send function
// can be made to fail.
class ProfileRun {
 public:
  ProfileRun(std::string spec, SendFn send = nullptr) {
    // The lambda captures this, so the object must outlive the task; the destructor's Stop ensures
    // that.
    SendFn record = [this, send](const std::string& type, const std::string& bytes) {
      // The send runs before the lock is taken, so a slow one doesn't block readers. A failed send
      // is recorded too, which makes WaitUploads count attempts, not successes.
      absl::Status st = send ? send(type, bytes) : absl::OkStatus();
      std::lock_guard<std::mutex> l(mu_);
      uploads_.push_back({type, bytes});
      cv_.notify_all();
      return st;
    };
    task_ = core::Go("Profiling", [this, spec, record] {
      absl::Status st = Profile(record, spec, stop_);
      std::lock_guard<std::mutex> l(mu_);
      result_ = st;
      done_ = true;
      cv_.notify_all();
    });
  }
  ~ProfileRun() { (void)Stop(); }

  // Waits for n uploads; false when none came in a generous time.
  bool WaitUploads(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    // done_ ends the wait early when Profile has returned, so the count is tested again: waiting
    // for 2 with one upload and done_ set gives false.
    return cv_.wait_for(l, 60s, [&] { return uploads_.size() >= n || done_; }) &&
           uploads_.size() >= n;
  }
  // May be called more than once, as the destructor calls it again after a test has. result_ is
  // read without the lock because the join comes after the task's last write.
  absl::Status Stop() {
    stop_.CloseIfOpen();
    if (task_.joinable()) task_.Join();
    return result_;
  }
  std::vector<std::pair<std::string, std::string>> uploads() {
    std::lock_guard<std::mutex> l(mu_);
    return uploads_;
  }

 private:
  // Nothing is sent on this channel; closing it is the stop signal.
  core::Chan<int> stop_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> uploads_;
  absl::Status result_;
  bool done_ = false;
  // Declared last so that it starts after, and is destroyed before, the members its lambda uses.
  core::Task task_;
};

TEST(Profiling, BadSpecReturnsAtOnce) {
  core::Chan<int> stop(0);
  // Profile runs on the test's own thread and stop is never closed, so entering the upload loop
  // here would hang the test.
  absl::Status st = Profile([](const std::string&, const std::string&) { return absl::OkStatus(); },
                            "block/1s", stop);
  EXPECT_EQ(st.message(), "prof: bad profile type in option 'block/1s'");
}

// Real work of the agent for the CPU profiler to catch.
void BurnAgentCpu(const std::atomic<bool>& stop) {
  while (!stop.load()) {
    // The text changes with i, for example "125h5m5.125s" for 125. The stop flag is read once per
    // 1000 parses.
    for (int i = 0; i < 1000; i++) {
      (void)config::ParseDuration(core::Sprintf("%dh%dm%d.%03ds", i, i % 60, i % 60, i));
    }
  }
}

// The samples in a CPU profile (gperftools' binary format: a header of five
// words, then records of count, depth and that many addresses, ending with
// the record 0, 1, 0).
uint64_t CpuProfileSamples(const std::string& profile) {
  std::vector<uintptr_t> w(profile.size() / sizeof(uintptr_t));
  std::memcpy(w.data(), profile.data(), w.size() * sizeof(uintptr_t));
  uint64_t total = 0;
  for (size_t i = 5; i + 2 < w.size(); i += 2 + w[i + 1]) {
    if (w[i] == 0 && w[i + 1] == 1 && w[i + 2] == 0) break;
    if (w[i + 1] > w.size()) break;  // not a profile
    total += w[i];
  }
  return total;
}

// Collects six bits per character and emits a byte whenever eight are there. "TWFu" starts with 19
// and 22, making 1238; shifted right by the 4 spare bits that is 77, 'M'.
std::string Base64Decode(const std::string& in) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  int buf = 0, bits = 0;
  for (char c : in) {
    int v = val(c);
    // Skips '=' padding and anything else outside the alphabet. "TQ==" yields 'M', and its 4
    // leftover bits are dropped.
    if (v < 0) continue;
    buf = (buf << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buf >> bits) & 0xff));
    }
  }
  return out;
}

// Returns what the command wrote to standard output, or an empty string if it couldn't be started.
// The exit status is ignored, so callers judge by the text.
std::string RunCommand(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::string Pprof() {
  for (const char* p : {"/usr/bin/google-pprof", "/usr/bin/pprof"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

// The CPU profile reaches the API as SendProfile sends it, and pprof reads
// what arrived there, naming the agent's own functions.
TEST(Profiling, CpuProfileUploadedAndReadByPprof) {
#if defined(__SANITIZE_THREAD__)
  // The profiler's SIGPROF handler copies samples without locks, which the
  // thread sanitizer reports inside the library.
  GTEST_SKIP() << "gperftools' CPU profiler is not built for the thread sanitizer";
#endif
  const std::string pprof = Pprof();
  if (pprof.empty()) GTEST_SKIP() << "pprof (Debian package google-perftools) is not installed";
  testing::ApiServer server;
  testing::UseApiServer(server);
  std::shared_ptr<api::Client> client = api::NewClient("prof-token");
  ASSERT_NE(client, nullptr);

  std::atomic<bool> stop_burn{false};
  core::Task burner = core::Go("burn", [&] { BurnAgentCpu(stop_burn); });
  core::Chan<int> stop(0);
  absl::Status result;
  core::Task prof =
      core::Go("Profiling", [&] { result = Profile(*client, 42, "tw-es-query", "cpu/1s", stop); });
  // A profile covers one second of wall time, in which a loaded machine may
  // give the burner only a few samples: wait for one that caught enough of
  // them to show where the time went.
  std::string profile;
  size_t uploads = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (profile.empty() && std::chrono::steady_clock::now() < deadline) {
    std::vector<testing::SeenRequest> seen = server.Seen();
    for (; uploads < seen.size() && profile.empty(); ++uploads) {
      const testing::SeenRequest& req = seen[uploads];
      EXPECT_EQ(req.method, "POST");
      EXPECT_EQ(req.path, "/api/v2/hosts/42/agents/tw-es-query/profiles/cpu");
      // The tasks are stopped below, so no assertion may return from here.
      if (req.body.size() < 2 || req.body.front() != '"') {
        ADD_FAILURE() << "upload " << uploads << " is no JSON string";
        continue;
      }
      std::string p = Base64Decode(req.body.substr(1, req.body.size() - 2));
      EXPECT_GT(p.size(), 32u);
      if (CpuProfileSamples(p) >= 10) profile = std::move(p);
    }
    std::this_thread::sleep_for(10ms);
  }
  stop.Close();
  prof.Join();
  stop_burn = true;
  burner.Join();
  ASSERT_TRUE(result.ok()) << result;
  ASSERT_FALSE(profile.empty()) << uploads << " profiles uploaded, none with 10 samples";

  char path[] = "/tmp/cpuprofXXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, profile.data(), profile.size()), static_cast<ssize_t>(profile.size()));
  ::close(fd);
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = '\0';
  const std::string text = RunCommand(pprof + " --text " + exe + " " + path + " 2>&1");
  ::unlink(path);
  // Every burner sample is in one of the agent's functions below it.
  EXPECT_NE(text.find("BurnAgentCpu"), std::string::npos) << text.substr(0, 3000);
  EXPECT_TRUE(text.find("ParseDuration") != std::string::npos ||
              text.find("Sprintf") != std::string::npos)
      << text.substr(0, 3000);
}

TEST(Profiling, HeapProfileSamplesLiveObjects) {
  if (!HeapProfilesSupported()) GTEST_SKIP() << "not on tcmalloc (sanitizer build)";
  ProfileRun run("heap/1s");
  // The header carries the sampling period once the hook has set it.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (HeapSample().find("@ heap_v2/4096") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_NE(HeapSample().find("@ heap_v2/4096"), std::string::npos) << HeapSample();
  // A thread started now samples from its first allocation; its objects stay
  // live until the profile has been taken.
  std::vector<std::unique_ptr<char[]>> keep;
  core::Task alloc = core::Go("allocator", [&keep] {
    // 256 blocks of 8192 bytes make 2 MiB, about 512 sampling periods of 4096 bytes, so a profile
    // without a sample is very unlikely.
    for (int i = 0; i < 256; i++) keep.push_back(std::make_unique<char[]>(8192));
  });
  alloc.Join();
  ASSERT_TRUE(run.WaitUploads(1));
  // Profile has returned after this, which the check of the restored sampling period below depends
  // on.
  EXPECT_TRUE(run.Stop().ok());
  auto up = run.uploads();
  EXPECT_EQ(up[0].first, "heap");
  // pprof's heap format: "heap profile: <live objects>: <live bytes> [...]".
  long objects = 0, bytes = 0;
  ASSERT_EQ(std::sscanf(up[0].second.c_str(), "heap profile: %ld: %ld", &objects, &bytes), 2)
      << up[0].second.substr(0, 200);
  EXPECT_GT(objects, 0) << up[0].second.substr(0, 600);
  EXPECT_GE(bytes, 8192);
  // Sampling is back to what it was before the hook ran.
  EXPECT_EQ(HeapSample().find("@ heap_v2/4096"), std::string::npos);
}

TEST(Profiling, ThreadDumpNamesEveryThread) {
  // Nothing is ever sent here, so the waiter stays parked in Recv until Close.
  core::Chan<int> block(0);
  core::Task waiter = core::Go("blockedWaiter", [&] { block.Recv(); });
  // The thread's name is set when it starts running.
  for (int i = 0; i < 1000 && ThreadDump().find("[blockedWaiter]") == std::string::npos; i++) {
    std::this_thread::sleep_for(5ms);
  }
  std::string dump = ThreadDump();
  // The waiter is released before any assertion, so a failed one can't leave it blocked on a
  // destroyed channel.
  block.Close();
  waiter.Join();
  size_t at = dump.find("[blockedWaiter] sleeping");
  ASSERT_NE(at, std::string::npos) << dump;
  // Its stack was taken (frames follow its header line).
  size_t next = dump.find("\nthread ", at);
  // For the last thread in the dump next is npos, and substr then takes the rest.
  std::string section = dump.substr(at, next == std::string::npos ? next : next - at);
  EXPECT_NE(section.find("#0 "), std::string::npos) << section;
  // Frame 3 shows that unwinding went past the innermost call.
  EXPECT_NE(section.find("#3 "), std::string::npos) << section;
  // Frames in the program itself carry the offset addr2line resolves.
  EXPECT_NE(section.find("(prof_test+0x"), std::string::npos) << section;
  EXPECT_NE(dump.find("(dumping)"), std::string::npos);
}

// An upload that fails is logged and the next interval tries again.
TEST(Profiling, UploadErrorsAreLoggedAndTheLoopGoesOn) {
  // Capture begins before the run because the "will send" line is logged as the loop starts.
  testing::Captured log;
  int calls = 0;
  ProfileRun run("goroutine/1s", [&calls](const std::string&, const std::string&) {
    return ++calls == 1 ? absl::UnavailableError("HTTP Status Code: 503 Service Unavailable")
                        : absl::OkStatus();
  });
  // Two attempts are enough: the first fails and the second shows that the loop went on.
  ASSERT_TRUE(run.WaitUploads(2));
  EXPECT_TRUE(run.Stop().ok());
  EXPECT_EQ(run.uploads()[0].first, "goroutine");
  EXPECT_NE(run.uploads()[1].second.find("[Profiling]"), std::string::npos);
  // Read after Stop has joined the task, as an upload is recorded before the send returns and thus
  // before "sent" can be logged.
  const std::string text = log.text();
  EXPECT_NE(text.find("will send goroutine profile every 1s"), std::string::npos) << text;
  EXPECT_NE(text.find("error sending goroutine profile: HTTP Status Code: 503"), std::string::npos)
      << text;
  EXPECT_NE(text.find("sent goroutine profile"), std::string::npos) << text;
}

}  // namespace
}  // namespace agent::app::prof
