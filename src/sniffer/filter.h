// The BPF capture filter text built from a device's bindings, with
// subsampling by client port and VLAN levels. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "absl/status/status.h"
#include "sniffer/devices.h"

namespace agent::sniffer {

// The largest subsampling exponent the capture filter applies.
inline constexpr uint64_t kMaxSubsampling = 8;
// The exponent actually applied for a requested one.
inline uint64_t EffectiveSubsampling(uint64_t n) {
  return n > kMaxSubsampling ? kMaxSubsampling : n;
}

// subsampling: exponent n (capped at kMaxSubsampling): one connection in 2^n is kept,
// chosen by the low bits of the client port. vlan_levels/vlan_id apply to
// Ethernet devices (link type 1) only.
std::string BuildCaptureFilter(const Netdevice& device, uint8_t subsampling, int vlan_levels,
                               int vlan_id, int link_type);

// When installing `filter` failed because libpcap does not know the
// protocol name (no /etc/protocols), the same filter with the first
// "ip proto \tcp" replaced by "tcp"; none when no retry applies.
std::optional<std::string> FilterRetryWithoutIpProto(const std::string& filter,
                                                     const absl::Status& error);

}  // namespace agent::sniffer
