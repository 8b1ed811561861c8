/*
 * Parses, classifies and prints IP addresses, and turns binding texts into one normal form so that
 * they can be compared as strings. IP keeps up to 16 bytes plus a length of 0, 4 or 16, and most
 * classification goes through To4 first so that a mapped address is judged by its IPv4 part.
 * Binding texts are split into address and port, the address goes through GetIP, and WithPort
 * joins the two again. GetOrResolveBindStr tries that literal path first and asks the system
 * resolver only when it fails.
 */
#include "net/address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

namespace agent::net {

namespace {

// The first 12 bytes of an IPv4-mapped IPv6 address; the IPv4 address fills the last 4.
constexpr uint8_t kV4InV6Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Gives one piece more than there are separators, empty pieces included, so "::1:80" split at ":"
// gives "", "", "1", "80". The pieces are views into s and must not outlive its characters.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) break;
    out.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
  out.push_back(s.substr(start));
  return out;
}

std::string WithPort(const IP& ip, uint16_t port) {
  std::string s = ip.String();
  if (!ip.Is4()) s = "[" + s + "]";
  s += ':';
  s += std::to_string(port);
  return s;
}

}  // namespace

IP IP::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t bytes[4] = {a, b, c, d};
  return FromBytes(bytes, 4);
}

// The bytes are taken in network order. For a 4-byte address the rest of the array stays zero.
IP IP::FromBytes(const uint8_t* bytes, size_t len) {
  IP ip;
  if (len != 4 && len != 16) return ip;
  std::memcpy(ip.bytes_.data(), bytes, len);
  ip.len_ = static_cast<uint8_t>(len);
  return ip;
}

std::optional<IP> IP::Parse(std::string_view text) {
  // inet_pton wants a terminated string; addresses are short.
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  char buf[INET6_ADDRSTRLEN + 1];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  uint8_t out[16];
  if (text.find(':') == std::string_view::npos) {
    if (inet_pton(AF_INET, buf, out) == 1) return FromBytes(out, 4);
    return std::nullopt;
  }
  if (inet_pton(AF_INET6, buf, out) == 1) return FromBytes(out, 16);
  return std::nullopt;
}

bool IP::Is4() const {
  return len_ == 4 || (len_ == 16 && std::memcmp(bytes_.data(), kV4InV6Prefix, 12) == 0);
}

IP IP::To4() const {
  if (len_ == 4) return *this;
  if (Is4()) return FromBytes(bytes_.data() + 12, 4);
  return IP();
}

// A 16-byte or empty address comes back unchanged, so the result is not always 16 bytes long.
IP IP::To16() const {
  if (len_ != 4) return *this;
  uint8_t b[16];
  std::memcpy(b, kV4InV6Prefix, 12);
  std::memcpy(b + 12, bytes_.data(), 4);
  return FromBytes(b, 16);
}

bool IP::IsUnspecified() const {
  if (len_ == 0) return false;
  if (len_ == 4) return bytes_[0] == 0 && bytes_[1] == 0 && bytes_[2] == 0 && bytes_[3] == 0;
  for (int i = 0; i < 16; i++) {
    if (bytes_[i] != 0) return false;
  }
  return true;
}

// For IPv4 the whole 127.x.x.x range counts; for IPv6 only ::1, hence fifteen zero bytes and a
// final 1.
bool IP::IsLoopback() const {
  IP v4 = To4();
  if (!v4.Empty()) return v4.bytes_[0] == 127;
  if (len_ != 16) return false;
  for (int i = 0; i < 15; i++) {
    if (bytes_[i] != 0) return false;
  }
  return bytes_[15] == 1;
}

bool IP::IsMulticast() const {
  IP v4 = To4();
  // The mask keeps the upper four bits, so first bytes 224 to 239 match.
  if (!v4.Empty()) return (v4.bytes_[0] & 0xf0) == 0xe0;
  return len_ == 16 && bytes_[0] == 0xff;
}

bool IP::IsLinkLocalUnicast() const {
  IP v4 = To4();
  if (!v4.Empty()) return v4.bytes_[0] == 169 && v4.bytes_[1] == 254;
  // Ten bits are fixed, fe80::/10: a second byte of 0xbf still matches (0xbf & 0xc0 is 0x80), 0xc0
  // does not.
  return len_ == 16 && bytes_[0] == 0xfe && (bytes_[1] & 0xc0) == 0x80;
}

bool IP::IsLinkLocalMulticast() const {
  IP v4 = To4();
  if (!v4.Empty()) return v4.bytes_[0] == 224 && v4.bytes_[1] == 0 && v4.bytes_[2] == 0;
  // The low half of the second byte is the scope. The high half holds flags and is ignored, so
  // ff02:: and ff12:: both match.
  return len_ == 16 && bytes_[0] == 0xff && (bytes_[1] & 0x0f) == 0x02;
}

bool IP::IsInterfaceLocalMulticast() const {
  return len_ == 16 && !Is4() && bytes_[0] == 0xff && (bytes_[1] & 0x0f) == 0x01;
}

bool IP::IsGlobalUnicast() const {
  if (len_ == 0) return false;
  IP v4 = To4();
  // The broadcast address needs its own test because 255 lies outside the multicast range checked
  // below.
  if (!v4.Empty() && v4.bytes_[0] == 255 && v4.bytes_[1] == 255 && v4.bytes_[2] == 255 &&
      v4.bytes_[3] == 255) {
    return false;
  }
  return !IsUnspecified() && !IsLoopback() && !IsMulticast() && !IsLinkLocalUnicast();
}

std::string IP::String() const {
  if (len_ == 0) return "<nil>";
  IP v4 = To4();
  if (!v4.Empty()) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", v4.bytes_[0], v4.bytes_[1], v4.bytes_[2],
                  v4.bytes_[3]);
    return buf;
  }
  // Longest run of two or more zero groups (the first one on a tie) becomes "::".
  int best = -1, best_len = 0;
  // i jumps from run to run and j marks the end of a run. The strict comparison keeps the first of
  // two equal runs: 2001:db8:0:0:1:0:0:1 prints as 2001:db8::1:0:0:1. A single zero group is left
  // as "0".
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && bytes_[2 * j] == 0 && bytes_[2 * j + 1] == 0) j++;
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = (j == i) ? i + 1 : j;
  }
  std::string s;
  char buf[8];
  for (int i = 0; i < 8; i++) {
    if (i == best) {
      s += "::";
      // Skips the rest of the run; the loop's own increment accounts for its last group.
      i += best_len - 1;
      continue;
    }
    // After "::" no further colon is added, or the text would hold three in a row.
    if (!s.empty() && s.back() != ':') s += ':';
    std::snprintf(buf, sizeof buf, "%x", (bytes_[2 * i] << 8) | bytes_[2 * i + 1]);
    s += buf;
  }
  return s;
}

// Equal lengths compare directly, so two empty addresses are equal. An empty address never equals
// a set one; a 4-byte and a 16-byte address are compared in their 16-byte forms.
bool IP::Equal(const IP& other) const {
  if (len_ == other.len_) return std::memcmp(bytes_.data(), other.bytes_.data(), len_) == 0;
  if (len_ == 0 || other.len_ == 0) return false;
  IP a = To16(), b = other.To16();
  return std::memcmp(a.bytes_.data(), b.bytes_.data(), 16) == 0;
}

std::optional<uint16_t> ParsePort(std::string_view text) {
  // Five digits keep v at 99999 or less, so the sum cannot overflow. Leading zeros count toward
  // the limit: "00080" is 80, "000080" is refused.
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

std::optional<IP> GetIP(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  if (text.front() == '[' || text.back() == ']') {
    if (text.front() != '[' || text.back() != ']' || text.size() < 3) return std::nullopt;
    text = text.substr(1, text.size() - 2);
  }
  std::optional<IP> ip = IP::Parse(text);
  if (!ip) return std::nullopt;
  IP v4 = ip->To4();
  if (!v4.Empty()) return v4;
  return ip;
}

std::string GetIPStr(std::string_view text) {
  std::optional<IP> ip = GetIP(text);
  return ip ? ip->String() : std::string();
}

// An empty result covers both a malformed text and a bad port, and GetOrResolveBindStr takes it as
// a sign to try a host name.
std::string GetBindStr(std::string_view text) {
  if (text.size() < 3) return "";
  std::optional<IP> ip;
  std::optional<uint16_t> port;
  if (text.front() == '[') {
    // With the opening bracket removed, "[::1]:9200" splits at "]:" into "::1" and "9200".
    std::vector<std::string_view> parts = Split(text.substr(1), "]:");
    if (parts.size() != 2 || parts[0].size() < 2) return "";
    port = ParsePort(parts[1]);
    if (!port) return "";
    ip = GetIP(parts[0]);
  } else {
    std::vector<std::string_view> parts = Split(text, ":");
    if (parts.size() == 2 && parts[0].size() > 6 && !parts[1].empty()) {
      port = ParsePort(parts[1]);
      if (!port) return "";
      ip = GetIP(parts[0]);
    } else if (parts.size() == 2 && parts[0] == "0" && !parts[1].empty()) {
      port = ParsePort(parts[1]);
      if (!port) return "";
      ip = IP::Parse("::");
    } else if (parts.size() > 2) {
      // In unbracketed IPv6 the last colon starts the port: "::1:9200" is ::1 with port 9200.
      size_t colon = text.rfind(':');
      port = ParsePort(text.substr(colon + 1));
      if (!port) return "";
      ip = GetIP(text.substr(0, colon));
    }
  }
  if (!ip || !port) return "";
  return WithPort(*ip, *port);
}

// Splits at the last colon and removes brackets around the host. The host is not checked to be an
// address, and port 0 is accepted, so callers must test for an empty host rather than a zero port.
std::pair<std::string, uint16_t> SplitHostAndPort(std::string_view text) {
  const std::pair<std::string, uint16_t> fail{"", 0};
  if (text.find_first_of(" ,@!") != std::string_view::npos) return fail;
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return fail;
  if (colon + 1 >= text.size()) return fail;
  std::string_view host = text.substr(0, colon);
  if (!host.empty() && host.front() == '[') host.remove_prefix(1);
  if (!host.empty() && host.back() == ']') host.remove_suffix(1);
  if (host.empty() || host.find_first_of("[]") != std::string_view::npos) return fail;
  std::optional<uint16_t> port = ParsePort(text.substr(colon + 1));
  if (!port) return fail;
  return {std::string(host), *port};
}

bool IsNonStandardIPv4(std::string_view host) {
  if (host.empty() || host.find(':') != std::string_view::npos || GetIP(host)) return false;
  const std::string text(host);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // AI_NUMERICHOST keeps this to parsing, with no name lookup. Standard dotted forms have already
  // been sorted out by GetIP.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  if (getaddrinfo(text.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return false;
  freeaddrinfo(res);
  return true;
}

std::vector<std::string> GetOrResolveBindStr(std::string_view text) {
  std::string own = GetBindStr(text);
  if (!own.empty()) return {own};
  auto [host, port] = SplitHostAndPort(text);
  // Odd numeric forms must be stopped here, since the resolver below would accept them.
  if (host.empty() || IsNonStandardIPv4(host)) return {};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return {};
  // Frees the result list on every way out; the loop reads the nodes while the guard holds them.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  std::vector<std::string> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    IP ip;
    if (ai->ai_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      ip = IP::FromBytes(reinterpret_cast<const uint8_t*>(&sa->sin_addr), 4);
    } else if (ai->ai_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      ip = IP::FromBytes(reinterpret_cast<const uint8_t*>(&sa->sin6_addr), 16);
    } else {
      continue;
    }
    std::string b = WithPort(ip, port);
    bool seen = false;
    // The finished texts are compared, so an address listed twice gives one binding and the first
    // place in the order is kept.
    for (const std::string& o : out) seen = seen || o == b;
    if (!seen) out.push_back(std::move(b));
  }
  return out;
}

}  // namespace agent::net
