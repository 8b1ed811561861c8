// Test helpers: TCP segments described field by field, written as Ethernet
// frames into a capture file in libpcap's format (to a path or, for tests
// that feed a running sniffer, to an open descriptor such as a FIFO).
#pragma once

#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace agent::sniffer::testing {

struct Endpoint {
  std::array<uint8_t, 16> ip{};
  bool v6 = false;
  uint16_t port = 0;

  static Endpoint V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
    Endpoint e;
    e.ip = {a, b, c, d};
    e.port = port;
    return e;
  }
  static Endpoint V6(std::array<uint8_t, 16> ip, uint16_t port) {
    Endpoint e;
    e.ip = ip;
    e.v6 = true;
    e.port = port;
    return e;
  }
};

inline constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10;

struct Segment {
  int64_t ts_us = 0;  // capture time, microseconds since the epoch
  Endpoint src, dst;
  uint32_t seq = 0, ack = 0;
  uint16_t flags = 0;
  std::string payload;
};

// Link types of the captures written here.
inline constexpr uint32_t kLinkEthernet = 1;
inline constexpr uint32_t kLinkRaw = 101;  // raw IP, no link header

// One frame carrying the segment over IPv4 or IPv6: Ethernet, or the bare IP
// datagram for any other link type.
std::vector<uint8_t> EncodeFrame(const Segment& s, uint32_t link = kLinkEthernet);

// The 24-byte file header and one record.
std::string PcapFileHeader(uint32_t link = kLinkEthernet);
std::string PcapRecord(const Segment& s, uint32_t link = kLinkEthernet);

bool WriteCapture(const std::string& path, const std::vector<Segment>& segs,
                  uint32_t link = kLinkEthernet);
// Writes all bytes to a descriptor; false on error.
bool WriteAll(int fd, const std::string& bytes);

// One client connection: keeps both sides' sequence numbers so that tests
// can say "request of 100 bytes" and get consistent numbers.
class Conversation {
 public:
  Conversation(Endpoint client, Endpoint server, uint32_t client_isn = 1000,
               uint32_t server_isn = 5000)
      : c_(client), s_(server), cseq_(client_isn), sseq_(server_isn) {}

  Segment Syn(int64_t t) { return Make(t, true, cseq_++, 0, kSyn, ""); }
  Segment SynAck(int64_t t) { return Make(t, false, sseq_++, cseq_, kSyn | kAck, ""); }
  Segment ClientAck(int64_t t) { return Make(t, true, cseq_, sseq_, kAck, ""); }
  Segment ServerAck(int64_t t) { return Make(t, false, sseq_, cseq_, kAck, ""); }
  // Next client data segment; the sequence number advances.
  Segment Req(int64_t t, const std::string& data) {
    Segment s = Make(t, true, cseq_, sseq_, kAck | kPsh, data);
    cseq_ += static_cast<uint32_t>(data.size());
    return s;
  }
  Segment Rsp(int64_t t, const std::string& data) {
    Segment s = Make(t, false, sseq_, cseq_, kAck | kPsh, data);
    sseq_ += static_cast<uint32_t>(data.size());
    return s;
  }
  Segment Fin(int64_t t, bool from_client, uint16_t extra = 0) {
    return from_client ? Make(t, true, cseq_, sseq_, kFin | kAck | extra, "")
                       : Make(t, false, sseq_, cseq_, kFin | kAck | extra, "");
  }
  Segment Rst(int64_t t, bool from_client) {
    return from_client ? Make(t, true, cseq_, sseq_, kRst, "")
                       : Make(t, false, sseq_, cseq_, kRst, "");
  }
  // A segment with explicit numbers (reordering, retransmission, gaps).
  Segment Raw(int64_t t, bool from_client, uint32_t seq, uint32_t ack, uint16_t flags,
              const std::string& data) {
    return Make(t, from_client, seq, ack, flags, data);
  }

  uint32_t cseq() const { return cseq_; }
  uint32_t sseq() const { return sseq_; }
  void SkipClient(uint32_t n) { cseq_ += n; }
  const Endpoint& client() const { return c_; }

 private:
  Segment Make(int64_t t, bool from_client, uint32_t seq, uint32_t ack, uint16_t flags,
               const std::string& data) {
    Segment s;
    s.ts_us = t;
    s.src = from_client ? c_ : s_;
    s.dst = from_client ? s_ : c_;
    s.seq = seq;
    s.ack = ack;
    s.flags = flags;
    s.payload = data;
    return s;
  }

  Endpoint c_, s_;
  uint32_t cseq_, sseq_;
};

// --- implementation ---

namespace detail {

inline void Put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
inline void Put32(std::vector<uint8_t>& b, uint32_t v) {
  detail::Put16(b, static_cast<uint16_t>(v >> 16));
  detail::Put16(b, static_cast<uint16_t>(v));
}
inline void Le32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}
inline void Le16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v));
  s.push_back(static_cast<char>(v >> 8));
}

}  // namespace detail

inline std::vector<uint8_t> EncodeFrame(const Segment& s, uint32_t link) {
  std::vector<uint8_t> b;
  b.reserve(14 + 40 + 20 + s.payload.size());
  const bool eth = link == kLinkEthernet;
  if (eth) {
    for (int i = 0; i < 6; ++i) b.push_back(0x02);
    for (int i = 0; i < 6; ++i) b.push_back(0x04);
  }
  const uint16_t tcp_len = static_cast<uint16_t>(20 + s.payload.size());
  if (!s.src.v6) {
    if (eth) detail::Put16(b, 0x0800);
    b.push_back(0x45);
    b.push_back(0);
    detail::Put16(b, static_cast<uint16_t>(20 + tcp_len));
    detail::Put32(b, 0);
    b.push_back(64);
    b.push_back(6);
    detail::Put16(b, 0);
    for (int i = 0; i < 4; ++i) b.push_back(s.src.ip[i]);
    for (int i = 0; i < 4; ++i) b.push_back(s.dst.ip[i]);
  } else {
    if (eth) detail::Put16(b, 0x86DD);
    detail::Put32(b, 0x60000000);
    detail::Put16(b, tcp_len);
    b.push_back(6);
    b.push_back(64);
    for (int i = 0; i < 16; ++i) b.push_back(s.src.ip[i]);
    for (int i = 0; i < 16; ++i) b.push_back(s.dst.ip[i]);
  }
  detail::Put16(b, s.src.port);
  detail::Put16(b, s.dst.port);
  detail::Put32(b, s.seq);
  detail::Put32(b, s.ack);
  detail::Put16(b, static_cast<uint16_t>((5u << 12) | (s.flags & 0x1ff)));
  detail::Put16(b, 65535);
  detail::Put16(b, 0);
  detail::Put16(b, 0);
  b.insert(b.end(), s.payload.begin(), s.payload.end());
  return b;
}

inline std::string PcapFileHeader(uint32_t link) {
  std::string h;
  detail::Le32(h, 0xa1b2c3d4);
  detail::Le16(h, 2);
  detail::Le16(h, 4);
  detail::Le32(h, 0);
  detail::Le32(h, 0);
  detail::Le32(h, 262144);
  detail::Le32(h, link);
  return h;
}

inline std::string PcapRecord(const Segment& s, uint32_t link) {
  std::vector<uint8_t> f = EncodeFrame(s, link);
  std::string r;
  detail::Le32(r, static_cast<uint32_t>(s.ts_us / 1000000));
  detail::Le32(r, static_cast<uint32_t>(s.ts_us % 1000000));
  detail::Le32(r, static_cast<uint32_t>(f.size()));
  detail::Le32(r, static_cast<uint32_t>(f.size()));
  r.append(reinterpret_cast<const char*>(f.data()), f.size());
  return r;
}

inline bool WriteCapture(const std::string& path, const std::vector<Segment>& segs, uint32_t link) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out << PcapFileHeader(link);
  for (const auto& s : segs) out << PcapRecord(s, link);
  return static_cast<bool>(out);
}

inline bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace agent::sniffer::testing
