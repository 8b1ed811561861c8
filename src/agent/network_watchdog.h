// How the run sequence starts the network watchdog: its timing (the minute
// may be shortened for tests of the whole binary), the restart notification
// it calls before an inactivity exit, and the task itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/checkin.h"
#include "api/client.h"
#include "core/chan.h"
#include "core/task.h"
#include "sniffer/watchdog.h"

namespace agent::app {

// The environment variable that shortens the watchdog's minute, and its
// bounds: a supervisor must not be able to make the agent spin or stall.
inline constexpr char kWatchdogMinuteEnv[] = "__TW_WATCHDOG_MINUTE";

// The watchdog's timing: the default, or with the minute taken from
// __TW_WATCHDOG_MINUTE (a duration between 100ms and 1h; the exit delays
// shrink in proportion). An unusable value is logged and ignored.
sniffer::WatchdogEnv WatchdogTimingFromEnvironment();

// The restart notification: outside dry run, posts the "No TCP Captured"
// event, marks `pcap` as in error with the event's id (empty when posting
// failed) and checks in at once.
std::function<void()> RestartNotification(bool dry_run, std::shared_ptr<api::Client> client,
                                          uint64_t host, std::string name, int minutes,
                                          std::shared_ptr<api::checkin::State> pcap);

// Starts the watchdog on a task of its own: `capture_device` the requested
// device ("" for every device), `binding` the binding text as the user gave
// it. `stop` must outlive the task; closing it ends the watchdog.
core::Task StartNetworkWatchdog(const std::string& capture_device, const std::string& binding,
                                bool ipv6, core::Chan<int>& stop,
                                std::shared_ptr<api::checkin::State> pcap,
                                std::function<void()> restart, sniffer::WatchdogEnv env);

}  // namespace agent::app
