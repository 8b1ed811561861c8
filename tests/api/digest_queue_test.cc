// The digest queue: offering outcomes, the adaptive batches of the sender
// driven tick by tick, failure handling, obfuscation, the final flush, and
// the sender task on a tick channel posting to a local API server.
#include "api/digest_queue.h"

#include <thread>

#include "api/api_server.h"
#include "api/checkin.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace agent::api {
namespace {

using ::agent::testing::LogCapture;
using ::testing::HasSubstr;

Query Q(uint64_t id, std::string digest = "select ?") { return Query{id, 1500000000, "t", digest}; }

struct Api {
  std::vector<size_t> batches;
  std::vector<std::vector<Query>> sent;
  bool fail = false;
  BulkCreateFunc Func() {
    return [this](const std::vector<Query>& l) {
      batches.push_back(l.size());
      sent.push_back(l);
      Result r;
      if (fail)
        r.err = absl::UnavailableError("HTTP Status Code: 502 Bad Gateway [sending 9 bytes]");
      return r;
    };
  }
};

// Both ways of offering (a whole query, or an id and a view of its text)
// give the same outcomes.
TEST(DigestQueue, OfferingOutcomes) {
  for (bool by_view : {false, true}) {
    SCOPED_TRACE(by_view ? "id and view" : "whole query");
    Api api;
    DigestQueue q(2, 100, 0, api.Func(), nullptr, nullptr);
    auto offer = [&](const Query& x) {
      return by_view ? q.QueueQueryDigest(x.Id, x.Digest) : q.QueueQueryDigest(x);
    };
    EXPECT_EQ(offer(Q(0)), kSkipped);
    EXPECT_EQ(offer(Q(5, "")), kSkipped);
    EXPECT_EQ(offer(Q(1)), kQueued);
    EXPECT_EQ(offer(Q(1)), kSkipped);
    EXPECT_EQ(offer(Q(2)), kQueued);
    EXPECT_EQ(offer(Q(3)), kQueueFull);
    EXPECT_EQ(q.String(), "queue[2]:2 lru[100]:{2 1}");
    // Once the sender drained the queue, the turned-away id gets in.
    ASSERT_TRUE(q.SenderTick());
    EXPECT_EQ(api.batches, (std::vector<size_t>{2}));
    EXPECT_EQ(offer(Q(3)), kQueued);
    // Known ids are refreshed: 1 becomes the most recent.
    EXPECT_EQ(offer(Q(1)), kSkipped);
    EXPECT_EQ(q.String(), "queue[2]:1 lru[100]:{1 3 2}");
    // Nothing was ever sent for id 0 or an empty text; texts arrive whole.
    for (const auto& batch : api.sent) {
      for (const Query& x : batch) {
        EXPECT_NE(x.Id, 0u);
        EXPECT_EQ(x.Digest, "select ?");
      }
    }
  }
}

TEST(DigestQueue, BatchesGrowAfterThreeFullOnesWithABacklog) {
  checkin::ResetForTest();
  Api api;
  DigestQueue q(2000, 5000, 0, api.Func(), nullptr, nullptr);
  for (uint64_t id = 1; id <= 1000; ++id) ASSERT_EQ(q.QueueQueryDigest(Q(id)), kQueued);
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(q.SenderTick());
  EXPECT_EQ(api.batches, (std::vector<size_t>{64, 64, 64, 128, 128, 128, 256, 168}));
  // In order, each once.
  uint64_t expect = 1;
  for (const auto& b : api.sent) {
    for (const Query& x : b) EXPECT_EQ(x.Id, expect++);
  }
  // A short batch resets the run of full ones; the limit stays.
  EXPECT_EQ(q.BatchLimitForTest(), 256);
  bool found = false;
  for (const auto& t : checkin::Snapshot().Tasks) {
    if (t.Name == "SendDigestsToAPI") {
      found = true;
      EXPECT_EQ(t.Status, "OK");
    }
  }
  EXPECT_TRUE(found);
}

TEST(DigestQueue, FailuresHalveTheBatchOrDropTheBacklog) {
  LogCapture logs;
  {
    Api api;
    DigestQueue q(500, 5000, 0, api.Func(), nullptr, nullptr);
    for (uint64_t id = 1; id <= 200; ++id) q.QueueQueryDigest(Q(id));
    api.fail = true;
    ASSERT_TRUE(q.SenderTick());
    EXPECT_EQ(q.BatchLimitForTest(), 32);
    EXPECT_EQ(q.PendingForTest(), 200u);  // kept for the next tick
    EXPECT_EQ(logs.Count("error sending 64 digests to the API: HTTP Status Code: 502"), 1);
    EXPECT_EQ(q.QueueQueryDigest(Q(7)), kSkipped);  // still known
    api.fail = false;
    ASSERT_TRUE(q.SenderTick());
    EXPECT_EQ(api.batches.back(), 32u);
    EXPECT_EQ(api.sent.back().front().Id, 1u);
  }
  {
    Api api;
    DigestQueue q(500, 5000, 0, api.Func(), nullptr, nullptr);
    for (uint64_t id = 1; id <= 251; ++id) q.QueueQueryDigest(Q(id));
    api.fail = true;
    ASSERT_TRUE(q.SenderTick());
    EXPECT_EQ(q.PendingForTest(), 0u);
    // Forgotten: offered again, they are queued again.
    EXPECT_EQ(q.QueueQueryDigest(Q(7)), kQueued);
    EXPECT_EQ(q.QueueQueryDigest(Q(251)), kQueued);
    // The limit never drops below 1.
    for (int i = 0; i < 10; ++i) q.SenderTick();
    EXPECT_EQ(q.BatchLimitForTest(), 1);
  }
}

TEST(DigestQueue, ChecksumLevelSendsIdsOnlyAndCloseFlushesAll) {
  Api api;
  DigestQueue q(500, 5000, 2, api.Func(), nullptr, nullptr);
  for (uint64_t id = 1; id <= 300; ++id) q.QueueQueryDigest(Q(id, "select secret"));
  ASSERT_TRUE(q.SenderTick());
  EXPECT_EQ(api.batches.back(), 64u);
  for (const Query& x : api.sent.back()) EXPECT_EQ(x.Digest, "");
  q.Close();
  EXPECT_FALSE(q.SenderTick());
  // Everything left in one request, whatever the batch limit.
  EXPECT_EQ(api.batches.back(), 236u);
  EXPECT_EQ(q.QueueQueryDigest(Q(999)), kQueueFull);
}

// The tick check of the sender's subscription: work only with queries
// waiting or pending, and at close (the last flush).
TEST(DigestQueue, SenderHasWorkOnlyWithQueriesOrAtClose) {
  Api api;
  DigestQueue q(100, 5000, 0, api.Func(), nullptr, nullptr);
  EXPECT_FALSE(q.SenderHasWork());
  q.QueueQueryDigest(Q(1));
  EXPECT_TRUE(q.SenderHasWork());  // queued
  ASSERT_TRUE(q.SenderTick());
  EXPECT_FALSE(q.SenderHasWork());  // sent
  EXPECT_TRUE(q.SenderTick());      // an idle tick changes nothing
  EXPECT_EQ(api.batches.size(), 1u);
  api.fail = true;
  q.QueueQueryDigest(Q(2));
  ASSERT_TRUE(q.SenderTick());
  EXPECT_EQ(q.PendingForTest(), 1u);
  EXPECT_TRUE(q.SenderHasWork());  // kept for the next tick
  api.fail = false;
  ASSERT_TRUE(q.SenderTick());
  EXPECT_FALSE(q.SenderHasWork());
  q.Close();
  EXPECT_TRUE(q.SenderHasWork());  // the last flush
  EXPECT_FALSE(q.SenderTick());
}

TEST(DigestQueue, SenderTaskPostsToTheApi) {
  agent::testing::ApiServer server;
  agent::testing::UseApiServer(server);
  auto client = NewClient("t");
  core::Chan<core::WallTime> ticks(0);
  bool quit = false;
  {
    DigestQueue q(
        500, 5000, 0, [&](const std::vector<Query>& l) { return client->Queries.BulkCreate(l); },
        &ticks, [&] { quit = true; });
    EXPECT_EQ(q.QueueQueryDigest(Q(0xabcdef0123456789ull, "select a")), kQueued);
    ticks.Send(core::WallTime(std::chrono::seconds(1)));  // taken: the sender is running
    for (int i = 0; i < 6000 && server.Count() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(q.QueueQueryDigest(Q(2, "select b")), kQueued);
    q.Close();
    // The last tick: the sender flushes and ends.
    EXPECT_TRUE(ticks.SendFor(core::WallTime(std::chrono::seconds(2)), std::chrono::seconds(10)));
    ticks.Close();
  }
  EXPECT_TRUE(quit);
  auto seen = server.Seen();
  ASSERT_GE(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].path, "/api/v2/queries");
  std::string all;
  for (const auto& s : seen) all += s.body;
  EXPECT_THAT(all, HasSubstr("\"id\":\"12379813738877118345\""));
  EXPECT_THAT(all, HasSubstr("\"digest\":\"select b\""));
  net::SetOsRootsFileForTest("");
}

}  // namespace
}  // namespace agent::api
