/*
 * Turns running request and byte counters into one telemetry sample per tick. GetApiTraffic waits
 * for a tick, reads the counters, has its TrafficSampler build the sample, sends it and then
 * reports OK. The sampler remembers the previous counters to derive the increases.
 */
#include "api/traffic.h"

namespace agent::api {

TrafficSampler::TrafficSampler(uint64_t host, std::string_view agent_name)
    : host_(host), prefix_("agents." + core::ScrubMetricNameComponent(agent_name) + ".api.") {}

core::Sample TrafficSampler::OnTick(core::Ts t, const Stats& stats) {
  core::Sample s;
  s.Host = host_;
  s.Timestamp = t;
  s.Set(prefix_ + "total.req_count", static_cast<double>(stats.requests), core::kTypeTotal);
  s.Set(prefix_ + "total.bytes_sent", static_cast<double>(stats.bytes), core::kTypeTotal);
  // Byte counts of 1000 and then 1500 give a total of 1500 and an increase of 500; the first tick
  // counts from 0. The test also keeps the unsigned subtraction from wrapping should a counter
  // drop.
  if (stats.bytes > last_bytes_) {
    s.Set("agents.all.api.total.bytes_sent", static_cast<double>(stats.bytes - last_bytes_),
          core::kTypeCount);
  }
  if (stats.requests > last_requests_) {
    s.Set("agents.all.api.total.req_count", static_cast<double>(stats.requests - last_requests_),
          core::kTypeCount);
  }
  for (const auto& [segment, bytes] : stats.bytes_by_segment) {
    s.Set(prefix_ + core::ScrubMetricNameComponent(segment) + ".bytes_sent",
          static_cast<double>(bytes), core::kTypeTotal);
  }
  last_bytes_ = stats.bytes;
  last_requests_ = stats.requests;
  return s;
}

void GetApiTraffic(core::Chan<core::Sample>& samples, uint64_t host, std::string_view agent_name,
                   core::Chan<core::WallTime>& ticks, checkin::State* state,
                   std::function<Stats()> stats) {
  if (!stats) stats = [] { return GetStats(); };
  TrafficSampler sampler(host, agent_name);
  for (;;) {
    auto tick = ticks.Recv();
    if (!tick) return;
    core::Ts t = static_cast<core::Ts>(
        std::chrono::duration_cast<std::chrono::seconds>(tick->time_since_epoch()).count());
    samples.Send(sampler.OnTick(t, stats()));
    if (state != nullptr) state->Ok();
  }
}

}  // namespace agent::api
