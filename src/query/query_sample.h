// QuerySample: one full-text query sample as the statistics sampler builds it
// and the companion link sends it. The field order is the order on the wire
// (the typed record stream numbers fields by position), so new fields go last.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace agent::query {

// A sample rule that failed; carried for the companion, never set here.
struct RuleResult {
  std::string Id;
  std::string Message;

  friend bool operator==(const RuleResult&, const RuleResult&) = default;
};

// Why a plan could not be explained; carried for the companion, never set here.
struct ExplainError {
  int64_t Code = 0;
  std::string CodeStr;
  std::string Message;

  friend bool operator==(const ExplainError&, const ExplainError&) = default;
};

struct QuerySample {
  uint64_t Query = 0;  // query family id
  std::string Database;
  std::string User;
  std::string Origin;
  std::string ApplicationName;
  uint64_t Host = 0;
  uint32_t Ts = 0;     // Unix seconds of the query's start
  double Latency = 0;  // seconds
  std::string Text;    // bytes, possibly cut
  bool Truncated = false;
  std::string SampleError;
  uint32_t SampleWarnings = 0;
  // Field 12, the plan, is never produced by this agent and has no member;
  // the wire numbering skips it.
  std::vector<RuleResult> FailedRules;
  std::optional<ExplainError> Explain;  // wire name "ExplainError"
  std::string ConnectionId;
  std::map<std::string, std::string> Internal;  // values are bytes
  std::string TextEmptyReason;

  friend bool operator==(const QuerySample&, const QuerySample&) = default;
};

}  // namespace agent::query
