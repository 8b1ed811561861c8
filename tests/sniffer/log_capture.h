// Collects the process log, at DEBUG, for the lifetime of a Captured object.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "log/log.h"

namespace agent::testing {

class DebugLogSink : public log::Output {
 public:
  // The sink and Captured each hold a reference, so the buffer and its mutex last until both are
  // gone.
  struct Shared {
    std::mutex mu;
    std::string text;
  };
  explicit DebugLogSink(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  absl::Status Write(std::string_view bytes) override {
    std::lock_guard<std::mutex> l(s_->mu);
    s_->text.append(bytes.data(), bytes.size());
    return absl::OkStatus();
  }

 private:
  std::shared_ptr<Shared> s_;
};

// Output and level are process-wide, so overlapping objects must be destroyed in reverse order of
// creation, or a later one puts an earlier one's sink back.
class Captured {
 public:
  Captured() : shared_(std::make_shared<DebugLogSink::Shared>()) {
    old_level_ = log::Level();
    log::SetLevel(log::DEBUG);
    old_ = log::SetOutput(std::make_unique<DebugLogSink>(shared_));
  }
  ~Captured() {
    log::SetOutput(std::move(old_));
    log::SetLevel(old_level_);
  }
  std::string text() {
    // The returned copy is made under the lock Write takes, so other threads may keep logging
    // meanwhile.
    std::lock_guard<std::mutex> l(shared_->mu);
    return shared_->text;
  }

 private:
  std::shared_ptr<DebugLogSink::Shared> shared_;
  std::unique_ptr<log::Output> old_;
  int old_level_;
};

}  // namespace agent::testing
