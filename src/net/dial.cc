/*
 * Opens TCP and Unix stream connections within a time limit and wraps them as Conn objects. Dial
 * resolves the address, tries each result in turn with ConnectOne, or uses ConnectUnix for a path,
 * and gives the descriptor to a SocketConn. SocketConn keeps the descriptor non-blocking and waits
 * with poll, which is how its deadlines work. When a read/write timeout is set, a TimeoutConn
 * around it renews those deadlines, closes the connection on a timeout and keeps the process-wide
 * connection counters.
 */
#include "net/dial.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <vector>

#include "absl/strings/cord.h"
#include "core/format.h"
#include "log/log.h"

namespace agent::net {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

// Counts TimeoutConn objects made so far and numbers them in the log; it never goes down.
// Connections without a read/write timeout are not counted.
std::atomic<uint32_t> g_dialed{0};

// The system's error text, lower-cased at the start as in "connection refused".
std::string ErrText(int err) {
  std::string s = strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}
// TimeoutConn objects not yet closed, released or timed out. Each one is added once and taken off
// once, guarded by its closed_ flag.
std::atomic<uint32_t> g_open{0};

std::string SockaddrString(const sockaddr* sa, socklen_t len) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof(buf));
    return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof(buf));
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  if (sa->sa_family == AF_UNIX) {
    const auto* un = reinterpret_cast<const sockaddr_un*>(sa);
    // The kernel's length says how much of the path is valid. An unnamed socket has no path bytes,
    // so n is 0 and the text is empty; strnlen also covers a path without a terminating zero.
    size_t n = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
    return std::string(un->sun_path, strnlen(un->sun_path, n));
  }
  return "";
}

// Milliseconds left until the deadline for poll(): -1 for none, 0 when passed.
int PollTimeout(SteadyTime deadline) {
  if (deadline == SteadyTime::max()) return -1;
  auto left = deadline - std::chrono::steady_clock::now();
  if (left <= Duration::zero()) return 0;
  // Rounds up, because 0 is reserved for a passed deadline: 0.4 ms left gives 1, not 0.
  auto ms = duration_cast<milliseconds>(left).count() + 1;
  // Caps the wait at about 12 days so that it fits an int. Callers loop and ask again, so a longer
  // deadline still holds.
  return static_cast<int>(std::min<int64_t>(ms, 1 << 30));
}

// Owns one descriptor; fd_ is -1 once it has been closed or released. The address texts are read
// at construction so that errors can still name both ends after the peer has gone.
class SocketConn final : public Conn {
 public:
  explicit SocketConn(int fd) : fd_(fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
      local_ = SockaddrString(reinterpret_cast<sockaddr*>(&ss), len);
      net_ = ss.ss_family == AF_UNIX ? "unix" : "tcp";
    }
    // getsockname changed len to the size it filled, so it must be reset before the next call.
    len = sizeof(ss);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
      remote_ = SockaddrString(reinterpret_cast<sockaddr*>(&ss), len);
    }
    // Without non-blocking mode recv and send could block past the deadline and Wait would never
    // be reached.
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  }
  ~SocketConn() override { (void)Close(); }

  absl::StatusOr<size_t> Read(void* buf, size_t n) override {
    if (fd_ < 0) return OpError("read", "use of closed network connection");
    for (;;) {
      // The read is tried before any waiting, so data already there is returned even when the
      // deadline has passed. For a nonzero n, a result of 0 means the peer has finished sending;
      // ReadFull relies on this.
      ssize_t r = recv(fd_, buf, n, 0);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return OpError("read", ErrText(errno));
      absl::Status s = Wait(POLLIN, read_deadline_, "read");
      if (!s.ok()) return s;
    }
  }

  absl::StatusOr<size_t> Write(const void* buf, size_t n) override {
    if (fd_ < 0) return OpError("write", "use of closed network connection");
    const char* p = static_cast<const char*>(buf);
    size_t done = 0;
    while (done < n) {
      // send may take only part of the data, so the loop continues from `done`. MSG_NOSIGNAL turns
      // a write to a closed peer into an error instead of a SIGPIPE that could end the process.
      ssize_t w = send(fd_, p + done, n - done, MSG_NOSIGNAL);
      if (w >= 0) {
        done += static_cast<size_t>(w);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return OpError("write", ErrText(errno));
      absl::Status s = Wait(POLLOUT, write_deadline_, "write");
      // An error replaces the count, so the caller does not learn how many bytes went out before
      // it.
      if (!s.ok()) return s;
    }
    return done;
  }

  absl::Status Close() override {
    if (fd_ < 0) return absl::OkStatus();
    int fd = fd_;
    // Cleared before close() so that a second Close does nothing and cannot hit a descriptor
    // number that has since been reused.
    fd_ = -1;
    if (close(fd) != 0) return OpError("close", ErrText(errno));
    return absl::OkStatus();
  }

  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }
  void SetDeadline(SteadyTime t) override { read_deadline_ = write_deadline_ = t; }
  void SetReadDeadline(SteadyTime t) override { read_deadline_ = t; }
  void SetWriteDeadline(SteadyTime t) override { write_deadline_ = t; }
  // Hands the descriptor to the caller, who must close it, and puts it back into blocking mode.
  // Returns -1 if it was already closed or released; a later Close here does nothing.
  int Release() override {
    int fd = fd_;
    fd_ = -1;
    if (fd >= 0) {
      int flags = fcntl(fd, F_GETFL, 0);
      if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    return fd;
  }

 private:
  absl::Status OpError(const char* op, std::string_view what) const {
    std::string m = core::Sprintf("%s %s %s->%s: %s", op, net_, local_, remote_, what);
    // The exact text "i/o timeout" selects the status code that IsTimeout looks for, so it must
    // match the text Wait passes. A timeout reported by the kernel has other wording and stays
    // Unavailable.
    if (what == "i/o timeout") return absl::DeadlineExceededError(m);
    return absl::UnavailableError(m);
  }

  absl::Status Wait(short events, SteadyTime deadline, const char* op) {
    for (;;) {
      // Worked out anew on each turn, so a wait interrupted by a signal does not extend the
      // deadline.
      int timeout = PollTimeout(deadline);
      if (timeout == 0) return OpError(op, "i/o timeout");
      pollfd p{fd_, events, 0};
      int r = poll(&p, 1, timeout);
      // poll also wakes for errors and hang-ups; the caller's next recv or send then reports what
      // happened.
      if (r > 0) return absl::OkStatus();
      if (r < 0 && errno != EINTR) return OpError(op, ErrText(errno));
    }
  }

  int fd_;
  std::string net_ = "tcp";
  std::string local_;
  std::string remote_;
  SteadyTime read_deadline_ = SteadyTime::max();
  SteadyTime write_deadline_ = SteadyTime::max();
};

// Local time as 14 digits, then the hundredths of a second without trailing
// zeros: 20240102030405.5
std::string HeadTime() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof(buf), "%Y%m%d%H%M%S", &tm);
  std::string out = buf;
  // Milliseconds within the second, cut to hundredths: 507 ms gives 50 and prints as ".5", 57 ms
  // gives 5, padded to "05", and prints as ".05".
  auto cs = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000 / 10;
  if (cs != 0) {
    char frac[4];
    snprintf(frac, sizeof(frac), "%02d", static_cast<int>(cs));
    std::string f = frac;
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out;
}

// Seconds since the process started; changes at most once per second.
uint32_t UptimeSeconds() {
  // Set on the first call, which therefore returns 0; later values count from that moment.
  static const auto start = std::chrono::steady_clock::now();
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count());
}

// Renews the inner deadline only when UptimeSeconds has changed, which saves work on busy
// connections. The timeout is therefore up to about a second short: with 10 s, a read that starts
// 0.9 s after the one that set the deadline may have only 9.1 s. Reads and writes are tracked
// separately.
class TimeoutConn final : public Conn {
 public:
  TimeoutConn(std::unique_ptr<Conn> inner, std::string_view address, Duration rw)
      : conn_(std::move(inner)), rw_timeout_(rw) {
    g_open.fetch_add(1);
    uint32_t n = g_dialed.fetch_add(1) + 1;
    // Built once and put in front of each log line, so that the lines of one connection can be
    // matched.
    head_ = core::Sprintf("{conn:%d (%s) addr:%s tout:%s}", n, HeadTime(), address,
                          core::FormatDuration(rw));
    log::Debugln(head_, "dial;", g_open.load(), "open");
  }
  ~TimeoutConn() override { (void)Close(); }

  absl::StatusOr<size_t> Read(void* buf, size_t n) override {
    uint32_t up = UptimeSeconds();
    if (up != uptime_on_rd_deadline_) {
      uptime_on_rd_deadline_ = up;
      conn_->SetReadDeadline(std::chrono::steady_clock::now() + rw_timeout_);
    }
    auto r = conn_->Read(buf, n);
    // Only timeouts close the connection here; other errors go to the caller, who still has to
    // close it.
    if (!r.ok() && IsTimeout(r.status())) OnTimeout("read");
    return r;
  }

  absl::StatusOr<size_t> Write(const void* buf, size_t n) override {
    uint32_t up = UptimeSeconds();
    if (up != uptime_on_wr_deadline_) {
      uptime_on_wr_deadline_ = up;
      conn_->SetWriteDeadline(std::chrono::steady_clock::now() + rw_timeout_);
    }
    auto r = conn_->Write(buf, n);
    if (!r.ok() && IsTimeout(r.status())) OnTimeout("write");
    return r;
  }

  absl::Status Close() override {
    // Close, Release and OnTimeout all swap this flag, and only the first to do so lowers the open
    // count.
    if (!closed_.exchange(true)) {
      uint32_t open = g_open.fetch_sub(1) - 1;
      log::Debugln(head_, "close;", open, "open");
    }
    return conn_->Close();
  }

  std::string LocalAddr() const override { return conn_->LocalAddr(); }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }
  // The wrapper owns the deadlines.
  void SetDeadline(SteadyTime) override {}
  void SetReadDeadline(SteadyTime) override {}
  void SetWriteDeadline(SteadyTime) override {}
  // A released connection no longer counts as open here, although its descriptor lives on with the
  // caller.
  int Release() override {
    if (!closed_.exchange(true)) g_open.fetch_sub(1);
    return conn_->Release();
  }

 private:
  // A timeout ends the connection: with a SocketConn inside, later reads and writes fail as on a
  // closed one. If the flag was already set, only the timeout is logged.
  void OnTimeout(const char* op) {
    if (closed_.exchange(true)) {
      log::Debugln(head_, op, "timeout");
      return;
    }
    uint32_t open = g_open.fetch_sub(1) - 1;
    log::Debugln(head_, op, "timeout, closing;", open, "open");
    (void)conn_->Close();
  }

  std::unique_ptr<Conn> conn_;
  Duration rw_timeout_;
  std::string head_;
  // A value the uptime does not reach in practice, so the first read and the first write each set
  // their deadline.
  uint32_t uptime_on_rd_deadline_ = UINT32_MAX;
  uint32_t uptime_on_wr_deadline_ = UINT32_MAX;
  std::atomic<bool> closed_{false};
};

// Marks a dial that found nobody listening (see IsRefused).
constexpr char kRefusedPayload[] = "agent.net/dial-refused";

// err is the connect error, when there was one.
absl::Status DialError(std::string_view network, std::string_view addr, std::string_view what,
                       bool timeout, int err = 0) {
  std::string m = core::Sprintf("dial %s %s: %s", network, addr, what);
  absl::Status s = timeout ? absl::DeadlineExceededError(m) : absl::UnavailableError(m);
  // ENOENT counts as well because a Unix socket path that does not exist also means nobody is
  // listening. The payload is empty; its presence is the mark.
  if (err == ECONNREFUSED || err == ENOENT) s.SetPayload(kRefusedPayload, absl::Cord());
  return s;
}

// Connects one resolved address before the deadline.
absl::StatusOr<int> ConnectOne(const addrinfo* ai, std::string_view network, SteadyTime deadline,
                               const std::atomic<bool>* cancel, Duration keepalive) {
  std::string addr = SockaddrString(ai->ai_addr, ai->ai_addrlen);
  // Non-blocking from the start, so that connect returns at once and the wait below can watch the
  // deadline and the cancel flag.
  int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) return DialError(network, addr, std::string("socket: ") + ErrText(errno), false);
  // Callers build the error text before calling this, because close() may change errno.
  auto fail = [&](std::string_view what, bool timeout, int err = 0) {
    close(fd);
    return DialError(network, addr, what, timeout, err);
  };
  int r = connect(fd, ai->ai_addr, ai->ai_addrlen);
  if (r != 0 && errno != EINPROGRESS) {
    int e = errno;
    return fail(std::string("connect: ") + ErrText(e), false, e);
  }
  if (r != 0) {
    for (;;) {
      if (cancel != nullptr && cancel->load()) return fail("operation was canceled", false);
      int t = PollTimeout(deadline);
      if (t == 0) return fail("i/o timeout", true);
      // Setting the cancel flag does not wake poll, so the wait is cut into slices of at most 50
      // ms and the flag is read between them.
      if (cancel != nullptr && (t < 0 || t > 50)) t = 50;
      pollfd p{fd, POLLOUT, 0};
      int pr = poll(&p, 1, t);
      if (pr < 0 && errno != EINTR) return fail(std::string("poll: ") + ErrText(errno), false);
      if (pr > 0) break;
    }
    // A writable socket means only that the attempt has ended; SO_ERROR tells whether it
    // succeeded.
    int err = 0;
    socklen_t len = sizeof(err);
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return fail(std::string("connect: ") + ErrText(err), false, err);
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
  // The option takes whole seconds, so the value is rounded up and kept at 1 or more: 3.75 s
  // becomes 4.
  int secs = static_cast<int>(std::ceil(std::chrono::duration<double>(keepalive).count()));
  if (secs < 1) secs = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof(secs));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof(secs));
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

// Connects a Unix stream socket at path before the deadline. A listener
// whose backlog is full makes connect wait; the wait is cut into slices so
// that the deadline and the cancel flag are both honoured.
absl::StatusOr<int> ConnectUnix(std::string_view path, SteadyTime deadline,
                                const std::atomic<bool>* cancel) {
  sockaddr_un sa{};
  // The path must leave room for a terminating zero, which the zeroed structure provides.
  if (path.empty() || path.size() >= sizeof(sa.sun_path)) {
    return DialError("unix", path,
                     core::Sprintf("socket path length %d is not within 1..%d bytes", path.size(),
                                   sizeof(sa.sun_path) - 1),
                     false);
  }
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  // Left blocking, unlike the TCP socket: on Linux a non-blocking connect to a full backlog fails
  // at once and leaves nothing for poll to wait on.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return DialError("unix", path, std::string("socket: ") + ErrText(errno), false);
  auto fail = [&](std::string_view what, bool timeout, int err = 0) {
    close(fd);
    return DialError("unix", path, what, timeout, err);
  };
  for (;;) {
    if (cancel != nullptr && cancel->load()) return fail("operation was canceled", false);
    // SO_SNDTIMEO bounds a blocking connect to a Unix socket; 0 means none.
    std::chrono::microseconds slice{0};
    if (deadline != SteadyTime::max()) {
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= Duration::zero()) return fail("i/o timeout", true);
      // At least 1 microsecond, because a remainder such as 400 ns would become 0 and so remove
      // the limit altogether.
      slice = std::max<std::chrono::microseconds>(
          std::chrono::duration_cast<std::chrono::microseconds>(left),
          std::chrono::microseconds(1));
    }
    if (cancel != nullptr && (slice.count() == 0 || slice > std::chrono::milliseconds(50))) {
      slice = std::chrono::milliseconds(50);
    }
    timeval tv{static_cast<time_t>(slice.count() / 1000000),
               static_cast<suseconds_t>(slice.count() % 1000000)};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    if (connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) == 0) break;
    // A slice that runs out shows up as one of these errors; the loop then checks the flag and the
    // deadline again before another attempt.
    if (errno == EINTR || errno == EAGAIN || errno == EINPROGRESS) continue;
    int e = errno;
    return fail(std::string("connect: ") + ErrText(e), false, e);
  }
  // Removes the limit again, since it would otherwise stay on the socket and cut short later
  // blocking sends, for example after Release.
  timeval none{0, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof(none));
  return fd;
}

absl::StatusOr<std::unique_ptr<Conn>> DialImpl(const DialContext* ctx, std::string_view network,
                                               std::string_view address, Duration dial_timeout,
                                               Duration rw_timeout) {
  SteadyTime deadline = SteadyTime::max();
  // Zero or a negative dial_timeout sets no limit of its own; a context can still bring one, and
  // the earlier of the two applies.
  if (dial_timeout > Duration::zero()) deadline = std::chrono::steady_clock::now() + dial_timeout;
  const std::atomic<bool>* cancel = nullptr;
  if (ctx != nullptr) {
    deadline = std::min(deadline, ctx->deadline);
    cancel = ctx->cancel;
  }
  if (network == "unix") {
    auto fd = ConnectUnix(address, deadline, cancel);
    if (!fd.ok()) return fd.status();
    // The smallest value that turns the wrapper on is two ticks of Duration. Below that the plain
    // socket is returned and its reads and writes have no deadline.
    if (rw_timeout >= Duration(2)) return NewTimeoutConn(NewSocketConn(*fd), address, rw_timeout);
    return NewSocketConn(*fd);
  }
  int family;
  if (network == "tcp") {
    family = AF_UNSPEC;
  } else if (network == "tcp4") {
    family = AF_INET;
  } else if (network == "tcp6") {
    family = AF_INET6;
  } else {
    return absl::InvalidArgumentError(
        core::Sprintf("dial %s %s: unknown network %s", network, address, network));
  }
  std::string host, port;
  absl::Status s = SplitHostPort(address, &host, &port);
  if (!s.ok()) return DialError(network, address, std::string(s.message()), false);

  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  // An empty host is passed as null, which without AI_PASSIVE resolves to the loopback address, so
  // ":9200" dials this machine.
  int gai = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0) {
    hints.ai_flags = 0;  // AI_ADDRCONFIG refuses loopback-only hosts on some systems
    gai = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  }
  if (gai != 0) {
    // EAI_SYSTEM means the real reason is in errno, so it is read before anything else can change
    // it.
    std::string why = gai == EAI_SYSTEM ? ErrText(errno) : gai_strerror(gai);
    return absl::UnavailableError(core::Sprintf("dial %s: lookup %s: %s", network, host, why));
  }
  std::vector<const addrinfo*> addrs;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) addrs.push_back(ai);

  // Three quarters of the dial timeout, so 20 s gives 15 s, the same as the value used without a
  // timeout.
  Duration keepalive =
      dial_timeout > Duration::zero() ? dial_timeout * 3 / 4 : Duration(std::chrono::seconds(15));
  absl::Status first;
  int fd = -1;
  for (size_t i = 0; i < addrs.size(); ++i) {
    // Each address gets an equal share of the time left, at least 2 s.
    SteadyTime try_deadline = deadline;
    if (deadline != SteadyTime::max()) {
      auto left = deadline - std::chrono::steady_clock::now();
      // The share is recomputed each time, so time an address did not use goes to the rest. With
      // 12 s and 3 addresses the first gets 4 s; if it fails at once, the second gets about 6 s.
      // With 3 s left for 3 addresses the share of 1 s is raised to 2 s, which leaves less for the
      // later ones.
      auto share = left / static_cast<int64_t>(addrs.size() - i);
      if (share < std::chrono::seconds(2))
        share = std::min<Duration>(left, std::chrono::seconds(2));
      try_deadline = std::chrono::steady_clock::now() + share;
    }
    auto r = ConnectOne(addrs[i], network, try_deadline, cancel, keepalive);
    if (r.ok()) {
      fd = *r;
      break;
    }
    // The first address's error is the one returned; later failures are dropped.
    if (first.ok()) first = r.status();
  }
  // addrs points into this list, so it can be freed only after the loop.
  freeaddrinfo(res);
  if (fd < 0) {
    // Still OK only if no address was tried, so an error has to be made here.
    if (first.ok()) first = DialError(network, address, "no suitable address found", false);
    return first;
  }
  if (rw_timeout >= Duration(2)) {
    // Makes close wait for unsent data for up to the timeout in whole seconds. The minimum of 1
    // matters: 500 ms would become 0, and lingering for 0 seconds resets the connection and
    // discards the data.
    linger l{1, static_cast<int>(std::max<int64_t>(
                    1, std::chrono::duration_cast<std::chrono::seconds>(rw_timeout).count()))};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    return NewTimeoutConn(NewSocketConn(fd), address, rw_timeout);
  }
  return NewSocketConn(fd);
}

}  // namespace

// Repeats Read until n bytes have arrived. The peer closing before the first byte gives "EOF",
// closing partway gives "unexpected EOF"; an n of 0 succeeds without reading.
absl::Status ReadFull(Conn& c, void* buf, size_t n) {
  char* p = static_cast<char*>(buf);
  size_t got = 0;
  while (got < n) {
    auto r = c.Read(p + got, n - got);
    if (!r.ok()) return r.status();
    if (*r == 0) {
      return absl::UnavailableError(got == 0 ? "EOF" : "unexpected EOF");
    }
    got += *r;
  }
  return absl::OkStatus();
}

bool IsTimeout(const absl::Status& s) { return s.code() == absl::StatusCode::kDeadlineExceeded; }

bool IsRefused(const absl::Status& s) { return s.GetPayload(kRefusedPayload).has_value(); }

// The returned object takes over fd and closes it when destroyed.
std::unique_ptr<Conn> NewSocketConn(int fd) { return std::make_unique<SocketConn>(fd); }

std::unique_ptr<Conn> NewTimeoutConn(std::unique_ptr<Conn> inner, std::string_view address,
                                     Duration rw_timeout) {
  return std::make_unique<TimeoutConn>(std::move(inner), address, rw_timeout);
}

absl::StatusOr<std::unique_ptr<Conn>> Dial(const DialContext* ctx, std::string_view network,
                                           std::string_view address, Duration dial_timeout,
                                           Duration rw_timeout) {
  auto r = DialImpl(ctx, network, address, dial_timeout, rw_timeout);
  if (!r.ok()) {
    log::Debugf("Dial(%t, %s, %s, %s, %s) failed: %s", ctx != nullptr, network, address,
                core::FormatDuration(dial_timeout), core::FormatDuration(rw_timeout),
                std::string(r.status().message()));
  }
  return r;
}

uint32_t DialedConnections() { return g_dialed.load(); }
uint32_t OpenConnections() { return g_open.load(); }

// host and port are written only on success. The port is not checked, so "host:" gives an empty
// one. Unbracketed IPv6 such as "::1:80" is refused, whereas SplitHostAndPort accepts it.
absl::Status SplitHostPort(std::string_view hp, std::string* host, std::string* port) {
  auto err = [&](std::string_view why) {
    return absl::InvalidArgumentError(core::Sprintf("address %s: %s", hp, why));
  };
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return err("missing port in address");
  std::string_view h;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return err("missing ']' in address");
    if (end + 1 == hp.size()) return err("missing port in address");
    // The last colon must directly follow the bracket. "[::1]:80" passes, "[::1]:80:90" has too
    // many colons and "[::1]80" has no port.
    if (end + 1 != colon)
      return err(hp[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    h = hp.substr(1, end - 1);
  } else {
    h = hp.substr(0, colon);
    if (h.find(':') != std::string_view::npos) return err("too many colons in address");
  }
  if (h.find_first_of("[]") != std::string_view::npos)
    return err("unexpected '[' or ']' in address");
  *host = std::string(h);
  *port = std::string(hp.substr(colon + 1));
  return absl::OkStatus();
}

// The reverse of SplitHostPort: "::1" and "80" give "[::1]:80". The host must come without
// brackets, as an IPv6 host would otherwise get a second pair.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

}  // namespace agent::net
