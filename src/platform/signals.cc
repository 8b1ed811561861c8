#include "platform/signals.h"

#include <pthread.h>
#include <signal.h>

#include <memory>
#include <mutex>

#include "core/chan.h"
#include "core/fault.h"
#include "core/task.h"
#include "log/log.h"

namespace agent::platform {
namespace {

std::mutex g_mu;
bool g_installed = false;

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
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return "signal " + std::to_string(sig);
  }
}

void HandleStandardSignals(const std::function<void(int)>& cb) {
  {
    std::lock_guard<std::mutex> l(g_mu);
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

void ExitOnSignal(int sig, const std::string& name, const std::string& version,
                  const ShutdownEventSender& send, std::chrono::milliseconds wait) {
  std::string text = SignalText(sig);
  auto done = std::make_shared<core::Chan<core::Empty>>(0);
  // The sender may hang on a dead connection; it must not keep the process
  // alive, so it runs detached from any owner and the process exits anyway.
  std::thread([done, send, msg = core::Sprintf("%s %s stopped: signal received (%s)", name,
                                                version, text)] {
    core::SetThreadName("ShutdownEvent");
    try {
      send(msg);
    } catch (...) {
    }
    done->CloseIfOpen();
  }).detach();
  std::string status = "[event:timeout]";
  bool timed_out = false;
  done->RecvUntil(std::chrono::steady_clock::now() + wait, &timed_out);
  if (!timed_out) status = "[event:sent]";
  log::Println(name, "version", version, "exiting on", text, status, "");
  log::ExitProcess(0);
}

}  // namespace agent::platform
