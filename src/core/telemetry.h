// Telemetry samples: what every producing task puts on the stats channel once
// per tick, and the observations the aggregator sender turns them into.
// Samples are built by one task and handed over whole (by value).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/ts.h"

namespace agent::core {

// Specimen types (one ASCII letter on the wire).
inline constexpr char kTypeCount = 'c';     // an amount within the sample's second
inline constexpr char kTypeTotal = 'd';     // a running total since the producer started
inline constexpr char kTypeLevel = 'g';     // a current level or average
inline constexpr char kTypeTimeSpan = 't';  // a duration in nanoseconds

struct Specimen {
  std::string Name;
  double Value = 0;
  char Type = kTypeLevel;
};

struct Observation {
  uint64_t Host = 0;
  std::string Name;
  double Value = 0;
  char Type = kTypeLevel;
  Ts Timestamp = 0;
  double Rate = 0;
};

struct Sample {
  uint64_t Host = 0;
  Ts Timestamp = 0;
  std::unordered_map<std::string, Specimen> Points;

  // Adds or replaces the specimen of that name.
  void Set(std::string_view name, double value, char type) {
    // The key is made once and moved in; only the specimen's own copy of the
    // name is another (a sample of a busy second holds thousands).
    auto it = Points.try_emplace(std::string(name)).first;
    it->second = Specimen{it->first, value, type};
  }
  // One observation per specimen, in no defined order.
  std::vector<Observation> GetObservations() const {
    std::vector<Observation> out;
    out.reserve(Points.size());
    for (const auto& [name, s] : Points) {
      out.push_back(Observation{Host, s.Name, s.Value, s.Type, Timestamp, 0});
    }
    return out;
  }
};

// Makes free text fit to be one dot-separated component of a metric name.
std::string ScrubMetricNameComponent(std::string_view text);
// Replaces every maximal run of ASCII digits by one "?".
std::string DigestNumbers(std::string_view text);

}  // namespace agent::core
