// SOCKS5 dialer against a scripted SOCKS server (every failure the protocol
// can report) and against microsocks; proxy choice from the environment and
// the per-host bypass rules.
#include "net/proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "net/test_peers.h"

namespace agent::net::proxy {
namespace {

using ::agent::testing::Microsocks;
using ::agent::testing::ScopedEnv;
using ::testing::HasSubstr;

// A listening socket on 127.0.0.1 with a handler thread for one connection
// at a time.
class Listener {
 public:
  // Binds to port 0 so that the kernel picks a free port, and reads it back before the thread
  // starts. The handler runs on that thread and borrows the descriptor: the loop closes it, so the
  // handler must not.
  explicit Listener(std::function<void(int fd)> handler) : handler_(std::move(handler)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(fd_, 8);
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        // Accept fails once the destructor has shut the socket down, and that ends the thread.
        if (c < 0) return;
        // A connection that arrives during destruction is closed without running the handler,
        // whose captured objects belong to a test that is finishing.
        if (stop_) {
          close(c);
          return;
        }
        handler_(c);
        close(c);
      }
    });
  }
  // The flag is set before shutdown so that the thread sees it when it wakes. Shutdown makes a
  // blocked accept return, and join then waits for a handler still running. Destroying a
  // std::thread that was not joined would end the program.
  ~Listener() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::function<void(int)> handler_;
  int fd_;
  int port_;
  // Atomic because the destructor writes it while the accept thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Reads exactly n bytes, looping because a socket may deliver them in pieces. Returns false on end
// of stream or error, and the buffer may then be partly filled.
bool ReadN(int fd, void* buf, size_t n) {
  char* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void WriteAll(int fd, const std::string& s) {
  if (write(fd, s.data(), s.size()) < 0) {
  }
}

// What the scripted server does and what it saw.
struct Script {
  // The version byte in the answer to the greeting. Any value but 5 ends the conversation right
  // after that answer.
  int version = 5;
  int method = -1;  // -1: pick 2 when offered, else 0
  // Answers the login with status 1 and then hangs up.
  bool reject_auth = false;
  // The reply code for the connect request; 0 means success.
  int reply = 0;
  // The type of the bound address in the server's reply. It is independent of the address type the
  // client asked for.
  int atyp = 1;
  bool close_after_greeting = false;
  // Seen:
  std::string greeting;
  // User and password joined as "user:password"; stays empty when no login took place.
  std::string auth;
  // The raw request: four header bytes, the address (with its length byte for a name) and two port
  // bytes.
  std::string request;
};

// Plays the server's side of one SOCKS5 conversation on the listener's thread. Each "seen" field
// is stored before the answer the client waits for is sent, so a test may read it once Dial has
// returned.
void Serve(Script* s, int fd) {
  unsigned char head[2];
  if (!ReadN(fd, head, 2)) return;
  // The greeting is the version, a count and that many method bytes, so the second byte gives the
  // size still to read.
  std::string methods(head[1], '\0');
  ReadN(fd, methods.data(), methods.size());
  s->greeting = std::string(reinterpret_cast<char*>(head), 2) + methods;
  if (s->close_after_greeting) return;
  int method = s->method;
  if (method < 0) method = methods.find('\x02') != std::string::npos ? 2 : 0;
  WriteAll(fd, std::string{static_cast<char>(s->version), static_cast<char>(method)});
  // 0xff tells the client that none of its methods is acceptable. Nothing can follow it, so the
  // connection is left to the listener to close.
  if (s->version != 5 || method == 0xff) return;
  if (method == 2) {
    // The login has its own format: a version byte, then the user name and the password, each
    // behind a length byte.
    unsigned char ver_len[2];
    if (!ReadN(fd, ver_len, 2)) return;
    std::string user(ver_len[1], '\0');
    ReadN(fd, user.data(), user.size());
    unsigned char plen;
    ReadN(fd, &plen, 1);
    std::string pass(plen, '\0');
    ReadN(fd, pass.data(), pass.size());
    s->auth = user + ":" + pass;
    // The leading 1 is the version of the login exchange, not of SOCKS; status 0 accepts.
    WriteAll(fd, std::string{1, static_cast<char>(s->reject_auth ? 1 : 0)});
    if (s->reject_auth) return;
  }
  unsigned char req[4];
  if (!ReadN(fd, req, 4)) return;
  std::string r(reinterpret_cast<char*>(req), 4);
  // The fourth byte selects the address form: 1 is four bytes of IPv4, 4 is sixteen bytes of IPv6.
  // A name (3) brings its own length byte, read next.
  size_t addr_len = req[3] == 1 ? 4 : req[3] == 4 ? 16 : 0;
  if (req[3] == 3) {
    unsigned char l;
    ReadN(fd, &l, 1);
    r.push_back(static_cast<char>(l));
    addr_len = l;
  }
  // The two extra bytes are the port.
  std::string rest(addr_len + 2, '\0');
  ReadN(fd, rest.data(), rest.size());
  s->request = r + rest;
  std::string reply{5, static_cast<char>(s->reply), 0, static_cast<char>(s->atyp)};
  // The address must match its type, or the client loses its place in the stream. With the header
  // and port the reply is 10 bytes for type 1, 11 for type 3 and 22 for type 4. Any other type
  // gets no address at all.
  if (s->atyp == 1) reply += std::string(4, '\0');
  if (s->atyp == 4) reply += std::string(16, '\0');
  if (s->atyp == 3) reply += std::string("\x04host", 5);
  reply += std::string(2, '\0');
  WriteAll(fd, reply);
  // Tunnel: answer one line so the caller can see the connection is live.
  WriteAll(fd, "hello");
}

std::shared_ptr<Dialer> PlainDirect() { return Direct(); }

// Codes 1 to 8 have texts of their own, and 9 and 200 stand for the values beyond them. 200 does
// not fit a signed char, so it also checks that the reply byte is read as unsigned.
TEST(Socks5, ReplyCodesGiveTheirTexts) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {
      {1, "general failure"},       {2, "connection forbidden"},       {3, "network unreachable"},
      {4, "host unreachable"},      {5, "connection refused"},         {6, "TTL expired"},
      {7, "command not supported"}, {8, "address type not supported"}, {9, "unknown error"},
      {200, "unknown error"},
  };
  for (const Case& c : cases) {
    // Declared before the listener, so it is destroyed after it: the listener's thread, which
    // writes to the script, has been joined by then.
    Script s;
    s.reply = c.code;
    Listener l([&](int fd) { Serve(&s, fd); });
    auto d = SOCKS5("tcp", l.Addr(), nullptr, PlainDirect());
    auto conn = d->Dial("tcp", "10.1.2.3:9200");
    ASSERT_FALSE(conn.ok()) << c.code;
    EXPECT_EQ(conn.status().message(),
              "proxy: SOCKS5 proxy at " + l.Addr() + " failed to connect: " + c.text);
  }
}

TEST(Socks5, SuccessTunnelsToTheDestination) {
  // The type concerns only the bound address in the server's reply; the request is the same in all
  // three rounds.
  for (int atyp : {1, 3, 4}) {
    Script s;
    s.atyp = atyp;
    Listener l([&](int fd) { Serve(&s, fd); });
    auto conn = SOCKS5("tcp", l.Addr(), nullptr, PlainDirect())->Dial("tcp", "10.1.2.3:9200");
    ASSERT_TRUE(conn.ok()) << conn.status();
    char buf[5];
    ASSERT_TRUE(ReadFull(**conn, buf, 5).ok());
    EXPECT_EQ(std::string(buf, 5), "hello");
    // The request: connect to IPv4 10.1.2.3 port 9200, no auth offered.
    EXPECT_EQ(s.greeting, std::string("\x05\x01\x00", 3));
    // The last two bytes are the port, high byte first: 0x23f0 = 35 * 256 + 240 = 9200.
    EXPECT_EQ(s.request, std::string("\x05\x01\x00\x01\x0a\x01\x02\x03\x23\xf0", 10));
  }
}

TEST(Socks5, DestinationsByNameAndIPv6) {
  Script s;
  Listener l([&](int fd) { Serve(&s, fd); });
  auto d = SOCKS5("tcp", l.Addr(), nullptr, PlainDirect());
  ASSERT_TRUE(d->Dial("tcp", "db.example.internal:443").ok());
  // A name is sent as it is, for the proxy to resolve: type 3, then the length 0x13 = 19, the
  // name, and port 0x01bb = 443.
  EXPECT_EQ(s.request, std::string("\x05\x01\x00\x03\x13", 5) + "db.example.internal" +
                           std::string("\x01\xbb", 2));
  // The script is reused; its request field is overwritten by this second conversation.
  ASSERT_TRUE(d->Dial("tcp6", "[2001:db8::1]:80").ok());
  // Four header bytes, sixteen of IPv6 address and two of port. The brackets around the address do
  // not reach the wire.
  ASSERT_EQ(s.request.size(), 4u + 16 + 2);
  EXPECT_EQ(s.request[3], 4);
  EXPECT_EQ(s.request.substr(4, 2), std::string("\x20\x01", 2));
}

TEST(Socks5, AuthenticationExchange) {
  Auth auth{"alice", "s3cret"};
  {
    Script s;
    Listener l([&](int fd) { Serve(&s, fd); });
    ASSERT_TRUE(SOCKS5("tcp", l.Addr(), &auth, PlainDirect())->Dial("tcp", "1.2.3.4:5").ok());
    // With credentials two methods are offered, none (0) and user/password (2). The script picks 2
    // whenever it sees it.
    EXPECT_EQ(s.greeting, std::string("\x05\x02\x00\x02", 4));
    EXPECT_EQ(s.auth, "alice:s3cret");
  }
  {
    Script s;
    s.reject_auth = true;
    Listener l([&](int fd) { Serve(&s, fd); });
    auto c = SOCKS5("tcp", l.Addr(), &auth, PlainDirect())->Dial("tcp", "1.2.3.4:5");
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.status().message(),
              "proxy: SOCKS5 proxy at " + l.Addr() + " rejected username/password");
  }
  {
    // A user name of 256 bytes is not offered; a proxy that insists says FF.
    Script s;
    s.method = 0xff;
    Listener l([&](int fd) { Serve(&s, fd); });
    // The login format gives the user name one length byte, so 255 is the longest possible and 256
    // the first that does not fit.
    Auth long_user{std::string(256, 'u'), "p"};
    auto c = SOCKS5("tcp", l.Addr(), &long_user, PlainDirect())->Dial("tcp", "1.2.3.4:5");
    ASSERT_FALSE(c.ok());
    // Only "no authentication" is offered, the same greeting as without credentials.
    EXPECT_EQ(s.greeting, std::string("\x05\x01\x00", 3));
    EXPECT_EQ(c.status().message(),
              "proxy: SOCKS5 proxy at " + l.Addr() + " requires authentication");
  }
}

TEST(Socks5, ProtocolAndInputErrors) {
  {
    Script s;
    s.version = 4;
    Listener l([&](int fd) { Serve(&s, fd); });
    auto c = SOCKS5("tcp", l.Addr(), nullptr, PlainDirect())->Dial("tcp", "1.2.3.4:5");
    EXPECT_EQ(c.status().message(),
              "proxy: SOCKS5 proxy at " + l.Addr() + " has unexpected version 4");
  }
  {
    Script s;
    s.atyp = 9;
    Listener l([&](int fd) { Serve(&s, fd); });
    auto c = SOCKS5("tcp", l.Addr(), nullptr, PlainDirect())->Dial("tcp", "1.2.3.4:5");
    EXPECT_EQ(c.status().message(),
              "proxy: got unknown address type 9 from SOCKS5 proxy at " + l.Addr());
  }
  {
    Script s;
    // The server reads the greeting and hangs up without answering, which the client sees as end
    // of stream.
    s.close_after_greeting = true;
    Listener l([&](int fd) { Serve(&s, fd); });
    auto c = SOCKS5("tcp", l.Addr(), nullptr, PlainDirect())->Dial("tcp", "1.2.3.4:5");
    EXPECT_EQ(c.status().message(),
              "proxy: failed to read greeting from SOCKS5 proxy at " + l.Addr() + ": EOF");
  }
  Script s;
  Listener l([&](int fd) { Serve(&s, fd); });
  auto d = SOCKS5("tcp", l.Addr(), nullptr, PlainDirect());
  EXPECT_EQ(d->Dial("udp", "1.2.3.4:5").status().message(),
            "proxy: no support for SOCKS5 proxy connections of type udp");
  // Ports must be numeric; service names are not looked up.
  EXPECT_EQ(d->Dial("tcp", "1.2.3.4:http").status().message(),
            "proxy: failed to parse port number: http");
  // The largest port is 65535, since the request has two bytes for it.
  EXPECT_EQ(d->Dial("tcp", "1.2.3.4:70000").status().message(),
            "proxy: port number out of range: 70000");
  // A name also travels behind a single length byte, so 256 bytes is one too many.
  EXPECT_EQ(d->Dial("tcp", std::string(256, 'h') + ":80").status().message(),
            "proxy: destination hostname too long: " + std::string(256, 'h'));
  // The proxy itself unreachable: the forward dialer's error as it is.
  int dead = agent::testing::FreePort();
  auto c = SOCKS5("tcp", "127.0.0.1:" + std::to_string(dead), nullptr, PlainDirect())
               ->Dial("tcp", "1.2.3.4:5");
  EXPECT_THAT(std::string(c.status().message()), HasSubstr("connection refused"));
}

// A line echo server reached through the real SOCKS proxy.
TEST(Socks5, ThroughMicrosocks) {
  // Answers the first chunk it reads and then returns, after which the listener closes the
  // connection.
  Listener echo([](int fd) {
    char buf[64];
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n > 0) WriteAll(fd, "echo:" + std::string(buf, static_cast<size_t>(n)));
  });
  auto roundtrip = [&](Dialer& d, const std::string& target) -> absl::StatusOr<std::string> {
    auto c = d.Dial("tcp", target);
    if (!c.ok()) return c.status();
    auto w = (*c)->Write("ping", 4);
    if (!w.ok()) return w.status();
    // Nine bytes: "echo:" is five and "ping" four.
    char buf[9];
    absl::Status s = ReadFull(**c, buf, 9);
    if (!s.ok()) return s;
    return std::string(buf, 9);
  };
  {
    Microsocks ms;
    ASSERT_TRUE(ms.ready());
    auto u = ParseUrl("socks5://" + ms.Addr());
    auto d = FromURL(*u, Direct());
    ASSERT_TRUE(d.ok());
    // value_or turns a failure into a text that cannot match, so an error is reported as a
    // mismatch instead of reading a value that is not there.
    EXPECT_EQ(roundtrip(**d, echo.Addr()).value_or("fail"), "echo:ping");
    // By name: the proxy resolves it.
    EXPECT_EQ(roundtrip(**d, "localhost:" + std::to_string(echo.port())).value_or("fail"),
              "echo:ping");
  }
  {
    Microsocks ms("bob", "pw1");
    ASSERT_TRUE(ms.ready());
    auto good = FromURL(*ParseUrl("socks5://bob:pw1@" + ms.Addr()), Direct());
    EXPECT_EQ(roundtrip(**good, echo.Addr()).value_or("fail"), "echo:ping");
    auto bad = FromURL(*ParseUrl("socks5://bob:wrong@" + ms.Addr()), Direct());
    EXPECT_EQ(roundtrip(**bad, echo.Addr()).status().message(),
              "proxy: SOCKS5 proxy at " + ms.Addr() + " rejected username/password");
    // No credentials in the URL, against a proxy that demands them.
    auto none = FromURL(*ParseUrl("socks://" + ms.Addr()), Direct());
    EXPECT_EQ(roundtrip(**none, echo.Addr()).status().message(),
              "proxy: SOCKS5 proxy at " + ms.Addr() + " requires authentication");
  }
}

// All these URLs parse; it is FromURL that refuses them. The first has no host part and the second
// no scheme, and both give the same message. Ports 0 and 99999 lie outside 1 to 65535.
TEST(FromURL, Errors) {
  struct Case {
    const char* url;
    const char* err;
  } cases[] = {
      {"socks5:opaque", "proxy: invalid URL"},
      {"//host:1", "proxy: invalid URL"},
      {"socks5://host:0", "proxy: invalid port in host:0"},
      {"socks5://host:99999", "proxy: invalid port in host:99999"},
      {"http://host:3128", "proxy: unknown scheme: http"},
  };
  for (const Case& c : cases) {
    auto u = ParseUrl(c.url);
    // Without a parsed URL there is nothing to pass on, so the case is marked as failed and the
    // loop goes on with the next.
    if (!u.ok()) {
      ADD_FAILURE() << c.url << ": " << u.status();
      continue;
    }
    auto d = FromURL(*u, Direct());
    EXPECT_EQ(d.status().message(), c.err) << c.url;
  }
  // No port: 1080.
  Script s;
  Listener l([&](int fd) { Serve(&s, fd); });
  EXPECT_TRUE(FromURL(*ParseUrl("socks://127.0.0.1"), Direct()).ok());
}

// FromEnvironment reads its variables at each call; these tests own them.
class EnvTest : public ::testing::Test {
 protected:
  // These five members clear the variables for the whole test, so the settings of the machine
  // cannot influence the choice. A ScopedEnv inside a test sets one on top and returns it to unset
  // when its block ends.
  ScopedEnv a_{"SOCKS_SERVER", nullptr};
  ScopedEnv b_{"ALL_PROXY", nullptr};
  ScopedEnv c_{"all_proxy", nullptr};
  ScopedEnv d_{"NO_PROXY", nullptr};
  ScopedEnv e_{"no_proxy", nullptr};
};

// Which proxy a dialer from the environment uses: a scripted server records
// the greeting, so a dial that reaches it tells which one was chosen.
TEST_F(EnvTest, ChoiceOfVariable) {
  // Compares pointers: Direct() hands out one shared dialer, and with nothing set FromEnvironment
  // returns that very object.
  EXPECT_EQ(FromEnvironment(), Direct());

  Script s1, s2;
  Listener l1([&](int fd) { Serve(&s1, fd); });
  Listener l2([&](int fd) { Serve(&s2, fd); });
  {
    // Without a scheme: socks:// is assumed.
    ScopedEnv all("ALL_PROXY", l2.Addr().c_str());
    auto d = FromEnvironment();
    ASSERT_NE(d, Direct());
    ASSERT_TRUE(d->Dial("tcp", "10.0.0.1:1").ok());
    EXPECT_FALSE(s2.request.empty());
    // Cleared so that the following blocks can tell whether this server was used again.
    s2.request.clear();
    {
      ScopedEnv socks("SOCKS_SERVER", ("socks5://" + l1.Addr()).c_str());
      // Both variables are set here and only the first server sees a request, so SOCKS_SERVER wins
      // over ALL_PROXY.
      ASSERT_TRUE(FromEnvironment()->Dial("tcp", "10.0.0.1:1").ok());
      EXPECT_FALSE(s1.request.empty());
      EXPECT_TRUE(s2.request.empty());
    }
    {
      // An unusable SOCKS_SERVER falls back to ALL_PROXY.
      ScopedEnv socks("SOCKS_SERVER", "http://proxy:3128");
      ASSERT_TRUE(FromEnvironment()->Dial("tcp", "10.0.0.1:1").ok());
      EXPECT_FALSE(s2.request.empty());
    }
  }
  {
    // A value that cannot be used as a proxy URL leads to a direct connection, not to an error.
    ScopedEnv lower("all_proxy", "bad url with spaces://x");
    EXPECT_EQ(FromEnvironment(), Direct());
  }
}

TEST_F(EnvTest, NoProxyRules) {
  // Every destination goes either to the proxy (which records it) or direct
  // (to the same kind of scripted server, listening on the destination).
  Script proxied;
  Listener proxy_server([&](int fd) { Serve(&proxied, fd); });
  ScopedEnv all("ALL_PROXY", proxy_server.Addr().c_str());
  // The list is untidy on purpose: a space after a comma, a trailing dot and an empty entry must
  // not disturb the other rules.
  ScopedEnv no("NO_PROXY", "localhost, 10.0.0.0/8, *.corp.local., 192.168.1.5,,example.com");
  auto d = FromEnvironment();
  // With exclusions present the result is a PerHost dialer, which chooses between proxy and direct
  // by host. The cast gives access to that choice without opening connections.
  auto* per_host = dynamic_cast<PerHost*>(d.get());
  ASSERT_NE(per_host, nullptr);
  Dialer* direct = Direct().get();
  struct Case {
    const char* host;
    bool bypass;
  } cases[] = {
      {"10.1.2.3", true},         {"192.168.1.5", true},     {"localhost", true},
      {"corp.local", true},       {"db.corp.local", true},   {"example.com", true},
      {"www.example.com", false}, {"11.1.2.3", false},       {"192.168.1.6", false},
      {"xcorp.local", false},     {"::ffff:10.0.0.9", true}, {"2001:db8::1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(per_host->DialerForRequest(c.host) == direct, c.bypass) << c.host;
  }
  // And for real: a bypassed loopback name goes straight to the listener.
  std::atomic<int> direct_hits{0};
  Listener target_server([&](int fd) {
    ++direct_hits;
    char b;
    // Blocks until the client closes, which keeps the connection open while the test looks at it.
    if (read(fd, &b, 1) < 0) {
    }
  });
  {
    auto c = d->Dial("tcp", "localhost:" + std::to_string(target_server.port()));
    ASSERT_TRUE(c.ok()) << c.status();
    // The kernel completes the connection before the handler runs, so Dial may return with the
    // count still 0. The wait is at most 6000 * 10 ms, about a minute.
    for (int i = 0; i < 6000 && direct_hits == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  EXPECT_EQ(direct_hits, 1);
  EXPECT_TRUE(proxied.greeting.empty());
  // No rule covers this name, so it goes to the proxy. The scripted server accepts it without
  // looking it up.
  ASSERT_TRUE(d->Dial("tcp", "db.example.org:80").ok());
  EXPECT_FALSE(proxied.greeting.empty());
}

TEST_F(EnvTest, LowerCaseNoProxyWhenUpperIsEmpty) {
  // Nothing is dialed in this test, so no proxy has to listen on this port.
  ScopedEnv all("ALL_PROXY", "127.0.0.1:1");
  // Set but empty counts as not set, so the lower-case variable is consulted.
  ScopedEnv upper("NO_PROXY", "");
  ScopedEnv lower("no_proxy", "internal");
  auto d = FromEnvironment();
  auto* per_host = dynamic_cast<PerHost*>(d.get());
  ASSERT_NE(per_host, nullptr);
  EXPECT_EQ(per_host->DialerForRequest("internal"), Direct().get());
}

}  // namespace
}  // namespace agent::net::proxy
