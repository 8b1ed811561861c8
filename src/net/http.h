// The agent's outbound HTTP(S) machinery: the process-wide transport (time-
// outs, proxy choice, trust roots, keep-alive reuse) and the clients on top.
//
// NetSetup runs once at start, before any request. After that the default
// transport and client are shared by every task: RoundTrip and Do may be
// called from any thread at once (each call uses its own connection handle;
// idle connections are kept for reuse).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "net/dial.h"
#include "net/proxy.h"

namespace agent::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // Sent when has_body is set (a GET may carry one too).
  bool has_body = false;
  std::string body;
};

struct HttpResponse {
  int status_code = 0;
  std::string status;  // status line without the protocol: "404 Not Found"
  Headers headers;
  std::string body;
  // The length the response announced; -1 when unknown (or decompressed).
  int64_t content_length = -1;

  // The first value of a header (case-insensitive name), or empty.
  std::string Header(std::string_view name) const;
};

// Process-wide transport settings; the defaults are the agent's.
struct TransportOptions {
  Duration dial_timeout = std::chrono::seconds(30);
  Duration rw_timeout = Duration::zero();
  Duration tls_handshake_timeout = std::chrono::seconds(15);
  Duration response_header_timeout = std::chrono::seconds(30);
  Duration idle_conn_timeout = std::chrono::seconds(180);
  bool skip_verify = false;

  enum class Proxy {
    kNone,         // connect directly
    kUrl,          // every request through the HTTP(S) proxy proxy_url
    kEnvironment,  // HTTP(S)_PROXY and NO_PROXY, read when the transport is made
    kDialer,       // every connection made by `dialer` (SOCKS5, per-host)
  };
  Proxy proxy = Proxy::kNone;
  std::string proxy_url;
  std::shared_ptr<proxy::Dialer> dialer;
};

class Transport {
 public:
  explicit Transport(TransportOptions options);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Trust these PEM roots instead of the operating system's.
  void SetRootsPem(std::shared_ptr<const std::string> pem);
  bool HasOwnRoots() const;

  // One request/response exchange. A request still running at `deadline`
  // is cancelled (logged) and fails with the client time-out `timeout`.
  // Redirects are never followed here.
  absl::StatusOr<HttpResponse> RoundTrip(const HttpRequest& req, SteadyTime deadline,
                                         Duration timeout);

  const TransportOptions& options() const { return options_; }

  struct Impl;

 private:
  TransportOptions options_;
  std::unique_ptr<Impl> impl_;
};

std::shared_ptr<Transport> DefaultTransport();
void SetDefaultTransport(std::shared_ptr<Transport> t);

// A client: a whole-request time-out over a transport (the default one at
// the time of each call when none is given).
class HttpClient {
 public:
  explicit HttpClient(Duration timeout = std::chrono::seconds(60),
                      std::shared_ptr<Transport> transport = nullptr)
      : timeout_(timeout), transport_(std::move(transport)) {}

  // Called for a redirect answer (301, 302, 303, 307, 308 with a Location);
  // a non-OK result fails the call with that message. Unset: the redirect
  // answer is returned as it is.
  std::function<absl::Status(const HttpResponse&)> CheckRedirect;

  absl::StatusOr<HttpResponse> Do(const HttpRequest& req) const;

  Duration timeout() const { return timeout_; }
  void set_timeout(Duration d) { timeout_ = d; }

 private:
  Duration timeout_;
  std::shared_ptr<Transport> transport_;
};

// The process-wide client (60 s) made by NetSetup.
HttpClient& DefaultClient();

// Builds the default transport and client. proxy_uri: "" (direct), "auto"
// (from the environment), an http/https proxy URL, or a socks/socks5 URL.
// An error means the proxy URI is unusable.
absl::Status NetSetup(std::string_view proxy_uri, bool override_os_certs, bool skip_certs);

// Makes the default transport trust the embedded root set only.
void loadCaRootCerts();

// The root certificates carried in the program (PEM).
std::string_view EmbeddedRootsPem();
// The number of certificates that parse in a PEM text.
int CountPemCertificates(std::string_view pem);

// Test hook: a CA file that stands for the operating system's roots.
void SetOsRootsFileForTest(std::string path);

// "Post", "Get": the method as error texts show it.
std::string MethodTitle(std::string_view method);

// The libcurl and OpenSSL in use: "libcurl 7.88.1 (OpenSSL/3.0.11)" and
// "OpenSSL 3.0.11 19 Sep 2023".
std::string CurlVersion();
std::string OpenSslVersion();

}  // namespace agent::net
