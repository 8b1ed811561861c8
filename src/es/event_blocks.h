// Memory for query events and the request bodies their texts lie in
// (es/http.h). A decoding thread makes every event and a consumer thread
// drops the last reference to it; through malloc, each such free locks the
// decoding thread's arena and its next allocation waits on that lock. Here a
// block goes back, lock-free, to the pool of the thread that made it, which
// takes its returned blocks back all at once, without walking them, when it
// runs out.
//
// Bounds: blocks up to kLargestPooledBlock come in six sizes (1 to 32 KiB,
// each with kBlockSlack more: room for a body of a power-of-two size and the
// request line in front of it); a pool owns at most kMostPooledBytes (16 MiB)
// of blocks, free or in use, and only as many as were once in use at the
// same time. At the bound a free block of another size is freed to make
// room, and without one the block comes from the heap and goes back to it.
// While a capture file is read events go out in batches every few
// milliseconds and over a thousand are in flight at once, most of them with
// their request bodies (about 14 MiB for large ones): a smaller pool would
// allocate and free them through the heap again (heap trimmed and grown,
// new pages faulted in and cleared). A live capture keeps far fewer. Blocks
// still in use when their thread ends go back to its pool all the same: the
// pool passes to the next thread that makes events.
#pragma once

#include <cstddef>

namespace agent::es {

inline constexpr size_t kBlockSlack = 512;
inline constexpr size_t kLargestPooledBlock = 32 * 1024 + kBlockSlack;
inline constexpr size_t kMostPooledBytes = 16 * 1024 * 1024;

// The most blocks of block_bytes (one of the six sizes) a pool owns (when it
// owns no others).
constexpr size_t PooledBlocks(size_t block_bytes) { return kMostPooledBytes / block_bytes; }

// n bytes for an event, aligned as operator new aligns; never null (throws
// std::bad_alloc as operator new does).
void* AllocateEventBlock(size_t n);
// The bytes a block from AllocateEventBlock(n) holds (n or more).
size_t EventBlockRoom(size_t n);
// Frees a block from AllocateEventBlock, on any thread.
void FreeEventBlock(void* p) noexcept;
// Bytes of the blocks the calling thread's pool owns, free or in use.
size_t OwnedEventBlockBytes();

}  // namespace agent::es
