#include "net/proxy.h"

#include <arpa/inet.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/format.h"
#include "core/mutex.h"

namespace agent::net::proxy {
namespace {

// The direct dialer before the network set-up: no time-out of its own.
class PlainDialer final : public Dialer {
 public:
  absl::StatusOr<std::unique_ptr<Conn>> Dial(std::string_view network,
                                             std::string_view address) override {
    return net::Dial(nullptr, network, address, Duration::zero(), Duration::zero());
  }
};

core::Mutex& DirectMu() {
  static core::Mutex mu;
  return mu;
}
std::shared_ptr<Dialer>& DirectRef() ABSL_EXCLUSIVE_LOCKS_REQUIRED(DirectMu()) {
  static std::shared_ptr<Dialer> d = std::make_shared<PlainDialer>();
  return d;
}

// An IP literal in its 16-byte form.
bool ParseIP16(std::string_view text, uint8_t out[16]) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    std::memset(out, 0, 10);
    out[10] = out[11] = 0xff;
    std::memcpy(out + 12, &a4, 4);
    return true;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(out, &a6, 16);
    return true;
  }
  return false;
}

// One budget for the whole handshake, not for each read or write. It starts once the connection to
// the proxy is open, so the forward dial is not covered by it.
constexpr Duration kHandshakeTimeout = std::chrono::seconds(30);

// Dial changes no member, so concurrent calls share just the settings; the state of a handshake
// lives in its own connection and in locals.
class Socks5 final : public Dialer {
 public:
  Socks5(std::string network, std::string addr, const Auth* auth, std::shared_ptr<Dialer> forward)
      : network_(std::move(network)), addr_(std::move(addr)), forward_(std::move(forward)) {
    if (auth != nullptr) {
      user_ = auth->User;
      password_ = auth->Password;
    }
  }

  absl::StatusOr<std::unique_ptr<Conn>> Dial(std::string_view network,
                                             std::string_view address) override {
    if (network != "tcp" && network != "tcp4" && network != "tcp6") {
      return absl::InvalidArgumentError(
          core::Sprintf("proxy: no support for SOCKS5 proxy connections of type %s", network));
    }
    // The forward dialer is given the proxy's address; the caller's destination is sent later,
    // inside the handshake.
    auto conn = forward_->Dial(network_, addr_);
    if (!conn.ok()) return conn.status();
    // A proxy that stops answering must not hold the caller for ever.
    (*conn)->SetDeadline(std::chrono::steady_clock::now() + kHandshakeTimeout);
    absl::Status s = Connect(**conn, address);
    if (!s.ok()) {
      (void)(*conn)->Close();
      return s;
    }
    (*conn)->SetDeadline(SteadyTime::max());
    return conn;
  }

 private:
  absl::Status Fail(std::string_view what) const {
    return absl::UnavailableError(core::Sprintf("proxy: %s", what));
  }
  // `what` must end in a preposition, since the proxy is named right after it: "failed to read
  // greeting from" gives "proxy: failed to read greeting from SOCKS5 proxy at host:1080: ...".
  absl::Status IoFail(std::string_view what, const absl::Status& err) const {
    return absl::UnavailableError(
        core::Sprintf("proxy: %s SOCKS5 proxy at %s: %s", what, addr_, std::string(err.message())));
  }

  // Runs the handshake in strict order: greeting, optional password exchange, connect request,
  // reply. On OK the reply has been consumed to its last byte, so the next byte read belongs to
  // the destination. On error the connection is left mid-protocol and the caller has to close it.
  absl::Status Connect(Conn& c, std::string_view target) const {
    std::string host, port_text;
    absl::Status s = SplitHostPort(target, &host, &port_text);
    if (!s.ok()) return s;
    char* end = nullptr;
    errno = 0;
    long port = port_text.empty() ? -1 : std::strtol(port_text.c_str(), &end, 10);
    // The empty test must come first, because strtol was not called then and end is still null.
    // errno was cleared above so that an overflowing number is noticed here.
    if (port_text.empty() || *end != '\0' || errno != 0) {
      return Fail("failed to parse port number: " + port_text);
    }
    if (port < 1 || port > 0xffff) return Fail("port number out of range: " + port_text);

    std::string buf;
    buf.push_back(5);
    // Lengths travel in a single byte, so a name or password over 255 bytes cannot be sent and the
    // password method is not offered. With usable credentials the greeting is 5, 2, 0, 2: version,
    // two methods, no authentication, password.
    if (!user_.empty() && user_.size() <= 255 && password_.size() <= 255) {
      buf.append({2, 0, 2});
    } else {
      buf.append({1, 0});
    }
    auto w = c.Write(buf.data(), buf.size());
    if (!w.ok()) return IoFail("failed to write greeting to", w.status());
    uint8_t reply[4];
    s = ReadFull(c, reply, 2);
    if (!s.ok()) return IoFail("failed to read greeting from", s);
    if (reply[0] != 5) {
      return Fail(core::Sprintf("SOCKS5 proxy at %s has unexpected version %d", addr_,
                                static_cast<int>(reply[0])));
    }
    // 0xff means that the proxy accepts none of the offered methods.
    if (reply[1] == 0xff) {
      return Fail(core::Sprintf("SOCKS5 proxy at %s requires authentication", addr_));
    }
    if (reply[1] == 2) {
      // Each string is preceded by its length: user "bob" with password "pw" is sent as 1, 3, b,
      // o, b, 2, p, w.
      buf.assign({1, static_cast<char>(user_.size())});
      buf += user_;
      buf.push_back(static_cast<char>(password_.size()));
      buf += password_;
      w = c.Write(buf.data(), buf.size());
      if (!w.ok()) return IoFail("failed to write authentication request to", w.status());
      s = ReadFull(c, reply, 2);
      if (!s.ok()) return IoFail("failed to read authentication reply from", s);
      if (reply[1] != 0) {
        return Fail(core::Sprintf("SOCKS5 proxy at %s rejected username/password", addr_));
      }
    }

    buf.assign({5, 1, 0});
    in_addr a4{};
    in6_addr a6{};
    if (inet_pton(AF_INET, host.c_str(), &a4) == 1) {
      buf.push_back(1);
      buf.append(reinterpret_cast<const char*>(&a4), 4);
    } else if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
      // An IPv4-mapped literal still goes as IPv4.
      if (IN6_IS_ADDR_V4MAPPED(&a6)) {
        buf.push_back(1);
        buf.append(reinterpret_cast<const char*>(&a6) + 12, 4);
      } else {
        buf.push_back(4);
        buf.append(reinterpret_cast<const char*>(&a6), 16);
      }
    } else {
      // Names go to the proxy unresolved, so the lookup happens on its side. The one-byte length
      // sets the limit of 255.
      if (host.size() > 255) return Fail("destination hostname too long: " + host);
      buf.push_back(3);
      buf.push_back(static_cast<char>(host.size()));
      buf += host;
    }
    // The port goes high byte first: 443 is sent as 1, 187.
    buf.push_back(static_cast<char>(port >> 8));
    buf.push_back(static_cast<char>(port & 0xff));
    w = c.Write(buf.data(), buf.size());
    if (!w.ok()) return IoFail("failed to write connect request to", w.status());
    s = ReadFull(c, reply, 4);
    if (!s.ok()) return IoFail("failed to read connect reply from", s);
    if (reply[1] != 0) {
      return Fail(core::Sprintf("SOCKS5 proxy at %s failed to connect: %s", addr_,
                                Socks5ReplyText(reply[1])));
    }
    // The reply goes on with a bound address whose size depends on its type, then a two-byte port.
    // Neither is used, but both must be read off, or they would show up as the first bytes of the
    // tunnel. A nine-letter name takes reads of 1, 9 and 2 bytes.
    size_t skip = 0;
    switch (reply[3]) {
      case 1:
        skip = 4;
        break;
      case 4:
        skip = 16;
        break;
      case 3: {
        uint8_t len;
        s = ReadFull(c, &len, 1);
        if (!s.ok()) return IoFail("failed to read domain length from", s);
        skip = len;
        break;
      }
      default:
        return Fail(core::Sprintf("got unknown address type %d from SOCKS5 proxy at %s",
                                  static_cast<int>(reply[3]), addr_));
    }
    // Large enough for the longest name, 255 bytes.
    char discard[256];
    if (skip > 0) {
      s = ReadFull(c, discard, skip);
      if (!s.ok()) return IoFail("failed to read address from", s);
    }
    s = ReadFull(c, discard, 2);
    if (!s.ok()) return IoFail("failed to read port from", s);
    return absl::OkStatus();
  }

  std::string user_;
  std::string password_;
  // Where the proxy is, not the destination.
  std::string network_;
  std::string addr_;
  std::shared_ptr<Dialer> forward_;
};

}  // namespace

std::shared_ptr<Dialer> Direct() {
  core::MutexLock l(DirectMu());
  return DirectRef();
}

void SetDirect(std::shared_ptr<Dialer> d) {
  core::MutexLock l(DirectMu());
  DirectRef() = std::move(d);
}

// The code is the index into the table; 5 gives "connection refused", and 9 or above falls through
// to "unknown error".
std::string Socks5ReplyText(uint8_t code) {
  static const char* const kTexts[] = {
      "",
      "general failure",
      "connection forbidden",
      "network unreachable",
      "host unreachable",
      "connection refused",
      "TTL expired",
      "command not supported",
      "address type not supported",
  };
  if (code < sizeof(kTexts) / sizeof(kTexts[0])) return kTexts[code];
  return "unknown error";
}

std::shared_ptr<Dialer> SOCKS5(std::string_view network, std::string_view addr, const Auth* auth,
                               std::shared_ptr<Dialer> forward) {
  return std::make_shared<Socks5>(std::string(network), std::string(addr), auth,
                                  std::move(forward));
}

absl::StatusOr<std::shared_ptr<Dialer>> FromURL(const Url& u, std::shared_ptr<Dialer> forward) {
  if (u.Host.empty() || u.Scheme.empty()) return absl::InvalidArgumentError("proxy: invalid URL");
  Auth auth;
  // May point at the local auth, which is enough because the Socks5 constructor copies both
  // strings before this function returns.
  const Auth* pauth = nullptr;
  if (u.HasUser) {
    auth.User = u.User;
    auth.Password = u.Password;
    pauth = &auth;
  }
  std::string addr = u.Host;
  // Host still carries any port it was given, so the default is added just when there is none:
  // "proxy" becomes "proxy:1080".
  if (u.Port().empty()) addr += ":1080";
  std::string host, port;
  if (!SplitHostPort(addr, &host, &port).ok()) {
    return absl::InvalidArgumentError("proxy: invalid Host " + u.Host);
  }
  char* end = nullptr;
  long p = port.empty() ? -1 : std::strtol(port.c_str(), &end, 10);
  // No errno check is needed here: strtol clamps an overflowing number to a value outside 1 to
  // 65535.
  if (port.empty() || *end != '\0' || p < 1 || p > 65535) {
    return absl::InvalidArgumentError("proxy: invalid port in " + u.Host);
  }
  if (u.Scheme == "socks" || u.Scheme == "socks5") {
    return SOCKS5("tcp", addr, pauth, std::move(forward));
  }
  return absl::InvalidArgumentError("proxy: unknown scheme: " + u.Scheme);
}

std::shared_ptr<Dialer> FromEnvironment() {
  std::shared_ptr<Dialer> direct = Direct();
  std::shared_ptr<Dialer> found;
  for (const char* name : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy"}) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') continue;
    std::string text = v;
    // A bare "host:port" is accepted as a SOCKS proxy by giving it a scheme before parsing.
    if (text.find("://") == std::string::npos) text = "socks://" + text;
    auto u = ParseUrl(text);
    if (!u.ok()) continue;
    // A value that does not work is passed over instead of ending the search: ALL_PROXY with an
    // http URL is an unknown scheme here, so all_proxy is tried next.
    auto d = FromURL(*u, direct);
    if (!d.ok()) continue;
    found = *d;
    break;
  }
  if (!found) return direct;
  const char* no_proxy = std::getenv("NO_PROXY");
  if (no_proxy == nullptr || *no_proxy == '\0') no_proxy = std::getenv("no_proxy");
  if (no_proxy == nullptr || *no_proxy == '\0') return found;
  auto per_host = std::make_shared<PerHost>(found, direct);
  per_host->AddFromString(no_proxy);
  return per_host;
}

absl::StatusOr<std::unique_ptr<Conn>> PerHost::Dial(std::string_view network,
                                                    std::string_view address) {
  std::string host, port;
  absl::Status s = SplitHostPort(address, &host, &port);
  if (!s.ok()) return s;
  return DialerForRequest(host)->Dial(network, address);
}

// An IP literal is checked against blocks and single addresses, a name against zones and exact
// hosts; names are not resolved to test them against address rules. The pointer returned is owned
// by this object and must not outlive it.
Dialer* PerHost::DialerForRequest(std::string_view host) const {
  uint8_t ip[16];
  if (ParseIP16(host, ip)) {
    for (const Net& n : bypass_networks_) {
      int bits = n.bits;
      bool match = true;
      // Compares whole bytes while at least 8 bits remain, then the leading bits of one more. A
      // prefix of 108 covers 13 full bytes and then 4 bits with mask 0xf0. A prefix of 0 skips the
      // loop and matches any address.
      for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
        uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
        if ((ip[i] & mask) != (n.addr[i] & mask)) {
          match = false;
          break;
        }
      }
      if (match) return bypass_.get();
    }
    std::string key(reinterpret_cast<const char*>(ip), 16);
    for (const std::string& b : bypass_ips_) {
      if (b == key) return bypass_.get();
    }
    return def_.get();
  }
  for (const std::string& zone : bypass_zones_) {
    // The stored zone starts with a dot, so ".corp.local" matches "a.corp.local" but not
    // "xcorp.local"; the next test lets the bare "corp.local" through as well.
    if (host.ends_with(zone)) return bypass_.get();
    if (host == std::string_view(zone).substr(1)) return bypass_.get();
  }
  for (const std::string& h : bypass_hosts_) {
    if (h == host) return bypass_.get();
  }
  return def_.get();
}

// Rules add to those already present. Blank entries and malformed blocks are skipped without an
// error, and the rest of the list still applies.
void PerHost::AddFromString(std::string_view text) {
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view entry = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    while (!entry.empty() && std::isspace(static_cast<unsigned char>(entry.front())))
      entry.remove_prefix(1);
    while (!entry.empty() && std::isspace(static_cast<unsigned char>(entry.back())))
      entry.remove_suffix(1);
    if (entry.empty()) continue;
    if (entry.find('/') != std::string_view::npos) {
      size_t slash = entry.find('/');
      std::string_view addr = entry.substr(0, slash);
      std::string_view bits_text = entry.substr(slash + 1);
      Net n{};
      std::string a(addr);
      in_addr a4{};
      in6_addr a6{};
      int max_bits;
      if (inet_pton(AF_INET, a.c_str(), &a4) == 1) {
        ParseIP16(addr, n.addr);
        max_bits = 32;
      } else if (inet_pton(AF_INET6, a.c_str(), &a6) == 1) {
        std::memcpy(n.addr, &a6, 16);
        max_bits = 128;
      } else {
        continue;
      }
      // At most three digits, so atoi cannot overflow.
      if (bits_text.empty() || bits_text.size() > 3 ||
          bits_text.find_first_not_of("0123456789") != std::string_view::npos) {
        continue;
      }
      int bits = std::atoi(std::string(bits_text).c_str());
      if (bits > max_bits) continue;
      n.bits = max_bits == 32 ? bits + 96 : bits;
      bypass_networks_.push_back(n);
      continue;
    }
    uint8_t ip[16];
    if (ParseIP16(entry, ip)) {
      bypass_ips_.emplace_back(reinterpret_cast<const char*>(ip), 16);
      continue;
    }
    if (entry.starts_with("*.")) {
      // Drops just the star, so "*.corp.local" is passed on as ".corp.local".
      AddZone(entry.substr(1));
      continue;
    }
    AddHost(entry);
  }
}

// Brings spellings to one form, a leading dot and no trailing one, which DialerForRequest relies
// on: "corp.local." is stored as ".corp.local".
void PerHost::AddZone(std::string_view zone) {
  if (zone.ends_with(".")) zone.remove_suffix(1);
  std::string z(zone);
  if (!z.starts_with(".")) z = "." + z;
  bypass_zones_.push_back(std::move(z));
}

void PerHost::AddHost(std::string_view host) {
  if (host.ends_with(".")) host.remove_suffix(1);
  bypass_hosts_.emplace_back(host);
}

}  // namespace agent::net::proxy
