/*
 * Pins the tables and process-wide settings behind query digests: flag names, tag delimiters, tag
 * and prefix lists, per-database digest levels, the Redis command table and metric suffixes. A
 * level object starts at 0 and is stepped up by Increase(), which returns false at the top, until
 * Reset() takes it back. Level tests use local objects, so the process-wide ones are only compared
 * by address. The list settings are global, so their test has to put them back for whatever runs
 * later in the same binary.
 */
#include "query/digest.h"

#include <set>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "query/digest_level.h"
#include "query/event.h"
#include "query/redis_commands.h"

namespace agent::query {
namespace {

// The output order comes from the name table, not from the bit values. For 0x2a0 = 0x200 | 0x80 |
// 0x20 the names appear as 0x20, 0x200, 0x80. Bits that have no name vanish without a trace, so
// 0x1802 prints just the name of 0x2 and 0x1 alone prints an empty string.
TEST(SqlDigestFlags, StringListsNamesInTableOrderNotBitOrder) {
  struct Row {
    uint32_t bits;
    const char* want;
  } rows[] = {
      // 0x200 (insert) is listed before 0x80 (update) although its bit is higher.
      {0x2a0, "strip_select_columns | strip_insert_columns | strip_update_columns"},
      // 0x4000 is listed last, after the higher 0x8000 and 0x10000.
      {0x4006, "mysql | pgsql | truncate_multi_stmt"},
      {0x1c000,
       "strip_select_tables_always | strip_select_tables_ontruncate | truncate_multi_stmt"},
      {0x1, ""},
      {0x0, ""},
      {0x1802, "mysql"},  // bits without a name are not shown
      {0x15e,
       "mysql | pgsql | cstar | ansi_quotes | strip_select_columns_ontruncate | "
       "strip_update_columns_ontruncate"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.bits);
    EXPECT_EQ(SqlDigestFlags{r.bits}.String(), r.want);
  }
}

// A value shorter than two characters is filled up with spaces, so the stored string has both
// positions set: "=" becomes "= " and "" becomes two spaces.
TEST(DelimitersFlag, PadsToTwoAndRefusesMore) {
  DelimitersFlag f;
  EXPECT_EQ(f.String(), "= ");
  struct Row {
    const char* in;
    const char* want;
  } rows[] = {{":;", ":;"}, {"=", "= "}, {"", "  "}, {"= ", "= "}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    ASSERT_TRUE(f.Set(r.in).ok());
    EXPECT_EQ(f.String(), r.want);
  }
  // These two read the value left by the last row, "= ": its first character separates name and
  // value, its second separates tags. Reordering the rows would break them.
  EXPECT_EQ(f.NameValue(), '=');
  EXPECT_EQ(f.BetweenTags(), ' ');

  absl::Status s = f.Set(":;,");
  EXPECT_EQ(s.message(), "too many delimiters provided");
  EXPECT_EQ(f.String(), "= ") << "a refused value leaves the stored one";
}

TEST(DigestSettings, ListsAreCopiedInOrderAndTagSetSkipsEmptyNames) {
  // Reads the built-in default, so it holds only while nothing earlier in the process has called
  // SetBlacklistedTags().
  EXPECT_THAT(BlacklistedTags(), ::testing::Optional(std::set<std::string>{"uuid"}));

  // The repeated "usr_" must survive: the prefixes are kept as a list, whereas the blacklisted
  // tags below become a set.
  SetCollapsibleIdPrefix({"usr_", "acct_", "usr_"});
  SetStopwords({"LIMIT"});
  EXPECT_THAT(CollapsibleIdPrefixes(), ::testing::ElementsAre("usr_", "acct_", "usr_"));
  EXPECT_THAT(Stopwords(), ::testing::ElementsAre("LIMIT"));

  SetBlacklistedTags({"", ""});
  EXPECT_EQ(BlacklistedTags(), std::nullopt) << "only empty names: the set stays absent";
  // With the set absent the lookup has to answer false instead of reading a missing set.
  EXPECT_FALSE(IsBlacklistedTag(""));

  SetBlacklistedTags({"", "trace", "uuid"});
  EXPECT_THAT(BlacklistedTags(), ::testing::Optional(std::set<std::string>{"trace", "uuid"}));
  EXPECT_TRUE(IsBlacklistedTag("trace"));
  EXPECT_FALSE(IsBlacklistedTag("user"));

  // Restores the blacklist asserted at the top of this test and empties the other two lists,
  // because all three outlive the test.
  SetBlacklistedTags({"uuid"});
  SetCollapsibleIdPrefix({});
  SetStopwords({});
}

// There is one step, from no flags to 0x2a0. A refused Increase() must change neither the level
// nor the flags.
TEST(DigestLevel, SqlLevelsRaiseOnceThenRefuse) {
  SqlLevel level;
  EXPECT_EQ(level.Current(), SqlDigestFlags{0});
  EXPECT_TRUE(level.Increase());
  EXPECT_EQ(level.level(), 1);
  EXPECT_EQ(level.Current(), SqlDigestFlags{0x2a0});
  EXPECT_FALSE(level.Increase());
  EXPECT_EQ(level.level(), 1);
  EXPECT_EQ(level.Current(), SqlDigestFlags{0x2a0});
  level.Reset();
  EXPECT_EQ(level.level(), 0);
  EXPECT_EQ(level.Current(), SqlDigestFlags{0});
}

// The pair is (sort, strip). The first step raises sort from 2 to 3, the second raises strip from
// 2 to 3, and a third is refused.
TEST(DigestLevel, MongoRaisesTwiceAndResetRestoresTheFirstPair) {
  mongo::Level level;
  using Pair = std::pair<mongo::SortType, mongo::StripType>;
  EXPECT_EQ(level.Current(), (Pair{2, 2}));
  EXPECT_TRUE(level.Increase());
  EXPECT_EQ(level.level(), 1);
  EXPECT_EQ(level.Current(), (Pair{3, 2}));
  EXPECT_TRUE(level.Increase());
  EXPECT_EQ(level.level(), 2);
  EXPECT_EQ(level.Current(), (Pair{3, 3}));
  EXPECT_FALSE(level.Increase());
  level.Reset();
  EXPECT_EQ(level.level(), 0);
  EXPECT_EQ(level.Current(), (Pair{2, 2}));
}

// The levels stand for (2,2), (3,2) and (3,3), and the lowest one whose two values are both at
// least the requested ones is taken. {1,3} skips level 1, whose strip is only 2, and gives 2.
// {4,0} is covered by none and gives 3, one past the last.
TEST(DigestLevel, MongoSetLevelsPicksLowestLevelCoveringBothValues) {
  struct Row {
    uint8_t sort, strip;
    int want_level;
  } rows[] = {{0, 0, 0}, {2, 2, 0}, {3, 0, 1}, {3, 2, 1},
              {1, 3, 2}, {3, 3, 2}, {4, 0, 3}, {0, 9, 3}};
  mongo::Level level;
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << int(r.sort) << "," << int(r.strip));
    level.SetLevels(r.sort, r.strip);
    EXPECT_EQ(level.level(), r.want_level);
    EXPECT_EQ(level.Current(), std::make_pair(r.sort, r.strip)) << "the pair is stored as given";
  }
}

// The value jumps from 1 to 4 in a single step; it is not the level number itself.
TEST(DigestLevel, RedisFlagsFollowTheLevel) {
  redis::Level level;
  EXPECT_EQ(level.Current(), 1u);
  EXPECT_TRUE(level.Increase());
  EXPECT_EQ(level.Current(), 4u);
  EXPECT_FALSE(level.Increase());
  level.Reset();
  EXPECT_EQ(level.Current(), 1u);
}

// A label without a digest level gives null, so callers must test the pointer. MySQL and
// PostgreSQL need separate objects, or raising one would raise the other as well.
TEST(DigestLevel, ChosenByAgentLabel) {
  EXPECT_EQ(DigestLevelForLabel("tw_es_query"), nullptr);
  EXPECT_EQ(DigestLevelForLabel(""), nullptr);
  EXPECT_EQ(DigestLevelForLabel("tw_mysql_query"), &mysql::ProcessLevel());
  EXPECT_EQ(DigestLevelForLabel("tw_pgsql_query"), &pgsql::ProcessLevel());
  EXPECT_NE(&mysql::ProcessLevel(), &pgsql::ProcessLevel());
  EXPECT_EQ(DigestLevelForLabel("tw_mongo_query"), &mongo::ProcessLevel());
  EXPECT_EQ(DigestLevelForLabel("tw_redis_query"), &redis::ProcessLevel());
}

TEST(RedisCommands, TableHoldsTheKnownCommands) {
  const auto& cmds = redis::Commands();
  EXPECT_EQ(cmds.size(), 154u);
  // The argument bounds are compared for every entry, so kNoMaxArgs has to be no smaller than any
  // minimum it is paired with, such as the 5 of "migrate".
  for (const auto& [name, c] : cmds) {
    SCOPED_TRACE(name);
    EXPECT_EQ(redis::LowerCaser().Replace(name), name) << "names are lower case";
    EXPECT_LE(c.minArgs, c.maxArgs);
  }

  struct Row {
    const char* name;
    uint32_t min, max;
  } rows[] = {
      {"append", 2, 2},
      {"auth", 1, 1},
      {"bitop", 3, redis::kNoMaxArgs},
      {"get", 1, 1},
      {"set", 2, redis::kNoMaxArgs},
      {"ping", 0, redis::kNoMaxArgs},
      {"command", 0, redis::kNoMaxArgs},
      {"quit", 0, 0},
      {"migrate", 5, redis::kNoMaxArgs},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto it = cmds.find(r.name);
    // Must be an ASSERT: going on with the end iterator would dereference it below.
    ASSERT_NE(it, cmds.end());
    EXPECT_EQ(it->second.minArgs, r.min);
    EXPECT_EQ(it->second.maxArgs, r.max);
  }
  EXPECT_THAT(cmds.at("bitop").digest, ::testing::ElementsAre(1, 2));
  EXPECT_THAT(cmds.at("del").digest, ::testing::ElementsAre(0, -1));
  EXPECT_EQ(cmds.count("geoadd"), 0u);
}

TEST(RedisCommands, EightCommandsHaveSubcommandSets) {
  using Sub = std::map<std::string, int>;
  const std::map<std::string, Sub> want = {
      {"client", {{"getname", 1}, {"kill", 1}, {"list", 1}, {"pause", 1}, {"setname", 1}}},
      {"cluster", {{"slots", 1}}},
      {"command", {{"count", 1}, {"getkeys", 1}, {"info", 1}, {"", 1}}},
      {"config", {{"get", 1}, {"resetstat", 1}, {"rewrite", 1}, {"set", 1}}},
      {"debug", {{"object", 1}, {"segfault", 1}}},
      {"object", {{"refcount", 1}, {"encoding", 1}, {"idletime", 1}}},
      {"pubsub", {{"channels", 1}, {"numsub", 1}, {"numpat", 1}}},
      {"script", {{"exists", 1}, {"flush", 1}, {"kill", 1}, {"load", 1}}},
  };
  // Collects just the commands that have a set and compares whole maps, so a set on an unexpected
  // command fails as surely as a missing one. The "command" entry includes an empty subcommand
  // name.
  std::map<std::string, Sub> got;
  for (const auto& [name, c] : redis::Commands()) {
    if (c.subCmd) got[name] = *c.subCmd;
  }
  EXPECT_EQ(got, want);
}

TEST(RedisCommands, LowerCaserMapsOnlyAsciiCapitals) {
  EXPECT_EQ(redis::LowerCaser().pairs().size(), 26u);
  // The bytes of Ä pass through unchanged while the Z right after it is lowered, so the mapping
  // does not depend on a locale.
  EXPECT_EQ(redis::LowerCaser().Replace("HGETALL Key_1 ÄZ"), "hgetall key_1 Äz");
}

TEST(SampleDigestState, SuffixesByCode) {
  EXPECT_EQ(SampleDigestStateSuffix(SampleSent), ".samples_sent.tput");
  EXPECT_EQ(SampleDigestStateSuffix(SampleRateLimited), ".samples_ratelimited.tput");
  EXPECT_EQ(SampleDigestStateSuffix(DigestDiscarded), ".digests_discarded.tput");
  // Codes without a suffix, up to the largest 8-bit value, give an empty string rather than
  // reading past a table.
  EXPECT_EQ(SampleDigestStateSuffix(8), "");
  EXPECT_EQ(SampleDigestStateSuffix(255), "");
}

}  // namespace
}  // namespace agent::query
