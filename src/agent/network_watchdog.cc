/*
 * Builds what the network watchdog needs and starts it on a task of its own. The timing comes from
 * an environment variable or the defaults, and the restart callback reports an inactivity restart
 * as an API event and through the check-in state. StartNetworkWatchdog takes both ready made, so
 * its caller builds them first.
 */
#include "agent/network_watchdog.h"

#include <chrono>
#include <cstdlib>
#include <utility>
#include <vector>

#include "config/value.h"
#include "core/format.h"
#include "core/ids.h"
#include "core/ts.h"
#include "log/log.h"

namespace agent::app {

sniffer::WatchdogEnv WatchdogTimingFromEnvironment() {
  const char* v = std::getenv(kWatchdogMinuteEnv);
  if (v == nullptr || *v == '\0') return sniffer::WatchdogEnv{};
  absl::StatusOr<std::chrono::nanoseconds> d = config::ParseDuration(v);
  // The bounds themselves pass: 100ms and 1h are used, 99ms and 61m give the default timing. The
  // status is tested first because a failed result has no value to read.
  if (!d.ok() || *d < std::chrono::milliseconds(100) || *d > std::chrono::hours(1)) {
    log::Warnf("%s=%q ignored: want a duration from 100ms to 1h", kWatchdogMinuteEnv, v);
    return sniffer::WatchdogEnv{};
  }
  log::Printf("network watchdog checks every %v (%s)", core::FormatDuration(*d),
              kWatchdogMinuteEnv);
  return sniffer::ScaledWatchdogTiming(*d);
}

std::function<void()> RestartNotification(bool dry_run, std::shared_ptr<api::Client> client,
                                          uint64_t host, std::string name, int minutes,
                                          std::shared_ptr<api::checkin::State> pcap) {
  // Captures copies, so the callback can run after the caller's variables are gone; the shared
  // pointers keep the client and the state alive.
  return [=] {
    if (dry_run) return;
    api::Event ev;
    ev.Start = core::Now();
    ev.UUID = core::Rand();
    ev.Host = host;
    ev.Type = "No TCP Captured";
    ev.Level = "info";
    ev.Message = core::Sprintf("%s has not sniffed traffic for the past %d minutes; restarting",
                               name, minutes);
    bool sent = false;
    if (client) {
      api::Result r = client->Events.Create(ev);
      sent = r.ok();
      if (!sent) log::Warnf("could not send %s event: %v", ev.Type, r.err);
    }
    // The state is marked before Send, so the check-in comes after the change. With no client,
    // `sent` stays false and the id is empty.
    if (pcap) pcap->Error(sent ? ev.UUID : "");
    api::checkin::Send(host);
  };
}

core::Task StartNetworkWatchdog(const std::string& capture_device, const std::string& binding,
                                bool ipv6, core::Chan<int>& stop,
                                std::shared_ptr<api::checkin::State> pcap,
                                std::function<void()> restart, sniffer::WatchdogEnv env) {
  std::vector<std::string> devices;
  if (!capture_device.empty()) devices.push_back(capture_device);
  sniffer::WatchdogCheckin checkin;
  // Without a state both callbacks stay empty.
  if (pcap) {
    checkin.Ok = [pcap] { pcap->Ok(); };
    checkin.Error = [pcap](std::string_view t) { pcap->Error(t); };
  }
  // The task runs on after this function returns, so it holds everything by value except `stop`.
  return core::Go("NetworkWatchdog",
                  [devices = std::move(devices), binding, ipv6, &stop, checkin = std::move(checkin),
                   restart = std::move(restart), env = std::move(env)] {
                    sniffer::Watchdog(devices, binding, ipv6, stop, checkin, restart, env);
                  });
}

}  // namespace agent::app
