#include "platform/signals.h"

#include <pthread.h>
#include <signal.h>

#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/chan.h"
#include "core/fault.h"
#include "core/mutex.h"
#include "core/task.h"
#include "log/log.h"

namespace agent::platform {
namespace {

core::Mutex g_mu;
bool g_installed ABSL_GUARDED_BY(g_mu) = false;

sigset_t TerminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockTerminationSignals() {
  sigset_t set = TerminationSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string SignalText(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal " + std::to_string(sig);
  }
}

void HandleStandardSignals(const std::function<void(int)>& cb) {
  {
    core::MutexLock l(g_mu);
    if (g_installed) throw Fault("HandleStandardSignals called twice");
    g_installed = true;
  }
  sigset_t set = TerminationSet();
  // Also block here, in case main did not: sigwait needs the signals blocked.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) == 0) cb(sig);
  }
}

namespace {
core::Mutex g_action_mu;
std::function<void(int)>* g_action ABSL_GUARDED_BY(g_action_mu) = nullptr;
}  // namespace

void SetSignalAction(std::function<void(int)> action) {
  core::MutexLock l(g_action_mu);
  if (g_action == nullptr) {
    g_action = new std::function<void(int)>(std::move(action));
  } else {
    *g_action = std::move(action);
  }
}

void StartSignalTask(std::function<void(int)> action) {
  static std::once_flag once;
  std::call_once(once, [&] {
    SetSignalAction(std::move(action));
    // A task of the process, never destroyed and so never joined: it waits for
    // signals until the process ends, and reads only the action slot, which is
    // never destroyed either.
    static core::Task* task = new core::Task(core::Go("signals", [] {
      HandleStandardSignals([](int sig) {
        std::function<void(int)> act;
        {
          core::MutexLock l(g_action_mu);
          act = *g_action;
        }
        if (act) act(sig);
      });
    }));
    (void)task;
  });
}

void ExitOnSignal(int sig, const std::string& name, const std::string& version,
                  const ShutdownEventSender& send, std::chrono::milliseconds wait) {
  std::string text = SignalText(sig);
  std::string status = "[event:none]";
  if (send) {
    // Carries the sender's outcome.
    auto done = std::make_shared<core::Chan<bool>>(1);
    // The sender may hang on a dead connection. It is joined once it has
    // answered; one still stuck at the deadline ends with the process, which
    // exits below without unwinding this frame (nothing waits for it).
    core::Task sender =
        core::Go("ShutdownEvent",
                 [done, send,
                  msg = core::Sprintf("%s %s stopped: signal received (%s)", name, version, text)] {
                   bool ok = false;
                   try {
                     ok = send(msg).ok();
                   } catch (...) {
                   }
                   done->TrySend(ok);
                 });
    try {
      bool timed_out = false;
      std::optional<bool> ok = done->RecvUntil(std::chrono::steady_clock::now() + wait, &timed_out);
      if (!timed_out) sender.Join();
      status =
          timed_out ? "[event:timeout]" : (ok.value_or(false) ? "[event:sent]" : "[event:failed]");
      log::Println(name, "version", version, "exiting on", text, status, "");
    } catch (...) {
      // Leaving this frame would join a sender that may never return.
    }
    log::ExitProcess(0);
  }
  log::Println(name, "version", version, "exiting on", text, status, "");
  log::ExitProcess(0);
}

}  // namespace agent::platform
