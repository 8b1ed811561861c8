// Connection keys: a client (or server) endpoint folded into 64 bits, the
// address in the upper 48 bits and the port in the lower 16. IPv4 addresses
// are kept whole; IPv6 addresses are hashed to 48 bits, so two IPv6 clients can
// share a key and are then tracked as one connection. Pure functions.
#pragma once

#include <cstdint>

namespace agent::sniffer {

using tcpConnectionKey = uint64_t;

// 48-bit hash of an IPv6 address given as its 16 wire bytes.
inline uint64_t Ipv6AddressHash48(const uint8_t b[16]) {
  auto u = [](unsigned v) { return static_cast<uint64_t>(v & 0xff); };
  return u(b[0] ^ b[6] ^ b[10]) << 40 | u(b[1] ^ b[7] ^ b[11]) << 32 |
         u(b[2] ^ b[8] ^ b[12]) << 24 | u(b[3] ^ b[9] ^ b[13]) << 16 |
         u(b[4] ^ static_cast<uint8_t>(b[6] + b[7]) ^ b[14]) << 8 |
         u(b[5] ^ static_cast<uint8_t>(b[8] + b[9]) ^ b[15]);
}

// Key of an endpoint whose address is given as the packet record holds it:
// four 32-bit words, each a little-endian load of four wire bytes (IPv4 uses
// the first word only).
inline tcpConnectionKey KeyFromWords(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3,
                                     bool is_ipv4, uint16_t port) {
  if (is_ipv4) return static_cast<uint64_t>(w0) << 16 | port;
  uint8_t b[16];
  const uint32_t w[4] = {w0, w1, w2, w3};
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) b[4 * i + j] = static_cast<uint8_t>(w[i] >> (8 * j));
  }
  return Ipv6AddressHash48(b) << 16 | port;
}

// Key of an endpoint given as wire bytes: 4 bytes for IPv4, 16 for IPv6.
inline tcpConnectionKey KeyFromBytes(const uint8_t* addr, int len, uint16_t port) {
  if (len == 4) {
    uint32_t w = static_cast<uint32_t>(addr[0]) | static_cast<uint32_t>(addr[1]) << 8 |
                 static_cast<uint32_t>(addr[2]) << 16 | static_cast<uint32_t>(addr[3]) << 24;
    return static_cast<uint64_t>(w) << 16 | port;
  }
  return Ipv6AddressHash48(addr) << 16 | port;
}

}  // namespace agent::sniffer
