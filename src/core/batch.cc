#include "core/batch.h"

namespace agent::core {
namespace {
thread_local BatchScope* t_scope = nullptr;
}  // namespace

BatchScope::BatchScope() : inert_(t_scope != nullptr) {
  if (!inert_) t_scope = this;
}

BatchScope::~BatchScope() {
  if (inert_) return;
  t_scope = nullptr;
  // A destructor must not throw; a value that cannot go out is lost with
  // the thread's loop anyway.
  try {
    Flush();
  } catch (...) {
  }
}

BatchScope* BatchScope::Current() { return t_scope; }

void BatchScope::FlushCurrent() {
  if (t_scope != nullptr) t_scope->Flush();
}

void BatchScope::Flush() {
  for (const auto& p : pending_) p->Send();
}

}  // namespace agent::core
