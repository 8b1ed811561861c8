// Decoding agrees with tshark: every frame of the generated captures is
// decoded by both, and addresses, ports, sequence and acknowledgement
// numbers, flags and payload lengths must match.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "capgen/fixtures.h"
#include "capgen/synth.h"
#include "capture/pcap_handle.h"
#include "testutil.h"

namespace agent::capture {
namespace {

// Ports and len stay -1 when tshark printed nothing for them, and Compare relies on that to spot
// frames that are not TCP.
struct TsharkFrame {
  std::string src, dst;  // IPv4 or IPv6 text; empty when not IP
  long sport = -1, dport = -1;
  std::string seq, ack, flags;
  long len = -1;
};

bool HaveTshark() { return std::system("command -v tshark >/dev/null 2>&1") == 0; }

// getline yields no field after a final tab, so a row that ends in empty columns comes out short.
// Padding to 11, one per -e option in RunTshark, keeps f[10] valid.
std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream ss(line);
  for (std::string f; std::getline(ss, f, '\t');) out.push_back(f);
  while (out.size() < 11) out.emplace_back();
  return out;
}

std::vector<TsharkFrame> RunTshark(const std::string& path) {
  // The order of the -e options fixes the indexes used below: f[1] is ip.src, f[5] tcp.srcport,
  // f[10] tcp.len. A column added in the middle shifts them all. occurrence=f prints one value per
  // column even when a header occurs twice.
  const std::string cmd =
      "tshark -n -r '" + path +
      "' -o tcp.analyze_sequence_numbers:FALSE -o tcp.relative_sequence_numbers:FALSE "
      "-T fields -E occurrence=f -e frame.number -e ip.src -e ip.dst -e ipv6.src -e ipv6.dst "
      "-e tcp.srcport -e tcp.dstport -e tcp.seq_raw -e tcp.ack_raw -e tcp.flags -e tcp.len "
      "2>/dev/null";
  std::vector<TsharkFrame> out;
  FILE* p = popen(cmd.c_str(), "r");
  // A failed start gives an empty list, which Compare turns into a test failure.
  if (p == nullptr) return out;
  std::string all;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) all.append(buf, n);
  pclose(p);
  std::stringstream ss(all);
  for (std::string line; std::getline(ss, line);) {
    std::vector<std::string> f = SplitTabs(line);
    TsharkFrame t;
    // Inner addresses win: IPv6 when present, else IPv4.
    t.src = !f[3].empty() ? f[3] : f[1];
    t.dst = !f[4].empty() ? f[4] : f[2];
    // std::stol throws on empty text, so an empty column is skipped and keeps its -1.
    if (!f[5].empty()) t.sport = std::stol(f[5]);
    if (!f[6].empty()) t.dport = std::stol(f[6]);
    t.seq = f[7];
    t.ack = f[8];
    t.flags = f[9];
    if (!f[10].empty()) t.len = std::stol(f[10]);
    out.push_back(t);
  }
  return out;
}

// Compares as raw bytes in network order, so the spelling of an IPv6 address does not matter. Text
// that is no address gives an empty vector.
std::vector<uint8_t> AddrBytes(const std::string& text) {
  uint8_t b[16];
  if (inet_pton(AF_INET, text.c_str(), b) == 1) return {b, b + 4};
  if (inet_pton(AF_INET6, text.c_str(), b) == 1) return {b, b + 16};
  return {};
}

struct Ours {
  bool ok = false;
  TcpPacket p;
};

// Adds one entry per frame, refused ones included, so that index i here and in RunTshark means the
// same frame.
std::vector<Ours> DecodeAll(const std::string& path) {
  std::vector<Ours> out;
  auto h = Pcap::OpenOffline(path);
  if (!h.ok()) return out;
  // NextEx2 keeps frames apart: an undecodable one gives (null, 0).
  for (;;) {
    auto [p, rc] = (*h)->NextEx2();
    if (rc == 1) {
      out.push_back(Ours{true, *p});
    } else if (rc == 0) {
      out.push_back(Ours{});
    } else {
      break;
    }
  }
  return out;
}

// Compares every frame; `all_tcp` requires both sides to see TCP in each.
void Compare(const std::string& path, bool all_tcp) {
  const std::vector<TsharkFrame> theirs = RunTshark(path);
  const std::vector<Ours> ours = DecodeAll(path);
  // An ASSERT leaves only Compare, so the calling test goes on with its next capture.
  ASSERT_FALSE(theirs.empty()) << "tshark read nothing from " << path;
  ASSERT_EQ(theirs.size(), ours.size());
  size_t compared = 0;
  for (size_t i = 0; i < ours.size(); i++) {
    SCOPED_TRACE(testing::Message() << path << " frame " << i + 1);
    const TsharkFrame& t = theirs[i];
    // A segment without data has length 0, hence >= 0 and not > 0.
    const bool tshark_tcp = t.sport >= 0 && t.len >= 0;
    if (all_tcp) {
      ASSERT_TRUE(ours[i].ok);
      ASSERT_TRUE(tshark_tcp);
    }
    // In malformed captures the two decoders may refuse different frames; only those both accept
    // are compared.
    if (!ours[i].ok || !tshark_tcp) continue;
    const TcpPacket& p = ours[i].p;
    uint8_t b[16];
    size_t n = p.SrcBytes(b);
    EXPECT_EQ(std::vector<uint8_t>(b, b + n), AddrBytes(t.src)) << t.src;
    n = p.DstBytes(b);
    EXPECT_EQ(std::vector<uint8_t>(b, b + n), AddrBytes(t.dst)) << t.dst;
    EXPECT_EQ(p.Source, t.sport);
    EXPECT_EQ(p.Dest, t.dport);
    EXPECT_EQ(std::to_string(p.Seq), t.seq);
    // tshark leaves the acknowledgement out when the ACK flag is clear.
    if (!t.ack.empty()) {
      EXPECT_EQ(std::to_string(p.AckSeq), t.ack);
    }
    // The text is hexadecimal: "0x0018" becomes 0x18, PSH and ACK. The mask keeps the nine flag
    // bits.
    EXPECT_EQ(p.Flags, std::stoul(t.flags, nullptr, 16) & 0x1FF) << t.flags;
    EXPECT_EQ(static_cast<long>(p.Payload.size()), t.len);
    compared++;
  }
  if (all_tcp) {
    EXPECT_EQ(compared, ours.size());
  }
}

TEST(ConformanceTest, FixturesAgreeWithTshark) {
  if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed (Debian package tshark)";
  for (const capgen::FixtureInfo& f : capgen::FixtureList()) {
    Compare(testing_util::Fixture(f.name), f.wellformed);
  }
}

TEST(ConformanceTest, SyntheticTrafficAgreesWithTshark) {
  if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed (Debian package tshark)";
  testing_util::ScratchDir dir;
  struct Variant {
    int dlt;
    int vlan;
    double v6;
  } variants[] = {{1, 0, 0.3}, {1, 2, 0.5}, {113, 0, 0.5}, {0, 0, 0.5}};
  for (const Variant& v : variants) {
    capgen::SynthOptions opt;
    opt.out =
        dir.path() + "/synth_" + std::to_string(v.dlt) + "_" + std::to_string(v.vlan) + ".pcap";
    // The link type also feeds the fixed seed below, so runs repeat: type 113 gets 155, while both
    // Ethernet variants get 43.
    opt.dlt = v.dlt;
    opt.vlan_tags = v.vlan;
    opt.ipv6_share = v.v6;
    opt.packets = 1500;
    opt.connections = 40;
    opt.concurrent = 10;
    opt.seed = 42 + v.dlt;
    capgen::SynthStats st;
    std::string error;
    ASSERT_TRUE(capgen::WriteSynthetic(opt, &st, &error)) << error;
    // Guards against a nearly empty capture that would agree trivially; the 1500 packets asked for
    // are a target, not an exact count.
    EXPECT_GT(st.frames, 1000u);
    Compare(opt.out, true);
  }
}

}  // namespace
}  // namespace agent::capture
