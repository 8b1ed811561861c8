// The transport against a real local HTTPS server: trust roots and their
// overrides, keep-alive reuse, every proxy mode with real proxies
// (tinyproxy, microsocks), NO_PROXY, and the time-outs (shortened).
#include "net/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "net/test_servers.h"

namespace agent::net {
namespace {

using ::agent::testing::Certs;
using ::agent::testing::LogCapture;
using ::agent::testing::Microsocks;
using ::agent::testing::ScopedEnv;
using ::agent::testing::TestHttpServer;
using ::agent::testing::Tinyproxy;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Each test selects a proxy mode and trust setting with NetSetup, then sends requests to server_
// (HTTPS) or plain_ (HTTP). What the handlers echo back shows which way a request went.
class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Certs().ca.empty()) << "openssl could not make the test certificates";
    // The test CA stands in for the OS roots, so server_'s certificate verifies. Tests that change
    // the roots do so before they call NetSetup.
    SetOsRootsFileForTest(Certs().ca);
    // Returns the client's port as the server sees it: two equal answers mean one connection,
    // since a new connection would come from another port.
    server_.server().Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("{\"port\":" + std::to_string(req.remote_port) + "}", "application/json");
    });
    server_.server().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("X-Test") + "|" + req.body, "text/plain");
    });
    // Answers only when the test ends: the client's time-outs are what ends
    // each request, however late the client's thread runs.
    server_.server().Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock<std::mutex> l(slow_mu_);
      // The predicate covers a release that came before the wait as well as spurious wake-ups. The
      // 60s only bounds a run in which nobody releases the handler.
      slow_cv_.wait_for(l, 60s, [this] { return slow_released_; });
      res.set_content("late", "text/plain");
    });
    server_.server().Get("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/hello");
    });
    server_.Start();
    // A forwarding HTTP proxy adds a Via header, so the body is "via=" alone for a direct request
    // and names the proxy otherwise.
    plain_.server().Get("/plain", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("via=" + req.get_header_value("Via"), "text/plain");
    });
    plain_.Start();
  }
  void TearDown() override {
    {
      // The flag changes under the mutex, so a handler between its check and its sleep cannot miss
      // the wake-up. Without this release, stopping server_ would wait for a /slow handler still
      // running.
      std::lock_guard<std::mutex> l(slow_mu_);
      slow_released_ = true;
    }
    slow_cv_.notify_all();
    // The network setup and the roots file outlive the fixture, so both go back to their defaults
    // before the next test.
    ASSERT_TRUE(NetSetup("", false, false).ok());
    SetOsRootsFileForTest("");
  }

  // Sends through the default client, so the request follows the latest NetSetup call.
  absl::StatusOr<HttpResponse> Get(const std::string& url) {
    HttpRequest req;
    req.url = url;
    return DefaultClient().Do(req);
  }

  // Proxy variables the platform would read: none unless a test sets them.
  ScopedEnv e1_{"HTTP_PROXY", nullptr}, e2_{"http_proxy", nullptr}, e3_{"HTTPS_PROXY", nullptr},
      e4_{"https_proxy", nullptr}, e5_{"NO_PROXY", nullptr}, e6_{"no_proxy", nullptr},
      e7_{"ALL_PROXY", nullptr}, e8_{"all_proxy", nullptr}, e9_{"SOCKS_SERVER", nullptr};
  std::mutex slow_mu_;
  std::condition_variable slow_cv_;
  bool slow_released_ = false;
  // The servers are declared after the mutex, the condition variable and the flag, and so are
  // destroyed first. Their threads are joined while what the /slow handler uses still exists.
  TestHttpServer server_;
  TestHttpServer plain_{false};
};

TEST_F(HttpTest, DirectRequestsReuseTheirConnection) {
  ASSERT_TRUE(NetSetup("", false, false).ok());
  auto a = Get(server_.Url("/hello"));
  ASSERT_TRUE(a.ok()) << a.status();
  EXPECT_EQ(a->status_code, 200);
  EXPECT_EQ(a->status, "200 OK");
  EXPECT_EQ(a->Header("content-type"), "application/json");
  // The server compressed the answer (we accept gzip): its length is
  // unknown once decoded.
  EXPECT_EQ(a->Header("Content-Encoding"), "gzip");
  EXPECT_EQ(a->content_length, -1);
  EXPECT_THAT(a->body, ::testing::StartsWith("{\"port\":"));
  auto b = Get(server_.Url("/hello"));
  ASSERT_TRUE(b.ok());
  // The same client port: the kept-alive connection was used again.
  EXPECT_EQ(a->body, b->body);

  HttpRequest post;
  post.method = "POST";
  post.url = server_.Url("/echo");
  post.headers = {{"X-Test", "yes"}, {"Content-Type", "application/json"}};
  post.has_body = true;
  post.body = "{\"a\":1}";
  auto p = DefaultClient().Do(post);
  ASSERT_TRUE(p.ok());
  // The echo joins the header and the body with "|", so one comparison checks that both arrived
  // unchanged.
  EXPECT_EQ(p->body, "yes|{\"a\":1}");

  auto missing = Get(server_.Url("/nothing"));
  // An HTTP error status is still a completed exchange: Do returns ok and the caller must look at
  // the status.
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->status, "404 Not Found");
}

TEST_F(HttpTest, TrustRootsAndTheirOverrides) {
  // A server certificate from a CA the roots do not hold is refused...
  SetOsRootsFileForTest(Certs().other_ca);
  ASSERT_TRUE(NetSetup("", false, false).ok());
  auto r = Get(server_.Url("/hello"));
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(std::string(r.status().message()), HasSubstr("certificate"));
  // ...unless verification is off.
  ASSERT_TRUE(NetSetup("", false, true).ok());
  // NetSetup's last argument turns verification off; the one before it selects the embedded roots.
  EXPECT_TRUE(Get(server_.Url("/hello")).ok());

  // The embedded set replaces the OS roots: our test CA is not in it.
  SetOsRootsFileForTest(Certs().ca);
  ASSERT_TRUE(NetSetup("", true, false).ok());
  EXPECT_TRUE(DefaultTransport()->HasOwnRoots());
  // The previous request to this server succeeded without verification. A refusal here also shows
  // that its kept-alive connection is not used again after a new NetSetup.
  r = Get(server_.Url("/hello"));
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(std::string(r.status().message()), HasSubstr("certificate"));
  // Both together: the embedded roots are installed, but nothing is checked.
  ASSERT_TRUE(NetSetup("", true, true).ok());
  EXPECT_TRUE(DefaultTransport()->HasOwnRoots());
  EXPECT_TRUE(Get(server_.Url("/hello")).ok());

  EXPECT_GT(CountPemCertificates(EmbeddedRootsPem()), 100);
  // A BEGIN line without its END line does not count as a certificate.
  EXPECT_EQ(CountPemCertificates("-----BEGIN CERTIFICATE-----\nxx\n"), 0);
}

// Errors are compared in full, as NetSetup reports them before any request is made. A bare
// host:port is refused too: what stands before the colon is taken as the scheme, hence "unknown
// scheme proxy.local".
TEST_F(HttpTest, UnusableProxyUris) {
  struct Case {
    const char* uri;
    const char* err;
  } cases[] = {
      {"ftp://proxy:21", "unknown scheme ftp"},
      {"socks5://proxy:0", "proxy: invalid port in proxy:0"},
      {"http://pro xy", "parse \"http://pro xy\": invalid character \" \" in host name"},
      {"proxy.local:3128", "unknown scheme proxy.local"},
  };
  for (const Case& c : cases) EXPECT_EQ(NetSetup(c.uri, false, false).message(), c.err);
  for (const char* ok :
       {"", "auto", "http://127.0.0.1:3128", "https://p:1", "socks://p", "socks5://u:p@p:1080"}) {
    EXPECT_TRUE(NetSetup(ok, false, false).ok()) << ok;
  }
}

TEST_F(HttpTest, ThroughTinyproxy) {
  Tinyproxy proxy;
  ASSERT_TRUE(proxy.ready());
  ASSERT_TRUE(NetSetup(proxy.Url(), false, false).ok());
  auto r = Get(server_.Url("/hello"));
  ASSERT_TRUE(r.ok()) << r.status();
  // HTTPS goes through a CONNECT tunnel, so the proxy's log names only the target host and port.
  // The plain request below is forwarded instead, and the Via header proves it.
  EXPECT_EQ(proxy.Requests("CONNECT 127.0.0.1:" + std::to_string(server_.port())), 1);
  auto p = Get(plain_.Url("/plain"));
  ASSERT_TRUE(p.ok()) << p.status();
  EXPECT_THAT(p->body, HasSubstr("tinyproxy"));

  Tinyproxy locked("agent", "pw");
  ASSERT_TRUE(locked.ready());
  ASSERT_TRUE(
      NetSetup("http://agent:pw@127.0.0.1:" + std::to_string(locked.port()), false, false).ok());
  r = Get(server_.Url("/hello"));
  ASSERT_TRUE(r.ok()) << r.status();
  // One CONNECT at the second proxy shows that the tunnel kept alive through the first one was not
  // used for this request.
  EXPECT_EQ(locked.Requests("CONNECT 127.0.0.1:"), 1);
  p = Get(plain_.Url("/plain"));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->status_code, 200);
  // Without the credentials the proxy says no.
  ASSERT_TRUE(NetSetup(locked.Url(), false, false).ok());
  p = Get(plain_.Url("/plain"));
  ASSERT_TRUE(p.ok());
  // For plain HTTP the proxy's refusal is itself the response, so Do succeeds with 407. For HTTPS
  // the refused CONNECT leaves no tunnel to send the request through, and Do fails.
  EXPECT_EQ(p->status_code, 407);
  EXPECT_FALSE(Get(server_.Url("/hello")).ok());
}

TEST_F(HttpTest, AutoTakesHttpProxiesAndExclusionsFromTheEnvironment) {
  Tinyproxy proxy;
  ASSERT_TRUE(proxy.ready());
  // One variable is in upper case and the other in lower case, so both spellings are exercised.
  ScopedEnv https_proxy("HTTPS_PROXY", proxy.Url().c_str());
  ScopedEnv http_proxy("http_proxy", proxy.Url().c_str());
  ASSERT_TRUE(NetSetup("auto", false, false).ok());
  ASSERT_TRUE(Get(server_.Url("/hello")).ok());
  EXPECT_EQ(proxy.Requests("): CONNECT "), 1);
  auto p = Get(plain_.Url("/plain"));
  ASSERT_TRUE(p.ok());
  EXPECT_THAT(p->body, HasSubstr("tinyproxy"));

  // The rules cover a single address, a CIDR block, a list and the wildcard; each matches
  // 127.0.0.1. NetSetup runs again for each rule, after the variable is set.
  for (const char* rule : {"127.0.0.1", "127.0.0.0/8", "localhost,127.0.0.1", "*"}) {
    ScopedEnv no_proxy("NO_PROXY", rule);
    ASSERT_TRUE(NetSetup("auto", false, false).ok());
    ASSERT_TRUE(Get(server_.Url("/hello")).ok()) << rule;
    // The count stays at the 1 from before the loop: no new tunnel was opened, so the request went
    // direct.
    EXPECT_EQ(proxy.Requests("): CONNECT "), 1) << rule;
    p = Get(plain_.Url("/plain"));
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->body, "via=") << rule;
  }
  {
    ScopedEnv no_proxy("no_proxy", "10.0.0.0/8,example.com");
    ASSERT_TRUE(NetSetup("auto", false, false).ok());
    ASSERT_TRUE(Get(server_.Url("/hello")).ok());
    EXPECT_EQ(proxy.Requests("): CONNECT "), 2);
  }
}

TEST_F(HttpTest, SocksProxyCarriesTheConnections) {
  Microsocks open_proxy;
  Microsocks locked("agent", "pw");
  ASSERT_TRUE(open_proxy.ready() && locked.ready());
  ASSERT_TRUE(NetSetup("socks5://" + open_proxy.Addr(), false, false).ok());
  auto r = Get(server_.Url("/hello"));
  ASSERT_TRUE(r.ok()) << r.status();
  // By host name: the proxy resolves it, the certificate names localhost.
  r = Get("https://localhost:" + std::to_string(server_.port()) + "/hello");
  ASSERT_TRUE(r.ok()) << r.status();

  ASSERT_TRUE(NetSetup("socks://agent:pw@" + locked.Addr(), false, false).ok());
  ASSERT_TRUE(Get(server_.Url("/hello")).ok());
  ASSERT_TRUE(NetSetup("socks5://agent:nope@" + locked.Addr(), false, false).ok());
  r = Get(server_.Url("/hello"));
  ASSERT_FALSE(r.ok());
  // The whole message is compared: the request, then the proxy's address and its reason. The
  // password does not appear in it.
  EXPECT_EQ(r.status().message(), "Get \"" + server_.Url("/hello") + "\": proxy: SOCKS5 proxy at " +
                                      locked.Addr() + " rejected username/password");
  ASSERT_TRUE(NetSetup("socks5://" + locked.Addr(), false, false).ok());
  r = Get(server_.Url("/hello"));
  // Needs no separate check for failure: an ok status has an empty message, which would not match.
  EXPECT_THAT(std::string(r.status().message()), HasSubstr("requires authentication"));

  // "auto" with a SOCKS proxy in the environment, and its exclusions.
  {
    // The password is wrong on purpose. The rejection proves that the request went to the proxy,
    // and the success after NO_PROXY is set proves that it went round it.
    ScopedEnv all("ALL_PROXY", ("socks5://agent:nope@" + locked.Addr()).c_str());
    ASSERT_TRUE(NetSetup("auto", false, false).ok());
    EXPECT_THAT(std::string(Get(server_.Url("/hello")).status().message()),
                HasSubstr("rejected username/password"));
    ScopedEnv no("NO_PROXY", "127.0.0.1");
    ASSERT_TRUE(NetSetup("auto", false, false).ok());
    EXPECT_TRUE(Get(server_.Url("/hello")).ok());
  }
}

TEST_F(HttpTest, TimeOuts) {
  LogCapture logs;
  ASSERT_TRUE(NetSetup("", false, false).ok());
  {
    // The whole-request time-out cancels and logs.
    HttpClient c(300ms);
    HttpRequest req;
    req.url = server_.Url("/slow?x=1");
    auto r = c.Do(req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(),
              "Get \"" + req.url + "\": request cancelled (client time-out of 300ms exceeded)");
    // The log lines give only the path and query, while the returned error gives the full URL.
    EXPECT_EQ(logs.Count("Cancelling request with uri \"/slow?x=1\""), 1);
    EXPECT_EQ(logs.Count("Request with uri \"/slow?x=1\" successfully cancelled after "), 1);
  }
  {
    TransportOptions o;
    o.response_header_timeout = 300ms;
    // The client's own limit of 60s is far above the transport's 300ms, so the error can only come
    // from the header time-out. The handshake case below is built the same way.
    HttpClient c(60s, std::make_shared<Transport>(o));
    HttpRequest req;
    req.url = server_.Url("/slow");
    auto r = c.Do(req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(), "Get \"" + req.url + "\": timeout awaiting response headers");
  }
  {
    // A server that accepts but never answers the TLS handshake.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    // The kernel completes TCP connections for a listening socket even though accept is never
    // called. The client therefore connects, sends its first handshake message and waits in vain.
    listen(fd, 4);
    socklen_t len = sizeof(a);
    // Port 0 in the zeroed address let the kernel choose a free port; this reads it back, in
    // network byte order.
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    TransportOptions o;
    o.tls_handshake_timeout = 300ms;
    HttpClient c(60s, std::make_shared<Transport>(o));
    HttpRequest req;
    req.url = "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
    auto r = c.Do(req);
    // Closed only after Do returns, since closing earlier would reset the connection instead of
    // letting it time out, and before the assertions, which may leave the test early.
    close(fd);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(), "Get \"" + req.url + "\": TLS handshake timeout");
  }
}

TEST_F(HttpTest, RedirectsAreHandedToTheClientsCheck) {
  ASSERT_TRUE(NetSetup("", false, false).ok());
  HttpClient c;
  HttpRequest req;
  req.url = server_.Url("/moved");
  auto r = c.Do(req);
  ASSERT_TRUE(r.ok());
  // With no CheckRedirect set, the 302 comes back as it is and /hello is not fetched.
  EXPECT_EQ(r->status_code, 302);
  // An error from the check becomes the error of Do, with the request in front of it.
  c.CheckRedirect = [](const HttpResponse&) { return absl::FailedPreconditionError("no"); };
  EXPECT_EQ(c.Do(req).status().message(), "Get \"" + req.url + "\": no");
}

}  // namespace
}  // namespace agent::net
