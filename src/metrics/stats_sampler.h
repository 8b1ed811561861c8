// The statistics sampler: for every query event it registers the query's
// digest with the API digest queue, writes newly queued queries to the query
// log, runs the sample filter chain, builds full-text query samples for the
// companion agent and reports each decision as a SampleDigestState.
//
// Runs as one task; it shares the digest queue (which locks itself) and the
// query-log writer (which locks itself; another task flushes it).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/chan.h"
#include "core/clock.h"
#include "core/csv.h"
#include "query/filter.h"
#include "query/pipeline.h"
#include "query/query_sample.h"

namespace agent::metrics {

using SampleChan = core::Chan<std::shared_ptr<const query::QuerySample>>;

// Offers a query (id and digest text) to the digest queue; returns its
// status: 1 queued as new, 2 already known or not queueable, 3 queue full.
using QueueDigestFunc = std::function<uint8_t(uint64_t id, std::string_view digest)>;

struct StatsSamplerOptions {
  uint64_t host_id = 0;
  bool dry_run = false;
  // Longest sample text kept, ordinary and important (option validation
  // keeps both in 1..63488).
  int64_t max_sample_length = 4096;
  int64_t max_important_sample_length = 16384;
  const core::Clock* clock = core::SystemClock::Get();
};

// A point in time as the query log writes it: local date, time with the
// fraction of the second (trailing zeros dropped, none when whole), zone
// offset and zone name: "2017-07-14 02:40:00.5 +0000 UTC".
std::string QueryLogTime(core::WallTime t);

// Runs until `events` (the fan-out's second channel) closes. `query_log` may be null (no
// `query-log`), `samples` is null with `disable-sampling`, `dropped` may be
// null. Sends on `dropped` wait for room; offers on `samples` never wait.
void SampleStats(query::QueryEventChan& events, const QueueDigestFunc& queue,
                 core::CsvWriter* query_log, query::FilterChain& chain, SampleChan* samples,
                 core::Chan<uint8_t>* dropped, const StatsSamplerOptions& opts);

}  // namespace agent::metrics
