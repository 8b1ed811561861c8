#include "metrics/stats_sampler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api/digest_queue.h"
#include "core/task.h"

namespace agent::metrics {
namespace {

using namespace std::chrono_literals;
using query::QueryEventRecord;
using query::Result;

// A filter that gives every event the same flags; the chain around it is
// the real one.
class FixedFilter : public query::Filter {
 public:
  explicit FixedFilter(uint8_t bits) : bits_(bits) {}
  Result Check(core::WallTime, const query::Event&, Result r) override {
    ++calls;
    return r.With(bits_);
  }
  int calls = 0;

 private:
  uint8_t bits_;
};

struct InternalEvent : QueryEventRecord, query::QueryEventInternal {
  std::map<std::string, std::string> internal;
  std::map<std::string, std::string> Internal() const override { return internal; }
};

std::shared_ptr<QueryEventRecord> Ev(uint64_t id, std::string digest, std::string text = "q") {
  auto e = std::make_shared<QueryEventRecord>();
  e->action = "query";
  e->query_id = id;
  e->digest = std::move(digest);
  e->text = std::move(text);
  e->duration = 3ms;
  e->timestamp = core::WallTime(std::chrono::seconds(1500000000) + 250ms);
  return e;
}

struct TempFile {
  std::string path;
  int fd = -1;
  TempFile() {
    char tmpl[] = "/tmp/querylog_XXXXXX";
    fd = mkstemp(tmpl);
    path = tmpl;
  }
  ~TempFile() {
    ::close(fd);
    ::unlink(path.c_str());
  }
  std::string Read() const {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
};

// Runs SampleStats over the given events to the end of its input and keeps
// everything it produced.
struct SamplerRun {
  std::unique_ptr<api::DigestQueue> queue;
  std::vector<std::vector<api::Query>> sent_batches;
  std::shared_ptr<FixedFilter> filter;
  query::FilterChain chain;
  std::unique_ptr<SampleChan> samples;
  core::Chan<uint8_t> dropped{1000};
  StatsSamplerOptions opts;
  std::vector<uint8_t> states;
  std::vector<std::shared_ptr<const query::QuerySample>> got;

  SamplerRun(uint8_t bits, size_t samples_cap, int queue_size = 100) {
    queue = std::make_unique<api::DigestQueue>(
        queue_size, 1000, 0,
        [this](const std::vector<api::Query>& q) {
          sent_batches.push_back(q);
          return api::Result{};
        },
        nullptr, nullptr);
    filter = std::make_shared<FixedFilter>(bits);
    chain = query::FilterChain({filter});
    if (samples_cap > 0) samples = std::make_unique<SampleChan>(samples_cap);
    opts.host_id = 9;
  }

  void Go(const std::vector<std::shared_ptr<QueryEventRecord>>& events,
          core::CsvWriter* log = nullptr) {
    query::QueryEventChan in(1024);
    for (const auto& e : events) in.Send(e);
    in.Close();
    api::DigestQueue* q = queue.get();
    SampleStats(
        in,
        [q](uint64_t id, std::string_view d) {
          return q->QueueQueryDigest({id, 0, "", std::string(d)});
        },
        log, chain, samples.get(), &dropped, opts);
    dropped.Close();
    while (auto s = dropped.Recv()) states.push_back(*s);
    if (samples) {
      samples->Close();
      while (auto s = samples->Recv()) got.push_back(*s);
    }
  }
};

TEST(StatsSamplerTest, DigestsQueuedNewKnownAndFullAndNewOnesLogged) {
  TempFile file;
  core::CsvWriter log(file.fd, 4096);
  SamplerRun run(0, 0, /*queue_size=*/2);  // no samples channel: digests only
  run.Go({Ev(1, "GET /a"), Ev(1, "GET /a"), Ev(2, "GET /b", "x,\"y\"\nz"), Ev(3, "GET /c"),
          Ev(0, "GET /zero"), Ev(4, "")},
         &log);
  ASSERT_TRUE(log.Flush().ok());
  using namespace query;
  EXPECT_EQ(run.states, (std::vector<uint8_t>{DigestSent, DigestSent, DigestDiscarded}));
  EXPECT_EQ(run.filter->calls, 0) << "no samples channel: the chain never runs";
  // The queue really holds 1 and 2; 3 was refused and is not remembered,
  // so it is offered again once there is room.
  ASSERT_TRUE(run.queue->SenderTick());
  ASSERT_EQ(run.sent_batches.size(), 1u);
  ASSERT_EQ(run.sent_batches[0].size(), 2u);
  EXPECT_EQ(run.sent_batches[0][1].Digest, "GET /b");
  EXPECT_EQ(run.queue->QueueQueryDigest({3, 0, "", "GET /c"}), api::kQueued);

  setenv("TZ", "UTC", 1);
  tzset();
  const std::string ts = "2017-07-14 02:40:00.25 +0000 UTC";
  EXPECT_EQ(file.Read(), ts + ",1,GET /a,q\n" + ts + ",2,GET /b,\"x,\"\"y\"\"\nz\"\n");
}

TEST(StatsSamplerTest, QueryLogTimeForm) {
  setenv("TZ", "UTC", 1);
  tzset();
  const core::WallTime t(std::chrono::seconds(1500000000));
  EXPECT_EQ(QueryLogTime(t), "2017-07-14 02:40:00 +0000 UTC");
  EXPECT_EQ(QueryLogTime(t + 123456789ns), "2017-07-14 02:40:00.123456789 +0000 UTC");
  EXPECT_EQ(QueryLogTime(t + 500ms), "2017-07-14 02:40:00.5 +0000 UTC");
  setenv("TZ", "EST5EDT", 1);
  tzset();
  EXPECT_EQ(QueryLogTime(t), "2017-07-13 22:40:00 -0400 EDT");
  setenv("TZ", "<+0530>-5:30", 1);
  tzset();
  EXPECT_EQ(QueryLogTime(t), "2017-07-14 08:10:00 +0530 +0530");
  setenv("TZ", "UTC", 1);
  tzset();
}

TEST(StatsSamplerTest, SampleCarriesTheEventAndTextsAreCutAtTheirLimit) {
  struct Case {
    const char* name;
    uint8_t bits;
    size_t len;
    size_t want_len;
    bool truncated;
  };
  const Case cases[] = {
      {"ordinary over the limit", Result::kSample, 5000, 4096, true},
      {"ordinary at the limit", Result::kSample, 4096, 4096, false},
      {"important over the limit", Result::kSample | Result::kImportant, 20000, 16384, true},
      {"important under its limit", Result::kSample | Result::kImportant, 5000, 5000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SamplerRun run(c.bits, 10);
    auto e = std::make_shared<InternalEvent>();
    *static_cast<QueryEventRecord*>(e.get()) = *Ev(0xabc, "GET /a", std::string(c.len, 'x'));
    e->database = "idx";
    e->user = "u";
    e->origin = "10.0.0.1:5000";
    e->application_name = "app";
    e->error = "oops";
    e->warnings = 2;
    e->text_empty_reason = "r";
    e->connection_id = "c7";
    e->internal = {{"k", std::string("\0v", 2)}};
    run.Go({e});
    ASSERT_EQ(run.got.size(), 1u);
    const query::QuerySample& s = *run.got[0];
    EXPECT_EQ(s.Text.size(), c.want_len);
    EXPECT_EQ(s.Truncated, c.truncated);
    EXPECT_EQ(s.Query, 0xabcu);
    EXPECT_EQ(s.Database, "idx");
    EXPECT_EQ(s.User, "u");
    EXPECT_EQ(s.Origin, "10.0.0.1:5000");
    EXPECT_EQ(s.ApplicationName, "app");
    EXPECT_EQ(s.Host, 9u);
    EXPECT_EQ(s.Ts, 1500000000u);
    EXPECT_DOUBLE_EQ(s.Latency, 0.003);
    EXPECT_EQ(s.SampleError, "oops");
    EXPECT_EQ(s.SampleWarnings, 2u);
    EXPECT_EQ(s.TextEmptyReason, "r");
    EXPECT_EQ(s.ConnectionId, "c7");
    EXPECT_EQ(s.Internal.at("k"), std::string("\0v", 2));
    EXPECT_TRUE(s.FailedRules.empty());
    EXPECT_FALSE(s.Explain.has_value());
  }
}

TEST(StatsSamplerTest, FilterOutcomesAreReportedInOrder) {
  using namespace query;
  struct Case {
    const char* name;
    uint8_t bits;
    uint64_t id;
    std::vector<uint8_t> want;
    size_t samples;
  };
  const Case cases[] = {
      {"sample", Result::kSample, 5, {DigestSent, SampleSent}, 1},
      {"important audited",
       Result::kSample | Result::kImportant | Result::kAudit,
       5,
       {DigestSent, SampleImportant, SampleAudit, SampleSent},
       1},
      {"audit bit alone is not audited",
       Result::kSample | Result::kAudit,
       5,
       {DigestSent, SampleSent},
       1},
      {"rate limited and dropped",
       Result::kRateLimited | Result::kDrop,
       5,
       {DigestSent, SampleRateLimited, SampleDropped},
       0},
      {"drop wins over sample", Result::kSample | Result::kDrop, 5, {DigestSent, SampleDropped}, 0},
      {"no sample bit", 0, 5, {DigestSent}, 0},
      {"query id 0 is never sampled", Result::kSample, 0, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SamplerRun run(c.bits, 10);
    run.Go({Ev(c.id, "GET /a")});
    EXPECT_EQ(run.states, c.want);
    EXPECT_EQ(run.got.size(), c.samples);
  }
}

TEST(StatsSamplerTest, FullSamplesChannelGivesFailedSendWithoutBlocking) {
  using namespace query;
  SamplerRun run(Result::kSample, 1);
  // The samples channel holds one; nobody reads it while the sampler runs,
  // so a blocking send would never return.
  run.Go({Ev(1, ""), Ev(2, ""), Ev(3, "")});
  EXPECT_EQ(run.states, (std::vector<uint8_t>{SampleSent, SampleFailedSend, SampleFailedSend}));
  ASSERT_EQ(run.got.size(), 1u);
  EXPECT_EQ(run.got[0]->Query, 1u);
}

TEST(StatsSamplerTest, DryRunQueuesNoDigestAndLogsNothingButStillSamples) {
  using namespace query;
  TempFile file;
  core::CsvWriter log(file.fd, 4096);
  SamplerRun run(Result::kSample, 10);
  run.opts.dry_run = true;
  auto black = Ev(3, "GET /b");
  black->blacklisted = true;
  run.Go({Ev(1, "GET /a"), Ev(2, "GET /a"), black}, &log);
  ASSERT_TRUE(log.Flush().ok());
  EXPECT_EQ(run.states, (std::vector<uint8_t>{SampleSent, SampleSent}));
  EXPECT_EQ(run.got.size(), 2u);
  EXPECT_EQ(file.Read(), "");
  EXPECT_EQ(run.queue->QueueQueryDigest({1, 0, "", "GET /a"}), api::kQueued)
      << "nothing was queued in dry-run";
  EXPECT_EQ(run.filter->calls, 2) << "blacklisted events are ignored entirely";
}

}  // namespace
}  // namespace agent::metrics
