// Test peers for the network and API tests: temporary directories, free
// ports, real proxy programs (tinyproxy, microsocks) started as child
// processes with their own config files, a log capture and scoped
// environment variables.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"

namespace agent::testing {

// A fresh directory under TMPDIR, removed when the object goes.
class TempDir {
 public:
  TempDir() {
    std::string tmpl =
        std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/agent-net-XXXXXX";
    // mkdtemp writes the final name over the XXXXXX, so it needs a writable buffer. On failure
    // path_ stays empty, and the destructor then removes nothing.
    char* p = mkdtemp(tmpl.data());
    path_ = p != nullptr ? p : "";
  }
  ~TempDir() {
    if (!path_.empty()) {
      std::string cmd = "rm -rf '" + path_ + "'";
      if (std::system(cmd.c_str()) != 0) {
      }
    }
  }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& text) {
  // The stream is closed on return, so the text is complete on disk before a child process opens
  // the file.
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

// Returns the whole file, or an empty string when it cannot be opened, so a log that does not
// exist yet counts as having no lines.
inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A TCP port nobody listens on right now.
inline int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel for a free port, which getsockname then reads back. The socket is
  // closed again so that a child process can bind the number; nothing reserves it in between.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// True once something accepts TCP connections on 127.0.0.1:port.
inline bool WaitForPort(int port, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    int r = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    close(fd);
    if (r == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A child process (a real proxy), killed and reaped when destroyed.
class ChildProcess {
 public:
  // Starts the program found through PATH, with standard output and error going to the log file or
  // to /dev/null. A program that cannot be started is not reported here; the callers notice it
  // when WaitForPort fails.
  explicit ChildProcess(std::vector<std::string> argv, const std::string& log_path = "") {
    pid_ = fork();
    if (pid_ == 0) {
      if (!log_path.empty()) {
        int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
          dup2(fd, 1);
          dup2(fd, 2);
        }
      } else {
        int fd = open("/dev/null", O_WRONLY);
        dup2(fd, 1);
        dup2(fd, 2);
      }
      std::vector<char*> args;
      // The pointers refer to strings in the child's own copy of argv, which stay in place until
      // exec replaces the process. The list must end with a null pointer.
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      // Reached only when exec failed. _exit leaves without running the exit handlers or flushing
      // the buffers copied from the test process.
      _exit(127);
    }
  }
  ~ChildProcess() {
    // Also guards against a failed fork: pid_ is then -1, and kill with -1 would signal every
    // process the user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      // Waits until the child is gone, so that no zombie remains and its files are no longer in
      // use.
      waitpid(pid_, &status, 0);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// tinyproxy on a free port, allowing 127.0.0.1, optionally with basic auth.
class Tinyproxy {
 public:
  // Writes the config, starts the proxy and waits until its port answers. Tests check ready()
  // first, because a missing program or a port already in use shows only there.
  explicit Tinyproxy(const std::string& user = "", const std::string& password = "") {
    port_ = FreePort();
    // LogLevel Connect is what makes tinyproxy log the request lines that Requests counts.
    std::string conf = "Port " + std::to_string(port_) +
                       "\nListen 127.0.0.1\nTimeout 30\nLogLevel Connect\nMaxClients 20\n"
                       "Allow 127.0.0.1\nLogFile \"" +
                       dir_.File("tinyproxy.log") + "\"\n";
    if (!user.empty()) conf += "BasicAuth " + user + " " + password + "\n";
    WriteFile(dir_.File("tinyproxy.conf"), conf);
    // With -d tinyproxy stays in the foreground. Otherwise it would detach, and the process id
    // held here would not be the proxy's.
    proc_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"tinyproxy", "-d", "-c", dir_.File("tinyproxy.conf")});
    ready_ = WaitForPort(port_);
  }
  bool ready() const { return ready_; }
  int port() const { return port_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The proxy's log: one "Request (file descriptor N): METHOD target" line
  // per proxied request.
  std::string Log() const { return ReadFile(dir_.File("tinyproxy.log")); }
  // Counts occurrences that do not overlap, over the proxy's whole life. The text must not be
  // empty, since the search moves on by its length.
  int Requests(const std::string& what) const {
    std::string log = Log();
    int n = 0;
    for (size_t pos = 0; (pos = log.find(what, pos)) != std::string::npos; pos += what.size()) ++n;
    return n;
  }

 private:
  // Declared before proc_ and so destroyed after it: the proxy has stopped before its config and
  // log are deleted.
  TempDir dir_;
  int port_;
  std::unique_ptr<ChildProcess> proc_;
  bool ready_ = false;
};

// microsocks (SOCKS5) on a free port, optionally requiring user/password.
class Microsocks {
 public:
  explicit Microsocks(const std::string& user = "", const std::string& password = "") {
    port_ = FreePort();
    std::vector<std::string> argv{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_)};
    // An empty user means that the proxy asks for no login, and the password is then ignored.
    if (!user.empty()) {
      argv.insert(argv.end(), {"-u", user, "-P", password});
    }
    proc_ = std::make_unique<ChildProcess>(argv);
    ready_ = WaitForPort(port_);
  }
  bool ready() const { return ready_; }
  int port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int port_;
  std::unique_ptr<ChildProcess> proc_;
  bool ready_ = false;
};

// Collects log lines while alive (and restores standard error after).
class LogCapture {
 public:
  // The logger owns the sink, which points back to this object. The destructor must therefore take
  // the sink out before the text and mutex go.
  LogCapture() { log::SetOutput(std::make_unique<Sink>(this)); }
  ~LogCapture() { log::SetOutput(nullptr); }
  std::string Text() {
    std::lock_guard<std::mutex> l(mu_);
    return text_;
  }
  int Count(const std::string& what) {
    // Searches a copy, so the lock is held only while copying and logging threads are not held up.
    // As in Tinyproxy::Requests, the text must not be empty.
    std::string t = Text();
    int n = 0;
    for (size_t pos = 0; (pos = t.find(what, pos)) != std::string::npos; pos += what.size()) ++n;
    return n;
  }
  void Clear() {
    std::lock_guard<std::mutex> l(mu_);
    text_.clear();
  }

 private:
  class Sink final : public log::Output {
   public:
    explicit Sink(LogCapture* c) : c_(c) {}
    absl::Status Write(std::string_view bytes) override {
      // Lines may come from any thread that logs, while the test reads the text from its own.
      std::lock_guard<std::mutex> l(c_->mu_);
      c_->text_.append(bytes);
      return absl::OkStatus();
    }

   private:
    LogCapture* c_;
  };
  std::mutex mu_;
  std::string text_;
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    // The old value is copied because the pointer from getenv may no longer be valid once the
    // variable changes.
    if (old != nullptr) old_ = std::make_unique<std::string>(old);
    // A null value removes the variable, which differs from setting it to an empty string.
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // No stored value means the variable was not set before, so it is removed. Objects for the
    // same variable must end in reverse order of creation, as nested scopes do, or an outer value
    // is lost.
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::unique_ptr<std::string> old_;
};

}  // namespace agent::testing
