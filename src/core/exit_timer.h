// The process's exit timer: ends the process at a deadline whatever else is
// stuck. The exit guard of a fatal error and the network watchdog's delayed
// exit use it.
//
// One thread, started at the first ArmExitTimer, waits on a condition for the
// earliest deadline armed so far and then runs that deadline's action, which
// must end the process (std::_Exit or the like). The thread and its state
// belong to the process and are never destroyed, so the thread cannot outlive
// anything it uses; nothing joins it because it only ever ends by ending the
// process. Thread-safe.
#pragma once

#include <functional>

#include "core/clock.h"

namespace agent::core {

// Runs `action` once `delay` has passed, unless an earlier deadline is armed
// (then that one's action runs); a later deadline changes nothing.
void ArmExitTimer(Duration delay, std::function<void()> action);

}  // namespace agent::core
