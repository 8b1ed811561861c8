/*
 * Turns typed calls such as a check-in or an event into HTTP requests and maps the answers to a
 * Result. Each service method builds a path and a JSON value, then hands both to
 * Client::makeRequest, which handles dry run, compression, URL, headers, sending, counting and
 * decoding in that order. The process-wide state is the base URL, the list of clients and the
 * default client, each a function-local static reached under its own mutex. Clients made by
 * NewClient stay in the list, which the free GetStats sums.
 */
#include "api/client.h"

#include <zlib.h>

#include <cstring>

#include "core/format.h"
#include "core/mutex.h"
#include "net/url.h"

namespace agent::api {
namespace {

// Function-local statics are built on first use, so code that runs during static initialisation
// elsewhere can already call in. The mutex has its own accessor because the lock must be held
// before BaseRef is touched; the other two pairs below follow the same pattern.
core::Mutex& BaseMu() {
  static core::Mutex mu;
  return mu;
}
std::string& BaseRef() ABSL_EXCLUSIVE_LOCKS_REQUIRED(BaseMu()) {
  static std::string base = "https://api.tarnwick.com/api";
  return base;
}

core::Mutex& ClientsMu() {
  static core::Mutex mu;
  return mu;
}
std::vector<std::shared_ptr<Client>>& Clients() ABSL_EXCLUSIVE_LOCKS_REQUIRED(ClientsMu()) {
  static std::vector<std::shared_ptr<Client>> clients;
  return clients;
}

core::Mutex& DefaultMu() {
  static core::Mutex mu;
  return mu;
}
std::shared_ptr<Client>& DefaultRef() ABSL_EXCLUSIVE_LOCKS_REQUIRED(DefaultMu()) {
  static std::shared_ptr<Client> c;
  return c;
}

// At most 50 bytes, every byte outside printable ASCII shown as ".".
std::string PayloadPreview(std::string_view body) {
  std::string out(body.substr(0, 50));
  for (char& c : out) {
    // Works whether char is signed or not: a byte such as 0xC3 is negative when signed and caught
    // by the first test, or above 0x7e when unsigned and caught by the second.
    if (c < 0x20 || c > 0x7e) c = '.';
  }
  return out;
}

// Standard Base64 with padding: three input bytes become four characters, so 4 bytes reserve (4 +
// 2) / 3 * 4 = 8. An empty input gives an empty string.
std::string Base64(std::string_view in) {
  static const char kTable[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size rather than i < size - 2, because the unsigned subtraction would wrap
  // for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    // The uint8_t casts keep a byte of 0x80 or more from being sign-extended into the bits of its
    // neighbours.
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kTable[v >> 18];
    out += kTable[(v >> 12) & 63];
    out += kTable[(v >> 6) & 63];
    out += kTable[v & 63];
  }
  // One byte left over: "M" is 0x4D, so v is 0x4D0000, the two indexes are 19 and 16, and the
  // output is "TQ==".
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += kTable[v >> 18];
    out += kTable[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kTable[v >> 18];
    out += kTable[(v >> 12) & 63];
    out += kTable[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string AgentPath(uint64_t host, std::string_view name, std::string_view rest) {
  return core::Sprintf("/hosts/%d/agents/%s%s", host, name, rest);
}

// A JSON object of strings into a map; anything else is an error.
absl::Status DecodeStringMap(const nlohmann::json& j, std::map<std::string, std::string>* out) {
  // A null value counts as an empty object and leaves *out as it was. makeRequest leaves the
  // answer null after a dry run or a zero-length answer, so those calls still succeed.
  if (j.is_null()) return absl::OkStatus();
  if (!j.is_object()) {
    return absl::InvalidArgumentError(
        core::Sprintf("json: cannot unmarshal %s into an object of strings", j.type_name()));
  }
  for (const auto& [k, v] : j.items()) {
    // Entries are stored as the loop goes, so on this error *out already holds the pairs that came
    // before the bad one. Keys already in the map are overwritten, others are kept.
    if (!v.is_string()) {
      return absl::InvalidArgumentError(core::Sprintf(
          "json: cannot unmarshal %s into a string value (key %q)", v.type_name(), k));
    }
    (*out)[k] = v.get<std::string>();
  }
  return absl::OkStatus();
}

}  // namespace

void SetBaseURL(std::string uri) {
  core::MutexLock l(BaseMu());
  BaseRef() = std::move(uri);
}

std::string BaseURL() {
  core::MutexLock l(BaseMu());
  return BaseRef();
}

void to_json(nlohmann::json& j, const AgentTaskStatus& v) {
  j = {{"name", v.Name}, {"status", v.Status}, {"event", v.Event}, {"ts", v.Ts}};
}

void to_json(nlohmann::json& j, const AgentStatus& v) {
  j = {{"pid", v.Pid}, {"version", v.Version}, {"started", v.Started},
       {"sha", v.Sha}, {"ts", v.Ts},           {"tasks", v.Tasks}};
}

void to_json(nlohmann::json& j, const AgentFeature& v) {
  j = {{"name", v.Name},         {"description", v.Description}, {"state", v.State},
       {"severity", v.Severity}, {"extra", v.StateExtra},        {"ts", v.Ts}};
  if (!v.Attributes.empty()) j["attributes"] = v.Attributes;
}

std::string AgentFeature::GoString() const {
  return core::Sprintf(
      "api.AgentFeature{Name:%q, Description:%q, State:%q, Severity:%q, StateExtra:%q, "
      "Attributes:%v, Ts:%d}",
      Name, Description, State, Severity, StateExtra, Attributes, Ts);
}

void to_json(nlohmann::json& j, const ConfigElem& v) {
  j = {{"value", v.Value}};
  if (!v.Source.empty()) j["source"] = v.Source;
  if (v.Sensitive) j["sensitive"] = true;
}

void to_json(nlohmann::json& j, const ConfigData& v) { j = {{"Elems", v.Elems}}; }

// Digest is written as a string because many JSON readers hold numbers as doubles, which lose
// exact integers above 2^53. The optional fields are added afterwards, so that a default value
// leaves no key at all.
void to_json(nlohmann::json& j, const Event& v) {
  j = {{"start", v.Start},       {"uuid", v.UUID},
       {"host", v.Host},         {"type", v.Type},
       {"group", v.Group},       {"metric", v.Metric},
       {"duration", v.Duration}, {"level", v.Level},
       {"score", v.Score},       {"digest", std::to_string(v.Digest)},
       {"message", v.Message},   {"meta", v.Meta}};
  if (!v.Category.empty()) j["category"] = v.Category;
  if (!v.Action.empty()) j["action"] = v.Action;
  if (v.Alert != 0) j["alert"] = v.Alert;
  if (v.Internal) j["internal"] = true;
  if (v.Resolved) j["resolved"] = true;
}

void to_json(nlohmann::json& j, const Query& v) {
  j = {
      {"id", std::to_string(v.Id)}, {"created", v.Created}, {"type", v.Type}, {"digest", v.Digest}};
}

// Compresses in one deflate call, which works because the output buffer is sized from deflateBound
// beforehand. Any negative level selects zlib's default.
absl::StatusOr<std::string> Gzip(std::string_view data, int level) {
  z_stream zs{};
  // Window bits of 15 plus 16 make zlib write a gzip header and trailer instead of its own format,
  // to match the Content-Encoding that makeRequest sends.
  if (deflateInit2(&zs, level < 0 ? Z_DEFAULT_COMPRESSION : level, Z_DEFLATED, 15 + 16, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    return absl::InternalError("gzip: cannot start the compressor");
  }
  std::string out;
  out.resize(deflateBound(&zs, data.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int r = deflate(&zs, Z_FINISH);
  size_t n = zs.total_out;
  deflateEnd(&zs);
  // With Z_FINISH, anything but Z_STREAM_END means the stream is incomplete, so no partial output
  // is returned. deflateEnd has already run, so the failure path frees the compressor too.
  if (r != Z_STREAM_END) return absl::InternalError("gzip: compression failed");
  out.resize(n);
  return out;
}

// Gives the statistics key of a path: "/hosts/7/agents/a/checkin" gives "hosts" and "/events?x=1"
// gives "events". "/" and a path without a leading slash both give "_". Ids further along the path
// therefore do not add keys to the map.
std::string PathSegment(std::string_view path) {
  if (path.empty() || path[0] != '/') return "_";
  path.remove_prefix(1);
  std::string_view seg = path.substr(0, path.find('/'));
  seg = seg.substr(0, seg.find('?'));
  return seg.empty() ? "_" : std::string(seg);
}

Client::Client(std::string token) : http(std::chrono::seconds(60)), token_(std::move(token)) {
  http.CheckRedirect = [](const net::HttpResponse&) {
    return absl::FailedPreconditionError("api-client does not follow HTTP redirects");
  };
  Headers["Accept"] = "application/json";
  Headers["Cache-Control"] = "no-cache, no-store";
  Headers["Pragma"] = "no-cache";
  // Built from token_, since the parameter was moved from in the initialiser list. The header is a
  // copy made once here.
  Headers["Authorization"] = "Bearer " + token_;
  Headers["User-Agent"] = std::string(kProductToken) + "/" + kClientVersion;
}

// Failures before sending (dump or gzip) and failures of http.Do return without a response. An
// HTTP status above 299 or an undecodable answer returns both an error and the response.
Result Client::makeRequest(std::string_view method, std::string_view path,
                           const std::map<std::string, std::string>* params, Body body,
                           nlohmann::json* answer) {
  Result res;
  // 1. Dry run: writes are answered without being sent.
  if (readOnly && method != "GET" && method != "HEAD") {
    ApiResponse r;
    r.StatusCode = 200;
    r.Status = "200 OK";
    res.response = std::move(r);
    return res;
  }

  // 2. Body.
  net::HttpRequest req;
  req.method = std::string(method);
  std::string content_type = "application/json";
  bool compressed = false;
  int64_t bytes_sent = -1;
  if (auto* j = std::get_if<nlohmann::json>(&body)) {
    std::string text;
    try {
      // dump throws when a string is not valid UTF-8; catching it turns bad input into an error
      // Result instead of an exception in the calling task.
      text = j->dump();
    } catch (const std::exception& e) {
      res.err = absl::InvalidArgumentError(e.what());
      return res;
    }
    if (gzipEnabled) {
      // Replacing the variant's content makes the next block pick it up, so JSON and Stream bodies
      // share one compression path. The pointer j is dangling from here on.
      body = Stream{std::move(text), "application/json", true};
    } else {
      req.has_body = true;
      req.body = text + "\n";
      bytes_sent = static_cast<int64_t>(req.body.size());
    }
  }
  if (auto* s = std::get_if<Stream>(&body)) {
    content_type = s->content_type;
    req.has_body = true;
    if (gzipEnabled && s->gzipIt) {
      auto z = Gzip(s->data, -1);
      if (!z.ok()) {
        res.err = z.status();
        return res;
      }
      req.body = std::move(*z);
      compressed = true;
    } else {
      req.body = std::move(s->data);
    }
    bytes_sent = static_cast<int64_t>(req.body.size());
  }

  // 3. URL.
  std::string query;
  if (params != nullptr && !params->empty()) query = "?" + net::EncodeQuery(*params);
  req.url = core::Sprintf("%s/%s%s%s", BaseURL(), "v2", path, query);

  // 4. Headers.
  for (const auto& [k, v] : Headers) req.headers.emplace_back(k, v);
  req.headers.emplace_back("Content-Type", content_type);
  if (compressed) req.headers.emplace_back("Content-Encoding", "gzip");

  // 5-6. Send (the HTTP client's time-out cancels it).
  auto resp = http.Do(req);
  {
    core::MutexLock l(stats_mu_);
    // Counted even when http.Do failed. The byte count is the size after compression; a call
    // without a body has -1 here, which must not reach the unsigned sum.
    ++request_count_;
    if (bytes_sent > 0) bytes_sent_[PathSegment(path)] += static_cast<uint64_t>(bytes_sent);
  }
  if (!resp.ok()) {
    res.err = resp.status();
    return res;
  }
  ApiResponse r;
  r.StatusCode = resp->status_code;
  r.Status = resp->status;
  r.Header = std::move(resp->headers);
  r.Body = std::move(resp->body);
  // Redirect codes count as errors too. Control goes on from here, so an error's JSON body can
  // still be decoded into *answer.
  if (r.StatusCode > 299) {
    res.err = absl::UnavailableError(core::Sprintf("HTTP Status Code: %s [sending %d bytes]",
                                                   r.Status, bytes_sent < 0 ? 0 : bytes_sent));
  }

  // 7. Answer.
  bool decoded = false;
  if (answer != nullptr && resp->content_length != 0 && method != "HEAD") {
    if (r.Body.empty()) {
      // An empty body is an error only when a positive length was announced. The res.err.ok()
      // tests here and below keep an earlier HTTP status error from being replaced by a decoding
      // one.
      if (resp->content_length > 0 && res.err.ok()) res.err = absl::DataLossError("EOF");
    } else {
      decoded = true;
      try {
        *answer = nlohmann::json::parse(r.Body);
      } catch (const std::exception& e) {
        if (res.err.ok()) res.err = absl::InvalidArgumentError(e.what());
      }
    }
  }
  // 8. A payload nobody asked for is worth a warning (never for errors,
  // whose bodies are dropped unread).
  if (res.err.ok() && !decoded && Log != nullptr && !r.Body.empty()) {
    Log->Warnf("%s %s unexpected payload[%d] %q", method, path, r.Body.size(),
               PayloadPreview(r.Body));
  }
  // The move comes last because the checks and the warning above still read r.
  res.response = std::move(r);
  return res;
}

Stats Client::GetStats() const {
  core::MutexLock l(stats_mu_);
  Stats s;
  s.requests = request_count_;
  for (const auto& [k, v] : bytes_sent_) s.bytes += v;
  s.bytes_by_segment = bytes_sent_;
  return s;
}

std::shared_ptr<Client> NewClient(std::string token) {
  auto c = std::make_shared<Client>(std::move(token));
  core::MutexLock l(ClientsMu());
  Clients().push_back(c);
  return c;
}

Stats GetStats() {
  // Lock order is ClientsMu, then each client's stats_mu_. Code holding a stats_mu_ must not call
  // this function or NewClient, or two threads could deadlock.
  core::MutexLock l(ClientsMu());
  Stats total;
  for (const auto& c : Clients()) {
    Stats s = c->GetStats();
    total.requests += s.requests;
    total.bytes += s.bytes;
    for (const auto& [k, v] : s.bytes_by_segment) total.bytes_by_segment[k] += v;
  }
  return total;
}

void SetDefaultClient(std::shared_ptr<Client> c) {
  core::MutexLock l(DefaultMu());
  DefaultRef() = std::move(c);
}

// Returns a shared_ptr copy, so the client stays alive for the caller even if another is set
// meanwhile. It is null until SetDefaultClient has been called.
std::shared_ptr<Client> DefaultClient() {
  core::MutexLock l(DefaultMu());
  return DefaultRef();
}

Result AgentsService::CheckIn(uint64_t host, std::string_view name, const AgentStatus& status) {
  return client->makeRequest("POST", AgentPath(host, name, "/checkin"), nullptr,
                             nlohmann::json(status), nullptr);
}

Result AgentsService::PublishFeatures(uint64_t host, std::string_view name,
                                      const std::vector<AgentFeature>& features) {
  return client->makeRequest("POST", AgentPath(host, name, "/features"), nullptr,
                             nlohmann::json(features), nullptr);
}

Result AgentsService::GetConfig(uint64_t host, std::string_view name,
                                std::map<std::string, std::string>* config) {
  nlohmann::json answer;
  Result r = client->makeRequest("GET", AgentPath(host, name, "/config"), nullptr,
                                 nlohmann::json::object(), &answer);
  // With a null config the answer's shape is not checked. If decoding fails, r carries the error
  // together with the HTTP response.
  if (r.ok() && config != nullptr) r.err = DecodeStringMap(answer, config);
  return r;
}

Result AgentsService::ReportConfig(uint64_t host, std::string_view name,
                                   const std::map<std::string, ConfigElem>& config) {
  std::map<std::string, std::string> params{{"version", "1"}};
  nlohmann::json answer;
  Result r = client->makeRequest("PUT", AgentPath(host, name, "/config/current"), &params,
                                 nlohmann::json(ConfigData{config}), &answer);
  std::map<std::string, std::string> ignored;
  // The returned map is decoded only to check it: an answer that is not an object of strings makes
  // the call fail although the PUT itself succeeded.
  if (r.ok()) r.err = DecodeStringMap(answer, &ignored);
  return r;
}

Result AgentsService::SendProfile(uint64_t host, std::string_view name, std::string_view kind,
                                  std::string_view bytes) {
  // Profile bytes are binary and JSON strings must be valid UTF-8, so they travel as one Base64
  // string; raw bytes could make dump throw in makeRequest.
  return client->makeRequest("POST", AgentPath(host, name, "/profiles/" + std::string(kind)),
                             nullptr, nlohmann::json(Base64(bytes)), nullptr);
}

Result EventsService::Create(Event e) {
  // The event is taken by value, so filling in the default group leaves the caller's copy alone.
  if (e.Group.empty()) e.Group = "system";
  return client->makeRequest("POST", "/events", nullptr, nlohmann::json(e), nullptr);
}

Result QueriesService::BulkCreate(const std::vector<Query>& queries) {
  return client->makeRequest("PUT", "/queries", nullptr, nlohmann::json(queries), nullptr);
}

}  // namespace agent::api
