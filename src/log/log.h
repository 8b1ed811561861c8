// The process-wide, level-gated logger.
//
// Every task logs through these functions. A call below the current level
// costs one relaxed atomic load and formats nothing. Lines are written whole
// under the output's lock: "2006/01/02 15:04:05 [INFO] pid[123] message" (the
// process id only while the level is INFO or higher; at SOURCE the source file
// and line follow the time). Thread-safe; SetLevel and the output are chosen
// during option validation, before tasks start.
#pragma once

#include <atomic>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "core/fault.h"
#include "core/format.h"

namespace agent::log {

enum LogLevel : int {
  DISABLED = 0,
  FATAL = 1,
  ERROR = 2,
  WARN = 3,
  INFO = 4,
  VERBOSE = 5,
  DEBUG = 6,
  SOURCE = 7,
};

// Name of a level 0..7 ("DISABLED" ... "SOURCE"); "LogLevel(n)" otherwise.
std::string LevelName(int level);
// Parses a level name (any case) or a decimal number; false when unknown.
bool ParseLevel(std::string_view text, int* level);

namespace detail {
extern std::atomic<int> g_level;
}  // namespace detail

inline int Level() { return detail::g_level.load(std::memory_order_relaxed); }
inline bool Enabled(int level) { return Level() >= level; }
// Clamps to 0..7; 7 (SOURCE) stores DEBUG and turns source positions on.
void SetLevel(int level);
bool SourcePositions();

// Where finished lines go. Implementations need no lock of their own: the
// logger calls Write for one line at a time.
class Output {
 public:
  virtual ~Output() = default;
  virtual absl::Status Write(std::string_view bytes) = 0;
};

// Replaces the output (nullptr: standard error). Returns the previous one.
std::unique_ptr<Output> SetOutput(std::unique_ptr<Output> out);

// Log-file options, in the order the configuration gives them.
struct Options {
  int64_t MaxSize = 0;      // bytes; <= 0 disables rotation
  int MaxBackups = 0;       // <= 0 keeps every backup
  bool CaptureStderr = false;  // recorded only
  bool CaptureStdout = false;  // recorded only
};
// Sends lines to a size-rotated log file; leaves the output unchanged on error.
absl::Status UseLogfile(const std::string& path, const Options* options);
// Sends lines to the system log with the given tag.
absl::Status UseSyslog(const std::string& tag);

// Writes one line with the given tag at `level` (no level test here).
void WriteLine(int level, std::string_view tag, std::string_view message,
               const std::source_location& loc);
// As above but always carries the process id (the fatal-exit line).
void WriteLineWithPid(std::string_view tag, std::string_view message,
                      const std::source_location& loc);
[[noreturn]] void ExitProcess(int status);

// A format text with the caller's source position.
struct Fmt {
  std::string_view text;
  std::source_location loc;
  Fmt(const char* t, std::source_location l = std::source_location::current()) : text(t), loc(l) {}
  Fmt(std::string_view t, std::source_location l = std::source_location::current())
      : text(t), loc(l) {}
  Fmt(const std::string& t, std::source_location l = std::source_location::current())
      : text(t), loc(l) {}
};

// --- printf forms ---------------------------------------------------------

template <typename... A>
void Debugf(Fmt f, const A&... a) {
  if (Enabled(DEBUG)) WriteLine(DEBUG, "DEBUG", core::Sprintf(f.text, a...), f.loc);
}
template <typename... A>
void Warnf(Fmt f, const A&... a) {
  if (Enabled(WARN)) WriteLine(WARN, "WARN", core::Sprintf(f.text, a...), f.loc);
}
template <typename... A>
void Printf(Fmt f, const A&... a) {
  if (Enabled(INFO)) WriteLine(INFO, "INFO", core::Sprintf(f.text, a...), f.loc);
}
template <typename... A>
[[noreturn]] void Fatalf(Fmt f, const A&... a) {
  if (Enabled(FATAL)) WriteLine(FATAL, "FATAL", core::Sprintf(f.text, a...), f.loc);
  ExitProcess(1);
}
// Logs at ERROR with the FATAL tag, then raises a Fault with the message.
template <typename... A>
[[noreturn]] void Panicf(Fmt f, const A&... a) {
  std::string m = core::Sprintf(f.text, a...);
  if (Enabled(ERROR)) WriteLine(ERROR, "FATAL", m, f.loc);
  throw Fault(m);
}
template <typename... A>
void Writef(int level, Fmt f, const A&... a) {
  if (Enabled(level)) WriteLine(level, LevelName(level), core::Sprintf(f.text, a...), f.loc);
}

// --- ln forms (blank-separated values) and plain forms --------------------
// Class templates so that the caller's position can follow the values.

#define AGENT_LOG_LN_FORM(Name, LEVEL, TAG, BUILD)                                       \
  template <typename... A>                                                               \
  struct Name {                                                                          \
    Name(const A&... a, std::source_location loc = std::source_location::current()) {    \
      if (Enabled(LEVEL)) WriteLine(LEVEL, TAG, core::BUILD(a...), loc);                 \
    }                                                                                    \
  };                                                                                     \
  template <typename... A>                                                               \
  Name(const A&...) -> Name<A...>;

AGENT_LOG_LN_FORM(Debugln, DEBUG, "DEBUG", Sprintln)
AGENT_LOG_LN_FORM(Warnln, WARN, "WARN", Sprintln)
AGENT_LOG_LN_FORM(Warn, WARN, "WARN", Sprint)
AGENT_LOG_LN_FORM(Println, INFO, "INFO", Sprintln)
AGENT_LOG_LN_FORM(Print, INFO, "INFO", Sprint)
#undef AGENT_LOG_LN_FORM

template <typename... A>
struct Fatalln {
  [[noreturn]] Fatalln(const A&... a, std::source_location loc = std::source_location::current()) {
    if (Enabled(FATAL)) WriteLine(FATAL, "FATAL", core::Sprintln(a...), loc);
    ExitProcess(1);
  }
};
template <typename... A>
Fatalln(const A&...) -> Fatalln<A...>;

template <typename... A>
struct Fatal {
  [[noreturn]] Fatal(const A&... a, std::source_location loc = std::source_location::current()) {
    if (Enabled(FATAL)) WriteLine(FATAL, "FATAL", core::Sprint(a...), loc);
    ExitProcess(1);
  }
};
template <typename... A>
Fatal(const A&...) -> Fatal<A...>;

template <typename... A>
struct Panicln {
  [[noreturn]] Panicln(const A&... a, std::source_location loc = std::source_location::current()) {
    std::string m = core::Sprintln(a...);
    if (Enabled(ERROR)) WriteLine(ERROR, "FATAL", m, loc);
    throw Fault(m);
  }
};
template <typename... A>
Panicln(const A&...) -> Panicln<A...>;

template <typename... A>
struct Panic {
  [[noreturn]] Panic(const A&... a, std::source_location loc = std::source_location::current()) {
    std::string m = core::Sprint(a...);
    if (Enabled(ERROR)) WriteLine(ERROR, "FATAL", m, loc);
    throw Fault(m);
  }
};
template <typename... A>
Panic(const A&...) -> Panic<A...>;

template <typename... A>
struct Writeln {
  Writeln(int level, const A&... a, std::source_location loc = std::source_location::current()) {
    if (Enabled(level)) WriteLine(level, LevelName(level), core::Sprintln(a...), loc);
  }
};
template <typename... A>
Writeln(int, const A&...) -> Writeln<A...>;

// The logger handed to components that take one (the API client).
struct Logger {
  template <typename... A>
  void Printf(Fmt f, const A&... a) const { log::Printf(f, a...); }
  template <typename... A>
  void Warnf(Fmt f, const A&... a) const { log::Warnf(f, a...); }
};

}  // namespace agent::log
