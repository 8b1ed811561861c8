#include "aggregator/client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "core/fault.h"
#include "core/format.h"
#include "core/mutex.h"
#include "net/dial.h"

namespace agent::aggregator {
namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

// Splits "host:port" or "[host]:port".
absl::Status SplitHostPort(std::string_view address, std::string* host, std::string* port) {
  // The brackets keep the colons of an IPv6 host apart from the one before the port: in
  // "[::1]:8125" the closing bracket is at index 4, so the host is the three characters from index
  // 1 and the port starts at index 6.
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos) {
      return absl::InvalidArgumentError(
          core::Sprintf("address %s: missing ']' in address", address));
    }
    if (close + 1 >= address.size() || address[close + 1] != ':') {
      return absl::InvalidArgumentError(
          core::Sprintf("address %s: missing port in address", address));
    }
    *host = std::string(address.substr(1, close - 1));
    *port = std::string(address.substr(close + 2));
  } else {
    // Searching from the right and then refusing a second colon makes an unbracketed IPv6 address
    // an error: "::1" would otherwise split into host ":" and port "1".
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) {
      return absl::InvalidArgumentError(
          core::Sprintf("address %s: missing port in address", address));
    }
    if (address.substr(0, colon).find(':') != std::string_view::npos) {
      return absl::InvalidArgumentError(
          core::Sprintf("address %s: too many colons in address", address));
    }
    *host = std::string(address.substr(0, colon));
    *port = std::string(address.substr(colon + 1));
  }
  if (port->empty()) {
    return absl::InvalidArgumentError(
        core::Sprintf("address %s: missing port in address", address));
  }
  return absl::OkStatus();
}

class UdpClientImpl final : public Client {
 public:
  UdpClientImpl(int fd, sockaddr_storage dst, socklen_t dst_len, std::string dst_text)
      : fd_(fd), dst_(dst), dst_len_(dst_len), dst_text_(std::move(dst_text)) {}
  ~UdpClientImpl() override { (void)Close(); }

  // A negative fd_ marks the client closed, so a second Close, or the destructor after an explicit
  // one, does not close a descriptor number that the process may have reused by then.
  absl::Status Close() override {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    return absl::OkStatus();
  }
  bool IsPacketOriented() const override { return true; }
  void Reset() override {}

  WriteResult Write(std::span<const uint8_t> message) override {
    if (fd_ < 0) return {0, absl::FailedPreconditionError("write udp: use of closed socket")};
    for (;;) {
      // The destination goes with the send because the socket is never connected. A datagram is
      // sent whole or not at all, so n is the full message size on success.
      ssize_t n = ::sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL,
                           reinterpret_cast<const sockaddr*>(&dst_), dst_len_);
      if (n >= 0) return {static_cast<size_t>(n), absl::OkStatus()};
      if (errno == EINTR) continue;
      int err = errno;
      return {0,
              absl::UnavailableError(core::Sprintf("write udp %s: %s", dst_text_, ErrnoText(err)))};
    }
  }

 private:
  int fd_;
  sockaddr_storage dst_;
  socklen_t dst_len_;
  std::string dst_text_;
};

class UnixClientImpl final : public Client {
 public:
  UnixClientImpl(std::string path, std::chrono::milliseconds timeout,
                 std::chrono::milliseconds redial_pause)
      : path_(std::move(path)), timeout_(timeout), redial_pause_(redial_pause) {}
  ~UnixClientImpl() override { (void)Close(); }

  absl::Status Close() override {
    core::MutexLock l(mu_);
    DropLocked();
    closed_ = true;
    return absl::OkStatus();
  }
  bool IsPacketOriented() const override { return false; }
  void Reset() override {
    core::MutexLock l(mu_);
    DropLocked();
  }

  WriteResult Write(std::span<const uint8_t> message) override {
    core::MutexLock l(mu_);
    if (!conn_) {
      if (closed_) return {0, absl::FailedPreconditionError(kErrUnixClosed)};
      if (std::chrono::steady_clock::now() < redial_at_) {
        return {0, absl::UnavailableError(
                       core::Sprintf("write unix %s: no new connection within %s of a time-out",
                                     path_, core::FormatDuration(redial_pause_)))};
      }
      // Bounded: a listener whose backlog is full (it accepts nothing).
      auto c = net::Dial(nullptr, "unix", path_, timeout_, net::Duration::zero());
      if (!c.ok()) {
        if (net::IsTimeout(c.status())) PauseRedial();
        return {0, absl::UnavailableError(kErrUnixCannotConnect)};
      }
      conn_ = std::move(*c);
    }
    if (message.empty()) {
      // An empty write only proves that the path accepts connections.
      DropLocked();
      return {0, absl::OkStatus()};
    }
    // Bounded too: a peer that accepted but does not read.
    conn_->SetWriteDeadline(std::chrono::steady_clock::now() + timeout_);
    auto n = conn_->Write(message.data(), message.size());
    if (!n.ok()) {
      DropLocked();
      if (net::IsTimeout(n.status())) {
        PauseRedial();
        // What is left of this message goes with the connection: a new one
        // starts on a record boundary.
        return {0, absl::DeadlineExceededError(
                       core::Sprintf("write unix %s: no progress for %s, connection dropped", path_,
                                     core::FormatDuration(timeout_)))};
      }
      return {0, absl::UnavailableError(
                     core::Sprintf("write unix %s: %s", path_, std::string(n.status().message())))};
    }
    return {*n, absl::OkStatus()};
  }

 private:
  void DropLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { conn_.reset(); }
  void PauseRedial() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    redial_at_ = std::chrono::steady_clock::now() + redial_pause_;
  }

  core::Mutex mu_;
  const std::string path_;
  const std::chrono::milliseconds timeout_;
  const std::chrono::milliseconds redial_pause_;
  std::chrono::steady_clock::time_point redial_at_ ABSL_GUARDED_BY(mu_){};
  std::unique_ptr<net::Conn> conn_ ABSL_GUARDED_BY(mu_);
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
};

class DummyClient final : public Client {
 public:
  absl::Status Close() override { return absl::OkStatus(); }
  bool IsPacketOriented() const override { return true; }
  void Reset() override {}
  // A message that lacks a final newline gets one in the buffer, but the count returned leaves it
  // out: "a" stores two bytes and reports one. An empty message adds nothing.
  WriteResult Write(std::span<const uint8_t> message) override {
    std::string& buf = DummyBuffer();
    buf.append(reinterpret_cast<const char*>(message.data()), message.size());
    if (!message.empty() && message.back() != '\n') buf.push_back('\n');
    return {message.size(), absl::OkStatus()};
  }
};

}  // namespace

std::string& DummyBuffer() {
  // Allocated once and never freed, so the reference stays valid even while static objects are
  // being destroyed at exit.
  static std::string* buf = new std::string();
  return *buf;
}

absl::StatusOr<std::unique_ptr<Client>> UDPClient(std::string_view network,
                                                  std::string_view address) {
  int family = AF_UNSPEC;
  if (network == "udp4") {
    family = AF_INET;
  } else if (network == "udp6") {
    family = AF_INET6;
  } else if (network != "udp") {
    return absl::InvalidArgumentError(core::Sprintf("unknown network %s", network));
  }
  std::string host, port;
  if (absl::Status s = SplitHostPort(address, &host, &port); !s.ok()) return s;
  // An address such as ":8125" means the loopback, and plain "udp" takes the IPv4 one.
  if (host.empty()) host = (family == AF_INET6) ? "::1" : "127.0.0.1";

  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    return absl::InvalidArgumentError(
        core::Sprintf("lookup udp address %s: %s", address, ::gai_strerror(rc)));
  }
  // Prefer IPv4 for plain "udp", as the aggregator listens on the IPv4 loopback.
  const addrinfo* pick = res;
  // If the lookup gave no IPv4 address, pick stays at the first result, so a host with only IPv6
  // addresses still works.
  if (family == AF_UNSPEC) {
    for (const addrinfo* a = res; a != nullptr; a = a->ai_next) {
      if (a->ai_family == AF_INET) {
        pick = a;
        break;
      }
    }
  }
  // The chosen address and family are copied out because pick points into the list that
  // freeaddrinfo releases.
  sockaddr_storage dst{};
  socklen_t dst_len = static_cast<socklen_t>(pick->ai_addrlen);
  std::memcpy(&dst, pick->ai_addr, pick->ai_addrlen);
  int dst_family = pick->ai_family;
  ::freeaddrinfo(res);

  int fd = ::socket(dst_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    int err = errno;
    return absl::UnavailableError(core::Sprintf("listen udp: socket: %s", ErrnoText(err)));
  }
  // Port 0, left by the zero initialisation, makes the kernel choose a free port. The local
  // address must be of the destination's family, since the socket was created for it.
  sockaddr_storage local{};
  socklen_t local_len;
  if (dst_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&local);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_any;
    local_len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&local);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    local_len = sizeof(sockaddr_in);
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), local_len) != 0) {
    // No client owns the descriptor yet, so this path has to close it, and errno is read first
    // because close may overwrite it.
    int err = errno;
    ::close(fd);
    return absl::UnavailableError(core::Sprintf("listen udp :0: bind: %s", ErrnoText(err)));
  }
  return std::unique_ptr<Client>(
      std::make_unique<UdpClientImpl>(fd, dst, dst_len, std::string(address)));
}

absl::StatusOr<std::unique_ptr<Client>> UnixClient(std::string_view path,
                                                   std::chrono::milliseconds write_timeout,
                                                   std::chrono::milliseconds redial_pause) {
  if (path.empty() || path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    return absl::InvalidArgumentError(
        core::Sprintf("unix socket path %q: length %d is not within 1..%d bytes", path, path.size(),
                      sizeof(sockaddr_un{}.sun_path) - 1));
  }
  return std::unique_ptr<Client>(
      std::make_unique<UnixClientImpl>(std::string(path), write_timeout, redial_pause));
}

absl::StatusOr<std::unique_ptr<Client>> NewClient(std::string_view network,
                                                  std::string_view address) {
  // Clearing gives the new in-memory client an empty buffer, but it also wipes what an earlier one
  // wrote, as they share it.
  if (address == kDummyAddress) {
    DummyBuffer().clear();
    return std::unique_ptr<Client>(std::make_unique<DummyClient>());
  }
  // "/run/x.sock" becomes "unix" and "localhost:8125" becomes "udp". An empty address also goes to
  // "udp", where it is refused for its missing port.
  if (network == "auto") network = (!address.empty() && address.front() == '/') ? "unix" : "udp";
  if (network == "udp" || network == "udp4" || network == "udp6")
    return UDPClient(network, address);
  if (network == "unix") return UnixClient(address);
  throw Fault("unsupported network type: " + std::string(network));
}

}  // namespace agent::aggregator
