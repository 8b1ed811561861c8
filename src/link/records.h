// The records the agent exchanges with its companion over the link: the
// companion's data records it reads, and the query samples it writes (the
// sample record is shared with the statistics sampler, so it lives in query).
#pragma once

#include <cstdint>
#include <string>

#include "query/query_sample.h"

namespace agent::link {

// One record from the companion. Type 0 marks a record with nothing for this
// agent (a keep-alive or a record for another consumer).
struct MetricAgentData {
  uint8_t Type = 0;
  std::string Name;
  std::string Value;

  friend bool operator==(const MetricAgentData&, const MetricAgentData&) = default;
};

using query::ExplainError;
using query::QuerySample;
using query::RuleResult;

}  // namespace agent::link
