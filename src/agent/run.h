// The run sequence: takes the single-instance lock, starts every task of the
// agent under the robust runner, wires the channels between them, runs one
// sniffer per capture device (or one over a capture file) and, when capture
// ends, shuts the tasks down in producer-to-consumer order.
#pragma once

#include <memory>
#include <string>

#include "agent/options.h"
#include "api/client.h"
#include "query/pipeline.h"
#include "sniffer/handler.h"

namespace agent::app {

// The query-event channel (capacity 1024) every decoder sends to; created
// before main runs, closed by the run sequence at shutdown.
query::QueryEventChan& QueryEventChannel();

// Pieces of the agent that arrive later plug in here; each is optional.
struct RunHooks {
  // The profiling hook (`profiling` schedule): returns its result text.
  std::function<absl::Status(const std::string& schedule)> profiling;
};

// Runs the agent until capture ends and the tasks have shut down. The
// options are validated and read-only; `client` is the API client.
void RunSnifferAgent(const Options& o, const AgentIdentity& id,
                     std::shared_ptr<api::Client> client, const config::Config& cfg,
                     bool track_syn_responses, sniffer::TcpConnectionHandlerFactory factory,
                     const RunHooks& hooks = {});

}  // namespace agent::app
