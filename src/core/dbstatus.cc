#include "core/dbstatus.h"

#include "core/mutex.h"

namespace agent::core {

void DbStatus::SetCheckPoint() {
  auto now = clock_->Steady();
  core::MutexLock l(mu_);
  last_ = now;
}

bool DbStatus::IsAlive() const {
  auto now = clock_->Steady();
  core::MutexLock l(mu_);
  return last_.has_value() && now - *last_ < kAliveFor;
}

namespace dbstatus {
DbStatus& Global() {
  static DbStatus status;
  return status;
}
}  // namespace dbstatus

}  // namespace agent::core
