/*
 * Checks CSV row formatting as plain text, then buffered writing through a real temporary file
 * that is reread after each step to see what has reached the descriptor.
 */
#include "core/csv.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace agent::core {
namespace {

TEST(CsvTest, QuotesOnlyWhatNeedsQuoting) {
  struct Row {
    std::vector<std::string> fields;
    std::string want;
  } rows[] = {
      {{"a", "b"}, "a,b\n"},
      {{"x,y", "say \"hi\""}, "\"x,y\",\"say \"\"hi\"\"\"\n"},
      {{"line\nbreak", " lead", ""}, "\"line\nbreak\",\" lead\",\n"},
  };
  for (const auto& r : rows) EXPECT_EQ(CsvWriter::FormatRow(r.fields), r.want);
}

TEST(CsvTest, BuffersUntilFlushOrLimit) {
  char path[] = "/tmp/csv_testXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  auto contents = [&] {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  };
  {
    // The limit is 10 bytes: the first row takes 4 and the second adds 9, so at 13 both rows reach
    // the file together, without a Flush.
    CsvWriter w(fd, 10);
    ASSERT_TRUE(w.WriteRow({"1", "2"}).ok());
    EXPECT_EQ(contents(), "");  // below the buffer size
    ASSERT_TRUE(w.WriteRow({"333333", "4"}).ok());
    EXPECT_EQ(contents(), "1,2\n333333,4\n");
    ASSERT_TRUE(w.WriteRow({"5"}).ok());
    ASSERT_TRUE(w.Flush().ok());
    EXPECT_EQ(contents(), "1,2\n333333,4\n5\n");
  }
  close(fd);
  unlink(path);
}

}  // namespace
}  // namespace agent::core
