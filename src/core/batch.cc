#include "core/batch.h"

#include <atomic>

namespace agent::core {
namespace {
thread_local BatchScope* t_scope = nullptr;

std::atomic<FlushHook>* Hooks() {
  static std::atomic<FlushHook> hooks[kMaxFlushHooks] = {};
  return hooks;
}
}  // namespace

bool AddFlushHook(FlushHook hook) {
  std::atomic<FlushHook>* hooks = Hooks();
  for (int i = 0; i < kMaxFlushHooks; ++i) {
    FlushHook expected = nullptr;
    if (hooks[i].compare_exchange_strong(expected, hook) || expected == hook) return true;
  }
  return false;
}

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
  std::atomic<FlushHook>* hooks = Hooks();
  for (int i = 0; i < kMaxFlushHooks; ++i) {
    FlushHook h = hooks[i].load(std::memory_order_acquire);
    if (h == nullptr) break;
    h();
  }
}

}  // namespace agent::core
