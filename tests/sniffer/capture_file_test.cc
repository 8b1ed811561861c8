// Capture files the sniffer reads: raw IP link types, files that end inside
// a record, and link types it cannot decode.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sniffer/sniffer_fixture.h"

namespace agent::sniffer::testing {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

std::vector<Segment> TwoClients() {
  std::vector<Segment> segs;
  Conversation a(Client(1), Server()), b(Client(2), Server());
  segs.push_back(a.Syn(kT0));
  segs.push_back(a.SynAck(kT0 + 1));
  segs.push_back(a.ClientAck(kT0 + 2));
  segs.push_back(a.Req(kT0 + 3, "GET /"));
  segs.push_back(b.Req(kT0 + 4, "POST /x"));
  segs.push_back(a.Rsp(kT0 + 5, "200"));
  segs.push_back(b.Rsp(kT0 + 6, "201"));
  segs.push_back(a.Fin(kT0 + 7, true));
  segs.push_back(b.Rst(kT0 + 8, false));
  return segs;
}

// Raw IP captures (tunnels, cloud traffic mirroring) carry the same traffic
// a header less; every frame was refused as "unkdlt" before.
TEST_F(SnifferTest, RawIpCapturesAreDecodedLikeEthernet) {
  CallLog eth_calls;
  RunResult eth = Run(TwoClients(), &eth_calls);
  ASSERT_EQ(eth.events.size(), 4u);
  const struct {
    const char* name;
    uint32_t link;
  } rows[] = {{"raw IP (101)", kLinkRaw}, {"raw IPv4 (228)", 228}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string path = Path(std::string("raw") + std::to_string(row.link) + ".pcap");
    ASSERT_TRUE(WriteCapture(path, TwoClients(), row.link));
    CallLog calls;
    auto s = Open(path, &calls, {});
    ASSERT_NE(s, nullptr);
    s->Run(100);
    EXPECT_TRUE(s->CaptureStatus().ok()) << s->CaptureStatus();
    s.reset();
    RunResult r = Drain();
    EXPECT_THAT(r.events, ElementsAreArray(eth.events));
    EXPECT_EQ(calls.Texts(), eth_calls.Texts());
  }
}

// A file that ends inside a record (a copy cut short, a disk that filled
// up) ended like a complete one: half the traffic counted, nothing said.
TEST_F(SnifferTest, CaptureFileEndingInsideARecordIsReported) {
  const std::vector<Segment> segs = TwoClients();
  std::string whole;
  whole += PcapFileHeader();
  size_t before_last = 0;
  for (size_t i = 0; i < segs.size(); ++i) {
    if (i + 1 == segs.size()) before_last = whole.size();
    whole += PcapRecord(segs[i]);
  }
  const struct {
    const char* name;
    size_t keep;  // bytes of the file kept
  } rows[] = {
      {"cut inside the last record's data", whole.size() - 5},
      {"cut inside the last record's header", before_last + 7},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string path = Path("cut.pcap");
    ASSERT_TRUE(WriteCapture(path, segs));
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(row.keep)), 0);
    CallLog calls;
    auto s = Open(path, &calls, {});
    ASSERT_NE(s, nullptr);
    s->Run(100);
    const absl::Status st = s->CaptureStatus();
    s.reset();
    EXPECT_EQ(st.code(), absl::StatusCode::kDataLoss);
    EXPECT_THAT(std::string(st.message()),
                HasSubstr("capture file " + path + " ended after 8 packets: truncated dump file"));
    EXPECT_THAT(LinesContaining("[ERROR]"), Not(IsEmpty()));
    // What was read before the cut still counts (the RST was cut off).
    RunResult r = Drain();
    EXPECT_THAT(r.events, ElementsAreArray({ConnOpenedSyn, ConnOpenedNoSyn, ConnClosedFin}));
  }
  CallLog calls;
  std::string path = Path("whole.pcap");
  ASSERT_TRUE(WriteCapture(path, segs));
  auto s = Open(path, &calls, {});
  ASSERT_NE(s, nullptr);
  s->Run(100);
  EXPECT_TRUE(s->CaptureStatus().ok()) << s->CaptureStatus();
}

TEST_F(SnifferTest, LinkTypesThatCannotBeDecodedAreRefusedByName) {
  const struct {
    const char* name;
    uint32_t link;
    std::string error;
  } rows[] = {
      {"PPP", 9, "link type 9 (PPP, PPP) on TWtestDEV cannot be decoded"},
      {"802.11 with radiotap", 127,
       "link type 127 (IEEE802_11_RADIO, 802.11 plus radiotap header) on TWtestDEV cannot be "
       "decoded"},
      // Decodable, but an IPv6-only link can never carry the IPv4 binding:
      // libpcap's refusal names no link type, so the error adds it.
      {"IPv6-only link, IPv4 binding", 229,
       "expression rejects all packets (link type 229 (IPV6, Raw IPv6))"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string path = Path("link" + std::to_string(row.link) + ".pcap");
    ASSERT_TRUE(WriteCapture(path, TwoClients(), row.link));
    CallLog calls;
    SnifferOptions so;
    so.factory = calls.Factory();
    auto s = TcpConnectionSniffer::NewTcpDumpSniffer(path, "127.0.0.1:9200", so);
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(std::string(s.status().message()), HasSubstr(row.error));
  }
}

}  // namespace
}  // namespace agent::sniffer::testing
