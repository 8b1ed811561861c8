// Privilege checks for live capture. On Linux an "elevated administrator" is
// a process with effective uid 0 or with CAP_NET_RAW and CAP_NET_ADMIN in its
// effective set; one that holds those capabilities only in its permitted set
// is an "unelevated admin". The debug privilege is CAP_SYS_PTRACE, raised
// into the effective set once on request. Thread-safe; evaluated once.
#pragma once

#include <cstdint>

namespace agent::platform {

enum Privilege : uint32_t {
  kPrivilegeAdmin = 1,
  kPrivilegeElevatedAdmin = 2,
  kPrivilegeDebug = 4,
};

// True when the process has every requested kind (none requested: true).
bool CurrentProcessHasPrivileges(uint32_t kinds);

// 0 not an administrator, 1 administrator without elevation, 2 elevated.
int IsAdminForTest();

}  // namespace agent::platform
