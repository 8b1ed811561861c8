// The log file: a writer that appends to one file, renames it to a dated
// backup ("name.YYYYMMDD.HHMM", then ".1", ".2" ... within the same UTC
// minute) when the next write would take it past the size limit, and keeps at
// most a given number of backups. It reopens the file when it vanished. Not
// synchronised: the logger calls it for one line at a time under its lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "core/clock.h"

namespace agent::log {

// Log-file options, in the order the configuration gives them.
struct Options {
  int64_t MaxSize = 0;         // bytes; <= 0 disables rotation
  int MaxBackups = 0;          // <= 0 keeps every backup
  bool CaptureStderr = false;  // recorded only: standard error is left alone
  bool CaptureStdout = false;  // recorded only: standard output is left alone
};

namespace logfile {

// One backup: the UTC minute of its rotation ("20061231.2359") and its number
// within that minute (0 for the first, which has no number in its name).
struct backupInfo {
  std::string ts;
  int index = 0;
};
// Backups sorted newest first.
using backupInfoSlice = std::vector<backupInfo>;

// The rotation minute of t: UTC "YYYYMMDD.HHMM".
std::string BackupStamp(core::WallTime t);
// fileName "." ts, plus "." index when index > 0.
std::string BackupName(const std::string& fileName, const backupInfo& b);
// True for the part of a name after the live name and "." that makes it a
// backup: ^\d{8}\.\d{4}(?:\.\d+)?$
bool IsBackupSuffix(std::string_view suffix);
// The backups of fileName found beside it, newest first. Other files that
// merely start with the live name are left out.
backupInfoSlice ListBackups(const std::string& fileName);

class logFileWriter {
 public:
  logFileWriter(const logFileWriter&) = delete;
  logFileWriter& operator=(const logFileWriter&) = delete;
  ~logFileWriter();

  // Writes bytes to the file, rotating first when they would take it past
  // MaxSize. On error the bytes are lost and the next write tries again.
  absl::StatusOr<size_t> Write(std::string_view bytes);
  // Closes the file; a later Write opens it again.
  void Close();

  const std::string& fileName() const { return fileName_; }
  const Options& opts() const { return opts_; }

 private:
  friend absl::StatusOr<std::unique_ptr<logFileWriter>> New(const std::string&, int64_t, int, bool,
                                                            bool, const core::Clock*);
  logFileWriter(std::string fileName, Options opts, const core::Clock* clock)
      : fileName_(std::move(fileName)), opts_(opts), clock_(clock) {}

  // Makes sure an open file that can take `pending` more bytes is at hand.
  absl::Status fileCheck(size_t pending);
  void rotate(core::WallTime t);
  void closeFile();

  std::string fileName_;
  int file_ = -1;
  Options opts_;
  std::optional<backupInfo> lastBackup_;
  const core::Clock* clock_;
};

// Opens (creating with mode 0640, appending) the log file. `clock` gives the
// rotation minute; nullptr means the system clock.
absl::StatusOr<std::unique_ptr<logFileWriter>> New(const std::string& fileName, int64_t maxSize,
                                                   int maxBackups, bool captureStderr,
                                                   bool captureStdout,
                                                   const core::Clock* clock = nullptr);

}  // namespace logfile
}  // namespace agent::log
