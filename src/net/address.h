// IP addresses and the text forms of server bindings (address and port).
//
// `IP` is a small value type (4 bytes for IPv4, 16 for IPv6) used wherever a
// device or binding address is kept. The free functions normalise binding
// texts such as "127.0.0.1:9200", "[::1]:9200" or "::1:9200". All functions
// are thread-safe; GetOrResolveBindStr may block on the system resolver.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace agent::net {

class IP {
 public:
  IP() = default;  // the empty address: Len() == 0, prints as "<nil>"
  static IP V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  // 4 or 16 bytes; anything else gives the empty address.
  static IP FromBytes(const uint8_t* bytes, size_t len);
  // Dotted IPv4 or IPv6 text (no brackets, no zone). IPv4 text gives 4
  // bytes, IPv6 text 16 bytes (IPv4-mapped ones included; see To4).
  static std::optional<IP> Parse(std::string_view text);

  size_t Len() const { return len_; }
  bool Empty() const { return len_ == 0; }
  const uint8_t* data() const { return bytes_.data(); }
  // True for 4-byte addresses and IPv4-mapped 16-byte ones.
  bool Is4() const;
  // The 4-byte form of an IPv4 or IPv4-mapped address; empty otherwise.
  IP To4() const;
  // The 16-byte form (IPv4 becomes ::ffff:a.b.c.d).
  IP To16() const;

  bool IsUnspecified() const;
  bool IsLoopback() const;
  bool IsMulticast() const;
  bool IsLinkLocalUnicast() const;
  bool IsLinkLocalMulticast() const;
  bool IsInterfaceLocalMulticast() const;
  // Not unspecified, loopback, multicast, link-local or broadcast.
  bool IsGlobalUnicast() const;

  // Dotted form for IPv4 (and IPv4-mapped IPv6); for IPv6 lower-case hex
  // groups with the longest run of two or more zero groups written "::".
  std::string String() const;

  // Same address whatever the width (10.0.0.1 equals ::ffff:10.0.0.1).
  bool Equal(const IP& other) const;
  friend bool operator==(const IP& a, const IP& b) { return a.Equal(b); }

 private:
  std::array<uint8_t, 16> bytes_{};
  uint8_t len_ = 0;
};

// The text as an IP address, optionally in square brackets (both required);
// IPv4-mapped IPv6 addresses come back as 4 bytes. Texts shorter than 2
// characters give none.
std::optional<IP> GetIP(std::string_view text);
// GetIP in its standard text form, or empty.
std::string GetIPStr(std::string_view text);
// The normalised binding "address:port" ("[v6]:port" for IPv6), or empty
// when the text is not an IP literal with a port. "0:9200" means [::]:9200.
std::string GetBindStr(std::string_view text);
// True for a numeric host text that is not an IPv4 address in the standard
// dotted form but that the system resolver still reads as one ("1.2.3" is
// 1.2.0.3, "010.0.0.1" is octal 8.0.0.1, "0x7f000001" is 127.0.0.1): such a
// text would silently name another address than the one meant.
bool IsNonStandardIPv4(std::string_view host);
// (host, port), or ("", 0) when the text is not host:port.
std::pair<std::string, uint16_t> SplitHostAndPort(std::string_view text);
// GetBindStr of the text when it is an IP literal with a port; otherwise one
// binding per address the host name resolves to, in the resolver's order;
// empty when neither works.
std::vector<std::string> GetOrResolveBindStr(std::string_view text);

// A decimal port number 0..65535 (digits only).
std::optional<uint16_t> ParsePort(std::string_view text);

}  // namespace agent::net
