#include "platform/privileges.h"

#include <sys/capability.h>
#include <unistd.h>

#include <string>

#include "core/mutex.h"
#include "log/log.h"

namespace agent::platform {
namespace {

core::Mutex g_mu;
uint8_t g_flags ABSL_GUARDED_BY(g_mu) =
    0;  // 1 evaluated, 2 unelevated admin, 4 elevated, 8 debug untried, 16 debug on

bool HasCap(cap_t caps, cap_value_t cap, cap_flag_t set) {
  cap_flag_value_t v = CAP_CLEAR;
  if (caps == nullptr || cap_get_flag(caps, cap, set, &v) != 0) return false;
  return v == CAP_SET;
}

int IsAdmin() {
  uid_t euid = ::geteuid();
  std::string report = core::Sprintf("isAdmin: euid %d;", static_cast<int>(euid));
  cap_t caps = cap_get_proc();
  if (caps == nullptr) {
    log::Println(report, "not an admin (cap_get_proc failed)");
    return euid == 0 ? 2 : 0;
  }
  bool eff = HasCap(caps, CAP_NET_RAW, CAP_EFFECTIVE) && HasCap(caps, CAP_NET_ADMIN, CAP_EFFECTIVE);
  bool perm =
      HasCap(caps, CAP_NET_RAW, CAP_PERMITTED) && HasCap(caps, CAP_NET_ADMIN, CAP_PERMITTED);
  cap_free(caps);
  report += core::Sprintf(" CAP_NET_RAW+CAP_NET_ADMIN effective=%t permitted=%t;", eff, perm);
  if (euid == 0 || eff) {
    log::Debugln(report, "elevated admin");
    return 2;
  }
  if (perm) {
    log::Println(report, "unelevated admin");
    return 1;
  }
  log::Println(report, "not an admin");
  return 0;
}

void TryToGetDebugPrivilege() ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_mu) {
  cap_t caps = cap_get_proc();
  if (caps == nullptr) {
    log::Println("tryToGetSeDebugPrivilege: cap_get_proc failed");
    return;
  }
  cap_value_t want[] = {CAP_SYS_PTRACE};
  bool ok = HasCap(caps, CAP_SYS_PTRACE, CAP_EFFECTIVE);
  if (!ok && HasCap(caps, CAP_SYS_PTRACE, CAP_PERMITTED)) {
    ok = cap_set_flag(caps, CAP_EFFECTIVE, 1, want, CAP_SET) == 0 && cap_set_proc(caps) == 0;
  }
  cap_free(caps);
  if (ok) {
    g_flags |= 16;
    log::Debugln("tryToGetSeDebugPrivilege: success");
  } else {
    log::Println("tryToGetSeDebugPrivilege: cap_set_proc failed");
  }
}

}  // namespace

bool CurrentProcessHasPrivileges(uint32_t kinds) {
  if (kinds == 0) return true;
  core::MutexLock l(g_mu);
  if (g_flags == 0) {
    g_flags = 1 | 8;
    int a = IsAdmin();
    if (a == 1) g_flags |= 2;
    if (a == 2) g_flags |= 4;
  }
  if (kinds & kPrivilegeDebug) {
    if (g_flags & 8) {
      g_flags &= static_cast<uint8_t>(~8);
      TryToGetDebugPrivilege();
    }
    if (!(g_flags & 16)) return false;
  }
  if (!(kinds & (kPrivilegeAdmin | kPrivilegeElevatedAdmin))) return true;
  return (g_flags & 4) != 0;
}

int IsAdminForTest() { return IsAdmin(); }

}  // namespace agent::platform
