#include "core/zeroed.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>

namespace agent::core::detail {
namespace {

// Below this the heap's calloc is cheaper than a mapping of its own. Under
// AddressSanitizer everything comes from the (instrumented) heap, so that an
// access past the end is still caught.
#if defined(__SANITIZE_ADDRESS__)
#define AGENT_ZEROED_ON_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define AGENT_ZEROED_ON_HEAP 1
#endif
#endif
#ifdef AGENT_ZEROED_ON_HEAP
constexpr size_t kMapAtLeast = SIZE_MAX;
#else
constexpr size_t kMapAtLeast = 64 << 10;
#endif

}  // namespace

void* AllocZeroed(size_t bytes) {
  if (bytes == 0) return nullptr;
  if (bytes < kMapAtLeast) {
    void* p = std::calloc(1, bytes);
    if (p == nullptr) throw std::bad_alloc();
    return p;
  }
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

void FreeZeroed(void* p, size_t bytes) {
  if (p == nullptr) return;
  if (bytes < kMapAtLeast) {
    std::free(p);
  } else {
    munmap(p, bytes);
  }
}

}  // namespace agent::core::detail
