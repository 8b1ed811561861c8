// Dial over real loopback sockets (success, refusal, time-out, cancellation,
// the debug line), the read/write time-out wrapper, and URL parsing.
#include "net/dial.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "net/test_peers.h"
#include "net/url.h"

namespace agent::net {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using namespace std::chrono_literals;

// A listening socket on 127.0.0.1 that accepts nothing by itself.
struct RawListener {
  int fd;
  int port;
  explicit RawListener(int backlog = 16) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(fd, backlog);
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~RawListener() { close(fd); }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port); }
};

TEST(Dial, ConnectsAndTalks) {
  RawListener l;
  auto c = Dial(nullptr, "tcp", l.Addr(), 30s, 0ns);
  ASSERT_TRUE(c.ok()) << c.status();
  EXPECT_EQ((*c)->RemoteAddr(), l.Addr());
  EXPECT_THAT((*c)->LocalAddr(), MatchesRegex("127\\.0\\.0\\.1:[0-9]+"));
  int peer = accept(l.fd, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  ASSERT_TRUE((*c)->Write("abc", 3).ok());
  char buf[3];
  ASSERT_EQ(read(peer, buf, 3), 3);
  ASSERT_EQ(write(peer, "xy", 2), 2);
  close(peer);
  char got[2];
  ASSERT_TRUE(ReadFull(**c, got, 2).ok());
  EXPECT_EQ(std::string(got, 2), "xy");
  // The peer closed: end of stream.
  EXPECT_EQ(ReadFull(**c, got, 1).message(), "EOF");
  // Unchanged connections are not counted as wrapped ones.
  EXPECT_EQ(OpenConnections(), 0u);
}

TEST(Dial, FailuresAndTheirDebugLine) {
  agent::testing::LogCapture logs;
  log::SetLevel(log::DEBUG);
  int port = agent::testing::FreePort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  auto c = Dial(nullptr, "tcp", addr, 30s, 0ns);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.status().message(), "dial tcp " + addr + ": connect: connection refused");
  EXPECT_TRUE(IsRefused(c.status()));
  EXPECT_THAT(logs.Text(), HasSubstr("Dial(false, tcp, " + addr + ", 30s, 0s) failed: dial tcp " +
                                     addr + ": connect: connection refused"));
  DialContext ctx;
  EXPECT_FALSE(Dial(&ctx, "tcp", addr, 90s, 0ns).ok());
  EXPECT_THAT(logs.Text(), HasSubstr("Dial(true, tcp, " + addr + ", 1m30s, 0s) failed"));

  absl::Status udp = Dial(nullptr, "udp", addr, 1s, 0ns).status();
  EXPECT_EQ(udp.message(), "dial udp " + addr + ": unknown network udp");
  EXPECT_FALSE(IsRefused(udp));
  EXPECT_EQ(Dial(nullptr, "tcp", "127.0.0.1", 1s, 0ns).status().message(),
            "dial tcp 127.0.0.1: address 127.0.0.1: missing port in address");
  EXPECT_THAT(
      std::string(Dial(nullptr, "tcp", "no-such-host.invalid:80", 1s, 0ns).status().message()),
      HasSubstr("dial tcp: lookup no-such-host.invalid:"));
  log::SetLevel(log::INFO);
}

// A listener with a full accept queue never completes another handshake,
// so the dial runs into its time-out (or its context's cancellation).
TEST(Dial, TimeOutAndCancel) {
  RawListener l(0);
  std::vector<std::unique_ptr<Conn>> fill;
  for (int i = 0; i < 8; ++i) {
    auto c = Dial(nullptr, "tcp", l.Addr(), 200ms, 0ns);
    if (!c.ok()) break;
    fill.push_back(std::move(*c));
  }
  auto start = std::chrono::steady_clock::now();
  auto c = Dial(nullptr, "tcp", l.Addr(), 300ms, 0ns);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(IsTimeout(c.status())) << c.status();
  EXPECT_EQ(c.status().message(), "dial tcp " + l.Addr() + ": i/o timeout");
  EXPECT_FALSE(IsRefused(c.status())) << "someone listens, just slowly";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // the 60 s dial was cut short

  std::atomic<bool> cancel{false};
  DialContext ctx;
  ctx.cancel = &cancel;
  std::thread t([&] {
    std::this_thread::sleep_for(100ms);
    cancel = true;
  });
  auto c2 = Dial(&ctx, "tcp", l.Addr(), 60s, 0ns);
  t.join();
  EXPECT_EQ(c2.status().message(), "dial tcp " + l.Addr() + ": operation was canceled");
}

// A listening Unix stream socket in a fresh directory.
struct UnixListener {
  std::string dir;
  std::string path;
  int fd = -1;
  explicit UnixListener(int backlog = 16) {
    char tmpl[] = "/tmp/dial_test.XXXXXX";
    dir = mkdtemp(tmpl);
    path = dir + "/s.sock";
    fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(fd, backlog);
  }
  ~UnixListener() {
    close(fd);
    unlink(path.c_str());
    rmdir(dir.c_str());
  }
};

TEST(DialUnix, ConnectsTalksAndFails) {
  UnixListener l;
  auto c = Dial(nullptr, "unix", l.path, 30s, 0ns);
  ASSERT_TRUE(c.ok()) << c.status();
  EXPECT_EQ((*c)->RemoteAddr(), l.path);
  int peer = accept(l.fd, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  ASSERT_TRUE((*c)->Write("abc", 3).ok());
  char buf[3];
  ASSERT_EQ(read(peer, buf, 3), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
  ASSERT_EQ(write(peer, "xy", 2), 2);
  close(peer);
  char got[2];
  ASSERT_TRUE(ReadFull(**c, got, 2).ok());
  EXPECT_EQ(std::string(got, 2), "xy");
  EXPECT_EQ(ReadFull(**c, got, 1).message(), "EOF");

  // With a read/write time-out the connection comes back wrapped.
  auto w = Dial(nullptr, "unix", l.path, 30s, 5s);
  ASSERT_TRUE(w.ok()) << w.status();
  EXPECT_EQ(OpenConnections(), 1u);
  (void)(*w)->Close();
  EXPECT_EQ(OpenConnections(), 0u);

  // Nobody listening, told apart from other failures: a path not there yet
  // and a socket file whose listener is gone.
  const std::string missing = l.dir + "/none.sock";
  absl::Status none = Dial(nullptr, "unix", missing, 1s, 0ns).status();
  EXPECT_EQ(none.message(), "dial unix " + missing + ": connect: no such file or directory");
  EXPECT_TRUE(IsRefused(none));
  const std::string stale = l.dir + "/stale.sock";
  {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, stale.data(), stale.size());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    close(fd);
  }
  absl::Status gone = Dial(nullptr, "unix", stale, 1s, 0ns).status();
  unlink(stale.c_str());
  EXPECT_EQ(gone.message(), "dial unix " + stale + ": connect: connection refused");
  EXPECT_TRUE(IsRefused(gone));
  absl::Status empty = Dial(nullptr, "unix", "", 1s, 0ns).status();
  EXPECT_EQ(empty.message(), "dial unix : socket path length 0 is not within 1..107 bytes");
  EXPECT_FALSE(IsRefused(empty));
  const std::string long_path(108, 'a');
  EXPECT_EQ(Dial(nullptr, "unix", long_path, 1s, 0ns).status().message(),
            "dial unix " + long_path + ": socket path length 108 is not within 1..107 bytes");
}

// A listener whose backlog is full keeps connect waiting: the dial ends at
// its time-out, or at once when its context is cancelled.
TEST(DialUnix, TimeOutAndCancel) {
  UnixListener l(0);
  std::vector<std::unique_ptr<Conn>> fill;
  for (int i = 0; i < 8; ++i) {
    auto c = Dial(nullptr, "unix", l.path, 200ms, 0ns);
    if (!c.ok()) break;
    fill.push_back(std::move(*c));
  }
  auto c = Dial(nullptr, "unix", l.path, 300ms, 0ns);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(IsTimeout(c.status())) << c.status();
  EXPECT_EQ(c.status().message(), "dial unix " + l.path + ": i/o timeout");
  EXPECT_FALSE(IsRefused(c.status()));

  std::atomic<bool> cancel{false};
  DialContext ctx;
  ctx.cancel = &cancel;
  std::thread t([&] {
    std::this_thread::sleep_for(100ms);
    cancel = true;
  });
  auto c2 = Dial(&ctx, "unix", l.path, 600s, 0ns);
  t.join();
  EXPECT_EQ(c2.status().message(), "dial unix " + l.path + ": operation was canceled");
}

TEST(TimeoutConn, FirstTimeOutClosesTheConnection) {
  agent::testing::LogCapture logs;
  log::SetLevel(log::DEBUG);
  RawListener l;
  uint32_t dialed = DialedConnections();
  auto c = Dial(nullptr, "tcp", l.Addr(), 5s, 300ms);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(DialedConnections(), dialed + 1);
  EXPECT_EQ(OpenConnections(), 1u);
  EXPECT_THAT(logs.Text(),
              MatchesRegex("(.|\n)*\\{conn:[0-9]+ \\([0-9]{14}(\\.[0-9]{1,2})?\\) addr:" +
                           l.Addr() + " tout:300ms\\} dial; 1 open(.|\n)*"));
  int peer = accept(l.fd, nullptr, nullptr);
  // Ignored: the wrapper owns the deadlines.
  (*c)->SetReadDeadline(std::chrono::steady_clock::now() + 1h);
  char b;
  auto r = (*c)->Read(&b, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsTimeout(r.status()));
  EXPECT_EQ(OpenConnections(), 0u);
  EXPECT_THAT(logs.Text(), HasSubstr("read timeout, closing; 0 open"));
  // Closed at the first time-out: later calls fail on the closed socket.
  auto r2 = (*c)->Read(&b, 1);
  EXPECT_THAT(std::string(r2.status().message()), HasSubstr("use of closed network connection"));
  EXPECT_TRUE((*c)->Close().ok());
  EXPECT_EQ(OpenConnections(), 0u);
  close(peer);

  // A wrapper dropped without Close still leaves the open count right.
  {
    auto c3 = Dial(nullptr, "tcp", l.Addr(), 5s, 2s);
    ASSERT_TRUE(c3.ok());
    EXPECT_EQ(OpenConnections(), 1u);
  }
  EXPECT_EQ(OpenConnections(), 0u);
  EXPECT_THAT(logs.Text(), HasSubstr("close; 0 open"));
  log::SetLevel(log::INFO);
}

TEST(SplitHostPort, Forms) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    const char* err;
  } cases[] = {
      {"a:1", "a", "1", nullptr},
      {"[::1]:80", "::1", "80", nullptr},
      {":80", "", "80", nullptr},
      {"a", nullptr, nullptr, "address a: missing port in address"},
      {"::1:80", nullptr, nullptr, "address ::1:80: too many colons in address"},
      {"[::1]80", nullptr, nullptr, "address [::1]80: missing port in address"},
      {"[::1", nullptr, nullptr, "address [::1: missing ']' in address"},
  };
  for (const Case& c : cases) {
    std::string h, p;
    absl::Status s = SplitHostPort(c.in, &h, &p);
    if (c.err != nullptr) {
      EXPECT_EQ(s.message(), c.err) << c.in;
    } else {
      ASSERT_TRUE(s.ok()) << c.in << ": " << s;
      EXPECT_EQ(h, c.host);
      EXPECT_EQ(p, c.port);
      EXPECT_EQ(JoinHostPort(h, p), c.in);
    }
  }
}

TEST(ParseUrl, Forms) {
  auto u = ParseUrl("socks5://us%40er:p%3Ass@proxy.local:1081/x?y=1");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->Scheme, "socks5");
  EXPECT_EQ(u->User, "us@er");
  EXPECT_EQ(u->Password, "p:ss");
  EXPECT_EQ(u->Host, "proxy.local:1081");
  EXPECT_EQ(u->Hostname(), "proxy.local");
  EXPECT_EQ(u->Port(), "1081");
  EXPECT_EQ(u->Path, "/x");
  EXPECT_EQ(u->RawQuery, "y=1");
  EXPECT_EQ(u->Redacted(), "socks5://us@er:xxxxx@proxy.local:1081/x?y=1");

  auto v6 = ParseUrl("HTTP://[::1]:8080");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->Scheme, "http");
  EXPECT_EQ(v6->Hostname(), "::1");
  EXPECT_EQ(v6->Port(), "8080");

  auto opaque = ParseUrl("host:1080");
  ASSERT_TRUE(opaque.ok());
  EXPECT_EQ(opaque->Scheme, "host");
  EXPECT_EQ(opaque->Host, "");

  struct Bad {
    const char* in;
    const char* err;
  } bad[] = {
      {"://x", "parse \"://x\": missing protocol scheme"},
      {"http://h:port", "parse \"http://h:port\": invalid port \":port\" after host"},
      {"http://h h", "parse \"http://h h\": invalid character \" \" in host name"},
      {"a b:c", "parse \"a b:c\": first path segment in URL cannot contain colon"},
      {"http://x\n", "parse \"http://x\\n\": net/url: invalid control character in URL"},
      {"http://%zz@h", "parse \"http://%zz@h\": invalid URL escape \"%zz\""},
      // A password never appears in an error, even in a URL that does not parse.
      {"http://u:secret@h:port",
       "parse \"http://u:xxxxx@h:port\": invalid port \":port\" after host"},
  };
  for (const Bad& b : bad) EXPECT_EQ(ParseUrl(b.in).status().message(), b.err) << b.in;

  struct Redact {
    const char* in;
    const char* out;
  } redact[] = {
      {"socks5://user:secret@proxy:1080", "socks5://user:xxxxx@proxy:1080"},
      {"http://us@er:p:ss@proxy/x?y=z@w", "http://us@er:xxxxx@proxy/x?y=z@w"},
      {"http://user@proxy:3128", "http://user@proxy:3128"},
      {"http://proxy:3128/a@b", "http://proxy:3128/a@b"},
      {"http://u:secret@h h", "http://u:xxxxx@h h"},
      {"auto", "auto"},
      {"", ""},
  };
  for (const Redact& r : redact) EXPECT_EQ(RedactUrlText(r.in), r.out) << r.in;

  EXPECT_EQ(EncodeQuery({{"version", "1"}, {"a b", "x&y"}}), "a+b=x%26y&version=1");
}

}  // namespace
}  // namespace agent::net
