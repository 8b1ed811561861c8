#include "link/transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "core/format.h"
#include "net/dial.h"

namespace agent::link {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using namespace std::chrono_literals;

// Lowers the first letter so the text reads on after a prefix: "Connection refused" becomes
// "connection refused". The cast to unsigned char is needed because tolower is undefined for
// negative values other than EOF.
std::string ErrText(int err) {
  std::string s = strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

absl::Status Invalid(const std::string& path, std::string_view why) {
  return absl::InvalidArgumentError(core::Sprintf("Invalid pipe address '%s'. (%s)", path, why));
}

// Checks the path and fills the socket address.
absl::Status Address(const std::string& path, sockaddr_un* sa) {
  *sa = sockaddr_un{};
  sa->sun_family = AF_UNIX;
  if (path.empty()) return Invalid(path, "empty");
  // The structure was zeroed above, so refusing a path that fills sun_path leaves at least one
  // zero byte to end the string.
  if (path.size() >= sizeof(sa->sun_path)) {
    return Invalid(path, core::Sprintf("longer than %d bytes", sizeof(sa->sun_path) - 1));
  }
  // The C calls on the same path, such as lstat and unlink, would stop at the NUL and act on a
  // different name than the one bound.
  if (path.find('\0') != std::string::npos) return Invalid(path, "contains a NUL byte");
  memcpy(sa->sun_path, path.data(), path.size());
  return absl::OkStatus();
}

// Whether something that is not a socket sits at the path.
bool NotASocket(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link counts as not a socket even if it points to
  // one. A missing path gives false, which lets the dialler wait for it to appear.
  return lstat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// One connection attempt to the socket at path, bounded by deadline. The
// descriptor comes back blocking: Conn reads and writes block.
absl::StatusOr<int> Connect(const std::string& path, steady_clock::time_point deadline) {
  net::DialContext ctx;
  ctx.deadline = deadline;
  absl::StatusOr<std::unique_ptr<net::Conn>> c =
      net::Dial(&ctx, "unix", path, Duration::zero(), Duration::zero());
  if (!c.ok()) return c.status();
  return (*c)->Release();
}

}  // namespace

// --- Conn ------------------------------------------------------------------

Conn::Conn(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

Conn::~Conn() { ::close(fd_); }

// A result of 0 means the end of the stream, so n must be above zero for the two to be told apart.
absl::StatusOr<size_t> Conn::Read(char* buf, size_t n) {
  for (;;) {
    if (IsShutdown()) return size_t{0};
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    // The shutdown may have come during recv; its error then counts as the end of the stream, not
    // as a failure.
    if (IsShutdown()) return size_t{0};
    return absl::UnavailableError(core::Sprintf("read unix %s: %s", path_, ErrText(errno)));
  }
}

absl::Status Conn::Write(std::string_view b) {
  // send may take only part of the data: if 6 of 10 bytes go out, done is 6 and the next call
  // sends the last 4. After an error some bytes may already be on their way, so the message can't
  // be resumed by a plain retry on this connection. An empty b succeeds without touching the
  // socket.
  size_t done = 0;
  while (done < b.size()) {
    if (IsShutdown()) {
      return absl::UnavailableError(core::Sprintf("write unix %s: connection closed", path_));
    }
    // Without MSG_NOSIGNAL, a peer that has closed would raise SIGPIPE, which by default ends the
    // process; with it the call fails with EPIPE.
    ssize_t w = ::send(fd_, b.data() + done, b.size() - done, MSG_NOSIGNAL);
    if (w >= 0) {
      done += static_cast<size_t>(w);
      continue;
    }
    if (errno == EINTR) continue;
    return absl::UnavailableError(core::Sprintf("write unix %s: %s", path_, ErrText(errno)));
  }
  return absl::OkStatus();
}

void Conn::Shutdown() {
  // The flag is set before the socket is shut down, so a task woken by that finds IsShutdown()
  // true. The exchange lets only the first caller go on.
  if (shut_.exchange(true, std::memory_order_acq_rel)) return;
  // Wakes a task blocked in recv (it sees the end) or send (EPIPE).
  ::shutdown(fd_, SHUT_RDWR);
}

// --- Dial ------------------------------------------------------------------

absl::StatusOr<std::shared_ptr<Conn>> DialTimeout(const std::string& path, Duration limit) {
  sockaddr_un sa;
  if (absl::Status s = Address(path, &sa); !s.ok()) return s;
  const auto deadline = steady_clock::now() + limit;
  for (;;) {
    if (NotASocket(path)) return Invalid(path, "not a socket");
    // A missing path is waited for without dialling, which would only fail
    // (and log) the same way.
    if (Exists(path)) {
      // At least one attempt, even when the time is already up.
      absl::StatusOr<int> fd = Connect(path, std::max(deadline, steady_clock::now() + 1ms));
      if (fd.ok()) return std::make_shared<Conn>(*fd, path);
      // A full backlog holds the attempt until the deadline; a listener not
      // there yet is retried; anything else will not get better.
      if (net::IsTimeout(fd.status())) break;
      if (!net::IsRefused(fd.status())) return fd.status();
    }
    auto left = deadline - steady_clock::now();
    if (left <= Duration::zero()) break;
    auto step = left > milliseconds(100) ? Duration(milliseconds(100)) : left - milliseconds(1);
    if (step > Duration::zero()) std::this_thread::sleep_for(step);
    if (steady_clock::now() >= deadline) break;
  }
  return absl::DeadlineExceededError(
      core::Sprintf("Timed out waiting for pipe '%s' to come available", path));
}

// --- Listener ----------------------------------------------------------------

Listener::Listener(int fd, int wake_r, int wake_w, std::string path)
    : fd_(fd), wake_r_(wake_r), wake_w_(wake_w), path_(std::move(path)) {}

absl::StatusOr<std::unique_ptr<Listener>> Listener::Listen(const std::string& path) {
  sockaddr_un sa;
  if (absl::Status s = Address(path, &sa); !s.ok()) return s;
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (dir.empty() || dir == "." || path.back() == '/') {
    return absl::InvalidArgumentError(core::Sprintf("invalid socket path %s", path));
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    // The socket's own mode is set after bind; until then the directory
    // keeps other users out.
    if (ec || ::chmod(dir.c_str(), 0750) != 0) {
      return absl::UnavailableError(core::Sprintf("error creating run dir: %s: %s", dir.string(),
                                                  ec ? ec.message() : ErrText(errno)));
    }
  }
  if (NotASocket(path)) return Invalid(path, "not a socket");
  if (Exists(path)) {
    // A listener that answers, or whose backlog is full, is alive: its
    // socket is not ours to replace. One that refuses is stale.
    absl::StatusOr<int> probe = Connect(path, steady_clock::now() + 1s);
    if (probe.ok()) ::close(*probe);
    if (probe.ok() || net::IsTimeout(probe.status())) {
      return absl::AlreadyExistsError(
          core::Sprintf("listen unix %s: address already in use", path));
    }
    if (!net::IsRefused(probe.status())) return probe.status();
    ::unlink(path.c_str());
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    return absl::UnavailableError(core::Sprintf("listen unix %s: %s", path, ErrText(errno)));
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0 ||
      ::chmod(path.c_str(), 0660) != 0 || ::listen(fd, 16) != 0) {
    int e = errno;
    ::close(fd);
    return absl::UnavailableError(core::Sprintf("listen unix %s: %s", path, ErrText(e)));
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return absl::UnavailableError(core::Sprintf("listen unix %s: %s", path, ErrText(e)));
  }
  return std::unique_ptr<Listener>(new Listener(fd, wake[0], wake[1], path));
}

// Close() comes first because it writes to the wake pipe. No task may still be in Accept, as its
// descriptors are closed here.
Listener::~Listener() {
  Close();
  ::close(fd_);
  ::close(wake_r_);
  ::close(wake_w_);
}

absl::StatusOr<std::shared_ptr<Conn>> Listener::Accept() {
  for (;;) {
    if (is_closed_.load(std::memory_order_acquire)) {
      return absl::CancelledError("Pipe has been closed.");
    }
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_r_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return absl::UnavailableError(core::Sprintf("accept unix %s: %s", path_, ErrText(errno)));
    }
    // The byte is left in the pipe, so later polls return at once too. Close() sets the flag
    // before it writes, so the check at the top of the loop then ends the call.
    if (p[1].revents != 0) continue;  // Close() ran
    if ((p[0].revents & POLLIN) == 0) continue;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);  // blocking, like a dialled one
    if (c < 0) {
      // These errors concern a single attempt, not the listener, so the wait goes on.
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      return absl::UnavailableError(core::Sprintf("accept unix %s: %s", path_, ErrText(errno)));
    }
    return std::make_shared<Conn>(c, path_);
  }
}

void Listener::Close() {
  // Running once also protects a successor: a repeated Close() can't unlink a socket that a newer
  // listener has since bound at the same path.
  std::call_once(closed_, [this] {
    is_closed_.store(true, std::memory_order_release);
    char b = 1;
    (void)!::write(wake_w_, &b, 1);
    ::unlink(path_.c_str());
  });
}

}  // namespace agent::link
