#include "capture/decode.h"

#include <bit>
#include <cstring>

namespace agent::capture {

namespace {

constexpr std::string_view kNames[kPktDecodeStatusCount] = {
    "ok",     "long",    "short", "sll",    "eth",     "bsd",  "unkdlt",
    "invip4", "invtcp4", "inv4",  "invip6", "invtcp6", "inv6", "unknown"};

// Unaligned loads; the compiler makes each one load (and a byte swap).
inline uint32_t Host32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint16_t Be16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap16(v);
  return v;
}
inline uint32_t Be32(const uint8_t* p) {
  const uint32_t v = Host32(p);
  if constexpr (std::endian::native == std::endian::little) return __builtin_bswap32(v);
  return v;
}
// The address words are little-endian loads of the wire bytes.
inline uint32_t Le32(const uint8_t* p) {
  const uint32_t v = Host32(p);
  if constexpr (std::endian::native == std::endian::big) return __builtin_bswap32(v);
  return v;
}

constexpr uint16_t kEtherIPv4 = 0x0800;
constexpr uint16_t kEtherIPv6 = 0x86DD;

inline bool IsVlanTag(uint16_t t) { return t == 0x8100 || t == 0x9100 || t == 0x88A8; }

constexpr uint32_t kIPv4Min = 20;
constexpr uint32_t kIPv6Header = 40;
constexpr uint32_t kTcpMin = 20;

// Reads the fixed TCP fields at `t` (kTcpMin bytes known present) and returns
// the TCP header length.
inline uint32_t ReadTcp(const uint8_t* t, TcpPacket* out) {
  out->Source = Be16(t);
  out->Dest = Be16(t + 2);
  out->Seq = Be32(t + 4);
  out->AckSeq = Be32(t + 8);
  out->Flags = Be16(t + 12) & 0x1FF;
  return static_cast<uint32_t>(t[12] >> 4) * 4;
}

}  // namespace

bool DecodableLinkType(int link_type) {
  switch (link_type) {
    case kDltNull:
    case kDltEthernet:
    case kDltLinuxSll:
    case kDltRaw:
    case kDltRawOpenBsd:
    case kLinktypeRaw:
    case kDltIpv4:
    case kDltIpv6:
      return true;
    default:
      return false;
  }
}

std::string_view String(PktDecodeStatus s) { return PktDecodeStatusName(static_cast<unsigned>(s)); }

std::string_view PktDecodeStatusName(unsigned value) {
  return value < kPktDecodeStatusCount ? kNames[value] : kNames[13];
}

PktDecodeStatus NewPacketAllocless(const FrameHeader& hdr, const uint8_t* frame, int link_type,
                                   TcpPacket* out) {
  const uint32_t cap = hdr.caplen;
  // 1. Length check, with the odd accepted forms some capture drivers give
  //    for null and cooked links.
  const bool length_ok = cap == hdr.len ||
                         (link_type == kDltNull && 2 * uint64_t{cap} - 4 == hdr.len) ||
                         (link_type == kDltLinuxSll && uint64_t{cap} == uint64_t{hdr.len} + 16);
  if (!length_ok) return cap > hdr.len ? PktDecodeStatus::kLong : PktDecodeStatus::kShort;

  // 2. Time stamp (the sum normalises a microsecond field outside [0, 1e6)).
  out->Timestamp = std::chrono::system_clock::time_point(
      std::chrono::nanoseconds(hdr.ts_sec * 1000000000 + hdr.ts_usec * 1000));

  // 3. Link layer. Every read below is preceded by a check that it lies
  //    within the captured bytes; 64-bit sums keep the checks from wrapping.
  out->IsIPv4 = true;
  uint64_t p = 0;  // start of the IP header
  switch (link_type) {
    case kDltLinuxSll: {
      uint64_t b = 0;
      for (;;) {
        if (b + 16 > cap) return PktDecodeStatus::kShort;
        uint16_t proto = Be16(frame + b + 14);
        if (proto == kEtherIPv4) break;
        if (proto == kEtherIPv6) {
          out->IsIPv4 = false;
          break;
        }
        if (IsVlanTag(proto)) {
          b += 4;
          continue;
        }
        // An unrecognised 4-byte tag is skipped when an IP type follows it.
        if (b + 20 <= cap) {
          uint16_t next = Be16(frame + b + 18);
          if (next == kEtherIPv4 || next == kEtherIPv6) {
            b += 4;
            continue;
          }
        }
        return PktDecodeStatus::kSll;
      }
      p = b + 16;
      break;
    }
    case kDltEthernet: {
      uint64_t b = 0;
      for (;;) {
        if (b + 14 > cap) return PktDecodeStatus::kShort;
        uint16_t type = Be16(frame + b + 12);
        if (type == kEtherIPv4) {
          p = b + 14;
          break;
        }
        if (type == kEtherIPv6) {
          out->IsIPv4 = false;
          p = b + 14;
          break;
        }
        if (IsVlanTag(type)) {
          b += 4;
          continue;
        }
        if (type == 0x0000) {
          p = b + 16;
          break;
        }
        return PktDecodeStatus::kEth;
      }
      break;
    }
    case kDltNull: {
      if (cap < 4) return PktDecodeStatus::kShort;
      uint32_t family = Host32(frame);
      if (family == 24 || family == 28 || family == 30) {
        out->IsIPv4 = false;
      } else if (family != 2) {
        return PktDecodeStatus::kBsd;
      }
      p = 4;
      break;
    }
    case kDltRaw:
    case kDltRawOpenBsd:
    case kLinktypeRaw: {
      // A header less: the IP version says which header follows.
      if (cap < 1) return PktDecodeStatus::kShort;
      if ((frame[0] >> 4) == 6) out->IsIPv4 = false;
      break;
    }
    case kDltIpv4:
      break;
    case kDltIpv6:
      out->IsIPv4 = false;
      break;
    default:
      return PktDecodeStatus::kUnkDlt;
  }

  uint64_t tcp = 0;
  uint32_t tcp_len = 0;
  uint64_t payload_len = 0;
  if (out->IsIPv4) {
    // 4. IPv4.
    if (p + kIPv4Min > cap) return PktDecodeStatus::kShort;
    const uint8_t* ip = frame + p;
    if ((ip[0] >> 4) != 4 || ip[9] != 6) return PktDecodeStatus::kInvIp4;
    out->DstAddr0 = Le32(ip + 16);
    out->SrcAddr0 = Le32(ip + 12);
    out->DstAddr1 = out->DstAddr2 = out->DstAddr3 = 0;
    out->SrcAddr1 = out->SrcAddr2 = out->SrcAddr3 = 0;
    const uint32_t ip_len = static_cast<uint32_t>(ip[0] & 0x0f) * 4;
    if (ip_len < kIPv4Min) return PktDecodeStatus::kInvIp4;
    tcp = p + ip_len;
    if (tcp + kTcpMin > cap) return PktDecodeStatus::kShort;
    tcp_len = ReadTcp(frame + tcp, out);
    if (tcp_len < kTcpMin) return PktDecodeStatus::kInvTcp4;
    if (tcp + tcp_len > cap) return PktDecodeStatus::kShort;
    const uint32_t total = Be16(ip + 2);
    if (total < ip_len + tcp_len) return PktDecodeStatus::kInv4;
    out->HeaderLen = static_cast<uint16_t>(ip_len + tcp_len);
    payload_len = total - out->HeaderLen;
  } else {
    // 5. IPv6; extension headers are not followed.
    if (p + kIPv6Header > cap) return PktDecodeStatus::kShort;
    const uint8_t* ip = frame + p;
    if ((ip[0] >> 4) != 6 || ip[6] != 6) return PktDecodeStatus::kInvIp6;
    out->SrcAddr0 = Le32(ip + 8);
    out->SrcAddr1 = Le32(ip + 12);
    out->SrcAddr2 = Le32(ip + 16);
    out->SrcAddr3 = Le32(ip + 20);
    out->DstAddr0 = Le32(ip + 24);
    out->DstAddr1 = Le32(ip + 28);
    out->DstAddr2 = Le32(ip + 32);
    out->DstAddr3 = Le32(ip + 36);
    tcp = p + kIPv6Header;
    if (tcp + kTcpMin > cap) return PktDecodeStatus::kShort;
    tcp_len = ReadTcp(frame + tcp, out);
    if (tcp_len < kTcpMin) return PktDecodeStatus::kInvTcp6;
    if (tcp + tcp_len > cap) return PktDecodeStatus::kShort;
    const uint32_t plen = Be16(ip + 4);
    if (plen < tcp_len) return PktDecodeStatus::kInv6;
    out->HeaderLen = static_cast<uint16_t>(kIPv6Header + tcp_len);
    payload_len = plen - tcp_len;
  }

  // 6. Payload: exactly what the IP length announces (Ethernet fill bytes
  //    after a short datagram are left out); it must end within the frame.
  const uint64_t start = tcp + tcp_len;
  if (start + payload_len > cap) return PktDecodeStatus::kShort;
  out->SetPayloadView(std::span<const uint8_t>(frame + start, payload_len));
  return PktDecodeStatus::kOk;
}

std::unique_ptr<TcpPacket> NewPacket2(const FrameHeader& hdr, const uint8_t* frame, int link_type) {
  auto p = std::make_unique<TcpPacket>();
  if (NewPacketAllocless(hdr, frame, link_type, p.get()) != PktDecodeStatus::kOk) return nullptr;
  // The frame buffer belongs to libpcap; an owned record must not point into it.
  p->Save();
  return p;
}

}  // namespace agent::capture
