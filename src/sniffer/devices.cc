#include "sniffer/devices.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "capture/eof.h"
#include "core/format.h"
#include "log/log.h"
#include "re2/re2.h"
#include "sniffer/bindings.h"

namespace agent::sniffer {

namespace {

// A quiet routine logs 99 times higher than stated: never.
inline int Lvl(int level, bool quiet) { return quiet ? level * 99 : level; }

// One entry per interface name. The system reports an interface once per address, and OsInterfaces
// folds those reports together here.
struct OsInterface {
  std::string name;
  unsigned flags = 0;
  std::vector<std::pair<net::IP, int>> addrs;  // address, prefix length

  std::vector<std::string> AddrTexts() const {
    std::vector<std::string> out;
    for (const auto& [ip, bits] : addrs) out.push_back(core::Sprintf("%s/%d", ip.String(), bits));
    return out;
  }
};

int PrefixBits(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  const uint8_t* b = nullptr;
  size_t n = 0;
  if (mask->sa_family == AF_INET) {
    b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  int bits = 0;
  for (size_t i = 0; i < n; i++) bits += std::popcount(static_cast<unsigned>(b[i]));
  return bits;
}

// The system's interfaces in the order it lists them, with their IP addresses.
absl::StatusOr<std::vector<OsInterface>> OsInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return absl::ErrnoToStatus(errno, "getifaddrs");
  std::vector<OsInterface> out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    // getifaddrs repeats the name for each address, so look for an entry already made. The flags
    // kept are those of the first report.
    auto it = std::find_if(out.begin(), out.end(),
                           [&](const OsInterface& o) { return o.name == a->ifa_name; });
    if (it == out.end()) {
      out.push_back(OsInterface{a->ifa_name, a->ifa_flags, {}});
      it = out.end() - 1;
    }
    // Checked after the interface has been added, so that one without an address is still listed,
    // with an empty addrs.
    if (a->ifa_addr == nullptr) continue;
    net::IP ip;
    if (a->ifa_addr->sa_family == AF_INET) {
      ip = net::IP::FromBytes(
          reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr),
          4);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      ip = net::IP::FromBytes(reinterpret_cast<const uint8_t*>(
                                  &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr),
                              16);
    } else {
      // Other families, such as link-layer addresses, add no address, but their interface stays in
      // the list.
      continue;
    }
    it->addrs.emplace_back(ip, PrefixBits(a->ifa_netmask));
  }
  // The list belongs to this function once getifaddrs succeeds. A return added inside the loop
  // above would have to free it too.
  freeifaddrs(list);
  return out;
}

// Joins the names of the set flags in a fixed order, for example "up|loopback|running". Bits
// outside these six are left out, and "0" stands for none of them being set.
std::string OsFlagNames(unsigned f) {
  std::string s;
  auto add = [&](unsigned bit, const char* name) {
    if (f & bit) {
      if (!s.empty()) s += '|';
      s += name;
    }
  };
  add(IFF_UP, "up");
  add(IFF_BROADCAST, "broadcast");
  add(IFF_LOOPBACK, "loopback");
  add(IFF_POINTOPOINT, "pointtopoint");
  add(IFF_MULTICAST, "multicast");
  add(IFF_RUNNING, "running");
  return s.empty() ? "0" : s;
}

std::vector<std::string> IpTexts(const std::vector<std::vector<uint8_t>>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(net::IP::FromBytes(a.data(), a.size()).String());
  return out;
}

// Resolves "host:port" as a TCP address (IPv4 preferred for names).
absl::StatusOr<Binding> ResolveTcpAddr(std::string_view entry) {
  auto [host, port] = net::SplitHostAndPort(entry);
  if (host.empty()) {
    return absl::InvalidArgumentError(core::Sprintf("address %s: missing or bad port", entry));
  }
  if (std::optional<net::IP> ip = net::GetIP(host)) return Binding{*ip, port};
  if (net::IsNonStandardIPv4(host)) {
    return absl::InvalidArgumentError(
        core::Sprintf("address %s: %s is not an IPv4 address in the standard form", entry, host));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || res == nullptr) {
    return absl::NotFoundError(core::Sprintf("lookup %s: %s", host, gai_strerror(rc)));
  }
  net::IP v4, v6;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && v4.Empty()) {
      v4 = net::IP::FromBytes(
          reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr),
          4);
    } else if (ai->ai_family == AF_INET6 && v6.Empty()) {
      v6 = net::IP::FromBytes(reinterpret_cast<const uint8_t*>(
                                  &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr),
                              16);
    }
  }
  freeaddrinfo(res);
  net::IP ip = v4.Empty() ? v6 : v4;
  if (ip.Empty()) return absl::NotFoundError(core::Sprintf("lookup %s: no address", host));
  return Binding{ip.Is4() ? ip.To4() : ip, port};
}

void UsePcapPackageOnce() {
  // The flag is shared by the whole process, so the message appears once however many devices are
  // examined, and concurrent callers are handled by call_once.
  static std::once_flag once;
  std::call_once(once, [] { log::Printf("Using pcap package to list network interfaces"); });
}

}  // namespace

// Brackets keep an IPv6 address apart from its port, as in "[::1]:80". This text also serves as
// the identity of a bind: sorting, duplicate removal and the fingerprint of computeCurrentBindings
// rely on it, so a change of format affects them all.
std::string BindingText(const Binding& b) {
  if (b.first.Is4()) return core::Sprintf("%s:%d", b.first.String(), b.second);
  return core::Sprintf("[%s]:%d", b.first.String(), b.second);
}

std::string Netdevice::String() const {
  std::string flags;
  if (!Err.ok()) flags += "Error ";
  if (IsLoopback) flags += "IsLoopback ";
  std::string binds;
  for (size_t i = 0; i < Binds.size(); i++) {
    if (i > 0) binds += " | ";
    binds += BindingText(Binds[i]);
  }
  return core::Sprintf("%s(%s%s)", Name, flags, binds);
}

// The port shared by all binds, or -1 when there are none or they differ: ports 80 and 80 give 80,
// ports 80 and 443 give -1.
int Netdevice::Port() const {
  if (Binds.empty()) return -1;
  for (const Binding& b : Binds) {
    if (b.second != Binds[0].second) return -1;
  }
  return Binds[0].second;
}

// Switches nothing and returns a callable that does nothing. Callers still run the result when
// they are done, as customPcapOpenLive does through its guard.
std::function<void()> SetDefaultNetNamespace() {
  return [] {};
}

// Names of the capture devices in listing order, without the pseudo-device "any", which would
// cover the same traffic as the real ones. An OK result holds at least one name, because an empty
// list is turned into NotFound.
absl::StatusOr<std::vector<std::string>> NetworkDevices() {
  absl::StatusOr<std::vector<capture::Interface>> devs = capture::FindAllDevs();
  if (!devs.ok()) {
    return absl::UnavailableError(
        core::Sprintf("Cannot list network interfaces: %v", devs.status()));
  }
  std::vector<std::string> out;
  for (const capture::Interface& d : *devs) {
    const bool use = d.Name != "any";
    log::Debugf("%s <Iface: %s> <Flags: %s> <Desc: %s> <Addrs: %v>",
                use ? "Monitoring" : "Ignoring", d.Name, d.FlagNames(), d.Description,
                IpTexts(d.Addresses));
    if (use) out.push_back(d.Name);
  }
  if (out.empty()) return absl::NotFoundError("No valid network interfaces detected");
  return out;
}

// Given names are returned untouched, in the caller's order. Discovered names are sorted, so that
// the fingerprint built from them does not depend on the listing order. A failed listing yields an
// empty list, without the error.
std::vector<std::string> getDeviceList(const std::vector<std::string>& names) {
  if (!names.empty()) return names;
  absl::StatusOr<std::vector<std::string>> devs = NetworkDevices();
  if (!devs.ok()) return {};
  std::sort(devs->begin(), devs->end());
  return *devs;
}

// Logs the interfaces as the capture library sees them and then as the system does, so that
// differences can be compared. It runs once per process, so the lines show the state at the first
// call and not later changes.
void logInterfacesInfo() {
  static std::once_flag once;
  std::call_once(once, [] {
    absl::StatusOr<std::vector<capture::Interface>> devs = capture::FindAllDevs();
    if (!devs.ok()) {
      log::Warnf("IFlist/pcap: cannot list network interfaces: %v", devs.status());
    } else if (devs->empty()) {
      log::Warnf("IFlist/pcap: no network interfaces detected");
    } else {
      std::string line = "IFlist/pcap:";
      for (const capture::Interface& d : *devs) {
        line += core::Sprintf(" <Iface: %s Flags: %s Addrs: %v>", d.Name, d.FlagNames(),
                              IpTexts(d.Addresses));
      }
      log::Printf("%s", line);
    }
    absl::StatusOr<std::vector<OsInterface>> os = OsInterfaces();
    if (!os.ok()) {
      log::Warnf("IFlist/net: cannot list network interfaces: %v", os.status());
    } else if (os->empty()) {
      log::Warnf("IFlist/net: no network interfaces detected");
    } else {
      std::string line = "IFlist/net:";
      for (const OsInterface& o : *os) {
        line += core::Sprintf(" <Iface: %s Flags: %s Addrs: %v>", o.name, OsFlagNames(o.flags),
                              o.AddrTexts());
      }
      log::Printf("%s", line);
    }
  });
}

// Returns the usable addresses of a device and whether it is a loopback. An unknown device gives
// no addresses and false.
std::pair<std::vector<std::string>, bool> sniffableAddrs_pcap(std::string_view device, bool ipv6,
                                                              bool quiet) {
  UsePcapPackageOnce();
  absl::StatusOr<capture::Interface> d = capture::FindOneDev(std::string(device));
  if (!d.ok()) {
    log::Writef(Lvl(log::INFO, quiet), "no iface matches %s", device);
    return {{}, false};
  }
  // Capture cannot start on a device that is down (and a supervisor would
  // restart an agent that tried in a tight loop); when it comes up, the
  // watchdog's fingerprint, built by this same code, changes.
  if ((d->Flags & capture::Interface::kFlagUp) == 0) {
    log::Writef(Lvl(log::INFO, quiet), "iface %s is down", device);
    // The loopback flag is still reported for a device that is down, and the caller copies it into
    // its Netdevice.
    return {{}, d->IsLoopback()};
  }
  return {sniffableFromAddrs(device, d->Addresses, d->IsLoopback(), ipv6, quiet), d->IsLoopback()};
}

std::vector<std::string> sniffableFromAddrs(std::string_view device,
                                            const std::vector<std::vector<uint8_t>>& addresses,
                                            bool loopback, bool ipv6, bool quiet) {
  const int info = Lvl(log::INFO, quiet);
  if (addresses.empty()) {
    log::Writef(info, "iface %s has no addr", device);
    return {};
  }
  std::vector<std::string> out;
  for (const auto& bytes : addresses) {
    net::IP ip = net::IP::FromBytes(bytes.data(), bytes.size());
    if (ip.IsLinkLocalUnicast() || ip.IsLinkLocalMulticast() || ip.IsMulticast() ||
        ip.IsUnspecified()) {
      const std::string text = ip.String();
      // A loopback device without a usable address of its own stands for
      // the local host.
      if (loopback && (text == "0.0.0.0" || text.rfind("169.254.", 0) == 0)) {
        log::Writef(info, "iface %s will be used to sniff localhost", device);
        out.push_back("127.0.0.1");
        if (ipv6) out.push_back("::1");
      }
      continue;
    }
    out.push_back(ip.String());
  }
  if (out.empty()) {
    log::Writef(info, "iface %s does not have sniffable addresses: %v", device, IpTexts(addresses));
  } else {
    log::Writef(info, "iface %s has addr: %v", device, out);
  }
  return out;
}

// Chooses where the device's addresses come from: a fixed pair for the test device, the system's
// whole interface list for "any", and the capture library for a real device. The matching itself
// is left to DenormalizeOverAddrs.
Netdevice DenormalizeBindings(std::string_view bindings_csv, bool ipv6, bool quiet,
                              std::string_view device) {
  const int info = Lvl(log::INFO, quiet);
  const int warn = Lvl(log::WARN, quiet);
  log::Writef(info, "bindingscsv %s iface %s", bindings_csv, device);
  std::vector<std::string> addrs;
  bool loopback = false;
  if (device == kTestDeviceName) {
    addrs = {"127.0.0.1", "::1"};
    log::Writef(info, "testing device addr: %v", addrs);
  } else if (device == "any") {
    // These addresses do not go through sniffableFromAddrs, so link-local ones are included, and
    // each carries its "/bits" suffix.
    absl::StatusOr<std::vector<OsInterface>> os = OsInterfaces();
    if (os.ok()) {
      for (const OsInterface& o : *os) {
        std::vector<std::string> t = o.AddrTexts();
        addrs.insert(addrs.end(), t.begin(), t.end());
      }
    }
    // For "any", having no addresses is an error, and GetCaptureDevices drops a device with Err
    // set.
    if (!os.ok() || addrs.empty()) {
      Netdevice nd;
      nd.Name = std::string(device);
      std::string why = os.ok() ? "no interface addresses" : std::string(os.status().message());
      nd.Err = absl::UnavailableError(
          core::Sprintf("iface %s error retrieving addresses: %s", device, why));
      log::Writef(warn, "%s", std::string(nd.Err.message()));
      return nd;
    }
    log::Writef(info, "iface %s addresses: %v", device, addrs);
  } else {
    std::tie(addrs, loopback) = sniffableAddrs_pcap(device, ipv6, quiet);
    if (addrs.empty()) {
      // For a named device, having no usable address is not an error: Err stays OK and Binds stays
      // empty. computeCurrentBindings skips such a device, while GetCaptureDevices keeps it.
      Netdevice nd;
      nd.Name = std::string(device);
      nd.IsLoopback = loopback;
      return nd;
    }
  }
  return DenormalizeOverAddrs(bindings_csv, ipv6, quiet, device, addrs, loopback);
}

Netdevice DenormalizeOverAddrs(std::string_view bindings_csv, bool ipv6, bool quiet,
                               std::string_view device, const std::vector<std::string>& addrs,
                               bool is_loopback) {
  const int info = Lvl(log::INFO, quiet);
  const int warn = Lvl(log::WARN, quiet);
  const int debug = Lvl(log::DEBUG, quiet);
  Netdevice nd;
  nd.Name = std::string(device);
  nd.IsLoopback = is_loopback;

  // Classify the interface addresses.
  std::vector<net::IP> ips;
  bool has_v4 = false, has_v6 = false;
  for (const std::string& a : addrs) {
    std::string_view t = a;
    // Without a slash, find returns npos and substr keeps the whole text, so plain addresses work
    // as well.
    t = t.substr(0, t.find('/'));
    std::optional<net::IP> ip = net::IP::Parse(t);
    if (!ip) {
      log::Writef(info, "non-IP addr discarded: %v parsed from %s", t, a);
      continue;
    }
    if (ip->Is4()) {
      has_v4 = true;
    } else {
      has_v6 = true;
      // An interface address of "::" stands for both families, so IPv4 entries must not be skipped
      // because of it.
      if (ip->IsUnspecified()) has_v4 = true;
    }
  }
  if (!has_v4 && !has_v6) {
    nd.Err = absl::FailedPreconditionError(
        core::Sprintf("iface %s does not support IPv4 nor IPv6", device));
    log::Writef(info, "%s", std::string(nd.Err.message()));
    return nd;
  }

  // May hold duplicates and follows the order of the entries; both are settled after the loop.
  std::vector<Binding> found;
  for (std::string_view entry : SplitComma(bindings_csv)) {
    absl::StatusOr<Binding> r = ResolveTcpAddr(entry);
    if (!r.ok()) {
      log::Writef(warn, "Unable to resolve TCP address %s: %s", entry,
                  std::string(r.status().message()));
      // One entry that does not resolve costs only itself; the remaining entries are still
      // processed.
      continue;
    }
    net::IP ip = r->first;
    const uint16_t port = r->second;
    bool entry_v4 = ip.Is4();
    if (entry_v4) {
      ip = ip.To4();
      if (!has_v4) {
        log::Writeln(info, "ResolveTCPAddr", entry, "=>", ip.String(),
                     "(IPv4) -- skipping (iface !IPv4)");
        continue;
      }
      log::Writeln(info, "ResolveTCPAddr", entry, "=>", ip.String(), "(IPv4)");
    } else if (ipv6 && has_v6) {
      log::Writeln(info, "ResolveTCPAddr", entry, "=>", ip.String(), "(IPv6)");
    } else if (!ip.IsUnspecified()) {
      log::Writeln(info, "ResolveTCPAddr", entry, "=>", ip.String(),
                   "(IPv6) -- skipping (specific IPv6)");
      continue;
    } else {
      net::IP v4 = net::IP::V4(0, 0, 0, 0);
      log::Writeln(info, "ResolveTCPAddr", entry, "=>", ip.String(), "(IPv6) =>", v4.String(),
                   "(IPv4)");
      ip = v4;
      // Must change together with ip: the expansion below reads this flag, and would otherwise add
      // the device's IPv6 addresses after the fallback to IPv4.
      entry_v4 = true;
    }
    if (ip.IsUnspecified()) {
      log::Writef(debug, "tcpAddr IP IsUnspecified");
      for (const std::string& a : addrs) {
        std::string_view t = a;
        t = t.substr(0, t.find('/'));
        std::optional<net::IP> aip = net::IP::Parse(t);
        if (!aip) {
          log::Writeln(debug, "if", a, "unable to parse");
          continue;
        }
        if (aip->Is4()) {
          log::Writeln(debug, "if", a, "ip", aip->To4().String(), "(IPv4)");
          found.emplace_back(aip->To4(), port);
        } else if (entry_v4) {
          log::Writeln(debug, "if", a, "ip", aip->String(), "(IPv6) -- skipping (bind is IPv4)");
        } else {
          log::Writeln(debug, "if", a, "ip", aip->String(), "(IPv6)");
          found.emplace_back(*aip, port);
        }
      }
    } else {
      log::Writef(debug, entry_v4 ? "ip %s (IPv4)" : "ip %s (IPv6)", ip.String());
      found.emplace_back(ip, port);
    }
  }

  // Unique by text, sorted by text.
  std::vector<std::pair<std::string, Binding>> keyed;
  for (const Binding& b : found) keyed.emplace_back(BindingText(b), b);
  std::sort(keyed.begin(), keyed.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  keyed.erase(std::unique(keyed.begin(), keyed.end(),
                          [](const auto& a, const auto& b) { return a.first == b.first; }),
              keyed.end());
  for (auto& [text, b] : keyed) {
    log::Writef(info, b.first.Is4() ? "Bind: %s (IPv4)" : "Bind: %s (IPv6)", text);
    nd.Binds.push_back(b);
  }
  return nd;
}

void addAddressesToLoopbacks(std::vector<Netdevice>* devices) {
  std::vector<Binding> others;
  for (const Netdevice& d : *devices) {
    if (!d.IsLoopback && d.Err.ok()) others.insert(others.end(), d.Binds.begin(), d.Binds.end());
  }
  for (Netdevice& d : *devices) {
    if (!d.IsLoopback || !d.Err.ok()) continue;
    // Holds the loopback's own binds and grows with each addition, so a bind shared by several
    // devices is added once. New binds go at the end, and the list is not sorted again.
    std::set<std::string> have;
    for (const Binding& b : d.Binds) have.insert(BindingText(b));
    for (const Binding& b : others) {
      if (have.insert(BindingText(b)).second) d.Binds.push_back(b);
    }
  }
}

// A given device is the sole candidate; an empty name means every device NetworkDevices lists. A
// failed listing is logged and gives an empty result, and devices whose Err is set are left out.
std::vector<Netdevice> GetCaptureDevices(std::string_view device, std::string_view bindings_csv,
                                         bool ipv6, bool quiet) {
  logInterfacesInfo();
  std::vector<std::string> candidates;
  if (!device.empty()) {
    candidates.emplace_back(device);
  } else {
    absl::StatusOr<std::vector<std::string>> devs = NetworkDevices();
    if (!devs.ok()) {
      log::Writef(Lvl(log::WARN, quiet), "%v", devs.status());
    } else {
      candidates = *devs;
    }
  }
  std::vector<Netdevice> out;
  for (const std::string& name : candidates) {
    Netdevice nd = DenormalizeBindings(bindings_csv, ipv6, quiet, name);
    if (nd.Err.ok()) out.push_back(std::move(nd));
  }
  // Has to wait until every device has its binds, since it copies them across devices. With a
  // single device there is nothing to copy.
  addAddressesToLoopbacks(&out);
  return out;
}

// Collects the global unicast addresses of the interfaces whose name matches, without duplicates
// and in the system's order. A bad pattern or a failed listing gives an empty list.
std::vector<net::IP> SniffableDeviceIPs(std::string_view name_pattern, bool ipv6) {
  // The Quiet option stops RE2 from logging a bad pattern itself; the warning below reports it.
  RE2 re(name_pattern, RE2::Quiet);
  if (!re.ok()) {
    log::Warnf("interface pattern %q: %s", name_pattern, re.error());
    return {};
  }
  absl::StatusOr<std::vector<OsInterface>> os = OsInterfaces();
  if (!os.ok()) return {};
  std::vector<net::IP> out;
  for (const OsInterface& o : *os) {
    // The pattern may match any part of the name: "eth" accepts both "eth0" and "veth1". Use
    // "^eth0$" for an exact name.
    if (!RE2::PartialMatch(o.name, re)) continue;
    for (const auto& [ip, bits] : o.addrs) {
      if (!ip.IsGlobalUnicast()) continue;
      if (!ip.Is4() && !ipv6) continue;
      // Brought to one form before the search, so that the duplicate check compares like with
      // like.
      net::IP norm = ip.Is4() ? ip.To4() : ip;
      if (std::find(out.begin(), out.end(), norm) == out.end()) out.push_back(norm);
    }
  }
  return out;
}

std::string computeCurrentBindings(const std::vector<std::string>& devices,
                                   std::string_view bindings_csv, bool ipv6) {
  std::optional<Bindings> parsed = ParseBindings(bindings_csv, true);
  if (!parsed) return "";
  // Host names have already been resolved by ParseBindings, so the loop works on addresses and
  // does not repeat the lookup for each device.
  const std::string binds = parsed->GetBinds();
  std::string out;
  for (const std::string& dev : getDeviceList(devices)) {
    Netdevice nd = DenormalizeBindings(binds, ipv6, true, dev);
    // A device that is down or has lost its addresses drops out of the text, and that is what
    // makes the fingerprint change.
    if (nd.Binds.empty()) continue;
    out += dev + "-";
    for (const Binding& b : nd.Binds) out += BindingText(b) + "-";
  }
  return out;
}

// Opens a capture handle in the order libpcap requires: create, set the options, then activate. On
// failure the status is returned and the reason logged.
absl::StatusOr<std::unique_ptr<capture::Pcap>> customPcapOpenLive(const std::string& device,
                                                                  int buffer_size, int snaplen,
                                                                  bool promisc, int timeout_ms) {
  std::function<void()> restore = SetDefaultNetNamespace();
  // Runs the restore function on every way out, early returns included. It holds a reference, so
  // restore must be declared before the guard in order to be destroyed after it.
  struct Restore {
    std::function<void()>& f;
    ~Restore() { f(); }
  } restore_guard{restore};

  absl::StatusOr<std::unique_ptr<capture::Pcap>> h = capture::Pcap::Create(device);
  if (!h.ok()) {
    log::Warnln("Create failed:", std::string(h.status().message()));
    return h.status();
  }
  capture::Pcap& p = **h;
  // Shared exit for failures after Create: logs the step, closes the handle and passes the status
  // on.
  auto fail = [&](const char* what, const absl::Status& st) {
    log::Warnln(what, std::string(st.message()));
    p.Close();
    return st;
  };
  if (absl::Status st = p.SetBufferSize(buffer_size); !st.ok()) {
    return fail("SetBufferSize failed:", st);
  }
  if (absl::Status st = p.SetSnaplen(snaplen); !st.ok()) return fail("SetSnaplen failed:", st);
  if (promisc) {
    // Promiscuous mode is optional: a failure is logged and opening goes on, unlike the other
    // settings.
    if (absl::Status st = p.SetPromisc(1); !st.ok()) log::Println("Cannot set promiscuous mode");
  }
  // 10 ms is the floor: shorter read time-outs only burn CPU.
  if (absl::Status st = p.SetTimeout(std::max(timeout_ms, 10)); !st.ok()) {
    return fail("SetTimeout failed:", st);
  }
  // Buffer size, snapshot length, promiscuous mode and time-out have to be set before this call,
  // because libpcap refuses to change them on an active handle.
  if (absl::Status st = p.Activate(); !st.ok()) return fail("Activate failed:", st);
  return h;
}

}  // namespace agent::sniffer
