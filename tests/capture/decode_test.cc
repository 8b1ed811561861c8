/*
 * Builds link-layer frames in memory with capgen, runs them through the packet decoder and checks
 * the resulting record, the refusal status or who owns the payload bytes. Segment supplies a
 * standard TCP segment, BuildFrame wraps it in the link form under test, and Decode hands a tight
 * copy to NewPacketAllocless. Decode saves the record before its copy is freed, so callers may
 * read the payload afterwards. The timestamp and ownership tests call the decoder directly, and
 * there the frame vector must outlive any unsaved payload that is read.
 */
#include "capture/decode.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "capgen/frames.h"

namespace agent::capture {
namespace {

using capgen::BuildFrame;
using capgen::Endpoint;
using capgen::LinkSpec;
using capgen::TcpSegment;

// Has static lifetime because Segment's default argument is a span over it. The tests rely on its
// 8 bytes reading "hello es".
const std::vector<uint8_t> kData = {'h', 'e', 'l', 'l', 'o', ' ', 'e', 's'};

// The payload is taken as a span, so the caller's bytes must stay alive until the frame is built.
// Passing {} gives a segment without data.
TcpSegment Segment(bool v6, std::span<const uint8_t> payload = kData) {
  TcpSegment t;
  t.src = v6 ? Endpoint::V6("2001:db8::20", 50123) : Endpoint::V4("10.0.0.1", 50123);
  t.dst = v6 ? Endpoint::V6("::1", 9200) : Endpoint::V4("10.0.0.5", 9200);
  t.seq = 0xdeadbeef;
  t.ack = 0x01020304;
  t.flags = capgen::kPSH | capgen::kACK;
  t.payload = payload;
  return t;
}

// Decodes from a heap buffer of exactly the frame's size, so that a read
// past the captured bytes is caught by AddressSanitizer.
PktDecodeStatus Decode(const std::vector<uint8_t>& frame, int dlt, TcpPacket* p,
                       int64_t caplen = -1, int64_t wire = -1) {
  // A negative caplen means the whole frame; LengthCheck passes the length explicitly so that it
  // can vary the wire length next to it.
  const size_t n = caplen < 0 ? frame.size() : static_cast<size_t>(caplen);
  std::unique_ptr<uint8_t[]> exact(new uint8_t[n == 0 ? 1 : n]);
  // An empty vector may have a null data(), which memcpy must not be given even for zero bytes.
  if (!frame.empty()) std::memcpy(exact.get(), frame.data(), std::min(n, frame.size()));
  FrameHeader h;
  h.ts_sec = 1700000000;
  h.ts_usec = 250000;
  h.caplen = static_cast<uint32_t>(n);
  // Without an explicit wire length both lengths agree, so the decoder's comparison of the two
  // does not interfere with tests of the contents.
  h.len = static_cast<uint32_t>(wire < 0 ? n : wire);
  PktDecodeStatus s = NewPacketAllocless(h, exact.get(), dlt, p);
  if (s == PktDecodeStatus::kOk) p->Save();  // the buffer dies here
  return s;
}

TEST(DecodeTest, FieldsOfAnIPv4Segment) {
  TcpPacket p;
  ASSERT_EQ(Decode(BuildFrame(Segment(false), LinkSpec{1}), 1, &p), PktDecodeStatus::kOk);
  // First octet in the low byte of the word, whatever the host's byte order.
  EXPECT_EQ(p.SrcAddr0, 0x0100000au);
  EXPECT_EQ(p.DstAddr0, 0x0500000au);
  // The OR is zero only if all six words are zero, so an IPv4 record must leave the upper address
  // words clear.
  EXPECT_EQ(p.SrcAddr1 | p.SrcAddr2 | p.SrcAddr3 | p.DstAddr1 | p.DstAddr2 | p.DstAddr3, 0u);
  EXPECT_EQ(p.Source, 50123);
  EXPECT_EQ(p.Dest, 9200);
  EXPECT_EQ(p.Seq, 0xdeadbeefu);
  EXPECT_EQ(p.AckSeq, 0x01020304u);
  EXPECT_EQ(p.Flags, kFlagPSH | kFlagACK);
  // 20 bytes of IPv4 header plus 20 bytes of TCP header; the 14-byte Ethernet header is not
  // counted.
  EXPECT_EQ(p.HeaderLen, 40);
  EXPECT_TRUE(p.IsIPv4);
  EXPECT_EQ(std::string(p.Payload.begin(), p.Payload.end()), "hello es");
  // 1700000000 s and 250000 us: the microseconds become 250000000 ns in the low digits.
  EXPECT_EQ(p.UnixNano(), 1700000000250000000LL);
  EXPECT_EQ(p.GetSrc(), "10.0.0.1:50123");
  EXPECT_EQ(p.GetDst(), "10.0.0.5:9200");
}

TEST(DecodeTest, FieldsOfAnIPv6SegmentWithOptions) {
  TcpSegment t = Segment(true);
  t.options = {2, 4, 5, 0xb4, 1, 1, 1, 1};  // 8 bytes of options
  // Sets nine flag bits. The ninth sits in the TCP header byte that also holds the data offset, so
  // reading the flags byte alone would give 0xFF.
  t.flags = 0x1FF;
  TcpPacket p;
  ASSERT_EQ(Decode(BuildFrame(t, LinkSpec{1}), 1, &p), PktDecodeStatus::kOk);
  EXPECT_FALSE(p.IsIPv4);
  // 40 bytes of IPv6 header, then 20 bytes of fixed TCP header and 8 of options.
  EXPECT_EQ(p.HeaderLen, 40 + 28);
  EXPECT_EQ(p.Flags, 0x1FF);
  EXPECT_EQ(p.Payload.size(), kData.size());
  EXPECT_EQ(p.SrcAddr0, 0xb80d0120u);  // 20 01 0d b8
  EXPECT_EQ(p.DstAddr3, 0x01000000u);  // ...00 01
  EXPECT_EQ(p.GetSrc(), "[2001:db8::20]:50123");
  EXPECT_EQ(p.GetDst(), "[::1]:9200");
  // An IPv4-mapped address prints as a dotted quad but keeps the IPv6 brackets.
  t.src = Endpoint::V6("::ffff:10.1.2.3", 1);
  ASSERT_EQ(Decode(BuildFrame(t, LinkSpec{1}), 1, &p), PktDecodeStatus::kOk);
  EXPECT_EQ(p.GetSrc(), "[10.1.2.3]:1");
}

// Every link form of the same segment decodes to the same record.
TEST(DecodeTest, LinkTypesAndStackedTagsDecodeAlike) {
  // In each link the first value is the link type, the second the stacked VLAN tags, outermost
  // first, and the third the address family written for link type 0.
  struct Row {
    const char* name;
    LinkSpec link;
    bool v6;
  } rows[] = {
      {"eth", {1, {}}, false},
      {"eth 2x8100", {1, {0x8100, 0x8100}}, false},
      {"eth qinq", {1, {0x88A8, 0x8100}}, true},
      {"eth 9100", {1, {0x9100}}, false},
      {"eth 5 tags", {1, {0x88A8, 0x9100, 0x8100, 0x8100, 0x8100}}, true},
      {"sll", {113, {}}, false},
      {"sll v6", {113, {}}, true},
      {"sll qinq", {113, {0x88A8, 0x8100}}, true},
      {"null v4", {0, {}}, false},
      {"null 24", {0, {}, 24}, true},
      {"null 28", {0, {}, 28}, true},
      {"null 30", {0, {}, 30}, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The untagged Ethernet form is the reference. Equal HeaderLen values show that neither the
    // link header nor the tags are counted.
    TcpPacket want, got;
    ASSERT_EQ(Decode(BuildFrame(Segment(r.v6), LinkSpec{1}), 1, &want), PktDecodeStatus::kOk);
    ASSERT_EQ(Decode(BuildFrame(Segment(r.v6), r.link), r.link.dlt, &got), PktDecodeStatus::kOk);
    EXPECT_EQ(got.GetSrc(), want.GetSrc());
    EXPECT_EQ(got.GetDst(), want.GetDst());
    EXPECT_EQ(got.Seq, want.Seq);
    EXPECT_EQ(got.HeaderLen, want.HeaderLen);
    EXPECT_EQ(got.IsIPv4, !r.v6);
    EXPECT_EQ(std::string(got.Payload.begin(), got.Payload.end()), "hello es");
  }
}

TEST(DecodeTest, EthernetFillIsNotPayload) {
  // 40-byte datagram in a 60-byte frame: six fill bytes after it.
  std::vector<uint8_t> f = BuildFrame(Segment(false, {}), LinkSpec{1});
  ASSERT_EQ(f.size(), 60u);
  std::fill(f.end() - 6, f.end(), 0xAA);
  TcpPacket p;
  ASSERT_EQ(Decode(f, 1, &p), PktDecodeStatus::kOk);
  // The payload has to be bounded by the IP total length: 40 minus 40 header bytes leaves nothing,
  // although six more bytes were captured.
  EXPECT_TRUE(p.Payload.empty());
}

TEST(DecodeTest, RefusalsByStatus) {
  capgen::Layout l;
  // The edits read l by reference. BuildFrame refills it just before edit runs, so the offsets
  // belong to the frame being changed even though all rows share one Layout.
  auto mutate = [&](bool v6, const LinkSpec& link, auto edit) {
    std::vector<uint8_t> f = BuildFrame(Segment(v6), link, &l);
    edit(f);
    return f;
  };
  const LinkSpec eth{1};
  // Most edits break one length or version field. First byte 0x44 means a 4-word, 16-byte IPv4
  // header, below the minimum of 20; total length 39 cannot hold two 20-byte headers; 0x10 in the
  // high length byte turns 48 into 4144, far past the frame.
  struct Row {
    const char* name;
    std::vector<uint8_t> frame;
    // Passed to the decoder separately from the LinkSpec, so a frame can be offered under another
    // link type, as the 276 row does with an Ethernet frame.
    int dlt;
    PktDecodeStatus want;
  } rows[] = {
      {"udp4",
       capgen::BuildUdpFrame(Endpoint::V4("1.2.3.4", 1), Endpoint::V4("1.2.3.5", 2), kData, eth), 1,
       PktDecodeStatus::kInvIp4},
      {"udp6", capgen::BuildUdpFrame(Endpoint::V6("::2", 1), Endpoint::V6("::3", 2), kData, eth), 1,
       PktDecodeStatus::kInvIp6},
      {"hop-by-hop", mutate(true, eth, [&](auto& f) { f[l.ip + 6] = 0; }), 1,
       PktDecodeStatus::kInvIp6},
      {"ip version 6 in an IPv4 frame", mutate(false, eth, [&](auto& f) { f[l.ip] = 0x65; }), 1,
       PktDecodeStatus::kInvIp4},
      {"ihl 4", mutate(false, eth, [&](auto& f) { f[l.ip] = 0x44; }), 1, PktDecodeStatus::kInvIp4},
      {"tcp offset 4", mutate(false, eth, [&](auto& f) { f[l.tcp + 12] = 0x40; }), 1,
       PktDecodeStatus::kInvTcp4},
      {"tcp6 offset 0", mutate(true, eth, [&](auto& f) { f[l.tcp + 12] = 0x00; }), 1,
       PktDecodeStatus::kInvTcp6},
      {"total 39", mutate(false, eth, [&](auto& f) { f[l.ip + 2] = 0, f[l.ip + 3] = 39; }), 1,
       PktDecodeStatus::kInv4},
      {"plen 19", mutate(true, eth, [&](auto& f) { f[l.ip + 4] = 0, f[l.ip + 5] = 19; }), 1,
       PktDecodeStatus::kInv6},
      {"total beyond frame", mutate(false, eth, [&](auto& f) { f[l.ip + 2] = 0x10; }), 1,
       PktDecodeStatus::kShort},
      {"plen beyond frame", mutate(true, eth, [&](auto& f) { f[l.ip + 4] = 0x10; }), 1,
       PktDecodeStatus::kShort},
      {"tcp options beyond frame",
       mutate(false, eth,
              [&](auto& f) {
                f.resize(l.tcp + 20);
                // Data offset 15 means a 60-byte TCP header, while the resize left just 20 bytes
                // of it.
                f[l.tcp + 12] = 0xf0;
              }),
       1, PktDecodeStatus::kShort},
      {"arp", mutate(false, eth, [&](auto& f) { f[12] = 0x08, f[13] = 0x06; }), 1,
       PktDecodeStatus::kEth},
      {"sll arp", mutate(false, LinkSpec{113}, [&](auto& f) { f[14] = 0x08, f[15] = 0x06; }), 113,
       PktDecodeStatus::kSll},
      {"sll unknown tag then ip",
       mutate(false, LinkSpec{113, {0x8100}}, [&](auto& f) { f[14] = 0x12, f[15] = 0x34; }), 113,
       PktDecodeStatus::kOk},
      {"null family 23", mutate(true, LinkSpec{0, {}, 23}, [](auto&) {}), 0, PktDecodeStatus::kBsd},
      {"raw ip, IPv4", BuildFrame(Segment(false), LinkSpec{12}), 12, PktDecodeStatus::kOk},
      {"raw ip, IPv6", BuildFrame(Segment(true), LinkSpec{12}), 12, PktDecodeStatus::kOk},
      {"raw ip as OpenBSD numbers it", BuildFrame(Segment(true), LinkSpec{14}), 14,
       PktDecodeStatus::kOk},
      {"raw ip by its file link type", BuildFrame(Segment(false), LinkSpec{101}), 101,
       PktDecodeStatus::kOk},
      {"raw ip, version 5", mutate(false, LinkSpec{12}, [&](auto& f) { f[0] = 0x55; }), 12,
       PktDecodeStatus::kInvIp4},
      {"raw ip, empty frame", {}, 12, PktDecodeStatus::kShort},
      {"IPv6 in an IPv4-only link", BuildFrame(Segment(true), LinkSpec{228}), 228,
       PktDecodeStatus::kInvIp4},
      {"IPv4 in an IPv6-only link", BuildFrame(Segment(false), LinkSpec{229}), 229,
       PktDecodeStatus::kInvIp6},
      {"ppp", BuildFrame(Segment(false), LinkSpec{9}), 9, PktDecodeStatus::kUnkDlt},
      {"dlt 276", BuildFrame(Segment(false), LinkSpec{1}), 276, PktDecodeStatus::kUnkDlt},
      {"empty frame", {}, 1, PktDecodeStatus::kShort},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TcpPacket p;
    // Comparing names instead of enum values makes a failure readable.
    EXPECT_EQ(String(Decode(r.frame, r.dlt, &p)), String(r.want));
  }
}

TEST(DecodeTest, LengthCheck) {
  std::vector<uint8_t> f = BuildFrame(Segment(false), LinkSpec{1});
  const int64_t n = static_cast<int64_t>(f.size());
  TcpPacket p;
  // A wire length above the captured length is refused even though the captured bytes hold a
  // complete segment.
  EXPECT_EQ(Decode(f, 1, &p, n, n + 100), PktDecodeStatus::kShort);  // cut by the snap length
  EXPECT_EQ(Decode(f, 1, &p, n, n - 1), PktDecodeStatus::kLong);
  std::vector<uint8_t> sll = BuildFrame(Segment(false), LinkSpec{113});
  const int64_t m = static_cast<int64_t>(sll.size());
  // For link type 113 the captured length may exceed the wire length by exactly 16, the size of
  // that link header; an excess of 15 is kLong.
  EXPECT_EQ(Decode(sll, 113, &p, m, m - 16), PktDecodeStatus::kOk);
  EXPECT_EQ(Decode(sll, 113, &p, m, m - 15), PktDecodeStatus::kLong);
  std::vector<uint8_t> null = BuildFrame(Segment(false), LinkSpec{0});
  const int64_t k = static_cast<int64_t>(null.size());
  // A 4-byte family header and a 48-byte datagram make k 52, so a wire length of 100 is accepted
  // here, where Ethernet would give kShort.
  EXPECT_EQ(Decode(null, 0, &p, k, 2 * k - 4), PktDecodeStatus::kOk);
}

// No prefix of a valid frame is decoded partially or read beyond its end.
TEST(DecodeTest, EveryTruncationIsRefused) {
  const LinkSpec links[] = {{1, {}}, {1, {0x88A8, 0x8100}}, {113, {0x8100}}, {0, {}, 30}, {0, {}}};
  for (const LinkSpec& link : links) {
    for (bool v6 : {false, true}) {
      TcpSegment t = Segment(v6);
      // Options stretch the TCP header to 24 bytes, so some cuts fall inside them.
      t.options = {2, 4, 5, 0xb4};
      capgen::Layout l;
      LinkSpec unpadded = link;
      // Cutting fill bytes alone would leave a whole datagram that could decode, and the
      // expectation below would not hold.
      unpadded.pad_ethernet = false;
      std::vector<uint8_t> f = BuildFrame(t, unpadded, &l);
      for (size_t n = 0; n < f.size(); n++) {
        SCOPED_TRACE(testing::Message() << "dlt " << link.dlt << " v6 " << v6 << " len " << n);
        TcpPacket p;
        // The prefix's own size is used for both lengths, so the refusal has to come from the
        // headers and not from a mismatch between caplen and len.
        PktDecodeStatus s = Decode(std::vector<uint8_t>(f.begin(), f.begin() + n), link.dlt, &p);
        EXPECT_NE(s, PktDecodeStatus::kOk);
      }
    }
  }
}

TEST(DecodeTest, TimestampCarriesMicroseconds) {
  std::vector<uint8_t> f = BuildFrame(Segment(false), LinkSpec{1});
  // Calls the decoder directly because Decode sets a fixed timestamp.
  FrameHeader h;
  h.caplen = h.len = static_cast<uint32_t>(f.size());
  TcpPacket p;
  h.ts_sec = 10;
  h.ts_usec = -1;  // borrows from the seconds
  ASSERT_EQ(NewPacketAllocless(h, f.data(), 1, &p), PktDecodeStatus::kOk);
  // 10 s minus 1 us is 9999999 us, or 9999999000 ns.
  EXPECT_EQ(p.UnixNano(), 9999999000LL);
  h.ts_usec = 2500000;  // carries into the seconds
  ASSERT_EQ(NewPacketAllocless(h, f.data(), 1, &p), PktDecodeStatus::kOk);
  EXPECT_EQ(p.UnixNano(), 12500000000LL);
}

TEST(DecodeTest, StatusNames) {
  const char* want[] = {"ok",     "long",    "short", "sll",    "eth",     "bsd",  "unkdlt",
                        "invip4", "invtcp4", "inv4",  "invip6", "invtcp6", "inv6", "unknown"};
  // The index is the numeric status value, so reordering the enumerators breaks this test. Value
  // 13 is itself named "unknown", the same text that the out-of-range 200 gets.
  for (unsigned i = 0; i < 14; i++) EXPECT_EQ(PktDecodeStatusName(i), want[i]);
  EXPECT_EQ(PktDecodeStatusName(200), "unknown");
  EXPECT_EQ(String(static_cast<PktDecodeStatus>(200)), "unknown");
}

TEST(PacketTest, IPv4EndpointTextIsTheDottedQuadAndPort) {
  const struct {
    uint32_t addr;  // as the packet holds it: the first byte on the wire lowest
    uint16_t port;
  } rows[] = {{0, 0},          {0x0100000a, 40000}, {0xffffffff, 65535},
              {0x09630a64, 9}, {0x64c80a01, 100},   {0x0a0b0c0d, 10}};
  for (const auto& r : rows) {
    TcpPacket p;
    // The fields are set by hand, so the text formatting is tested without the decoder.
    p.SrcAddr0 = r.addr;
    p.IsIPv4 = true;
    p.Source = r.port;
    char want[32];
    std::snprintf(want, sizeof want, "%u.%u.%u.%u:%u", r.addr & 0xff, (r.addr >> 8) & 0xff,
                  (r.addr >> 16) & 0xff, r.addr >> 24, r.port);
    EXPECT_EQ(p.GetSrc(), want);
  }
}

TEST(PacketTest, SaveCopiesOnceAndCopiesShareSavedBytes) {
  std::vector<uint8_t> f = BuildFrame(Segment(false), LinkSpec{1});
  FrameHeader h;
  h.caplen = h.len = static_cast<uint32_t>(f.size());
  TcpPacket p;
  ASSERT_EQ(NewPacketAllocless(h, f.data(), 1, &p), PktDecodeStatus::kOk);
  EXPECT_FALSE(p.Saved);
  EXPECT_GE(p.Payload.data(), f.data());  // a view into the frame
  p.Save();
  EXPECT_TRUE(p.Saved);
  const uint8_t* saved = p.Payload.data();
  // The saved bytes must lie outside the frame, otherwise clearing it below would change them.
  EXPECT_TRUE(saved < f.data() || saved >= f.data() + f.size());
  p.Save();
  EXPECT_EQ(p.Payload.data(), saved);  // no second copy
  TcpPacket copy = p;
  std::fill(f.begin(), f.end(), 0);  // the frame buffer is reused by libpcap
  EXPECT_EQ(std::string(copy.Payload.begin(), copy.Payload.end()), "hello es");
  // Decoding into a saved record drops the claim of ownership.
  ASSERT_EQ(NewPacketAllocless(h, BuildFrame(Segment(false), LinkSpec{1}).data(), 1, &copy),
            PktDecodeStatus::kOk);
  // The frame just decoded was a temporary and is gone by now, so the test reads the flag but not
  // copy.Payload.
  EXPECT_FALSE(copy.Saved);
  // Decoding into the copy must leave the saved bytes it shared with p untouched.
  EXPECT_EQ(std::string(p.Payload.begin(), p.Payload.end()), "hello es");
}

TEST(PacketTest, NewPacket2GivesAnOwnedRecordOrNone) {
  std::vector<uint8_t> f = BuildFrame(Segment(false), LinkSpec{1});
  FrameHeader h;
  h.caplen = h.len = static_cast<uint32_t>(f.size());
  std::unique_ptr<TcpPacket> p = NewPacket2(h, f.data(), 1);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->Saved);
  // The wire length is now one more than the captured length, which the decoder refuses;
  // NewPacket2 reports that as a null pointer, without a status.
  h.len += 1;
  EXPECT_EQ(NewPacket2(h, f.data(), 1), nullptr);
}

}  // namespace
}  // namespace agent::capture
