// The decoder behind a real sniffer reading a capture file: query events
// leave the capture thread (and the workers) in batches, and that changes
// nothing a consumer sees: every exchange arrives once, in order on its
// connection, in every capture mode. A consumer that never reads costs
// events, counted, never the capture.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "capgen/synth.h"
#include "es/es_connection_state.h"
#include "query/event.h"
#include "sniffer/sniffer.h"

namespace agent::es {
namespace {

struct Capture {
  std::string path;
  uint64_t exchanges = 0;
};

// A small synthetic capture of keep-alive traffic, written once.
const Capture& SmallCapture() {
  static const Capture c = [] {
    Capture out;
    const char* tmp = std::getenv("TMPDIR");
    out.path = std::string(tmp != nullptr ? tmp : "/tmp") + "/es_events_" +
               std::to_string(::getpid()) + ".pcap";
    capgen::SynthOptions o;
    o.out = out.path;
    o.packets = 6000;
    o.connections = 60;
    o.concurrent = 12;
    capgen::SynthStats st;
    std::string error;
    if (!capgen::WriteSynthetic(o, &st, &error)) ADD_FAILURE() << error;
    out.exchanges = st.exchanges;
    return out;
  }();
  return c;
}

// Runs a file sniffer with query decoding on over the capture.
void RunFile(QueryEventChan& events, sniffer::CapSyncMode mode) {
  sniffer::SnifferOptions so;
  so.sync_mode = mode;
  so.worker_threads = 2;
  so.factory = NewEsHandlerFactory(&events, true);
  auto s =
      sniffer::TcpConnectionSniffer::NewTcpDumpSniffer(SmallCapture().path, "10.0.0.5:9200", so);
  ASSERT_TRUE(s.ok()) << s.status();
  (*s)->Run(1000);
  ASSERT_TRUE((*s)->CaptureStatus().ok()) << (*s)->CaptureStatus();
}

class CaptureFileEventsTest : public ::testing::TestWithParam<sniffer::CapSyncMode> {
 protected:
  static void TearDownTestSuite() { std::remove(SmallCapture().path.c_str()); }
};

TEST_P(CaptureFileEventsTest, EveryExchangeArrivesOnceInOrderOnItsConnection) {
  const uint64_t n = SmallCapture().exchanges;
  ASSERT_GT(n, 100u);
  // Room for every event, and nobody reads during the run.
  QueryEventChan events(n + 16);
  const DecoderTotals before = GetDecoderTotals();
  RunFile(events, GetParam());
  const DecoderTotals after = GetDecoderTotals();

  std::vector<std::shared_ptr<const query::QueryEvent>> got;
  events.TryRecvBatch(&got, n + 16);
  EXPECT_EQ(got.size(), n);
  EXPECT_EQ(after.events - before.events, n);
  EXPECT_EQ(after.dropped_events, before.dropped_events);
  std::map<std::string, core::WallTime, std::less<>> last;
  for (const auto& e : got) {
    ASSERT_FALSE(e->ConnectionId().empty());
    auto [it, fresh] = last.try_emplace(std::string(e->ConnectionId()), e->Timestamp());
    if (!fresh) {
      EXPECT_GE(e->Timestamp(), it->second) << "connection " << e->ConnectionId();
      it->second = e->Timestamp();
    }
  }
  EXPECT_EQ(last.size(), 60u);
}

INSTANTIATE_TEST_SUITE_P(Modes, CaptureFileEventsTest,
                         ::testing::Values(sniffer::CapSync, sniffer::CapAsync, sniffer::CapAuto),
                         [](const auto& info) { return std::string(CapSyncModeName(info.param)); });

// Nobody reads the query events (their consumer is stuck): the capture
// still reaches the end of the file; what did not fit is dropped and
// counted.
TEST(CaptureFileStuckConsumerTest, CaptureEndsAndTheRestIsCounted) {
  const uint64_t n = SmallCapture().exchanges;
  QueryEventChan events(8);
  const DecoderTotals before = GetDecoderTotals();
  RunFile(events, sniffer::CapSync);
  const DecoderTotals after = GetDecoderTotals();
  EXPECT_EQ(events.Len(), 8u);
  EXPECT_EQ(after.events - before.events, n);
  EXPECT_EQ(after.dropped_events - before.dropped_events, n - 8);
}

}  // namespace
}  // namespace agent::es
