/*
 * Checks how metric names are normalised and how a sample turns into observations. Two table tests
 * feed strings to the scrubber and the digit replacer, tracing the input so that a failing row can
 * be identified. The last test fills a Sample by name and checks that its host and timestamp are
 * copied into each observation.
 */
#include "core/telemetry.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace agent::core {
namespace {

TEST(TelemetryTest, ScrubMetricNameComponent) {
  struct Row {
    std::string in, out;
  };
  // A run of replaced characters becomes one underscore, a leading run vanishes and a trailing one
  // stays as a single underscore. The row with an embedded NUL passes its length, since a plain
  // literal would end at "a".
  const Row rows[] = {
      {"My-DB.Name", "my_db_name"},
      {"__x", "x"},
      {"a b ", "a_b_"},
      {"", ""},
      {"---", ""},
      {"abc?09", "abc?09"},
      {"ABCXYZ", "abcxyz"},
      {"eth0:1", "eth0_1"},
      {"a..__--  b", "a_b"},
      {"caf\xC3\xA9 bar", "caf_bar"},  // every byte of a multi-byte character
      {"\xC3\xA9t\xC3\xA9", "t_"},     // leading ones vanish, one trailing remains
      {"a\tb\nc\x7f", "a_b_c_"},
      {std::string("a\0b", 3), "a_b"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(ScrubMetricNameComponent(r.in), r.out);
  }
}

TEST(TelemetryTest, DigestNumbers) {
  struct Row {
    std::string in, out;
  };
  // Each run of ASCII digits collapses to one question mark whatever its length, so 0123 and 42
  // both become "?".
  const Row rows[] = {
      {"shard_0123_tbl42x", "shard_?_tbl?x"},
      {"2024", "?"},
      {"", ""},
      {"abc", "abc"},
      {"1a2b33c", "?a?b?c"},
      {"x9", "x?"},
      {"9x", "?x"},
      {"v1.2.10", "v?.?.?"},
      {"\xD9\xA3", "\xD9\xA3"},  // non-ASCII digits are copied
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(DigestNumbers(r.in), r.out);
  }
}

TEST(TelemetryTest, SampleReplacesNamesAndYieldsObservations) {
  Sample s;
  s.Host = 42;
  s.Timestamp = 1500000000;
  s.Set("host.connections.tput", 1, kTypeTotal);
  s.Set("host.connections.tput", 12, kTypeTotal);  // replaces
  s.Set("agents.tw_es_query.connections.open", 0.25, kTypeLevel);
  ASSERT_EQ(s.Points.size(), 2u);
  std::vector<Observation> obs = s.GetObservations();
  ASSERT_EQ(obs.size(), 2u);
  // Sorting by name makes the indexes below independent of the order in which observations come
  // out; "agents..." sorts before "host...".
  std::sort(obs.begin(), obs.end(),
            [](const Observation& a, const Observation& b) { return a.Name < b.Name; });
  EXPECT_EQ(obs[1].Name, "host.connections.tput");
  EXPECT_EQ(obs[1].Value, 12);
  EXPECT_EQ(obs[1].Type, 'd');
  for (const Observation& o : obs) {
    EXPECT_EQ(o.Host, 42u);
    EXPECT_EQ(o.Timestamp, 1500000000u);
    EXPECT_EQ(o.Rate, 0);
  }
  EXPECT_EQ(obs[0].Type, 'g');
}

}  // namespace
}  // namespace agent::core
