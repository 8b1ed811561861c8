// The end-of-data error (text "EOF"): what readers and sources return when
// nothing more is available. Copying it does not allocate. Thread-safe.
#pragma once

#include "absl/status/status.h"

namespace agent::capture {

inline const absl::Status& EofError() {
  static const absl::Status* eof = new absl::Status(absl::StatusCode::kOutOfRange, "EOF");
  return *eof;
}

inline bool IsEof(const absl::Status& s) {
  return s.code() == absl::StatusCode::kOutOfRange && s.message() == "EOF";
}

}  // namespace agent::capture
