// Single-instance lock: an exclusive, non-blocking flock on a file in the lock
// directory. The open descriptor is kept for the life of the process, so the
// lock ends with the process and a file left behind by a dead agent does not
// block a new one.
#pragma once

#include <string>

#include "absl/status/status.h"

namespace agent::platform {

// Creates dir (0755, with parents; a failure is FATAL, exit 1), opens dir/name
// (created 0400 when missing) and locks it. Returns "Cannot lock file" when
// another process holds the lock.
absl::Status LockProcess(const std::string& dir, const std::string& name);
// Locks an open file without waiting.
absl::Status LockFile_NoBlock(int fd);

}  // namespace agent::platform
