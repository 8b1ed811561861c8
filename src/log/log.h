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
#include "log/logfile.h"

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
  // The logger calls this one, with the level the line was written at (the
  // system log maps it to a priority); by default it is Write.
  virtual absl::Status WriteAt(int /*level*/, std::string_view bytes) { return Write(bytes); }
  // Lets go of the underlying file so the next write opens the path afresh.
  virtual void Reopen() {}
};

// Replaces the output (nullptr: standard error). Returns the previous one.
std::unique_ptr<Output> SetOutput(std::unique_ptr<Output> out);

// Sends lines to a size-rotated log file (Options in log/logfile.h; nullptr
// means all zero); leaves the output unchanged on error.
absl::Status UseLogfile(const std::string& path, const Options* options);
// Sends lines to the system log, syslog(3), with the given tag. Fails, leaving
// the output unchanged, when no system log listens on /dev/log: syslog(3)
// would otherwise drop every line without a word.
absl::Status UseSyslog(const std::string& tag);
// As UseSyslog, with the socket path to check (for tests).
absl::Status UseSyslogAt(const std::string& tag, const std::string& socket_path);

// From now on SIGHUP makes the log file reopen its path before the next line
// (logrotate's convention); the signal never ends the process.
void ReopenOnHangup();

// Makes a fault that escapes a task write its report through this logger
// (FATAL tag, with the process id; also on standard error when the log goes
// elsewhere) before the process ends with status 2. Done when the logger is
// linked in; calling it again is harmless.
void InstallFaultHandler();

// Writes one line with the given tag at `level` (no level test here).
void WriteLine(int level, std::string_view tag, std::string_view message,
               const std::source_location& loc);
// As above but always carries the process id (the fatal-exit line).
void WriteLineWithPid(std::string_view tag, std::string_view message,
                      const std::source_location& loc);
// Flushes standard output and error and ends the process at once.
[[noreturn]] void ExitProcess(int status);
// Arms the process's exit timer to end the process with `status` in 5
// seconds, so that an exit cannot hang on a blocked log output.
void StartExitGuard(int status);

// A format text with the caller's source position.
// A C string is measured only when the line is written, so that a call below
// the level costs no strlen.
struct Fmt {
  const char* cstr = nullptr;
  std::string_view sv;
  std::source_location loc;
  Fmt(const char* t, std::source_location l = std::source_location::current()) : cstr(t), loc(l) {}
  Fmt(std::string_view t, std::source_location l = std::source_location::current())
      : sv(t), loc(l) {}
  Fmt(const std::string& t, std::source_location l = std::source_location::current())
      : sv(t), loc(l) {}
  std::string_view text() const { return cstr != nullptr ? std::string_view(cstr) : sv; }
};

// --- printf forms ---------------------------------------------------------

namespace detail {
// The formatting path, kept out of line so that the level test inlines into
// the caller alone.
template <typename... A>
[[gnu::noinline, gnu::cold]] void WriteFormatted(int level, std::string_view tag, const Fmt& f,
                                                 const A&... a) {
  WriteLine(level, tag, core::Sprintf(f.text(), a...), f.loc);
}
}  // namespace detail

template <typename... A>
inline void Debugf(const Fmt& f, const A&... a) {
  if (Enabled(DEBUG)) [[unlikely]]
    detail::WriteFormatted(DEBUG, "DEBUG", f, a...);
}
template <typename... A>
inline void Warnf(const Fmt& f, const A&... a) {
  if (Enabled(WARN)) detail::WriteFormatted(WARN, "WARN", f, a...);
}
template <typename... A>
inline void Printf(const Fmt& f, const A&... a) {
  if (Enabled(INFO)) detail::WriteFormatted(INFO, "INFO", f, a...);
}
template <typename... A>
[[noreturn]] void Fatalf(Fmt f, const A&... a) {
  StartExitGuard(1);
  if (Enabled(FATAL)) WriteLine(FATAL, "FATAL", core::Sprintf(f.text(), a...), f.loc);
  ExitProcess(1);
}
// Logs at ERROR with the FATAL tag, then raises a Fault with the message.
template <typename... A>
[[noreturn]] void Panicf(Fmt f, const A&... a) {
  std::string m = core::Sprintf(f.text(), a...);
  if (Enabled(ERROR)) WriteLine(ERROR, "FATAL", m, f.loc);
  throw Fault(m);
}
// At DISABLED nothing is written, whatever level the line asks for.
template <typename... A>
void Writef(int level, Fmt f, const A&... a) {
  if (Enabled(level) && Level() > DISABLED) {
    WriteLine(level, LevelName(level), core::Sprintf(f.text(), a...), f.loc);
  }
}

// --- ln forms (blank-separated values) and plain forms --------------------
// Each takes up to 16 values. They are overloads by number of values (not one
// variadic template) so that the caller's position can follow the values as a
// defaulted parameter; class templates would do that too, but then
// `log::Warnln(err);` parses as a declaration of a new variable `err`.

// Every form, given the caller's position first.
template <typename... A>
void DebuglnAt(const std::source_location& loc, const A&... a) {
  if (Enabled(DEBUG)) WriteLine(DEBUG, "DEBUG", core::Sprintln(a...), loc);
}
template <typename... A>
void WarnlnAt(const std::source_location& loc, const A&... a) {
  if (Enabled(WARN)) WriteLine(WARN, "WARN", core::Sprintln(a...), loc);
}
template <typename... A>
void WarnAt(const std::source_location& loc, const A&... a) {
  if (Enabled(WARN)) WriteLine(WARN, "WARN", core::Sprint(a...), loc);
}
template <typename... A>
void PrintlnAt(const std::source_location& loc, const A&... a) {
  if (Enabled(INFO)) WriteLine(INFO, "INFO", core::Sprintln(a...), loc);
}
template <typename... A>
void PrintAt(const std::source_location& loc, const A&... a) {
  if (Enabled(INFO)) WriteLine(INFO, "INFO", core::Sprint(a...), loc);
}
template <typename... A>
[[noreturn]] void FatallnAt(const std::source_location& loc, const A&... a) {
  StartExitGuard(1);
  if (Enabled(FATAL)) WriteLine(FATAL, "FATAL", core::Sprintln(a...), loc);
  ExitProcess(1);
}
template <typename... A>
[[noreturn]] void FatalAt(const std::source_location& loc, const A&... a) {
  StartExitGuard(1);
  if (Enabled(FATAL)) WriteLine(FATAL, "FATAL", core::Sprint(a...), loc);
  ExitProcess(1);
}
// Logs at ERROR with the FATAL tag, then raises a Fault with the message.
template <typename... A>
[[noreturn]] void PaniclnAt(const std::source_location& loc, const A&... a) {
  std::string m = core::Sprintln(a...);
  if (Enabled(ERROR)) WriteLine(ERROR, "FATAL", m, loc);
  throw Fault(m);
}
template <typename... A>
[[noreturn]] void PanicAt(const std::source_location& loc, const A&... a) {
  std::string m = core::Sprint(a...);
  if (Enabled(ERROR)) WriteLine(ERROR, "FATAL", m, loc);
  throw Fault(m);
}
// At DISABLED nothing is written, whatever level the line asks for.
template <typename... A>
void WritelnAt(const std::source_location& loc, int level, const A&... a) {
  if (Enabled(level) && Level() > DISABLED) {
    WriteLine(level, LevelName(level), core::Sprintln(a...), loc);
  }
}

// Template heads, parameter lists and argument lists for 1..16 values.
#define AGENT_LOG_T1 typename A1
#define AGENT_LOG_P1 const A1& a1
#define AGENT_LOG_V1 a1
#define AGENT_LOG_T2 AGENT_LOG_T1, typename A2
#define AGENT_LOG_P2 AGENT_LOG_P1, const A2& a2
#define AGENT_LOG_V2 AGENT_LOG_V1, a2
#define AGENT_LOG_T3 AGENT_LOG_T2, typename A3
#define AGENT_LOG_P3 AGENT_LOG_P2, const A3& a3
#define AGENT_LOG_V3 AGENT_LOG_V2, a3
#define AGENT_LOG_T4 AGENT_LOG_T3, typename A4
#define AGENT_LOG_P4 AGENT_LOG_P3, const A4& a4
#define AGENT_LOG_V4 AGENT_LOG_V3, a4
#define AGENT_LOG_T5 AGENT_LOG_T4, typename A5
#define AGENT_LOG_P5 AGENT_LOG_P4, const A5& a5
#define AGENT_LOG_V5 AGENT_LOG_V4, a5
#define AGENT_LOG_T6 AGENT_LOG_T5, typename A6
#define AGENT_LOG_P6 AGENT_LOG_P5, const A6& a6
#define AGENT_LOG_V6 AGENT_LOG_V5, a6
#define AGENT_LOG_T7 AGENT_LOG_T6, typename A7
#define AGENT_LOG_P7 AGENT_LOG_P6, const A7& a7
#define AGENT_LOG_V7 AGENT_LOG_V6, a7
#define AGENT_LOG_T8 AGENT_LOG_T7, typename A8
#define AGENT_LOG_P8 AGENT_LOG_P7, const A8& a8
#define AGENT_LOG_V8 AGENT_LOG_V7, a8
#define AGENT_LOG_T9 AGENT_LOG_T8, typename A9
#define AGENT_LOG_P9 AGENT_LOG_P8, const A9& a9
#define AGENT_LOG_V9 AGENT_LOG_V8, a9
#define AGENT_LOG_T10 AGENT_LOG_T9, typename A10
#define AGENT_LOG_P10 AGENT_LOG_P9, const A10& a10
#define AGENT_LOG_V10 AGENT_LOG_V9, a10
#define AGENT_LOG_T11 AGENT_LOG_T10, typename A11
#define AGENT_LOG_P11 AGENT_LOG_P10, const A11& a11
#define AGENT_LOG_V11 AGENT_LOG_V10, a11
#define AGENT_LOG_T12 AGENT_LOG_T11, typename A12
#define AGENT_LOG_P12 AGENT_LOG_P11, const A12& a12
#define AGENT_LOG_V12 AGENT_LOG_V11, a12
#define AGENT_LOG_T13 AGENT_LOG_T12, typename A13
#define AGENT_LOG_P13 AGENT_LOG_P12, const A13& a13
#define AGENT_LOG_V13 AGENT_LOG_V12, a13
#define AGENT_LOG_T14 AGENT_LOG_T13, typename A14
#define AGENT_LOG_P14 AGENT_LOG_P13, const A14& a14
#define AGENT_LOG_V14 AGENT_LOG_V13, a14
#define AGENT_LOG_T15 AGENT_LOG_T14, typename A15
#define AGENT_LOG_P15 AGENT_LOG_P14, const A15& a15
#define AGENT_LOG_V15 AGENT_LOG_V14, a15
#define AGENT_LOG_T16 AGENT_LOG_T15, typename A16
#define AGENT_LOG_P16 AGENT_LOG_P15, const A16& a16
#define AGENT_LOG_V16 AGENT_LOG_V15, a16

// Overloads of Name for 0..16 values forwarding to Name##At. Attr is empty
// or [[noreturn]].
#define AGENT_LOG_OVERLOAD(N, Attr, Name)                                             \
  template <AGENT_LOG_T##N>                                                           \
  Attr inline void Name(AGENT_LOG_P##N,                                               \
                        std::source_location loc = std::source_location::current()) { \
    Name##At(loc, AGENT_LOG_V##N);                                                    \
  }
#define AGENT_LOG_OVERLOADS(Attr, Name)                                               \
  Attr inline void Name(std::source_location loc = std::source_location::current()) { \
    Name##At(loc);                                                                    \
  }                                                                                   \
  AGENT_LOG_OVERLOAD(1, Attr, Name)                                                   \
  AGENT_LOG_OVERLOAD(2, Attr, Name)                                                   \
  AGENT_LOG_OVERLOAD(3, Attr, Name)                                                   \
  AGENT_LOG_OVERLOAD(4, Attr, Name)                                                   \
  AGENT_LOG_OVERLOAD(5, Attr, Name)                                                   \
  AGENT_LOG_OVERLOAD(6, Attr, Name)                                                   \
  AGENT_LOG_OVERLOAD(7, Attr, Name)                                                   \
  AGENT_LOG_OVERLOAD(8, Attr, Name)                                                   \
  AGENT_LOG_OVERLOAD(9, Attr, Name)                                                   \
  AGENT_LOG_OVERLOAD(10, Attr, Name)                                                  \
  AGENT_LOG_OVERLOAD(11, Attr, Name)                                                  \
  AGENT_LOG_OVERLOAD(12, Attr, Name)                                                  \
  AGENT_LOG_OVERLOAD(13, Attr, Name)                                                  \
  AGENT_LOG_OVERLOAD(14, Attr, Name)                                                  \
  AGENT_LOG_OVERLOAD(15, Attr, Name)                                                  \
  AGENT_LOG_OVERLOAD(16, Attr, Name)

#define AGENT_LOG_LEVEL_OVERLOAD(N, Name)                                        \
  template <AGENT_LOG_T##N>                                                      \
  inline void Name(int level, AGENT_LOG_P##N,                                    \
                   std::source_location loc = std::source_location::current()) { \
    Name##At(loc, level, AGENT_LOG_V##N);                                        \
  }

AGENT_LOG_OVERLOADS(, Debugln)
AGENT_LOG_OVERLOADS(, Warnln)
AGENT_LOG_OVERLOADS(, Warn)
AGENT_LOG_OVERLOADS(, Println)
AGENT_LOG_OVERLOADS(, Print)
AGENT_LOG_OVERLOADS([[noreturn]], Fatalln)
AGENT_LOG_OVERLOADS([[noreturn]], Fatal)
AGENT_LOG_OVERLOADS([[noreturn]], Panicln)
AGENT_LOG_OVERLOADS([[noreturn]], Panic)

inline void Writeln(int level, std::source_location loc = std::source_location::current()) {
  WritelnAt(loc, level);
}
AGENT_LOG_LEVEL_OVERLOAD(1, Writeln)
AGENT_LOG_LEVEL_OVERLOAD(2, Writeln)
AGENT_LOG_LEVEL_OVERLOAD(3, Writeln)
AGENT_LOG_LEVEL_OVERLOAD(4, Writeln)
AGENT_LOG_LEVEL_OVERLOAD(5, Writeln)
AGENT_LOG_LEVEL_OVERLOAD(6, Writeln)
AGENT_LOG_LEVEL_OVERLOAD(7, Writeln)
AGENT_LOG_LEVEL_OVERLOAD(8, Writeln)
AGENT_LOG_LEVEL_OVERLOAD(9, Writeln)
AGENT_LOG_LEVEL_OVERLOAD(10, Writeln)
AGENT_LOG_LEVEL_OVERLOAD(11, Writeln)
AGENT_LOG_LEVEL_OVERLOAD(12, Writeln)
AGENT_LOG_LEVEL_OVERLOAD(13, Writeln)
AGENT_LOG_LEVEL_OVERLOAD(14, Writeln)
AGENT_LOG_LEVEL_OVERLOAD(15, Writeln)
AGENT_LOG_LEVEL_OVERLOAD(16, Writeln)

#undef AGENT_LOG_LEVEL_OVERLOAD
#undef AGENT_LOG_OVERLOADS
// AGENT_LOG_OVERLOAD and AGENT_LOG_T/P/V stay defined for log/common.h.

// The logger handed to components that take one (the API client): each
// method calls the function of the same name.
struct Logger {
  template <typename... A>
  void Print(const A&... a) const {
    log::PrintAt(std::source_location::current(), a...);
  }
  template <typename... A>
  void Printf(Fmt f, const A&... a) const {
    log::Printf(f, a...);
  }
  template <typename... A>
  void Println(const A&... a) const {
    log::PrintlnAt(std::source_location::current(), a...);
  }
  template <typename... A>
  [[noreturn]] void Fatal(const A&... a) const {
    log::FatalAt(std::source_location::current(), a...);
  }
  template <typename... A>
  [[noreturn]] void Fatalf(Fmt f, const A&... a) const {
    log::Fatalf(f, a...);
  }
  template <typename... A>
  [[noreturn]] void Fatalln(const A&... a) const {
    log::FatallnAt(std::source_location::current(), a...);
  }
  template <typename... A>
  [[noreturn]] void Panic(const A&... a) const {
    log::PanicAt(std::source_location::current(), a...);
  }
  template <typename... A>
  [[noreturn]] void Panicf(Fmt f, const A&... a) const {
    log::Panicf(f, a...);
  }
  template <typename... A>
  [[noreturn]] void Panicln(const A&... a) const {
    log::PaniclnAt(std::source_location::current(), a...);
  }
  template <typename... A>
  void Warnf(Fmt f, const A&... a) const {
    log::Warnf(f, a...);
  }
};

}  // namespace agent::log
