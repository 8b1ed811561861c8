#include "log/logfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <regex>

namespace agent::log::logfile {
namespace {

absl::Status ErrnoStatus(int err, const std::string& op, const std::string& path) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  // The reason is in the text already (ErrnoToStatus would add it again).
  return absl::Status(absl::ErrnoToStatusCode(err), op + " " + path + ": " + text);
}

bool NewerFirst(const backupInfo& a, const backupInfo& b) {
  if (a.ts != b.ts) return a.ts > b.ts;
  return a.index > b.index;
}

}  // namespace

std::string BackupStamp(core::WallTime t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  time_t tt = static_cast<time_t>(secs);
  struct tm tm;
  gmtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d.%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min);
  return buf;
}

std::string BackupName(const std::string& fileName, const backupInfo& b) {
  std::string name = fileName + "." + b.ts;
  if (b.index > 0) name += "." + std::to_string(b.index);
  return name;
}

bool IsBackupSuffix(std::string_view suffix) {
  static const std::regex* pattern = new std::regex(R"(^\d{8}\.\d{4}(?:\.\d+)?$)");
  return std::regex_match(suffix.begin(), suffix.end(), *pattern);
}

backupInfoSlice ListBackups(const std::string& fileName) {
  // Scan the directory rather than glob a pattern built from the name, so
  // that pattern characters in the log path cannot widen the match.
  std::string dir = ".";
  std::string base = fileName;
  if (size_t slash = fileName.rfind('/'); slash != std::string::npos) {
    dir = slash == 0 ? "/" : fileName.substr(0, slash);
    base = fileName.substr(slash + 1);
  }
  backupInfoSlice out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  const std::string prefix = base + ".";
  while (struct dirent* e = readdir(d)) {
    std::string_view name(e->d_name);
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
    std::string_view rest = name.substr(prefix.size());
    if (!IsBackupSuffix(rest)) continue;
    backupInfo b;
    b.ts = std::string(rest.substr(0, 13));  // "YYYYMMDD.HHMM"
    if (rest.size() > 13) {
      std::string_view num = rest.substr(14);
      auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), b.index);
      if (ec != std::errc() || p != num.data() + num.size()) continue;  // too large
    }
    out.push_back(std::move(b));
  }
  closedir(d);
  std::sort(out.begin(), out.end(), NewerFirst);
  return out;
}

absl::StatusOr<std::unique_ptr<logFileWriter>> New(const std::string& fileName, int64_t maxSize,
                                                   int maxBackups, bool captureStderr,
                                                   bool captureStdout, const core::Clock* clock) {
  Options opts{maxSize, maxBackups, captureStderr, captureStdout};
  std::unique_ptr<logFileWriter> w(
      new logFileWriter(fileName, opts, clock != nullptr ? clock : core::SystemClock::Get()));
  if (absl::Status s = w->fileCheck(0); !s.ok()) return s;
  return w;
}

logFileWriter::~logFileWriter() { closeFile(); }

void logFileWriter::Close() { closeFile(); }

void logFileWriter::closeFile() {
  if (file_ >= 0) ::close(file_);
  file_ = -1;
}

absl::StatusOr<size_t> logFileWriter::Write(std::string_view bytes) {
  if (absl::Status s = fileCheck(bytes.size()); !s.ok()) return s;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(file_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoStatus(errno, "write", fileName_);
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

absl::Status logFileWriter::fileCheck(size_t pending) {
  if (file_ >= 0) {
    struct stat by_name;
    struct stat open_file;
    if (::stat(fileName_.c_str(), &by_name) != 0) {
      closeFile();  // removed or moved away: start a new file
    } else if (::fstat(file_, &open_file) == 0 &&
               (open_file.st_ino != by_name.st_ino || open_file.st_dev != by_name.st_dev)) {
      closeFile();  // the name now belongs to another file: write to that one
    } else if (opts_.MaxSize > 0 && by_name.st_size > 0 &&
               by_name.st_size + static_cast<int64_t>(pending) > opts_.MaxSize) {
      // An empty file is never rotated: a line longer than the limit goes
      // into it rather than leaving an empty backup (and losing an old one).
      closeFile();
      rotate(clock_->Now());
    }
  }
  if (file_ < 0) {
    int fd = ::open(fileName_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (fd < 0) return ErrnoStatus(errno, "open", fileName_);
    file_ = fd;
  }
  return absl::OkStatus();
}

void logFileWriter::rotate(core::WallTime t) {
  backupInfoSlice backups;
  bool listed = false;
  if (opts_.MaxBackups >= 1) {
    backups = ListBackups(fileName_);
    listed = true;
    const size_t keep = static_cast<size_t>(opts_.MaxBackups) - 1;  // plus the new one
    if (backups.size() > keep) {
      for (size_t k = keep; k < backups.size(); ++k) {
        ::unlink(BackupName(fileName_, backups[k]).c_str());  // failures are ignored
      }
      backups.resize(keep);
    }
  }
  const std::string ts = BackupStamp(t);
  if (!lastBackup_) {
    if (!listed) backups = ListBackups(fileName_);
    lastBackup_ = backups.empty() ? backupInfo{} : backups.front();
  }
  if (lastBackup_->ts == ts) {
    ++lastBackup_->index;
  } else {
    lastBackup_->ts = ts;
    lastBackup_->index = 0;
  }
  // Never rename over an existing file: after the clock went back, the newest
  // backup is not the one of this minute, and its name may be taken.
  std::string name = BackupName(fileName_, *lastBackup_);
  struct stat st;
  while (::lstat(name.c_str(), &st) == 0) {
    ++lastBackup_->index;
    name = BackupName(fileName_, *lastBackup_);
  }
  // A failed rename is ignored: the live file is reopened and keeps growing,
  // and the next write tries again.
  ::rename(fileName_.c_str(), name.c_str());
}

}  // namespace agent::log::logfile
