/*
 * Checks the sampling filters one by one, then the chain built from options. A Result is a set of
 * bits handed from filter to filter: 0x01 drop, 0x02 sample, 0x04 important, 0x08 audit, 0x10 rate
 * limited, 0x20 unimportant. Time comes in through At() and randomness through Draws, so outcomes
 * are exact and no test waits. Several filters remember earlier queries, which makes the order and
 * the times of the checks within a test part of what is tested.
 */
#include "query/filter.h"

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <typeinfo>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "log/log.h"
#include "query/event.h"
#include "query/sample_chain.h"
#include "query/sample_filters.h"

namespace agent::query {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Starting on a minute boundary lets the per-minute tests count from zero: At(59) is still in the
// first minute and At(60) opens the next.
constexpr int64_t kT0 = 1500000000;  // a minute boundary (25,000,000 minutes)
core::WallTime At(int64_t s) { return core::WallTime(seconds(kT0 + s)); }

// Builds a query that no filter singles out by itself: an accepted action, no error, and 3 ms,
// which is neither slow nor one of the placeholder durations. It does not set text_is_empty, so a
// test that needs the flag sets it, even when it passes an empty text.
QueryEventRecord Query(uint64_t id, std::string text = "SELECT * FROM t WHERE id = 1") {
  QueryEventRecord e;
  e.action = "query";
  e.query_id = id;
  e.text = std::move(text);
  e.duration = milliseconds(3);
  e.user = "app";
  return e;
}

// Collects log lines for the lifetime of the fixture, at DEBUG.
class LogCapture {
 public:
  // The level and output are process-wide, so both old values are kept for the destructor.
  // Instances must therefore not overlap unless they are strictly nested.
  LogCapture() {
    old_level_ = log::Level();
    log::SetLevel(log::DEBUG);
    auto out = std::make_unique<Sink>();
    // The raw pointer is taken before ownership moves to the log, and is usable only while this
    // sink stays the installed output.
    sink_ = out.get();
    old_ = log::SetOutput(std::move(out));
  }
  ~LogCapture() {
    log::SetOutput(std::move(old_));
    log::SetLevel(old_level_);
  }
  std::vector<std::string> Lines() {
    // Copies under the sink's mutex, so the caller can look at the lines while other threads still
    // write.
    std::lock_guard<std::mutex> l(sink_->mu);
    return sink_->lines;
  }

 private:
  struct Sink : log::Output {
    absl::Status Write(std::string_view bytes) override {
      std::lock_guard<std::mutex> l(mu);
      lines.emplace_back(bytes);
      return absl::OkStatus();
    }
    std::mutex mu;
    std::vector<std::string> lines;
  };
  Sink* sink_;
  std::unique_ptr<log::Output> old_;
  int old_level_;
};

// A uniform source that plays back the given values, then repeats the last.
class Draws {
 public:
  // Needs at least one value, since front() on an empty deque is undefined. The deque is shared so
  // that a source stays usable after its Draws is gone, as in Draws({0.0}).Source(), where the
  // temporary dies first. Sources taken from one Draws use up the same values.
  explicit Draws(std::deque<double> v) : v_(std::make_shared<std::deque<double>>(std::move(v))) {}
  UniformSource Source() const {
    auto v = v_;
    return [v] {
      double d = v->front();
      // The last value is never removed, so {0.0} acts as a constant source.
      if (v->size() > 1) v->pop_front();
      return d;
    };
  }

 private:
  std::shared_ptr<std::deque<double>> v_;
};

TEST(Result, StringAndPredicates) {
  struct Row {
    uint8_t bits;
    const char* want;
  } rows[] = {
      {0x00, "[PASSTHROUGH]"},
      {0x01, "[DROP]"},
      {0x0e, "[SAMPLE|IMPORTANT|AUDIT]"},
      {0x1c, "[IMPORTANT|AUDIT|RATELIMITED]"},
      {0x20, "[UNIMPORTANT]"},
      {0x24, "[IMPORTANT]"},  // important wins over unimportant
      {0x08, "[]"},           // audit without important is not audit
      {0x3f, "[DROP|SAMPLE|IMPORTANT|AUDIT|RATELIMITED]"},
      {0x32, "[SAMPLE|UNIMPORTANT|RATELIMITED]"},
  };
  // String() applies the same precedence as the predicates, so it can show less than the raw bits
  // hold: 0x3f has the unimportant bit set but does not list it, because important is set too.
  for (const Row& r : rows) {
    SCOPED_TRACE(int(r.bits));
    EXPECT_EQ(Result(r.bits).String(), r.want);
  }
  EXPECT_FALSE(Result(0x08).Audit());
  EXPECT_TRUE(Result(0x0c).Audit());
  EXPECT_TRUE(Result(0x20).Unimportant());
  EXPECT_FALSE(Result(0x24).Unimportant());
  // 0x12 is sample and rate limited; clearing 0x02 and adding 0x01 leaves 0x11.
  EXPECT_EQ(Result(0x12).Without(Result::kSample).With(Result::kDrop), Result(0x11));
}

// Records that it was consulted and passes the result on.
struct Probe : Filter {
  int calls = 0;
  Result Check(core::WallTime, const Event&, Result r) override {
    ++calls;
    return r;
  }
};

TEST(FilterChain, StopsAtTheFirstDropAndSkipsDummies) {
  auto probe = std::make_shared<Probe>();
  FilterChain chain =
      NewFilterChain({std::make_shared<EligibleFilter>(), nullptr, DummyFilter::Get(), probe});
  // Four entries go in, but the null pointer and the dummy are left out, which leaves
  // EligibleFilter and the probe.
  EXPECT_EQ(chain.size(), 2u);
  QueryEventRecord fetch = Query(1);
  fetch.action = "fetch";
  Result r = chain.Check(At(0), fetch);
  EXPECT_EQ(r, Result(0x01));
  EXPECT_EQ(r.String(), "[DROP]");
  EXPECT_EQ(probe->calls, 0) << "no filter after a drop is consulted";
  chain.Check(At(0), Query(1));
  EXPECT_EQ(probe->calls, 1);
  // An empty chain returns the starting result, with no bits set.
  EXPECT_EQ(FilterChain().Check(At(0), Query(1)), Result(0));
}

TEST(EligibleFilter, ActionsCursorsEmptyTextAndExplainTag) {
  struct Row {
    const char* name;
    const char* action;
    bool cursor;
    bool empty_text;
    std::vector<Tag> tags;
    uint8_t want;
  } rows[] = {
      {"query", "query", false, false, {}, 0x00},
      {"execute", "execute", false, false, {{"app", "web"}}, 0x00},
      {"fetch", "fetch", false, false, {}, 0x01},
      {"case matters", "Query", false, false, {}, 0x01},
      {"cursor op", "query", true, false, {}, 0x01},
      {"empty text", "query", false, true, {}, 0x20},
      {"empty text ignores tags", "query", false, true, {{"twopts", "sampleexplain"}}, 0x20},
      {"explain tag", "query", false, false, {{"a", "b"}, {"twopts", "sampleexplain"}}, 0x01},
      {"other twopts value", "query", false, false, {{"twopts", "other"}}, 0x00},
  };
  EligibleFilter f;
  // The empty-text check comes before the tag check: with both present the result is 0x20, not the
  // 0x01 that the explain tag gives on its own.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QueryEventRecord e = Query(1);
    e.action = row.action;
    e.cursor_op = row.cursor;
    // The filter goes by this flag; the text itself stays non-empty in every row.
    e.text_is_empty = row.empty_text;
    e.tags = row.tags;
    EXPECT_EQ(f.Check(At(0), e, Result()), Result(row.want));
  }
}

TEST(LongRunningFilter, SlowQueriesAndPlaceholderDurations) {
  struct Row {
    nanoseconds d;
    uint8_t want;
  } rows[] = {
      {seconds(5), 0x06},
      {seconds(1), 0x00},  // not greater than the threshold
      {seconds(1) + nanoseconds(1), 0x06},
      {nanoseconds(0), 0x20},
      {nanoseconds(1000), 0x20},
      {nanoseconds(999), 0x00},
      {nanoseconds(1001), 0x00},
  };
  // The threshold is in seconds and must be exceeded, so exactly 1 s is not marked. Exactly 0 ns
  // and exactly 1000 ns are taken as placeholders and marked unimportant, while 999 and 1001 ns
  // count as real measurements.
  LongRunningFilter f(1.0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.d.count());
    QueryEventRecord e = Query(1);
    e.duration = row.d;
    EXPECT_EQ(f.Check(At(0), e, Result()), Result(row.want));
  }
}

// An interval of 0.5 or NaN, or zero slots, yields the shared dummy, which a chain then leaves
// out. Too many slots is an error instead, so callers have to tell a switched-off filter from a
// failed one.
TEST(ProbabilityFilter, ConstructorSwitchesOff) {
  EXPECT_TRUE(DummyFilter::Is(ProbabilityFilter::New(0.5, 100)->get()));
  EXPECT_TRUE(DummyFilter::Is(ProbabilityFilter::New(std::nan(""), 100)->get()));
  EXPECT_TRUE(DummyFilter::Is(ProbabilityFilter::New(360, 0)->get()));
  EXPECT_FALSE(DummyFilter::Is(ProbabilityFilter::New(1, 1)->get()));
  EXPECT_EQ(ProbabilityFilter::New(360, 2000000).status().message(), "NewSketch unsupported size");
}

// With u = 0 a sample needs D/I >= 1. A query never seen before meets that, so only the budget can
// refuse the sixth.
TEST(ProbabilityFilter, FirstSightingsSampledAtMostFivePerSecond) {
  auto f = *ProbabilityFilter::New(360, 7500, Draws({0.0}).Source());
  std::vector<uint8_t> got;
  // Distinct ids matter here: a repeated id would be held back as a second sighting and not by the
  // budget.
  for (uint64_t id = 1; id <= 6; ++id) got.push_back(f->Check(At(0), Query(id), Result()).bits);
  EXPECT_THAT(got, ElementsAre(2, 2, 2, 2, 2, 0));
  // The budget is per second.
  EXPECT_EQ(f->Check(At(1), Query(7), Result()), Result(0x02));
}

TEST(ProbabilityFilter, SecondSightingInTheSameSecondChangesNothing) {
  auto f = *ProbabilityFilter::New(360, 7500, Draws({0.0}).Source());
  EXPECT_EQ(f->Check(At(0), Query(9), Result()), Result(0x02));
  // D is 0 for the repeat. The incoming important bit comes back as it was, with nothing added.
  EXPECT_EQ(f->Check(At(0), Query(9), Result(0x04)), Result(0x04));
}

TEST(ProbabilityFilter, ProbabilityGrowsWithTimeSinceLastSighting) {
  // u is drawn once per decision; sampling when D/I >= 1 - u.
  auto f = *ProbabilityFilter::New(360, 7500, Draws({0.0, 0.95, 0.5, 0.5, 0.0}).Source());
  EXPECT_EQ(f->Check(At(0), Query(3), Result()), Result(0x02));    // first seen
  EXPECT_EQ(f->Check(At(36), Query(3), Result()), Result(0x02));   // 0.1 >= 0.05
  EXPECT_EQ(f->Check(At(72), Query(3), Result()), Result(0x00));   // 0.1 <  0.5
  EXPECT_EQ(f->Check(At(180), Query(3), Result()), Result(0x00));  // 0.3 <  0.5: time stored anyway
  // D counts from 180 because refused checks store their time too. Had the check at 180 not done
  // so, D would be at least 539 - 72 = 467, more than the interval, and this query would be
  // sampled.
  EXPECT_EQ(f->Check(At(539), Query(3), Result()), Result(0x00));  // 359/360 < 1
  EXPECT_EQ(f->Check(At(899), Query(3), Result()), Result(0x02));  // a full interval
}

TEST(ProbabilityFilter, UnimportantQueriesWaitAFullIntervalAndAreNotRemembered) {
  auto f = *ProbabilityFilter::New(360, 7500, Draws({0.0}).Source());
  const Result unimportant(Result::kUnimportant);
  // Never seen: D is the whole clock, so even an unimportant query goes ahead.
  EXPECT_EQ(f->Check(At(0), Query(4), unimportant), Result(0x22));
  // D is 100, short of the 360 s an unimportant query has to wait. This also shows that the
  // sampled sighting at 0 was stored; otherwise D would again be the whole clock. It is the
  // unsampled unimportant sighting that leaves no time behind.
  EXPECT_EQ(f->Check(At(100), Query(4), unimportant), unimportant);
  // Had 100 been stored, D would be 300 here and u = 0 would not sample.
  EXPECT_EQ(f->Check(At(400), Query(4), Result()), Result(0x02));
  // Important outranks unimportant: treated as a normal query.
  EXPECT_EQ(f->Check(At(401), Query(5), Result(0x26)), Result(0x26));
}

TEST(ErrorFilter, ErrorsAndWarnings) {
  ErrorFilter f;
  QueryEventRecord e = Query(1);
  EXPECT_EQ(f.Check(At(0), e, Result(0x20)), Result(0x20));
  e.error = "Duplicate entry";
  // Sample and important are added to what came in, 0x20 | 0x06 = 0x26. The unimportant bit stays
  // set, but Unimportant() no longer reports it.
  EXPECT_EQ(f.Check(At(0), e, Result(0x20)), Result(0x26));
  // Clears the error so that the warning count alone has to trigger the filter.
  e.error.clear();
  e.warnings = 1;
  EXPECT_EQ(f.Check(At(0), e, Result()), Result(0x06));
}

TEST(LimitFilter, ConstructorSwitchesOff) {
  EXPECT_TRUE(DummyFilter::Is(LimitFilter::New(0)->get()));
  EXPECT_TRUE(DummyFilter::Is(LimitFilter::New(-3)->get()));
  EXPECT_FALSE(DummyFilter::Is(LimitFilter::New(1)->get()));
}

// The budget of 2 is spent at 0 and 10. The refusal at 59 clears sample, keeps important and adds
// rate limited: 0x06 becomes 0x14. The log line names the query by its id as 16 hex digits,
// followed by the action.
TEST(LimitFilter, AtMostMaxImportantSamplesPerMinute) {
  LogCapture logs;
  auto f = *LimitFilter::New(2);
  const Result important(0x06);
  EXPECT_EQ(f->Check(At(0), Query(1), important), important);
  EXPECT_EQ(f->Check(At(10), Query(2), important), important);
  EXPECT_THAT(logs.Lines(), IsEmpty());
  EXPECT_EQ(f->Check(At(59), Query(0xabc), important), Result(0x14));
  ASSERT_EQ(logs.Lines().size(), 1u);
  EXPECT_THAT(logs.Lines()[0], HasSubstr("[DEBUG]"));
  EXPECT_THAT(logs.Lines()[0], HasSubstr("rate limiting sample for 0000000000000abc/query"));
  // A new minute refills the counters.
  EXPECT_EQ(f->Check(At(60), Query(3), important), important);
  // Results without both sample and important pass untouched.
  EXPECT_EQ(f->Check(At(61), Query(4), Result(0x02)), Result(0x02));
  // Important without sample passes even though it is the second check of this kind in the minute;
  // there is no sample to withdraw.
  EXPECT_EQ(f->Check(At(61), Query(4), Result(0x24)), Result(0x24));
}

TEST(LimitFilter, SameQueryOncePerMinuteWithoutALogLine) {
  LogCapture logs;
  auto f = *LimitFilter::New(5);
  const Result important(0x06);
  EXPECT_EQ(f->Check(At(0), Query(8), important), important);
  // The budget of 5 is far from spent, so this refusal comes from the per-query limit. The bits
  // are the same as for a spent budget; only the missing log line tells the two apart.
  EXPECT_EQ(f->Check(At(30), Query(8), important), Result(0x14));
  EXPECT_THAT(logs.Lines(), IsEmpty());
  EXPECT_EQ(f->Check(At(60), Query(8), important), important) << "next minute";
}

TEST(LimitFilter, AuditedSamplesHaveTheirOwnBudgetAndNoPerQueryLimit) {
  auto f = *LimitFilter::New(2);
  const Result audited(0x0e);
  const Result important(0x06);
  EXPECT_EQ(f->Check(At(0), Query(8), audited), audited);
  EXPECT_EQ(f->Check(At(1), Query(8), audited), audited);
  // The third audited sample exceeds the budget of 2: 0x0e loses sample and gains rate limited,
  // giving 0x1c. The second one, for the same id, passed because the per-query limit does not
  // apply to audited samples.
  EXPECT_EQ(f->Check(At(2), Query(8), audited), Result(0x1c));
  // The non-audited budget is untouched.
  EXPECT_EQ(f->Check(At(3), Query(8), important), important);
  EXPECT_EQ(f->Check(At(4), Query(9), important), important);
  // Ids 8 and 9 used up the non-audited budget of 2. The audited samples of id 8 counted neither
  // against that budget nor as an earlier sighting of id 8.
  EXPECT_EQ(f->Check(At(5), Query(10), important), Result(0x14));
}

TEST(AuditFilter, PatternErrors) {
  auto bad = AuditFilter::New("(unclosed");
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(std::string(bad.status().message()), StartsWith("Invalid audit pattern: "));
  // The message has to go on past the prefix, so the user also sees what is wrong with the
  // pattern.
  EXPECT_GT(bad.status().message().size(), std::string("Invalid audit pattern: ").size());
}

TEST(AuditFilter, MatchedFamiliesAuditedOncePerSecond) {
  auto f = *AuditFilter::New("(?i)password");
  const QueryEventRecord hit = Query(5, "UPDATE users SET Password = 'x'");
  // A granted audit adds sample, important and audit together: 0x02 | 0x04 | 0x08 = 0x0e.
  EXPECT_EQ(f->Check(At(0), hit, Result()), Result(0x0e));
  // Within the same second the filter adds important, audit and rate limited, 0x1c, but no sample
  // of its own. The sample bit in 0x1e is the one that came in.
  EXPECT_EQ(f->Check(At(0), hit, Result(0x02)), Result(0x1e)) << "an earlier sample flag stays";
  // The family stays audited even when a later text does not match.
  const QueryEventRecord same_family = Query(5, "UPDATE users SET name = 'y'");
  EXPECT_EQ(f->Check(At(1), same_family, Result()), Result(0x0e));
  EXPECT_EQ(f->Check(At(1), Query(6, "SELECT 1"), Result(0x20)), Result(0x20));
  // Counts query families, not matches: id 5 was checked three times and id 6 never matched.
  EXPECT_EQ(f->audited(), 1u);
}

TEST(AuditFirst, FirstQueryPerFamilyAndUserThenAfterAQuietHour) {
  auto f = *AuditFirst::New(7500);
  QueryEventRecord e = Query(11);
  EXPECT_EQ(f->Check(At(0), e, Result()), Result(0x0e));
  // Not audited, yet this sighting restarts the quiet hour, which is why the check at 6599 is
  // still refused although almost two hours have passed since the audit.
  EXPECT_EQ(f->Check(At(3000), e, Result()), Result());
  // 3599 s after the last sighting (which refreshed the hour): still quiet.
  EXPECT_EQ(f->Check(At(6599), e, Result()), Result());
  // Exactly 3600 s after the last sighting is enough. The audit bits are added to the incoming
  // ones: 0x20 | 0x0e = 0x2e.
  EXPECT_EQ(f->Check(At(6599 + 3600), e, Result(0x20)), Result(0x2e));
  e.user = "other";
  EXPECT_EQ(f->Check(At(6599 + 3601), e, Result()), Result(0x0e)) << "another user";
  e.user = std::string(300, 'u');
  EXPECT_EQ(f->Check(At(6599 + 3602), e, Result()), Result(0x0e)) << "long user name";
  // The repeat is recognised, so a 300-character user name is remembered like a short one.
  EXPECT_EQ(f->Check(At(6599 + 3603), e, Result()), Result());
  e.query_id = 12;
  EXPECT_EQ(f->Check(At(6599 + 3604), e, Result()), Result(0x0e)) << "another family";
}

TEST(DebugQueries, ParsingDecimalAndSixteenDigitHex) {
  LogCapture logs;
  const std::string text = "12 0x1 00000000000000ff 1234567890123456 0000000000000000  1,2 ";
  auto ids = ParseDebugQueries(text);
  // Decimal is tried first, so 1234567890123456 keeps its decimal value although it is also
  // sixteen hex digits. 00000000000000ff is not decimal and is read as hex, giving 255. The double
  // and trailing spaces produce no empty entries.
  EXPECT_THAT(ids, ElementsAre(std::pair<const uint64_t, bool>{12, true},
                               std::pair<const uint64_t, bool>{255, true},
                               std::pair<const uint64_t, bool>{1234567890123456, true}));
  auto lines = logs.Lines();
  // One warning for each rejected entry: 0x1, the sixteen zeros and 1,2. A bad entry does not stop
  // the ones after it from being read.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr("[WARN]"));
  EXPECT_THAT(lines[0], HasSubstr("debugQueries(" + text +
                                  ") parsing error for [0x1]: parsing "
                                  "\"0x1\": invalid syntax"));
  // Hexadecimal reading worked, but the value is 0: no error text.
  EXPECT_THAT(lines[1], HasSubstr("parsing error for [0000000000000000]: "));
  EXPECT_THAT(lines[1], ::testing::Not(HasSubstr("invalid")));
  EXPECT_THAT(lines[2], HasSubstr("parsing error for [1,2]: parsing \"1,2\": invalid syntax"));

  // "ff" is refused because hex needs exactly sixteen digits, and the twenty nines do not fit in
  // 64 bits. Tabs separate entries just as spaces do.
  EXPECT_THAT(ParseDebugQueries("ff 99999999999999999999 \tabcdefabcdefabcd\t"),
              ElementsAre(std::pair<const uint64_t, bool>{0xabcdefabcdefabcdULL, true}));
  EXPECT_THAT(ParseDebugQueries(""), IsEmpty());
}

TEST(DebugQueries, FilterKeepsNonZeroIdsMarkedTrue) {
  EXPECT_TRUE(DummyFilter::Is(DebugQueriesFilter::New({}).get()));
  // Neither entry is usable, one for its zero id and one for its false mark, so the filter is
  // switched off as if the map were empty.
  EXPECT_TRUE(DummyFilter::Is(DebugQueriesFilter::New({{0, true}, {5, false}}).get()));
  auto f = DebugQueriesFilter::New({{0, true}, {5, false}, {7, true}});
  ASSERT_FALSE(DummyFilter::Is(f.get()));
  EXPECT_EQ(f->Check(At(0), Query(7), Result(0x20)), Result(0x26));
  EXPECT_EQ(f->Check(At(0), Query(5), Result()), Result());
  EXPECT_EQ(f->Check(At(0), Query(0), Result()), Result());
}

TEST(DropUnsampledFilter, DropsWithoutSampleFlag) {
  DropUnsampledFilter f;
  // Just the drop bit is added; the rate limited mark stays, so the reason for the drop can still
  // be read from 0x15.
  EXPECT_EQ(f.Check(At(0), Query(1), Result(0x14)), Result(0x15));
  EXPECT_EQ(f.Check(At(0), Query(1), Result(0x02)), Result(0x02));
}

TEST(PatternFilter, BlacklistWinsOverWhitelist) {
  struct Row {
    const char* white;
    const char* black;
    const char* text;
    bool want;
  } rows[] = {
      {"", "", "anything", true},
      {"orders", "", "SELECT * FROM orders", true},
      {"orders", "", "SELECT * FROM users", false},
      {"^SELECT", "", "  SELECT 1", false},  // anchors still work
      {"", "secret", "SELECT secret FROM t", false},
      {"", "secret", "SELECT 1", true},
      {"orders", "secret", "SELECT secret FROM orders", false},
  };
  // An empty pattern sets no restriction. The whitelist has to match when given, and a blacklist
  // match refuses the text even then, as in the last row.
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.white) + " / " + r.black + " / " + r.text);
    auto f = *PatternFilter::New(r.white, r.black);
    EXPECT_EQ(f->CanSample(r.text), r.want);
    // A refused text gets the drop bit on top, 0x02 | 0x01 = 0x03; the sample bit is not cleared.
    EXPECT_EQ(f->Check(At(0), Query(1, r.text), Result(0x02)), Result(r.want ? 0x02 : 0x03));
  }
}

TEST(PatternFilter, WhitelistErrorReportedFirst) {
  auto both = PatternFilter::New("(", "[");
  EXPECT_THAT(std::string(both.status().message()), StartsWith("Invalid whitelist pattern: "));
  auto black = PatternFilter::New("ok", "[");
  EXPECT_THAT(std::string(black.status().message()), StartsWith("Invalid blacklist pattern: "));
}

// Lists the concrete filter classes in chain order. typeid on a reference to a polymorphic object
// gives the dynamic type. With the GCC and Clang name scheme, LimitFilter in agent::query ends in
// "11LimitFilterE"; dropping the E and scanning back to the last digit leaves "LimitFilter". A
// class name that itself contains a digit would be cut short.
std::vector<std::string> TypeNames(const FilterChain& chain) {
  std::vector<std::string> names;
  for (const auto& f : chain.filters()) {
    const Filter& ref = *f;
    std::string n = typeid(ref).name();
    // Mangled nested names end "<len><name>E"; keep the name.
    if (!n.empty() && n.back() == 'E') n.pop_back();
    size_t i = n.size();
    while (i > 0 && !isdigit(static_cast<unsigned char>(n[i - 1]))) --i;
    names.push_back(n.substr(i));
  }
  return names;
}

TEST(SampleChain, OrderWithDefaultsAndWithEveryOption) {
  SampleFilterOptions defaults;
  auto setup = ValidateSampleFilters(defaults);
  ASSERT_TRUE(setup.ok());
  EXPECT_THAT(TypeNames(*NewSampleFilterChain(defaults, *setup)),
              ElementsAre("EligibleFilter", "LongRunningFilter", "ProbabilityFilter", "ErrorFilter",
                          "LimitFilter", "DropUnsampledFilter"));

  SampleFilterOptions all;
  all.query_audit_pattern = "audit";
  all.enable_audit_first_filter = true;
  all.debug_queries = "42";
  all.query_blacklist_pattern = "secret";
  setup = ValidateSampleFilters(all);
  ASSERT_TRUE(setup.ok());
  // The order carries meaning because a drop ends the chain. DropUnsampledFilter has to follow
  // every filter that can still set sample, or audited and debug queries would be lost. Those come
  // after LimitFilter, so it cannot withdraw what they grant. PatternFilter is last and can
  // therefore refuse any sample.
  EXPECT_THAT(TypeNames(*NewSampleFilterChain(all, *setup)),
              ElementsAre("EligibleFilter", "LongRunningFilter", "ProbabilityFilter", "ErrorFilter",
                          "LimitFilter", "AuditFilter", "AuditFirst", "DebugQueriesFilter",
                          "DropUnsampledFilter", "PatternFilter"));

  // These zeros switch off LongRunningFilter, ProbabilityFilter and LimitFilter. Their dummies are
  // left out of the chain, so they do not show up in the list.
  SampleFilterOptions off;
  off.sample_min_family_time = 0;
  off.sample_interval = 0;
  off.sample_rate_limit = 0;
  setup = ValidateSampleFilters(off);
  EXPECT_THAT(TypeNames(*NewSampleFilterChain(off, *setup)),
              ElementsAre("EligibleFilter", "ErrorFilter", "DropUnsampledFilter"));
}

TEST(SampleChain, ValidationErrors) {
  struct Row {
    const char* name;
    SampleFilterOptions o;
    const char* prefix;
  } rows[] = {
      {"audit", {.query_audit_pattern = "(x"}, "Invalid audit pattern: "},
      {"white", {.query_whitelist_pattern = "*"}, "Invalid whitelist pattern: "},
      {"black", {.query_blacklist_pattern = "[z-a]"}, "Invalid blacklist pattern: "},
      {"slots", {.max_sample_slots = 5000000}, "NewSketch unsupported size"},
      {"limit", {.sample_rate_limit = 5000000}, "NewSketch unsupported size"},
  };
  // Bad options are reported here, before any chain is built. Besides the patterns, both the slot
  // count and the rate limit can be too large for a sketch.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto s = ValidateSampleFilters(r.o);
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(std::string(s.status().message()), StartsWith(r.prefix));
  }
}

TEST(SampleChain, DefaultChainDecisions) {
  SampleFilterOptions o;
  auto setup = *ValidateSampleFilters(o);
  // u = 0.5: only certain probability decisions sample.
  FilterChain chain = *NewSampleFilterChain(o, setup, Draws({0.5}).Source());

  QueryEventRecord fetch = Query(1);
  fetch.action = "fetch";
  EXPECT_EQ(chain.Check(At(0), fetch).String(), "[DROP]");

  // Empty text, 5 s, first sighting: long-running outranks the unimportant
  // mark, and the probability filter samples it as a normal new query.
  QueryEventRecord slow = Query(2, "");
  slow.text_is_empty = true;
  slow.duration = seconds(5);
  // EligibleFilter sets 0x20 and LongRunningFilter adds 0x06. The sample is the first important
  // one of its minute, so LimitFilter leaves it alone.
  EXPECT_EQ(chain.Check(At(0), slow), Result(0x26));

  // A fast, uninteresting repeat within the interval is dropped.
  EXPECT_EQ(chain.Check(At(0), Query(3)), Result(0x02));
  // After 10 s the probability is far too small for u = 0.5, so no filter sets sample and
  // DropUnsampledFilter adds the drop.
  EXPECT_EQ(chain.Check(At(10), Query(3)), Result(0x01));
  // A failing query is sampled as important, but only once per minute.
  QueryEventRecord failed = Query(3);
  failed.error = "deadlock";
  // The plain sample of id 3 at 0 was not important, so LimitFilter did not count it and this one
  // still passes.
  EXPECT_EQ(chain.Check(At(20), failed), Result(0x06));
  // ErrorFilter marks it 0x06 again, the per-query limit turns that into 0x14, and
  // DropUnsampledFilter adds 0x01.
  EXPECT_EQ(chain.Check(At(21), failed), Result(0x15));
}

TEST(SampleChain, SharedFiltersKeepStateAcrossChains) {
  SampleFilterOptions o;
  o.query_audit_pattern = "audit_me";
  auto setup = *ValidateSampleFilters(o);
  FilterChain first = *NewSampleFilterChain(o, setup, Draws({0.5}).Source());
  // Both chains come from the same setup, which carries the audit filter they share. Validating
  // the options again would give the second chain an audit filter without that memory.
  FilterChain second = *NewSampleFilterChain(o, setup, Draws({0.5}).Source());
  const QueryEventRecord e = Query(77, "SELECT audit_me");
  EXPECT_EQ(first.Check(At(0), e), Result(0x0e));
  // A restarted sampler's chain: fresh probability memory (sampled again),
  // but the audit filter remembers the second it granted.
  EXPECT_EQ(second.Check(At(0), e), Result(0x1e));
}

}  // namespace
}  // namespace agent::query
