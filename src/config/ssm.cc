#include "config/ssm.h"

#include <cctype>
#include <fstream>
#include <map>

#include "core/format.h"
#include "net/lazy_libs.h"
#include "nlohmann/json.hpp"

namespace agent::config {
namespace {

// Answers of GetParametersByPath are a few kilobytes; anything far larger is
// not a parameter page and is refused rather than buffered.
constexpr size_t kMaxResponseBytes = 16 << 20;

// Narrows the half-open range [b, e) from both ends, so an all-blank text ends with b == e and
// yields an empty string. The casts are needed because std::isspace is undefined for negative char
// values.
std::string Trim(std::string_view s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

using IniSection = std::map<std::string, std::string>;

// Reads the section named `section` of an AWS shared file; empty when the
// file or the section is missing.
IniSection ReadIniSection(const std::string& path, const std::string& section) {
  IniSection out;
  std::ifstream in(path);
  if (!in) return out;
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    std::string t = Trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t.front() == '[' && t.back() == ']') {
      // True only while the lines belong to the wanted section: "[profile dev]" compares as
      // "profile dev". A section that occurs twice is merged, the later value of a key winning.
      inside = Trim(std::string_view(t).substr(1, t.size() - 2)) == section;
      continue;
    }
    if (!inside) continue;
    // Splitting at the first "=" keeps values that contain "=" themselves whole: "k = ab==" gives
    // "ab==".
    size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    out[Trim(std::string_view(t).substr(0, eq))] = Trim(std::string_view(t).substr(eq + 1));
  }
  return out;
}

// The region becomes part of the host name and of the colon-separated signing scope, so a "/", "."
// or ":" in it would change the meaning of either. Only 1 to 64 lower-case letters, digits and
// hyphens pass.
bool ValidRegion(const std::string& r) {
  if (r.empty() || r.size() > 64) return false;
  for (char c : r) {
    if (!(std::islower(static_cast<unsigned char>(c)) ||
          std::isdigit(static_cast<unsigned char>(c)) || c == '-')) {
      return false;
    }
  }
  return true;
}

size_t CollectBody(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  size_t len = size * n;
  if (body->size() + len > kMaxResponseBytes) return 0;  // makes curl fail the transfer
  body->append(data, len);
  return len;
}

struct SlistFree {
  const net::curl::Lib* lib;
  void operator()(curl_slist* l) const { lib->slist_free_all(l); }
};

}  // namespace

// The returned function owns its own map, so it stays valid after `environ` is gone. Entries split
// at the first "=" ("A=b=c" gives A the value "b=c"), and an entry without one is skipped.
// std::less<> lets the lookup take a string_view without building a string.
EnvLookup EnvLookupFrom(const std::vector<std::string>& environ) {
  std::map<std::string, std::string, std::less<>> vars;
  for (const std::string& e : environ) {
    size_t eq = e.find('=');
    if (eq == std::string::npos) continue;
    vars[e.substr(0, eq)] = e.substr(eq + 1);
  }
  return [vars = std::move(vars)](std::string_view key) -> std::optional<std::string> {
    auto it = vars.find(key);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

absl::StatusOr<AwsSettings> AwsSettings::Resolve(const EnvLookup& env) {
  // Folds "not set" and "set to nothing" into an empty string, so an empty variable falls through
  // to the next source just as a missing one does.
  auto get = [&](std::string_view key) {
    std::optional<std::string> v = env(key);
    return v ? *v : std::string();
  };
  const std::string home = get("HOME");
  std::string credentials_file = get("AWS_SHARED_CREDENTIALS_FILE");
  if (credentials_file.empty() && !home.empty()) credentials_file = home + "/.aws/credentials";
  std::string config_file = get("AWS_CONFIG_FILE");
  if (config_file.empty() && !home.empty()) config_file = home + "/.aws/config";
  std::string profile = get("AWS_PROFILE");
  if (profile.empty()) profile = "default";

  IniSection creds =
      credentials_file.empty() ? IniSection{} : ReadIniSection(credentials_file, profile);
  IniSection conf;
  if (!config_file.empty()) {
    // The two files name their sections differently: profile dev is "[dev]" in the credentials
    // file but "[profile dev]" in the config file. Only "default" is written the same in both.
    conf = ReadIniSection(config_file, profile == "default" ? "default" : "profile " + profile);
  }

  AwsSettings s;
  s.region = get("AWS_REGION");
  if (s.region.empty()) s.region = get("AWS_DEFAULT_REGION");
  if (s.region.empty()) s.region = conf["region"];
  if (s.region.empty()) {
    return absl::FailedPreconditionError(
        "no AWS region: set AWS_REGION or a region in the shared config file");
  }
  if (!ValidRegion(s.region)) {
    return absl::InvalidArgumentError("AWS region " + core::Quote(s.region) + " is not valid");
  }

  s.access_key_id = get("AWS_ACCESS_KEY_ID");
  s.secret_access_key = get("AWS_SECRET_ACCESS_KEY");
  // Key id, secret and session token must come from one source, since a token is valid only with
  // its own key pair. An environment with just one of the two keys is therefore overridden by the
  // first file section that has both; if no section has, the check below fails.
  if (!s.access_key_id.empty() && !s.secret_access_key.empty()) {
    s.session_token = get("AWS_SESSION_TOKEN");
  } else {
    for (IniSection* sec : {&creds, &conf}) {
      if (!(*sec)["aws_access_key_id"].empty() && !(*sec)["aws_secret_access_key"].empty()) {
        s.access_key_id = (*sec)["aws_access_key_id"];
        s.secret_access_key = (*sec)["aws_secret_access_key"];
        s.session_token = (*sec)["aws_session_token"];
        break;
      }
    }
  }
  if (s.access_key_id.empty() || s.secret_access_key.empty()) {
    return absl::FailedPreconditionError(
        "no AWS credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY or profile " +
        core::Quote(profile) + " in the shared credentials file");
  }

  s.endpoint = get("AWS_ENDPOINT_URL_SSM");
  if (s.endpoint.empty()) s.endpoint = get("AWS_ENDPOINT_URL");
  if (s.endpoint.empty()) {
    s.endpoint = "https://ssm." + s.region + ".amazonaws.com";
    if (s.region.rfind("cn-", 0) == 0) s.endpoint += ".cn";
  }
  while (!s.endpoint.empty() && s.endpoint.back() == '/') s.endpoint.pop_back();
  return s;
}

SsmClient::SsmClient(AwsSettings settings) : settings_(std::move(settings)) {}

SsmClient::~SsmClient() {
  if (curl_ != nullptr) (*net::curl::Load())->easy_cleanup(static_cast<CURL*>(curl_));
}

absl::StatusOr<std::unique_ptr<SsmClient>> SsmClient::Create(AwsSettings settings) {
  if (settings.endpoint.rfind("http://", 0) != 0 && settings.endpoint.rfind("https://", 0) != 0) {
    return absl::InvalidArgumentError("parameter store endpoint must be an http or https URL");
  }
  absl::StatusOr<const net::curl::Lib*> lib = net::curl::Load();
  if (!lib.ok()) return lib.status();
  std::unique_ptr<SsmClient> c(new SsmClient(std::move(settings)));
  c->curl_ = (*lib)->easy_init();
  if (c->curl_ == nullptr) return absl::InternalError("cannot create an HTTP handle");
  return c;
}

absl::StatusOr<ParametersPage> SsmClient::GetParametersByPath(const std::string& path,
                                                              bool with_decryption,
                                                              const std::string& next_token) {
  nlohmann::json req = {{"Path", path}, {"Recursive", false}, {"WithDecryption", with_decryption}};
  if (!next_token.empty()) req["NextToken"] = next_token;
  const std::string body = req.dump();

  // The handle exists, so the library is loaded.
  const net::curl::Lib& lib = **net::curl::Load();
  CURL* c = static_cast<CURL*>(curl_);
  lib.easy_reset(c);
  auto set = [&lib, c](CURLoption option, auto value) { net::curl::Setopt(lib, c, option, value); };
  std::unique_ptr<curl_slist, SlistFree> headers(nullptr, SlistFree{&lib});
  auto add_header = [&](const std::string& h) {
    headers.reset(lib.slist_append(headers.release(), h.c_str()));
  };
  add_header("Content-Type: application/x-amz-json-1.1");
  add_header("X-Amz-Target: AmazonSSM.GetParametersByPath");
  if (!settings_.session_token.empty()) {
    add_header("X-Amz-Security-Token: " + settings_.session_token);
  }
  if (!headers) return absl::ResourceExhaustedError("out of memory building request headers");

  std::string response;
  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::string url = settings_.endpoint + "/";
  const std::string sigv4 = "aws:amz:" + settings_.region + ":ssm";
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_POST, 1L);
  set(CURLOPT_POSTFIELDS, body.c_str());
  set(CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_AWS_SIGV4, sigv4.c_str());
  set(CURLOPT_USERNAME, settings_.access_key_id.c_str());
  set(CURLOPT_PASSWORD, settings_.secret_access_key.c_str());
  set(CURLOPT_TIMEOUT_MS, settings_.timeout_ms);
  set(CURLOPT_WRITEFUNCTION, &CollectBody);
  set(CURLOPT_WRITEDATA, &response);
  set(CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = lib.easy_perform(c);
  // The handle keeps pointers to the credentials: clear them now.
  set(CURLOPT_USERNAME, nullptr);
  set(CURLOPT_PASSWORD, nullptr);
  set(CURLOPT_HTTPHEADER, nullptr);
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] != '\0' ? errbuf : lib.easy_strerror(rc);
    return absl::UnavailableError("GetParametersByPath " + settings_.endpoint + ": " + why);
  }
  long status = 0;
  lib.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);

  nlohmann::json doc = nlohmann::json::parse(response, nullptr, /*allow_exceptions=*/false);
  if (status != 200) {
    std::string kind;
    std::string message;
    if (doc.is_object()) {
      if (auto t = doc.find("__type"); t != doc.end() && t->is_string()) {
        kind = t->get<std::string>();
        if (size_t hash = kind.rfind('#'); hash != std::string::npos) kind.erase(0, hash + 1);
      }
      for (const char* key : {"message", "Message"}) {
        if (auto m = doc.find(key); m != doc.end() && m->is_string())
          message = m->get<std::string>();
      }
    }
    std::string text = core::Sprintf("GetParametersByPath: HTTP status %d", status);
    if (!kind.empty()) text += ": " + kind;
    if (!message.empty()) text += ": " + message;
    if (status == 400 || status == 403) return absl::PermissionDeniedError(text);
    return absl::UnavailableError(text);
  }
  if (!doc.is_object()) {
    return absl::DataLossError("GetParametersByPath: the answer is not a JSON object");
  }
  ParametersPage page;
  if (auto ps = doc.find("Parameters"); ps != doc.end()) {
    if (!ps->is_array())
      return absl::DataLossError("GetParametersByPath: Parameters is not a list");
    for (const auto& p : *ps) {
      if (!p.is_object()) continue;
      Parameter out;
      if (auto n = p.find("Name"); n != p.end() && n->is_string()) out.name = n->get<std::string>();
      if (auto v = p.find("Value"); v != p.end() && v->is_string())
        out.value = v->get<std::string>();
      if (auto t = p.find("Type"); t != p.end() && t->is_string()) out.type = t->get<std::string>();
      if (!out.name.empty()) page.parameters.push_back(std::move(out));
    }
  }
  if (auto t = doc.find("NextToken"); t != doc.end() && t->is_string()) {
    page.next_token = t->get<std::string>();
  }
  return page;
}

}  // namespace agent::config
