// tcpConnection: one tracked client connection, and the request/response
// assembly that turns its packets into decoder calls.
//
// A connection is assembled by one thread at a time: the capture thread while
// it is synchronous (syncStatus 0/1), its serial queue on the worker pool once
// it is asynchronous (2 and up). Only syncStatus is shared and atomic; the
// sniffer's table fields (the SYN measurement) are touched by the capture
// thread only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "capture/packet.h"
#include "core/mutex.h"
#include "sniffer/conn_key.h"
#include "sniffer/handler.h"
#include "sniffer/record_pool.h"
#include "sniffer/stream.h"

namespace agent::sniffer {

class AsyncConnection;

// syncStatus values.
enum SyncStatus : uint32_t {
  kSyncDecoding = 0,
  kSyncStopped = 1,
  kAsyncDecoding = 2,
  kAsyncStopped = 3,
  kAsyncClosing = 4,
  kClosed = 5,
};

// Result of a partial send.
enum partialSendStatus : uint8_t {
  kPartialNothing = 0,  // nothing could be delivered yet (a gap may still fill)
  kPartialSome = 1,     // something was delivered and packets remain
  kPartialEmpty = 2,    // the buffer is empty
};

// The stream length limit in packets (0 disables it); process-wide, set by the
// run sequence before capture starts.
void SetStreamLengthLimit(uint32_t packets);
uint32_t StreamLengthLimit();

// The record comes from the pool in one block of three cache lines with the
// shared owner's counts (16 bytes, MakeConnection): the counts and the cold
// fields fill the first two lines, which only the making, the handshake's
// first pure ACK and the end of a connection touch, and what a packet of the
// connection reads and writes fills the third, the hot line (the streams
// carry only a pointer each: their packets live apart, and only while a
// message waits for more data). With 50 k connections open the capture's own
// data streams through the cache between two packets of a connection: each
// line a packet needs is one to fetch again, and each line a connection
// keeps is one the cache holds instead of another's.
struct alignas(16) tcpConnection {
  // Cold: the making, the end and the asynchronous mode.
  int64_t ackTs = 0;
  tcpConnectionKey key = 0;
  // Input of the asynchronous task; set when the connection switches.
  std::shared_ptr<AsyncConnection> async;
  // Pending connection information; nothing in this agent produces any.
  std::shared_ptr<const link::MetricAgentData> conninfo ABSL_GUARDED_BY(conninfoMu);
  core::Mutex conninfoMu;
  // The table's reference while the connection is in a ConnTable.
  std::shared_ptr<tcpConnection> tableRef;
  bool encrypted = false;  // decoding stopped by DecoderEncrypted (asynchronous side)

  // The hot line.
  alignas(16) std::atomic<uint32_t> syncStatus{kSyncDecoding};
  uint32_t nextSequenceNumber = 0;
  std::unique_ptr<TcpConnectionHandler> handler;
  tcpStream request;
  tcpStream response;
  uint32_t hintedTs = 0;
  bool seenAck = false;
  bool lastOpWasARequest = false;
  bool processingResponse = false;
  // Set (under conninfoMu) together with conninfo, so that the assembly
  // need not take the lock, on another cache line, for every packet.
  std::atomic<bool> conninfoPending{false};
  int64_t synTs = 0;  // ns since the epoch; read by every packet until seenAck

  // Where the hot line starts in the record.
  static constexpr size_t kHot = 112;
  const void* HotLine() const { return &syncStatus; }
};
// (offsetof on a record with library members: both compilers lay such a
// record out in declaration order, and warn only.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(tcpConnection, syncStatus) == tcpConnection::kHot);
#pragma GCC diagnostic pop
static_assert(sizeof(tcpConnection) == tcpConnection::kHot + 64);

// A new connection record from the process-wide pool (record_pool.h), in one
// block with the shared owner's counts, its hot line on a line boundary;
// reused as soon as a connection ends.
std::shared_ptr<tcpConnection> MakeConnection();

// Starts fetching the cache line at p into the caches. GCC drops a
// __builtin_prefetch whose address the same function loads soon after (all
// of the table's prefetches were gone from the per-packet routine), so on
// x86-64 the instruction is written out; it never faults, whatever p is.
inline void FetchLine(const void* p) {
#if defined(__x86_64__)
  asm volatile("prefetcht0 (%0)" : : "r"(p));
#else
  __builtin_prefetch(p);
#endif
}

// A sniffer's connection table: open addressing (linear probing, at most
// half full) over 32-byte slots that hold the key, the connection, its
// decoder and its links in the least-recently-used order, so that a look-up
// that misses reads one cache line, a pure ACK reads nothing else, and a
// packet for the connection can fetch the connection and its decoder at once
// instead of one after the other. The LRU links are slot indices inside the
// same array; removal shifts the rest of a probe run back (no tombstones, so
// churn never slows look-ups) and fixes the links of what it moves.
//
// The slot array starts small and doubles with use up to what max-conn
// needs, so a large max-conn costs memory only once that many connections
// are open. Slot indices are valid until the next Insert or Erase.
// Not thread-safe: the capture thread alone uses it.
class ConnTable {
 public:
  static constexpr uint32_t kNone = 0xFFFFFFFF;
  // Flags kept in the slot for the packets that need nothing else of the
  // connection (pure ACKs): copies of tcpConnection's fields of these names.
  static constexpr uint8_t kLastOpWasARequest = 1;
  static constexpr uint8_t kSeenAck = 2;
  // ackTs is set: the pure ACKs of a handshake write it without reading
  // its line first.
  static constexpr uint8_t kAckTs = 4;
  // The decoder takes no data (TakesData): once kSeenAck is set too, a
  // packet needs nothing but the slot.
  static constexpr uint8_t kTakesNoData = 8;
  // Opened by the client's SYN (with a time), and nothing but pure ACKs and
  // SYN/ACKs since: with kTakesNoData, the server's SYN/ACK changes nothing
  // the connection keeps beyond its place in the usage order.
  static constexpr uint8_t kSynOnly = 16;

  // REQUIRES: max_conn >= 1.
  explicit ConnTable(uint32_t max_conn);
  ConnTable(const ConnTable&) = delete;
  ConnTable& operator=(const ConnTable&) = delete;
  ~ConnTable();

  // The slot of key, or kNone.
  uint32_t Find(tcpConnectionKey key) const {
    for (uint64_t i = Home(key);; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.conn == 0) return kNone;
      if (s.key == key) return static_cast<uint32_t>(i);
    }
  }
  tcpConnection* At(uint32_t slot) const {
    return reinterpret_cast<tcpConnection*>((slots_[slot].conn & ~kFlagBits) - tcpConnection::kHot);
  }
  uint8_t Flags(uint32_t slot) const { return static_cast<uint8_t>(slots_[slot].conn & kFlagBits); }
  void SetFlags(uint32_t slot, uint8_t flags) {
    slots_[slot].conn = (slots_[slot].conn & ~kFlagBits) | flags;
  }
  // Starts fetching what a packet of the slot's connection reads: the
  // connection's first line and the beginning of its decoder.
  void Prefetch(uint32_t slot) const {
    const Slot& s = slots_[slot];
    FetchLine(reinterpret_cast<const void*>(s.conn & ~kFlagBits));  // the hot line
    if (s.decoder != nullptr) FetchLine(s.decoder);
  }
  // Makes the slot's connection the most recently used.
  void Touch(uint32_t slot) {
    if (slots_[head_].prev == slot) return;
    Unlink(slot);
    LinkBack(slot);
  }
  // True when an Insert needs an eviction first: max-conn connections are
  // tracked (or the table could not grow for want of memory).
  bool Full() const { return size_ >= limit_; }
  // The least recently used connection's slot, kNone when empty.
  uint32_t Oldest() const { return head_; }
  // Adds c as the most recently used and returns its slot; the table keeps
  // a reference (c->tableRef) until Erase or Clear, and c's decoder (c's
  // handler then) as the address to prefetch with it.
  // REQUIRES: !Full(), and no connection with c's key in the table.
  uint32_t Insert(std::shared_ptr<tcpConnection> c);
  // Removes the slot's connection and hands back the table's reference.
  std::shared_ptr<tcpConnection> Erase(uint32_t slot);
  // Removes the slot's connection without reading it: the table's
  // reference stays in its tableRef, now the caller's to drop.
  struct Taken {
    tcpConnection* conn;
    const void* decoder;  // as for Prefetch
  };
  Taken Take(uint32_t slot);
  size_t size() const { return size_; }
  // Slots allocated (for tests of the growth).
  uint64_t capacity() const { return mask_ + 1; }
  // References to every connection, for closing them outside the table.
  std::vector<std::shared_ptr<tcpConnection>> All() const;
  void Clear();

 private:
  // The flags live in the low bits of the address of the connection's hot
  // line, which starts a cache line (Insert checks it).
  static constexpr uintptr_t kFlagBits = 31;
  struct alignas(32) Slot {
    tcpConnectionKey key;
    uintptr_t conn;       // the connection's hot line's address | flags; 0: free
    const void* decoder;  // only ever prefetched: it may be gone before the slot
    uint32_t prev, next;  // LRU neighbours (slot indices), circular
  };
  static_assert(sizeof(Slot) == 32);

  uint64_t Home(tcpConnectionKey key) const { return (key * 0x9E3779B97F4A7C15ull) >> shift_; }
  void Allocate(uint64_t slots);
  void Grow();
  uint32_t Place(tcpConnectionKey key) const;
  void LinkBack(uint32_t i) {
    Slot& s = slots_[i];
    if (head_ == kNone) {
      head_ = s.prev = s.next = i;
      return;
    }
    const uint32_t tail = slots_[head_].prev;
    s.prev = tail;
    s.next = head_;
    slots_[tail].next = i;
    slots_[head_].prev = i;
  }
  void Unlink(uint32_t i) {
    Slot& s = slots_[i];
    if (s.next == i) {
      head_ = kNone;
      return;
    }
    slots_[s.prev].next = s.next;
    slots_[s.next].prev = s.prev;
    if (head_ == i) head_ = s.next;
  }

  Slot* slots_ = nullptr;
  void* memory_ = nullptr;  // slots_ is this, aligned
  uint64_t mask_ = 0;
  int shift_ = 64;
  uint64_t max_slots_ = 0;  // where growth stops
  uint32_t head_ = kNone;
  uint32_t size_ = 0;
  uint32_t limit_ = 0;  // max-conn, lowered when growth fails
};

struct PushResult {
  bool held = false;       // the packet stays buffered, waiting for more data
  bool encrypted = false;  // the decoder answered DecoderEncrypted
};

// Assembles one packet. `p` may be the capture handle's reused record: what
// stays buffered beyond the call is saved first. When `owned` is given it is
// a saved copy of p that the buffer may keep as it is. May change p.AckSeq
// (when responses are not captured).
PushResult pushPacket(tcpConnection* c, capture::TcpPacket& p, bool report_incomplete,
                      bool capture_responses, const PacketRef& owned = nullptr);
// pushPacket for a connection whose decoder takes no data
// (TcpConnectionHandler::TakesData): keeps the sequence numbers the
// handshake measurement reads as pushPacket would, without buffering or
// calling the decoder. May change p.AckSeq as pushPacket does.
void pushSequence(tcpConnection* c, capture::TcpPacket& p, bool capture_responses);
// Delivers whatever is buffered in both directions and empties both buffers.
void pushFIN(tcpConnection* c, bool report_incomplete, bool response_ts, bool request_complete);
// Delivers the contiguous beginning of one buffer and drops it.
partialSendStatus sendPartialPayload(tcpConnection* c, bool request_side, bool force, bool with_ts);

// Empties both buffers (keeping their sequence bookkeeping).
void ClearStreams(tcpConnection* c);

// The assembly's one log line (a response that does not acknowledge the
// whole request), kept in its own file so that the assembly itself needs no
// logger: its fuzz target builds it with a compiler the logger does not
// support, and supplies its own.
void LogPushPacketDiscarded(uint32_t next_seq, uint32_t ack_seq, size_t e, size_t b, size_t c);

}  // namespace agent::sniffer
