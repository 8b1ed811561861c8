/*
 * Checks how an aggregator address is picked from a list and how samples then flow to it. The
 * first tests call the chooser directly, with a manual clock so that retries take no real time,
 * and read its verdicts from the returned status and the captured log. The later ones run the
 * whole sender, which probes the addresses first and then drains the sample channel until it is
 * closed. Real loopback and Unix sockets stand at the far end, so the probe and the payload are
 * seen as separate datagrams or connections.
 */
#include "aggregator/uri.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>

#include "aggregator/encoding.h"
#include "aggregator/test_util.h"

namespace agent::aggregator {
namespace {

using namespace testutil;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Retries advance a manual clock instead of sleeping.
struct FakeTime {
  // The options hold a pointer to this clock and a lambda that captures this object, so it must
  // outlive every use of them and stay where it is.
  core::ManualClock clock;
  int sleeps = 0;
  ChooserOptions Options() {
    ChooserOptions o;
    o.clock = &clock;
    o.sleep = [this](std::chrono::nanoseconds d) {
      ++sleeps;
      // Moving the same clock the chooser reads is what lets the retry budget run out.
      clock.Advance(d);
    };
    return o;
  }
};

core::Sample OneSample(uint64_t host, std::string name, double v, char type) {
  core::Sample s;
  s.Host = host;
  s.Timestamp = 1000;  // long past: the packet sender sends it at once
  s.Set(name, v, type);
  return s;
}

TEST(ChooseUriTest, UnusableUrisShareOneRetryBudget) {
  TempDir dir;
  UdpReceiver rx;
  LogCapture logs;
  FakeTime t;
  const std::string none1 = dir.File("none1.sock"), none2 = dir.File("none2.sock");
  auto uri = ChooseAggregatorUri({none1, none2, rx.Address(), "never.tried:1"}, t.Options());
  ASSERT_TRUE(uri.ok()) << uri.status();
  EXPECT_EQ(*uri, rx.Address());
  // Tries every 300 ms until 4 s have passed: 15 tries, 14 waits. The second
  // URI finds the budget spent and gets a single try.
  EXPECT_EQ(t.sleeps, 14);
  // One line per address, however many tries it took.
  EXPECT_EQ(logs.Count("Ignoring aggregator URI " + none1 + ": UnixClient.Write: cannot connect"),
            1u);
  EXPECT_EQ(logs.Count("Ignoring aggregator URI " + none2 + ": UnixClient.Write: cannot connect"),
            1u);
  EXPECT_EQ(logs.Count("Ignoring"), 2u);
  auto probe = rx.Recv();  // the UDP probe is an empty datagram
  // An empty datagram gives an empty vector, while a time-out gives nullopt, so both checks are
  // needed.
  ASSERT_TRUE(probe.has_value());
  EXPECT_TRUE(probe->empty());
}

TEST(ChooseUriTest, DefaultListTriesTheSocketPathForReal) {
  const std::string& first = DefaultAggregatorUris()[0];
  struct stat st;
  // A socket already at this path could accept the probe and change the result.
  if (::stat(first.c_str(), &st) == 0) GTEST_SKIP() << first << " exists on this host";
  LogCapture logs;
  FakeTime t;
  auto uri = ChooseAggregatorUri(DefaultAggregatorUris(), t.Options());
  ASSERT_TRUE(uri.ok());
  // UDP has no handshake, so the probe can be sent even with no receiver on that port.
  EXPECT_EQ(*uri, "127.0.0.1:8034");
  // 13 waits of 300 ms reach 3.9 s, still under 4 s; the 14th reaches 4.2 s and ends the retries.
  EXPECT_EQ(t.sleeps, 14);
  EXPECT_THAT(logs.Text(),
              HasSubstr("Ignoring aggregator URI /var/run/tarnwick/tw-aggregator/ipc.gob: "
                        "UnixClient.Write: cannot connect"));
}

TEST(ChooseUriTest, BadAddressesAreGivenUpWithTheirError) {
  LogCapture logs;
  FakeTime t;
  auto uri = ChooseAggregatorUri({"127.0.0.1", "[::1"}, t.Options());
  EXPECT_FALSE(uri.ok());
  EXPECT_EQ(uri.status().message(), "No valid aggregator URIs");
  EXPECT_THAT(
      logs.Text(),
      HasSubstr("Ignoring aggregator URI 127.0.0.1: address 127.0.0.1: missing port in address"));
  EXPECT_THAT(logs.Text(),
              HasSubstr("Ignoring aggregator URI [::1: address [::1: missing ']' in address"));
}

TEST(SendToAggregatorTest, RunsTheBinarySenderOnTheFirstWorkingUri) {
  TempDir dir;
  const std::string path = dir.File("agg.sock");
  UnixListener srv(path);
  UdpReceiver rx;
  LogCapture logs;
  std::vector<std::string> events;  // written by the sender task, read after it ended
  ChooserOptions o;
  o.start_checkin = [&events](const std::string& name) {
    events.push_back("start " + name);
    return std::function<void()>([&events] { events.push_back("exited"); });
  };
  core::Chan<core::Sample> samples(400);
  core::Chan<bool> done(1);
  {
    // Leaving this block joins the task, which is what makes it correct to read events afterwards.
    LoopRunner run(samples, [&] {
      SendToAggregator({path, rx.Address()}, true, "tw-es-query", &samples, &done, o);
    });
    int probe = srv.Accept();
    ASSERT_GE(probe, 0);
    // End of input as the very first read shows that the probe connects and closes without sending
    // a byte.
    EXPECT_TRUE(srv.SeesEof(probe));
    samples.Send(OneSample(42, "host.connections.tput", 12, 'd'));
    int conn = srv.Accept();
    ASSERT_GE(conn, 0);
    std::vector<core::Observation> obs;
    ASSERT_TRUE(DecodeBinaryRecord(srv.ReadRecord(conn), &obs).ok());
    ASSERT_EQ(obs.size(), 2u);
    // Closing the channel ends the sender loop, which then reports on done.
    samples.Close();
    EXPECT_EQ(done.Recv(), true);
  }
  EXPECT_THAT(events, ElementsAre("start aggregator.SendToAggregator", "exited"));
  EXPECT_THAT(logs.Text(), HasSubstr("Using aggregator URI " + path));
  EXPECT_FALSE(
      rx.Recv(std::chrono::milliseconds(50)).has_value());  // the second URI is never probed
}

TEST(SendToAggregatorTest, RunsTheTextSenderWhenNotBinary) {
  UdpReceiver rx;
  LogCapture logs;
  core::Chan<core::Sample> samples(1);
  // The channel has room for this one sample, so sending and closing before the call lets the
  // sender run to its end on the test's own thread.
  samples.Send(OneSample(0, "host.connections.tput", 0.25, 'g'));
  samples.Close();
  SendToAggregator({rx.Address()}, false, "", &samples, nullptr);
  auto probe = rx.Recv();
  ASSERT_TRUE(probe.has_value());
  EXPECT_TRUE(probe->empty());
  auto d = rx.Recv();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(std::string(d->begin(), d->end()), "host.connections.tput 0.25 g\n");
}

TEST(SendToAggregatorDeathTest, NoValidUriEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  const std::string none = dir.File("none.sock");
  // The message is matched against the child's standard error, so no LogCapture may be alive here
  // to divert the log.
  EXPECT_EXIT(
      {
        FakeTime t;
        core::Chan<core::Sample> samples(1);
        SendToAggregator({"127.0.0.1", none}, true, "", &samples, nullptr, t.Options());
      },
      ::testing::ExitedWithCode(1), "No valid aggregator URIs");
}

}  // namespace
}  // namespace agent::aggregator
