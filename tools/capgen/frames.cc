/*
 * Assembles TCP and UDP frames byte by byte and stores them through libpcap. A builder appends the
 * link header, the IP header and the transport header with its payload to one vector, then goes
 * back to fill in the transport checksum, which needs the finished bytes. Ethernet padding comes
 * last so that it enters neither the lengths nor the checksums. PcapWriter is separate from the
 * builders: it takes any bytes, with captured and wire lengths that may differ from the real size.
 */
#include "capgen/frames.h"

#include <arpa/inet.h>
#include <pcap.h>

#include <cstring>

namespace agent::capgen {

namespace {

// Appends in network byte order, high byte first.
void Put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
  Put16(b, static_cast<uint16_t>(v >> 16));
  Put16(b, static_cast<uint16_t>(v));
}
// Overwrites two bytes that must already exist; there is no bounds check.
void Set16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

// Adds big-endian 16-bit words without folding, so results can be chained through sum. An odd last
// byte counts as the high half of a word, which means only the final piece of a chain may have odd
// length.
uint32_t SumWords(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += (uint32_t{p[i]} << 8) | p[i + 1];
  if (n & 1) sum += uint32_t{p[n - 1]} << 8;
  return sum;
}
// Folds the carries back in and inverts: 0x2ddf0 becomes 0xddf2, then 0x220d. One pass may carry
// again, as 0x1ffff gives 0x10000, hence the loop.
uint16_t Fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// Link header up to (not including) the IP header.
void LinkHeader(std::vector<uint8_t>& b, const LinkSpec& link, bool v6) {
  const uint16_t ethertype = v6 ? 0x86DD : 0x0800;
  switch (link.dlt) {
    case 0: {
      uint32_t fam = v6 ? link.null_v6_family : 2;
      uint8_t raw[4];
      std::memcpy(raw, &fam, 4);  // host order, as BSD writes it
      b.insert(b.end(), raw, raw + 4);
      return;
    }
    case 1: {
      const uint8_t dst[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
      const uint8_t src[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
      b.insert(b.end(), dst, dst + 6);
      b.insert(b.end(), src, src + 6);
      // Tags {0x88A8, 0x8100} on IPv4 give 88A8 0064 8100 0065 0800.
      for (size_t i = 0; i < link.tags.size(); i++) {
        Put16(b, link.tags[i]);
        Put16(b, static_cast<uint16_t>(100 + i));  // priority 0, VLAN id 100, 101, ...
      }
      Put16(b, ethertype);
      return;
    }
    case 113: {
      Put16(b, 0);  // sent to us
      Put16(b, 1);  // ARPHRD_ETHER
      Put16(b, 6);
      // The address field is always 8 bytes; the 6-byte address is followed by two zeros.
      const uint8_t addr[8] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0, 0};
      b.insert(b.end(), addr, addr + 8);
      if (link.tags.empty()) {
        Put16(b, ethertype);
        return;
      }
      // The header's own type field holds the first tag type. Each round then writes a tag value
      // and the type that follows it, so the last type is the real one.
      Put16(b, link.tags[0]);
      for (size_t i = 0; i < link.tags.size(); i++) {
        Put16(b, static_cast<uint16_t>(100 + i));
        Put16(b, i + 1 < link.tags.size() ? link.tags[i + 1] : ethertype);
      }
      return;
    }
    default:
      return;  // raw IP and unknown types: no link header
  }
}

void IpHeader(std::vector<uint8_t>& b, const Endpoint& src, const Endpoint& dst, uint8_t proto,
              size_t l4_len) {
  if (!src.v6) {
    // The link header is already in the buffer, so the checksum range must start here and not at
    // 0.
    const size_t at = b.size();
    b.push_back(0x45);
    b.push_back(0);
    // IPv4 counts its own header in the length, while the IPv6 branch stores l4_len alone. Both
    // fields have 16 bits, so larger sizes lose their high bits.
    Put16(b, static_cast<uint16_t>(20 + l4_len));
    Put16(b, 0x1234);
    Put16(b, 0x4000);  // don't fragment
    b.push_back(64);
    b.push_back(proto);
    Put16(b, 0);
    b.insert(b.end(), src.addr.begin(), src.addr.begin() + 4);
    b.insert(b.end(), dst.addr.begin(), dst.addr.begin() + 4);
    // Runs after the addresses are in place, with the checksum field still zero.
    Set16(b, at + 10, Fold(SumWords(b.data() + at, 20)));
  } else {
    Put32(b, 0x60000000);
    Put16(b, static_cast<uint16_t>(l4_len));
    b.push_back(proto);
    b.push_back(64);
    b.insert(b.end(), src.addr.begin(), src.addr.end());
    b.insert(b.end(), dst.addr.begin(), dst.addr.end());
  }
}

// Sums the pseudo-header that TCP and UDP checksums cover. The source decides the address size for
// both ends, so they must be of one family.
uint32_t PseudoSum(const Endpoint& src, const Endpoint& dst, uint8_t proto, size_t len) {
  uint32_t sum = 0;
  const size_t n = src.v6 ? 16 : 4;
  sum = SumWords(src.addr.data(), n, sum);
  sum = SumWords(dst.addr.data(), n, sum);
  sum += proto;
  sum += static_cast<uint32_t>(len & 0xffff) + static_cast<uint32_t>(len >> 16);
  return sum;
}

void PadEthernet(std::vector<uint8_t>& b, const LinkSpec& link) {
  // 60 is the 64-byte Ethernet minimum without the trailing frame check sequence. A bare IPv4 ACK
  // of 54 bytes gains six zeros.
  if (link.dlt == 1 && link.pad_ethernet && b.size() < 60) b.resize(60, 0);
}

}  // namespace

// The address is stored in network order, so IpHeader can copy it out unchanged.
Endpoint Endpoint::V4(const char* text, uint16_t port) {
  Endpoint e;
  inet_pton(AF_INET, text, e.addr.data());
  e.port = port;
  return e;
}

Endpoint Endpoint::V6(const char* text, uint16_t port) {
  Endpoint e;
  e.v6 = true;
  inet_pton(AF_INET6, text, e.addr.data());
  e.port = port;
  return e;
}

std::string Endpoint::AddrText() const {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(v6 ? AF_INET6 : AF_INET, addr.data(), buf, sizeof buf);
  return buf;
}

std::vector<uint8_t> BuildFrame(const TcpSegment& seg, const LinkSpec& link, Layout* layout) {
  std::vector<uint8_t> b;
  b.reserve(64 + seg.options.size() + seg.payload.size() + 4 * link.tags.size());
  LinkHeader(b, link, seg.src.v6);
  // Works on a copy, so the caller's segment keeps its unpadded options.
  std::vector<uint8_t> opts = seg.options;
  while (opts.size() % 4 != 0) opts.push_back(1);  // NOP fill
  const size_t tcp_len = 20 + opts.size();
  const size_t ip_at = b.size();
  IpHeader(b, seg.src, seg.dst, 6, tcp_len + seg.payload.size());
  const size_t tcp_at = b.size();
  Put16(b, seg.src.port);
  Put16(b, seg.dst.port);
  Put32(b, seg.seq);
  Put32(b, seg.ack);
  // The header length is stored in words in the top four bits: a SYN with 20 option bytes gives 40
  // / 4 = 10, so 0xA002. Four bits allow at most 40 bytes of options.
  Put16(b, static_cast<uint16_t>(((tcp_len / 4) << 12) | (seg.flags & 0x1FF)));
  Put16(b, seg.window);
  Put16(b, 0);  // checksum, below
  Put16(b, 0);  // urgent pointer
  b.insert(b.end(), opts.begin(), opts.end());
  b.insert(b.end(), seg.payload.begin(), seg.payload.end());
  const size_t l4 = b.size() - tcp_at;
  Set16(b, tcp_at + 16, Fold(SumWords(b.data() + tcp_at, l4, PseudoSum(seg.src, seg.dst, 6, l4))));
  // Offsets count from the start of the frame. Without payload, the payload offset is where the IP
  // packet ends, and padding may follow.
  if (layout != nullptr) *layout = Layout{ip_at, tcp_at, tcp_at + tcp_len};
  PadEthernet(b, link);
  return b;
}

std::vector<uint8_t> BuildUdpFrame(const Endpoint& src, const Endpoint& dst,
                                   std::span<const uint8_t> payload, const LinkSpec& link) {
  std::vector<uint8_t> b;
  LinkHeader(b, link, src.v6);
  IpHeader(b, src, dst, 17, 8 + payload.size());
  const size_t udp_at = b.size();
  Put16(b, src.port);
  Put16(b, dst.port);
  Put16(b, static_cast<uint16_t>(8 + payload.size()));
  Put16(b, 0);
  b.insert(b.end(), payload.begin(), payload.end());
  const size_t l4 = b.size() - udp_at;
  uint16_t sum = Fold(SumWords(b.data() + udp_at, l4, PseudoSum(src, dst, 17, l4)));
  // In UDP a zero checksum means none was computed, so a computed zero is sent as 0xffff.
  Set16(b, udp_at + 6, sum == 0 ? 0xffff : sum);
  PadEthernet(b, link);
  return b;
}

void FixIPv4Checksum(std::vector<uint8_t>* frame, size_t ip) {
  auto& b = *frame;
  const size_t hl = static_cast<size_t>(b[ip] & 0x0f) * 4;
  // Leaves the frame alone when the header length field is below 20, as with 0x44, or runs past
  // the end.
  if (hl < 20 || ip + hl > b.size()) return;
  // The old checksum must be cleared first or it would be part of the new sum.
  Set16(b, ip + 10, 0);
  Set16(b, ip + 10, Fold(SumWords(b.data() + ip, hl)));
}

std::unique_ptr<PcapWriter> PcapWriter::Open(const std::string& path, int dlt, std::string* error,
                                             int snaplen) {
  std::unique_ptr<PcapWriter> w(new PcapWriter());
  w->dead_ = pcap_open_dead(dlt, snaplen);
  if (w->dead_ == nullptr) {
    *error = "pcap_open_dead failed";
    return nullptr;
  }
  w->dumper_ = pcap_dump_open(w->dead_, path.c_str());
  // The message belongs to dead_, so it is copied into *error before w is destroyed and closes the
  // handle.
  if (w->dumper_ == nullptr) {
    *error = pcap_geterr(w->dead_);
    return nullptr;
  }
  return w;
}

PcapWriter::~PcapWriter() { Close(); }

void PcapWriter::Write(std::span<const uint8_t> frame, int64_t ts_usec, int64_t caplen,
                       int64_t wire_len) {
  pcap_pkthdr h{};
  h.ts.tv_sec = ts_usec / 1000000;
  h.ts.tv_usec = ts_usec % 1000000;
  // A negative value selects the frame size, while 0 is taken literally.
  h.caplen = static_cast<bpf_u_int32>(caplen < 0 ? frame.size() : caplen);
  h.len = static_cast<bpf_u_int32>(wire_len < 0 ? frame.size() : wire_len);
  // pcap_dump stores caplen bytes; never let it read past the frame.
  std::vector<uint8_t> padded;
  const uint8_t* data = frame.data();
  if (h.caplen > frame.size()) {
    padded.assign(frame.begin(), frame.end());
    padded.resize(h.caplen, 0);
    data = padded.data();
  }
  // Needs an open dumper, so no Write may follow Close.
  pcap_dump(reinterpret_cast<u_char*>(dumper_), &h, data);
  frames_++;
}

// Resetting the pointers lets the destructor call this again after an explicit Close.
void PcapWriter::Close() {
  if (dumper_ != nullptr) {
    pcap_dump_close(dumper_);
    dumper_ = nullptr;
  }
  if (dead_ != nullptr) {
    pcap_close(dead_);
    dead_ = nullptr;
  }
}

}  // namespace agent::capgen
