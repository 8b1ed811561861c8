// Proxy dialers: a SOCKS5 client (RFC 1928, user/password per RFC 1929), a
// per-host dialer that sends some destinations past the proxy, and the
// choice of a SOCKS proxy from the environment.
//
// Dialers are built once at start and are read-only afterwards; any number
// of tasks may dial through them at once. The direct dialer can be replaced
// (the network set-up does so once, before other tasks start).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "net/dial.h"
#include "net/url.h"

namespace agent::net::proxy {

class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual absl::StatusOr<std::unique_ptr<Conn>> Dial(std::string_view network,
                                                     std::string_view address) = 0;
};

// The process-wide dialer that connects without a proxy.
std::shared_ptr<Dialer> Direct();
void SetDirect(std::shared_ptr<Dialer> d);

struct Auth {
  std::string User;
  std::string Password;
};

// A SOCKS5 dialer for the proxy at addr ("host:port"), reached through
// forward. auth may be null.
std::shared_ptr<Dialer> SOCKS5(std::string_view network, std::string_view addr, const Auth* auth,
                               std::shared_ptr<Dialer> forward);

// The dialer a proxy URL names ("socks" or "socks5"; port 1080 when none).
absl::StatusOr<std::shared_ptr<Dialer>> FromURL(const Url& u, std::shared_ptr<Dialer> forward);

// The SOCKS proxy of SOCKS_SERVER, ALL_PROXY or all_proxy (the first usable
// one), wrapped for NO_PROXY / no_proxy; Direct() itself when none.
std::shared_ptr<Dialer> FromEnvironment();

// Sends destinations that match a bypass rule to `bypass`, the rest to `def`.
class PerHost final : public Dialer {
 public:
  PerHost(std::shared_ptr<Dialer> def, std::shared_ptr<Dialer> bypass)
      : def_(std::move(def)), bypass_(std::move(bypass)) {}

  absl::StatusOr<std::unique_ptr<Conn>> Dial(std::string_view network,
                                             std::string_view address) override;
  // The dialer a host (name or IP literal, no port) goes to.
  Dialer* DialerForRequest(std::string_view host) const;

  // Comma-separated rules: address blocks ("10.0.0.0/8"), addresses, zones
  // ("*.corp.local") and exact host names.
  void AddFromString(std::string_view text);
  void AddZone(std::string_view zone);
  void AddHost(std::string_view host);

 private:
  struct Net {
    uint8_t addr[16];
    int bits;  // prefix length counted on the 16-byte form
  };
  std::shared_ptr<Dialer> def_;
  std::shared_ptr<Dialer> bypass_;
  std::vector<Net> bypass_networks_;
  std::vector<std::string> bypass_ips_;  // 16-byte forms
  std::vector<std::string> bypass_zones_;
  std::vector<std::string> bypass_hosts_;
};

// The text for a SOCKS5 reply code.
std::string Socks5ReplyText(uint8_t code);

}  // namespace agent::net::proxy
