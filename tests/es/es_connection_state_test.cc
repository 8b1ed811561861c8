// The Elasticsearch decoder: what it remembers, what it logs, what it answers.
#include "es/es_connection_state.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "capture/packet.h"
#include "log/log.h"
#include "sniffer/stream.h"

namespace agent::es {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;

class Lines : public log::Output {
 public:
  explicit Lines(std::vector<std::string>* out) : out_(out) {}
  absl::Status Write(std::string_view b) override {
    std::string s(b);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    out_->push_back(s);
    return absl::OkStatus();
  }

 private:
  std::vector<std::string>* out_;
};

class EsConnectionStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_level_ = log::Level();
    log::SetLevel(log::DEBUG);
    old_ = log::SetOutput(std::make_unique<Lines>(&lines_));
  }
  void TearDown() override {
    log::SetOutput(std::move(old_));
    log::SetLevel(old_level_);
  }

  // A one-packet stream from 10.0.0.1:port (request) or to it (response).
  sniffer::tcpStream Stream(uint16_t port, const std::string& payload) {
    auto p = std::make_shared<capture::TcpPacket>();
    p->SrcAddr0 = 0x0100000a;
    p->DstAddr0 = 0x0100007f;
    p->Source = port;
    p->Dest = 9200;
    p->Seq = 100;
    p->Payload = {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()};
    p->Save();
    sniffer::tcpStream s;
    s.packets.push_back(p);
    return s;
  }

  std::vector<std::string> lines_;
  std::unique_ptr<log::Output> old_;
  int old_level_ = log::INFO;
};

TEST_F(EsConnectionStateTest, LogsEachCallAndAlwaysAnswersDone) {
  EsConnectionState es;
  sniffer::tcpStream req = Stream(40000, "GET /_search");
  sniffer::tcpStream rsp = Stream(40000, "HTTP/1.1 200 OK");
  core::WallTime t1(std::chrono::seconds(1700000000));
  core::WallTime t2 = t1 + std::chrono::milliseconds(3);

  sniffer::TcpReader r1(&req);
  EXPECT_EQ(es.OnRequest(t1, &r1), sniffer::DecoderDone);
  sniffer::TcpReader r2(&rsp);
  EXPECT_EQ(es.OnResponse(t2, &r2), sniffer::DecoderDone);
  EXPECT_EQ(es.OnRequest(core::WallTime{}, nullptr), sniffer::DecoderDone);
  EXPECT_EQ(es.OnResponse(core::WallTime{}, nullptr), sniffer::DecoderDone);
  es.OnReset();
  es.OnClear();

  EXPECT_EQ(es.origin(), "10.0.0.1:40000");
  EXPECT_EQ(es.state(), RESET);
  EXPECT_EQ(es.on_request_ts(), t1);
  EXPECT_EQ(es.on_response_ts(), t2);
  EXPECT_TRUE(es.req_offset().AtStart());
  EXPECT_TRUE(es.rsp_offset().AtStart());
  ASSERT_EQ(lines_.size(), 6u);
  EXPECT_THAT(lines_[0],
              EndsWith("{10.0.0.1:40000} #### OnRequest state 0 ofs={0 0} INIT->RESET reader=true"));
  EXPECT_THAT(lines_[1], EndsWith("{10.0.0.1:40000} #### OnResponse state 1 ofs={0 0} reader=true"));
  EXPECT_THAT(lines_[2], EndsWith("{10.0.0.1:40000} #### OnRequest state 1 ofs={0 0} reader=false"));
  EXPECT_THAT(lines_[3], EndsWith("$$$$ OnRequest sniffer signals incomplete payload; reset"));
  EXPECT_THAT(lines_[4],
              EndsWith("{10.0.0.1:40000} #### OnResponse state 1 ofs={0 0} reader=false"));
  EXPECT_THAT(lines_[5], EndsWith("$$$$ OnResponse sniffer signals incomplete payload; reset"));
  EXPECT_THAT(lines_[0], HasSubstr("[DEBUG]"));
}

TEST_F(EsConnectionStateTest, ResponseBeforeAnyRequestLeavesOriginEmpty) {
  EsConnectionState es;
  sniffer::tcpStream rsp = Stream(40000, "late response");
  sniffer::TcpReader r(&rsp);
  EXPECT_EQ(es.OnResponse(core::WallTime{}, &r), sniffer::DecoderDone);
  EXPECT_EQ(es.origin(), "");
  EXPECT_EQ(es.state(), INIT);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_THAT(lines_[0], EndsWith("{} #### OnResponse state 0 ofs={0 0} reader=true"));
}

TEST_F(EsConnectionStateTest, OriginKeepsTheFirstClientAndAMissingReaderSetsNothing) {
  EsConnectionState es;
  EXPECT_EQ(es.OnRequest(core::WallTime{}, nullptr), sniffer::DecoderDone);
  EXPECT_EQ(es.origin(), "");  // no reader: no origin yet, but the state moves
  EXPECT_EQ(es.state(), RESET);
  sniffer::tcpStream a = Stream(1111, "a");
  sniffer::tcpStream b = Stream(2222, "b");
  sniffer::TcpReader ra(&a), rb(&b);
  es.OnRequest(core::WallTime{}, &ra);
  es.OnRequest(core::WallTime{}, &rb);
  EXPECT_EQ(es.origin(), "10.0.0.1:1111");
  EXPECT_THAT(lines_[0], EndsWith("{} #### OnRequest state 0 ofs={0 0} INIT->RESET reader=false"));
}

TEST_F(EsConnectionStateTest, NothingIsLoggedOrFormattedBelowDebug) {
  log::SetLevel(log::INFO);
  EsConnectionState es;
  sniffer::tcpStream req = Stream(40000, "GET /");
  sniffer::TcpReader r(&req);
  es.OnRequest(core::WallTime{}, &r);
  es.OnResponse(core::WallTime{}, nullptr);
  EXPECT_TRUE(lines_.empty());
}

TEST(EsHandlerFactoryTest, MakesOneDecoderPerCall) {
  QueryEventChan events(4);
  sniffer::TcpConnectionHandlerFactory f = NewEsHandlerFactory(&events);
  auto a = f();
  auto b = f();
  ASSERT_NE(a, nullptr);
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(dynamic_cast<EsConnectionState*>(a.get())->Events, &events);
  EXPECT_EQ(events.Len(), 0u);
}

}  // namespace
}  // namespace agent::es
