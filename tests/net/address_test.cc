#include "net/address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace agent::net {
namespace {

TEST(AddressTest, GetBindStrNormalisesOrRefuses) {
  struct Row {
    const char* in;
    const char* want;
  } rows[] = {
      {"127.0.0.1:9200", "127.0.0.1:9200"},
      {"[::1]:9200", "[::1]:9200"},
      {"::1:9200", "[::1]:9200"},
      {"0:9200", "[::]:9200"},
      {"::ffff:10.0.0.1:9200", "10.0.0.1:9200"},
      {"[::ffff:10.0.0.1]:9200", "10.0.0.1:9200"},
      {"[FE80::0:1]:80", "[fe80::1]:80"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"10.0.0.1:65535", "10.0.0.1:65535"},
      {"10.0.0.1:00080", "10.0.0.1:80"},
      {"[::1]", ""},
      {"10.0.0.1:70000", ""},
      {"10.0.0.1:", ""},
      {"10.0.0.1:-1", ""},
      {"10.0.0.1: 80", ""},
      {"localhost:9200", ""},
      {"1.2.3:80", ""},
      {"[::1]:", ""},
      {"[1]:80", ""},
      {"[::1:80", ""},
      {"0:", ""},
      {":1", ""},
      {"", ""},
      {"010.0.0.1:80", ""},
      {"10.0.0.1:80:90", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(GetBindStr(r.in), r.want);
  }
}

TEST(AddressTest, GetIPAndText) {
  struct Row {
    const char* in;
    const char* want;  // "" = none
    size_t len;
  } rows[] = {
      {"10.0.0.1", "10.0.0.1", 4},
      {"[10.0.0.1]", "10.0.0.1", 4},
      {"::ffff:10.0.0.1", "10.0.0.1", 4},
      {"::1", "::1", 16},
      {"[::1]", "::1", 16},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 16},
      {"2001:0db8:0000:0001:0000:0000:0000:0001", "2001:db8:0:1::1", 16},
      {"1:0:1:0:1:0:1:0", "1:0:1:0:1:0:1:0", 16},
      {"::", "::", 16},
      {"::102:304", "::102:304", 16},
      {"[::1", "", 0},
      {"::1]", "", 0},
      {"1", "", 0},
      {"", "", 0},
      {"host", "", 0},
      {"fe80::1%eth0", "", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    auto ip = GetIP(r.in);
    EXPECT_EQ(GetIPStr(r.in), r.want);
    if (r.len == 0) {
      EXPECT_FALSE(ip.has_value());
    } else {
      ASSERT_TRUE(ip.has_value());
      EXPECT_EQ(ip->Len(), r.len);
    }
  }
}

TEST(AddressTest, Classification) {
  struct Row {
    const char* ip;
    bool global, link_local, unspecified, loopback, multicast;
  } rows[] = {
      {"10.0.0.5", true, false, false, false, false},
      {"fe80::1", false, true, false, false, false},
      {"169.254.1.1", false, true, false, false, false},
      {"0.0.0.0", false, false, true, false, false},
      {"::", false, false, true, false, false},
      {"127.0.0.1", false, false, false, true, false},
      {"::1", false, false, false, true, false},
      {"224.0.0.1", false, false, false, false, true},
      {"ff02::1", false, false, false, false, true},
      {"255.255.255.255", false, false, false, false, false},
      {"2001:db8::5", true, false, false, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.ip);
    IP ip = *IP::Parse(r.ip);
    EXPECT_EQ(ip.IsGlobalUnicast(), r.global);
    EXPECT_EQ(ip.IsLinkLocalUnicast(), r.link_local);
    EXPECT_EQ(ip.IsUnspecified(), r.unspecified);
    EXPECT_EQ(ip.IsLoopback(), r.loopback);
    EXPECT_EQ(ip.IsMulticast(), r.multicast);
  }
  EXPECT_TRUE(IP::Parse("224.0.0.7")->IsLinkLocalMulticast());
  EXPECT_FALSE(IP::Parse("224.0.1.7")->IsLinkLocalMulticast());
  EXPECT_EQ(*IP::Parse("10.0.0.1"), *IP::Parse("::ffff:10.0.0.1"));
}

TEST(AddressTest, SplitHostAndPort) {
  struct Row {
    const char* in;
    const char* host;
    uint16_t port;
  } rows[] = {
      {"[fe80::1]:9200", "fe80::1", 9200},
      {"es.example:80", "es.example", 80},
      {"fe80::1:9200", "fe80::1", 9200},
      {"10.0.0.1:0", "10.0.0.1", 0},
      {"a,b:80", "", 0},
      {"a b:80", "", 0},
      {"ns@a:80", "", 0},
      {"a!:80", "", 0},
      {"host:", "", 0},
      {":80", "", 0},
      {"[]:80", "", 0},
      {"[a]]:80", "", 0},
      {"host:65536", "", 0},
      {"host", "", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    auto [host, port] = SplitHostAndPort(r.in);
    EXPECT_EQ(host, r.host);
    EXPECT_EQ(port, r.port);
  }
}

TEST(AddressTest, GetOrResolveBindStr) {
  EXPECT_EQ(GetOrResolveBindStr("::1:9200"), std::vector<std::string>{"[::1]:9200"});
  // "localhost" is in /etc/hosts on any sane host; every entry is a loopback
  // address with the port, IPv6 ones in brackets.
  std::vector<std::string> got = GetOrResolveBindStr("localhost:9200");
  ASSERT_FALSE(got.empty());
  for (const std::string& b : got) {
    EXPECT_TRUE(b == "127.0.0.1:9200" || b == "[::1]:9200") << b;
  }
  EXPECT_TRUE(GetOrResolveBindStr("no-such-host.invalid:9200").empty());
  EXPECT_TRUE(GetOrResolveBindStr("localhost").empty());
  EXPECT_TRUE(GetOrResolveBindStr("localhost:99999").empty());
  // Legacy numeric forms are not looked up as names (the resolver would
  // give 1.2.0.3 and octal 8.0.0.1).
  EXPECT_TRUE(GetOrResolveBindStr("1.2.3:9200").empty());
  EXPECT_TRUE(GetOrResolveBindStr("010.0.0.1:9200").empty());
}

TEST(AddressTest, IsNonStandardIPv4) {
  for (const char* t : {"1.2.3", "127.1", "010.0.0.1", "0x7f.0.0.1", "4294967295"}) {
    EXPECT_TRUE(IsNonStandardIPv4(t)) << t;
  }
  for (const char* t : {"10.0.0.1", "0.0.0.0", "::1", "fe80::1", "localhost", "es-1.example",
                        "1.2.3.4.5", "1.2.3.4.", "256.0.0.1", ""}) {
    EXPECT_FALSE(IsNonStandardIPv4(t)) << t;
  }
}

}  // namespace
}  // namespace agent::net
