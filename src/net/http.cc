#include "net/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "core/fault.h"
#include "core/format.h"
#include "core/mutex.h"
#include "log/log.h"
#include "net/lazy_libs.h"
#include "net/url.h"

extern const char kAgentEmbeddedRootsPem[];
extern const size_t kAgentEmbeddedRootsPemSize;

namespace agent::net {
namespace {

// Trims spaces and tabs only, at both ends. The result points into s, so it lives no longer than
// the text passed in.
std::string_view StripSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: std::tolower is undefined for a negative char, which bytes above 127 can
    // be.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

using Clock = std::chrono::steady_clock;

// Largest response body accepted; the API answers are small.
constexpr size_t kMaxResponseBody = 32 << 20;
// Idle connection handles kept for reuse.
constexpr size_t kMaxIdleHandles = 8;

core::Mutex& OsRootsMu() {
  static core::Mutex mu;
  return mu;
}
std::string& OsRootsFile() ABSL_EXCLUSIVE_LOCKS_REQUIRED(OsRootsMu()) {
  static std::string f;
  return f;
}

// Fills in the reason phrase when a status line has none, as with HTTP/2. Codes not listed give an
// empty text.
std::string StandardStatusText(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 407:
      return "Proxy Authentication Required";
    case 409:
      return "Conflict";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// Why a transfer was stopped by our own watch.
enum class Abort { kNone, kClientTimeout, kHeaderTimeout, kTlsTimeout, kBodyTooLarge };

// State of one request while curl runs it.
struct RequestState {
  const Transport* transport = nullptr;
  const TransportOptions* options = nullptr;
  std::string target;  // host:port of the request, for proxy dialers
  HttpResponse* resp = nullptr;
  bool status_seen = false;
  bool tls = false;
  Clock::time_point start;
  SteadyTime deadline;
  Clock::time_point header_wait_start{};
  Clock::time_point socket_time{};  // when our dialer handed curl a socket
  Abort abort = Abort::kNone;
  Clock::time_point cancel_start{};
  std::string uri;  // path and query, for the cancellation lines
  absl::Status dial_error;
  const curl::Lib* lib = nullptr;
  CURL* easy = nullptr;
};

// Appends one piece of the body. curl undoes gzip before calling this, so the limit of 33554432
// bytes applies to the unpacked size and also bounds what a small compressed reply can grow to.
size_t OnBody(char* data, size_t size, size_t nmemb, void* userp) {
  auto* st = static_cast<RequestState*>(userp);
  size_t n = size * nmemb;
  if (st->resp->body.size() + n > kMaxResponseBody) {
    st->abort = Abort::kBodyTooLarge;
    // Returning fewer bytes than were offered makes curl fail the transfer; the abort value tells
    // RoundTrip why.
    return 0;
  }
  st->resp->body.append(data, n);
  return n;
}

// Gets one header line per call, status line and closing blank line included. A blank line has no
// colon and is passed over. Repeated names are kept as separate entries in the order they came.
size_t OnHeader(char* data, size_t size, size_t nmemb, void* userp) {
  auto* st = static_cast<RequestState*>(userp);
  size_t n = size * nmemb;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response (after a 100 Continue, say): start over.
    st->resp->headers.clear();
    st->status_seen = true;
    // For "HTTP/1.1 404 Not Found" the space is at 8, rest is "404 Not Found", the loop stops at i
    // = 3 with code 404, and reason becomes "Not Found". For "HTTP/2 200" the reason is empty, so
    // the status text becomes "200 OK".
    size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    int code = 0;
    size_t i = 0;
    while (i < rest.size() && i < 3 && std::isdigit(static_cast<unsigned char>(rest[i])))
      code = code * 10 + (rest[i++] - '0');
    std::string_view reason = StripSpace(rest.substr(i));
    st->resp->status_code = code;
    st->resp->status = std::to_string(code) + " " +
                       (reason.empty() ? StandardStatusText(code) : std::string(reason));
    return n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    st->resp->headers.emplace_back(std::string(line.substr(0, colon)),
                                   std::string(StripSpace(line.substr(colon + 1))));
  }
  return n;
}

int OnProgress(void* userp, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
  auto* st = static_cast<RequestState*>(userp);
  auto now = Clock::now();
  if (now >= st->deadline) {
    log::Warnf("Cancelling request with uri %q", st->uri);
    st->abort = Abort::kClientTimeout;
    st->cancel_start = now;
    return 1;
  }
  if (st->status_seen) return 0;
  curl_off_t appconnect_us = 0, pretransfer_us = 0;
  st->lib->easy_getinfo(st->easy, CURLINFO_APPCONNECT_TIME_T, &appconnect_us);
  st->lib->easy_getinfo(st->easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer_us);
  // A new connection (made by our dialer) that has not finished its TLS
  // handshake yet.
  if (st->tls && st->socket_time != Clock::time_point{} && appconnect_us == 0 &&
      pretransfer_us == 0) {
    if (now - st->socket_time > st->options->tls_handshake_timeout) {
      st->abort = Abort::kTlsTimeout;
      return 1;
    }
  }
  if (pretransfer_us > 0 && ulnow >= ultotal) {
    if (st->header_wait_start == Clock::time_point{}) st->header_wait_start = now;
    if (now - st->header_wait_start > st->options->response_header_timeout) {
      st->abort = Abort::kHeaderTimeout;
      return 1;
    }
  }
  return 0;
}

// Formats an address as text that Dial can split again. IPv6 goes in brackets, since its own
// colons would run into the one before the port. Any family but AF_INET is read as IPv6, so the
// caller must rule out others first.
std::string SockaddrText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof(buf));
    return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof(buf));
  return "[" + std::string(buf) + "]:" + std::to_string(ntohs(in6->sin6_port));
}

// Every connection is made here, by our own dialers, and handed to curl
// already connected: so the dial time-out, keep-alive and the SOCKS proxy
// apply to everything the transport sends.
curl_socket_t OnOpenSocket(void* userp, curlsocktype purpose, struct curl_sockaddr* addr) {
  auto* st = static_cast<RequestState*>(userp);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  try {
    absl::StatusOr<std::unique_ptr<Conn>> conn;
    // The proxy dialer is given the request's host and port by name; the address curl supplies is
    // ignored here.
    if (st->options->proxy == TransportOptions::Proxy::kDialer) {
      conn = st->options->dialer->Dial("tcp", st->target);
    } else {
      if (addr->family != AF_INET && addr->family != AF_INET6) return CURL_SOCKET_BAD;
      DialContext ctx;
      // curl waits inside this callback, so OnProgress cannot stop a slow dial. The request's
      // deadline has to bound the dial itself.
      ctx.deadline = st->deadline;
      conn = Dial(&ctx, "tcp", SockaddrText(&addr->addr), st->options->dial_timeout,
                  st->options->rw_timeout);
    }
    if (!conn.ok()) {
      if (st->dial_error.ok()) st->dial_error = conn.status();
      return CURL_SOCKET_BAD;
    }
    // Ownership of the descriptor passes to curl here, which later closes it through
    // OnCloseSocket. The emptied Conn can then be destroyed without closing it.
    int fd = (*conn)->Release();
    if (fd < 0) return CURL_SOCKET_BAD;
    st->socket_time = Clock::now();
    return fd;
  } catch (...) {
    // Never let an exception cross curl's C frames.
    if (st->dial_error.ok())
      st->dial_error = absl::InternalError(DescribeException(std::current_exception()).message);
    return CURL_SOCKET_BAD;
  }
}

// Tells curl the socket is already connected, so that it does not call connect on it again.
int OnSockOpt(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

int OnCloseSocket(void*, curl_socket_t fd) { return close(fd); }

// An empty variable counts as unset: with a set but empty, the value of b is used. Gives an empty
// text when neither has a value.
std::string EnvFirst(const char* a, const char* b) {
  const char* v = std::getenv(a);
  if (v == nullptr || *v == '\0') v = std::getenv(b);
  return v == nullptr ? "" : v;
}

}  // namespace

struct Transport::Impl {
  core::Mutex mu;
  std::vector<std::pair<CURL*, Clock::time_point>> idle ABSL_GUARDED_BY(mu);  // most recent last
  std::shared_ptr<const std::string> roots ABSL_GUARDED_BY(mu);               // own roots, or null
  // Environment proxies, read once when the transport is made.
  std::string env_http_proxy;
  std::string env_https_proxy;
  std::string env_no_proxy;

  CURL* Take(const curl::Lib& lib, Duration idle_timeout) {
    std::vector<CURL*> stale;
    CURL* h = nullptr;
    {
      core::MutexLock l(mu);
      auto now = Clock::now();
      for (auto it = idle.begin(); it != idle.end();) {
        if (now - it->second >= idle_timeout) {
          stale.push_back(it->first);
          it = idle.erase(it);
        } else {
          ++it;
        }
      }
      if (!idle.empty()) {
        h = idle.back().first;
        idle.pop_back();
      }
    }
    for (CURL* s : stale) lib.easy_cleanup(s);
    if (h == nullptr) h = lib.easy_init();
    return h;
  }

  void Give(const curl::Lib& lib, CURL* h) {
    {
      core::MutexLock l(mu);
      if (idle.size() < kMaxIdleHandles) {
        idle.emplace_back(h, Clock::now());
        return;
      }
    }
    lib.easy_cleanup(h);
  }
};

// Name matching ignores case. The first of several equal names wins, and a missing header looks
// the same as an empty one.
std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualsIgnoreCase(k, name)) return v;
  }
  return "";
}

// Gives the method as error texts show it: "GET" becomes "Get", "DELETE" becomes "Delete".
std::string MethodTitle(std::string_view method) {
  std::string out;
  for (size_t i = 0; i < method.size(); ++i) {
    out.push_back(static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(method[i]))
                                           : std::tolower(static_cast<unsigned char>(method[i]))));
  }
  return out;
}

Transport::Transport(TransportOptions options)
    : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
  if (options_.proxy == TransportOptions::Proxy::kEnvironment) {
    impl_->env_http_proxy = EnvFirst("HTTP_PROXY", "http_proxy");
    impl_->env_https_proxy = EnvFirst("HTTPS_PROXY", "https_proxy");
    impl_->env_no_proxy = EnvFirst("NO_PROXY", "no_proxy");
  }
}

Transport::~Transport() {
  // A handle exists only once the library is loaded.
  if (impl_->idle.empty()) return;
  const curl::Lib* lib = *curl::Load();
  for (auto& [h, t] : impl_->idle) lib->easy_cleanup(h);
}

void Transport::SetRootsPem(std::shared_ptr<const std::string> pem) {
  core::MutexLock l(impl_->mu);
  impl_->roots = std::move(pem);
}

bool Transport::HasOwnRoots() const {
  core::MutexLock l(impl_->mu);
  return impl_->roots != nullptr;
}

absl::StatusOr<HttpResponse> Transport::RoundTrip(const HttpRequest& req, SteadyTime deadline,
                                                  Duration timeout) {
  auto parsed = ParseUrl(req.url);
  if (!parsed.ok()) return parsed.status();
  const Url& u = *parsed;
  if (u.Scheme != "http" && u.Scheme != "https") {
    return absl::InvalidArgumentError(core::Sprintf("%s %q: unsupported protocol scheme %q",
                                                    MethodTitle(req.method), RedactUrlText(req.url),
                                                    u.Scheme));
  }
  if (u.Host.empty()) {
    return absl::InvalidArgumentError(core::Sprintf(
        "%s %q: no Host in request URL", MethodTitle(req.method), RedactUrlText(req.url)));
  }
  std::shared_ptr<const std::string> roots;
  std::string os_roots;
  {
    core::MutexLock l(impl_->mu);
    roots = impl_->roots;
  }
  {
    core::MutexLock l(OsRootsMu());
    os_roots = OsRootsFile();
  }

  HttpResponse resp;
  RequestState st;
  st.transport = this;
  st.options = &options_;
  st.resp = &resp;
  st.tls = u.Scheme == "https";
  st.start = Clock::now();
  st.deadline = deadline;
  std::string port = u.Port();
  if (port.empty()) port = st.tls ? "443" : "80";
  st.target = JoinHostPort(u.Hostname(), port);
  st.uri = u.Path.empty() ? "/" : u.Path;
  if (!u.RawQuery.empty()) st.uri += "?" + u.RawQuery;

  // libcurl is loaded, and curl and OpenSSL are set up, on the first request.
  absl::StatusOr<const curl::Lib*> loaded = curl::Load();
  if (!loaded.ok()) {
    return absl::Status(loaded.status().code(),
                        core::Sprintf("%s %q: %s", MethodTitle(req.method), RedactUrlText(req.url),
                                      std::string(loaded.status().message())));
  }
  const curl::Lib& lib = **loaded;
  CURL* h = impl_->Take(lib, options_.idle_conn_timeout);
  if (h == nullptr) return absl::ResourceExhaustedError("cannot create an HTTP handle");
  st.lib = &lib;
  st.easy = h;
  lib.easy_reset(h);
  auto set = [&lib, h](CURLoption option, auto value) { curl::Setopt(lib, h, option, value); };
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;

  set(CURLOPT_URL, req.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, errbuf);
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_ACCEPT_ENCODING, "gzip");
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_MAXAGE_CONN,
      static_cast<long>(
          std::chrono::duration_cast<std::chrono::seconds>(options_.idle_conn_timeout).count()));
  auto ms = [](Duration d) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  // The dial and the TLS handshake are watched one by one; this is only a
  // backstop for the whole connect phase.
  set(CURLOPT_CONNECTTIMEOUT_MS, ms(options_.dial_timeout + options_.tls_handshake_timeout) + 1000);
  if (deadline != SteadyTime::max()) {
    set(CURLOPT_TIMEOUT_MS, ms(deadline - Clock::now()) + 3000);
  }
  set(CURLOPT_WRITEFUNCTION, OnBody);
  set(CURLOPT_WRITEDATA, &st);
  set(CURLOPT_HEADERFUNCTION, OnHeader);
  set(CURLOPT_HEADERDATA, &st);
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, OnProgress);
  set(CURLOPT_XFERINFODATA, &st);
  set(CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
  set(CURLOPT_OPENSOCKETDATA, &st);
  set(CURLOPT_SOCKOPTFUNCTION, OnSockOpt);
  set(CURLOPT_CLOSESOCKETFUNCTION, OnCloseSocket);

  // Trust roots and verification, for the server and for an HTTPS proxy.
  long verify = options_.skip_verify ? 0L : 1L;
  set(CURLOPT_SSL_VERIFYPEER, verify);
  set(CURLOPT_SSL_VERIFYHOST, options_.skip_verify ? 0L : 2L);
  set(CURLOPT_PROXY_SSL_VERIFYPEER, verify);
  set(CURLOPT_PROXY_SSL_VERIFYHOST, options_.skip_verify ? 0L : 2L);
  if (roots != nullptr) {
    curl_blob blob{const_cast<char*>(roots->data()), roots->size(), CURL_BLOB_NOCOPY};
    set(CURLOPT_CAINFO, nullptr);
    set(CURLOPT_CAPATH, nullptr);
    set(CURLOPT_CAINFO_BLOB, &blob);
    set(CURLOPT_PROXY_CAINFO, nullptr);
    set(CURLOPT_PROXY_CAPATH, nullptr);
    set(CURLOPT_PROXY_CAINFO_BLOB, &blob);
  } else if (!os_roots.empty()) {
    set(CURLOPT_CAINFO, os_roots.c_str());
    set(CURLOPT_CAPATH, nullptr);
    set(CURLOPT_PROXY_CAINFO, os_roots.c_str());
    set(CURLOPT_PROXY_CAPATH, nullptr);
  }

  // Proxy choice. An empty proxy text turns off curl's own reading of the
  // environment, so only what is chosen here applies.
  switch (options_.proxy) {
    case TransportOptions::Proxy::kNone:
      set(CURLOPT_PROXY, "");
      break;
    case TransportOptions::Proxy::kUrl:
      set(CURLOPT_PROXY, options_.proxy_url.c_str());
      set(CURLOPT_NOPROXY, "");
      break;
    case TransportOptions::Proxy::kEnvironment: {
      const std::string& p = st.tls ? impl_->env_https_proxy : impl_->env_http_proxy;
      set(CURLOPT_PROXY, p.c_str());
      set(CURLOPT_NOPROXY, impl_->env_no_proxy.c_str());
      break;
    }
    case TransportOptions::Proxy::kDialer: {
      set(CURLOPT_PROXY, "");
      // The dialer reaches the host by name (the proxy resolves it); keep
      // curl from needing a local answer for it.
      std::string host = u.Hostname();
      in6_addr a6{};
      in_addr a4{};
      if (inet_pton(AF_INET, host.c_str(), &a4) != 1 &&
          inet_pton(AF_INET6, host.c_str(), &a6) != 1) {
        resolve = lib.slist_append(resolve, (host + ":" + port + ":127.0.0.1").c_str());
        set(CURLOPT_RESOLVE, resolve);
      }
      break;
    }
  }

  // Method and body.
  if (req.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (req.has_body) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    set(CURLOPT_POSTFIELDS, req.body.data());
    if (req.method != "POST") set(CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else {
    set(CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  for (const auto& [k, v] : req.headers) {
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    headers = lib.slist_append(headers, line.c_str());
  }
  headers = lib.slist_append(headers, "Expect:");
  set(CURLOPT_HTTPHEADER, headers);

  CURLcode rc = lib.easy_perform(h);
  lib.slist_free_all(headers);
  lib.slist_free_all(resolve);

  std::string prefix = core::Sprintf("%s %q: ", MethodTitle(req.method), RedactUrlText(req.url));
  absl::Status err;
  if (rc != CURLE_OK) {
    switch (st.abort) {
      case Abort::kClientTimeout:
        log::Warnf("Request with uri %q successfully cancelled after %v", st.uri,
                   Clock::now() - st.cancel_start);
        err = absl::DeadlineExceededError(
            prefix + core::Sprintf("request cancelled (client time-out of %v exceeded)", timeout));
        break;
      case Abort::kHeaderTimeout:
        err = absl::DeadlineExceededError(prefix + "timeout awaiting response headers");
        break;
      case Abort::kTlsTimeout:
        err = absl::DeadlineExceededError(prefix + "TLS handshake timeout");
        break;
      case Abort::kBodyTooLarge:
        err = absl::ResourceExhaustedError(
            prefix + core::Sprintf("response body larger than %d bytes", kMaxResponseBody));
        break;
      case Abort::kNone:
        if (!st.dial_error.ok()) {
          err = absl::Status(st.dial_error.code(), prefix + std::string(st.dial_error.message()));
        } else if (rc == CURLE_OPERATION_TIMEDOUT && Clock::now() >= deadline) {
          err = absl::DeadlineExceededError(
              prefix +
              core::Sprintf("request cancelled (client time-out of %v exceeded)", timeout));
        } else {
          std::string why = errbuf[0] != '\0' ? errbuf : lib.easy_strerror(rc);
          while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
          err = absl::UnavailableError(prefix + why);
        }
        break;
    }
    // A handle whose transfer broke may hold a half-used connection; start
    // afresh next time.
    lib.easy_cleanup(h);
    return err;
  }
  curl_off_t cl = -1;
  lib.easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
  resp.content_length = cl;
  if (EqualsIgnoreCase(resp.Header("Content-Encoding"), "gzip")) resp.content_length = -1;
  impl_->Give(lib, h);
  return resp;
}

namespace {

core::Mutex& DefaultMu() {
  static core::Mutex mu;
  return mu;
}
std::shared_ptr<Transport>& DefaultRef() ABSL_EXCLUSIVE_LOCKS_REQUIRED(DefaultMu()) {
  static std::shared_ptr<Transport> t;
  return t;
}

// The read/write time-out of dialled connections; always 0 (off) in this
// agent, kept as one process-wide value so that a change applies to later
// dials.
std::atomic<int64_t> g_rw_timeout_ns{0};

// The direct dialer, used on its own and beneath a SOCKS proxy. It passes no DialContext, so its
// own dial time-out is the only limit given to Dial.
class TimeoutCapableDialer final : public proxy::Dialer {
 public:
  explicit TimeoutCapableDialer(Duration dial_timeout) : dial_timeout_(dial_timeout) {}
  absl::StatusOr<std::unique_ptr<Conn>> Dial(std::string_view network,
                                             std::string_view address) override {
    return net::Dial(nullptr, network, address, dial_timeout_, Duration(g_rw_timeout_ns.load()));
  }

 private:
  Duration dial_timeout_;
};

}  // namespace

std::shared_ptr<Transport> DefaultTransport() {
  core::MutexLock l(DefaultMu());
  if (!DefaultRef()) DefaultRef() = std::make_shared<Transport>(TransportOptions{});
  return DefaultRef();
}

void SetDefaultTransport(std::shared_ptr<Transport> t) {
  core::MutexLock l(DefaultMu());
  DefaultRef() = std::move(t);
}

absl::StatusOr<HttpResponse> HttpClient::Do(const HttpRequest& req) const {
  // The default is looked up on each call, so a client without its own transport follows a later
  // NetSetup.
  std::shared_ptr<Transport> t = transport_ ? transport_ : DefaultTransport();
  SteadyTime deadline = SteadyTime::max();
  // A time-out of zero or less means no deadline.
  if (timeout_ > Duration::zero()) deadline = Clock::now() + timeout_;
  auto r = t->RoundTrip(req, deadline, timeout_);
  if (!r.ok()) return r;
  int code = r->status_code;
  // Only a redirect that carries a Location is checked. If CheckRedirect refuses, the response is
  // dropped and its status is returned with the method and URL in front; otherwise the redirect
  // response itself goes to the caller.
  if (CheckRedirect && (code == 301 || code == 302 || code == 303 || code == 307 || code == 308) &&
      !r->Header("Location").empty()) {
    absl::Status s = CheckRedirect(*r);
    if (!s.ok()) {
      return absl::Status(
          s.code(), core::Sprintf("%s %q: %s", MethodTitle(req.method), RedactUrlText(req.url),
                                  std::string(s.message())));
    }
  }
  return r;
}

HttpClient& DefaultClient() {
  static HttpClient c(std::chrono::seconds(60));
  return c;
}

std::string_view EmbeddedRootsPem() {
  return std::string_view(kAgentEmbeddedRootsPem, kAgentEmbeddedRootsPemSize);
}

int CountPemCertificates(std::string_view pem) {
  absl::StatusOr<const crypto::Lib*> loaded = crypto::Load();
  if (!loaded.ok()) {
    log::Warnln("cannot read certificates:", loaded.status());
    return 0;
  }
  const crypto::Lib& lib = **loaded;
  BIO* bio = lib.bio_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return 0;
  int n = 0;
  for (;;) {
    X509* x = lib.pem_read_bio_x509(bio, nullptr, nullptr, nullptr);
    if (x == nullptr) break;
    lib.x509_free(x);
    ++n;
  }
  lib.bio_free(bio);
  lib.err_clear_error();
  return n;
}

void loadCaRootCerts() {
  static core::Mutex mu;
  static std::shared_ptr<const std::string> pool ABSL_GUARDED_BY(mu);
  core::MutexLock l(mu);
  if (pool == nullptr) {
    std::string_view pem = EmbeddedRootsPem();
    if (CountPemCertificates(pem) == 0) log::Panicln("invalid PEM");
    pool = std::make_shared<const std::string>(pem);
  }
  DefaultTransport()->SetRootsPem(pool);
}

void SetOsRootsFileForTest(std::string path) {
  core::MutexLock l(OsRootsMu());
  OsRootsFile() = std::move(path);
}

// proxy_uri selects the mode: empty for no proxy, "auto" for the environment, an http or https URL
// for a curl proxy, socks or socks5 for a dialer. On an error the default transport and client
// stay as they were, though the direct dialer has already been replaced.
absl::Status NetSetup(std::string_view proxy_uri, bool override_os_certs, bool skip_certs) {
  TransportOptions o;
  o.skip_verify = skip_certs;
  auto direct = std::make_shared<TimeoutCapableDialer>(o.dial_timeout);
  proxy::SetDirect(direct);

  if (proxy_uri.empty()) {
    o.proxy = TransportOptions::Proxy::kNone;
  } else if (proxy_uri == "auto") {
    auto d = proxy::FromEnvironment();
    // Getting the direct dialer back means the environment named no dialer of its own; the HTTP
    // proxy variables are then left to the transport.
    if (d == proxy::Direct()) {
      o.proxy = TransportOptions::Proxy::kEnvironment;
    } else {
      o.proxy = TransportOptions::Proxy::kDialer;
      o.dialer = d;
    }
  } else {
    auto u = ParseUrl(proxy_uri);
    if (!u.ok()) return u.status();
    if (u->Scheme == "http" || u->Scheme == "https") {
      o.proxy = TransportOptions::Proxy::kUrl;
      o.proxy_url = std::string(proxy_uri);
    } else if (u->Scheme == "socks" || u->Scheme == "socks5") {
      auto d = proxy::FromURL(*u, direct);
      if (!d.ok()) return d.status();
      o.proxy = TransportOptions::Proxy::kDialer;
      o.dialer = *d;
    } else {
      return absl::InvalidArgumentError("unknown scheme " + u->Scheme);
    }
  }
  SetDefaultTransport(std::make_shared<Transport>(std::move(o)));
  // Has to follow SetDefaultTransport, because the roots go onto the current default transport;
  // the other way round they would land on the one being replaced.
  if (override_os_certs) loadCaRootCerts();
  DefaultClient() = HttpClient(std::chrono::seconds(60));
  return absl::OkStatus();
}

std::string CurlVersion() {
  absl::StatusOr<const curl::Lib*> lib = curl::Load();
  if (!lib.ok()) return "libcurl: " + std::string(lib.status().message());
  const curl_version_info_data* v = (*lib)->version_info(CURLVERSION_NOW);
  std::string out = std::string("libcurl ") + v->version;
  if (v->ssl_version != nullptr) out += std::string(" (") + v->ssl_version + ")";
  return out;
}

std::string OpenSslVersion() {
  absl::StatusOr<const crypto::Lib*> lib = crypto::Load();
  if (!lib.ok()) return "OpenSSL: " + std::string(lib.status().message());
  return (*lib)->version(OPENSSL_VERSION);
}

}  // namespace agent::net
