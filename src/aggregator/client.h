// Clients that carry encoded observations to the local aggregator: a UDP
// client (one datagram per Write), a Unix-domain stream client that dials
// lazily and re-dials after a failed write, and an in-memory client for tests.
// A client is owned by one sender task; UnixClient also locks its connection
// so that Reset or Close from another thread is safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace agent::aggregator {

// The address that selects the in-memory client whatever the network.
inline constexpr std::string_view kDummyAddress = "STA_test_dummy";

// Error texts a caller may compare against.
inline constexpr char kErrUnixClosed[] = "UnixClient.Write: closed";
inline constexpr char kErrUnixCannotConnect[] = "UnixClient.Write: cannot connect";
// Only a platform without Unix-domain stream sockets reports this; Linux never
// does, but the URI choice still knows it so that it gives such a URI up at once.
inline constexpr char kErrSocketTypeNotSupported[] = "socket type not supported by OS";

// The outcome of a Write: how many bytes went out, and the error if any.
struct WriteResult {
  size_t n = 0;
  absl::Status status;
};

class Client {
 public:
  virtual ~Client() = default;
  // Releases the socket.
  virtual absl::Status Close() = 0;
  // True when every Write is one datagram (the peer sees message boundaries).
  virtual bool IsPacketOriented() const = 0;
  // Forgets the current connection after a failed write; a no-op for packets.
  virtual void Reset() = 0;
  // Sends one message.
  virtual WriteResult Write(std::span<const uint8_t> message) = 0;

  WriteResult Write(std::string_view message) {
    return Write(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(message.data()), message.size()));
  }
};

// network "udp", "udp4", "udp6", "unix" or "auto" ("unix" when the address
// begins with "/", else "udp"). The dummy address wins over any network. Any
// other network is a programming error and raises a Fault.
absl::StatusOr<std::unique_ptr<Client>> NewClient(std::string_view network,
                                                  std::string_view address);

// An unconnected UDP socket on an ephemeral local port sending to `address`
// ("host:port", "[v6]:port").
absl::StatusOr<std::unique_ptr<Client>> UDPClient(std::string_view network,
                                                  std::string_view address);
// How long a Unix-socket connect or write may make no progress before the
// client gives up and drops the connection (the next Write dials again). An
// aggregator that accepts but never reads would otherwise hold the sender,
// and behind it every sampler, for good. Long enough for an aggregator that
// is only busy: it reads a full socket buffer in far less.
inline constexpr std::chrono::milliseconds kUnixWriteTimeout{2000};

// After a connect or write that gave up on the time-out, the client does not
// dial again for this long: Writes in between fail at once. Each attempt on a
// stuck aggregator costs the sender the full time-out, while the samplers put
// several samples a second on its channel; without the pause the channel
// fills and the samplers (and what feeds them) wait on the aggregator.
inline constexpr std::chrono::milliseconds kUnixRedialPause{5000};

// A stream client for the socket path; it connects on the first Write.
absl::StatusOr<std::unique_ptr<Client>> UnixClient(
    std::string_view path, std::chrono::milliseconds write_timeout = kUnixWriteTimeout,
    std::chrono::milliseconds redial_pause = kUnixRedialPause);

// The process-wide buffer the dummy client appends to. It has no lock: only
// single-threaded tests read it.
std::string& DummyBuffer();

}  // namespace agent::aggregator
