// Capture devices and what to watch on each: the expansion of the server
// bindings over a device's addresses, the loopback hook, the binding
// fingerprint the watchdog compares, and the live-open sequence.
//
// Device addresses come from libpcap's device list; the "any" device and
// SniffableDeviceIPs use the operating system's interface list. All
// functions run on the calling thread; enumeration is serialised by the
// capture layer. Network namespaces are not switched on this platform.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "capture/pcap_handle.h"
#include "net/address.h"
#include "sniffer/bindings.h"

namespace agent::sniffer {

// Device name used for capture files: bindings are taken as on the local host.
inline constexpr std::string_view kTestDeviceName = "TWtestDEV";

using Binding = std::pair<net::IP, uint16_t>;

// "a.b.c.d:port" or "[v6]:port".
std::string BindingText(const Binding& b);

struct Netdevice {
  std::string Name;
  // Concrete server endpoints on this device, no duplicates, sorted by text.
  std::vector<Binding> Binds;
  bool IsLoopback = false;
  absl::Status Err;  // why the device cannot be used; OK when usable

  // "name(Error IsLoopback a:p | b:p)".
  std::string String() const;
  // The port all bindings share, or -1 when none or they differ.
  int Port() const;
};

// Switches to the default network namespace and returns the restore step.
// Both do nothing here: the agent captures in its own namespace.
std::function<void()> SetDefaultNetNamespace();

// libpcap devices that can carry traffic: every device with an address
// except the pseudo-device "any", in libpcap's order.
absl::StatusOr<std::vector<std::string>> NetworkDevices();
// `names` when not empty, else NetworkDevices sorted (empty on error).
std::vector<std::string> getDeviceList(const std::vector<std::string>& names);
// Logs libpcap's and the system's interface lists, once per process.
void logInterfacesInfo();

// Expands the binding text over the device's addresses (see the .cc).
Netdevice DenormalizeBindings(std::string_view bindings_csv, bool ipv6, bool quiet,
                              std::string_view device);
// Candidate devices for live capture: the named one, or every network device.
std::vector<Netdevice> GetCaptureDevices(std::string_view device, std::string_view bindings_csv,
                                         bool ipv6, bool quiet);
// Adds the bindings of every usable non-loopback device to every usable
// loopback device that lacks them (local clients reach local addresses
// through the loopback device).
void addAddressesToLoopbacks(std::vector<Netdevice>* devices);

// Global unicast addresses of the system interfaces whose names match the
// regular expression (anywhere in the name); IPv6 only with `ipv6`. Each
// distinct address once, in interface order. A bad pattern gives none.
std::vector<net::IP> SniffableDeviceIPs(std::string_view name_pattern, bool ipv6);

// The watchdog's fingerprint: "dev-addr:port-addr:port-..." per device with
// bindings; empty when the binding text does not parse.
std::string computeCurrentBindings(const std::vector<std::string>& devices,
                                   std::string_view bindings_csv, bool ipv6);

// Creates, configures and activates a live handle; the time-out never goes
// below 10 ms. Only a promiscuous-mode failure is tolerated.
absl::StatusOr<std::unique_ptr<capture::Pcap>> customPcapOpenLive(const std::string& device,
                                                                  int buffer_size, int snaplen,
                                                                  bool promisc, int timeout_ms);

// Sniffable addresses of a named libpcap device as texts, and whether it is
// a loopback device (exposed for tests).
std::pair<std::vector<std::string>, bool> sniffableAddrs_pcap(std::string_view device, bool ipv6,
                                                              bool quiet);

// The address rule behind sniffableAddrs_pcap: link-local, multicast and
// unspecified addresses are dropped; on a loopback device 0.0.0.0 or a
// 169.254.x.x address makes it stand for 127.0.0.1 (and ::1 with ipv6).
std::vector<std::string> sniffableFromAddrs(std::string_view device,
                                            const std::vector<std::vector<uint8_t>>& addresses,
                                            bool loopback, bool ipv6, bool quiet);

// The expansion itself over a given address list (texts, optionally with
// "/prefix"); DenormalizeBindings feeds it the device's addresses.
Netdevice DenormalizeOverAddrs(std::string_view bindings_csv, bool ipv6, bool quiet,
                               std::string_view device, const std::vector<std::string>& addrs,
                               bool is_loopback);

}  // namespace agent::sniffer
