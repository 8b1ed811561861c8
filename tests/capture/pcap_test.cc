#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include "capgen/fixtures.h"
#include "capgen/frames.h"
#include "capgen/synth.h"
#include "capture/eof.h"
#include "capture/packet_source.h"
#include "capture/pcap_handle.h"
#include "testutil.h"

namespace agent::capture {
namespace {

using testing_util::Expectations;
using testing_util::Fixture;
using testing_util::ScratchDir;

std::map<std::string, uint32_t> Counts(const std::vector<std::string>& statuses) {
  std::map<std::string, uint32_t> m;
  for (const std::string& s : statuses) {
    if (s != "ok") m[s]++;
  }
  return m;
}

// The committed fixtures are exactly what the generator writes today.
TEST(FixtureTest, CommittedFixturesMatchTheGenerator) {
  ScratchDir dir;
  std::string error;
  ASSERT_TRUE(capgen::WriteFixtures(dir.path(), &error)) << error;
  for (const capgen::FixtureInfo& f : capgen::FixtureList()) {
    for (const char* ext : {".pcap", ".expect"}) {
      SCOPED_TRACE(f.name + ext);
      std::ifstream a(dir.path() + "/" + f.name + ext, std::ios::binary);
      std::ifstream b(testing_util::FixtureDir() + "/" + f.name + ext, std::ios::binary);
      std::string sa((std::istreambuf_iterator<char>(a)), {});
      std::string sb((std::istreambuf_iterator<char>(b)), {});
      EXPECT_FALSE(sa.empty());
      EXPECT_TRUE(sa == sb) << "regenerate with: capgen fixtures tests/capture/testdata";
    }
  }
}

// Every fixture through the production loop: the consumer sees exactly the
// decodable frames, and each refusal is counted under its status name.
TEST(PcapTest, AlloclessLoopCountsEveryStatus) {
  for (const capgen::FixtureInfo& f : capgen::FixtureList()) {
    SCOPED_TRACE(f.name);
    auto h = Pcap::OpenOffline(Fixture(f.name));
    ASSERT_TRUE(h.ok()) << h.status();
    const std::vector<std::string> want = Expectations(f.name);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ((*h)->Datalink(), f.dlt);
    EXPECT_EQ((*h)->FileName(), Fixture(f.name));
    EXPECT_EQ((*h)->Snaplen(), 262144);
    size_t delivered = 0;
    const TcpPacket* record = nullptr;
    (*h)->LoopWithCallbackAllocless(0, [&](TcpPacket* p) {
      delivered++;
      // One record, reused for every frame.
      if (record == nullptr) record = p;
      EXPECT_EQ(p, record);
      return false;
    });
    EXPECT_EQ(delivered, static_cast<size_t>(std::count(want.begin(), want.end(), "ok")));
    auto st = (*h)->Getstats();
    ASSERT_TRUE(st.ok()) << st.status();
    EXPECT_EQ(st->Captured, want.size());
    EXPECT_EQ(st->Received, want.size());
    EXPECT_EQ(st->Dropped, 0u);
    EXPECT_EQ(st->DecodeErr, Counts(want));
  }
}

TEST(PcapTest, AllocatingLoopsCountFailuresAsUnknown) {
  const std::vector<std::string> want = Expectations("malformed_eth");
  const uint32_t bad =
      static_cast<uint32_t>(want.size() - std::count(want.begin(), want.end(), "ok"));
  {
    auto h = Pcap::OpenOffline(Fixture("malformed_eth"));
    ASSERT_TRUE(h.ok());
    std::vector<std::unique_ptr<TcpPacket>> kept;
    (*h)->LoopWithCallback(0, [&](std::unique_ptr<TcpPacket> p) {
      kept.push_back(std::move(p));
      return false;
    });
    (*h)->Close();
    ASSERT_EQ(kept.size(), want.size() - bad);
    // Owned records stay valid after the handle is gone.
    EXPECT_EQ(std::string(kept.back()->Payload.begin(), kept.back()->Payload.end()),
              "GET /_cluster/health HTTP/1.1\r\n\r\n");
    EXPECT_EQ((*h)->DecodeErrors(PktDecodeStatus::kUnknown), bad);
    EXPECT_EQ((*h)->DecodeErrors(PktDecodeStatus::kInvIp4), 0u);
  }
  {
    auto h = Pcap::OpenOffline(Fixture("malformed_eth"));
    ASSERT_TRUE(h.ok());
    size_t got = 0, zero = 0;
    for (;;) {
      auto [p, rc] = (*h)->NextEx2();
      if (rc == 1) {
        ASSERT_NE(p, nullptr);
        got++;
      } else if (rc == 0) {
        zero++;
      } else {
        EXPECT_EQ(p, nullptr);
        break;  // end of file
      }
    }
    EXPECT_EQ(got, want.size() - bad);
    EXPECT_EQ(zero, bad);
    EXPECT_EQ((*h)->PacketCount(), want.size());
    auto st = (*h)->Getstats();
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->DecodeErr, (std::map<std::string, uint32_t>{{"unknown", bad}}));
  }
}

TEST(PcapTest, LoopStopsOnConsumerRequestCountAndBreak) {
  auto h = Pcap::OpenOffline(Fixture("eth"));
  ASSERT_TRUE(h.ok());
  int n = 0;
  (*h)->LoopWithCallbackAllocless(0, [&](TcpPacket*) { return ++n == 3; });
  EXPECT_EQ(n, 3);
  (*h)->LoopWithCallbackAllocless(2, [&](TcpPacket*) { return ++n < 0; });
  EXPECT_EQ(n, 5);
  (*h)->LoopWithCallbackAllocless(0, [&](TcpPacket*) {
    ++n;
    (*h)->BreakLoop();  // from inside the consumer
    return false;
  });
  EXPECT_EQ(n, 6);
  // A break before the loop starts ends the next loop at once.
  (*h)->BreakLoop();
  (*h)->LoopWithCallbackAllocless(0, [&](TcpPacket*) { return ++n < 0; });
  EXPECT_EQ(n, 6);
  EXPECT_EQ((*h)->PacketCount(), 6u);
}

// The synthetic capture keeps to the frame count asked for however many
// connections are open at once (all of them open together used to multiply
// it by ten), and the file holds every frame it reports.
TEST(PcapTest, SyntheticCaptureKeepsToTheFrameBudget) {
  ScratchDir dir;
  struct Row {
    uint64_t packets;
    uint32_t connections, concurrent;
  };
  const Row rows[] = {
      {40000, 1000, 1000},  // every connection open at once
      {40000, 1000, 20},    // a few at a time
      {30000, 100, 100},    // long connections, large exchanges
      {20000, 500, 250},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.packets << " frames, " << row.connections
                                    << " connections, " << row.concurrent << " open");
    capgen::SynthOptions o;
    o.out = dir.path() + "/synth.pcap";
    o.packets = row.packets;
    o.connections = row.connections;
    o.concurrent = row.concurrent;
    capgen::SynthStats st;
    std::string err;
    ASSERT_TRUE(capgen::WriteSynthetic(o, &st, &err)) << err;
    EXPECT_EQ(st.connections, row.connections);
    EXPECT_GT(st.exchanges, row.connections);
    EXPECT_NEAR(static_cast<double>(st.frames), static_cast<double>(row.packets),
                0.03 * static_cast<double>(row.packets));
    auto h = Pcap::OpenOffline(o.out);
    ASSERT_TRUE(h.ok()) << h.status();
    uint64_t n = 0;
    (*h)->LoopWithCallbackAllocless(0, [&](TcpPacket*) {
      ++n;
      return false;
    });
    EXPECT_EQ(n, st.frames);
  }
}

// The loop with a hook between reads: every frame is handed over, a file is
// read at most kBatch frames at a time with the hook after each read
// (the last one finds the end), and the count, the consumer's request and
// an exception end it as they end the plain loop.
TEST(PcapTest, BatchedLoopCallsTheHookAfterEveryRead) {
  ScratchDir dir;
  capgen::SynthOptions o;
  o.out = dir.path() + "/synth.pcap";
  o.packets = 10000;
  o.connections = 60;
  o.concurrent = 10;
  capgen::SynthStats st;
  std::string err;
  ASSERT_TRUE(capgen::WriteSynthetic(o, &st, &err)) << err;
  const uint64_t frames = st.frames;
  ASSERT_GT(frames, 2u * Pcap::kBatch);
  const uint64_t batch = Pcap::kBatch;

  struct Row {
    const char* name;
    int count;
    uint64_t stop_at;             // the consumer asks to stop at this frame (0: never)
    std::vector<uint64_t> marks;  // frames handed over when each hook ran
  };
  const Row rows[] = {
      {"whole file", 0, 0, {batch, 2 * batch, frames, frames}},
      {"count", 5000, 0, {batch, 5000}},
      {"count of exactly one read", static_cast<int>(batch), 0, {batch}},
      {"consumer stops", 0, 100, {100, 100}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto h = Pcap::OpenOffline(o.out);
    ASSERT_TRUE(h.ok()) << h.status();
    uint64_t n = 0;
    std::vector<uint64_t> marks;
    (*h)->LoopWithCallbackAllocless(
        row.count, [&](TcpPacket*) { return ++n == row.stop_at; }, [&] { marks.push_back(n); });
    EXPECT_EQ(marks, row.marks);
  }

  auto h = Pcap::OpenOffline(o.out);
  ASSERT_TRUE(h.ok());
  uint64_t n = 0;
  int hooks = 0;
  EXPECT_THROW((*h)->LoopWithCallbackAllocless(
                   0,
                   [&](TcpPacket*) -> bool {
                     if (++n == 5000) throw std::runtime_error("boom");
                     return false;
                   },
                   [&] { ++hooks; }),
               std::runtime_error);
  EXPECT_EQ(n, 5000u);
  EXPECT_EQ(hooks, 2);  // the read that met the exception still ends with the hook
}

// On a live capture the hook runs once the frames that were ready have been
// handed over, without waiting for more traffic; a break from another
// thread ends the loop.
TEST(PcapTest, BatchedLiveLoopRunsTheHookAfterTheLastFrame) {
  auto h = Pcap::Create("lo");
  ASSERT_TRUE(h.ok()) << h.status();
  ASSERT_TRUE((*h)->SetTimeout(10).ok());
  absl::Status act = (*h)->Activate();
  if (!act.ok()) GTEST_SKIP() << "cannot capture on lo (needs root or CAP_NET_RAW): " << act;
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t len = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  ASSERT_TRUE((*h)->Setfilter("tcp port " + std::to_string(ntohs(a.sin_port))).ok());

  std::mutex mu;
  uint64_t frames = 0, mark = 0;
  std::thread loop([&] {
    (*h)->LoopWithCallbackAllocless(
        0,
        [&](TcpPacket*) {
          std::lock_guard<std::mutex> l(mu);
          ++frames;
          return false;
        },
        [&] {
          std::lock_guard<std::mutex> l(mu);
          mark = frames;
        });
  });
  // A handshake and a close: a few frames, then silence.
  int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int server = accept(listener, nullptr, nullptr);
  close(client);
  close(server);
  close(listener);
  auto settled = [&] {
    std::lock_guard<std::mutex> l(mu);
    return frames >= 6 && mark == frames;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!settled() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(settled());
  (*h)->BreakLoop();
  loop.join();
}

TEST(PcapTest, ConsumerExceptionEndsTheLoopAndIsRethrown) {
  auto h = Pcap::OpenOffline(Fixture("eth"));
  ASSERT_TRUE(h.ok());
  int n = 0;
  EXPECT_THROW((*h)->LoopWithCallbackAllocless(0,
                                               [&](TcpPacket*) -> bool {
                                                 if (++n == 2) throw std::runtime_error("boom");
                                                 return false;
                                               }),
               std::runtime_error);
  EXPECT_EQ(n, 2);
  // The handle is still usable.
  (*h)->LoopWithCallbackAllocless(1, [&](TcpPacket*) { return ++n < 0; });
  EXPECT_EQ(n, 3);
}

TEST(PcapTest, FilterOnAFile) {
  auto h = Pcap::OpenOffline(Fixture("eth"));
  ASSERT_TRUE(h.ok());
  auto bad = (*h)->Setfilter("tcp and nonsense");
  EXPECT_FALSE(bad.ok());
  EXPECT_NE(bad.status().message().find("syntax error"), std::string::npos) << bad.status();
  EXPECT_TRUE((*h)->Filters().empty());
  // Only the RST connection's client port, over a VLAN tag.
  auto n = (*h)->Setfilter("vlan and tcp port 40001");
  ASSERT_TRUE(n.ok()) << n.status();
  EXPECT_GT(*n, 0);
  EXPECT_EQ((*h)->Filters(), std::vector<std::string>{"vlan and tcp port 40001"});
  int seen = 0;
  (*h)->LoopWithCallbackAllocless(0, [&](TcpPacket* p) {
    EXPECT_TRUE(p->Source == 40001 || p->Dest == 40001);
    seen++;
    return false;
  });
  EXPECT_EQ(seen, 6);  // SYN, SYN/ACK, ACK, request, ACK, RST
}

TEST(PcapTest, OpenErrorsAndClose) {
  auto missing = Pcap::OpenOffline("/nonexistent/file.pcap");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.status().message().find("No such file"), std::string::npos) << missing.status();

  ScratchDir dir;
  const std::string garbage = dir.path() + "/garbage.pcap";
  std::ofstream(garbage) << "this is not a capture file at all";
  auto bad = Pcap::OpenOffline(garbage);
  EXPECT_FALSE(bad.ok());

  auto h = Pcap::OpenOffline(Fixture("eth"));
  ASSERT_TRUE(h.ok());
  EXPECT_TRUE((*h)->IsOpen());
  (*h)->Close();
  (*h)->Close();  // released once; the second call does nothing
  EXPECT_FALSE((*h)->IsOpen());
  (*h)->BreakLoop();
  EXPECT_FALSE((*h)->Getstats().ok());
  int n = 0;
  (*h)->LoopWithCallbackAllocless(0, [&](TcpPacket*) { return ++n < 0; });
  EXPECT_EQ(n, 0);
}

TEST(PcapTest, CreateAndSetters) {
  auto h = Pcap::Create("no-such-device0");
  ASSERT_TRUE(h.ok()) << h.status();  // libpcap only fails at activation
  EXPECT_EQ((*h)->Device(), "no-such-device0");
  absl::Status neg = (*h)->SetBufferSize(-1);
  EXPECT_EQ(neg.message(), "negative buffer size");
  EXPECT_TRUE((*h)->SetBufferSize(1 << 20).ok());
  EXPECT_TRUE((*h)->SetSnaplen(1500).ok());
  EXPECT_EQ((*h)->Snaplen(), 1500);
  EXPECT_TRUE((*h)->SetTimeout(250).ok());
  EXPECT_EQ((*h)->Timeout(), 250);
  absl::Status act = (*h)->Activate();
  ASSERT_FALSE(act.ok());
  EXPECT_NE(act.message().find("(errnum=-"), std::string::npos) << act;
  // libpcap's own words come before the code.
  EXPECT_NE(act.message().find("No such device"), std::string::npos) << act;
}

TEST(PcapTest, StatText) {
  Stat s;
  s.Captured = 7;
  s.Received = 9;
  EXPECT_EQ(s.String(), "Captured: 7\nDecodeErr: 0\nReceived: 9\nDropped: 0\nIfDropped: 0");
  s.DecodeErr = {{"short", 2}, {"invip4", 3}};
  EXPECT_EQ(s.String(), "Captured: 7\nDecodeErr: 5\nReceived: 9\nDropped: 0\nIfDropped: 0");
  EXPECT_NE(s.Json().find("\"invip4\":3"), std::string::npos) << s.Json();
}

TEST(PcapTest, CompileFilterOnDeadHandle) {
  EXPECT_TRUE(CompileFilter(1, "tcp port 9200").ok());
  auto bad = CompileFilter(1, "tcp port");
  EXPECT_FALSE(bad.ok());
}

TEST(DevicesTest, FindAllDevsListsLoopbackWithMarkerAddress) {
  auto devs = FindAllDevs();
  ASSERT_TRUE(devs.ok()) << devs.status();
  const Interface* lo = nullptr;
  for (const Interface& d : *devs) {
    EXPECT_FALSE(d.Addresses.empty()) << d.Name;
    for (const auto& a : d.Addresses) EXPECT_TRUE(a.size() == 4 || a.size() == 16);
    if (d.Name == "lo") lo = &d;
  }
  ASSERT_NE(lo, nullptr);
  EXPECT_TRUE(lo->IsLoopback());
  EXPECT_EQ(lo->HardwareAddr, (std::vector<uint8_t>{0x02, 0x00, 0x4c, 0x4f, 0x4f, 0x50}));
  EXPECT_EQ(lo->FlagNames(), "up|loopback");
  bool has127 = false;
  for (const auto& a : lo->Addresses) {
    has127 = has127 || (a == std::vector<uint8_t>{127, 0, 0, 1});
  }
  EXPECT_TRUE(has127);
  auto one = FindOneDev("lo");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->Name, "lo");
  auto none = FindOneDev("no-such-device0");
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(IsEof(none.status()));
}

}  // namespace
}  // namespace agent::capture

namespace agent::capture {
namespace {

TEST(PacketSourceTest, GetPacketSkipsUndecodableFramesThenEof) {
  auto h = Pcap::OpenOffline(testing_util::Fixture("malformed_eth"));
  ASSERT_TRUE(h.ok());
  LibpcapTcpPacketGenerator gen(std::move(*h));
  TcpPacketGenerator& src = gen;
  EXPECT_EQ(src.Datalink(), 1);
  auto p = src.GetPacket();
  ASSERT_TRUE(p.ok()) << p.status();
  EXPECT_EQ((*p)->Seq, 77u);  // the only decodable frame is the last one
  auto end = src.GetPacket();
  EXPECT_TRUE(IsEof(end.status()));
  auto st = src.GetStats();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->DecodeErr, (std::map<std::string, uint32_t>{{"unknown", 19}}));
}

}  // namespace
}  // namespace agent::capture
