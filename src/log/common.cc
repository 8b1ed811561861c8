#include "log/common.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/fault.h"
#include "log/log.h"

namespace agent::common {
namespace detail {

void StartExitGuard(int status) { log::StartExitGuard(status); }

void Exit(int status) { log::ExitProcess(status); }

}  // namespace detail

void logFatal(int /*depth*/, std::string_view text, std::source_location loc) {
  if (log::Level() < log::FATAL) return;
  log::WriteLineWithPid("FATAL", text, loc);
}

void CatchPanic(std::exception_ptr e, std::source_location loc) {
  if (!e) return;
  detail::StartExitGuard(kPanicExitStatus);
  FaultInfo info = DescribeException(e);
  // A fault brings the stack where it was raised; for anything else the
  // catching frame is what is left.
  std::string stack = info.stack.empty() ? CurrentStack(1) : info.stack;
  logFatal(2, core::Sprintln("PANIC:", info.message, stack), loc);
  detail::Exit(kPanicExitStatus);
}

void CatchPanic(std::source_location loc) { CatchPanic(std::current_exception(), loc); }

int RunMain(const std::function<int()>& body) {
  try {
    return body();
  } catch (...) {
    CatchPanic(std::current_exception());
  }
  return kPanicExitStatus;  // not reached
}

}  // namespace agent::common
