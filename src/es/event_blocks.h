// Memory for query events. A decoding thread makes every event and a
// consumer thread drops the last reference to it; through malloc, each such
// free locks the decoding thread's arena and its next allocation waits on that
// lock. Here a block goes back, lock-free, to the pool of the thread that
// made it, which takes its returned blocks back all at once, without walking
// them, when it runs out.
//
// Bounds: blocks up to kLargestPooledBlock come in six sizes (1 to 32 KiB);
// a pool owns at most PooledBlocks(size) blocks of each size, free or in
// use, and makes any block beyond that from the heap and for the heap, so a
// thread holds at most kMostPooledBytes (8 MiB) of pooled blocks, and only
// as many as were once in use at the same time. At least
// kPooledBlocksPerSize of every size, as that many events of one size are in
// flight at once while a capture file is read (events go out in batches
// every few milliseconds): fewer, and each batch would allocate and free
// blocks through the heap again (heap trimmed and grown, new pages faulted
// in and cleared). Blocks still in use when their thread ends go back to its
// pool all the same: the pool passes to the next thread that makes events.
#pragma once

#include <cstddef>

namespace agent::es {

inline constexpr size_t kLargestPooledBlock = 32 * 1024;
inline constexpr size_t kPooledBytesPerSize = 256 * 1024;
inline constexpr size_t kPooledBlocksPerSize = 128;

// Blocks of block_bytes (a power of two, 1 to 32 KiB) a pool owns at most.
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
// Bytes of the blocks the calling thread's pool owns, free or in use.
size_t OwnedEventBlockBytes();

}  // namespace agent::es
