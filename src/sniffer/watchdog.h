// The network watchdog: runs beside the sniffers of a live capture and, once
// a minute, checks that the server's bindings still resolve to the same
// devices and endpoints and that the sniffers still see traffic in both
// directions. When the bindings change, stay unresolvable for fifteen checks,
// or no two-way traffic has been seen for 61 minutes, it breaks every capture
// loop and schedules the process's exit with status 0, so that the
// supervisor starts a fresh agent that captures with the new settings.
//
// Threading: Watchdog runs on a task of its own. It shares only the activity
// flags of the sniffers (atomic), the sniffer registry (through
// nukeAllSniffers, under the sniffer lock) and the check-in callbacks, which
// must be thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/chan.h"
#include "core/clock.h"

namespace agent::sniffer {

// Where the watchdog reports the capture's health (the "Pcap" check-in).
struct WatchdogCheckin {
  std::function<void()> Ok;
  std::function<void(std::string_view)> Error;
};

// How the watchdog meets time and the process. The defaults are the real
// ones; tests replace them to drive the minute by hand and to see the exit
// without ending the test process.
struct WatchdogEnv {
  // One value per check. Null: a ticker of `period` made by the watchdog,
  // stopped when it schedules the exit.
  core::Chan<core::WallTime>* ticks = nullptr;
  core::Duration period = std::chrono::minutes(1);
  // Exit delays after a stop request and after a detected change.
  core::Duration stop_exit_delay = std::chrono::seconds(10);
  core::Duration change_exit_delay = std::chrono::seconds(20);
  // The current binding fingerprint. Null: computeCurrentBindings.
  std::function<std::string()> fingerprint;
  // The fingerprint to start from, when the caller took it before it listed
  // the capture devices: a change between that listing and the watchdog's
  // start is then seen at the first check instead of never.
  std::optional<std::string> initial_fingerprint;
  // Arranges for the process to exit with status 0 after the delay (a zero
  // delay: now). Null: ScheduleProcessExit.
  std::function<void(core::Duration)> schedule_exit;
  // Breaks every capture loop. Null: nukeAllSniffers.
  std::function<void()> nuke;
  // Test-and-clear of the activity flags. Null: the sniffers' flags.
  std::function<bool()> take_server_activity;
  std::function<bool()> take_client_activity;
};

// Checks that a binding text may tolerate being unresolvable before the
// watchdog gives up: 14 checks pass quietly, the 15th ends the process.
inline constexpr int kUnresolvableChecks = 15;
// Minutes without two-way traffic after which the agent is restarted.
inline constexpr uint32_t kInactiveMinutes = 61;

// Runs the watchdog until it has scheduled the process's exit (stop channel
// fired or closed, or a change detected and the stop channel then fired) or
// its tick channel is closed. `devices` are the requested capture devices
// (empty: every device), `binding` the binding text as the user gave it.
// With `restart` set the watchdog also tests activity, reports it to
// `checkin` and calls `restart` before an inactivity exit; without it, the
// check-in is never touched. Never throws: a fault ends the watchdog, and
// the process at once when an exit was already scheduled.
void Watchdog(const std::vector<std::string>& devices, std::string_view binding, bool ipv6,
              core::Chan<int>& stop, const WatchdogCheckin& checkin,
              const std::function<void()>& restart, const WatchdogEnv& env = {});

// Ends the process with status 0 after `delay` (at once for zero), from a
// thread of its own that nothing waits for. Later calls add further timers;
// the first to fire ends the process.
void ScheduleProcessExit(core::Duration delay);

// The default timing with the minute replaced by `minute` and the exit
// delays shrunk in the same proportion (tests of the whole binary).
WatchdogEnv ScaledWatchdogTiming(core::Duration minute);

}  // namespace agent::sniffer
