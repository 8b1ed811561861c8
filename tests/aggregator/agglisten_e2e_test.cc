// Runs the real agglisten tool against the real senders.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <map>
#include <nlohmann/json.hpp>

#include "aggregator/test_util.h"
#include "aggregator/uri.h"

namespace agent::aggregator {
namespace {

using namespace testutil;
using ::testing::HasSubstr;

#ifdef AGGLISTEN_PATH

// Each test starts its own agglisten child, waits for its "listening" lines, sends to it through
// Run or a raw client, then checks what it prints. The helpers use child_ without a check, so
// Start must come first, and WaitListening before sending, as the socket may not exist earlier.
class AgglistenTest : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> args) {
    args.insert(args.begin(), AGGLISTEN_PATH);
    child_ = std::make_unique<Child>(args);
    ASSERT_TRUE(child_->ok());
  }
  // Reads the "listening" lines; returns the UDP address when there is one.
  std::string WaitListening(int lines) {
    std::string udp;
    for (int i = 0; i < lines; ++i) {
      auto l = child_->ErrLine();
      EXPECT_TRUE(l.has_value());
      // ASSERT macros cannot be used in a function that returns a value, so a missing line is
      // recorded as a failure and the loop is left by hand.
      if (!l) break;
      EXPECT_THAT(*l, HasSubstr("agglisten: listening on "));
      const std::string key = "listening on udp ";
      if (size_t p = l->find(key); p != std::string::npos) udp = l->substr(p + key.size());
    }
    return udp;
  }
  // Reads JSON lines until n observations have been seen, keyed by name.
  std::map<std::string, nlohmann::json> ReadObservations(size_t n) {
    std::map<std::string, nlohmann::json> got;
    // The map's size counts distinct names: a repeated name overwrites its entry and brings the
    // loop no closer to n. Tests must ask for the number of different names they sent, counter
    // included.
    while (got.size() < n) {
      auto l = child_->OutLine();
      EXPECT_TRUE(l.has_value()) << "got " << got.size() << " of " << n;
      if (!l) break;
      nlohmann::json j = nlohmann::json::parse(*l);
      got[j["name"].get<std::string>()] = j;
    }
    return got;
  }
  void StopCleanly() {
    int status = child_->Stop(SIGTERM);
    ASSERT_NE(status, -1) << "agglisten did not end on SIGTERM";
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }

  void Run(const std::vector<std::string>& uris, bool binary, const std::string& agent,
           std::vector<core::Sample> samples_in) {
    // The channel is filled and closed before the sender starts, so the sender can drain it and
    // return on the test's own thread. Nobody receives during the filling, so samples_in must not
    // exceed the capacity of 400.
    core::Chan<core::Sample> samples(400);
    for (auto& s : samples_in) samples.Send(std::move(s));
    samples.Close();
    SendToAggregator(uris, binary, agent, &samples, nullptr);
  }

  std::unique_ptr<Child> child_;
};

core::Sample Sample(uint64_t host, core::Ts ts, std::vector<core::Specimen> specimens) {
  core::Sample s;
  s.Host = host;
  s.Timestamp = ts;
  for (const auto& sp : specimens) s.Set(sp.Name, sp.Value, sp.Type);
  return s;
}

TEST_F(AgglistenTest, BinaryRecordsOverTheUnixSocket) {
  TempDir dir;
  const std::string path = dir.File("agg.sock");
  Start({"--unix", path, "--format", "json"});
  WaitListening(1);
  core::Ts now = core::Now();
  Run({path}, true, "tw-es-query",
      {Sample(42, now,
              {{"host.connections.tput", 12, 'd'},
               {"agents.tw_es_query.connections.tracked", 0.5, 'g'}})});
  // Two specimens were sent; the third observation is the metrics-sent counter, added because the
  // agent name is not empty. It reads 2.0, as it does not count itself.
  auto got = ReadObservations(3);
  ASSERT_EQ(got.size(), 3u);
  const auto& j = got["host.connections.tput"];
  EXPECT_EQ(j["host"], 42);
  EXPECT_EQ(j["ts"], now);
  EXPECT_EQ(j["value"], 12.0);
  EXPECT_EQ(j["type"], "d");
  EXPECT_EQ(got["agents.tw_es_query.connections.tracked"]["value"], 0.5);
  EXPECT_EQ(got["agents.tw_es_query.metrics_sent.count"]["value"], 2.0);
  EXPECT_EQ(got["agents.tw_es_query.metrics_sent.count"]["type"], "c");
  StopCleanly();
  struct stat st;
  EXPECT_NE(::stat(path.c_str(), &st), 0) << "socket file left behind";
}

TEST_F(AgglistenTest, PacedBinaryAndTextDatagramsOverUdp) {
  Start({"--udp", "127.0.0.1:0", "--format", "json"});
  // Port 0 lets the kernel choose a free port, so the printed address is how the test learns where
  // to send.
  std::string udp = WaitListening(1);
  ASSERT_FALSE(udp.empty());

  // Many specimens of the current second: paced by the real clock, split
  // into several datagrams, all of which must arrive.
  std::vector<core::Specimen> many;
  for (int i = 0; i < 150; ++i)
    many.push_back({"host.dbs.db" + std::to_string(i) + ".tput", double(i), 'd'});
  Run({udp}, true, "", {Sample(7, core::Now(), many)});
  auto got = ReadObservations(150);
  ASSERT_EQ(got.size(), 150u);
  EXPECT_EQ(got["host.dbs.db149.tput"]["value"], 149.0);
  EXPECT_EQ(got["host.dbs.db149.tput"]["host"], 7);

  // Text lines carry no timestamp, so the 5 is lost, and host 0 is left off the line and read back
  // as 0. The span of 1500 ns travels as "1.5us" and must come back as 1500.
  Run({udp}, false, "", {Sample(0, 5, {{"span", 1500, 't'}, {"level", 0.1, 'g'}})});
  got = ReadObservations(2);
  EXPECT_EQ(got["span"]["value"], 1500.0);
  EXPECT_EQ(got["span"]["type"], "t");
  EXPECT_EQ(got["span"]["host"], 0);
  EXPECT_EQ(got["level"]["value"], 0.1);
  StopCleanly();
}

TEST_F(AgglistenTest, TextFormatAndGarbageReportedNotFatal) {
  Start({"--udp", "127.0.0.1:0", "--format", "text", "--count", "1"});
  std::string udp = WaitListening(1);
  auto c = NewClient("udp", udp);
  ASSERT_TRUE(c.ok());
  (void)(*c)->Write("this is not a line of four");
  auto err = child_->ErrLine();
  ASSERT_TRUE(err.has_value());
  EXPECT_THAT(*err, HasSubstr("agglisten: udp: line 1: text line"));
  (void)(*c)->Write("9 a.b 2.5 g\n");
  auto line = child_->OutLine();
  ASSERT_TRUE(line.has_value());
  // The number after the host is a timestamp put in on the receiving side, since the line sent has
  // none; it varies, so the pattern takes any digits.
  EXPECT_THAT(*line, ::testing::MatchesRegex("9 [0-9]+ a\\.b 2\\.5 g"));
  // --count 1: it ends by itself after the first observation.
  int status = child_->Stop(0);
  ASSERT_NE(status, -1);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(AgglistenTest, BrokenStreamIsDroppedAndListeningGoesOn) {
  TempDir dir;
  const std::string path = dir.File("agg.sock");
  Start({"--unix", path});
  WaitListening(1);
  {
    // A raw peer whose first record claims 5 bytes: the stream cannot be framed.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // Zeroing the struct supplies the terminating NUL that the memcpy of the bare path leaves out.
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.data(), path.size());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    const uint8_t junk[] = {0, 5, 1, 2, 3};
    ASSERT_EQ(::write(fd, junk, sizeof(junk)), 5);
    // Waiting for the message makes sure the tool has met the bad length before the good client
    // connects.
    auto err = child_->ErrLine();
    ASSERT_TRUE(err.has_value());
    EXPECT_THAT(*err, HasSubstr("record length below the 16-byte header"));
    ::close(fd);
  }
  Run({path}, true, "", {Sample(1, 2, {{"still.listening", 1, 'g'}})});
  // No --format was given, so parsing here also relies on JSON being the default output.
  auto got = ReadObservations(1);
  EXPECT_EQ(got.count("still.listening"), 1u);
  StopCleanly();
}

#else
TEST(AgglistenTest, NotBuilt) { GTEST_SKIP() << "agglisten is not part of this build"; }
#endif

}  // namespace
}  // namespace agent::aggregator
