// Faults: the agent's one exception type, for broken invariants and states a
// task cannot recover from. A fault records the stack where it was raised so
// that the boundary that catches it (task runner, capture loop, connection
// task, main) can report where it came from.
#pragma once

#include <stdexcept>
#include <string>

namespace agent {

class Fault : public std::runtime_error {
 public:
  explicit Fault(const std::string& message);
  // Wraps a value that is not a Fault (another exception caught at a boundary).
  Fault(const std::string& message, std::string stack);

  // Stack trace of the raising thread, one frame per line.
  const std::string& stack() const { return stack_; }
  // errno at the time the fault was raised.
  int saved_errno() const { return errno_; }

 private:
  std::string stack_;
  int errno_;
};

// Stack trace of the calling thread as text, skipping `skip` innermost frames.
std::string CurrentStack(int skip = 0);

// The message and, when known, the stack of an exception caught with catch (...).
struct FaultInfo {
  std::string message;
  std::string stack;
};
FaultInfo DescribeException(std::exception_ptr e);

}  // namespace agent
