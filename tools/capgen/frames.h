// Building link-layer frames that carry TCP segments, and writing them to
// capture files with libpcap. Used by the capgen tool, by the capture tests
// (fixtures built at test time) and by the benchmarks. Not thread-safe per
// writer; the builders are pure.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct pcap;
struct pcap_dumper;

namespace agent::capgen {

// TCP flag bits.
inline constexpr uint16_t kFIN = 0x01, kSYN = 0x02, kRST = 0x04, kPSH = 0x08, kACK = 0x10,
                          kURG = 0x20, kECE = 0x40, kCWR = 0x80, kNS = 0x100;

struct Endpoint {
  bool v6 = false;
  std::array<uint8_t, 16> addr{};  // IPv4 uses the first 4 bytes
  uint16_t port = 0;

  static Endpoint V4(const char* text, uint16_t port);
  static Endpoint V6(const char* text, uint16_t port);
  std::string AddrText() const;
};

struct TcpSegment {
  Endpoint src, dst;
  uint32_t seq = 0, ack = 0;
  uint16_t flags = 0;  // low 9 bits
  uint16_t window = 65535;
  std::vector<uint8_t> options;  // padded to a multiple of 4 when built
  std::span<const uint8_t> payload;
};

struct LinkSpec {
  int dlt = 1;  // 0 null, 1 Ethernet, 113 Linux cooked, 12 raw IP
  // Stacked tags, outermost first, by their type value (0x8100, 0x88A8, 0x9100).
  std::vector<uint16_t> tags;
  uint32_t null_v6_family = 30;  // null-link family for IPv6: 24, 28 or 30
  bool pad_ethernet = true;      // fill Ethernet frames to 60 bytes
};

// Where the layers start in a built frame.
struct Layout {
  size_t ip = 0;
  size_t tcp = 0;
  size_t payload = 0;
};

std::vector<uint8_t> BuildFrame(const TcpSegment& seg, const LinkSpec& link,
                                Layout* layout = nullptr);
// A UDP datagram (for frames that are not TCP).
std::vector<uint8_t> BuildUdpFrame(const Endpoint& src, const Endpoint& dst,
                                   std::span<const uint8_t> payload, const LinkSpec& link);
// Recomputes the IPv4 header checksum at `ip` (after a test edits the header).
void FixIPv4Checksum(std::vector<uint8_t>* frame, size_t ip);

// Writes a capture file through libpcap (pcap_open_dead + pcap_dump).
class PcapWriter {
 public:
  // Null with *error set on failure.
  static std::unique_ptr<PcapWriter> Open(const std::string& path, int dlt, std::string* error,
                                          int snaplen = 262144);
  ~PcapWriter();
  PcapWriter(const PcapWriter&) = delete;
  PcapWriter& operator=(const PcapWriter&) = delete;

  // ts in microseconds since the epoch. caplen bytes of the frame are
  // stored (default: all); wire_len is the length on the wire (default:
  // the frame size).
  void Write(std::span<const uint8_t> frame, int64_t ts_usec, int64_t caplen = -1,
             int64_t wire_len = -1);
  void Close();
  uint64_t frames() const { return frames_; }

 private:
  PcapWriter() = default;
  pcap* dead_ = nullptr;
  pcap_dumper* dumper_ = nullptr;
  uint64_t frames_ = 0;
};

}  // namespace agent::capgen
