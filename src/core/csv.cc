#include "core/csv.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/mutex.h"

namespace agent::core {

CsvWriter::CsvWriter(int fd, int64_t buffer_size, char separator)
    : fd_(fd), limit_(buffer_size < 1 ? 4096 : static_cast<size_t>(buffer_size)), sep_(separator) {}

// A destructor cannot return the status, so call Flush first to learn of a failed write.
CsvWriter::~CsvWriter() { (void)Flush(); }

std::string CsvWriter::FormatRow(const std::vector<std::string>& fields, char separator) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += separator;
    const std::string& f = fields[i];
    // With a comma separator, a"b is written as "a""b", while an empty field stays unquoted.
    bool quote =
        !f.empty() && (f.find_first_of(std::string("\"\r\n") + separator) != std::string::npos ||
                       f[0] == ' ' || f[0] == '\t');
    if (!quote) {
      out += f;
      continue;
    }
    out += '"';
    for (char c : f) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  out += '\n';
  return out;
}

absl::Status CsvWriter::WriteRow(const std::vector<std::string>& fields) {
  core::MutexLock l(mu_);
  buf_ += FormatRow(fields, sep_);
  if (buf_.size() >= limit_) return FlushLocked();
  return absl::OkStatus();
}

absl::Status CsvWriter::Flush() {
  core::MutexLock l(mu_);
  return FlushLocked();
}

absl::Status CsvWriter::FlushLocked() {
  size_t done = 0;
  while (done < buf_.size()) {
    ssize_t n = ::write(fd_, buf_.data() + done, buf_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string err = std::strerror(errno);
      // Drops only the bytes already written, so the next flush resumes at the first unwritten one
      // and repeats nothing.
      buf_.erase(0, done);
      return absl::InternalError("write query log: " + err);
    }
    done += static_cast<size_t>(n);
  }
  buf_.clear();
  return absl::OkStatus();
}

}  // namespace agent::core
