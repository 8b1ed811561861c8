// Real sockets and processes for the aggregator tests: a UDP receiver, a
// Unix-domain listener that can vanish and come back, a log capture and a
// child process with piped output. Each is used by one test thread.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/chan.h"
#include "core/task.h"
#include "core/telemetry.h"
#include "log/log.h"

namespace agent::aggregator::testutil {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

inline bool WaitReadable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

class UdpReceiver {
 public:
  UdpReceiver() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~UdpReceiver() { ::close(fd_); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::optional<Bytes> Recv(std::chrono::milliseconds timeout = 5s) {
    if (!WaitReadable(fd_, timeout)) return std::nullopt;
    Bytes b(65536);
    ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
    if (n < 0) return std::nullopt;
    b.resize(static_cast<size_t>(n));
    return b;
  }

 private:
  int fd_;
  uint16_t port_;
};

// A temporary directory with a short path (socket paths are limited to 107 bytes).
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/aggtXXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { (void)std::system(("rm -rf " + path_).c_str()); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

class UnixListener {
 public:
  explicit UnixListener(std::string path) : path_(std::move(path)) { Open(); }
  ~UnixListener() { Close(); }

  void Open() {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path_.data(), path_.size());
    ::unlink(path_.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(fd_, 8) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  bool ok() const { return fd_ >= 0; }
  // The listener goes away: accepted connections and the path too.
  void Close() {
    for (int c : conns_) ::close(c);
    conns_.clear();
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
      ::unlink(path_.c_str());
    }
  }
  // Accepts one connection; its index, or -1 on time-out.
  int Accept(std::chrono::milliseconds timeout = 5s) {
    if (!WaitReadable(fd_, timeout)) return -1;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return -1;
    conns_.push_back(c);
    return static_cast<int>(conns_.size()) - 1;
  }
  // Reads exactly n bytes from connection i; fewer on EOF or time-out.
  Bytes ReadN(int i, size_t n, std::chrono::milliseconds timeout = 5s) {
    Bytes out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.size() < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !WaitReadable(conns_[i], left)) break;
      uint8_t buf[8192];
      ssize_t r = ::recv(conns_[i], buf, std::min(sizeof(buf), n - out.size()), 0);
      if (r <= 0) break;
      out.insert(out.end(), buf, buf + r);
    }
    return out;
  }
  // True when connection i reaches end of input within the time-out.
  bool SeesEof(int i, std::chrono::milliseconds timeout = 5s) {
    if (!WaitReadable(conns_[i], timeout)) return false;
    uint8_t b;
    return ::recv(conns_[i], &b, 1, 0) == 0;
  }
  // Reads one binary record (length-prefixed) from connection i.
  Bytes ReadRecord(int i) {
    Bytes head = ReadN(i, 2);
    if (head.size() < 2) return {};
    size_t len = (size_t{head[0]} << 8) | head[1];
    Bytes rest = ReadN(i, len - 2);
    head.insert(head.end(), rest.begin(), rest.end());
    return head;
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::vector<int> conns_;
};

// Collects log lines while alive; restores standard error afterwards.
class LogCapture {
 public:
  LogCapture() {
    auto out = std::make_unique<Out>();
    out_ = out.get();
    log::SetOutput(std::move(out));
  }
  ~LogCapture() { log::SetOutput(nullptr); }
  std::string Text() const {
    std::lock_guard<std::mutex> l(out_->mu);
    return out_->text;
  }
  size_t Count(const std::string& needle) const {
    std::string t = Text();
    size_t n = 0;
    for (size_t p = t.find(needle); p != std::string::npos; p = t.find(needle, p + 1)) ++n;
    return n;
  }
  // Waits (polling) until the needle has appeared `times` times.
  bool WaitFor(const std::string& needle, size_t times = 1,
               std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Count(needle) < times) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

 private:
  struct Out : log::Output {
    mutable std::mutex mu;
    std::string text;
    absl::Status Write(std::string_view bytes) override {
      std::lock_guard<std::mutex> l(mu);
      text.append(bytes);
      return absl::OkStatus();
    }
  };
  Out* out_;
};

// A child process with its standard output and error on pipes.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }
  bool ok() const { return pid_ > 0; }
  // One line of standard output or error, without its line feed.
  std::optional<std::string> OutLine(std::chrono::milliseconds timeout = 10s) {
    return Line(out_, out_buf_, timeout);
  }
  std::optional<std::string> ErrLine(std::chrono::milliseconds timeout = 10s) {
    return Line(err_, err_buf_, timeout);
  }
  // Sends the signal and returns the wait status (or -1 on time-out).
  int Stop(int sig, std::chrono::milliseconds timeout = 10s) {
    ::kill(pid_, sig);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return status;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

 private:
  static std::optional<std::string> Line(int fd, std::string& buf,
                                         std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      size_t nl = buf.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !WaitReadable(fd, left)) return std::nullopt;
      char tmp[4096];
      ssize_t n = ::read(fd, tmp, sizeof(tmp));
      if (n <= 0) return std::nullopt;
      buf.append(tmp, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  std::string out_buf_, err_buf_;
};

// Runs a sender loop on its own task; closes its input and joins it in the
// destructor, so that a failed assertion cannot leave the loop waiting.
class LoopRunner {
 public:
  LoopRunner(core::Chan<core::Sample>& samples, std::function<void()> fn)
      : samples_(samples), task_(core::Go("agg-test", std::move(fn))) {}
  ~LoopRunner() {
    samples_.CloseIfOpen();
    task_.Join();
  }

 private:
  core::Chan<core::Sample>& samples_;
  core::Task task_;
};

}  // namespace agent::aggregator::testutil
