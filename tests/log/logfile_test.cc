/*
 * Checks a size-limited log writer against a real directory. Tests open the writer on a live file,
 * write strings of known length, move a manual clock, and compare file names and contents on disk.
 * A write that would push a non-empty file over the limit first renames it to a backup stamped
 * with the current minute; further backups of that minute are numbered, and the oldest go when
 * their number is limited. The functions that recognise, name and list backups are tested on their
 * own at the end.
 */
#include "log/logfile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "core/clock.h"

namespace agent::log::logfile {
namespace {

namespace fs = std::filesystem;
using std::chrono::minutes;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

// 2026-12-15 12:00:30 UTC
const core::WallTime kNoon = core::WallTime(seconds(1797336030));

// A real temporary directory holding the log "agent.log", and a manual clock
// for the rotation minute.
class LogfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/logfile_test_XXXXXX";
    // mkdtemp replaces the X's in place, so the array must be writable and is read only after the
    // call.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    live_ = dir_ + "/agent.log";
    clock_.SetWall(kNoon);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<logFileWriter> Open(int64_t max_size, int max_backups) {
    auto w = New(live_, max_size, max_backups, true, true, &clock_);
    EXPECT_TRUE(w.ok()) << w.status();
    return w.ok() ? std::move(*w) : nullptr;
  }
  static void Write(logFileWriter& w, const std::string& s) {
    auto n = w.Write(s);
    ASSERT_TRUE(n.ok()) << n.status();
    EXPECT_EQ(*n, s.size());
  }
  // Names in the directory other than the live file, sorted.
  std::set<std::string> Others() const {
    // A std::set gives a fixed order, which directory_iterator does not promise and ElementsAre
    // relies on.
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      std::string n = e.path().filename();
      if (n != "agent.log") out.insert(n);
    }
    return out;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(dir_ + "/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void Touch(const std::string& name, const std::string& content = "old") const {
    std::ofstream(dir_ + "/" + name) << content;
  }

  std::string dir_, live_;
  core::ManualClock clock_;
};

TEST_F(LogfileTest, ReachingTheLimitExactlyDoesNotRotateOneByteMoreDoes) {
  auto w = Open(10, 0);
  Write(*w, "12345");
  Write(*w, "12345");  // exactly 10 bytes: stays
  EXPECT_TRUE(Others().empty());
  EXPECT_EQ(Read("agent.log"), "1234512345");
  Write(*w, "x");  // 11 would be one byte over
  EXPECT_THAT(Others(), ElementsAre("agent.log.20261215.1200"));
  EXPECT_EQ(Read("agent.log.20261215.1200"), "1234512345");
  EXPECT_EQ(Read("agent.log"), "x");
}

TEST_F(LogfileTest, RotationsWithinAMinuteAreNumberedAndContinueAfterARestart) {
  {
    auto w = Open(4, 0);
    // With a limit of 4 each string fills the file and the next one rotates it: four writes make
    // three backups, and dddd stays live.
    for (const char* s : {"aaaa", "bbbb", "cccc", "dddd"}) Write(*w, s);
  }
  EXPECT_THAT(Others(), ElementsAre("agent.log.20261215.1200", "agent.log.20261215.1200.1",
                                    "agent.log.20261215.1200.2"));
  EXPECT_EQ(Read("agent.log.20261215.1200"), "aaaa");
  EXPECT_EQ(Read("agent.log.20261215.1200.2"), "cccc");

  // A new writer (the agent restarted) in the same minute continues at .3.
  clock_.Advance(seconds(20));
  {
    // The clock is at 12:00:50, still the same minute. The live file already holds the 4 bytes of
    // dddd, which count towards the limit, so the first write rotates them.
    auto w = Open(4, 0);
    Write(*w, "eeee");
    EXPECT_EQ(Read("agent.log.20261215.1200.3"), "dddd");
  }
  // In the next minute the numbering starts again without a number.
  clock_.Advance(seconds(20));
  {
    // Now 12:01:10. Writing ffff moves eeee to .1201, writing gggg moves ffff to .1201.1.
    auto w = Open(4, 0);
    Write(*w, "ffff");
    Write(*w, "gggg");
  }
  EXPECT_EQ(Read("agent.log.20261215.1201"), "eeee");
  EXPECT_EQ(Read("agent.log.20261215.1201.1"), "ffff");
  EXPECT_EQ(Read("agent.log"), "gggg");
}

TEST_F(LogfileTest, MaxBackupsKeepsTheNewestAndNeverTouchesForeignFiles) {
  // Near misses of the backup form, such as a stamp one digit short, a letter among the digits, or
  // text after the index. Pruning must leave them on disk, as deleting one would lose a file the
  // writer did not make.
  const std::vector<std::string> foreign = {
      "agent.log.notes",
      "agent.log.20261215.1200.x",
      "agent.log.20261215.120",
      "agent.log.2026121a.1200",
      "agent.log.20261215.12000",
      "agent.log.20261215-1200",
      "agent.log.20261215.1200.1.gz",
      "other.log.20261215.1200",
      "agent.logx.20261215.1200",
      "agent.log.20200101.0000.99999999999999999999"};  // index too large: not a backup
  for (const auto& f : foreign) Touch(f);
  // Older backups from an earlier run.
  Touch("agent.log.20261214.0900");
  Touch("agent.log.20261214.0900.1");
  Touch("agent.log.20261214.1000");

  auto w = Open(3, 3);
  // The first abc at 12:00 only fills the empty file. The next four rotate at 12:01 to 12:04, and
  // the final write rotates at 12:05. Keeping three leaves 12:03 to 12:05, so the backups of
  // 20261214 go too.
  for (int i = 0; i < 5; ++i) {
    Write(*w, "abc");
    clock_.Advance(minutes(1));
  }
  Write(*w, "end");
  // Five rotations at 12:01 .. 12:05 (the first write fills the new file), three kept.
  std::set<std::string> want(foreign.begin(), foreign.end());
  want.insert({"agent.log.20261215.1203", "agent.log.20261215.1204", "agent.log.20261215.1205"});
  EXPECT_EQ(Others(), want);
  auto backups = ListBackups(live_);
  ASSERT_EQ(backups.size(), 3u);
  EXPECT_EQ(backups[0].ts, "20261215.1205");
}

TEST_F(LogfileTest, ZeroBackupsKeepsEveryBackupAndZeroSizeNeverRotates) {
  for (int i = 0; i < 7; ++i) Touch("agent.log.20261201.000" + std::to_string(i));
  {
    auto w = Open(2, 0);
    // With a limit of 2 the first zz fills the file and the other five each rotate, giving 5 new
    // backups beside the 7 made above.
    for (int i = 0; i < 6; ++i) Write(*w, "zz");
  }
  EXPECT_EQ(Others().size(), 7u + 5u);
  EXPECT_EQ(ListBackups(live_).size(), 12u);

  fs::remove_all(dir_);
  fs::create_directory(dir_);
  {
    auto w = Open(0, 1);
    std::string line(1000, 'q');
    for (int i = 0; i < 100; ++i) Write(*w, line);
  }
  EXPECT_TRUE(Others().empty());
  EXPECT_EQ(fs::file_size(live_), 100000u);
  // Negative values mean the same.
  {
    auto w = Open(-1, -1);
    Write(*w, "more");
  }
  EXPECT_TRUE(Others().empty());
}

TEST_F(LogfileTest, OneBackupReplacesTheOldOne) {
  auto w = Open(2, 1);
  // Writing a2 moves a1 to .1200, then a3 moves a2 to .1200.1 and the older backup is dropped. The
  // number is chosen before pruning, so the survivor is .1 and not the bare name.
  for (const char* s : {"a1", "a2", "a3"}) Write(*w, s);
  EXPECT_THAT(Others(), ElementsAre("agent.log.20261215.1200.1"));
  EXPECT_EQ(Read("agent.log.20261215.1200.1"), "a2");
  EXPECT_EQ(Read("agent.log"), "a3");
}

TEST_F(LogfileTest, AVanishedOrReplacedFileIsReopened) {
  auto w = Open(0, 0);
  Write(*w, "one\n");
  // An open descriptor keeps pointing at a removed or renamed file. Without a check that the path
  // still names it, the next line would vanish with the deleted file.
  fs::remove(live_);
  Write(*w, "two\n");
  EXPECT_EQ(Read("agent.log"), "two\n");

  fs::rename(live_, dir_ + "/moved.log");
  Write(*w, "three\n");
  EXPECT_EQ(Read("agent.log"), "three\n");
  EXPECT_EQ(Read("moved.log"), "two\n");

  // Another process moved the file away and put a new one in its place.
  fs::rename(live_, dir_ + "/moved2.log");
  Touch("agent.log", "fresh\n");
  Write(*w, "four\n");
  EXPECT_EQ(Read("agent.log"), "fresh\nfour\n");
  EXPECT_EQ(Read("moved2.log"), "three\n");

  // Close forgets the handle; the next write opens the file again.
  w->Close();
  Write(*w, "five\n");
  EXPECT_EQ(Read("agent.log"), "fresh\nfour\nfive\n");
}

TEST_F(LogfileTest, NewFileHasMode0640AndAppendsToAnExistingOne) {
  // A fixed umask makes the result independent of the environment; 022 clears none of the bits in
  // 0640.
  mode_t old = umask(022);
  Touch("agent.log", "before\n");
  {
    auto w = Open(0, 0);
    Write(*w, "after\n");
  }
  EXPECT_EQ(Read("agent.log"), "before\nafter\n");
  // The mode applies only on creation, so the file Touch made has to go first.
  fs::remove(live_);
  { auto w = Open(0, 0); }
  struct stat st;
  ASSERT_EQ(stat(live_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  umask(old);
}

TEST_F(LogfileTest, OpenErrorsAreReturnedAndALaterWriteRetries) {
  auto bad = New(dir_ + "/no/such/dir/agent.log", 0, 0, false, false, &clock_);
  ASSERT_FALSE(bad.ok());
  // The reason once (it used to follow twice, the second time capitalised).
  EXPECT_EQ(bad.status().message(),
            "open " + dir_ + "/no/such/dir/agent.log: no such file or directory");
  EXPECT_TRUE(absl::IsNotFound(bad.status()));

  std::string sub = dir_ + "/sub";
  fs::create_directory(sub);
  auto w = New(sub + "/agent.log", 0, 0, false, false, &clock_);
  ASSERT_TRUE(w.ok());
  // With its directory gone the writer can neither find nor recreate the file, so the write must
  // report failure instead of going to the deleted file.
  fs::remove_all(sub);
  auto n = (*w)->Write("lost\n");
  EXPECT_FALSE(n.ok());  // the file is gone and cannot be created again
  fs::create_directory(sub);
  n = (*w)->Write("back\n");
  ASSERT_TRUE(n.ok()) << n.status();
  std::ifstream in(sub + "/agent.log");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "back\n");
}

TEST_F(LogfileTest, ALineLongerThanTheLimitGoesIntoAnEmptyFileWithoutRotating) {
  auto w = Open(5, 2);
  // 10 bytes exceed the limit of 5, but rotating an empty file would gain nothing, so the line
  // goes in whole. The next byte finds 10 + 1 > 5 and rotates.
  Write(*w, "0123456789");
  EXPECT_TRUE(Others().empty());
  Write(*w, "x");
  EXPECT_THAT(Others(), ElementsAre("agent.log.20261215.1200"));
  EXPECT_EQ(Read("agent.log"), "x");
}

TEST_F(LogfileTest, RotationNeverRenamesOverAnExistingFile) {
  // The newest backup is from a later minute (the clock was set back), and the
  // name of this minute's first backup is already taken.
  Touch("agent.log.20261215.1300", "future");
  Touch("agent.log.20261215.1200", "taken");
  auto w = Open(3, 0);
  Write(*w, "abc");
  // 3 + 3 > 3, so abc must be moved at 12:00. The bare name exists, so it gets .1; a plain rename
  // would silently replace the file there.
  Write(*w, "def");
  EXPECT_EQ(Read("agent.log.20261215.1200"), "taken");
  EXPECT_EQ(Read("agent.log.20261215.1200.1"), "abc");
  EXPECT_EQ(Read("agent.log.20261215.1300"), "future");
}

TEST(BackupNamesTest, PatternStampAndNewestFirstOrder) {
  // 2026121.11200 has the right length with the dot one place early; the trailing newline catches
  // a matcher whose end anchor accepts one.
  struct Case {
    const char* suffix;
    bool backup;
  } cases[] = {{"20261215.1200", true},     {"20261215.1200.0", true}, {"20261215.1200.17", true},
               {"20261215.1200.", false},   {"20261215.120", false},   {"2026121.11200", false},
               {"20261215.1200.1a", false}, {"x20261215.1200", false}, {"20261215.1200\n", false}};
  for (const Case& c : cases) EXPECT_EQ(IsBackupSuffix(c.suffix), c.backup) << c.suffix;

  EXPECT_EQ(BackupStamp(core::WallTime(seconds(0))), "19700101.0000");
  // 12:00:30 plus 29 s is 12:00:59, plus 30 s is 12:01:00: the stamp cuts to the minute and does
  // not round.
  EXPECT_EQ(BackupStamp(kNoon + seconds(29)), "20261215.1200");
  EXPECT_EQ(BackupStamp(kNoon + seconds(30)), "20261215.1201");
  EXPECT_EQ(BackupName("/x/a.log", {"20261215.1200", 0}), "/x/a.log.20261215.1200");
  EXPECT_EQ(BackupName("/x/a.log", {"20261215.1200", 3}), "/x/a.log.20261215.1200.3");

  char tmpl[] = "/tmp/backups_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  // Indexes 9 and 10 tell a numeric order from a text order, which would put 9 first.
  for (const char* s : {"20261215.1200.9", "20261215.1200.10", "20261215.1200", "20261214.2359.3",
                        "20261215.1201", "20261215.1200.0"}) {
    std::ofstream(dir + "/a.log." + s) << "x";
  }
  auto list = ListBackups(dir + "/a.log");
  std::vector<std::string> names;
  for (const auto& b : list) names.push_back(b.ts + "/" + std::to_string(b.index));
  // "20261215.1200" and "20261215.1200.0" are both index 0: their order is free.
  ASSERT_EQ(names.size(), 6u);
  EXPECT_EQ(names[0], "20261215.1201/0");
  EXPECT_EQ(names[1], "20261215.1200/10");
  EXPECT_EQ(names[2], "20261215.1200/9");
  EXPECT_EQ(names[3], "20261215.1200/0");
  EXPECT_EQ(names[4], "20261215.1200/0");
  EXPECT_EQ(names[5], "20261214.2359/3");
  // A directory that does not exist gives an empty list, not an error.
  EXPECT_TRUE(ListBackups(dir + "/none/a.log").empty());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace agent::log::logfile
