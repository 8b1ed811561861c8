#include "sniffer/watchdog.h"

#include <memory>
#include <thread>
#include <utility>

#include "core/exit_timer.h"
#include "core/fault.h"
#include "core/format.h"
#include "core/task.h"
#include "core/ticker.h"
#include "log/log.h"
#include "sniffer/devices.h"
#include "sniffer/sniffer.h"

namespace agent::sniffer {

namespace {

// The watchdog's working state; one per run, on the watchdog's task.
class WatchdogRun {
 public:
  WatchdogRun(const std::vector<std::string>& devices, std::string_view binding, bool ipv6,
              core::Chan<int>& stop, const WatchdogCheckin& checkin,
              const std::function<void()>& restart, const WatchdogEnv& env)
      : devices_(devices),
        binding_(binding),
        ipv6_(ipv6),
        stop_(stop),
        checkin_(checkin),
        restart_(restart),
        env_(env) {}

  // Waits for the task that breaks the loops, so the run does not end with it still at work.
  // ScheduleExit may already have done the other two steps.
  ~WatchdogRun() {
    if (nuker_.joinable()) nuker_.Join();
    if (sub_) sub_->Unsubscribe();
    if (ticker_) ticker_->Stop();
  }

  void Run() {
    std::string old = env_.initial_fingerprint ? *env_.initial_fingerprint : Fingerprint();
    core::Chan<core::WallTime>* ticks = env_.ticks;
    if (ticks == nullptr) {
      // No phase alignment: the first check comes one period after start.
      ticker_ = core::NewTicker(core::Duration(-1), env_.period);
      sub_ = ticker_->Subscribe("NetworkWatchdog");
      ticks = &sub_->C();
    }
    log::Debugf("Network watchdog started");

    uint32_t empty_checks = 0;
    uint32_t inactive_minutes = 0;
    for (;;) {
      bool stop_ok = false, tick_ok = false;
      core::WallTime tick;
      int which =
          core::Select({core::RecvCase(stop_, &stop_ok), core::RecvCase(*ticks, &tick, &tick_ok)});
      if (which == 0) {
        log::Debugf("Network watchdog was asked to quit");
        ScheduleExit(env_.stop_exit_delay);
        Nuke();
        return;
      }
      if (!tick_ok) {
        log::Debugf("Network watchdog: ticker stopped");
        return;
      }

      std::string message;
      bool inactivity = false;
      std::string now = Fingerprint();
      if (!old.empty()) {
        if (now.empty()) {
          if (empty_checks == kUnresolvableChecks - 1) message = Changed(old, "unresolvable");
          ++empty_checks;
          now = old;
        } else if (now == old) {
          empty_checks = 0;
        } else {
          message = Changed(old, now);
        }
      } else if (!now.empty()) {
        empty_checks = 0;
      } else {
        if (empty_checks == kUnresolvableChecks - 1) message = "Could not resolve bindings";
        ++empty_checks;
      }

      if (restart_) {
        // The client flag is taken only when the server flag was set, so
        // that a minute with requests but no answers leaves it for the next.
        const bool server = TakeServer();
        const bool both = server && TakeClient();
        if (both) {
          if (checkin_.Ok) checkin_.Ok();
          inactive_minutes = 0;
        } else {
          if (inactive_minutes > 0 && checkin_.Error) checkin_.Error("");
          ++inactive_minutes;
          if (inactive_minutes < kInactiveMinutes) {
            log::Debugln("Network watchdog inactivityMinutes =", inactive_minutes);
          } else if (inactive_minutes == kInactiveMinutes && message.empty()) {
            message = core::Sprintf("No sniffer activity in %d minutes, forcing agent exit",
                                    inactive_minutes);
            inactivity = true;
          }
        }
      }

      if (!message.empty()) {
        log::Warnf("%s", message);
        ScheduleExit(env_.change_exit_delay);
        if (inactivity) restart_();
        Nuke();
        stop_.Recv();
        log::Debugf("BreakLoop worked");
        return;
      }
      old = std::move(now);
    }
  }

  bool exit_scheduled() const { return exit_scheduled_; }
  void ExitNow() { CallScheduleExit(core::Duration::zero()); }

 private:
  std::string Fingerprint() {
    if (env_.fingerprint) return env_.fingerprint();
    return computeCurrentBindings(devices_, binding_, ipv6_);
  }

  std::string Changed(const std::string& from, const std::string& to) const {
    return core::Sprintf("Bindings (%v/%s/%t) changed from {%s} to {%s}", devices_, binding_, ipv6_,
                         from, to);
  }

  bool TakeServer() {
    return env_.take_server_activity ? env_.take_server_activity() : TakeServerActivity();
  }
  bool TakeClient() {
    return env_.take_client_activity ? env_.take_client_activity() : TakeClientActivity();
  }

  void CallScheduleExit(core::Duration d) {
    if (env_.schedule_exit) {
      env_.schedule_exit(d);
    } else {
      ScheduleProcessExit(d);
    }
  }

  void ScheduleExit(core::Duration delay) {
    // Set before the call, so that a fault in the scheduling itself still makes Watchdog exit at
    // once.
    exit_scheduled_ = true;
    CallScheduleExit(delay);
    if (sub_) sub_->Unsubscribe();
    if (ticker_) ticker_->Stop();
  }

  // Breaking the loops takes the sniffer lock, which a capture thread may
  // hold for a while: not on the watchdog's own task.
  void Nuke() {
    if (nuker_.joinable()) return;
    // The callback is captured by value, and faults are caught inside the task because the handler
    // in Watchdog does not cover it.
    nuker_ = core::Go("NukeSniffers", [nuke = env_.nuke] {
      try {
        if (nuke) {
          nuke();
        } else {
          nukeAllSniffers();
        }
      } catch (...) {
        FaultInfo info = DescribeException(std::current_exception());
        log::Warnln("nukeAllSniffers:", info.message);
      }
    });
  }

  // References to the caller's arguments are enough, because Watchdog does not return before the
  // run is over; the binding arrives as a view and is copied.
  const std::vector<std::string>& devices_;
  const std::string binding_;
  const bool ipv6_;
  core::Chan<int>& stop_;
  const WatchdogCheckin& checkin_;
  const std::function<void()>& restart_;
  const WatchdogEnv& env_;
  std::shared_ptr<core::Ticker> ticker_;
  std::shared_ptr<core::Subscriber> sub_;
  bool exit_scheduled_ = false;
  core::Task nuker_;
};

}  // namespace

// A fault before an exit was scheduled is logged and ends only the watchdog; after that point the
// process exits without waiting for the rest of the delay.
void Watchdog(const std::vector<std::string>& devices, std::string_view binding, bool ipv6,
              core::Chan<int>& stop, const WatchdogCheckin& checkin,
              const std::function<void()>& restart, const WatchdogEnv& env) {
  WatchdogRun run(devices, binding, ipv6, stop, checkin, restart, env);
  try {
    run.Run();
  } catch (...) {
    FaultInfo info = DescribeException(std::current_exception());
    log::Warnln("Network watchdog fault:", info.message, info.stack);
    if (run.exit_scheduled()) {
      try {
        run.ExitNow();
      } catch (...) {
        log::ExitProcess(0);
      }
    }
  }
}

void ScheduleProcessExit(core::Duration delay) {
  if (delay <= core::Duration::zero()) log::ExitProcess(0);
  // The process's exit timer, not a task of the watchdog: the exit must come
  // whatever becomes of the watchdog and its run.
  core::ArmExitTimer(delay, [delay] {
    log::Printf("Network watchdog: exiting after %v", core::FormatDuration(delay));
    log::ExitProcess(0);
  });
}

WatchdogEnv ScaledWatchdogTiming(core::Duration minute) {
  WatchdogEnv env;
  // The ratio needs the default period, so period is overwritten last. A minute of a tenth of that
  // period cuts both exit delays to a tenth, with fractions of a duration unit dropped.
  const double scale =
      static_cast<double>(minute.count()) / static_cast<double>(env.period.count());
  auto scaled = [scale](core::Duration d) {
    return core::Duration(static_cast<int64_t>(static_cast<double>(d.count()) * scale));
  };
  env.stop_exit_delay = scaled(env.stop_exit_delay);
  env.change_exit_delay = scaled(env.change_exit_delay);
  env.period = minute;
  return env;
}

}  // namespace agent::sniffer
