/*
 * Tests the leveled logger: line format, level filtering, message building, panics, output
 * switching and the fatal paths that end the process. Level and output are global to the process,
 * so the LogTest fixture installs a Capture that records lines in memory and takes it out again
 * afterwards. The tests on files and system log sockets replace the output themselves and reset it
 * before they finish. Fatal calls and faults that escape a task run as death tests, where a child
 * process is judged by its exit status and stderr.
 */
#include "log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/task.h"

namespace agent::log {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Collects every line the logger writes, with the level it was written at.
class Capture final : public Output {
 public:
  // The vector is borrowed: it has to outlive the time this output is installed in the logger.
  explicit Capture(std::vector<std::pair<int, std::string>>* lines) : lines_(lines) {}
  // Level -1 marks bytes that came in without a level, so a test comparing levels would notice the
  // wrong entry point.
  absl::Status Write(std::string_view bytes) override { return WriteAt(-1, bytes); }
  absl::Status WriteAt(int level, std::string_view bytes) override {
    lines_->emplace_back(level, std::string(bytes));
    return absl::OkStatus();
  }

 private:
  std::vector<std::pair<int, std::string>>* lines_;
};

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLevel(INFO);
    SetOutput(std::make_unique<Capture>(&lines_));
  }
  void TearDown() override {
    // Takes the Capture out of the logger while lines_ still exists; otherwise a later log call
    // would write through a dangling pointer.
    SetOutput(nullptr);
    SetLevel(INFO);
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const auto& l : lines_) out.push_back(l.second);
    return out;
  }

  std::vector<std::pair<int, std::string>> lines_;
};

std::string Pid() { return std::to_string(::getpid()); }

TEST_F(LogTest, LineFormatCarriesThePidOnlyAtInfoAndAbove) {
  Printf("hello %s %d", "world", 42);
  // The pid depends on the level set, not on the level of the line: the same Warnf call at INFO
  // would carry one.
  SetLevel(WARN);
  Warnf("careful %q", "x");
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_THAT(
      lines_[0].second,
      MatchesRegex(
          R"([0-9]{4}/[0-9][0-9]/[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] \[INFO\] pid\[)" +
          Pid() +
          R"(\] hello world 42
)"));
  EXPECT_THAT(
      lines_[1].second,
      MatchesRegex(
          R"([0-9]{4}/[0-9][0-9]/[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] \[WARN\] careful "x"
)"));
  EXPECT_EQ(lines_[0].first, INFO);
  EXPECT_EQ(lines_[1].first, WARN);
}

// Runs the same nine calls at each level and compares the tags that got through. VERBOSE gives the
// same list as INFO because none of the calls writes at VERBOSE.
TEST_F(LogTest, EachFunctionWritesFromItsLevelWithItsTag) {
  struct Case {
    int level;
    std::vector<std::string> tags;  // tags of the lines written, in call order
  } cases[] = {
      {DISABLED, {}},
      {FATAL, {}},
      {ERROR, {"FATAL"}},
      {WARN, {"WARN", "WARN", "WARN", "FATAL"}},
      {INFO, {"WARN", "WARN", "WARN", "INFO", "INFO", "INFO", "FATAL"}},
      {VERBOSE, {"WARN", "WARN", "WARN", "INFO", "INFO", "INFO", "FATAL"}},
      {DEBUG, {"DEBUG", "DEBUG", "WARN", "WARN", "WARN", "INFO", "INFO", "INFO", "FATAL"}},
  };
  for (const Case& c : cases) {
    // The Capture stays installed across the cases, so lines of the previous level have to go
    // first.
    lines_.clear();
    SetLevel(c.level);
    Debugf("d");
    Debugln("d");
    Warn("w");
    Warnf("w");
    Warnln("w");
    Print("i");
    Printf("i");
    Println("i");
    // The exception is raised at every level, including those where its line is not written.
    EXPECT_THROW(Panicf("p"), Fault);
    std::vector<std::string> tags;
    for (const auto& l : lines_) {
      // The tag is the first bracketed word. For "... [INFO] pid[12] i" the first ']' closes the
      // tag, so the pid brackets play no part.
      size_t open = l.second.find('[');
      tags.push_back(l.second.substr(open + 1, l.second.find(']') - open - 1));
    }
    EXPECT_EQ(tags, c.tags) << "level " << c.level;
  }
}

TEST_F(LogTest, MessageBuildingOfThePlainLnAndFormattedForms) {
  SetLevel(WARN);  // no pid: the message follows the tag directly
  // The plain form puts a space between two arguments only when neither is a string: 1 and 2 are
  // separated, "a" and 1 are not, 3.5 and true are. The ln form below separates all of them.
  Warn("a", 1, 2, "b", 3.5, true);
  Warnln("a", 1, 2, "b");
  Warnf("%d-%v", 7, std::vector<int>{1, 2});
  Writef(WARN, "at %s", "warn");
  Writeln(ERROR, "e", 1);
  Writef(DEBUG, "not written");
  std::vector<std::string> msgs;
  for (const auto& t : Texts()) msgs.push_back(t.substr(t.find('[')));
  EXPECT_THAT(
      msgs, ::testing::ElementsAre("[WARN] a1 2b3.5 true\n", "[WARN] a 1 2 b\n", "[WARN] 7-[1 2]\n",
                                   "[WARN] at warn\n", "[ERROR] e 1\n"));
}

// Out-of-range requests are clamped, and SOURCE or above is stored as DEBUG plus a separate flag
// for source positions. So Level() alone cannot tell SOURCE from DEBUG.
TEST_F(LogTest, SetLevelClampsAndSourceMeansDebugWithPositions) {
  struct Case {
    int requested, stored;
    bool source;
  } cases[] = {{9, DEBUG, true},      {SOURCE, DEBUG, true}, {DEBUG, DEBUG, false},
               {-3, DISABLED, false}, {0, DISABLED, false},  {5, VERBOSE, false}};
  for (const Case& c : cases) {
    SetLevel(c.requested);
    EXPECT_EQ(Level(), c.stored) << c.requested;
    EXPECT_EQ(SourcePositions(), c.source) << c.requested;
  }
  SetLevel(SOURCE);
  Debugf("where");
  // Must stay directly below the Debugf call, whose line number it computes.
  int line = __LINE__ - 1;
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_THAT(lines_[0].second, HasSubstr(" log_test.cc:" + std::to_string(line) +
                                          ": [DEBUG] pid[" + Pid() + "] where\n"));
  // Setting DEBUG explicitly has to clear the flag that SOURCE left behind.
  SetLevel(DEBUG);
  Debugf("plain");
  EXPECT_THAT(lines_[1].second, ::testing::Not(HasSubstr("log_test.cc")));
}

TEST_F(LogTest, AtDisabledNothingIsWrittenWhateverTheLineAsks) {
  SetLevel(-3);
  // A line at level DISABLED would pass a plain "line level not above set level" comparison, since
  // both are equal; it must still be dropped.
  Writef(DISABLED, "x");
  Writeln(DISABLED, "x");
  Warnf("x");
  EXPECT_THROW(Panicln("still raised"), Fault);
  EXPECT_TRUE(lines_.empty());
}

TEST_F(LogTest, PanicRaisesTheMessageAndLogsItAtErrorWithTheFatalTag) {
  SetLevel(ERROR);
  try {
    Panicf("bad %d", 7);
    FAIL();
  } catch (const Fault& f) {
    EXPECT_STREQ(f.what(), "bad 7");
  }
  try {
    Panicln("bad", 8);
    FAIL();
  } catch (const Fault& f) {
    // The ln form keeps its newline in the exception text, while the other two forms raise the
    // message without one.
    EXPECT_STREQ(f.what(), "bad 8\n");
  }
  try {
    Panic("bad", 9);
    FAIL();
  } catch (const Fault& f) {
    EXPECT_STREQ(f.what(), "bad9");
  }
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_THAT(lines_[0].second, HasSubstr("[FATAL] bad 7\n"));
  EXPECT_EQ(lines_[0].first, ERROR);
  // Panic lines count as ERROR, so at FATAL the exception still comes but the line count stays at
  // three.
  SetLevel(FATAL);
  EXPECT_THROW(Panicf("quiet"), Fault);
  EXPECT_EQ(lines_.size(), 3u);
}

TEST_F(LogTest, LoggerMethodsCallTheFunctions) {
  Logger logger;
  logger.Printf("p%d", 1);
  logger.Println("l", 2);
  logger.Print("x", 3);
  logger.Warnf("w");
  EXPECT_THROW(logger.Panicf("boom"), Fault);
  std::vector<std::string> msgs;
  // Cuts just after the tag's closing bracket, which leaves the pid in the compared text and skips
  // the changing timestamp.
  for (const auto& t : Texts()) msgs.push_back(t.substr(t.find(']', t.find('[')) + 1));
  EXPECT_THAT(msgs, ::testing::ElementsAre(" pid[" + Pid() + "] p1\n", " pid[" + Pid() + "] l 2\n",
                                           " pid[" + Pid() + "] x3\n", " pid[" + Pid() + "] w\n",
                                           " pid[" + Pid() + "] boom\n"));
}

TEST(LevelNameTest, NamesAndParsing) {
  EXPECT_EQ(LevelName(0), "DISABLED");
  EXPECT_EQ(LevelName(7), "SOURCE");
  int level = -1;
  EXPECT_TRUE(ParseLevel("debug", &level));
  EXPECT_EQ(level, DEBUG);
  // A level may be given by name or by number; text that is neither is refused.
  EXPECT_TRUE(ParseLevel("3", &level));
  EXPECT_EQ(level, WARN);
  EXPECT_FALSE(ParseLevel("loud", &level));
}

// An argument that counts how often it is turned into text.
struct Counted {
  std::atomic<int>* calls;
  std::string String() const {
    ++*calls;
    return "counted";
  }
};

TEST_F(LogTest, ADisabledCallDoesNotFormatItsArguments) {
  std::atomic<int> calls{0};
  Counted c{&calls};
  SetLevel(INFO);
  Debugf("%v %s", c, c);
  Debugln(c, c);
  Writef(DEBUG, "%v", c);
  Writeln(DEBUG, c);
  SetLevel(ERROR);
  Printf("%v", c);
  Println(c);
  Print(c);
  Warnf("%v", c);
  Warnln(c);
  Warn(c);
  // The level check has to come before formatting: a line that is built and then thrown away would
  // leave lines_ empty too, but not this counter.
  EXPECT_EQ(calls.load(), 0);
  EXPECT_TRUE(lines_.empty());
  SetLevel(DEBUG);
  Debugf("%v", c);
  Debugln(c);
  // One conversion for each of the two calls, so an enabled line formats its argument exactly
  // once.
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(lines_.size(), 2u);
}

TEST_F(LogTest, ConcurrentLinesStayWhole) {
  std::vector<core::Task> tasks;
  for (int t = 0; t < 4; ++t) {
    tasks.push_back(core::Go("Logger" + std::to_string(t), [t] {
      for (int i = 0; i < 200; ++i) Printf("task %d line %d", t, i);
    }));
  }
  // Joining first makes lines_ complete and no longer shared. Capture has no lock of its own, so
  // during the run it relies on the logger to hand over one line at a time.
  for (auto& t : tasks) t.Join();
  ASSERT_EQ(lines_.size(), 800u);
  for (const auto& l : lines_) {
    EXPECT_THAT(l.second, MatchesRegex(R"(.*\[INFO\] pid\[[0-9]+\] task [0-9] line [0-9]+
)"));
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(UseLogfileTest, LinesGoToTheFileAndAFailureKeepsTheOutput) {
  char tmpl[] = "/tmp/uselogfile_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::vector<std::pair<int, std::string>> lines;
  SetOutput(std::make_unique<Capture>(&lines));
  SetLevel(INFO);

  // The parent directory does not exist, so opening fails. The error names the path, and the
  // Capture must still be receiving lines afterwards.
  absl::Status s = UseLogfile(dir + "/missing/agent.log", nullptr);
  EXPECT_FALSE(s.ok());
  EXPECT_THAT(std::string(s.message()), HasSubstr(dir + "/missing/agent.log"));
  Printf("still captured");
  EXPECT_EQ(lines.size(), 1u);

  Options o;
  // With a four-digit pid the first line takes 48 bytes and the second 49. Either fits under 60,
  // both together (97) do not, so there is exactly one rotation.
  o.MaxSize = 60;
  o.MaxBackups = 1;
  ASSERT_TRUE(UseLogfile(dir + "/agent.log", &o).ok());
  Printf("first line");
  Printf("second line");  // two lines exceed 60 bytes: the first is rotated away
  // Detaches the logger from the file before the files are read and deleted.
  SetOutput(nullptr);
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_THAT(ReadFile(dir + "/agent.log"),
              MatchesRegex("[0-9/: ]+ \\[INFO\\] pid\\[[0-9]+\\] second line\n"));
  auto backups = logfile::ListBackups(dir + "/agent.log");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_THAT(ReadFile(logfile::BackupName(dir + "/agent.log", backups[0])),
              HasSubstr("] first line\n"));
  std::string cmd = "rm -rf " + dir;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

// The same call is made before and after a socket is bound at the path, so the listener is the
// only difference between refusal and success.
TEST(UseSyslogTest, RefusedWithoutAListenerAndTakenWithOne) {
  char tmpl[] = "/tmp/usesyslog_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string sock = std::string(tmpl) + "/log";
  std::vector<std::pair<int, std::string>> lines;
  SetOutput(std::make_unique<Capture>(&lines));
  SetLevel(INFO);

  absl::Status s = UseSyslogAt("tag", sock);
  EXPECT_EQ(s.code(), absl::StatusCode::kUnavailable);
  EXPECT_THAT(std::string(s.message()), HasSubstr("no system log listens on " + sock));
  Printf("kept");
  EXPECT_EQ(lines.size(), 1u);  // the output was left as it was

  int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
  // Binding is what creates the socket file; a datagram socket needs no listen or accept before
  // others can connect to it.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_TRUE(UseSyslogAt("tag", sock).ok());
  Printf("to the system log");
  EXPECT_EQ(lines.size(), 1u);  // no longer captured here
  SetOutput(nullptr);
  close(fd);
  // Closing the descriptor leaves the socket file in place, and rmdir only removes an empty
  // directory.
  std::remove(sock.c_str());
  rmdir(tmpl);
}

// --- process-ending paths ---------------------------------------------------

class LogDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(LogDeathTest, FatalFormsExitWithStatusOne) {
  EXPECT_EXIT(Fatalf("bad %s", "thing"), ::testing::ExitedWithCode(1),
              R"(\[FATAL\] pid\[[0-9]+\] bad thing)");
  EXPECT_EXIT(Fatalln("bad", 2), ::testing::ExitedWithCode(1), R"(\[FATAL\] pid\[[0-9]+\] bad 2)");
  EXPECT_EXIT(Fatal("bad", 3), ::testing::ExitedWithCode(1), R"(\[FATAL\] pid\[[0-9]+\] bad3)");
  // At FATAL the line is still written but without a pid, as for other lines below INFO.
  EXPECT_EXIT(
      {
        SetLevel(FATAL);
        Fatalf("no pid");
      },
      ::testing::ExitedWithCode(1), R"(\[FATAL\] no pid)");
}

// Hiding the message must not turn a fatal call into one that returns.
TEST_F(LogDeathTest, FatalAtDisabledWritesNothingButStillExits) {
  EXPECT_EXIT(
      {
        SetLevel(-3);
        Fatalf("hidden");
      },
      ::testing::ExitedWithCode(1), ::testing::IsEmpty());
  EXPECT_EXIT(
      {
        SetLevel(DISABLED);
        Fatalln("hidden");
      },
      ::testing::ExitedWithCode(1), ::testing::IsEmpty());
}

// The status 2 comes from the task's fault handling. Had the fault been swallowed, Join would
// return and the child would exit with 0.
TEST_F(LogDeathTest, FaultEscapingATaskIsReportedThroughTheLog) {
  EXPECT_EXIT(
      {
        core::Task t = core::Go("Boomer", [] { throw Fault("boom"); });
        t.Join();
        std::exit(0);
      },
      ::testing::ExitedWithCode(2), R"(\[FATAL\] pid\[[0-9]+\] panic: boom \[task Boomer\])");
}

TEST_F(LogDeathTest, FaultReportAlsoReachesStderrWhenTheLogGoesElsewhere) {
  // The death test runs in a new process that starts this test again: it
  // finds the file through its parent's pid.
  auto path_for = [](pid_t pid) { return "/tmp/faultlog_" + std::to_string(pid) + ".log"; };
  // In the child this names an unused file, because the child ends inside the statement below and
  // never reaches the read. The parent's own pid matches the getppid() the child uses.
  std::string path = path_for(getpid());
  // Status 9 separates a log file that could not be opened from the expected 2. The pattern is
  // matched against stderr, although the log goes to the file.
  EXPECT_EXIT(
      {
        if (!UseLogfile(path_for(getppid()), nullptr).ok()) std::exit(9);
        core::Task t = core::Go("Boomer", [] { throw Fault("to the file"); });
        t.Join();
        std::exit(0);
      },
      ::testing::ExitedWithCode(2),
      R"(\[FATAL\] pid\[[0-9]+\] panic: to the file \[task Boomer\])");
  EXPECT_THAT(ReadFile(path),
              ContainsRegex(R"(\[FATAL\] pid\[[0-9]+\] panic: to the file \[task Boomer\])"));
  std::remove(path.c_str());
}

}  // namespace
}  // namespace agent::log
