/*
 * Runs the link as a body task that connects or accepts, a watcher that turns an exit request into
 * teardown, and one task per function and connection. The body starts the functions on a
 * connection; when one asks for a restart, the shutdown makes its siblings return and the body
 * moves on to the next connection. The exit signal exit_ ties the tasks together: it is closed
 * first, and resources are torn down after it. Where both mutexes are held, mu_ is taken before
 * wg_mu_. The end of the file supplies the two companion functions and wires them up.
 */
#include "link/link.h"

#include <sys/un.h>

#include <algorithm>
#include <utility>

#include "api/checkin.h"
#include "core/fault.h"
#include "core/format.h"
#include "core/mutex.h"
#include "core/robust.h"
#include "link/gob.h"
#include "log/log.h"

namespace agent::link {

using std::chrono::steady_clock;

std::unique_ptr<Link> ConnectAgents(LinkOptions options) {
  std::unique_ptr<Link> l(new Link(std::move(options)));
  if (l->opt_.funcs.empty()) {
    l->completed_->Close();
    return l;
  }
  {
    core::MutexLock lk(l->mu_);
    l->dropped_.assign(l->opt_.funcs.size(), false);
  }
  if (!l->opt_.active) {
    const std::string& a = l->opt_.address;
    const size_t slash = a.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : a.substr(0, slash);
    // The socket needs a named parent directory: "sock" and "/sock" give an empty dir and "./sock"
    // gives ".", so all three are refused, as is a trailing slash. The empty-dir test runs first
    // and keeps back() off an empty address.
    if (dir.empty() || dir == "." || a.back() == '/') log::Fatalln("invalid socket path", a);
    absl::StatusOr<std::unique_ptr<Listener>> ls = Listener::Listen(a);
    if (!ls.ok()) log::Fatalln(std::string(ls.status().message()));
    l->listener_ = std::move(*ls);
  }
  // The tasks hold a raw pointer, which stays valid because the destructor joins them before any
  // member goes away.
  Link* self = l.get();
  l->watcher_ = core::Go("linkWatcher", [self] { self->Watch(); });
  TaskRunner run = l->opt_.runner;
  if (!run) run = [](std::string n, std::function<void()> f) { return core::GoRobust(n, f); };
  l->body_ = run("linkBody", [self] { self->Body(); });
  return l;
}

Link::Link(LinkOptions options)
    : opt_(std::move(options)),
      exit_request_(std::make_shared<core::Chan<core::Empty>>(1)),
      completed_(std::make_shared<core::Chan<core::Empty>>(0)) {}

// The request has to come before the join: it is the watcher, woken by it, that shuts the
// connection down and so lets the body's functions return.
Link::~Link() {
  RequestExit();
  body_.Join();
  exit_.Close();  // a body that never ran must not leave the watcher waiting
  watcher_.Join();
  WaitFunctions();
}

bool Link::WaitCompleted(steady_clock::time_point deadline) {
  bool timed_out = false;
  (void)completed_->RecvUntil(deadline, &timed_out);
  // Nothing here sends on completed_, so a receive that ends before the deadline means it was
  // closed.
  return !timed_out;
}

bool Link::Connected() const {
  core::MutexLock l(mu_);
  return conn_ != nullptr && !conn_->IsShutdown();
}

// Waits until every function started so far has returned, and joins them.
void Link::WaitFunctions() {
  std::vector<core::Task> done;
  {
    core::MutexLock l(wg_mu_);
    wg_cv_.Wait(wg_mu_, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(wg_mu_) { return running_ == 0; });
    done.swap(fn_tasks_);
  }
  // A task counts itself out just before it returns, so a zero count still needs the join. The
  // tasks were swapped out under the lock, so a later call finds only those started since.
  for (core::Task& t : done) t.Join();
}

void Link::Body() {
  if (!opt_.checkin.empty()) api::checkin::Update(opt_.checkin, api::checkin::kStarted, "");
  if (opt_.active) {
    ActiveLoop();
  } else {
    PassiveLoop();
  }
  exit_.Close();
  WaitFunctions();
  if (!opt_.checkin.empty()) api::checkin::Update(opt_.checkin, api::checkin::kExited, "");
}

void Link::Watch() {
  bool ok = false;
  core::Select({core::RecvCase(*exit_request_, &ok), core::RecvCase(exit_.Ch(), &ok)});
  // Closed before mu_ is taken below. StartFunctions tests exit_ under mu_, so it either sees the
  // exit and starts nothing, or has already stored conn_ and restart_ for this teardown to close.
  exit_.Close();
  if (listener_) listener_->Close();
  {
    core::MutexLock l(mu_);
    if (conn_) conn_->Shutdown();
    if (restart_) restart_->Close();
  }
  // The body stops starting functions once the exit signal is closed; wait
  // for those still running (the body joins them).
  {
    core::MutexLock l(wg_mu_);
    wg_cv_.Wait(wg_mu_, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(wg_mu_) { return running_ == 0; });
  }
  completed_->CloseIfOpen();
}

void Link::ActiveLoop() {
  // The path needs room for its closing NUL: on Linux, where sun_path has 108 bytes, 107
  // characters pass and 108 are refused.
  if (opt_.address.empty() || opt_.address.size() >= sizeof(sockaddr_un{}.sun_path)) {
    log::Fatalln(
        "error resolving address:", opt_.address,
        core::Sprintf("a socket path must have 1 to %d bytes", sizeof(sockaddr_un{}.sun_path) - 1));
  }
  uint64_t failures = 0;
  for (;;) {
    // Returns at once on the first pass; later it blocks here for the life of the connection,
    // until its last function has returned.
    WaitFunctions();
    std::shared_ptr<Conn> conn;
    absl::Status dial_error;
    {
      core::MutexLock l(mu_);
      bool any = false;
      for (bool d : dropped_) any = any || !d;
      if (!any) exit_.Close();
      if (conn_) conn_->Shutdown();
      conn_.reset();
      if (restart_) restart_->Close();
      if (!exit_.Closed()) {
        absl::StatusOr<std::shared_ptr<Conn>> c = DialTimeout(opt_.address, opt_.dial_timeout);
        if (c.ok()) {
          conn = *c;
        } else {
          dial_error = c.status();
        }
      }
    }
    if (exit_.Closed()) return;
    if (!conn) {
      dial_failures_.fetch_add(1);
      if (!opt_.checkin.empty()) api::checkin::Update(opt_.checkin, api::checkin::kError, "");
      // failures is not reset by a successful dial. With the defaults, 240 failures at 250 ms
      // apart give one warning about every minute; max() keeps a warn_every of 0 from dividing by
      // zero.
      if (++failures % static_cast<uint64_t>(std::max(opt_.warn_every, 1)) == 0) {
        log::Warnln("error dialing connection:", std::string(dial_error.message()));
      }
      // The pause ends early on an exit request.
      bool ok = false;
      core::SelectFor({core::RecvCase(exit_.Ch(), &ok)}, opt_.retry_delay);
      continue;
    }
    connections_.fetch_add(1);
    if (!opt_.checkin.empty()) api::checkin::Update(opt_.checkin, api::checkin::kOK, "");
    StartFunctions(conn);
  }
}

void Link::PassiveLoop() {
  uint64_t failures = 0;
  for (;;) {
    // The loop comes back here while the functions still run, which is how a new peer can replace
    // the current one. After a restart, too, the link waits here for the peer to connect again.
    absl::StatusOr<std::shared_ptr<Conn>> c = listener_->Accept();
    if (exit_.Closed()) {
      if (c.ok()) (*c)->Shutdown();
      return;
    }
    if (!c.ok()) {
      if (!opt_.checkin.empty()) api::checkin::Update(opt_.checkin, api::checkin::kError, "");
      if (++failures % static_cast<uint64_t>(std::max(opt_.warn_every, 1)) == 0) {
        log::Warnln("error accepting connection:", std::string(c.status().message()));
      }
      bool ok = false;
      core::SelectFor({core::RecvCase(exit_.Ch(), &ok)}, opt_.retry_delay);
      continue;
    }
    // The new connection replaces the previous one, whose functions end
    // before the new ones start.
    {
      core::MutexLock l(mu_);
      if (conn_) conn_->Shutdown();
      if (restart_) restart_->Close();
    }
    // Must be called without mu_: a returning function takes mu_ before it counts itself out, so
    // waiting with it held would deadlock.
    WaitFunctions();
    {
      core::MutexLock l(mu_);
      // Checked after the wait, since the old connection's last functions may have returned "done"
      // during it.
      bool any = false;
      for (bool d : dropped_) any = any || !d;
      if (!any) exit_.Close();
    }
    if (exit_.Closed()) {
      (*c)->Shutdown();
      return;
    }
    connections_.fetch_add(1);
    if (!opt_.checkin.empty()) api::checkin::Update(opt_.checkin, api::checkin::kOK, "");
    StartFunctions(*c);
  }
}

void Link::StartFunctions(const std::shared_ptr<Conn>& conn) {
  core::MutexLock l(mu_);
  if (exit_.Closed()) {
    conn->Shutdown();
    return;
  }
  conn_ = conn;
  auto restart = std::make_shared<CloseOnce>("restartActive2");
  restart_ = restart;
  for (size_t i = 0; i < opt_.funcs.size(); ++i) {
    if (dropped_[i]) continue;
    core::MutexLock w(wg_mu_);
    // The count and the new task are recorded under one hold of wg_mu_, so a function that returns
    // at once cannot count itself out before its task is listed.
    ++running_;
    fn_tasks_.push_back(core::Go(opt_.funcs[i].name, [this, i, conn, restart] {
      CommFuncExitcode code = kCommRestart;
      try {
        code = opt_.funcs[i].fn(*conn, *restart);
      } catch (...) {
        // A fault in one connection's function restarts the connection
        // instead of ending the process.
        FaultInfo f = DescribeException(std::current_exception());
        log::Warnln("link function", opt_.funcs[i].name, "failed:", f.message, "\n" + f.stack);
      }
      {
        core::MutexLock g(mu_);
        switch (code) {
          case kCommDone:
            // The connection stays up for the others. With two functions, the first "done" gives
            // {true, false} and later connections start just the second; its "done" then ends the
            // link.
            dropped_[i] = true;
            if (std::find(dropped_.begin(), dropped_.end(), false) == dropped_.end()) {
              exit_.Close();  // the last one: the link ends
            }
            break;
          case kCommExit:
            exit_.Close();
            [[fallthrough]];
          default:
            conn->Shutdown();
            restart->Close();
            break;
        }
      }
      // Comes last, after the outcome is stored and mu_ released, so a loop leaving WaitFunctions
      // sees the exit or the dropped function. Both the body and the watcher may be waiting, hence
      // SignalAll.
      core::MutexLock w(wg_mu_);
      if (--running_ == 0) wg_cv_.SignalAll();
    }));
  }
}

// --- The agent's two link functions ------------------------------------------

CommFuncExitcode ForwardSamples(SampleChan& samples, std::shared_ptr<const QuerySample>* pending,
                                Conn& conn, CloseOnce& restart) {
  std::shared_ptr<api::checkin::State> st = api::checkin::Start("forwardSamples");
  api::checkin::ExitGuard exit(st);
  st->Warn("");
  // A fresh encoder per connection, so that each new stream opens with the type definitions, even
  // when its first sample is one kept from the last connection.
  gob::SampleEncoder enc;
  std::string buf;
  for (;;) {
    std::shared_ptr<const QuerySample> s = std::move(*pending);
    pending->reset();
    if (!s) {
      bool restarting = false;
      bool ok = false;
      int i = core::Select(
          {core::RecvCase(restart.Ch(), &restarting), core::RecvCase(samples, &s, &ok)});
      if (i == 0) return kCommRestart;
      if (!ok) return kCommExit;
    }
    buf.clear();
    enc.Encode(*s, &buf);
    if (absl::Status e = conn.Write(buf); !e.ok()) {
      *pending = std::move(s);
      st->Error("");
      if (!restart.Closed() && !conn.IsShutdown())
        log::Warnln("error encoding sample:", std::string(e.message()));
      return kCommRestart;
    }
    st->Ok();
  }
}

CommFuncExitcode CollectServerVars(DataSink* sink, Conn& conn, CloseOnce& restart) {
  std::shared_ptr<api::checkin::State> st = api::checkin::Start("collectServerVars");
  api::checkin::ExitGuard exit(st);
  st->Warn("");
  // The decoder keeps the peer's type definitions, which belong to one stream, so it must not
  // outlive the connection.
  gob::DataDecoder dec([&conn](char* buf, size_t n) { return conn.Read(buf, n); });
  for (;;) {
    absl::StatusOr<MetricAgentData> d = dec.Next();
    if (!d.ok()) {
      st->Error("");
      // A connection this side tore down ends the stream too; that is no
      // news worth a warning.
      if (!restart.Closed() && !conn.IsShutdown()) {
        log::Warnln("error reading server vars:", std::string(d.status().message()));
      }
      return kCommRestart;
    }
    // Unwanted records are still read and count as healthy traffic; without a sink the loop just
    // drains the connection.
    if (d->Type != 0 && sink != nullptr && !sink->Closed()) {
      (void)sink->TrySend(std::make_shared<const MetricAgentData>(std::move(*d)));
    }
    st->Ok();
  }
}

std::string MetricsSocketPath(const std::string& run_dir, const std::string& agent, uint64_t host) {
  std::string dir = run_dir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // "/run/x//" with agent "a" and host 7 gives "/run/x/a_7/ipc", and "/" gives "/a_7/ipc". An
  // empty run directory gives the relative "a_7/ipc".
  if (!dir.empty() && dir != "/") dir += '/';
  return dir + core::Sprintf("%s_%d", agent, host) + "/ipc";
}

std::unique_ptr<Link> ConnectToMetrics(const MetricsLinkOptions& o) {
  LinkOptions lo = o.pace;
  lo.address = MetricsSocketPath(o.run_dir, o.metrics_agent, o.host_id);
  lo.checkin = "connectToMetrics";
  lo.funcs.clear();
  // The functions capture sink and samples as raw pointers, so both channels must outlive the
  // returned link.
  DataSink* sink = o.sink;
  lo.funcs.push_back({"collectServerVars",
                      [sink](Conn& c, CloseOnce& r) { return CollectServerVars(sink, c, r); }});
  if (o.samples != nullptr) {
    SampleChan* samples = o.samples;
    // One forwarder runs at a time (connections follow one another), so the
    // sample kept from a broken connection needs no lock.
    auto pending = std::make_shared<std::shared_ptr<const QuerySample>>();
    lo.funcs.push_back({"forwardSamples", [samples, pending](Conn& c, CloseOnce& r) {
                          return ForwardSamples(*samples, pending.get(), c, r);
                        }});
  }
  return ConnectAgents(std::move(lo));
}

}  // namespace agent::link
