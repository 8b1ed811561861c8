// The Elasticsearch request model: which REST API a request calls, whether it
// reads or changes data, which index expression it targets and the shape of
// its path with every value taken out. One table (endpoint.cc) holds every
// known endpoint. Pure functions over bounded input: thread-safe, never throw.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace agent::es {

// How a request body of this endpoint is read for its digest.
enum class BodyKind : uint8_t {
  kNone,       // the endpoint takes no body (one sent anyway is read as JSON)
  kJson,       // one JSON document
  kNdjson,     // newline-delimited JSON: _bulk, _msearch
  kQueryText,  // JSON whose top-level "query" is query text: _sql, _eql, _query (ES|QL)
};

struct Endpoint {
  // API name as the REST specification spells it ("search", "bulk",
  // "indices.create", "cat.indices"...); kUnknownApi for anything else.
  // Static text (the endpoint table's).
  std::string_view api;
  // false: a read (Action "query"); true: a write or administration ("execute").
  bool execute = false;
  // Target index expression as written in the path, percent-decoded ("a,b",
  // "logs-*"); "" when the endpoint has none. Control bytes and broken UTF-8
  // become '?'; at most kMaxIndexLen bytes.
  std::string index;
  // The path with digit runs of index names folded to "?" and every id or
  // other value replaced by "?", e.g. "/logs-?/_doc/?". No query string.
  std::string path_template;
  // A scroll, point-in-time or async-result continuation of an earlier request.
  bool cursor = false;
  // Security endpoints (users, API keys, passwords, tokens, and anything else
  // under _security) and secure settings: the body must never be kept.
  bool redact_body = false;
  BodyKind body = BodyKind::kNone;
};

inline constexpr std::string_view kUnknownApi = "unknown";
// Index expressions longer than this are cut (names are at most 255 bytes;
// this leaves room for a few in a comma list).
inline constexpr size_t kMaxIndexLen = 512;

// Classifies a request from its method ("GET", ...) and its raw target (path
// plus "?query"; an absolute-form "http://host/path" is accepted too).
// Unknown endpoints get api kUnknownApi, a template that keeps only "_"
// segments (digits folded) and execute = the method is not GET/HEAD/OPTIONS.
Endpoint ClassifyEndpoint(std::string_view method, std::string_view target);
// The same into *ep, reusing its buffers.
void ClassifyEndpoint(std::string_view method, std::string_view target, Endpoint* ep);

// Whether a request body makes the request a continuation that its path
// alone does not show: an SQL query carrying a "cursor", or a search carrying
// both "pit" and "search_after" (the next page of a point-in-time search).
// Reads only top-level keys of the (possibly cut) body.
bool IsContinuationBody(const Endpoint& ep, std::string_view body);

// Replaces every run of ASCII digits by one "?" ("logs-2026.12.15" ->
// "logs-?.?.?"), the way index names appear in templates and digests.
std::string FoldDigits(std::string_view s);
void AppendFoldedDigits(std::string_view s, std::string* out);

}  // namespace agent::es
