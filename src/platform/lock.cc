#include "platform/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/mutex.h"
#include "log/log.h"

namespace agent::platform {
namespace {

core::Mutex g_mu;
int g_lock_fd ABSL_GUARDED_BY(g_mu) = -1;  // kept open for the life of the process

}  // namespace

absl::Status LockFile_NoBlock(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return absl::UnavailableError("Cannot lock file");
  return absl::OkStatus();
}

absl::Status LockProcess(const std::string& dir, const std::string& name) {
  std::error_code ec;
  // Only a directory made here gets our mode: an existing one is the
  // operator's (a service manager may have made it 0750 for our user).
  if (std::filesystem::create_directories(dir, ec) && !ec) {
    std::filesystem::permissions(dir, std::filesystem::perms(0755),
                                 std::filesystem::perm_options::replace, ec);
    ec.clear();  // a directory we may not chmod is fine
  }
  if (ec || !std::filesystem::is_directory(dir)) {
    log::Fatalf("error creating locking directory (%s): %s", dir,
                ec ? ec.message() : std::string("not a directory"));
  }
  std::string path = (std::filesystem::path(dir) / name).string();
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0400);
  if (fd < 0) {
    return absl::UnavailableError(
        core::Sprintf("open %s: %s", path, std::string(std::strerror(errno))));
  }
  absl::Status st = LockFile_NoBlock(fd);
  if (!st.ok()) {
    ::close(fd);
    return st;
  }
  core::MutexLock l(g_mu);
  if (g_lock_fd >= 0) ::close(g_lock_fd);
  g_lock_fd = fd;
  return absl::OkStatus();
}

}  // namespace agent::platform
