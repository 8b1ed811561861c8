// Memory for query events. A decoding thread makes every event and a
// consumer thread drops the last reference to it; through malloc, each such
// free locks the decoding thread's arena and its next allocation waits on that
// lock. Here a block goes back, lock-free, to the pool of the thread that
// made it, which takes its returned blocks back all at once when it runs
// out.
//
// Bounds: blocks up to kLargestPooledBlock come in six sizes (1 to 32 KiB);
// a pool keeps at most kPooledBytesPerSize free bytes of each size and frees
// the rest, so a thread keeps at most 768 KiB of free blocks. Blocks still in
// use when their thread ends go back to its pool all the same: the pool
// passes to the next thread that makes events.
#pragma once

#include <cstddef>

namespace agent::es {

inline constexpr size_t kLargestPooledBlock = 32 * 1024;
inline constexpr size_t kPooledBytesPerSize = 128 * 1024;

// n bytes for an event, aligned as operator new aligns; never null (throws
// std::bad_alloc as operator new does).
void* AllocateEventBlock(size_t n);
// Frees a block from AllocateEventBlock, on any thread.
void FreeEventBlock(void* p) noexcept;
// Free bytes kept by the calling thread's pool (after it last took back its
// returned blocks).
size_t KeptEventBlockBytes();

}  // namespace agent::es
