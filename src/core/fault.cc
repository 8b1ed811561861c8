/*
 * Captures call stacks as text and turns a caught exception into a message with its stack, if it
 * carries one.
 */
#include "core/fault.h"

#include <boost/stacktrace.hpp>
#include <cerrno>
#include <exception>
#include <sstream>

namespace agent {

Fault::Fault(const std::string& message)
    : std::runtime_error(message), stack_(CurrentStack(1)), errno_(errno) {}

Fault::Fault(const std::string& message, std::string stack)
    : std::runtime_error(message), stack_(std::move(stack)), errno_(errno) {}

std::string CurrentStack(int skip) {
  std::ostringstream os;
  // The extra 1 leaves out this function's own frame; at most 64 frames are kept.
  os << boost::stacktrace::stacktrace(static_cast<size_t>(skip) + 1, 64);
  return os.str();
}

FaultInfo DescribeException(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const Fault& f) {
    return {f.what(), f.stack()};
  } catch (const std::exception& ex) {
    return {ex.what(), ""};
  } catch (...) {
    return {"unknown exception", ""};
  }
}

}  // namespace agent
