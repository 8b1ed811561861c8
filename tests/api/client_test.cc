// The API client against a real local HTTPS server: headers, gzip bodies,
// JSON answers, empty answers, refused redirects, HTTP errors, the payload
// warning, the client time-out, dry run, statistics and the traffic samples.
#include "api/client.h"

#include <atomic>
#include <thread>

#include "api/api_server.h"
#include "api/traffic.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace agent::api {
namespace {

using ::agent::testing::ApiServer;
using ::agent::testing::LogCapture;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// A distinctive value that TearDown can search for in the captured log.
constexpr char kToken[] = "tok-5ecret-value";

// Gives each test its own server, a client pointed at it and a capture of the log. The token check
// in TearDown therefore covers whatever any test here makes the client log, failures included.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent::testing::UseApiServer(server_);
    client_ = NewClient(kToken);
    // The client keeps a plain pointer, so logger_ must outlive its use of it.
    client_->Log = &logger_;
  }
  void TearDown() override {
    // The token never shows in anything the agent writes.
    EXPECT_THAT(logs_.Text(), Not(HasSubstr(kToken)));
    net::SetOsRootsFileForTest("");
  }

  // Members are destroyed in reverse order: the client is released first, then the server stops,
  // and the logger and the capture go last.
  LogCapture logs_;
  log::Logger logger_;
  ApiServer server_;
  std::shared_ptr<Client> client_;
};

TEST_F(ClientTest, HeadersAndGzipJsonBody) {
  AgentStatus st;
  st.Pid = 42;
  st.Version = "1.7.914";
  st.Started = 1500000000;
  st.Sha = "abc123";
  st.Ts = 1500000060;
  // The event text is empty here, yet its key must still appear in the JSON, as the last check on
  // the tasks shows.
  st.Tasks = {{"Pcap", "OK", "", 1500000059}};
  Result r = client_->Agents.CheckIn(7, "tw-es-query", st);
  ASSERT_TRUE(r.ok()) << r.err;
  ASSERT_TRUE(r.response.has_value());
  EXPECT_EQ(r.response->StatusCode, 200);

  auto seen = server_.Seen();
  ASSERT_EQ(seen.size(), 1u);
  const auto& s = seen[0];
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.path, "/api/v2/hosts/7/agents/tw-es-query/checkin");
  EXPECT_EQ(s.headers.at("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(s.headers.at("Accept"), "application/json");
  EXPECT_EQ(s.headers.at("Cache-Control"), "no-cache, no-store");
  EXPECT_EQ(s.headers.at("Pragma"), "no-cache");
  EXPECT_EQ(s.headers.at("User-Agent"), "tw-api-client/v0.2.4");
  EXPECT_EQ(s.headers.at("Content-Type"), "application/json");
  // The server decodes the body but leaves the request's headers as they came, so the encoding can
  // still be checked.
  EXPECT_EQ(s.headers.at("Content-Encoding"), "gzip");
  // The server decoded the gzip body back to our JSON.
  auto j = nlohmann::json::parse(s.body);
  EXPECT_EQ(j["pid"], 42);
  EXPECT_EQ(j["version"], "1.7.914");
  EXPECT_EQ(j["started"], 1500000000u);
  EXPECT_EQ(j["sha"], "abc123");
  EXPECT_EQ(j["tasks"][0]["name"], "Pcap");
  EXPECT_EQ(j["tasks"][0]["status"], "OK");
  EXPECT_TRUE(j["tasks"][0].contains("event"));

  // Without compression: JSON and a line feed, counted as sent.
  client_->gzipEnabled = false;
  // The check-in above is already counted, so only the difference belongs to the next request.
  Stats before = client_->GetStats();
  // The id is the largest 64-bit value. It travels as a JSON string, since a reader that keeps
  // numbers as doubles is exact only up to 2^53.
  ASSERT_TRUE(
      client_->Queries.BulkCreate({{18446744073709551615ull, 1500000000, "select", "q"}}).ok());
  seen = server_.Seen();
  EXPECT_EQ(seen.back().headers.count("Content-Encoding"), 0u);
  // The text can be compared literally because nlohmann::json writes object keys in sorted order.
  EXPECT_EQ(seen.back().body,
            "[{\"created\":1500000000,\"digest\":\"q\",\"id\":\"18446744073709551615\","
            "\"type\":\"select\"}]\n");
  // The byte count is the body with its line feed; the headers are not part of it.
  EXPECT_EQ(client_->GetStats().bytes - before.bytes, seen.back().body.size());
}

TEST_F(ClientTest, RecordsAndTheirOmittedKeys) {
  Event e;
  e.Start = 1;
  e.UUID = "u";
  e.Host = 7;
  e.Type = "Agent Startup";
  // Larger than a signed 64-bit integer can hold, so a signed conversion on the way would show up
  // in the string below.
  e.Digest = 12345678901234567890ull;
  ASSERT_TRUE(client_->Events.Create(e).ok());
  auto j = nlohmann::json::parse(server_.Seen().back().body);
  EXPECT_EQ(server_.Seen().back().path, "/api/v2/events");
  // The group was left unset, and "system" is filled in when the event is written.
  EXPECT_EQ(j["group"], "system");
  EXPECT_EQ(j["digest"], "12345678901234567890");
  // These keys are left out while their fields hold the default value, and appear once the fields
  // are set.
  for (const char* omitted : {"category", "action", "alert", "internal", "resolved"}) {
    EXPECT_FALSE(j.contains(omitted)) << omitted;
  }
  e.Category = "c";
  e.Alert = 3;
  e.Internal = e.Resolved = true;
  e.Group = "g";
  ASSERT_TRUE(client_->Events.Create(e).ok());
  j = nlohmann::json::parse(server_.Seen().back().body);
  EXPECT_EQ(j["group"], "g");
  EXPECT_EQ(j["alert"], 3);
  EXPECT_EQ(j["internal"], true);

  ASSERT_TRUE(client_->Agents
                  .ReportConfig(7, "tw-es-query",
                                {{"host-id", {"7", "", false}}, {"api-token", {"x", "env", true}}})
                  .ok());
  auto seen = server_.Seen().back();
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.path, "/api/v2/hosts/7/agents/tw-es-query/config/current");
  EXPECT_EQ(seen.query, "version=1");
  j = nlohmann::json::parse(seen.body);
  // Comparing the whole object also proves that the empty second field and the false flag are left
  // out.
  EXPECT_EQ(j["Elems"]["host-id"], nlohmann::json({{"value", "7"}}));
  EXPECT_EQ(j["Elems"]["api-token"]["sensitive"], true);

  std::vector<AgentFeature> fs = {
      {"Query Metrics", "On-host query metrics", "Ok", "info", "", {}, 5},
      {"Query Samples", "Query samples", "Ok", "info", "", {{"a", "b"}}, 6}};
  ASSERT_TRUE(client_->Agents.PublishFeatures(7, "tw-es-query", fs).ok());
  j = nlohmann::json::parse(server_.Seen().back().body);
  // An empty attribute map drops its key, while an empty "extra" is still written.
  EXPECT_FALSE(j[0].contains("attributes"));
  EXPECT_EQ(j[1]["attributes"]["a"], "b");
  EXPECT_EQ(j[1]["extra"], "");

  // A profile: its bytes as one base64 JSON string, gzip-compressed.
  ASSERT_TRUE(
      client_->Agents.SendProfile(7, "tw-es-query", "cpu", std::string("\x00\x01\xff", 3)).ok());
  seen = server_.Seen().back();
  EXPECT_EQ(seen.path, "/api/v2/hosts/7/agents/tw-es-query/profiles/cpu");
  EXPECT_EQ(seen.headers.at("Content-Encoding"), "gzip");
  // The bytes 00 01 ff regroup into the 6-bit values 0, 0, 7 and 63, which base64 writes as A, A,
  // H and /. Three bytes need no padding. The string above is built with an explicit length
  // because it begins with a zero byte, and unlike the plain body, the compressed one carries no
  // line feed.
  EXPECT_EQ(seen.body, "\"AAH/\"");
}

TEST_F(ClientTest, ConfigAnswers) {
  std::map<std::string, std::string> cfg;
  server_.SetHandler([](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"max-conn\":\"100\",\"log-level\":\"6\"}", "application/json");
  });
  Result r = client_->Agents.GetConfig(7, "tw-es-query", &cfg);
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(cfg, (std::map<std::string, std::string>{{"max-conn", "100"}, {"log-level", "6"}}));
  // A GET with an empty JSON object as its (compressed) body; this server
  // does not read GET bodies, so only the headers show it.
  EXPECT_EQ(server_.Seen().back().method, "GET");
  EXPECT_EQ(server_.Seen().back().headers.at("Content-Encoding"), "gzip");
  // The expected length comes from compressing the same two characters with Gzip at level -1,
  // zlib's default, so a client that compressed at another level could fail here.
  EXPECT_EQ(server_.Seen().back().headers.at("Content-Length"),
            std::to_string(Gzip("{}", -1)->size()));

  // 204 without a body: nothing decoded, no error, no warning.
  server_.SetHandler([](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  // Cleared so that entries from the first answer cannot hide or mimic a decoded one.
  cfg.clear();
  r = client_->Agents.GetConfig(7, "tw-es-query", &cfg);
  EXPECT_TRUE(r.ok()) << r.err;
  EXPECT_TRUE(cfg.empty());
  EXPECT_EQ(r.response->StatusCode, 204);

  // Each of these arrives with status 200 but does not decode into a map of strings: a number as a
  // value, an array at the top, and an object that is cut off.
  struct Bad {
    const char* body;
    const char* err;
  } bad[] = {
      {"{\"max-conn\":100}",
       "json: cannot unmarshal number into a string value (key \"max-conn\")"},
      {"[1]", "json: cannot unmarshal array into an object of strings"},
      {"{\"a\":", "parse error"},
  };
  for (const Bad& b : bad) {
    // Copied into the handler by value, because the handler runs on a server thread and stays
    // installed after this iteration ends.
    std::string body = b.body;
    server_.SetHandler([body](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/json");
    });
    r = client_->Agents.GetConfig(7, "tw-es-query", &cfg);
    ASSERT_FALSE(r.ok()) << b.body;
    EXPECT_THAT(std::string(r.err.message()), HasSubstr(b.err));
  }
  // Covers the whole test: neither the decoded answers, the 204 nor the failed decodes may trigger
  // the payload warning.
  EXPECT_EQ(logs_.Count("unexpected payload"), 0);
}

TEST_F(ClientTest, HttpFailures) {
  // Check-ins are redirected and everything else gets a 500, so one handler serves both halves of
  // the test.
  server_.SetHandler([](const httplib::Request& req, httplib::Response& res) {
    if (req.path.find("checkin") != std::string::npos) {
      res.set_redirect("https://elsewhere.example/");
    } else {
      res.status = 500;
      res.set_content("server trouble with Bearer tokens", "text/plain");
    }
  });
  Result r = client_->Agents.CheckIn(7, "tw-es-query", AgentStatus{});
  ASSERT_FALSE(r.ok());
  // The redirect comes back as an error of the call, and its target is never contacted.
  EXPECT_THAT(std::string(r.err.message()), HasSubstr("api-client does not follow HTTP redirects"));

  // Turned off so that the size in the error text is that of the plain JSON, which the test can
  // rebuild with its line feed.
  client_->gzipEnabled = false;
  r = client_->Queries.BulkCreate({{1, 2, "t", "d"}});
  ASSERT_FALSE(r.ok());
  std::string body = nlohmann::json(std::vector<Query>{{1, 2, "t", "d"}}).dump() + "\n";
  EXPECT_EQ(r.err.message(), "HTTP Status Code: 500 Internal Server Error [sending " +
                                 std::to_string(body.size()) + " bytes]");
  // The response is filled in even when the call fails, so a caller can still read the status
  // code.
  ASSERT_TRUE(r.response.has_value());
  EXPECT_EQ(r.response->StatusCode, 500);
  // An error's body is never logged.
  EXPECT_EQ(logs_.Count("unexpected payload"), 0);
  EXPECT_EQ(logs_.Count("server trouble"), 0);

  // Nobody listening.
  int port = agent::testing::FreePort();
  // The base URL is shared by the process and read again for later requests, so the existing
  // client moves to the new port. SetUp points it back for the next test.
  SetBaseURL("https://127.0.0.1:" + std::to_string(port) + "/api");
  r = client_->Agents.CheckIn(7, "tw-es-query", AgentStatus{});
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(std::string(r.err.message()), HasSubstr("connection refused"));
  EXPECT_THAT(std::string(r.err.message()), Not(HasSubstr(kToken)));
}

TEST_F(ClientTest, UnexpectedPayloadIsLoggedOnceCutAndCleaned) {
  // Eight bytes: two letters, two control bytes, a quoted q and a backslash. The padding brings
  // the total to 120.
  std::string payload = "ok\x01\x02\"q\"\\";
  payload += std::string(120 - payload.size(), 'x');
  server_.SetHandler([payload](const httplib::Request&, httplib::Response& res) {
    res.set_content(payload, "text/plain");
  });
  // A body the caller did not ask for does not fail the call; it only causes the warning.
  ASSERT_TRUE(client_->Agents.CheckIn(7, "tw-es-query", AgentStatus{}).ok());
  EXPECT_EQ(logs_.Count("unexpected payload"), 1);
  // The brackets give the full length of 120, but only the first 50 bytes are shown: the 8 above
  // and 42 times x. Control bytes become dots. The cut counts raw bytes, since the added escape
  // characters do not shorten the run of x.
  EXPECT_THAT(logs_.Text(),
              HasSubstr("POST /hosts/7/agents/tw-es-query/checkin unexpected payload[120] "
                        "\"ok..\\\"q\\\"\\\\" +
                        std::string(50 - 8, 'x') + "\""));
}

TEST_F(ClientTest, ClientTimeOutIsASetting) {
  // The answer comes only when the test lets it go (or after a minute), so a
  // request that returns early was cut by the client's time-out.
  auto release = std::make_shared<std::atomic<bool>>(false);
  // The flag is held by a shared pointer because the handler can still be running after the client
  // has given up.
  server_.SetHandler([release](const httplib::Request&, httplib::Response& res) {
    for (int i = 0; i < 6000 && !*release; ++i) std::this_thread::sleep_for(10ms);
    res.set_content("{}", "application/json");
  });
  // The default, checked before the test shortens it.
  EXPECT_EQ(client_->http.timeout(), 60s);
  client_->http.set_timeout(300ms);
  std::map<std::string, std::string> cfg;
  auto start = std::chrono::steady_clock::now();
  Result r = client_->Agents.GetConfig(7, "tw-es-query", &cfg);
  ASSERT_FALSE(r.ok());
  // Far above the 300 ms setting to allow for a slow machine, and well below the minute the
  // handler would otherwise wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  // Lets the handler return now instead of sleeping out its minute while the server is being
  // stopped.
  release->store(true);
  EXPECT_THAT(std::string(r.err.message()), HasSubstr("client time-out of 300ms exceeded"));
  EXPECT_EQ(
      logs_.Count("Cancelling request with uri \"/api/v2/hosts/7/agents/tw-es-query/config\""), 1);
}

// Tasks share one client: requests at once from several threads, each
// counted once.
TEST_F(ClientTest, ConcurrentCallsShareTheClient) {
  constexpr int kThreads = 4, kCalls = 5;
  std::vector<std::thread> threads;
  // Atomic because every thread may add to it.
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        // Even threads check in and odd ones send a query, so different calls overlap on one
        // client. The ids are distinct and never zero: thread 1 sends 101 to 105, thread 3 sends
        // 301 to 305.
        Result r = t % 2 == 0
                       ? client_->Agents.CheckIn(7, "n", AgentStatus{})
                       : client_->Queries.BulkCreate({{uint64_t(t * 100 + i + 1), 1, "t", "d"}});
        if (!r.ok()) ++failures;
      }
    });
  }
  // Joined before the counts are read, so all 4 * 5 = 20 requests have finished.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(client_->GetStats().requests, uint64_t(kThreads * kCalls));
  EXPECT_EQ(server_.Count(), size_t(kThreads * kCalls));
}

TEST_F(ClientTest, DryRunMutesWritesOnly) {
  client_->readOnly = true;
  // In read-only mode the client makes up a 200 answer itself, so callers carry on as if the write
  // had worked while the server sees nothing.
  Result r = client_->Queries.BulkCreate({{1, 2, "t", "d"}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.response->StatusCode, 200);
  EXPECT_EQ(r.response->Status, "200 OK");
  EXPECT_EQ(server_.Count(), 0u);
  std::map<std::string, std::string> cfg;
  EXPECT_TRUE(client_->Agents.GetConfig(7, "tw-es-query", &cfg).ok());
  EXPECT_EQ(server_.Count(), 1u);
  // The muted write is not counted; only the GET is.
  EXPECT_EQ(client_->GetStats().requests, 1u);
}

TEST_F(ClientTest, StatisticsBySegmentAndTrafficSamples) {
  ASSERT_TRUE(client_->Agents.CheckIn(7, "n", AgentStatus{}).ok());
  ASSERT_TRUE(client_->Events.Create(Event{}).ok());
  ASSERT_TRUE(client_->Queries.BulkCreate({{1, 2, "t", "d"}}).ok());
  // The path has no leading slash, so it yields no segment and its bytes are filed under "_".
  ASSERT_TRUE(client_->makeRequest("POST", "odd", nullptr, nlohmann::json::object(), nullptr).ok());
  Stats s = client_->GetStats();
  EXPECT_EQ(s.requests, 4u);
  for (const char* seg : {"hosts", "events", "queries", "_"}) {
    EXPECT_GT(s.bytes_by_segment[seg], 0u) << seg;
  }
  EXPECT_EQ(PathSegment("/hosts/1/x"), "hosts");
  // An empty first segment also falls under "_", and a query string is cut off before the name is
  // taken.
  EXPECT_EQ(PathSegment("//x"), "_");
  EXPECT_EQ(PathSegment("/queries?x=1"), "queries");

  // The process-wide sums include this client.
  Stats all = GetStats();
  // Clients of other tests in the same process may have added to the sums, so only a lower bound
  // holds.
  EXPECT_GE(all.requests, s.requests);

  TrafficSampler sampler(7, "tw-es-query");
  // The sampler has seen nothing before, so the increase on this first tick equals the total.
  core::Sample first = sampler.OnTick(100, s);
  EXPECT_EQ(first.Host, 7u);
  EXPECT_EQ(first.Timestamp, 100u);
  const std::string p = "agents." + core::ScrubMetricNameComponent("tw-es-query") + ".api.";
  // Points under the agent's own name have type d and carry the running total. Those under "all"
  // have type c and carry the increase since the last tick: 4 - 0 = 4 now, and 4 - 4 = 0 on the
  // second tick, when the point is left out.
  EXPECT_EQ(first.Points.at(p + "total.req_count").Value, 4);
  EXPECT_EQ(first.Points.at(p + "total.req_count").Type, 'd');
  EXPECT_EQ(first.Points.at(p + "total.bytes_sent").Value, static_cast<double>(s.bytes));
  EXPECT_EQ(first.Points.at("agents.all.api.total.req_count").Value, 4);
  EXPECT_EQ(first.Points.at("agents.all.api.total.req_count").Type, 'c');
  EXPECT_EQ(first.Points.at(p + "hosts.bytes_sent").Type, 'd');
  // Segment names are scrubbed too, so the expected key is built with the same function.
  EXPECT_EQ(first.Points.count(p + core::ScrubMetricNameComponent("_") + ".bytes_sent"), 1u);
  // Nothing new: no amounts, totals stay.
  core::Sample second = sampler.OnTick(101, s);
  EXPECT_EQ(second.Points.count("agents.all.api.total.req_count"), 0u);
  EXPECT_EQ(second.Points.count("agents.all.api.total.bytes_sent"), 0u);
  EXPECT_EQ(second.Points.at(p + "total.req_count").Value, 4);

  // The task: one sample per tick until the ticks end.
  core::Chan<core::Sample> samples(4);
  // Both channels have room to spare, so the tick can be sent up front and GetApiTraffic can run
  // on this thread without blocking on its sample. Closing the ticks makes it return.
  core::Chan<core::WallTime> ticks(2);
  ticks.Send(core::WallTime(std::chrono::seconds(200)));
  ticks.Close();
  GetApiTraffic(samples, 7, "tw-es-query", ticks, nullptr, [&] { return s; });
  auto got = samples.TryRecv(&first);
  EXPECT_EQ(got, core::RecvStatus::kValue);
  EXPECT_EQ(first.Timestamp, 200u);
}

}  // namespace
}  // namespace agent::api
