#include "aggregator/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "aggregator/test_util.h"
#include "core/fault.h"

namespace agent::aggregator {
namespace {

using namespace testutil;
using ::testing::HasSubstr;

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(NewClientTest, PicksTheClientByNetworkAndAddress) {
  const std::string long_path = "/" + std::string(200, 'x');
  struct Row {
    const char* network;
    const char* address;
    bool ok;
    bool packet;
    const char* error;
  } rows[] = {
      {"auto", "/tmp/some/where.sock", true, false, ""},
      {"auto", "127.0.0.1:8034", true, true, ""},
      {"auto", "localhost:8034", true, true, ""},
      {"unix", "relative.sock", true, false, ""},
      {"udp4", "127.0.0.1:9", true, true, ""},
      {"tcp", "STA_test_dummy", true, true, ""},  // the dummy wins over any network
      {"udp", "127.0.0.1", false, false, "missing port"},
      {"udp", "::1:80", false, false, "too many colons"},
      {"udp4", "[::1]:80", false, false, "lookup udp address [::1]:80"},
      {"udp", "host.invalid:80", false, false, "lookup udp address host.invalid:80"},
      {"auto", long_path.c_str(), false, false, "is not within 1..107"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.network) + " " + r.address);
    auto c = NewClient(r.network, r.address);
    ASSERT_EQ(c.ok(), r.ok) << c.status();
    if (r.ok) {
      EXPECT_EQ((*c)->IsPacketOriented(), r.packet);
    } else {
      EXPECT_THAT(std::string(c.status().message()), HasSubstr(r.error));
    }
  }
}

TEST(NewClientTest, UnknownNetworkIsAFault) {
  try {
    (void)NewClient("tcp", "127.0.0.1:1");
    FAIL() << "no fault";
  } catch (const Fault& f) {
    EXPECT_STREQ(f.what(), "unsupported network type: tcp");
  }
}

TEST(DummyClientTest, AppendsMessagesWithLineFeeds) {
  DummyBuffer() = "left over";
  auto c = NewClient("udp", std::string(kDummyAddress));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(DummyBuffer(), "");  // creating the client clears it
  EXPECT_EQ((*c)->Write("a 1 c").n, 5u);
  EXPECT_EQ((*c)->Write("b 2 c\n").n, 6u);
  EXPECT_EQ((*c)->Write("").n, 0u);
  EXPECT_EQ(DummyBuffer(), "a 1 c\nb 2 c\n");
}

TEST(UdpClientTest, OneDatagramPerWriteIncludingEmpty) {
  UdpReceiver rx;
  auto c = NewClient("auto", rx.Address());
  ASSERT_TRUE(c.ok()) << c.status();
  WriteResult w = (*c)->Write("hello");
  EXPECT_TRUE(w.status.ok());
  EXPECT_EQ(w.n, 5u);
  w = (*c)->Write("");
  EXPECT_TRUE(w.status.ok());
  auto d1 = rx.Recv();
  ASSERT_TRUE(d1.has_value());
  EXPECT_EQ(Str(*d1), "hello");
  auto d2 = rx.Recv();
  ASSERT_TRUE(d2.has_value());
  EXPECT_TRUE(d2->empty());
  (*c)->Reset();  // no effect on a packet client
  EXPECT_TRUE((*c)->Write("x").status.ok());
  EXPECT_TRUE((*c)->Close().ok());
  EXPECT_FALSE((*c)->Write("after close").status.ok());
}

TEST(UdpClientTest, SendErrorIsReported) {
  // Broadcast without SO_BROADCAST is refused by the kernel at once.
  auto c = NewClient("udp4", "255.255.255.255:9");
  ASSERT_TRUE(c.ok()) << c.status();
  WriteResult w = (*c)->Write("x");
  EXPECT_FALSE(w.status.ok());
  EXPECT_THAT(std::string(w.status.message()), HasSubstr("write udp 255.255.255.255:9"));
}

TEST(UnixClientTest, RedialsWhenTheListenerComesBack) {
  TempDir dir;
  std::string path = dir.File("agg.sock");
  UnixListener srv(path);
  ASSERT_TRUE(srv.ok());
  auto c = NewClient("auto", path);
  ASSERT_TRUE(c.ok());

  EXPECT_EQ((*c)->Write("one").n, 3u);
  int conn = srv.Accept();
  ASSERT_GE(conn, 0);
  EXPECT_EQ(Str(srv.ReadN(conn, 3)), "one");

  srv.Close();  // the aggregator goes away
  WriteResult w = (*c)->Write("two");
  EXPECT_FALSE(w.status.ok());
  EXPECT_THAT(std::string(w.status.message()), HasSubstr("write unix " + path));
  w = (*c)->Write("three");
  EXPECT_EQ(std::string(w.status.message()), kErrUnixCannotConnect);

  srv.Open();  // and comes back at the same path
  ASSERT_TRUE(srv.ok());
  w = (*c)->Write("four");
  EXPECT_TRUE(w.status.ok()) << w.status;
  conn = srv.Accept();
  ASSERT_GE(conn, 0);
  EXPECT_EQ(Str(srv.ReadN(conn, 4)), "four");

  EXPECT_TRUE((*c)->Close().ok());
  EXPECT_TRUE(srv.SeesEof(conn));
  w = (*c)->Write("five");
  EXPECT_EQ(std::string(w.status.message()), kErrUnixClosed);
}

TEST(UnixClientTest, EmptyWriteOnlyProbesAndResetStartsAfresh) {
  TempDir dir;
  std::string path = dir.File("agg.sock");
  UnixListener srv(path);
  auto c = NewClient("unix", path);
  ASSERT_TRUE(c.ok());

  WriteResult w = (*c)->Write("");
  EXPECT_TRUE(w.status.ok());
  EXPECT_EQ(w.n, 0u);
  int probe = srv.Accept();
  ASSERT_GE(probe, 0);
  EXPECT_TRUE(srv.SeesEof(probe));  // the probe connection is not kept

  EXPECT_TRUE((*c)->Write("a").status.ok());
  int first = srv.Accept();
  ASSERT_GE(first, 0);
  EXPECT_EQ(Str(srv.ReadN(first, 1)), "a");
  (*c)->Reset();
  EXPECT_TRUE(srv.SeesEof(first));
  EXPECT_TRUE((*c)->Write("b").status.ok());
  int second = srv.Accept();
  ASSERT_GE(second, 0);
  EXPECT_EQ(Str(srv.ReadN(second, 1)), "b");
}

// Fills the socket of a peer that never reads until a write gives up.
WriteResult WriteUntilStuck(Client& c) {
  const std::string chunk(64 * 1024, 'x');
  WriteResult w;
  // The socket buffers take a few hundred KiB; far fewer writes than this.
  for (int writes = 0; writes < 2000; ++writes) {
    w = c.Write(chunk);
    if (!w.status.ok()) return w;
  }
  ADD_FAILURE() << "every write went through";
  return w;
}

// An aggregator that accepts but never reads held the sender in a write for
// good (and behind it the samplers and the capture). A write now gives up
// after the time-out and drops the connection; the next write dials afresh
// once the redial pause is over.
TEST(UnixClientTest, PeerThatNeverReadsTimesOutAndTheNextWriteRedials) {
  TempDir dir;
  std::string path = dir.File("agg.sock");
  UnixListener srv(path);
  ASSERT_TRUE(srv.ok());
  auto c = UnixClient(path, std::chrono::milliseconds(100), std::chrono::milliseconds(0));
  ASSERT_TRUE(c.ok());
  WriteResult w = WriteUntilStuck(**c);
  EXPECT_EQ(w.status.code(), absl::StatusCode::kDeadlineExceeded);
  EXPECT_EQ(std::string(w.status.message()),
            "write unix " + path + ": no progress for 100ms, connection dropped");
  EXPECT_LT(w.n, 64u * 1024);
  int first = srv.Accept();
  ASSERT_GE(first, 0);

  // A fresh connection; the stuck one is closed, so the peer sees its end
  // after the bytes it never read.
  w = (*c)->Write("next");
  EXPECT_TRUE(w.status.ok()) << w.status;
  int second = srv.Accept();
  ASSERT_GE(second, 0);
  EXPECT_EQ(Str(srv.ReadN(second, 4)), "next");
}

// Each attempt on a stuck aggregator costs the sender the whole time-out;
// within the pause after one, writes fail at once and dial nothing, so that
// the sender keeps taking samples off its channel.
TEST(UnixClientTest, NoRedialWithinThePauseAfterATimeOut) {
  TempDir dir;
  std::string path = dir.File("agg.sock");
  UnixListener srv(path);
  ASSERT_TRUE(srv.ok());
  auto c = UnixClient(path, std::chrono::milliseconds(100), std::chrono::hours(1));
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(WriteUntilStuck(**c).status.code(), absl::StatusCode::kDeadlineExceeded);
  ASSERT_GE(srv.Accept(), 0);
  for (int i = 0; i < 3; ++i) {
    WriteResult w = (*c)->Write("next");
    EXPECT_EQ(w.status.code(), absl::StatusCode::kUnavailable);
    EXPECT_EQ(std::string(w.status.message()),
              "write unix " + path + ": no new connection within 1h0m0s of a time-out");
    EXPECT_EQ(w.n, 0u);
  }
  // Write dials synchronously: a connection it made would be queued now.
  EXPECT_EQ(srv.Accept(std::chrono::milliseconds(0)), -1);
}

TEST(UnixClientTest, ListenerThatNeverAcceptsTimesOutTheConnect) {
  TempDir dir;
  std::string path = dir.File("agg.sock");
  UnixListener srv(path);  // backlog of 8, never accepted
  ASSERT_TRUE(srv.ok());
  std::vector<std::unique_ptr<Client>> clients;
  WriteResult w;
  for (int i = 0; i < 64 && w.status.ok(); ++i) {
    auto c = UnixClient(path, std::chrono::milliseconds(100), std::chrono::hours(1));
    ASSERT_TRUE(c.ok());
    w = (*c)->Write("x");
    clients.push_back(std::move(*c));
  }
  EXPECT_EQ(std::string(w.status.message()), kErrUnixCannotConnect);
  // A connect that timed out pauses redials too.
  w = clients.back()->Write("x");
  EXPECT_NE(std::string(w.status.message()).find("no new connection within 1h0m0s"),
            std::string::npos)
      << w.status;
}

}  // namespace
}  // namespace agent::aggregator
