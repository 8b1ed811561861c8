/*
 * Writes the libpcap expression that keeps TCP traffic to or from a device's bindings, thinned by
 * client port and repeated for VLAN tags when asked. If libpcap refuses that text, the caller
 * passes it back with the error to get a fallback.
 */
#include "sniffer/filter.h"

#include "core/format.h"
#include "log/log.h"

namespace agent::sniffer {

namespace {

constexpr std::string_view kIpProtoTcp = "ip proto \\tcp";

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement is not scanned again; from must
  // not be empty.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

}  // namespace

std::string BuildCaptureFilter(const Netdevice& device, uint8_t subsampling, int vlan_levels,
                               int vlan_id, int link_type) {
  const auto n = static_cast<unsigned>(EffectiveSubsampling(subsampling));
  bool any_v6 = false;
  for (const Binding& b : device.Binds) any_v6 = any_v6 || !b.first.Is4();

  // libpcap's "ip proto" matches IPv4 only, so one IPv6 binding switches the whole filter to plain
  // "tcp".
  std::string f = any_v6 ? "tcp and (" : std::string(kIpProtoTcp) + " and (";
  // With n = 8 the whole byte is compared, so no mask is written.
  std::string mask;
  if (n >= 1 && n <= 7) mask = "&" + std::to_string((1u << n) - 1);

  const int port = device.Port();
  // This shorter form has no client port test, so it needs n = 0.
  if (port >= 0 && device.Binds.size() >= 2 && n == 0) {
    std::string dst;
    for (size_t i = 0; i < device.Binds.size(); i++) {
      if (i > 0) dst += " or ";
      dst += "dst host " + device.Binds[i].first.String();
    }
    f += core::Sprintf("(dst port %d and (%s)) or (src port %d and (%s))", port, dst, port,
                       ReplaceAll(dst, "dst", "src"));
  } else {
    for (size_t i = 0; i < device.Binds.size(); i++) {
      if (i > 0) f += " or ";
      const std::string host = device.Binds[i].first.String();
      const int p = device.Binds[i].second;
      // Bytes 1 and 3 of the TCP header are the low bytes of the source and destination ports.
      // With n = 3 the test is &7=0, which keeps client port 50000 but not 50001. libpcap's tcp[]
      // reads IPv4 only, so IPv6 bindings stay unsampled.
      if (device.Binds[i].first.Is4() && n > 0) {
        f += core::Sprintf(
            "(dst host %s and dst port %d and tcp[1]%s=0) or (src host %s and src port %d and "
            "tcp[3]%s=0)",
            host, p, mask, host, p, mask);
      } else {
        f += core::Sprintf("(dst host %s and dst port %d) or (src host %s and src port %d)", host,
                           p, host, p);
      }
    }
  }
  f += ")";

  if (vlan_levels > 0) {
    if (link_type == capture::kDltEthernet) {
      const std::string inner = "(" + f + ")";
      std::string out = inner;
      // Each "vlan" shifts libpcap's offsets for what follows, so the untagged case must come
      // first and each round looks one tag deeper. With 2 levels and id 5, round one tests for 5,
      // round two for any tag.
      for (int j = 0; j < vlan_levels; j++) {
        if (j == 0 && vlan_id != 0) {
          out += core::Sprintf(" or ((vlan %d) and %s)", vlan_id, inner);
        } else {
          out += core::Sprintf(" or (vlan and %s)", inner);
        }
      }
      f = out;
    } else {
      log::Debugln("Cannot support VLAN in", device.Name, "due to DLT:", link_type,
                   "!= DLT_EN10MB");
    }
  }
  return f;
}

std::optional<std::string> FilterRetryWithoutIpProto(const std::string& filter,
                                                     const absl::Status& error) {
  if (error.message().find("unknown ip proto") == std::string_view::npos) return std::nullopt;
  size_t at = filter.find(kIpProtoTcp);
  if (at == std::string::npos) return std::nullopt;
  std::string retry = filter;
  retry.replace(at, kIpProtoTcp.size(), "tcp");
  return retry;
}

}  // namespace agent::sniffer
