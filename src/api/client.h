// The client of the service's HTTP API: one request per call (never a
// retry), bearer token, gzip-compressed JSON bodies, redirects refused,
// JSON answers, a dry-run mode and counts of requests and bytes sent.
//
// A Client is shared by every task: calls may run at once from any thread;
// the statistics have their own lock and no lock is held while a request is
// in flight. Configuration fields (Headers, readOnly, Log, ...) are set
// once during start-up, before tasks use the client.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "absl/status/status.h"
#include "core/mutex.h"
#include "core/ts.h"
#include "log/log.h"
#include "net/http.h"
#include "nlohmann/json.hpp"

namespace agent::api {

// The version the User-Agent header names.
inline constexpr char kClientVersion[] = "v0.2.4";
inline constexpr char kProductToken[] = "tw-api-client";

// The API base (the `api-uri` option); requests go to base + "/v2" + path.
void SetBaseURL(std::string uri);
std::string BaseURL();

// --- records -----------------------------------------------------------------

struct AgentTaskStatus {
  std::string Name;
  std::string Status;
  std::string Event;
  core::Ts Ts = 0;
};

struct AgentStatus {
  int64_t Pid = 0;
  std::string Version;
  core::Ts Started = 0;
  std::string Sha;
  core::Ts Ts = 0;
  std::vector<AgentTaskStatus> Tasks;
};

struct AgentFeature {
  std::string Name;
  std::string Description;
  std::string State;
  std::string Severity;
  std::string StateExtra;
  std::map<std::string, std::string> Attributes;  // omitted when empty
  core::Ts Ts = 0;
  // Field names and values, for logs.
  std::string GoString() const;
};

struct ConfigElem {
  std::string Value;
  std::string Source;      // omitted when empty
  bool Sensitive = false;  // omitted when false
};

struct ConfigData {
  std::map<std::string, ConfigElem> Elems;
};

struct Event {
  core::Ts Start = 0;
  std::string UUID;
  uint64_t Host = 0;
  std::string Type;
  std::string Category;  // omitted when empty
  std::string Group;
  std::string Metric;
  double Duration = 0;
  std::string Level;
  double Score = 0;
  uint64_t Digest = 0;  // as a decimal string
  std::string Message;
  std::string Meta;
  std::string Action;     // omitted when empty
  uint32_t Alert = 0;     // omitted when 0
  bool Internal = false;  // omitted when false
  bool Resolved = false;  // omitted when false
};

struct Query {
  uint64_t Id = 0;  // as a decimal string
  core::Ts Created = 0;
  std::string Type;
  std::string Digest;
};

void to_json(nlohmann::json& j, const AgentTaskStatus& v);
void to_json(nlohmann::json& j, const AgentStatus& v);
void to_json(nlohmann::json& j, const AgentFeature& v);
void to_json(nlohmann::json& j, const ConfigElem& v);
void to_json(nlohmann::json& j, const ConfigData& v);
void to_json(nlohmann::json& j, const Event& v);
void to_json(nlohmann::json& j, const Query& v);

// --- calls -------------------------------------------------------------------

// The HTTP answer of a call.
struct ApiResponse {
  int StatusCode = 0;
  std::string Status;  // "404 Not Found"
  net::Headers Header;
  std::string Body;
};

// What every call returns: an error (OK on success) and the answer when
// there was one (also with an HTTP status error).
struct Result {
  absl::Status err;
  std::optional<ApiResponse> response;
  bool ok() const { return err.ok(); }
};

// A body given as bytes with its content type.
struct Stream {
  std::string data;
  std::string content_type;
  bool gzipIt = false;
};

using Body = std::variant<std::monostate, Stream, nlohmann::json>;

class Client;

struct AgentsService {
  Client* client;
  Result CheckIn(uint64_t host, std::string_view name, const AgentStatus& status);
  Result PublishFeatures(uint64_t host, std::string_view name,
                         const std::vector<AgentFeature>& features);
  // The agent's configuration (option name -> value) goes to *config.
  Result GetConfig(uint64_t host, std::string_view name,
                   std::map<std::string, std::string>* config);
  Result ReportConfig(uint64_t host, std::string_view name,
                      const std::map<std::string, ConfigElem>& config);
  Result SendProfile(uint64_t host, std::string_view name, std::string_view kind,
                     std::string_view bytes);
};

struct EventsService {
  Client* client;
  Result Create(Event e);
};

struct QueriesService {
  Client* client;
  Result BulkCreate(const std::vector<Query>& queries);
};

struct Stats {
  uint64_t requests = 0;
  uint64_t bytes = 0;
  std::map<std::string, uint64_t> bytes_by_segment;
};

class Client {
 public:
  // Use NewClient.
  explicit Client(std::string token);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one request: path is relative to the API base, params (may be
  // null) become the query string, a non-null answer receives the decoded
  // JSON answer. The HTTP client's time-out (60 s) covers the whole call.
  Result makeRequest(std::string_view method, std::string_view path,
                     const std::map<std::string, std::string>* params, Body body,
                     nlohmann::json* answer);

  Stats GetStats() const;

  net::HttpClient http;
  std::map<std::string, std::string> Headers;
  AgentsService Agents{this};
  EventsService Events{this};
  QueriesService Queries{this};
  // The agent always compresses; tests turn it off to see the plain body.
  bool gzipEnabled = true;
  bool readOnly = false;
  const log::Logger* Log = nullptr;

 private:
  std::string token_;
  mutable core::Mutex stats_mu_;
  std::map<std::string, uint64_t> bytes_sent_ ABSL_GUARDED_BY(stats_mu_);
  uint64_t request_count_ ABSL_GUARDED_BY(stats_mu_) = 0;
};

// Makes a client for the token and adds it to the process-wide list.
std::shared_ptr<Client> NewClient(std::string token);
// Sums over every client made by NewClient.
Stats GetStats();

// The process-wide client of the agent (set at start-up).
void SetDefaultClient(std::shared_ptr<Client> c);
std::shared_ptr<Client> DefaultClient();

// gzip of the bytes at a level (-1: the compressor's default).
absl::StatusOr<std::string> Gzip(std::string_view data, int level);

// The first path segment bytes are counted under ("_" when none).
std::string PathSegment(std::string_view path);

}  // namespace agent::api
