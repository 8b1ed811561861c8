// The local transport of the companion link: Unix-domain stream sockets, one
// path per link, with the dial time-out and retry rules of the link.
//
// A Conn may be read by one task and written by another at the same time,
// and shut down from a third: Shutdown() wakes both and makes every later
// call fail. The descriptor itself is closed only when the last owner lets
// the Conn go, so no task ever uses a number the system has handed out again.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace agent::link {

using Duration = std::chrono::nanoseconds;

class Conn {
 public:
  explicit Conn(int fd, std::string path);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Reads at most n bytes; 0 at the end of the stream (the peer closed, or
  // this side was shut down).
  absl::StatusOr<size_t> Read(char* buf, size_t n);
  // Writes all of b or fails.
  absl::Status Write(std::string_view b);
  // Ends both directions; harmless to repeat.
  void Shutdown();
  bool IsShutdown() const { return shut_.load(std::memory_order_acquire); }
  const std::string& path() const { return path_; }

 private:
  const int fd_;
  const std::string path_;
  std::atomic<bool> shut_{false};
};

// Connects to the socket at `path`, waiting up to `limit` for it to appear
// or to accept (in steps of at most 100 ms). A path that exists but is not a
// socket, or cannot be a socket path, is refused at once.
absl::StatusOr<std::shared_ptr<Conn>> DialTimeout(const std::string& path, Duration limit);

// The listening side (tests; a companion). Listen creates the socket with
// mode 0660, in its directory created with mode 0750 when missing, so that
// only the owner's user and group can connect. A stale socket left at the
// path is replaced; a path served by a live listener, or a file that is not
// a socket, is refused.
class Listener {
 public:
  static absl::StatusOr<std::unique_ptr<Listener>> Listen(const std::string& path);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Waits for the next connection; "Pipe has been closed." once Close() ran.
  absl::StatusOr<std::shared_ptr<Conn>> Accept();
  // Wakes a waiting Accept and removes the socket file; harmless to repeat.
  void Close();
  const std::string& path() const { return path_; }

 private:
  Listener(int fd, int wake_r, int wake_w, std::string path);

  const int fd_;
  const int wake_r_;
  const int wake_w_;
  const std::string path_;
  std::once_flag closed_;
  std::atomic<bool> is_closed_{false};
};

}  // namespace agent::link
