// Outbound TCP and Unix-socket connections: the Conn interface over a socket, Dial with its
// time-out and keep-alive, and the optional read/write time-out wrapper.
//
// A Conn is used by one task at a time. Dial and the counters are
// thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace agent::net {

using Duration = std::chrono::nanoseconds;
using SteadyTime = std::chrono::steady_clock::time_point;

// A byte stream to a peer.
class Conn {
 public:
  virtual ~Conn() = default;
  // Reads at most n bytes; 0 means the peer closed its side. A passed
  // deadline gives a DeadlineExceeded status ("i/o timeout").
  virtual absl::StatusOr<size_t> Read(void* buf, size_t n) = 0;
  // Writes all n bytes (or fails).
  virtual absl::StatusOr<size_t> Write(const void* buf, size_t n) = 0;
  virtual absl::Status Close() = 0;
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
  // SteadyTime::max() removes a deadline.
  virtual void SetDeadline(SteadyTime t) = 0;
  virtual void SetReadDeadline(SteadyTime t) = 0;
  virtual void SetWriteDeadline(SteadyTime t) = 0;
  // Gives the socket to the caller (who must close it); the Conn is then
  // empty. -1 when there is no socket.
  virtual int Release() = 0;
};

// Reads exactly n bytes: "EOF" when nothing came, "unexpected EOF" when the
// peer closed part way.
absl::Status ReadFull(Conn& c, void* buf, size_t n);
// True for the status a passed deadline gives.
bool IsTimeout(const absl::Status& s);
// True for a dial that found nobody listening: the peer refused, or the socket
// path does not exist (yet). Callers waiting for a peer to come up retry these.
bool IsRefused(const absl::Status& s);

// A socket Conn (connected TCP or Unix stream socket). Takes ownership of fd.
std::unique_ptr<Conn> NewSocketConn(int fd);

// Cancellation for Dial: a deadline and/or a flag another task may set.
struct DialContext {
  SteadyTime deadline = SteadyTime::max();
  const std::atomic<bool>* cancel = nullptr;
};

// Connects to address over network: "host:port" for "tcp", "tcp4", "tcp6";
// a socket path for "unix" (a stream socket; no keep-alive).
// dial_timeout bounds the whole dial (0: no limit); TCP keep-alive probes run
// every dial_timeout * 3/4 (15 s when dial_timeout is 0). Addresses are tried
// one after the other, never in parallel. A failure is logged at debug level.
// When rw_timeout is 2 ns or more the connection comes back wrapped (see
// NewTimeoutConn).
absl::StatusOr<std::unique_ptr<Conn>> Dial(const DialContext* ctx, std::string_view network,
                                           std::string_view address, Duration dial_timeout,
                                           Duration rw_timeout);

// Wraps a connection so that each direction gets a deadline of rw_timeout,
// moved forward at most once per second; the first time-out closes it.
// address is the dialled address, used in the debug lines.
std::unique_ptr<Conn> NewTimeoutConn(std::unique_ptr<Conn> inner, std::string_view address,
                                     Duration rw_timeout);

// Wrapped connections dialled so far, and open now.
uint32_t DialedConnections();
uint32_t OpenConnections();

// "host:port" split as the dialer does ("[v6]:port" allowed).
absl::Status SplitHostPort(std::string_view hostport, std::string* host, std::string* port);
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace agent::net
