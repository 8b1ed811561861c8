/*
 * Installs one process-wide API client that the other two functions work through, so
 * CreateApiClient has to run first: without a client FetchConfig returns a failed-precondition
 * error and SetReadOnly does nothing.
 */
#include "api/setup.h"

#include "log/log.h"

namespace agent::api {

std::shared_ptr<Client> CreateApiClient(std::string_view api_uri, std::string token) {
  SetBaseURL(std::string(api_uri));
  auto client = NewClient(std::move(token));
  // Static because the client is given its address and outlives this call.
  static const log::Logger kProcessLogger;
  client->Log = &kProcessLogger;
  SetDefaultClient(client);
  return client;
}

absl::StatusOr<std::map<std::string, std::string>> FetchConfig(uint64_t host,
                                                               std::string_view agent_name) {
  std::shared_ptr<Client> client = DefaultClient();
  if (client == nullptr) return absl::FailedPreconditionError("no API client");
  std::map<std::string, std::string> config;
  Result r = client->Agents.GetConfig(host, agent_name, &config);
  if (!r.ok()) return r.err;
  return config;
}

void SetReadOnly(bool read_only) {
  if (auto client = DefaultClient()) client->readOnly = read_only;
}

}  // namespace agent::api
