// Frame decoding: one captured link-layer frame into a TcpPacket.
//
// Supported link types: 0 (BSD null/loopback), 1 (Ethernet) and 113 (Linux
// cooked), with any number of stacked 802.1Q/802.1ad tags, and raw IP (no
// link header: captures from tunnels and cloud traffic mirroring), carrying
// TCP over IPv4 or IPv6. Every refusal is a PktDecodeStatus; decoding never allocates,
// never throws and never reads outside the captured bytes. Thread-safe (pure).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "capture/packet.h"

namespace agent::capture {

enum class PktDecodeStatus : uint8_t {
  kOk = 0,        // "ok"
  kLong = 1,      // "long": captured length larger than the wire length
  kShort = 2,     // "short": fewer bytes captured than the frame announces
  kSll = 3,       // "sll": Linux cooked protocol not recognised
  kEth = 4,       // "eth": Ethernet type not recognised
  kBsd = 5,       // "bsd": null-link address family not recognised
  kUnkDlt = 6,    // "unkdlt": a link type the decoder does not know (DecodableLinkType)
  kInvIp4 = 7,    // "invip4": not IPv4/TCP, or IP header length below 20
  kInvTcp4 = 8,   // "invtcp4": TCP header length below 20 over IPv4
  kInv4 = 9,      // "inv4": IPv4 total length below IP + TCP headers
  kInvIp6 = 10,   // "invip6": not IPv6, or next header not TCP
  kInvTcp6 = 11,  // "invtcp6": TCP header length below 20 over IPv6
  kInv6 = 12,     // "inv6": IPv6 payload length below the TCP header
  kUnknown = 13,  // "unknown": any failure in the allocating decoders
};
inline constexpr int kPktDecodeStatusCount = 14;

// Status name; values of 14 and more give "unknown".
std::string_view String(PktDecodeStatus s);
std::string_view PktDecodeStatusName(unsigned value);

// Link-layer types (libpcap DLT values) the decoder understands.
inline constexpr int kDltNull = 0;
inline constexpr int kDltEthernet = 1;
inline constexpr int kDltLinuxSll = 113;
// Raw IP, the version nibble telling IPv4 from IPv6. libpcap hands a file's
// link type 101 (LINKTYPE_RAW) over as DLT_RAW, which is 12 on most systems
// and 14 on OpenBSD; files written elsewhere keep either value.
inline constexpr int kDltRaw = 12;
inline constexpr int kDltRawOpenBsd = 14;
inline constexpr int kLinktypeRaw = 101;
// Raw IP of one version only.
inline constexpr int kDltIpv4 = 228;
inline constexpr int kDltIpv6 = 229;

// True for the link types NewPacketAllocless decodes; every frame of any
// other type is refused with kUnkDlt.
bool DecodableLinkType(int link_type);

// The libpcap per-frame header in our own terms (so that callers need not
// include <pcap.h>).
struct FrameHeader {
  int64_t ts_sec = 0;
  int64_t ts_usec = 0;
  uint32_t caplen = 0;  // bytes present in the frame buffer
  uint32_t len = 0;     // bytes on the wire
};

// Decodes `frame` (hdr.caplen bytes) into *out. On a non-zero status the
// record's contents are unspecified and it must not be handed on. Payload
// is a view into `frame`.
//
// Frames whose headers, or whose IP length field, announce more bytes than
// were captured are refused with kShort: the frame is shorter than it says.
PktDecodeStatus NewPacketAllocless(const FrameHeader& hdr, const uint8_t* frame, int link_type,
                                   TcpPacket* out);

// Allocating form: a new, saved record, or null on any failure.
std::unique_ptr<TcpPacket> NewPacket2(const FrameHeader& hdr, const uint8_t* frame, int link_type);

}  // namespace agent::capture
