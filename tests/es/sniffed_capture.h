// Test helpers: TCP segments written to a capture file and read by a real
// sniffer with the Elasticsearch decoder, in the capture mode the test is
// instantiated with; what comes out is the decoded events.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "es/es_connection_state.h"
#include "gtest/gtest.h"
#include "query/event.h"
#include "sniffer/capture_builder.h"
#include "sniffer/sniffer.h"

namespace agent::es::testing {

inline constexpr int64_t kT0 = 1'700'000'000'000'000;
inline constexpr int64_t kMs = 1000;

inline const std::string kAnswerBody = R"({"hits":{"total":{"value":7},"hits":[]}})";

inline std::string Answer() {
  return "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " +
         std::to_string(kAnswerBody.size()) + "\r\n\r\n" + kAnswerBody;
}

// The handshake, from t on.
inline std::vector<sniffer::testing::Segment> Open(sniffer::testing::Conversation& c,
                                                   int64_t t = kT0) {
  return {c.Syn(t), c.SynAck(t + 100), c.ClientAck(t + 200)};
}

struct Decoded {
  std::vector<std::shared_ptr<const query::QueryEvent>> events;
};

class SniffedCaptureTest : public ::testing::TestWithParam<sniffer::CapSyncMode> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/es_sniffed_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  Decoded Run(const std::vector<sniffer::testing::Segment>& segs) {
    const std::string path = dir_ + "/cap" + std::to_string(++files_) + ".pcap";
    EXPECT_TRUE(sniffer::testing::WriteCapture(path, segs));
    QueryEventChan events(256);
    sniffer::SnifferOptions so;
    so.sync_mode = GetParam();
    so.worker_threads = 1;
    so.factory = NewEsHandlerFactory(&events, true);
    auto s = sniffer::TcpConnectionSniffer::NewTcpDumpSniffer(path, "127.0.0.1:9200", so);
    EXPECT_TRUE(s.ok()) << s.status();
    Decoded d;
    if (!s.ok()) return d;
    (*s)->Run(1000);
    s->reset();  // joins the workers of asynchronous connections
    std::shared_ptr<const query::QueryEvent> e;
    while (events.TryRecv(&e) == core::RecvStatus::kValue) d.events.push_back(e);
    return d;
  }

  std::string dir_;
  int files_ = 0;
};

// Names the instances of a SniffedCaptureTest suite by mode.
inline std::string ModeName(const ::testing::TestParamInfo<sniffer::CapSyncMode>& info) {
  return info.param == sniffer::CapSync ? "Sync" : "Async";
}

}  // namespace agent::es::testing
