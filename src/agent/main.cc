// Entry point of tw-es-query: fixes the agent's names and version, registers
// every option, reads all sources and validates them.
#include <string>
#include <vector>

#include "agent/options.h"
#include "api/setup.h"
#include "api/setup.h"
#include "config/config.h"
#include "log/common.h"
#include "log/log.h"
#include "net/http.h"
#include "net/http.h"
#include "platform/privileges.h"
#include "sniffer/devices.h"

namespace {

using agent::app::AgentIdentity;

AgentIdentity Identity() {
  AgentIdentity id;
  id.name = "tw-es-query";
  id.version = "1.7.914";
  id.config_files = "/etc/tarnwick/tw-es-query.conf,/etc/tarnwick/global.conf";
  id.env_prefix = "TW";
  id.metrics_agent_name = "tw-es-metrics";
  id.metric_label = "tw_es_query";
  id.db_kind = "es";
  id.report_incomplete_payload = true;
  return id;
}

}  // namespace

int main(int argc, char** argv) {
  return agent::common::RunMain([&] {
    const AgentIdentity id = Identity();
    // Option values live for the whole process; tasks read them until exit.
    static agent::config::Config cfg;
    static agent::app::Options options;
    cfg.SetProcessArgs(std::vector<std::string>(argv + 1, argv + argc));

    agent::app::ValidationSteps steps;
    steps.has_capture_privileges = [] {
      return agent::platform::CurrentProcessHasPrivileges(agent::platform::kPrivilegeElevatedAdmin);
    };
    steps.create_api_client = [](const agent::app::Options& o) {
      agent::api::CreateApiClient(o.api_uri, o.api_token);
    };
    steps.setup_network = [](const agent::app::Options& o) {
      return agent::net::NetSetup(o.proxy_uri, o.override_os_certs, o.skip_certs);
    };
    steps.fetch_config = [&id](const agent::app::Options& o) {
      return agent::api::FetchConfig(o.host_id, id.name);
    };
    steps.set_api_read_only = agent::api::SetReadOnly;
    steps.sniffable_device_ips = agent::sniffer::SniffableDeviceIPs;
    // Steps 7-9 and 12 of validation: the API client, the network set-up
    // and the configuration fetched from the API.
    steps.create_api_client = [](const agent::app::Options& o) {
      agent::api::CreateApiClient(o.api_uri, o.api_token);
    };
    steps.setup_network = [](const agent::app::Options& o) {
      return agent::net::NetSetup(o.proxy_uri, o.override_os_certs, o.skip_certs);
    };
    steps.fetch_config = [name = id.name](const agent::app::Options& o) {
      return agent::api::FetchConfig(o.host_id, name);
    };
    steps.set_api_read_only = [](bool read_only) { agent::api::SetReadOnly(read_only); };
    agent::app::ConfigInit(cfg, options, id, steps);

    agent::log::Printf("%s version %s: options valid for host %d, binding %s; ready", id.name,
                       id.version, options.host_id, options.binding);
    return 0;
  });
}
