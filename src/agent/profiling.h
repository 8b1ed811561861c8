// The profiling hook: when the hidden option `profiling` is "type/interval",
// takes a profile of the agent process every interval and uploads it to the
// service (SendProfile of the agents service).
//
// Types and what they produce (all read by pprof, the thread dump by people):
//   cpu        gperftools CPU profile of the whole process over the interval
//   heap       tcmalloc's sampled heap profile (one sample per 4096 bytes
//              allocated while the hook runs) of the live objects; only
//              when the process runs on tcmalloc (LD_PRELOAD), else refused
//   goroutine  a text dump of every thread: name, state, kernel wait channel
//              and user-space stack
// "block", "mutex" and "threadcreate" have no counterpart in gperftools or
// in the C++ runtime and are refused as bad profile types.
//
// Only one CPU profile can run in a process at a time: one hook per process.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "api/client.h"
#include "core/chan.h"
#include "core/clock.h"

namespace agent::app::prof {

struct Spec {
  std::string type;
  core::Duration interval;
};

// Parses "type/interval" (interval in the option duration syntax, at least
// one second so that the uploads cannot flood the service).
absl::StatusOr<Spec> ParseSpec(std::string_view spec);

// Uploads one profile of the given type.
using SendFn = std::function<absl::Status(const std::string& type, const std::string& bytes)>;

// Runs until `stop` receives a value or is closed (then OK), taking and
// sending one profile per interval. Returns an error at once for a bad spec
// or when the CPU profiler cannot start; upload errors are logged only.
absl::Status Profile(const SendFn& send, std::string_view spec, core::Chan<int>& stop);

// The same, uploading with SendProfile(host, name, type, bytes).
absl::Status Profile(api::Client& client, uint64_t host, const std::string& name,
                     std::string_view spec, core::Chan<int>& stop);

// The thread dump of the "goroutine" type, on its own (diagnostics, tests).
std::string ThreadDump();
// The current sampled heap profile; empty when the process is not on tcmalloc.
std::string HeapSample();
// Whether the heap type is available (tcmalloc is in the process).
bool HeapProfilesSupported();

}  // namespace agent::app::prof
