#include "sniffer/bindings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture/pcap_handle.h"
#include "log/log.h"
#include "sniffer/devices.h"
#include "sniffer/filter.h"
#include "sniffer/log_capture.h"

namespace agent::sniffer {
namespace {

// Keeps the stored order of Binds, so a comparison with the result checks the ordering of the
// bindings as well as their content.
std::vector<std::string> Texts(const Netdevice& d) {
  std::vector<std::string> out;
  for (const Binding& b : d.Binds) out.push_back(BindingText(b));
  return out;
}

// The parse result is dereferenced unchecked, so only valid address literals may be passed. IPv4
// goes through To4 first, so the vector holds that form of the address.
std::vector<uint8_t> Bytes(const char* ip) {
  net::IP a = *net::IP::Parse(ip);
  if (a.Is4()) a = a.To4();
  return std::vector<uint8_t>(a.data(), a.data() + a.Len());
}

using agent::testing::Captured;

TEST(BindingsTest, ParseBindings) {
  struct Row {
    const char* in;
    // Passed on as the second argument. With it false, host names are refused and the items keep
    // their input order; with it true the list comes back sorted, as the third row shows.
    bool resolve;
    bool ok;
    // Expected GetBinds text in normal form: an input of "0:80" reads "[::]:80" here, and a bare
    // "::1:9200" gains its brackets. Not looked at when ok is false.
    const char* binds;
    const char* ns;
  } rows[] = {
      {"10.0.0.5:555", false, true, "10.0.0.5:555", ""},
      {"10.0.0.6:9200,::1:9200,0:80", false, true, "10.0.0.6:9200,[::1]:9200,[::]:80", ""},
      {"10.0.0.6:9200,[::1]:9200,10.0.0.5:9200", true, true,
       "10.0.0.5:9200,10.0.0.6:9200,[::1]:9200", ""},
      {"ns@(10.0.0.5:555)", false, true, "10.0.0.5:555", "ns"},
      {"ns@(10.0.0.5:555,10.0.0.6:555)", false, true, "10.0.0.5:555,10.0.0.6:555", "ns"},
      {"ns@10.0.0.5:555", false, false, "", ""},
      {"@(10.0.0.5:555)", false, false, "", ""},
      {"ns@()", false, false, "", ""},
      {"ns@(10.0.0.5:555", false, false, "", ""},
      {"a@(1.1.1.1:1)@(2.2.2.2:2)", false, false, "", ""},
      {"10.0.0.5:555,", false, false, "", ""},
      {"", false, false, "", ""},
      {"10.0.0.5:555, 10.0.0.6:555", false, false, "", ""},
      {"localhost:9200", false, false, "", ""},
      {"no-such-host.invalid:9200", true, false, "", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    std::optional<Bindings> b = ParseBindings(r.in, r.resolve);
    // Has to be an ASSERT because the optional is dereferenced below; a mismatch therefore ends
    // the whole test and skips the remaining rows.
    ASSERT_EQ(b.has_value(), r.ok);
    if (!r.ok) {
      // Parser and explainer must agree: whatever ParseBindings refuses, BindingProblem has to
      // give a reason for under the same resolve flag.
      EXPECT_FALSE(BindingProblem(r.in, r.resolve).empty());
      continue;
    }
    EXPECT_EQ(b->GetBinds(), r.binds);
    EXPECT_EQ(b->namespace_, r.ns);
    EXPECT_EQ(b->String(), std::string(r.ns).empty() ? std::string(r.binds)
                                                     : std::string(r.ns) + "@(" + r.binds + ")");
  }
  EXPECT_TRUE(ParseBindings("10.0.0.5:1,[::1]:2", false)->RequiresIPv6());
  EXPECT_FALSE(ParseBindings("10.0.0.5:1,::ffff:10.0.0.6:2", false)->RequiresIPv6());
  // Host names resolve to every address, sorted.
  std::optional<Bindings> local = ParseBindings("localhost:9200", true);
  ASSERT_TRUE(local.has_value());
  // The IPv4 entry comes first even if ::1 also resolves, because the sort is by text and '1'
  // orders before '['.
  EXPECT_EQ(local->bind.front(), "127.0.0.1:9200");
  EXPECT_TRUE(std::is_sorted(local->bind.begin(), local->bind.end()));
}

TEST(BindingsTest, OptionValidationMessages) {
  auto ok = ParseBindingOption("127.0.0.1:9200,[::1]:9200");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->GetBinds(), "127.0.0.1:9200,[::1]:9200");
  EXPECT_TRUE(ok->RequiresIPv6());
  // Ports nothing can listen on are refused with what is expected.
  for (const char* port : {"0", "00", "65536", "99999", "123456"}) {
    SCOPED_TRACE(port);
    const std::string item = std::string("10.0.0.1:") + port;
    EXPECT_EQ(ParseBindingOption("10.0.0.2:80," + item).status().message(),
              "invalid binding 10.0.0.2:80," + item + ": \"" + item + "\": port " + port +
                  ": expected a port from 1 to 65535");
  }
  EXPECT_TRUE(ParseBindingOption("10.0.0.1:65535,[::1]:1").ok());
  EXPECT_EQ(ParseBindingOption("10.0.0.1").status().message(),
            "invalid binding 10.0.0.1: \"10.0.0.1\" is neither an address:port nor a resolvable "
            "host:port");
  // Numeric texts the resolver would read as some other IPv4 address.
  for (const char* host : {"1.2.3", "127.1", "010.0.0.1", "0x7f000001", "2130706433"}) {
    SCOPED_TRACE(host);
    const std::string item = std::string(host) + ":9200";
    EXPECT_EQ(ParseBindingOption(item).status().message(),
              "invalid binding " + item + ": \"" + item + "\": " + host +
                  " is not an IPv4 address in the standard form (four decimal numbers from 0 to "
                  "255, without leading zeros)");
  }
  EXPECT_EQ(ParseBindingOption("ns@(10.0.0.5:555)").status().message(),
            "invalid binding namespace ns@(10.0.0.5:555)");
  EXPECT_EQ(BindingProblem("10.0.0.1:80,bad", false), "\"bad\" is not an address:port");
}

TEST(DevicesTest, SniffableAddressRule) {
  // The link-local fe80::1 is left out even though the IPv6 flag, the fourth argument, is on.
  EXPECT_EQ(sniffableFromAddrs("eth9", {Bytes("10.0.0.5"), Bytes("fe80::1")}, false, true, true),
            std::vector<std::string>{"10.0.0.5"});
  // Multicast and unspecified addresses are dropped too. The third argument marks a loopback
  // device; as it is false here, no local address is put in their place and the result is empty.
  EXPECT_EQ(sniffableFromAddrs("eth9", {Bytes("224.0.0.1"), Bytes("0.0.0.0")}, false, true, true),
            std::vector<std::string>{});
  // A loopback device whose only address is link-local stands for the local host.
  EXPECT_EQ(sniffableFromAddrs("lo9", {Bytes("169.254.1.1")}, true, false, true),
            std::vector<std::string>{"127.0.0.1"});
  // The same device with the IPv6 flag on gains ::1 next to 127.0.0.1.
  EXPECT_EQ(sniffableFromAddrs("lo9", {Bytes("169.254.1.1")}, true, true, true),
            (std::vector<std::string>{"127.0.0.1", "::1"}));
  EXPECT_EQ(sniffableFromAddrs("lo9", {Bytes("127.0.0.1"), Bytes("::1")}, true, false, true),
            (std::vector<std::string>{"127.0.0.1", "::1"}));
}

TEST(DevicesTest, DenormalizeOverAddresses) {
  struct Row {
    const char* name;
    const char* binds;
    bool ipv6;
    std::vector<std::string> addrs;
    std::vector<std::string> want;
  } rows[] = {
      {"wildcard v4", "0.0.0.0:555", false, {"10.0.0.5/24"}, {"10.0.0.5:555"}},
      {"wildcard v4, ipv6 on",
       "0.0.0.0:555",
       true,
       {"10.0.0.5/24", "2001:db8::5/64"},
       {"10.0.0.5:555"}},
      {"v6 wildcard with ipv6 off",
       "[::]:555",
       false,
       {"10.0.0.6", "10.0.0.5", "2001:db8::5"},
       {"10.0.0.5:555", "10.0.0.6:555"}},
      {"v6 wildcard with ipv6 on",
       "[::]:555",
       true,
       {"10.0.0.5", "2001:db8::5"},
       {"10.0.0.5:555", "[2001:db8::5]:555"}},
      {"specific v6, ipv6 off", "[2001:db8::5]:555", false, {"10.0.0.5", "2001:db8::5"}, {}},
      {"specific v6, ipv6 on",
       "[2001:db8::5]:555",
       true,
       {"10.0.0.5", "2001:db8::5"},
       {"[2001:db8::5]:555"}},
      {"v4 binding, v6-only device", "10.0.0.5:555", false, {"2001:db8::5"}, {}},
      {"v4 wildcard, v6-only device", "0.0.0.0:555", true, {"2001:db8::5"}, {}},
      {"specific address kept", "10.9.9.9:80", false, {"10.0.0.5"}, {"10.9.9.9:80"}},
      {"duplicates once",
       "10.0.0.5:555,10.0.0.5:555,0.0.0.0:555",
       false,
       {"10.0.0.5"},
       {"10.0.0.5:555"}},
      {"sorted by text",
       "10.0.0.5:9200,10.0.0.10:9200,10.0.0.5:80",
       false,
       {"10.0.0.5"},
       {"10.0.0.10:9200", "10.0.0.5:80", "10.0.0.5:9200"}},
      {"bad entries skipped",
       "no-such-host.invalid:80,10.0.0.5:80,junk",
       false,
       {"10.0.0.5"},
       {"10.0.0.5:80"}},
      {"unspecified v6 address counts as v4", "10.0.0.5:80", false, {"::"}, {"10.0.0.5:80"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Netdevice d = DenormalizeOverAddrs(r.binds, r.ipv6, true, "eth9", r.addrs, false);
    // Holds for the rows that expect no bindings too: finding nothing that fits the device is not
    // an error.
    EXPECT_TRUE(d.Err.ok()) << d.Err;
    EXPECT_EQ(Texts(d), r.want);
  }
  // An address that cannot be parsed counts as no address, which leaves the device without either
  // family. That does set Err, unlike a binding that merely does not match.
  Netdevice none = DenormalizeOverAddrs("0.0.0.0:80", false, true, "eth9", {"garbage/8"}, false);
  EXPECT_EQ(none.Err.message(), "iface eth9 does not support IPv4 nor IPv6");
  EXPECT_TRUE(none.Binds.empty());
}

TEST(DevicesTest, DenormalizeLogsUnlessQuiet) {
  {
    Captured logs;
    // The third argument, quiet, is off here, and IPv6 is off as well, so one call logs both a
    // skipped specific IPv6 binding and an expanded wildcard.
    DenormalizeOverAddrs("[2001:db8::5]:555,0.0.0.0:555", false, false, "eth9", {"10.0.0.5"},
                         false);
    const std::string t = logs.text();
    EXPECT_NE(t.find("ResolveTCPAddr [2001:db8::5]:555 => 2001:db8::5 (IPv6) -- skipping "
                     "(specific IPv6)"),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("tcpAddr IP IsUnspecified"), std::string::npos) << t;
    EXPECT_NE(t.find("Bind: 10.0.0.5:555 (IPv4)"), std::string::npos) << t;
  }
  {
    Captured logs;
    DenormalizeBindings("0.0.0.0:555", false, true, "TWtestDEV");
    EXPECT_EQ(logs.text(), "");
  }
}

TEST(DevicesTest, CaptureFileDeviceAndNetdeviceText) {
  Netdevice d = DenormalizeBindings("0.0.0.0:9200,10.0.0.5:9300", true, true, kTestDeviceName);
  EXPECT_EQ(Texts(d), (std::vector<std::string>{"10.0.0.5:9300", "127.0.0.1:9200"}));
  EXPECT_EQ(d.String(), "TWtestDEV(10.0.0.5:9300 | 127.0.0.1:9200)");
  // Port() gives a number only when all bindings share it; 9300 and 9200 differ, hence -1. A
  // device without bindings, as further down, also gives -1.
  EXPECT_EQ(d.Port(), -1);
  d = DenormalizeBindings("[::]:9200", true, true, kTestDeviceName);
  EXPECT_EQ(Texts(d), (std::vector<std::string>{"127.0.0.1:9200", "[::1]:9200"}));
  EXPECT_EQ(d.Port(), 9200);
  Netdevice bad;
  bad.Name = "x";
  bad.IsLoopback = true;
  bad.Err = absl::UnavailableError("gone");
  // Each flag word is followed by a space, which is why one remains before the closing parenthesis
  // when there are no bindings. The error's own message is not printed.
  EXPECT_EQ(bad.String(), "x(Error IsLoopback )");
  EXPECT_EQ(bad.Port(), -1);
}

TEST(DevicesTest, LoopbackHookAddsOtherDevicesBindings) {
  Netdevice eth = DenormalizeOverAddrs("0.0.0.0:555", false, true, "eth9", {"10.0.0.5"}, false);
  std::vector<std::string> lo_addrs =
      sniffableFromAddrs("lo9", {Bytes("169.254.1.1")}, true, false, true);
  Netdevice lo = DenormalizeOverAddrs("0.0.0.0:555", false, true, "lo9", lo_addrs, true);
  Netdevice broken;
  broken.Name = "eth8";
  broken.Err = absl::UnavailableError("no");
  // The failed device is given a binding on purpose: it must not turn up on the loopback device
  // below.
  broken.Binds.emplace_back(*net::IP::Parse("10.9.9.9"), 1);
  std::vector<Netdevice> devs = {lo, eth, broken};
  addAddressesToLoopbacks(&devs);
  EXPECT_EQ(Texts(devs[0]), (std::vector<std::string>{"127.0.0.1:555", "10.0.0.5:555"}));
  EXPECT_EQ(Texts(devs[1]), (std::vector<std::string>{"10.0.0.5:555"}));
}

TEST(DevicesTest, RealLoopbackDevice) {
  Netdevice lo = DenormalizeBindings("0.0.0.0:9200", false, true, "lo");
  EXPECT_TRUE(lo.IsLoopback);
  EXPECT_EQ(Texts(lo), std::vector<std::string>{"127.0.0.1:9200"});
  Netdevice lo6 = DenormalizeBindings("[::]:9200", true, true, "lo");
  // Needs a host whose loopback interface has ::1 configured; the same goes for the IPv6 check on
  // "any" below.
  EXPECT_EQ(Texts(lo6), (std::vector<std::string>{"127.0.0.1:9200", "[::1]:9200"}));
  // "any" expands a wildcard over the addresses of every interface.
  Netdevice any = DenormalizeBindings("0.0.0.0:9200", false, true, "any");
  EXPECT_TRUE(any.Err.ok()) << any.Err;
  EXPECT_EQ(any.Name, "any");
  std::vector<std::string> any_texts = Texts(any);
  EXPECT_NE(std::find(any_texts.begin(), any_texts.end(), "127.0.0.1:9200"), any_texts.end());
  for (const std::string& t : any_texts) {
    EXPECT_EQ(t.substr(t.size() - 5), ":9200") << t;
    // Binding texts put brackets around IPv6 addresses only, so a '[' would reveal one.
    EXPECT_EQ(t.find('['), std::string::npos) << t;  // IPv6 is off
  }
  Netdevice any6 = DenormalizeBindings("[::]:9200", true, true, "any");
  std::vector<std::string> any6_texts = Texts(any6);
  EXPECT_NE(std::find(any6_texts.begin(), any6_texts.end(), "[::1]:9200"), any6_texts.end());
  EXPECT_EQ(Texts(DenormalizeBindings("127.0.0.1:9200", false, true, "any")),
            std::vector<std::string>{"127.0.0.1:9200"});
  // An unknown device yields an empty binding list and no error, so callers have to look at Binds
  // as well as Err.
  Netdevice nodev = DenormalizeBindings("0.0.0.0:9200", false, true, "no-such-device0");
  EXPECT_TRUE(nodev.Err.ok());
  EXPECT_TRUE(nodev.Binds.empty());

  std::vector<Netdevice> devs = GetCaptureDevices("lo", "127.0.0.1:9200", false, true);
  ASSERT_EQ(devs.size(), 1u);
  EXPECT_EQ(devs[0].String(), "lo(IsLoopback 127.0.0.1:9200)");

  // The result is one string in which the device name and each binding text are followed by a
  // dash. It is empty when the bindings do not parse or the device yields none.
  EXPECT_EQ(computeCurrentBindings({"lo"}, "127.0.0.1:9200,127.0.0.1:9300", false),
            "lo-127.0.0.1:9200-127.0.0.1:9300-");
  EXPECT_EQ(computeCurrentBindings({"lo"}, "not a binding", false), "");
  EXPECT_EQ(computeCurrentBindings({"no-such-device0"}, "127.0.0.1:9200", false), "");

  auto names = NetworkDevices();
  ASSERT_TRUE(names.ok()) << names.status();
  EXPECT_NE(std::find(names->begin(), names->end(), "lo"), names->end());
  // "any" can be named as a device, as above, but is not listed among the interfaces.
  EXPECT_EQ(std::find(names->begin(), names->end(), "any"), names->end());
  std::vector<std::string> sorted = getDeviceList({});
  EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end()));
  // A list given by the caller is returned in its own order; sorting applies to the list found on
  // the machine.
  EXPECT_EQ(getDeviceList({"x", "a"}), (std::vector<std::string>{"x", "a"}));
}

TEST(DevicesTest, SniffableDeviceIPs) {
  EXPECT_TRUE(SniffableDeviceIPs("^lo$", true).empty());  // loopback is not global
  EXPECT_TRUE(SniffableDeviceIPs("(", true).empty());     // bad pattern
  // The machine may have no global address at all, so the loops below check properties of whatever
  // is found and also pass on an empty list.
  std::vector<net::IP> all = SniffableDeviceIPs("", false);
  for (const net::IP& ip : all) {
    EXPECT_TRUE(ip.IsGlobalUnicast()) << ip.String();
    EXPECT_EQ(ip.Len(), 4u) << ip.String();
  }
  for (size_t i = 0; i < all.size(); i++) {
    for (size_t j = i + 1; j < all.size(); j++) EXPECT_FALSE(all[i] == all[j]);
  }
}

// Builds a device directly, without the expansion step, so the filter tests fix the exact bindings
// and their order. Entries must be well formed, since neither the parsed address nor the port is
// checked.
Netdevice Device(std::vector<const char*> binds) {
  Netdevice d;
  d.Name = "eth9";
  for (const char* b : binds) {
    std::string s = b;
    // The last colon separates the port, because IPv6 hosts contain colons themselves:
    // "[::1]:9200" splits into "[::1]" and "9200", and the brackets are then removed.
    size_t colon = s.rfind(':');
    std::string host = s.substr(0, colon);
    if (host.front() == '[') host = host.substr(1, host.size() - 2);
    net::IP ip = *net::IP::Parse(host);
    d.Binds.emplace_back(ip.Is4() ? ip.To4() : ip, std::stoi(s.substr(colon + 1)));
  }
  return d;
}

TEST(FilterTest, TextsAndLibpcapAcceptsThem) {
  // Bindings that share one port are grouped: the port is tested once per direction and the hosts
  // are joined with "or".
  const std::string f1 =
      "ip proto \\tcp and ((dst port 555 and (dst host 10.0.0.5 or dst host 10.0.0.6)) or "
      "(src port 555 and (src host 10.0.0.5 or src host 10.0.0.6)))";
  // tcp[1] and tcp[3] are the low bytes of the source and destination port. Each direction tests
  // the client's port, so both halves of a connection are kept or dropped together. With 2 bits
  // the mask is 3: client port 40000 (low byte 64) passes, 40001 does not.
  const std::string f2 =
      "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 555 and tcp[1]&3=0) or "
      "(src host 10.0.0.5 and src port 555 and tcp[3]&3=0))";
  // With 8 bits the whole byte must be zero, so the mask disappears and one client port in 256
  // passes, for instance 40192. Only one byte is tested, so 12 is treated as 8.
  const std::string f8 =
      "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 555 and tcp[1]=0) or "
      "(src host 10.0.0.5 and src port 555 and tcp[3]=0))";
  struct Row {
    const char* name;
    Netdevice dev;
    uint8_t sub;
    // The VLAN settings count only for dlt 1, Ethernet. Each level adds an alternative after the
    // untagged one, and the id is used in the first of them only. The order matters: in libpcap a
    // "vlan" keyword shifts the offsets for the rest of the expression, so the second one matches
    // a nested tag.
    int vlan_levels, vlan_id, dlt;
    std::string want;
  } rows[] = {
      {"two bindings one port", Device({"10.0.0.5:555", "10.0.0.6:555"}), 0, 0, 0, 1, f1},
      {"subsampling 2", Device({"10.0.0.5:555"}), 2, 0, 0, 1, f2},
      {"subsampling 8", Device({"10.0.0.5:555"}), 8, 0, 0, 1, f8},
      {"subsampling 12 capped", Device({"10.0.0.5:555"}), 12, 0, 0, 1, f8},
      {"vlan 2 levels id 100", Device({"10.0.0.5:555", "10.0.0.6:555"}), 0, 2, 100, 1,
       "(" + f1 + ") or ((vlan 100) and (" + f1 + ")) or (vlan and (" + f1 + "))"},
      {"vlan 2 levels no id", Device({"10.0.0.5:555"}), 2, 2, 0, 1,
       "(" + f2 + ") or (vlan and (" + f2 + ")) or (vlan and (" + f2 + "))"},
      {"vlan ignored off Ethernet", Device({"10.0.0.5:555"}), 2, 2, 100, 113, f2},
      {"one binding", Device({"10.0.0.5:555"}), 0, 0, 0, 1,
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 555) or (src host 10.0.0.5 and src "
       "port 555))"},
      {"ports differ", Device({"10.0.0.5:555", "10.0.0.5:556"}), 0, 0, 0, 1,
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 555) or (src host 10.0.0.5 and src "
       "port 555) or (dst host 10.0.0.5 and dst port 556) or (src host 10.0.0.5 and src port "
       "556))"},
      {"ipv6 never subsampled", Device({"[::1]:9200", "127.0.0.1:9200"}), 3, 0, 0, 1,
       "tcp and ((dst host ::1 and dst port 9200) or (src host ::1 and src port 9200) or (dst "
       "host 127.0.0.1 and dst port 9200 and tcp[1]&7=0) or (src host 127.0.0.1 and src port "
       "9200 and tcp[3]&7=0))"},
      {"ipv6 one port", Device({"[::1]:9200", "127.0.0.1:9200"}), 0, 0, 0, 1,
       "tcp and ((dst port 9200 and (dst host ::1 or dst host 127.0.0.1)) or (src port 9200 and "
       "(src host ::1 or src host 127.0.0.1)))"},
  };
  // Decides whether the fallback below is permitted: where the file is readable, the filter has to
  // compile in its original form.
  const bool have_protocols = access("/etc/protocols", R_OK) == 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string f = BuildCaptureFilter(r.dev, r.sub, r.vlan_levels, r.vlan_id, r.dlt);
    EXPECT_EQ(f, r.want);
    auto compiled = capture::CompileFilter(r.dlt, f);
    if (!compiled.ok() && !have_protocols) {
      // Without /etc/protocols libpcap does not know "\tcp": the retry form must compile.
      std::optional<std::string> retry = FilterRetryWithoutIpProto(f, compiled.status());
      ASSERT_TRUE(retry.has_value()) << compiled.status();
      compiled = capture::CompileFilter(r.dlt, *retry);
    }
    EXPECT_TRUE(compiled.ok()) << compiled.status();
  }
}

TEST(FilterTest, RetryOnlyForUnknownProtocolName) {
  // The prefix occurs twice to show that only the leading one is replaced.
  const std::string f = "ip proto \\tcp and (ip proto \\tcp)";
  EXPECT_EQ(FilterRetryWithoutIpProto(f, absl::UnknownError("unknown ip proto 'tcp'")),
            "tcp and (ip proto \\tcp)");
  EXPECT_FALSE(FilterRetryWithoutIpProto(f, absl::UnknownError("syntax error")).has_value());
  // A matching error is not enough: text that does not start with the prefix has nothing to
  // rewrite, so no retry is offered.
  EXPECT_FALSE(
      FilterRetryWithoutIpProto("tcp and (x)", absl::UnknownError("unknown ip proto")).has_value());
  // The retried text is accepted by libpcap.
  EXPECT_TRUE(capture::CompileFilter(1, "tcp and (dst host 10.0.0.5 and dst port 555)").ok());
}

}  // namespace
}  // namespace agent::sniffer
