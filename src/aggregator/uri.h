// Choosing the aggregator URI: the first of a list that accepts a probe
// write, tried in order within one shared 4 s retry budget, then the binary
// or text sender on it. Runs as the one aggregator-sender task.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "aggregator/sender.h"
#include "core/chan.h"
#include "core/clock.h"
#include "core/telemetry.h"

namespace agent::aggregator {

// The default `aggr-uri` list.
inline const std::vector<std::string>& DefaultAggregatorUris() {
  static const std::vector<std::string> uris = {"/var/run/tarnwick/tw-aggregator/ipc.gob",
                                                "127.0.0.1:8034"};
  return uris;
}

// One budget for all URIs, measured from the start of the choice.
inline constexpr std::chrono::seconds kUriBudget{4};
inline constexpr std::chrono::milliseconds kUriRetryWait{300};
// The check-in state the choice runs under.
inline constexpr char kSendToAggregatorTask[] = "aggregator.SendToAggregator";

struct ChooserOptions {
  // Measures the shared budget (steady time) and is handed to the sender.
  const core::Clock* clock = core::SystemClock::Get();
  // Waits between tries; null: a real sleep.
  std::function<void(std::chrono::nanoseconds)> sleep;
  // Starts the check-in state of the given name and returns what marks it
  // exited; null: no check-in (the run sequence wires the real one).
  std::function<std::function<void()>(const std::string&)> start_checkin;
  // Pacing ticks for the packet sender (tests); see SenderOptions.
  core::Chan<core::Empty>* ticks = nullptr;
};

// Probes the URIs in order (NewClient("auto", uri) and an empty write) and
// returns the first that works, logging "Ignoring aggregator URI %s: %v" for
// each one given up. An error when none works.
absl::StatusOr<std::string> ChooseAggregatorUri(const std::vector<std::string>& uris,
                                                const ChooserOptions& opts = {});

// Chooses the URI, logs "Using aggregator URI %s" and runs the binary sender
// (binary true) or the text sender on it until `samples` closes. When no URI
// works it logs "No valid aggregator URIs" at fatal level, ending the process.
void SendToAggregator(const std::vector<std::string>& uris, bool binary,
                      const std::string& agent_name, core::Chan<core::Sample>* samples,
                      core::Chan<bool>* done, const ChooserOptions& opts = {});

}  // namespace agent::aggregator
