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

// A small synthetic capture of keep-alive traffic (swap_share: of its data
// segments, the share written after the next one of their direction).
Capture WriteCapture(const std::string& name, double swap_share) {
  Capture out;
  const char* tmp = std::getenv("TMPDIR");
  out.path = std::string(tmp != nullptr ? tmp : "/tmp") + "/es_events_" + name + "_" +
             std::to_string(::getpid()) + ".pcap";
  capgen::SynthOptions o;
  o.out = out.path;
  o.packets = 6000;
  o.connections = 60;
  o.concurrent = 12;
  o.swap_share = swap_share;
  capgen::SynthStats st;
  std::string error;
  if (!capgen::WriteSynthetic(o, &st, &error)) ADD_FAILURE() << error;
  out.exchanges = st.exchanges;
  return out;
}

// Written once.
const Capture& SmallCapture() {
  static const Capture c = WriteCapture("ordered", 0);
  return c;
}

// Runs a file sniffer with query decoding on over a capture.
void RunFile(QueryEventChan& events, sniffer::CapSyncMode mode,
             const std::string& path = SmallCapture().path) {
  sniffer::SnifferOptions so;
  so.sync_mode = mode;
  so.worker_threads = 2;
  so.factory = NewEsHandlerFactory(&events, true);
  auto s = sniffer::TcpConnectionSniffer::NewTcpDumpSniffer(path, "10.0.0.5:9200", so);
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

// The same traffic with a fifth of the data segments swapped with the next
// one of their direction, as a capture reordered on the way shows it: every
// exchange decodes as from the ordered capture, nothing counts as lost.
TEST(CaptureFileReorderTest, SwappedSegmentsDecodeAsTheOrderedCapture) {
  const Capture swapped = WriteCapture("swapped", 0.2);
  const uint64_t n = SmallCapture().exchanges;
  ASSERT_EQ(swapped.exchanges, n);
  // Per client (address and port): its events' fields, in order.
  auto decode = [&](const std::string& path, DecoderTotals* delta) {
    QueryEventChan events(n + 16);
    const DecoderTotals before = GetDecoderTotals();
    RunFile(events, sniffer::CapSync, path);
    const DecoderTotals after = GetDecoderTotals();
    delta->gaps = after.gaps - before.gaps;
    delta->skipped_bytes = after.skipped_bytes - before.skipped_bytes;
    delta->reordered = after.reordered - before.reordered;
    std::vector<std::shared_ptr<const query::QueryEvent>> got;
    events.TryRecvBatch(&got, n + 16);
    std::map<std::string, std::vector<std::string>> by_client;
    for (const auto& e : got) {
      by_client[std::string(e->Origin())].push_back(
          std::string(e->Verb()) + " " + std::string(e->Digest()) + " " + std::string(e->Error()) +
          " " + std::to_string(e->ExaminedRows()) + " " + std::to_string(e->Text().size()));
    }
    return std::make_pair(got.size(), by_client);
  };
  DecoderTotals ordered_delta, swapped_delta;
  const auto ordered = decode(SmallCapture().path, &ordered_delta);
  const auto reordered = decode(swapped.path, &swapped_delta);
  std::remove(swapped.path.c_str());
  EXPECT_EQ(ordered.first, n);
  EXPECT_EQ(reordered.first, n);
  EXPECT_EQ(reordered.second, ordered.second);
  EXPECT_GT(swapped_delta.reordered, 0u);
  EXPECT_EQ(swapped_delta.gaps, ordered_delta.gaps);
  EXPECT_EQ(swapped_delta.skipped_bytes, ordered_delta.skipped_bytes);
}

}  // namespace
}  // namespace agent::es
