// What an Elasticsearch answer says about its request: the error, the
// documents examined and changed, the failed shards. Read by a streaming scan
// of a possibly cut body, skipping the subtrees that cannot matter (the hits
// themselves). Pure function: thread-safe, never throws.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "es/endpoint.h"

namespace agent::es {

struct ResponseSummary {
  // "" on success. For status >= 400: the top-level error.type, else the type
  // of error.root_cause[0], else "http_<status>". For a 2xx _bulk answer with
  // "errors":true: the error.type of the first failed item, or
  // kBulkItemError when that item lies beyond the kept bytes. For a 2xx
  // _msearch answer: the error.type of the first failed search it holds.
  std::string error;
  // hits.total (a number or {"value":N}) of search-like answers, summed over
  // _msearch responses; "count" of _count; "total" of by-query answers.
  // SQL and ES|QL answers carry no total: the number of whole rows ("rows" /
  // "values") in the kept prefix, so a lower bound when the body was cut;
  // an ES|QL answer's "documents_found" when it has one.
  uint64_t examined = 0;
  // Documents created, updated or deleted: bulk items whose result says so,
  // the "created"+"updated"+"deleted" totals of by-query and reindex answers,
  // 1 for a single-document write whose result says so.
  uint64_t affected = 0;
  // _shards.failed, summed over _msearch responses.
  uint32_t failed_shards = 0;
};

inline constexpr std::string_view kBulkItemError = "bulk_item_error";

// body = the kept prefix of the (inflated) answer body; body_complete =
// whether it is all of it.
ResponseSummary SummarizeResponse(const Endpoint& ep, int status, std::string_view body,
                                  bool body_complete);

// Whether the summary of any answer body that starts with `prefix` is the
// summary of prefix alone (for any status): its scan stopped before the bytes
// ran out, at an error, at the end of the value or past everything it reads
// (the hits of a single search). The rest of such a body need not be kept.
bool SummaryIsSettled(const Endpoint& ep, std::string_view prefix);

}  // namespace agent::es
