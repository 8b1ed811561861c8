// Process-level guards of the entry point: the panic guard that turns a
// failure escaping main into a "PANIC:" line and exit status 125, and the
// coded fatal exit. Both end the process at the latest 5 seconds after they
// start, even when the log output blocks. Thread-safe.
//
// C++ has no way to look at a propagating exception from a function that runs
// "as main leaves", so the guard takes the exception from a catch block:
//
//   int main(int argc, char** argv) {
//     return agent::common::RunMain([&] { return RealMain(argc, argv); });
//   }
//
// or, by hand:  try { ... } catch (...) { agent::common::CatchPanic(); }
#pragma once

#include <exception>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>

#include "core/format.h"
#include "log/log.h"

namespace agent::common {

// Exit status of a failure that escaped main.
inline constexpr int kPanicExitStatus = 125;

// Inside a catch block: reports the exception being handled ("PANIC:", the
// failure value and its stack, at FATAL with the process id) and exits with
// status 125. Outside one (no exception in flight) it does nothing.
void CatchPanic(std::source_location loc = std::source_location::current());
// The same for a captured exception; a null pointer does nothing.
void CatchPanic(std::exception_ptr e, std::source_location loc = std::source_location::current());

// Runs main's body; a failure escaping it goes to CatchPanic.
int RunMain(const std::function<int()>& body);

// Writes "[FATAL] pid[<pid>] <text>" through the process log, with the process
// id whatever the level, and nothing at all at DISABLED. `depth` is kept for
// callers that count frames; the reported source position (shown at SOURCE
// only) is `loc`.
void logFatal(int depth, std::string_view text,
              std::source_location loc = std::source_location::current());

namespace detail {
// Starts the guard that ends the process with `status` 5 seconds from now.
void StartExitGuard(int status);
[[noreturn]] void Exit(int status);
}  // namespace detail

template <typename... A>
[[noreturn]] void FatallnAt(const std::source_location& loc, int status, const A&... a) {
  detail::StartExitGuard(status);
  logFatal(0, core::Sprintln(a...), loc);
  detail::Exit(status);
}

// Fatalln(status, values...): a FATAL line with up to 16 values separated by
// blanks, then exit with `status` (within 5 seconds whatever happens).
[[noreturn]] inline void Fatalln(int status,
                                 std::source_location loc = std::source_location::current()) {
  FatallnAt(loc, status);
}
#define AGENT_COMMON_FATALLN(N)                                                                  \
  template <AGENT_LOG_T##N>                                                                      \
  [[noreturn]] inline void Fatalln(int status, AGENT_LOG_P##N,                                   \
                                   std::source_location loc = std::source_location::current()) { \
    FatallnAt(loc, status, AGENT_LOG_V##N);                                                      \
  }
AGENT_COMMON_FATALLN(1)
AGENT_COMMON_FATALLN(2)
AGENT_COMMON_FATALLN(3)
AGENT_COMMON_FATALLN(4)
AGENT_COMMON_FATALLN(5)
AGENT_COMMON_FATALLN(6)
AGENT_COMMON_FATALLN(7)
AGENT_COMMON_FATALLN(8)
AGENT_COMMON_FATALLN(9)
AGENT_COMMON_FATALLN(10)
AGENT_COMMON_FATALLN(11)
AGENT_COMMON_FATALLN(12)
AGENT_COMMON_FATALLN(13)
AGENT_COMMON_FATALLN(14)
AGENT_COMMON_FATALLN(15)
AGENT_COMMON_FATALLN(16)
#undef AGENT_COMMON_FATALLN

}  // namespace agent::common
