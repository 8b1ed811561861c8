#include "log/log.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "core/exit_timer.h"
#include "core/mutex.h"
#include "core/task.h"
#include "log/logfile.h"

namespace agent::log {
namespace detail {
// Constant-initialized, so code that logs during static initialization already sees INFO.
std::atomic<int> g_level{INFO};
}  // namespace detail

namespace {

std::atomic<bool> g_source{false};
core::Mutex g_level_mu;

class StderrOutput final : public Output {
 public:
  absl::Status Write(std::string_view bytes) override {
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
      // write may accept only part of the line, so the loop advances by what was taken.
      ssize_t n = ::write(2, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return absl::InternalError("write to standard error failed");
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    return absl::OkStatus();
  }
};

class SyslogOutput final : public Output {
 public:
  explicit SyslogOutput(std::string tag) : tag_(std::move(tag)) {
    openlog(tag_.c_str(), LOG_PID, LOG_DAEMON);
  }
  absl::Status Write(std::string_view bytes) override { return WriteAt(INFO, bytes); }
  // Strips trailing newlines, since each syslog call is a record of its own. INFO and VERBOSE
  // share LOG_INFO; DEBUG and above become LOG_DEBUG.
  absl::Status WriteAt(int level, std::string_view bytes) override {
    std::string line(bytes);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    int prio = LOG_INFO;
    if (level <= FATAL)
      prio = LOG_CRIT;
    else if (level == ERROR)
      prio = LOG_ERR;
    else if (level == WARN)
      prio = LOG_WARNING;
    else if (level >= DEBUG)
      prio = LOG_DEBUG;
    // The line is passed as an argument, not as the format, so a percent sign in a message is not
    // interpreted.
    syslog(prio, "%s", line.c_str());
    // syslog returns nothing, so there is no failure to pass on.
    return absl::OkStatus();
  }

 private:
  std::string tag_;  // openlog keeps the pointer; the output is never closed
};

class LogfileOutput final : public Output {
 public:
  explicit LogfileOutput(std::unique_ptr<logfile::logFileWriter> w) : w_(std::move(w)) {}
  absl::Status Write(std::string_view bytes) override { return w_->Write(bytes).status(); }
  // Closing leaves the writer usable: its next Write finds no open descriptor and opens the path
  // again.
  void Reopen() override { w_->Close(); }

 private:
  std::unique_ptr<logfile::logFileWriter> w_;
};

struct Sink {
  core::Mutex mu;
  std::unique_ptr<Output> out ABSL_GUARDED_BY(mu) = std::make_unique<StderrOutput>();
  std::atomic<bool> to_stderr{true};
};

Sink& TheSink() {
  static Sink* s = new Sink();  // never destroyed: tasks may log during exit
  return *s;
}

// Returns a pointer into path, not a copy: "src/log/log.cc" gives "log.cc", and a path without a
// slash comes back whole.
const char* BaseName(const char* path) {
  const char* b = path;
  for (const char* p = path; *p; ++p) {
    if (*p == '/') b = p + 1;
  }
  return b;
}

std::string Prefix(const std::source_location& loc) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  localtime_r(&ts.tv_sec, &tm);
  char buf[64];
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 print as 2024/03.
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string p = buf;
  if (g_source.load(std::memory_order_relaxed)) {
    p += BaseName(loc.file_name());
    p += ':';
    p += std::to_string(loc.line());
    p += ": ";
  }
  return p;
}

// Set by the SIGHUP handler, taken by the next line written.
std::atomic<bool> g_reopen{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

// Only stores a flag, because taking the sink's mutex or closing a file is not safe inside a
// signal handler.
void OnHangup(int) { g_reopen.store(true, std::memory_order_relaxed); }

// Gives up silently on an error, as there is nowhere left to report it.
void WriteStderr(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(2, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void Emit(int level, std::string line) {
  if (line.empty() || line.back() != '\n') line += '\n';
  Sink& s = TheSink();
  core::MutexLock l(s.mu);
  if (g_reopen.exchange(false, std::memory_order_relaxed)) s.out->Reopen();
  // A failed write loses this line only; the output retries on the next one.
  (void)s.out->WriteAt(level, line);
  // A fatal line ends the process: whoever started it (a terminal, a service
  // manager's journal) must see why, wherever the log goes.
  if (level <= FATAL && !s.to_stderr.load()) WriteStderr(line);
}

// A fault escaped a task: report it through the log (and on standard error,
// where an unhandled failure is always shown, when the log goes elsewhere),
// then end the process.
[[noreturn]] void LogUnhandledFault(const std::string& task, const FaultInfo& info) {
  std::string text = "panic: " + info.message + " [task " + task + "]\n\n" + info.stack;
  if (Level() >= FATAL) {
    WriteLineWithPid("FATAL", text, std::source_location::current());
  }
  // A fatal line reaches standard error by itself; below that level nothing
  // was written, and an unhandled failure must always be shown.
  if (Level() < FATAL) {
    text += '\n';
    ssize_t unused = ::write(2, text.data(), text.size());
    (void)unused;
  }
  ExitProcess(2);
}

// Its initializer registers the handler during static initialization, without a call from main.
const bool g_fault_handler_installed = [] {
  core::SetUnhandledFaultHandler(&LogUnhandledFault);
  return true;
}();

}  // namespace

std::string LevelName(int level) {
  // Indexed by LogLevel value, so the order must match the enum; ParseLevel searches the same
  // names.
  static const char* names[] = {"DISABLED", "FATAL",   "ERROR", "WARN",
                                "INFO",     "VERBOSE", "DEBUG", "SOURCE"};
  if (level >= 0 && level <= 7) return names[level];
  return "LogLevel(" + std::to_string(level) + ")";
}

bool ParseLevel(std::string_view text, int* level) {
  std::string up;
  for (char c : text) up += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (int i = 0; i <= 7; ++i) {
    if (up == LevelName(i)) {
      *level = i;
      return true;
    }
  }
  // The length limit keeps the number within int: nine digits reach at most 999999999. Values
  // outside 0..7 are accepted here and clamped by SetLevel.
  if (!up.empty() && up.size() < 10 && up.find_first_not_of("-0123456789") == std::string::npos) {
    *level = std::atoi(up.c_str());
    return true;
  }
  return false;
}

void SetLevel(int level) {
  core::MutexLock l(g_level_mu);
  if (level < DISABLED) level = DISABLED;
  if (level >= SOURCE) {
    g_source.store(true);
    level = DEBUG;
  } else {
    g_source.store(false);
  }
  detail::g_level.store(level, std::memory_order_relaxed);
}

bool SourcePositions() { return g_source.load(std::memory_order_relaxed); }

std::unique_ptr<Output> SetOutput(std::unique_ptr<Output> out) {
  bool to_stderr = !out;
  if (!out) out = std::make_unique<StderrOutput>();
  Sink& s = TheSink();
  core::MutexLock l(s.mu);
  std::swap(s.out, out);
  s.to_stderr.store(to_stderr);
  return out;
}

absl::Status UseLogfile(const std::string& path, const Options* options) {
  Options o = options != nullptr ? *options : Options{};
  // New opens the file before returning, so a bad path is reported here, before SetOutput runs.
  auto w = logfile::New(path, o.MaxSize, o.MaxBackups, o.CaptureStderr, o.CaptureStdout);
  if (!w.ok()) return w.status();
  SetOutput(std::make_unique<LogfileOutput>(std::move(*w)));
  return absl::OkStatus();
}

absl::Status UseSyslog(const std::string& tag) { return UseSyslogAt(tag, "/dev/log"); }

absl::Status UseSyslogAt(const std::string& tag, const std::string& socket_path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The >= reserves one byte for the terminating NUL, which the zero-initialized address supplies.
  if (socket_path.size() >= sizeof a.sun_path) {
    return absl::InvalidArgumentError("system log socket path too long: " + socket_path);
  }
  std::copy(socket_path.begin(), socket_path.end(), a.sun_path);
  // syslog(3) itself tries a datagram socket first, then a stream socket.
  int err = 0;
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      err = errno;
      continue;
    }
    int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    // errno is saved before close, which could overwrite it. The connection is only a probe;
    // SyslogOutput sends through syslog(3).
    err = r == 0 ? 0 : errno;
    ::close(fd);
    if (r == 0) {
      SetOutput(std::make_unique<SyslogOutput>(tag));
      return absl::OkStatus();
    }
  }
  return absl::UnavailableError(
      core::Sprintf("no system log listens on %s: %s", socket_path, std::strerror(err)));
}

void ReopenOnHangup() {
  struct sigaction sa {};
  sa.sa_handler = OnHangup;
  sigemptyset(&sa.sa_mask);
  // Lets many system calls interrupted by the signal resume instead of failing with EINTR.
  sa.sa_flags = SA_RESTART;
  sigaction(SIGHUP, &sa, nullptr);
}

void InstallFaultHandler() {
  (void)g_fault_handler_installed;
  core::SetUnhandledFaultHandler(&LogUnhandledFault);
}

void WriteLine(int level, std::string_view tag, std::string_view message,
               const std::source_location& loc) {
  std::string line = Prefix(loc);
  line += '[';
  line += tag;
  line += "] ";
  // Tests the logger's current level, not the line's: a WARN line carries the process id at INFO
  // but not at WARN.
  if (Level() >= INFO) {
    line += "pid[";
    line += std::to_string(::getpid());
    line += "] ";
  }
  line += message;
  Emit(level, std::move(line));
}

void WriteLineWithPid(std::string_view tag, std::string_view message,
                      const std::source_location& loc) {
  std::string line = Prefix(loc);
  line += '[';
  line += tag;
  line += "] pid[";
  line += std::to_string(::getpid());
  line += "] ";
  line += message;
  // Emitting at FATAL also brings the copy on standard error when the log goes elsewhere.
  Emit(FATAL, std::move(line));
}

void StartExitGuard(int status) {
  core::ArmExitTimer(std::chrono::seconds(5), [status] { std::_Exit(status); });
}

void ExitProcess(int status) {
  // Only the streams the agent prints through: fflush(nullptr) would also
  // wait for the lock of libpcap's capture-file stream, which a read blocked
  // on a pipe holds for ever, so a signal during such a capture never ended
  // the process.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace agent::log
