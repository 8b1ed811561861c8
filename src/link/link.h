// The self-healing link to the companion agent: it keeps one connection up,
// runs a set of link functions on it at the same time, starts them all again
// on a new connection when one of them asks for it, and stops on request.
//
// Tasks: the link body (started by the runner, by default under the robust
// runner), a watcher, and one task per link function per connection. The
// body and the watcher are owned by the Link object; the function tasks by
// the body, which joins them before each new connection and before it ends.
// One mutex guards the current connection, its restart signal and the
// function list; it is held while the body closes and dials (at most the
// dial time-out), never while anyone waits for a task.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/chan.h"
#include "core/mutex.h"
#include "core/task.h"
#include "link/records.h"
#include "link/transport.h"

namespace agent::link {

// What a link function answers when it returns.
enum CommFuncExitcode : uint8_t {
  kCommRestart = 0,  // close this connection; start every function again on a new one
  kCommDone = 1,     // drop this function; the others go on
  kCommExit = 2,     // close the connection and end the link
};

// A signal that any number of parties may close, once in effect.
class CloseOnce {
 public:
  explicit CloseOnce(std::string name) : name_(std::move(name)) {}
  void Close() {
    if (exiting_.fetch_add(1, std::memory_order_acq_rel) == 0) ch_.Close();
  }
  bool Closed() const { return exiting_.load(std::memory_order_acquire) != 0; }
  // Closed when the signal is; select on it to wait.
  core::Chan<core::Empty>& Ch() { return ch_; }
  const std::string& name() const { return name_; }

 private:
  const std::string name_;
  std::atomic<uint32_t> exiting_{0};
  core::Chan<core::Empty> ch_{0};
};

// A link function: runs on one connection until it returns; `restart` is
// closed when the connection is being torn down.
using CommFunc = std::function<CommFuncExitcode(Conn& conn, CloseOnce& restart)>;

struct NamedCommFunc {
  std::string name;  // its task's name
  CommFunc fn;
};

// Starts the link body as a task (the default: core::GoRobust).
using TaskRunner = std::function<core::Task(std::string name, std::function<void()> body)>;

struct LinkOptions {
  std::string address;  // the socket path
  std::string checkin;  // check-in name of the link; empty for none
  // true: dial the address; false: listen on it and serve one connection at
  // a time, a new one replacing the previous (the companion's side).
  bool active = true;
  std::vector<NamedCommFunc> funcs;
  TaskRunner runner;
  // The pace of reconnection; tests shorten it.
  Duration dial_timeout = std::chrono::milliseconds(100);
  Duration retry_delay = std::chrono::milliseconds(250);
  int warn_every = 240;  // dial failures per "error dialing connection:" warning
};

class Link {
 public:
  ~Link();  // requests the exit and joins every task
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Send on, or close, to end the link.
  core::Chan<core::Empty>& exit_request() { return *exit_request_; }
  // Closed when the link has ended and every function has returned.
  core::Chan<core::Empty>& completed() { return *completed_; }

  // Closes the exit request unless it is closed already.
  void RequestExit() { exit_request_->CloseIfOpen(); }
  // Waits until the link has ended or the deadline passes; true when ended.
  bool WaitCompleted(std::chrono::steady_clock::time_point deadline);
  // Whether a connection is up now.
  bool Connected() const;
  // Connections made so far.
  uint64_t connections() const { return connections_.load(); }
  uint64_t dial_failures() const { return dial_failures_.load(); }

 private:
  friend std::unique_ptr<Link> ConnectAgents(LinkOptions options);
  explicit Link(LinkOptions options);

  void Body();
  void ActiveLoop();
  void PassiveLoop();
  void Watch();
  void WaitFunctions();
  void StartFunctions(const std::shared_ptr<Conn>& conn);

  LinkOptions opt_;
  std::shared_ptr<core::Chan<core::Empty>> exit_request_;
  std::shared_ptr<core::Chan<core::Empty>> completed_;
  CloseOnce exit_{"intActive"};

  mutable core::Mutex mu_;
  std::shared_ptr<Conn> conn_ ABSL_GUARDED_BY(mu_);
  std::shared_ptr<CloseOnce> restart_ ABSL_GUARDED_BY(mu_);
  std::vector<bool> dropped_ ABSL_GUARDED_BY(mu_);  // per function: returned "done"

  // The running functions (a wait group) and their tasks.
  core::Mutex wg_mu_;
  core::CondVar wg_cv_;
  int running_ ABSL_GUARDED_BY(wg_mu_) = 0;
  std::vector<core::Task> fn_tasks_ ABSL_GUARDED_BY(wg_mu_);

  std::atomic<uint64_t> connections_{0};
  std::atomic<uint64_t> dial_failures_{0};
  std::unique_ptr<Listener> listener_;  // the listening form's; set before the watcher runs
  core::Task watcher_;
  core::Task body_;
};

// Starts the link and returns at once. With no functions it completes at
// once and starts nothing. The listening form's listen errors are fatal.
std::unique_ptr<Link> ConnectAgents(LinkOptions options);

// --- The agent's link to its companion ------------------------------------

using SampleChan = core::Chan<std::shared_ptr<const QuerySample>>;
using DataSink = core::Chan<std::shared_ptr<const MetricAgentData>>;

// The sample forwarder: writes each sample from `samples` onto the
// connection as a typed stream. Returns restart on the restart signal or a
// write error, exit when `samples` is closed and drained. A sample whose
// write failed is kept in *pending and goes out first on the next
// connection (the companion cannot have read all of it).
CommFuncExitcode ForwardSamples(SampleChan& samples, std::shared_ptr<const QuerySample>* pending,
                                Conn& conn, CloseOnce& restart);

// The server-data reader: reads MetricAgentData records until the stream
// ends or breaks (then restart). Records of a non-zero type go to `sink`
// when one is given, without waiting: a full sink drops the record.
CommFuncExitcode CollectServerVars(DataSink* sink, Conn& conn, CloseOnce& restart);

struct MetricsLinkOptions {
  SampleChan* samples = nullptr;  // none: the reader alone
  std::string run_dir;
  uint64_t host_id = 0;
  std::string metrics_agent = "tw-es-metrics";
  DataSink* sink = nullptr;
  LinkOptions pace;  // only the pace fields and the runner are used
};

// <run-dir>/<metrics agent>_<host id>/ipc
std::string MetricsSocketPath(const std::string& run_dir, const std::string& agent, uint64_t host);

// The link to the companion with its two functions, check-in
// "connectToMetrics".
std::unique_ptr<Link> ConnectToMetrics(const MetricsLinkOptions& o);

}  // namespace agent::link
