/*
 * Checks a latency histogram and the per-second metrics built from query events. A test passes
 * events to OnEvent, calls OnTick to take the sample of that second, and compares points by name;
 * OnMinute purges idle families. Time comes from a manual clock and the tick arguments, so seconds
 * and minutes pass without waiting. Whether tags are counted is a process-wide switch that some
 * tests turn off, so tests of the metrics object set it on first. The last two tests run that
 * object inside a task fed through channels.
 */
#include "metrics/family_metrics.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/task.h"
#include "log/log.h"

namespace agent::metrics {
namespace {

using namespace std::chrono_literals;
using query::QueryEventRecord;

// A whole second, so that the tick one second later is stamped 1500000001.
const core::WallTime kStart = core::WallTime(std::chrono::seconds(1500000000));

// A log output that appends each write to a vector it does not own. The vector must outlive it,
// and there is no lock around the append.
class LogCapture : public log::Output {
 public:
  explicit LogCapture(std::vector<std::string>* lines) : lines_(lines) {}
  absl::Status Write(std::string_view b) override {
    lines_->emplace_back(b);
    return absl::OkStatus();
  }

 private:
  std::vector<std::string>* lines_;
};

// Collects log lines for the life of the object.
struct CapturedLog {
  std::vector<std::string> lines;
  // The output that was active before, kept here so that the destructor can put it back.
  std::unique_ptr<log::Output> old;
  explicit CapturedLog(int level = log::DEBUG) {
    log::SetLevel(level);
    old = log::SetOutput(std::make_unique<LogCapture>(&lines));
  }
  ~CapturedLog() {
    // Has to happen while lines still exists, as the LogCapture being replaced points to it. The
    // level then goes to INFO, whatever it was before.
    log::SetOutput(std::move(old));
    log::SetLevel(log::INFO);
  }
  int Count(std::string_view needle) const {
    int n = 0;
    // Adds 1 for a line that contains the text, however often it occurs in that line.
    for (const auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
  }
};

// An event with only an action, an id and a duration. Database, user, origin, verb and tags keep
// their defaults, so it creates a family for its query id and no other; tests fill in what they
// need.
QueryEventRecord QueryEvent(uint64_t id, std::chrono::nanoseconds d) {
  QueryEventRecord e;
  e.action = "query";
  e.query_id = id;
  e.duration = d;
  return e;
}

// Flattens a sample to name and value and drops the types. Indexing the result yields 0 for a
// missing name, so absence has to be tested with count or find.
std::map<std::string, double> Points(const core::Sample& s) {
  std::map<std::string, double> m;
  for (const auto& [name, sp] : s.Points) m[name] = sp.Value;
  return m;
}

// In ascending order of latency, so that an index picks a band in the tests below: kBands[3] is
// above 1 ms and up to 5 ms.
const char* const kBands[13] = {
    "host.totals.queries.latency.band_0000000us_0000100us.count",
    "host.totals.queries.latency.band_0000100us_0000500us.count",
    "host.totals.queries.latency.band_0000500us_0001000us.count",
    "host.totals.queries.latency.band_0001000us_0005000us.count",
    "host.totals.queries.latency.band_0005000us_0010000us.count",
    "host.totals.queries.latency.band_0010000us_0020000us.count",
    "host.totals.queries.latency.band_0020000us_0040000us.count",
    "host.totals.queries.latency.band_0040000us_0080000us.count",
    "host.totals.queries.latency.band_0080000us_0160000us.count",
    "host.totals.queries.latency.band_0160000us_0320000us.count",
    "host.totals.queries.latency.band_0320000us_0640000us.count",
    "host.totals.queries.latency.band_0640000us_1000000us.count",
    "host.totals.queries.latency.band_1000000us_inf.count",
};

TEST(HistogramTest, ThirteenBandsNamedAndFilledByUpperEdge) {
  histogram h = NewLatencyHistogram();
  ASSERT_EQ(h.bands().size(), 13u);
  core::Sample s;
  // A histogram that has counted nothing still writes a point for each band, so the set of names
  // does not depend on traffic.
  h.AddSpecimen(s);
  ASSERT_EQ(s.Points.size(), 13u);
  for (const char* name : kBands) {
    ASSERT_TRUE(s.Points.count(name)) << name;
    EXPECT_EQ(s.Points.at(name).Type, 'c');
  }
  // Edges belong to the band below them; 1 µs and less is not counted.
  for (double x : {1e-6, 0.0, -1.0, 1.0000001e-6, 0.0001, 0.0005, 0.001, 0.002, 1.0, 1.5, 1e9}) {
    // 0.0001 joins 1.0000001e-6 in the first band, 0.0005 and 0.001 close the second and third,
    // 0.002 lies in the fourth, 1.0 closes the twelfth, and 1.5 and 1e9 fall in the open last
    // band. 1e-6, 0 and -1 leave no trace.
    h.Inc(x);
  }
  s = core::Sample();
  h.AddSpecimen(s);
  std::vector<double> got;
  for (const char* name : kBands) got.push_back(s.Points.at(name).Value);
  EXPECT_EQ(got, (std::vector<double>{2, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 1, 2}));
  // Reset clears the counts but keeps the bands, which go on writing zeros.
  h.Reset();
  s = core::Sample();
  h.AddSpecimen(s);
  for (const char* name : kBands) EXPECT_EQ(s.Points.at(name).Value, 0) << name;
}

// One row of the table below. A null setup keeps the default options; want lists points that must
// be present with that value, absent those that must not be there at all. Points in neither list
// are checked only for their type.
struct Case {
  const char* name;
  std::function<void(FamilyMetricsOptions&)> setup;
  std::vector<QueryEventRecord> events;
  std::map<std::string, double> want;
  std::vector<std::string> absent;
};

// One family-metrics instance per row: the events, one tick, then the
// sample's specimens are checked by name.
TEST(FamilyMetricsTest, EdgeCasesGiveExactNamesAndValuesAtNextTick) {
  // The name carries one letter for the action and the id as 16 hex digits, so a query with id
  // 0xab gives q.00000000000000ab.
  const std::string q = "host.queries.q.00000000000000ab";

  QueryEventRecord full = QueryEvent(0xab, 2ms);
  // The outer spaces are trimmed and the run of digits folds to a single ?, giving shop_?.
  full.database = " shop_12 ";
  full.user = "app";
  // The port is dropped and the dots become underscores: 10_0_0_5.
  full.origin = "10.0.0.5:51000";
  full.verb = "SELECT";

  QueryEventRecord v6 = QueryEvent(0xab, 1ms);
  // The brackets and the port go, and the two colons become one underscore: fe80_1.
  v6.origin = "[fe80::1]:3306";

  QueryEventRecord zero = QueryEvent(0xab, 0ns);
  // Without a duration the rows and the error count in the query's own family, but the error does
  // not reach the host totals.
  zero.affected_rows = 3;
  zero.error = "boom";

  QueryEventRecord create = QueryEvent(0xab, 0ns);
  create.action = "create";

  QueryEventRecord lock = QueryEvent(0xab, 3ms);
  // Scrubbed to lock_wait_timeout_: lower case, with the spaces and the exclamation mark as
  // underscores. The query and host families repeat it under the es kind, the database family does
  // not.
  lock.error = "Lock wait timeout!";
  lock.database = "shop";

  QueryEventRecord cursor = QueryEvent(0xab, 5ms);
  // A cursor operation adds its examined rows to the query family without counting as another
  // query.
  cursor.cursor_op = true;
  cursor.examined_rows = 7;

  QueryEventRecord black = QueryEvent(0xab, 5ms);
  black.blacklisted = true;

  QueryEventRecord no_action = QueryEvent(0xab, 5ms);
  no_action.action = "";
  QueryEventRecord x_action = QueryEvent(0xab, 5ms);
  x_action.action = "xyz";
  // The one ordinary event in its row: the totals of 1 come from it, which shows that the three
  // events before it added nothing, not even to the agent's own count.
  QueryEventRecord bare = QueryEvent(0xcd, 5ms);

  QueryEventRecord tagged = QueryEvent(0xab, 1ms);
  // Name and value are both lower-cased, so Env with Prod ends up as env.prod.
  tagged.tags = {{"Env", "Prod"}, {"", "x"}, {"_", "y"}};

  QueryEventRecord explain = QueryEvent(0xab, 1ms);
  // The env pair is there to show that the sampleexplain tag suppresses the tags beside it as
  // well.
  explain.tags = {{"twopts", "sampleexplain"}, {"env", "prod"}};
  explain.warnings = 2;
  explain.slow_query = true;
  explain.error = "bad";
  explain.affected_rows = 4;

  QueryEventRecord flags = QueryEvent(0xab, 4ms);
  // 1500 ns is reported as 1 µs: the fraction is cut off, not rounded.
  flags.lock_time = 1500ns;
  flags.warnings = 2;
  flags.slow_query = flags.no_index = flags.bad_index = true;
  flags.digest_truncated = true;

  // The numbers follow from the events: 2 ms is 2000 µs and lands in kBands[3]. With a subsampling
  // scale of 4 one event of 3 ms counts 4 and adds 4 x 3000 = 12000 µs, while its p99 stays 3000,
  // since a quantile does not grow with the weight.
  const std::vector<Case> cases = {
      {"one event, every family",
       nullptr,
       {full},
       {{q + ".tput", 1},
        {q + ".time_us", 2000},
        {q + ".p99_latency_us", 2000},
        {"host.totals.queries.tput", 1},
        {"host.totals.queries.time_us", 2000},
        {"host.totals.queries.p99_latency_us", 2000},
        {"host.dbs.shop_?.tput", 1},
        {"host.dbs.shop_?.time_us", 2000},
        {"host.dbs.shop_?.p99_latency_us", 2000},
        {"host.users.app.tput", 1},
        {"host.callers.10_0_0_5.tput", 1},
        {"host.verbs.select.tput", 1},
        {"host.verbs.select.p99_latency_us", 2000},
        {kBands[3], 1},
        {kBands[2], 0},
        {kBands[4], 0},
        {"agents.tw_es_query.queries.tput", 1},
        {"host.totals.queries.digest_truncated.tput", 0},
        {"agents.tw_es_query.families_dropped.tput", 0}},
       {"host.dbs.shop_12.tput", q + ".lock_time_us", q + ".errors.tput"}},
      {"digit folding off",
       [](FamilyMetricsOptions& o) { o.digest_metrics = false; },
       {full},
       {{"host.dbs.shop_12.tput", 1}},
       {"host.dbs.shop_?.tput"}},
      {"db, user and caller metrics off",
       [](FamilyMetricsOptions& o) {
         o.disable_db_metrics = o.disable_user_metrics = o.disable_caller_metrics = true;
       },
       {full},
       {{"host.verbs.select.tput", 1}},
       {"host.dbs.shop_?.tput", "host.users.app.tput", "host.callers.10_0_0_5.tput"}},
      {"bracketed IPv6 origin", nullptr, {v6}, {{"host.callers.fe80_1.tput", 1}}, {}},
      {"zero duration is not counted but adds rows, errors and the quantile",
       nullptr,
       {zero},
       {{q + ".affected_rows.tput", 3},
        {q + ".errors.tput", 1},
        {q + ".errors.boom.tput", 1},
        {"agents.tw_es_query.queries.tput", 1},
        {kBands[0], 0}},
       {q + ".tput", q + ".time_us", q + ".p99_latency_us", "host.totals.queries.tput",
        "host.totals.queries.errors.tput"}},
      {"action c is counted even at zero duration",
       nullptr,
       {create},
       {{"host.queries.c.00000000000000ab.tput", 1},
        {"host.queries.c.00000000000000ab.time_us", 0},
        {"host.totals.queries.tput", 1},
        {kBands[0], 0}},
       {"host.queries.c.00000000000000ab.p99_latency_us", q + ".tput"}},
      {"error codes with the kind label",
       nullptr,
       {lock, lock},
       {{q + ".errors.tput", 2},
        {q + ".errors.es.tput", 2},
        {q + ".errors.lock_wait_timeout_.tput", 2},
        {q + ".errors.es.lock_wait_timeout_.tput", 2},
        {"host.totals.queries.errors.es.lock_wait_timeout_.tput", 2},
        {"host.dbs.shop.errors.tput", 2},
        {"host.dbs.shop.errors.lock_wait_timeout_.tput", 2}},
       {"host.dbs.shop.errors.es.tput", "host.dbs.shop.errors.es.lock_wait_timeout_.tput"}},
      {"no kind label, no kind variants",
       [](FamilyMetricsOptions& o) { o.db_kind = ""; },
       {lock},
       {{q + ".errors.tput", 1}, {q + ".errors.lock_wait_timeout_.tput", 1}},
       {q + ".errors..tput", q + ".errors.es.tput"}},
      {"subsampling scale",
       [](FamilyMetricsOptions& o) { o.subsample_scale = 4; },
       {lock},
       {{q + ".tput", 4},
        {q + ".time_us", 12000},
        {q + ".p99_latency_us", 3000},
        {q + ".errors.tput", 4},
        {q + ".errors.lock_wait_timeout_.tput", 4}},
       {}},
      {"exactly 1 µs stays out of the histogram",
       nullptr,
       {QueryEvent(0xab, 1000ns)},
       {{q + ".tput", 1}, {kBands[0], 0}},
       {}},
      {"just over 1 µs enters band 1", nullptr, {QueryEvent(0xab, 1001ns)}, {{kBands[0], 1}}, {}},
      {"cursor operations are not counted",
       nullptr,
       {cursor},
       {{q + ".rows_examined.tput", 7}},
       {q + ".tput", "host.totals.queries.tput"}},
      {"blacklisted, empty and unknown actions add nothing",
       nullptr,
       {black, no_action, x_action, bare},
       {{"host.totals.queries.tput", 1}, {"agents.tw_es_query.queries.tput", 1}},
       {q + ".tput"}},
      {"flags, lock time and truncated digests",
       nullptr,
       {flags},
       {{q + ".lock_time_us", 1},
        {q + ".warnings.tput", 2},
        {q + ".slow.tput", 1},
        {q + ".no_index.tput", 1},
        {q + ".no_good_index.tput", 1},
        {"host.totals.queries.digest_truncated.tput", 1}},
       {q + ".sql_bytes"}},
      {"tags under scrubbed name and value",
       nullptr,
       {tagged},
       {{"host.queries.tagged.env.prod.tput", 1}, {"host.totals.queries.tagged.tput", 1}},
       {"host.queries.tagged.x.tput"}},
      {"sampleexplain tag: rows only, no tags, warnings, flags or errors",
       nullptr,
       {explain},
       {{q + ".tput", 1}, {q + ".affected_rows.tput", 4}},
       {q + ".warnings.tput", q + ".slow.tput", q + ".errors.tput",
        "host.queries.tagged.env.prod.tput", "host.totals.queries.tagged.tput"}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock, status and metrics object are new for each row, but the tag switch belongs to the
    // process and has to be set again.
    SetTagMetrics(true);
    core::ManualClock clock(kStart);
    core::DbStatus db(&clock);
    FamilyMetricsOptions o;
    o.clock = &clock;
    o.db_status = &db;
    // Calling an empty std::function would throw, hence the test for rows without a setup.
    if (c.setup) c.setup(o);
    FamilyMetrics m(o);
    for (const auto& e : c.events) m.OnEvent(e);
    std::optional<core::Sample> s = m.OnTick(kStart + 1s);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->Timestamp, 1500000001u);
    std::map<std::string, double> got = Points(*s);
    for (const auto& [name, v] : c.want) {
      auto it = got.find(name);
      // Looking the name up with find tells a missing point from one that is present at zero.
      if (it == got.end()) {
        ADD_FAILURE() << "missing " << name;
      } else {
        EXPECT_EQ(it->second, v) << name;
      }
    }
    for (const auto& name : c.absent) EXPECT_FALSE(got.count(name)) << name;
    // Runs over each point in the sample, listed in the row or not, so a new point of another type
    // than c fails here until it is named below.
    for (const auto& [name, sp] : s->Points) {
      char want = 'c';
      if (name == "agents.tw_es_query.queries.tput" ||
          name == "host.totals.queries.digest_truncated.tput" ||
          name == "agents.tw_es_query.families_dropped.tput") {
        want = 'd';
      }
      if (name == "agents.tw_es_query.tags.avg_tput") want = 'g';
      EXPECT_EQ(sp.Type, want) << name;
    }
  }
}

TEST(FamilyMetricsTest, FamiliesClearEachSecondAndIdleOnesGoAtTheMinute) {
  SetTagMetrics(true);
  core::ManualClock clock(kStart);
  core::DbStatus db(&clock);
  FamilyMetricsOptions o;
  o.clock = &clock;
  o.db_status = &db;
  FamilyMetrics m(o);
  QueryEventRecord e = QueryEvent(1, 5ms);
  e.database = "shop";
  m.OnEvent(e);
  m.OnEvent(e);
  auto s = m.OnTick(kStart + 1s);
  ASSERT_TRUE(s);
  // Both events carry id 1, so a single family counts 2.
  EXPECT_EQ(Points(*s)["host.queries.q.0000000000000001.tput"], 2);
  // The next second without events: the families are still there but
  // cleared, so they write nothing; the histogram and totals still go out.
  s = m.OnTick(kStart + 2s);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->Points.count("host.queries.q.0000000000000001.tput"));
  // This total is not cleared by a tick: it still shows the 2 events of the first second although
  // the second one had none.
  EXPECT_EQ(Points(*s)["agents.tw_es_query.queries.tput"], 2);
  EXPECT_EQ(s->Points.count(kBands[0]), 1u);
  // One family for query id 1 and one for the database shop. A tick clears their values but leaves
  // them in the tables.
  EXPECT_EQ(m.FamiliesForTest(), 2u);
  m.OnMinute(kStart + 60s);
  EXPECT_EQ(m.FamiliesForTest(), 0u);
  EXPECT_FALSE(m.OnTick(kStart + 61s).has_value()) << "nothing to send outside dry-run";

  o.dry_run = true;
  FamilyMetrics dry(o);
  s = dry.OnTick(kStart + 1s);
  ASSERT_TRUE(s.has_value()) << "dry-run sends every second";
  // 13 histogram bands and three further points, without a single event.
  EXPECT_EQ(s->Points.size(), 13u + 3u);
}

TEST(FamilyMetricsTest, FamilyWithEventsAfterLastTickSurvivesTheMinute) {
  SetTagMetrics(true);
  core::ManualClock clock(kStart);
  FamilyMetricsOptions o;
  o.clock = &clock;
  FamilyMetrics m(o);
  m.OnEvent(QueryEvent(1, 5ms));
  m.OnTick(kStart + 1s);
  // Family 1 was cleared by the tick above. This event comes after it and is still unsent when the
  // minute purges, so dropping its family would lose a count.
  m.OnEvent(QueryEvent(2, 5ms));
  m.OnMinute(kStart + 60s);
  auto s = m.OnTick(kStart + 61s);
  ASSERT_TRUE(s);
  EXPECT_EQ(Points(*s)["host.queries.q.0000000000000002.tput"], 1);
  EXPECT_EQ(m.FamiliesForTest(), 1u);
}

// A flood of distinct keys (literals the decoder could not fold) would grow
// the tables without bound within a minute.
TEST(FamilyMetricsTest, TablesStopGrowingAtTheirCapAndCountTheRest) {
  SetTagMetrics(true);
  CapturedLog log(log::INFO);
  core::ManualClock clock(kStart);
  FamilyMetricsOptions o;
  o.clock = &clock;
  // Small caps, so that ten events overflow them. The keys cap applies to each table by itself:
  // databases stop at 2 while the one user still fits.
  o.caps.query_ids = 3;
  o.caps.keys = 2;
  o.caps.tags = 2;
  FamilyMetrics m(o);
  for (uint64_t i = 1; i <= 10; ++i) {
    QueryEventRecord e = QueryEvent(i, 1ms);
    // Letters rather than digits, since digits would fold to ? and turn the ten names into one
    // family.
    e.database = "db" + std::string(1, static_cast<char>('a' + i));
    e.user = "app";
    e.tags = {{"k", std::string(1, static_cast<char>('a' + i))}};
    m.OnEvent(e);
  }
  // 3 ids + 2 dbs + 1 user + 2 tags.
  EXPECT_EQ(m.FamiliesForTest(), 8u);
  auto s = m.OnTick(kStart + 1s);
  ASSERT_TRUE(s);
  auto p = Points(*s);
  EXPECT_EQ(p["host.totals.queries.tput"], 10) << "everything counts in the host total";
  EXPECT_EQ(p["host.users.app.tput"], 10);
  // Ids 1 to 3 took the places. Later ids are refused; they do not push out an older one.
  EXPECT_EQ(p["host.queries.q.0000000000000003.tput"], 1);
  EXPECT_FALSE(p.count("host.queries.q.0000000000000004.tput"));
  EXPECT_EQ(p["host.totals.queries.tagged.tput"], 2) << "only events that got a tag family";
  // Ten events against caps of 3 ids, 2 databases and 2 tags give 7, 8 and 8 refusals, 23 in all.
  // One event can thus be counted up to three times here.
  EXPECT_EQ(p["agents.tw_es_query.families_dropped.tput"], 7 + 8 + 8);
  EXPECT_EQ(s->Points.at("agents.tw_es_query.families_dropped.tput").Type, 'd');
  EXPECT_EQ(log.Count("family table full"), 1) << "at most one line a minute";

  m.OnMinute(kStart + 60s);
  // The purge emptied the tables, so ids 11 and 12, in hex b and c, both fit.
  m.OnEvent(QueryEvent(11, 1ms));
  m.OnEvent(QueryEvent(12, 1ms));
  s = m.OnTick(kStart + 61s);
  EXPECT_EQ(Points(*s)["host.queries.q.000000000000000c.tput"], 1) << "room again after purge";
  // Id 20 takes the third and last place; 21 to 24 are refused and together lead to one more log
  // line.
  for (uint64_t i = 20; i < 25; ++i) m.OnEvent(QueryEvent(i, 1ms));
  EXPECT_EQ(log.Count("family table full"), 2) << "a new minute may log again";
}

// One event with many new tags: each tag family is still the one counted
// when the event ends, however often the table grew meanwhile.
TEST(FamilyMetricsTest, EveryNewTagOfOneEventCounts) {
  SetTagMetrics(true);
  core::ManualClock clock(kStart);
  FamilyMetricsOptions o;
  o.clock = &clock;
  FamilyMetrics m(o);
  QueryEventRecord e = QueryEvent(1, 2ms);
  // The default tag cap has to admit all 40, or some of the points checked below would be missing.
  for (int i = 0; i < 40; ++i) e.tags.push_back({"t" + std::to_string(i), "v"});
  m.OnEvent(e);
  auto s = m.OnTick(kStart + 1s);
  ASSERT_TRUE(s);
  auto p = Points(*s);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(p["host.queries.tagged.t" + std::to_string(i) + ".v.tput"], 1) << i;
  }
  // An event counts once here, however many tags it carries.
  EXPECT_EQ(p["host.totals.queries.tagged.tput"], 1);
}

// Texts already resolved to a family are remembered: the family must be the
// one the long way finds, also after the minute's purge dropped it (and a
// later event made it anew), and a refused key must still count as dropped
// on every event.
TEST(FamilyMetricsTest, RememberedTextsFollowPurgesAndRefusals) {
  SetTagMetrics(true);
  core::ManualClock clock(kStart);
  FamilyMetricsOptions o;
  o.clock = &clock;
  // One place in each table, so a second caller is refused while the other families still count
  // the event.
  o.caps.keys = 1;
  FamilyMetrics m(o);
  auto event = [](const char* db, const char* origin) {
    QueryEventRecord e = QueryEvent(1, 2ms);
    // The digits of the dates fold, so both database names used below lead to logs_?_?_? and share
    // the single place.
    e.database = db;
    e.origin = origin;
    e.verb = "indices.create";
    e.user = "App";
    e.tags = {{"Env", "Prod"}};
    return e;
  };
  m.OnEvent(event("logs-2026.12.10", "10.0.0.5:5000"));
  m.OnEvent(event("logs-2026.12.11", "10.0.0.5:5001"));
  m.OnEvent(event("logs-2026.12.11", "10.0.0.6:5002"));  // a second caller: refused
  auto s = m.OnTick(kStart + 1s);
  ASSERT_TRUE(s);
  auto p = Points(*s);
  EXPECT_EQ(p["host.dbs.logs_?_?_?.tput"], 3);
  // The first two events differ in the port, which is not part of the name. The third came from
  // another address and was refused, yet it counts in the database, verb, user and tag families.
  EXPECT_EQ(p["host.callers.10_0_0_5.tput"], 2);
  EXPECT_EQ(p["host.verbs.indices_create.tput"], 3);
  EXPECT_EQ(p["host.users.app.tput"], 3);
  EXPECT_EQ(p["host.queries.tagged.env.prod.tput"], 3);

  // An idle second, then the purge drops every family.
  m.OnTick(kStart + 2s);
  m.OnMinute(kStart + 60s);
  EXPECT_EQ(m.FamiliesForTest(), 0u);
  m.OnEvent(event("logs-2026.12.11", "10.0.0.6:5003"));  // now the caller that fits
  m.OnEvent(event("logs-2026.12.10", "10.0.0.5:5004"));  // refused this minute
  m.OnEvent(event("logs-2026.12.10", "10.0.0.5:5005"));
  s = m.OnTick(kStart + 61s);
  ASSERT_TRUE(s);
  p = Points(*s);
  EXPECT_EQ(p["host.dbs.logs_?_?_?.tput"], 3);
  EXPECT_EQ(p["host.callers.10_0_0_6.tput"], 1);
  EXPECT_FALSE(p.count("host.callers.10_0_0_5.tput"));
  EXPECT_EQ(p["host.verbs.indices_create.tput"], 3);
  EXPECT_EQ(p["host.users.app.tput"], 3);
  EXPECT_EQ(p["host.queries.tagged.env.prod.tput"], 3);
  // One refusal before the purge and two after it; the count runs on across both minutes.
  EXPECT_EQ(p["agents.tw_es_query.families_dropped.tput"], 3) << "each refused event counts";
}

// Feeds `per_second` events a second, each with fresh tag values, until the
// tag-rate detector fires (or 20 minutes pass).
struct TagFlood {
  core::ManualClock clock{kStart};
  // Filled by the hook that a test gives to FamilyMetrics. Run stops as soon as this is not empty,
  // so a hook that does not add to it would make Run go to its end.
  std::vector<query::HighRateEvent> events;
  std::vector<std::string> blocked;
  // The sample of the latest tick; after a hit, the one in which the detector fired.
  std::optional<core::Sample> last;

  // n runs on across the seconds, so no value repeats. With distinct_names each tag gets a new
  // name too, otherwise they share the name customer. The clock moves one second before each tick,
  // and the result is false if 1199 ticks pass without a hit.
  bool Run(FamilyMetrics& m, int per_second, bool distinct_names) {
    uint64_t n = 0;
    for (int sec = 1; sec < 1200; ++sec) {
      for (int i = 0; i < per_second; ++i, ++n) {
        QueryEventRecord e = QueryEvent(1, 1ms);
        std::string v = "v" + std::to_string(n);
        e.tags = {{distinct_names ? "name" + std::to_string(n) : std::string("customer"), v}};
        m.OnEvent(e);
      }
      clock.Advance(1s);
      last = m.OnTick(clock.Now());
      if (!events.empty()) return true;
    }
    return false;
  }
};

TEST(FamilyMetricsTest, HighTagRateBlocksTheTagThroughTheHookAndSendsAnEvent) {
  SetTagMetrics(true);
  CapturedLog log(log::INFO);
  TagFlood f;
  FamilyMetricsOptions o;
  o.clock = &f.clock;
  o.host_id = 7;
  FamilyMetrics m(
      o,
      [&](const query::HighRateEvent& e) {
        f.events.push_back(e);
        return absl::OkStatus();
      },
      [&](const std::string& name) { f.blocked.push_back(name); });
  // 120 new values a second pass both hurdles: the rate of 10 and the minimum of 100 tags, below
  // which the detector reports a misfire.
  ASSERT_TRUE(f.Run(m, 120, false));
  ASSERT_EQ(f.events.size(), 1u);
  EXPECT_EQ(f.blocked, std::vector<std::string>{"customer"});
  EXPECT_TRUE(TagMetricsOn()) << "this hook blocks one tag and leaves the rest on";
  const query::HighRateEvent& e = f.events[0];
  EXPECT_EQ(e.type, "High Distinct Tag Rate");
  EXPECT_EQ(e.metric, "agents.tw_es_query.tags.avg_tput");
  EXPECT_EQ(e.level, "info");
  EXPECT_EQ(e.host, 7u);
  // Run returns right after the tick that fired, so the clock still shows the moment the event was
  // made.
  EXPECT_EQ(e.start, core::Now(&f.clock));
  EXPECT_FALSE(e.id.empty());
  EXPECT_EQ(e.message,
            "High distinct tag rate detected for \"customer\". Tag metrics disabled for that "
            "particular tag.");
  EXPECT_EQ(log.Count("tag \"customer\" triggered the Tag Rate detector [120 in 120; 1 tag names], "
                      "blocking"),
            1);
  ASSERT_TRUE(f.last);
  EXPECT_GE(f.last->Points.at("agents.tw_es_query.tags.avg_tput").Value, 10);
  EXPECT_FALSE(f.last->Points.count("host.totals.queries.tagged.tput"))
      << "tags are not reported in the second the detector fires";
}

TEST(FamilyMetricsTest, HighTagRateWithDefaultHookTurnsTagMetricsOffForGood) {
  SetTagMetrics(true);
  CapturedLog log(log::INFO);
  TagFlood f;
  FamilyMetricsOptions o;
  o.clock = &f.clock;
  // Without a third argument the default hook applies, which cannot block a single tag and turns
  // tag metrics off altogether. The failed send is logged and does not prevent that.
  FamilyMetrics m(o, [&](const query::HighRateEvent& e) {
    f.events.push_back(e);
    return absl::InternalError("api down");
  });
  ASSERT_TRUE(f.Run(m, 120, false));
  EXPECT_FALSE(TagMetricsOn());
  EXPECT_EQ(f.events[0].level, "warn");
  EXPECT_EQ(f.events[0].message,
            "High distinct tag rate detected. Tag metrics disabled. Please contact Tarnwick for "
            "support.");
  EXPECT_EQ(log.Count("cannot blacklist individual tags [\"customer\"]; disabling tag metrics"), 1);
  EXPECT_EQ(log.Count("Failed to send high distinct tag rate event [High distinct tag rate "
                      "detected. Tag metrics disabled."),
            1);
  // From now on tags add no families.
  QueryEventRecord e = QueryEvent(1, 1ms);
  e.tags = {{"env", "prod"}};
  m.OnEvent(e);
  // The query itself still gives a sample, so s can be read; only the tag points are missing.
  auto s = m.OnTick(f.clock.Now() + 1s);
  EXPECT_FALSE(s->Points.count("host.queries.tagged.env.prod.tput"));
  EXPECT_FALSE(s->Points.count("agents.tw_es_query.tags.avg_tput"));
  // The switch is shared by the process, so it is put back on for whatever runs next.
  SetTagMetrics(true);
}

TEST(FamilyMetricsTest, HighTagRateOverManyNamesDisablesTagMetrics) {
  SetTagMetrics(true);
  CapturedLog log(log::INFO);
  TagFlood f;
  FamilyMetricsOptions o;
  o.clock = &f.clock;
  FamilyMetrics m(
      o,
      [&](const query::HighRateEvent& e) {
        f.events.push_back(e);
        return absl::OkStatus();
      },
      [&](const std::string& name) { f.blocked.push_back(name); });
  // Each tag has its own name here, so the commonest name covers 1 of 120 tags. Blocking that one
  // would not help, so the block hook is not called and tag metrics go off as a whole.
  ASSERT_TRUE(f.Run(m, 120, true));
  EXPECT_TRUE(f.blocked.empty());
  EXPECT_FALSE(TagMetricsOn());
  EXPECT_EQ(f.events[0].level, "warn");
  EXPECT_EQ(log.Count("too many tag names [120 names for 120 tags, 1 on mode], disabling tag "
                      "metrics"),
            1);
  SetTagMetrics(true);
}

TEST(FamilyMetricsTest, HighTagRateWithFewTagsIsAMisfire) {
  SetTagMetrics(true);
  CapturedLog log(log::INFO);
  FamilyMetricsOptions o;
  core::ManualClock clock(kStart);
  o.clock = &clock;
  int created = 0;
  FamilyMetrics m(o, [&](const query::HighRateEvent&) {
    ++created;
    return absl::OkStatus();
  });
  // 20 new values a second is over the rate of 10 but leaves fewer than
  // 100 tags in the table when the detector fires.
  uint64_t n = 0;
  // Stops at the first misfire line, so the check for exactly one below also fails when none
  // appears within 1199 seconds.
  for (int sec = 1; sec < 1200 && log.Count("tagrate detector misfire") == 0; ++sec) {
    for (int i = 0; i < 20; ++i, ++n) {
      QueryEventRecord e = QueryEvent(1, 1ms);
      e.tags = {{"customer", "v" + std::to_string(n)}};
      m.OnEvent(e);
    }
    clock.Advance(1s);
    m.OnTick(clock.Now());
  }
  EXPECT_EQ(log.Count("tagrate detector misfire: 20 < 100 tags"), 1);
  // A misfire leaves nothing but its log line: no event is created and the tag switch stays on.
  EXPECT_EQ(created, 0);
  EXPECT_TRUE(TagMetricsOn());
}

// The task over a running pipeline: a producer sends events into the
// query-event channel, the task reads it and passes every event on through
// the fan-out to a second reader, ticks are sent by hand. When the input
// closes, the second reader gets the rest and then the end, in dry-run too.
TEST(SampleMetricsTest, PassesEveryEventOnAndClosesTheFanOutWhenItsInputCloses) {
  SetTagMetrics(true);
  for (bool dry : {false, true}) {
    SCOPED_TRACE(dry ? "dry-run" : "normal");
    query::QueryEventChan input(1024);
    query::FanOut fan(1024, /*blocking=*/true);
    std::vector<uint64_t> second;
    // Has to read alongside the sends, because the fan-out blocks when it is full instead of
    // dropping. The loop ends only when the fan-out is closed, so joining this task also proves
    // the close.
    core::Task sampler("SampleStats", [&] {
      while (auto e = fan.Second().Recv()) second.push_back((*e)->QueryID());
    });
    query::StatsChan stats(16);
    query::TickChan ticks(0);
    core::ManualClock clock(kStart);
    core::DbStatus db(&clock);
    FamilyMetricsOptions o;
    o.clock = &clock;
    o.db_status = &db;
    o.dry_run = dry;
    // Read only after task.Join(), so a plain int is enough.
    int oks = 0;
    o.checkin_ok = [&] { ++oks; };
    FamilyMetrics m(o);
    core::Task task("SampleMetrics",
                    [&] { SampleMetrics(input, stats, ticks, nullptr, m, dry, &fan); });
    // The last few go in after the counting, just before the close.
    constexpr int kEvents = 5000, kLate = 9;
    auto send = [&](int from, int to) {
      for (int i = from; i < to; ++i) {
        // The ids run from 1 to 7 over and over, so the second reader's order can be checked from
        // the position alone.
        input.Send(std::make_shared<QueryEventRecord>(QueryEvent(1 + i % 7, 2ms)));
      }
    };
    send(0, kEvents - kLate);
    // Sum the per-second counts until every event has been accounted.
    double seen = 0;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (seen < kEvents - kLate && std::chrono::steady_clock::now() < deadline) {
      ticks.Send(clock.Now());
      // A tick before the first event has reached the task sends nothing
      // (outside dry-run), so a quiet wait here only means "tick again".
      bool timed_out = false;
      auto s = stats.RecvUntil(std::chrono::steady_clock::now() + 20ms, &timed_out);
      if (!s) continue;
      // Each tick clears the counts, so adding up the samples counts an event once, whichever tick
      // it fell before.
      seen += Points(*s)["host.totals.queries.tput"];
    }
    EXPECT_EQ(seen, kEvents - kLate);
    send(kEvents - kLate, kEvents);
    // No sample is checked for the late events. What the second reader received is the proof that
    // the task drained its input after the close instead of leaving at once.
    input.Close();
    // Those reach the second reader before its end, with every other.
    sampler.Join();
    ASSERT_EQ(second.size(), static_cast<size_t>(kEvents));
    for (int i = 0; i < kEvents; ++i) ASSERT_EQ(second[i], static_cast<uint64_t>(1 + i % 7));
    if (dry) {
      // The input is gone, but the task still serves ticks (eventually it
      // sees the close; a tick is answered either way).
      ticks.Send(clock.Now());
      EXPECT_TRUE(stats.Recv().has_value());
      // In a normal run the closed input ends the task, but in dry-run it goes on until the tick
      // channel closes; without this the join below would hang.
      ticks.Close();
    }
    task.Join();
    // Marked after each send, so only certain once the task has ended.
    EXPECT_TRUE(db.IsAlive());
    EXPECT_GT(oks, 0);
  }
}

// Without a minute stream the task purges on the first tick a minute after
// the last purge, before writing that tick's sample.
TEST(SampleMetricsTest, PurgesEveryMinuteOfTickTimeWithoutAMinuteStream) {
  SetTagMetrics(true);
  // One second short of a minute keeps the family, exactly a minute already purges it.
  for (auto later : {59s, 60s}) {
    SCOPED_TRACE(later.count());
    query::QueryEventChan events(16);
    query::StatsChan stats(16);
    query::TickChan ticks(0);
    core::ManualClock clock(kStart);
    FamilyMetricsOptions o;
    o.clock = &clock;
    // Dry-run answers each tick with a sample, so the receives below have something to wait for.
    o.dry_run = true;
    FamilyMetrics m(o);
    core::Task task("SampleMetrics",
                    [&] { SampleMetrics(events, stats, ticks, nullptr, m, true); });
    events.Send(std::make_shared<QueryEventRecord>(QueryEvent(1, 1ms)));
    double seen = 0;
    for (int i = 0; seen == 0 && i < 100000; ++i) {
      // Event and tick come through different channels in no fixed order, so ticks are repeated
      // until the event is counted. Their time stays at kStart, so no purge falls due meanwhile.
      ticks.Send(kStart);
      seen = Points(*stats.Recv())["host.totals.queries.tput"];
    }
    ASSERT_EQ(seen, 1);
    // The event was written with an earlier tick, so its family is idle now and goes if the minute
    // is up.
    ticks.Send(kStart + later);
    stats.Recv();
    ticks.Close();
    // The task uses m until it ends, so the family count is read only after the join.
    task.Join();
    EXPECT_EQ(m.FamiliesForTest(), later == 60s ? 0u : 1u);
  }
}

}  // namespace
}  // namespace agent::metrics
