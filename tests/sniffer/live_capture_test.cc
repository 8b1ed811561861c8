// Live capture on the loopback device: real TCP connections to a local
// listener are captured through the filter built from its binding, decoded,
// and counted in the handle's statistics, which another thread reads while
// the loop runs.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/statusor.h"
#include "capture/pcap_handle.h"
#include "core/task.h"
#include "sniffer/devices.h"
#include "sniffer/filter.h"
#include "sniffer/recording_handler.h"
#include "sniffer/sniffer.h"

namespace agent::sniffer {
namespace {

using capture::TcpPacket;

struct Seen {
  std::string src, dst;
  uint16_t flags;
  std::string payload;
};

int Listen(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// A client connected to 127.0.0.1:port, or -1.
int Connect(uint16_t port) {
  int c = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(c);
    return -1;
  }
  return c;
}

// One request/response over a fresh connection; returns the client port.
uint16_t Exchange(int listener, uint16_t port, const std::string& req, const std::string& resp) {
  int c = Connect(port);
  if (c < 0) return 0;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  getsockname(c, reinterpret_cast<sockaddr*>(&local), &len);
  int s = accept(listener, nullptr, nullptr);
  EXPECT_EQ(write(c, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  std::string got(req.size(), '\0');
  EXPECT_EQ(recv(s, got.data(), got.size(), MSG_WAITALL), static_cast<ssize_t>(req.size()));
  EXPECT_EQ(write(s, resp.data(), resp.size()), static_cast<ssize_t>(resp.size()));
  got.assign(resp.size(), '\0');
  EXPECT_EQ(recv(c, got.data(), got.size(), MSG_WAITALL), static_cast<ssize_t>(resp.size()));
  close(c);
  close(s);
  return ntohs(local.sin_port);
}

class LiveCaptureTest : public ::testing::TestWithParam<const char*> {};

TEST_P(LiveCaptureTest, ConnectionsAreCapturedDecodedAndCounted) {
  const std::string device = GetParam();
  uint16_t port = 0, other_port = 0;
  int listener = Listen(&port);
  int other = Listen(&other_port);
  ASSERT_GE(listener, 0);
  ASSERT_GE(other, 0);

  Netdevice dev;
  if (device == "lo") {
    dev = DenormalizeBindings("127.0.0.1:" + std::to_string(port), false, true, device);
  } else {
    dev.Name = device;
    dev.Binds.emplace_back(net::IP::V4(127, 0, 0, 1), port);
  }
  ASSERT_EQ(dev.Binds.size(), 1u) << dev.String();

  auto h = customPcapOpenLive(device, 4 << 20, 65535, false, 0);
  if (!h.ok()) {
    close(listener);
    close(other);
    GTEST_SKIP() << "cannot capture on " << device
                 << " (needs root or CAP_NET_RAW): " << h.status();
  }
  capture::Pcap& pcap = **h;
  EXPECT_EQ(pcap.Timeout(), 10);  // never below 10 ms
  std::string filter = BuildCaptureFilter(dev, 0, 0, 0, pcap.Datalink());
  auto n = pcap.Setfilter(filter);
  if (!n.ok()) {
    std::optional<std::string> retry = FilterRetryWithoutIpProto(filter, n.status());
    ASSERT_TRUE(retry.has_value()) << n.status();
    n = pcap.Setfilter(*retry);
  }
  ASSERT_TRUE(n.ok()) << n.status();

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Seen> seen;
  std::thread loop([&] {
    pcap.LoopWithCallbackAllocless(0, [&](TcpPacket* p) {
      std::lock_guard<std::mutex> l(mu);
      seen.push_back(Seen{p->GetSrc(), p->GetDst(), p->Flags,
                          std::string(p->Payload.begin(), p->Payload.end())});
      cv.notify_all();
      return false;
    });
  });
  // Statistics are read while the loop runs (the once-a-second task does this).
  // The traffic starts only after the first read, so the reads overlap the
  // capture however late the reader is scheduled.
  std::atomic<bool> stop_stats{false};
  std::atomic<int> stat_reads{0};
  std::latch first_read(1);
  std::thread stats([&] {
    while (!stop_stats) {
      auto st = pcap.Getstats();
      EXPECT_TRUE(st.ok()) << st.status();
      if (stat_reads++ == 0) first_read.count_down();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  first_read.wait();

  // The handle is active (its socket bound) before the first connection.
  const std::string req = "GET /_cluster/health HTTP/1.1\r\nHost: lo\r\n\r\n";
  const std::string resp = "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\n{}";
  std::vector<uint16_t> clients;
  for (int i = 0; i < 3; i++) clients.push_back(Exchange(listener, port, req, resp));
  Exchange(other, other_port, req, resp);  // filtered out

  const std::string server = "127.0.0.1:" + std::to_string(port);
  auto complete = [&] {
    int fins = 0;
    for (const Seen& s : seen) fins += (s.flags & capture::kFlagFIN) && s.src == server;
    return fins >= 3;
  };
  {
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, std::chrono::seconds(20), complete);
  }
  pcap.BreakLoop();
  loop.join();
  stop_stats = true;
  stats.join();
  EXPECT_GT(stat_reads.load(), 0);

  std::lock_guard<std::mutex> l(mu);
  for (uint16_t cp : clients) {
    ASSERT_NE(cp, 0);
    const std::string client = "127.0.0.1:" + std::to_string(cp);
    SCOPED_TRACE(client);
    bool syn = false, synack = false, request = false, response = false, fin = false;
    for (const Seen& s : seen) {
      if (s.src == client && s.dst == server && s.flags == capture::kFlagSYN) syn = true;
      if (s.src == server && s.dst == client &&
          s.flags == (capture::kFlagSYN | capture::kFlagACK)) {
        synack = true;
      }
      if (s.src == client && s.payload == req) request = true;
      if (s.src == server && s.payload == resp) response = true;
      if (s.src == client && (s.flags & capture::kFlagFIN)) fin = true;
    }
    EXPECT_TRUE(syn);
    EXPECT_TRUE(synack);
    EXPECT_TRUE(request);
    EXPECT_TRUE(response);
    EXPECT_TRUE(fin);
  }
  const std::string other_ep = ":" + std::to_string(other_port);
  for (const Seen& s : seen) {
    EXPECT_TRUE(s.src == server || s.dst == server) << s.src << " -> " << s.dst;
    EXPECT_EQ(s.src.find(other_ep), std::string::npos);
  }
  auto st = pcap.Getstats();
  ASSERT_TRUE(st.ok()) << st.status();
  EXPECT_EQ(st->Captured, seen.size());  // every captured frame decoded
  EXPECT_TRUE(st->DecodeErr.empty());
  EXPECT_GE(st->Received, st->Captured);
  pcap.Close();
  close(listener);
  close(other);
}

INSTANTIATE_TEST_SUITE_P(Devices, LiveCaptureTest, ::testing::Values("lo", "any"),
                         [](const auto& info) { return std::string(info.param); });

// A connection sniffer capturing on lo for a listener of its own, running
// on a task; the test is skipped where capture is not allowed.
class LiveSnifferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = Listen(&port_);
    ASSERT_GE(listener_, 0);
    Netdevice dev = DenormalizeBindings("127.0.0.1:" + std::to_string(port_), false, true, "lo");
    auto s = TcpConnectionSniffer::NewTcpConnectionSniffer(dev, {.buffer_size = 8 << 20,
                                                                 .snaplen = 65535,
                                                                 .timeout_ms = 10,
                                                                 .connection_events = &events_,
                                                                 .factory = calls_.Factory()});
    if (!s.ok()) GTEST_SKIP() << "cannot capture on lo (needs root or CAP_NET_RAW): " << s.status();
    sniffer_ = std::move(*s);
    runner_ = core::Go("capture", [this] { sniffer_->Run(1000); });
  }
  void TearDown() override {
    if (sniffer_ != nullptr) {
      sniffer_->BreakLoop();
      events_.CloseIfOpen();  // releases a capture thread stuck in a send, should one be
      runner_.Join();
      sniffer_.reset();
    }
    if (listener_ >= 0) close(listener_);
  }

  std::optional<ConnectionState> NextEvent() {
    bool timed_out = false;
    return events_.RecvUntil(std::chrono::steady_clock::now() + std::chrono::seconds(10),
                             &timed_out);
  }

  uint16_t port_ = 0;
  int listener_ = -1;
  ConnectionEventChan events_{64};  // the run sequence's capacity
  testing::CallLog calls_;
  std::unique_ptr<TcpConnectionSniffer> sniffer_;
  core::Task runner_;
};

// Connection events of a live capture reach the consumer while the
// connection sits idle: the sniffer's batch of events goes out after the
// read that produced it, not when the batch is full or the capture ends.
TEST_F(LiveSnifferTest, EventsOfAnIdleConnectionArriveWithoutMoreTraffic) {
  int client = Connect(port_);
  ASSERT_GE(client, 0);
  int server = accept(listener_, nullptr, nullptr);
  ASSERT_GE(server, 0);
  EXPECT_EQ(NextEvent(), std::optional<ConnectionState>(ConnOpenedSyn));
  close(client);
  EXPECT_EQ(NextEvent(), std::optional<ConnectionState>(ConnClosedFin));
  close(server);
}

// An ended connection's record and decoder are released a few ends later
// (by then their lines are in the caches). When no other connection ends,
// a live capture that goes quiet must still let them go: the empty reads
// after each time-out do, so a record is not held, with its memory, until
// more traffic comes or the capture stops.
TEST_F(LiveSnifferTest, AnEndedConnectionIsReleasedWhenTheCaptureGoesQuiet) {
  // The capture is running once the first connection's opening is seen;
  // the exchange goes over a second one, so that the first is still open
  // (and its decoder alive) when the second's is released.
  int idle = Connect(port_);
  ASSERT_GE(idle, 0);
  int idle_server = accept(listener_, nullptr, nullptr);
  ASSERT_GE(idle_server, 0);
  ASSERT_EQ(NextEvent(), std::optional<ConnectionState>(ConnOpenedSyn));

  const uint16_t client_port =
      Exchange(listener_, port_, "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n\r\n");
  ASSERT_NE(client_port, 0);
  EXPECT_EQ(NextEvent(), std::optional<ConnectionState>(ConnOpenedSyn));
  EXPECT_EQ(NextEvent(), std::optional<ConnectionState>(ConnClosedFin));
  // Nothing else is sent from here on.
  EXPECT_TRUE(calls_.WaitClosed(1, std::chrono::steady_clock::now() + std::chrono::seconds(30)))
      << "the ended connection's decoder is still held by the running capture";
  EXPECT_EQ(calls_.ClosedOrigins(),
            std::vector<std::string>{"127.0.0.1:" + std::to_string(client_port)});
  auto st = sniffer_->GetPacketStats();
  ASSERT_TRUE(st.ok()) << st.status();
  EXPECT_EQ(st->ConnTracked, 1u);  // the idle connection, still open

  close(idle);
  close(idle_server);
}

// The consumer of connection events can get stuck (its sampler blocked
// behind an aggregator that stopped reading). The capture thread used to
// wait for room in the event channel and so stopped capturing for good; it
// now drops the events that do not fit and counts them.
TEST_F(LiveSnifferTest, CaptureGoesOnWhenNobodyTakesTheEvents) {
  // The events are never read here.
  const uint64_t dropped_before = DroppedConnectionEvents();

  // Each connection opens with a SYN and closes with a FIN: two events, and
  // four times the channel's room in all.
  constexpr int kConnections = 128;
  for (int i = 0; i < kConnections; ++i) {
    int client = Connect(port_);
    ASSERT_GE(client, 0);
    int server = accept(listener_, nullptr, nullptr);
    ASSERT_GE(server, 0);
    close(client);
    close(server);
  }
  // Every event is either waiting in the channel or counted as dropped.
  auto accounted = [&] { return events_.Len() + (DroppedConnectionEvents() - dropped_before); };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (accounted() < 2u * kConnections && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(accounted(), 2u * kConnections);
  EXPECT_EQ(events_.Len(), 64u);
  EXPECT_GE(DroppedConnectionEvents() - dropped_before, 2u * kConnections - 64);
  auto st = sniffer_->GetPacketStats();
  ASSERT_TRUE(st.ok()) << st.status();
  EXPECT_GE(st->Captured, 5u * kConnections);  // SYN, SYN/ACK, ACK, FIN, FIN at least
}

TEST(LiveOpenTest, TimeoutFloorAndErrors) {
  for (auto [asked, want] : {std::pair{0, 10}, {5, 10}, {250, 250}}) {
    auto h = customPcapOpenLive("lo", 1 << 20, 65535, false, asked);
    if (!h.ok()) GTEST_SKIP() << "cannot capture on lo: " << h.status();
    EXPECT_EQ((*h)->Timeout(), want);
    EXPECT_EQ((*h)->Snaplen(), 65535);
    EXPECT_EQ((*h)->Promisc(), 0);
  }
  auto bad = customPcapOpenLive("no-such-device0", 1 << 20, 65535, false, 10);
  EXPECT_FALSE(bad.ok());
  auto neg = customPcapOpenLive("lo", -1, 65535, false, 10);
  ASSERT_FALSE(neg.ok());
  EXPECT_EQ(neg.status().message(), "negative buffer size");
}

}  // namespace
}  // namespace agent::sniffer
