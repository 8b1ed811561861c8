/*
 * Runs each named function on its own thread and turns an exception that escapes it into a report
 * that ends the process. The handler is one atomic pointer shared by all threads, while the task
 * name is kept per thread.
 */
#include "core/task.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace agent::core {
namespace {

std::atomic<UnhandledFaultHandler> g_handler{nullptr};

thread_local std::string t_task_name = "main";

[[noreturn]] void DefaultHandler(const std::string& task, const FaultInfo& info) {
  std::string text = "panic: " + info.message + " [task " + task + "]\n\n" + info.stack + "\n";
  ssize_t unused = ::write(2, text.data(), text.size());
  (void)unused;
  // Ends at once, without running static destructors or exit handlers while other threads may
  // still be working.
  std::_Exit(2);
}

}  // namespace

void SetUnhandledFaultHandler(UnhandledFaultHandler h) { g_handler.store(h); }

void ReportUnhandledFault(const std::string& task, const FaultInfo& info) {
  UnhandledFaultHandler h = g_handler.load();
  if (h != nullptr) h(task, info);
  // Reached when no handler is set or the handler returned, so this function never returns.
  DefaultHandler(task, info);
}

void SetThreadName(const std::string& name) {
  std::string cut = name.substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
}

const std::string& CurrentTaskName() { return t_task_name; }

Task::Task(std::string name, std::function<void()> fn) : name_(std::move(name)) {
  // The thread holds its own copy of the name and no pointer to the Task, which may therefore be
  // moved while the function runs.
  thread_ = std::thread([name = name_, fn = std::move(fn)]() {
    t_task_name = name;
    SetThreadName(name);
    try {
      fn();
    } catch (...) {
      ReportUnhandledFault(name, DescribeException(std::current_exception()));
    }
  });
}

Task& Task::operator=(Task&& other) {
  if (this != &other) {
    // Assigning over a std::thread that is still joinable would terminate the process.
    Join();
    name_ = std::move(other.name_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

Task::~Task() { Join(); }

void Task::Join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace agent::core
