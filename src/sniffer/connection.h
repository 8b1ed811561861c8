// tcpConnection: one tracked client connection, and the request/response
// assembly that turns its packets into decoder calls.
//
// A connection is assembled by one thread at a time: the capture thread while
// it is synchronous (syncStatus 0/1), its serial queue on the worker pool once
// it is asynchronous (2 and up). Only syncStatus is shared and atomic; the
// sniffer's table fields (usageListNode, the SYN measurement) are touched by
// the capture thread only.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/hash/hash.h"
#include "capture/packet.h"
#include "sniffer/conn_key.h"
#include "sniffer/handler.h"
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

// The fields every packet reads come first, so that the table's part of a
// packet costs about one cache line of the connection (the capture's own
// data streams through the cache and evicts the table between packets). Not
// over-aligned: aligned allocations cost a full table ~60% more memory.
struct tcpConnection {
  tcpConnectionKey key = 0;
  uint32_t usageListNode = 0;
  uint32_t hintedTs = 0;
  std::atomic<uint32_t> syncStatus{kSyncDecoding};
  uint32_t nextSequenceNumber = 0;
  bool seenAck = false;
  bool lastOpWasARequest = false;
  bool processingResponse = false;
  bool encrypted = false;  // decoding stopped by DecoderEncrypted (asynchronous side)
  // Set (under conninfo_mu) together with conninfo, so that the assembly
  // need not take the lock, on another cache line, for every packet.
  std::atomic<bool> conninfoPending{false};
  int64_t synTs = 0;  // ns since the epoch
  int64_t ackTs = 0;
  std::unique_ptr<TcpConnectionHandler> handler;

  tcpStream request;
  tcpStream response;
  // Input of the asynchronous task; set when the connection switches.
  std::shared_ptr<AsyncConnection> async;
  // Pending connection information; nothing in this agent produces any.
  std::shared_ptr<const link::MetricAgentData> conninfo;
  std::mutex conninfo_mu;
  // The table's reference while the connection is in a ConnTable.
  std::shared_ptr<tcpConnection> tableRef;
};

// A sniffer's connection table: a flat set of connection pointers found by
// their key. Its slots are bare pointers (8 bytes), so that the slot array
// stays small enough to remain cached while captured data streams through;
// the key comparison reads the connection, which the packet needs anyway.
// Not thread-safe.
class ConnTable {
 public:
  ConnTable() = default;
  ConnTable(const ConnTable&) = delete;
  ConnTable& operator=(const ConnTable&) = delete;
  ~ConnTable() { Clear(); }

  tcpConnection* Find(tcpConnectionKey key) const {
    auto it = set_.find(key);
    return it == set_.end() ? nullptr : *it;
  }
  // REQUIRES: no connection with c's key is in the table.
  void Insert(std::shared_ptr<tcpConnection> c) {
    tcpConnection* raw = c.get();
    raw->tableRef = std::move(c);
    set_.insert(raw);
  }
  // Removes c (which must be in the table) and hands back the table's
  // reference.
  std::shared_ptr<tcpConnection> Erase(tcpConnection* c) {
    set_.erase(c->key);
    return std::move(c->tableRef);
  }
  size_t size() const { return set_.size(); }
  // References to every connection, for closing them outside the table.
  std::vector<std::shared_ptr<tcpConnection>> All() const {
    std::vector<std::shared_ptr<tcpConnection>> all;
    all.reserve(set_.size());
    for (tcpConnection* c : set_) all.push_back(c->tableRef);
    return all;
  }
  void Clear() {
    std::vector<std::shared_ptr<tcpConnection>> refs;
    refs.reserve(set_.size());
    for (tcpConnection* c : set_) refs.push_back(std::move(c->tableRef));
    set_.clear();
  }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(tcpConnectionKey k) const { return absl::Hash<tcpConnectionKey>{}(k); }
    size_t operator()(const tcpConnection* c) const { return (*this)(c->key); }
  };
  struct Eq {
    using is_transparent = void;
    static tcpConnectionKey K(tcpConnectionKey k) { return k; }
    static tcpConnectionKey K(const tcpConnection* c) { return c->key; }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return K(a) == K(b);
    }
  };
  absl::flat_hash_set<tcpConnection*, Hash, Eq> set_;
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
