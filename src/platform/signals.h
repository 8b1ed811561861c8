// Termination signals (SIGINT, SIGTERM). main blocks them before any thread
// starts, so every thread inherits the mask and only the signal task, waiting
// in sigwait, ever receives them.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "absl/status/status.h"

namespace agent::platform {

// Blocks SIGINT and SIGTERM in the calling thread; call first thing in main.
void BlockTerminationSignals();

// The signal's text form: "interrupt", "terminated", or "signal N".
std::string SignalText(int sig);

// Calls cb with every termination signal received; runs for the life of the
// process. A second call raises the fault "HandleStandardSignals called twice".
void HandleStandardSignals(const std::function<void(int)>& cb);

// Starts the process's signal task, once (later calls do nothing): from then
// on every termination signal calls the current action. Call it right after
// BlockTerminationSignals, so that a signal is honoured from the first moment
// (also while the configuration is read or fetched).
void StartSignalTask(std::function<void(int)> action);
// Replaces the action of the signal task.
void SetSignalAction(std::function<void(int)> action);

// Sends the shutdown event and blocks until it is sent or has failed.
using ShutdownEventSender = std::function<absl::Status(const std::string& text)>;

// What the agent does on a termination signal: sends the shutdown event
// "<name> <version> stopped: signal received (<signal>)", waits for it at most
// `wait` (5.5 s), logs "<name> version <version> exiting on <signal>
// [event:sent]" ("[event:failed]" when sending failed, "[event:timeout]" when
// it took too long, "[event:none]" without a sender) and exits with status 0.
[[noreturn]] void ExitOnSignal(int sig, const std::string& name, const std::string& version,
                               const ShutdownEventSender& send,
                               std::chrono::milliseconds wait = std::chrono::milliseconds(5500));

}  // namespace agent::platform
