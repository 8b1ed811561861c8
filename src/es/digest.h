// The digest of an Elasticsearch request: the normalised text that names its
// family, and its 64-bit query id. Pure functions over bounded input:
// thread-safe, never throw, tolerate a body cut anywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "es/endpoint.h"

namespace agent::es {

struct Digest {
  std::string text;
  // The body was cut, or the text reached its bound.
  bool truncated = false;
  // The body makes the request a continuation (IsContinuationBody), found
  // while its shape is written.
  bool continuation = false;
};

// Builds, in this order:
//   method " " path template ["?" sorted distinct query-parameter names joined by "&"]
//   [" " body part]
// where the body part is
//   - JSON bodies: the shape, keys in order and every literal "?"
//     ({"query":{"match":{"title":?}},"size":?}); equal neighbours in an array
//     collapse into one ([1,2,3] -> [?]);
//   - _sql/_eql/_query bodies: the shape, with the top-level "query" string
//     replaced by the query text whose literals (strings, numbers, true/false)
//     are "?", comments dropped, white space collapsed, comma lists of
//     literals collapsed to one "?", and digit runs in quoted identifiers
//     folded as in index names;
//   - _bulk/_msearch: the distinct operation kinds and their targets in order
//     of appearance, "index(logs-?) delete(logs-?)"; targets fold digits;
//   - nothing for endpoints whose body is redacted, nor for the documents of
//     index, create and update (data, not a request shape).
// No value from the path, the query string or the body ever appears. A body
// that is not JSON gives the body part "?". `body` is what the decoder kept
// (already inflated); body_complete = false when it was cut, which makes the
// digest truncated. The text is at most max_len bytes (cut on a UTF-8
// boundary, truncated set).
Digest MakeDigest(std::string_view method, std::string_view target, const Endpoint& ep,
                  std::string_view body, bool body_complete, size_t max_len = 4096);

// MakeDigest's result in a buffer of the calling thread's: text stays valid
// until the thread's next MakeDigestView or MakeDigest call.
struct DigestView {
  std::string_view text;
  bool truncated = false;
  bool continuation = false;
};
DigestView MakeDigestView(std::string_view method, std::string_view target, const Endpoint& ep,
                          std::string_view body, bool body_complete, size_t max_len = 4096);

// The query id of a digest: CRC-64/XZ (ECMA-182 polynomial, reflected,
// initial value and final XOR all ones; check value of "123456789" is
// 0x995DC9BBDF1939FA) of the digest's bytes, or 1 when that CRC is 0, since 0
// means "unknown". A published, table-defined function, so any run, host or
// version (or another language) computes the same id from the same digest;
// it costs about one table look-up per byte, unlike a cryptographic hash,
// and collisions between families only merge their metrics.
uint64_t QueryIdOf(std::string_view digest);

}  // namespace agent::es
