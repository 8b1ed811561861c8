// Memory for query events. A decoding thread makes every event and a
// consumer thread drops the last reference to it; through malloc, each such
// free locks the decoding thread's arena and its next allocation waits on that
// lock. Here a block goes back, lock-free, to the pool of the thread that
// made it, which takes its returned blocks back all at once when it runs
// out.
//
// Bounds: blocks up to kLargestPooledBlock come in six sizes (1 to 32 KiB);
// a pool keeps at most PooledBlocks(size) free blocks of each size and frees
// the rest, so a thread keeps at most kMostPooledBytes (2.1 MiB) of free
// blocks. At least kPooledBlocksPerSize of every size, as that many large
// events are in flight at once: fewer, and each burst of them would free
// blocks only for the next to allocate them again (heap trimmed and grown,
// new pages faulted in and cleared). Blocks still in use when their thread
// ends go back to its pool all the same: the pool passes to the next thread
// that makes events.
#pragma once

#include <cstddef>

namespace agent::es {

inline constexpr size_t kLargestPooledBlock = 32 * 1024;
inline constexpr size_t kPooledBytesPerSize = 128 * 1024;
inline constexpr size_t kPooledBlocksPerSize = 32;

// Free blocks of block_bytes (a power of two, 1 to 32 KiB) a pool keeps.
constexpr size_t PooledBlocks(size_t block_bytes) {
  return kPooledBytesPerSize / block_bytes > kPooledBlocksPerSize
             ? kPooledBytesPerSize / block_bytes
             : kPooledBlocksPerSize;
}
inline constexpr size_t kMostPooledBytes = [] {
  size_t n = 0;
  for (size_t b = 1024; b <= kLargestPooledBlock; b *= 2) n += PooledBlocks(b) * b;
  return n;
}();

// n bytes for an event, aligned as operator new aligns; never null (throws
// std::bad_alloc as operator new does).
void* AllocateEventBlock(size_t n);
// Frees a block from AllocateEventBlock, on any thread.
void FreeEventBlock(void* p) noexcept;
// Free bytes kept by the calling thread's pool (after it last took back its
// returned blocks).
size_t KeptEventBlockBytes();

}  // namespace agent::es
