// GetApiTraffic: the task that turns the API clients' request and byte
// counts into telemetry samples once a second.
// Runs as one task; reads the counts through GetStats (thread-safe).
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "api/checkin.h"
#include "api/client.h"
#include "core/chan.h"
#include "core/clock.h"
#include "core/telemetry.h"

namespace agent::api {

// The sample for one tick: totals so far, amounts since the previous tick
// (only when they grew) and bytes by path segment.
class TrafficSampler {
 public:
  TrafficSampler(uint64_t host, std::string_view agent_name);
  core::Sample OnTick(core::Ts t, const Stats& stats);

 private:
  uint64_t host_;
  std::string prefix_;
  uint64_t last_requests_ = 0;
  uint64_t last_bytes_ = 0;
};

// Until the tick channel closes: one sample per tick onto `samples`, and the
// check-in state marked OK. `stats` defaults to the process-wide GetStats.
void GetApiTraffic(core::Chan<core::Sample>& samples, uint64_t host, std::string_view agent_name,
                   core::Chan<core::WallTime>& ticks, checkin::State* state,
                   std::function<Stats()> stats = nullptr);

}  // namespace agent::api
