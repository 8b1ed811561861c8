// Client for the AWS Systems Manager Parameter Store: lists the parameters
// under a path (GetParametersByPath, one page per call, decryption of secure
// values on request), signing each request with AWS Signature Version 4.
// Region, credentials and endpoint come from the standard AWS environment
// variables and shared files (AwsSettings::Resolve). A client serves one call
// at a time; make one per thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"

namespace agent::config {

struct Parameter {
  std::string name;
  std::string value;
  std::string type;  // "String", "StringList" or "SecureString"
};

struct ParametersPage {
  std::vector<Parameter> parameters;
  std::string next_token;  // empty on the last page
};

// What the configuration framework needs from a parameter store.
class ParameterStore {
 public:
  virtual ~ParameterStore() = default;
  // One page of the parameters directly under `path` (no recursion).
  virtual absl::StatusOr<ParametersPage> GetParametersByPath(const std::string& path,
                                                             bool with_decryption,
                                                             const std::string& next_token) = 0;
};

// Looks up one environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
// Lookup over a list of "KEY=value" entries (the later entry wins).
EnvLookup EnvLookupFrom(const std::vector<std::string>& environ);

struct AwsSettings {
  std::string region;
  std::string access_key_id;
  std::string secret_access_key;  // never logged or put in an error text
  std::string session_token;      // likewise
  std::string endpoint;           // "https://ssm.REGION.amazonaws.com" unless overridden
  long timeout_ms = 30000;        // whole request, connection included

  // Region from AWS_REGION, AWS_DEFAULT_REGION or the profile's "region" in the
  // shared config file; credentials from AWS_ACCESS_KEY_ID /
  // AWS_SECRET_ACCESS_KEY / AWS_SESSION_TOKEN or the profile in the shared
  // credentials file (then the config file). The profile is AWS_PROFILE or
  // "default"; the files are AWS_SHARED_CREDENTIALS_FILE / AWS_CONFIG_FILE or
  // ~/.aws/credentials and ~/.aws/config. The endpoint is AWS_ENDPOINT_URL_SSM,
  // else AWS_ENDPOINT_URL, else the regional one. Fails, saying what is
  // missing, when there is no region or no credentials.
  static absl::StatusOr<AwsSettings> Resolve(const EnvLookup& env);
};

class SsmClient final : public ParameterStore {
 public:
  static absl::StatusOr<std::unique_ptr<SsmClient>> Create(AwsSettings settings);
  ~SsmClient() override;

  absl::StatusOr<ParametersPage> GetParametersByPath(const std::string& path, bool with_decryption,
                                                     const std::string& next_token) override;

 private:
  explicit SsmClient(AwsSettings settings);
  AwsSettings settings_;
  void* curl_ = nullptr;  // CURL*, reused for keep-alive across pages
};

}  // namespace agent::config
