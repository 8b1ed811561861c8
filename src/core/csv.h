// CSV writing with the usual quoting: a field is quoted when it contains the
// separator, a quote, a line break or leading space, and quotes inside it are
// doubled. Rows are buffered in memory and written out by Flush. Thread-safe:
// the writer locks internally (the statistics sampler writes rows, another
// task flushes once a second).
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "core/mutex.h"

namespace agent::core {

class CsvWriter {
 public:
  // Writes to an open descriptor it does not own. buffer_size < 1 means 4096;
  // rows are written through once the buffer holds that many bytes.
  CsvWriter(int fd, int64_t buffer_size, char separator = ',');
  ~CsvWriter();

  absl::Status WriteRow(const std::vector<std::string>& fields);
  absl::Status Flush();

  // One row as text, with its line end.
  static std::string FormatRow(const std::vector<std::string>& fields, char separator = ',');

 private:
  absl::Status FlushLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  int fd_;
  size_t limit_;
  char sep_;
  core::Mutex mu_;
  std::string buf_ ABSL_GUARDED_BY(mu_);
};

}  // namespace agent::core
