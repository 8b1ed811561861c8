// Start-up of the API side of the agent: the process-wide client made from
// `api-uri` and `api-token`, the configuration fetched from the API, and the
// dry-run switch. Called once during option validation, before tasks start.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "api/client.h"

namespace agent::api {

// Sets the API base, makes the client (logging through the process logger)
// and installs it as the process-wide client.
std::shared_ptr<Client> CreateApiClient(std::string_view api_uri, std::string token);

// This agent's configuration from the API (option name -> value). The error
// never carries the token.
absl::StatusOr<std::map<std::string, std::string>> FetchConfig(uint64_t host,
                                                               std::string_view agent_name);

// Dry run: writes to the API are answered without being sent.
void SetReadOnly(bool read_only);

}  // namespace agent::api
