#include "agent/profiling.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gperftools/malloc_extension.h>
#include <gperftools/profiler.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/stacktrace.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "config/value.h"
#include "core/format.h"
#include "core/mutex.h"
#include "log/log.h"

namespace agent::app::prof {

namespace {

// In bytes: a smaller period samples more allocations and costs more, so it is in force only while
// a heap profile loop runs.
constexpr int64_t kHeapSamplePeriod = 4096;
// Shortest interval: each profile is an API request.
constexpr core::Duration kMinInterval = std::chrono::seconds(1);
// Deepest stack the thread dump shows.
constexpr int kMaxFrames = 64;
// How long the thread dump waits for one thread to record its stack.
constexpr auto kStackWait = std::chrono::milliseconds(500);

// tcmalloc, when the process runs on it (the agent does not link it: it
// would cost every run memory; LD_PRELOAD=libtcmalloc.so.4 brings it in).
// Looked up at run time: its heap-sampling period in bytes, which it reads
// on every sampling decision and allows to change while running, but
// exports only under its flags namespace; and its MallocExtension.
struct Tcmalloc {
  int64_t* sample_parameter = nullptr;
  MallocExtension* (*instance)() = nullptr;
  bool ok() const { return sample_parameter != nullptr && instance != nullptr; }
};

// The lookup runs once and is cached for the life of the process. A symbol that is not found
// leaves its pointer null, which ok() reports.
const Tcmalloc& FindTcmalloc() {
  static const Tcmalloc t = [] {
    Tcmalloc r;
    r.sample_parameter = static_cast<int64_t*>(::dlsym(
        RTLD_DEFAULT,
        "_ZN61FLAG__namespace_do_not_use_directly_use_DECLARE_int64_instead31FLAGS_tcmalloc_"
        "sample_parameterE"));
    r.instance = reinterpret_cast<MallocExtension* (*)()>(
        ::dlsym(RTLD_DEFAULT, "_ZN15MallocExtension8instanceEv"));
    return r;
  }();
  return t;
}

// gperftools' CPU profiler and its unwinder (the one the profiler calls from
// its signal handler), loaded by soname on first use: an agent that is never
// asked for a profile or a thread dump does not map them at every start.
struct Gperf {
  int (*profiler_start)(const char* fname) = nullptr;
  void (*profiler_stop)() = nullptr;
  void (*profiler_get_current_state)(ProfilerState* state) = nullptr;
  int (*get_stack_trace)(void** result, int max_depth, int skip_count) = nullptr;
};

const absl::StatusOr<Gperf>& LoadGperf() {
  static const auto* loaded = new absl::StatusOr<Gperf>([]() -> absl::StatusOr<Gperf> {
    void* h = ::dlopen(AGENT_PROFILER_SONAME, RTLD_NOW | RTLD_LOCAL);  // never closed
    if (h == nullptr) {
      const char* why = ::dlerror();
      return absl::UnavailableError(core::Sprintf("prof: cannot load %s: %s", AGENT_PROFILER_SONAME,
                                                  why != nullptr ? why : "unknown error"));
    }
    Gperf g;
    g.profiler_start = reinterpret_cast<int (*)(const char*)>(::dlsym(h, "ProfilerStart"));
    g.profiler_stop = reinterpret_cast<void (*)()>(::dlsym(h, "ProfilerStop"));
    g.profiler_get_current_state =
        reinterpret_cast<void (*)(ProfilerState*)>(::dlsym(h, "ProfilerGetCurrentState"));
    // int GetStackTrace(void**, int, int), a C++ function.
    g.get_stack_trace =
        reinterpret_cast<int (*)(void**, int, int)>(::dlsym(h, "_Z13GetStackTracePPvii"));
    if (g.profiler_start == nullptr || g.profiler_stop == nullptr ||
        g.profiler_get_current_state == nullptr || g.get_stack_trace == nullptr) {
      return absl::UnavailableError(
          core::Sprintf("prof: %s lacks the CPU profiler's functions", AGENT_PROFILER_SONAME));
    }
    return g;
  }());
  return *loaded;
}

// A file that can't be opened, such as one of a thread that has just ended, gives an empty string.
// Trailing newlines and NULs are cut, so "main\n" becomes "main".
std::string ReadSmallFile(const std::string& path) {
  std::ifstream f(path);
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  while (!s.empty() && (s.back() == '\n' || s.back() == '\0')) s.pop_back();
  return s;
}

// --- CPU profile into memory -----------------------------------------------

// An anonymous in-memory file the CPU profiler writes to by its /proc path.
class MemFile {
 public:
  // On failure the descriptor is -1 and errno still holds the reason, which Profile puts into its
  // error message.
  MemFile() : fd_(static_cast<int>(::syscall(SYS_memfd_create, "cpu-profile", MFD_CLOEXEC))) {}
  ~MemFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // Opening this path gives the profiler its own descriptor on the same memory, so closing that
  // one leaves fd_ usable for reading.
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }
  // Reads from offset 0 with pread, so the descriptor's own position doesn't matter. A read error
  // ends the loop just as end of file does, and what was read so far is returned.
  std::string ReadAll() const {
    std::string out;
    char buf[64 * 1024];
    off_t off = 0;
    for (;;) {
      ssize_t n = ::pread(fd_, buf, sizeof buf, off);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }
  void Clear() { (void)::ftruncate(fd_, 0); }

 private:
  int fd_;
};

// --- thread dump ------------------------------------------------------------

// One stack request at a time: the dumping thread signals a target thread,
// whose handler records its own stack here. gperftools' unwinder is the one
// its CPU profiler calls from its signal handler.
struct StackRequest {
  core::Mutex mu;  // one dump at a time
  // Set before the handler is installed.
  int (*get_stack_trace)(void**, int, int) = nullptr;
  std::atomic<uint64_t> seq{0};
  std::atomic<uint64_t> done{0};
  void* frames[kMaxFrames];
  std::atomic<int> depth{0};
};

// ThreadDump calls this before it sends a signal, so the handler finds the record already built
// and doesn't have to allocate it.
StackRequest& Request() {
  static StackRequest* r = new StackRequest;  // used by signal handlers: never destroyed
  return *r;
}

// A function because SIGRTMIN is a run-time value in glibc, not a constant. Nothing else in the
// process may use this signal number.
int StackSignal() { return SIGRTMIN + 5; }

void OnStackSignal(int, siginfo_t*, void*) {
  const int saved = errno;
  StackRequest& r = Request();
  const uint64_t seq = r.seq.load(std::memory_order_acquire);
  void* local[kMaxFrames];
  const int n = r.get_stack_trace(local, kMaxFrames, 1);
  // A late answer to an abandoned request is dropped.
  if (r.seq.load(std::memory_order_acquire) == seq && r.done.load() != seq) {
    for (int i = 0; i < n; i++) r.frames[i] = local[i];
    r.depth.store(n, std::memory_order_relaxed);
    r.done.store(seq, std::memory_order_release);
  }
  errno = saved;
}

void InstallStackHandler(int (*get_stack_trace)(void**, int, int)) {
  static std::once_flag once;
  std::call_once(once, [get_stack_trace] {
    Request().get_stack_trace = get_stack_trace;
    struct sigaction sa {};
    sa.sa_sigaction = OnStackSignal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(StackSignal(), &sa, nullptr);
  });
}

// One line per frame: the address, the function where the dynamic symbol
// table names it, and always the module and offset, which addr2line -f -C
// -e <module> <offset> turns into a function and line for the others.
std::string FormatFrames(void* const* frames, int n) {
  std::string out;
  for (int i = 0; i < n; i++) {
    const uintptr_t pc = reinterpret_cast<uintptr_t>(frames[i]);
    std::string where = "??";
    Dl_info info{};
    if (::dladdr(frames[i], &info) != 0 && info.dli_fname != nullptr) {
      const char* base = std::strrchr(info.dli_fname, '/');
      where = core::Sprintf("%s+0x%x", base != nullptr ? base + 1 : info.dli_fname,
                            pc - reinterpret_cast<uintptr_t>(info.dli_fbase));
    }
    std::string name = boost::stacktrace::frame(frames[i]).name();
    if (name.empty()) name = "??";
    out += core::Sprintf("    #%d 0x%x %s (%s)\n", i, pc, name, where);
  }
  return out;
}

// Fields of /proc/self/task/T/stat after the command name: state is first.
std::string TaskState(const std::string& stat) {
  // The command name stands in parentheses and may hold spaces or ')' itself, so the last ')' is
  // the one that ends it. In "12 (a) b) S 1" the state is the 'S' two characters after it. Empty
  // or cut-off text gives "?".
  size_t p = stat.rfind(')');
  if (p == std::string::npos || p + 2 >= stat.size()) return "?";
  switch (stat[p + 2]) {
    case 'R':
      return "running";
    case 'S':
      return "sleeping";
    case 'D':
      return "disk sleep";
    case 'T':
      return "stopped";
    case 't':
      return "tracing stop";
    case 'Z':
      return "zombie";
    case 'X':
      return "dead";
    case 'I':
      return "idle";
    default:
      return std::string(1, stat[p + 2]);
  }
}

}  // namespace

std::string ThreadDump() {
  const absl::StatusOr<Gperf>& gperf = LoadGperf();
  if (!gperf.ok()) return std::string(gperf.status().message()) + "\n";
  InstallStackHandler(gperf->get_stack_trace);
  StackRequest& r = Request();
  core::MutexLock l(r.mu);
  std::vector<pid_t> tids;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      tids.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
    }
    ::closedir(d);
  }
  std::sort(tids.begin(), tids.end());
  const pid_t pid = ::getpid();
  const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
  std::string out = core::Sprintf("threads: %d of process %d\n", tids.size(), pid);
  for (pid_t tid : tids) {
    const std::string dir = "/proc/self/task/" + std::to_string(tid);
    const std::string comm = ReadSmallFile(dir + "/comm");
    const std::string state = TaskState(ReadSmallFile(dir + "/stat"));
    std::string wchan = ReadSmallFile(dir + "/wchan");
    if (wchan.empty() || wchan == "0") wchan = "-";
    out += core::Sprintf("\nthread %d [%s] %s, waiting in %s%s:\n", tid, comm, state, wchan,
                         tid == self ? " (dumping)" : "");
    if (tid == self) {
      void* frames[kMaxFrames];
      out += FormatFrames(frames, gperf->get_stack_trace(frames, kMaxFrames, 0));
      continue;
    }
    const uint64_t seq = r.seq.fetch_add(1) + 1;
    if (::syscall(SYS_tgkill, pid, tid, StackSignal()) != 0) {
      out += "    (thread ended)\n";
      continue;
    }
    const auto deadline = std::chrono::steady_clock::now() + kStackWait;
    while (r.done.load(std::memory_order_acquire) != seq &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (r.done.load(std::memory_order_acquire) != seq) {
      out += "    (stack not available: the thread did not answer)\n";
      continue;
    }
    void* frames[kMaxFrames];
    const int n = r.depth.load(std::memory_order_relaxed);
    for (int i = 0; i < n; i++) frames[i] = r.frames[i];
    out += FormatFrames(frames, n);
  }
  return out;
}

bool HeapProfilesSupported() { return FindTcmalloc().ok(); }

// The object is tcmalloc's, found at run time; the agent links no type
// information for it, so UBSan's check of its dynamic type cannot run.
#if defined(__clang__) || defined(__GNUC__)
__attribute__((no_sanitize("vptr")))
#endif
std::string
HeapSample() {
  const Tcmalloc& t = FindTcmalloc();
  if (!t.ok()) return "";
  std::string s;
  t.instance()->GetHeapSample(&s);
  return s;
}

// Splits at every '/' and accepts exactly two parts: "cpu/60s" gives "cpu" and "60s", while "cpu"
// gives one part and "cpu/60s/x" three, and both are rejected. An empty spec gives one empty part
// and is rejected too.
absl::StatusOr<Spec> ParseSpec(std::string_view spec) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t p = spec.find('/', start);
    parts.push_back(spec.substr(start, p == std::string_view::npos ? p : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  if (parts.size() != 2) {
    return absl::InvalidArgumentError(core::Sprintf("prof: option '%s' isn't type/duration", spec));
  }
  absl::StatusOr<std::chrono::nanoseconds> d = config::ParseDuration(parts[1]);
  if (!d.ok()) {
    return absl::InvalidArgumentError(core::Sprintf("prof: bad duration in option '%s': %v", spec,
                                                    std::string(d.status().message())));
  }
  // Also turns away zero and negative durations, with which the profile loop would spin.
  if (*d < kMinInterval) {
    return absl::InvalidArgumentError(
        core::Sprintf("prof: bad duration in option '%s': %v", spec,
                      "the interval must be at least " + core::FormatDuration(kMinInterval)));
  }
  const std::string type(parts[0]);
  if (type == "heap" && !HeapProfilesSupported()) {
    return absl::InvalidArgumentError(core::Sprintf(
        "prof: bad profile type in option '%s': heap profiles need tcmalloc in the process "
        "(LD_PRELOAD=libtcmalloc.so.4)",
        spec));
  }
  if (type != "cpu" && type != "goroutine" && type != "heap") {
    return absl::InvalidArgumentError(core::Sprintf("prof: bad profile type in option '%s'", spec));
  }
  return Spec{type, *d};
}

absl::Status Profile(const SendFn& send, std::string_view spec_text, core::Chan<int>& stop) {
  absl::StatusOr<Spec> spec = ParseSpec(spec_text);
  if (!spec.ok()) return spec.status();
  const std::string& type = spec->type;

  const Gperf* gperf = nullptr;
  if (type == "cpu" || type == "goroutine") {
    const absl::StatusOr<Gperf>& loaded = LoadGperf();
    if (!loaded.ok()) return loaded.status();
    gperf = &*loaded;
  }
  std::unique_ptr<MemFile> cpu_file;
  struct Cleanup {
    std::function<void()> f;
    ~Cleanup() {
      if (f) f();
    }
  } cleanup;
  if (type == "cpu") {
    cpu_file = std::make_unique<MemFile>();
    if (!cpu_file->ok()) {
      return absl::InternalError(
          core::Sprintf("prof: error starting CPU profile: %v", std::strerror(errno)));
    }
    cleanup.f = [gperf] {
      ProfilerState state{};
      gperf->profiler_get_current_state(&state);
      if (state.enabled) gperf->profiler_stop();
    };
  }
  if (type == "heap") {
    int64_t* period = FindTcmalloc().sample_parameter;
    const int64_t previous = *period;
    *period = kHeapSamplePeriod;
    cleanup.f = [period, previous] { *period = previous; };
  }

  log::Printf("will send %s profile every %v", type, core::FormatDuration(spec->interval));
  for (;;) {
    if (cpu_file) {
      cpu_file->Clear();
      if (!gperf->profiler_start(cpu_file->path().c_str())) {
        return absl::FailedPreconditionError(
            "prof: error starting CPU profile: the CPU profiler is already running");
      }
    }
    bool stopped = core::SelectFor({core::RecvCase(stop, static_cast<bool*>(nullptr))},
                                   spec->interval) != core::kSelectTimeout;
    if (stopped) return absl::OkStatus();  // the cleanup stops the CPU profiler
    std::string bytes;
    if (cpu_file) {
      gperf->profiler_stop();
      bytes = cpu_file->ReadAll();
    } else if (type == "heap") {
      bytes = HeapSample();
    } else {
      bytes = ThreadDump();
    }
    absl::Status st = send(type, bytes);
    if (!st.ok()) {
      log::Warnln("error sending", type, "profile:", std::string(st.message()));
    } else {
      log::Println("sent", type, "profile");
    }
  }
}

// The lambda may hold client and name by reference because the call it is passed to returns only
// when the loop has ended.
absl::Status Profile(api::Client& client, uint64_t host, const std::string& name,
                     std::string_view spec, core::Chan<int>& stop) {
  return Profile(
      [&client, host, &name](const std::string& type, const std::string& bytes) {
        return client.Agents.SendProfile(host, name, type, bytes).err;
      },
      spec, stop);
}

}  // namespace agent::app::prof
