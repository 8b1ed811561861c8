// Entry point of tw-es-query: fixes the agent's names and version, registers
// every option, reads all sources and validates them, then runs the agent.
#include <string>
#include <vector>

#include "agent/build_info.h"
#include "agent/options.h"
#if AGENT_WITH_PROFILER
#include "agent/profiling.h"
#endif
#include "agent/run.h"
#include "api/client.h"
#include "api/setup.h"
#include "capture/pcap_handle.h"
#include "config/config.h"
#include "core/uptime.h"
#include "es/es_connection_state.h"
#include "log/common.h"
#include "log/log.h"
#include "net/http.h"
#include "platform/privileges.h"
#include "platform/signals.h"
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
  id.library_versions = [] {
    return agent::capture::LibraryVersion() + "\n" + agent::net::CurlVersion() + "\n" +
           agent::net::OpenSslVersion() + "\n";
  };
  id.commit = std::string(agent::app::BuildCommit());
  id.build_info = [head = id.name + " " + id.version + "\ncommit: " + id.commit +
                          "\nbuilt: " + std::string(agent::app::BuildDate()) + "\n",
                   versions = id.library_versions] {
    std::string info = head + versions();
    // --build-version adds its own line end.
    info.pop_back();
    return info;
  };
  return id;
}

}  // namespace

int main(int argc, char** argv) {
  // Termination signals are taken by the signal task only: block them before
  // any thread starts, so every thread inherits the mask.
  agent::platform::BlockTerminationSignals();
  // Signals are honoured from the first moment, also while a configuration
  // file (which may be a FIFO) is read or the configuration is fetched; the
  // run sends the shutdown event once it can.
  agent::platform::StartSignalTask([](int sig) {
    const AgentIdentity id = Identity();
    agent::platform::ExitOnSignal(sig, id.name, id.version, nullptr);
  });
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

    agent::core::StartUptime();
    agent::app::RunHooks hooks;
#if AGENT_WITH_PROFILER
    hooks.profiling = [name = id.name](const std::string& spec,
                                       agent::core::Chan<int>& stop) -> absl::Status {
      std::shared_ptr<agent::api::Client> client = agent::api::DefaultClient();
      if (!client) return absl::FailedPreconditionError("prof: no API client");
      return agent::app::prof::Profile(*client, options.host_id, name, spec, stop);
    };
#endif
    const int status = agent::app::RunSnifferAgent(
        options, id, agent::api::DefaultClient(), cfg, /*track_syn_responses=*/false,
        agent::es::NewEsHandlerFactory(&agent::app::QueryEventChannel(), options.es_decode_queries),
        hooks);
    // Tasks that outlive the shutdown order (none in a normal end) must not
    // hold the process: leave without running static destructors.
    agent::log::ExitProcess(status);
    return 0;
  });
}
