// The run sequence: takes the single-instance lock, starts every task of the
// agent under the robust runner, wires the channels between them, runs one
// sniffer per capture device (or one over a capture file) and, when capture
// ends, shuts the tasks down in producer-to-consumer order.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "agent/options.h"
#include "api/checkin.h"
#include "api/client.h"
#include "api/features.h"
#include "core/chan.h"
#include "core/csv.h"
#include "core/task.h"
#include "core/ticker.h"
#include "link/link.h"
#include "query/pipeline.h"
#include "query/query_sample.h"
#include "sniffer/handler.h"
#include "sniffer/sniffer.h"

namespace agent::app {

// The query-event channel (capacity 1024) every decoder sends to; created
// before main runs, closed by the run sequence at shutdown.
query::QueryEventChan& QueryEventChannel();

// Pieces of the agent that arrive later plug in here; each is optional.
struct RunHooks {
  // The profiling hook (`profiling` schedule): runs until `stop` receives or
  // is closed (shutdown), or returns at once with the error of a bad schedule.
  std::function<absl::Status(const std::string& schedule, core::Chan<int>& stop)> profiling;
  // Called once every task is running, just before capture starts (tests use
  // it to fail the run at its most exposed point).
  std::function<void()> before_capture;
};

// The agent's receivers a sniffer is wired to.
struct SnifferChannels {
  sniffer::SynResponseChan* syn_response = nullptr;
  sniffer::ConnectionEventChan* connection_events = nullptr;
  sniffer::TcpConnectionHandlerFactory factory;
};
// The sniffers' options, built once from the agent's.
sniffer::SnifferOptions SnifferOptionsFrom(const Options& o, const AgentIdentity& id,
                                           const SnifferChannels& ch);

using SampleChan = core::Chan<std::shared_ptr<const query::QuerySample>>;

// One run of the agent. Run() calls the Start steps below in order, captures
// until capture ends and then calls Shutdown(). The destructor calls
// Shutdown() too, so a step that throws (any error after the first task has
// started) still stops and joins every task before a channel it uses is
// destroyed.
//
// Lifetimes. Every channel, the sniffers and the query log are members, and
// Shutdown() joins every task before it returns, so nothing a task reads is
// destroyed under it. Within Shutdown() the order matters as well: a channel
// is closed only after every task that sends on it has ended. The samplers
// that feed `stats_` and the packet-statistics tasks that read the sniffers
// are ticker subscribers; the ticker's finish channel closes only once the
// ticker is stopped and every subscriber has unsubscribed, i.e. has left its
// work function. So `stats_` is closed, and the aggregator sender may end,
// only after that finish channel; and the sniffers are destroyed only with
// the object, after every task is joined.
class SnifferAgent {
 public:
  SnifferAgent(const Options& o, const AgentIdentity& id, std::shared_ptr<api::Client> client,
               const config::Config& cfg, bool track_syn_responses,
               sniffer::TcpConnectionHandlerFactory factory, RunHooks hooks = {});
  ~SnifferAgent();
  SnifferAgent(const SnifferAgent&) = delete;
  SnifferAgent& operator=(const SnifferAgent&) = delete;

  // The whole run: every step in order, capture, then Shutdown(). Returns
  // the exit status: 0, or 1 when capture broke off with an error (a capture
  // file that ends inside a record, a device that went away).
  int Run();

  // The steps, in the order Run calls them.
  void TakeInstanceLock();
  void StartTicker();
  void LogStartup();
  void StartSignalHandler();
  void ReportConfig();
  void StartQueryLog();
  void StartProfiling();
  void StartCheckins();
  void StartCompanionLink();
  void StartApiTraffic();
  void StartFeatures();
  void StartFanOut();
  void StartFamilyMetrics();
  void StartDigestTracking();
  void StartStatisticsSampler();
  void StartConnectionEventSamplers();
  void StartMetricOutput();
  // Live capture only, before the device sniffers start.
  void StartWatchdog();
  // Captures until the file ends or the last device's capture ends.
  void RunCapture();

  // Stops capture, closes each channel once its producers have ended, stops
  // the ticker and joins every task. Safe after any prefix of the steps;
  // idempotent.
  void Shutdown();

  // The query log (null unless `query-log` names a file that could be opened).
  core::CsvWriter* query_log() { return query_log_.get(); }

 private:
  SnifferChannels Channels();
  void RunFileCapture();
  void LogFileSummary(const sniffer::TcpConnectionSniffer& sn);
  void StopCompanionLink();
  void RunDeviceCapture();

  const Options& o_;
  const AgentIdentity& id_;
  const std::shared_ptr<api::Client> client_;
  const config::Config& cfg_;
  const bool track_syn_responses_;
  const sniffer::TcpConnectionHandlerFactory factory_;
  const RunHooks hooks_;

  std::shared_ptr<core::Ticker> one_sec_;

  // Query log: the descriptor closes when the object goes, after the writer.
  struct Fd {
    int fd = -1;
    ~Fd();
  };
  Fd query_log_fd_;
  std::unique_ptr<core::CsvWriter> query_log_;

  // Channels, in the order the run creates them.
  query::StatsChan stats_;
  std::unique_ptr<SampleChan> samples_;  // null when sampling is disabled
  core::Chan<int> watchdog_stop_{0};
  core::Chan<int> profiling_stop_{0};
  std::unique_ptr<query::FanOut> fan_;
  core::Chan<uint8_t> dropped_samples_;
  core::Chan<sniffer::ConnectionState> lru_channel_;
  std::unique_ptr<sniffer::SynResponseChan> syn_response_;
  std::shared_ptr<query::LoginEventChan> login_events_;
  // Closed when shutdown begins; the extra device sniffers wait on it.
  core::Chan<int> shutting_down_{0};
  // Closed once every sniffer is open: only then is the API told that the
  // agent started (a capture file or device that cannot be opened ends the
  // start-up before that).
  core::Chan<int> capture_open_{0};

  std::shared_ptr<api::features::Feature> query_metrics_;
  // Live capture: the capture's health, moved by the network watchdog, and
  // the bindings' fingerprint taken before the devices were listed.
  std::shared_ptr<api::checkin::State> pcap_;
  std::string first_fingerprint_;
  std::shared_ptr<api::features::Feature> query_samples_;

  // Tasks Shutdown() joins at a fixed point, each after closing its input.
  core::Task companion_link_;  // the dry run's drain
  std::unique_ptr<link::Link> link_;
  core::Task statistics_sampler_;
  core::Task login_failures_;
  core::Task metric_output_;
  core::Task watchdog_;
  // The other tasks, joined last.
  std::vector<core::Task> tasks_;

  // Sniffers live until the object goes, after every task is joined.
  std::vector<std::unique_ptr<sniffer::TcpConnectionSniffer>> sniffers_;
  // Capture of every device but the last.
  std::vector<core::Task> device_tasks_;

  bool shut_down_ = false;
  bool capture_failed_ = false;  // set by the capture steps, read by Run
};

// Runs the agent until capture ends and the tasks have shut down; returns
// the process's exit status (SnifferAgent::Run). The options are validated
// and read-only; `client` is the API client.
int RunSnifferAgent(const Options& o, const AgentIdentity& id, std::shared_ptr<api::Client> client,
                    const config::Config& cfg, bool track_syn_responses,
                    sniffer::TcpConnectionHandlerFactory factory, const RunHooks& hooks = {});

}  // namespace agent::app
