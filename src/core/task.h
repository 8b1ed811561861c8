// Named tasks: one OS thread each, owned by a Task object that joins it.
//
// A fault that escapes a task's function is an unhandled failure: it is handed
// to the process's unhandled-fault handler, which by default prints it with its
// stack to standard error and ends the process with status 2. The logger
// installs a handler that writes the report through the process log first.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "core/fault.h"

namespace agent::core {

using UnhandledFaultHandler = void (*)(const std::string& task, const FaultInfo& info);
// Replaces the handler; pass nullptr to restore the default. The handler must
// not return normally (it ends the process).
void SetUnhandledFaultHandler(UnhandledFaultHandler h);
[[noreturn]] void ReportUnhandledFault(const std::string& task, const FaultInfo& info);

// Sets the calling thread's name as seen by the OS (cut to 15 characters).
void SetThreadName(const std::string& name);
// The name the calling thread was started with ("main" for the main thread).
const std::string& CurrentTaskName();

class Task {
 public:
  Task() = default;
  Task(std::string name, std::function<void()> fn);
  Task(Task&&) = default;
  Task& operator=(Task&& other);
  ~Task();

  const std::string& name() const { return name_; }
  bool joinable() const { return thread_.joinable(); }
  // Waits for the task's function to return.
  void Join();

 private:
  std::string name_;
  std::thread thread_;
};

// Starts a named task (Go-style); the returned Task joins it when destroyed.
inline Task Go(std::string name, std::function<void()> fn) {
  return Task(std::move(name), std::move(fn));
}

}  // namespace agent::core
