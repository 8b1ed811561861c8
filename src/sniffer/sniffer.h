// TcpConnectionSniffer: one capture (a device or a file), the table of the
// client connections it tracks, and the hand-over of their packets to the
// request/response assembly and the decoders.
//
// Threading: Run executes on the calling thread (the capture thread), which
// alone changes the sniffer's connection table and usage list, so the
// per-packet path takes no lock. One process-wide sniffer lock guards the
// registry of running sniffers, the byte totals of ended ones and the
// capture handle; it is never held while a decoder runs or a channel send
// blocks. GetPacketStats, GetGlobalStats, BreakLoop and nukeAllSniffers may
// be called from any thread. Connections in asynchronous mode run on the
// sniffer's worker pool, one serial queue per connection.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/status/statusor.h"
#include "capture/pcap_handle.h"
#include "capture/stat.h"
#include "core/chan.h"
#include "core/clock.h"
#include "core/mutex.h"
#include "net/address.h"
#include "sniffer/conn_key.h"
#include "sniffer/connection.h"
#include "sniffer/filter.h"
#include "sniffer/handler.h"

namespace agent::sniffer {

class WorkerPool;
class AsyncConnection;
struct Netdevice;

using SynResponseChan = core::Chan<core::Duration>;
using ConnectionEventChan = core::Chan<ConnectionState>;

// The room to give a sniffer's connection-event and SYN-response channels.
// The capture thread sends its events in batches of half the room; every
// batch costs a wake-up of the consumer, which on a virtual machine is
// several microseconds of the capture thread's time. With 64 values a file
// read at full speed (a few hundred thousand connections a second) woke the
// consumer every 32 events, about a third of a microsecond per event; with
// this room it is once per capture read. A few kilobytes.
inline constexpr size_t kSnifferEventCapacity = 4096;
// While capture reads come back full, events and the decoders' batches go
// out at most this often (a read of a capture file takes about a
// millisecond; waking the consumers after each cost ~3 % of the run's CPU).
inline constexpr std::chrono::milliseconds kEventFlushInterval{10};

// A server endpoint the sniffer watches.
struct SnifferBinding {
  net::IP ip;
  uint16_t port = 0;
};

// Everything a sniffer is made with, built once from the agent's options.
struct SnifferOptions {
  // Live capture only: the kernel buffer, the snapshot length and the read
  // time-out of the capture handle.
  int buffer_size = 8 << 20;
  int snaplen = 65552;
  int timeout_ms = 0;
  bool ipv6 = false;
  // VLAN tag levels to look through and the VLAN id to keep (0: any).
  int vlan_levels = 0;
  int vlan_id = 0;
  bool capture_responses = true;
  // Keep one connection in 2^n (n capped at kMaxSubsampling).
  uint64_t subsampling = 0;
  // Deliver the part of a message that arrived when the rest never does.
  bool report_incomplete_payload = true;
  CapSyncMode sync_mode = CapSync;
  // Threads of the pool that assembles asynchronous connections (0: decided
  // at first use), and the clock its flush timers read (tests move a
  // ManualClock and then call PokeWorkersForTest; null: the system clock).
  int worker_threads = 0;
  const core::Clock* worker_clock = nullptr;
  // Packets held per direction of a connection before its message is
  // abandoned (0: no limit). Process-wide: the last sniffer made sets it.
  uint32_t stream_length_limit = 400;
  // Optional receivers; they must outlive the sniffer's Run.
  SynResponseChan* syn_response = nullptr;
  ConnectionEventChan* connection_events = nullptr;
  TcpConnectionHandlerFactory factory;
};

class TcpConnectionSniffer {
 public:
  // Live capture on a device (never promiscuous).
  static absl::StatusOr<std::unique_ptr<TcpConnectionSniffer>> NewTcpConnectionSniffer(
      const Netdevice& device, const SnifferOptions& o);
  // Reading a capture file; the bindings are taken as on the local host.
  static absl::StatusOr<std::unique_ptr<TcpConnectionSniffer>> NewTcpDumpSniffer(
      const std::string& path, const std::string& binding_text, const SnifferOptions& o);

  ~TcpConnectionSniffer();
  TcpConnectionSniffer(const TcpConnectionSniffer&) = delete;
  TcpConnectionSniffer& operator=(const TcpConnectionSniffer&) = delete;

  // Captures until the loop is broken, the file ends or capture fails, with
  // at most max_conn (>= 1) connections tracked at once. Never throws: a
  // fault is logged and stops every sniffer of the process.
  void Run(uint32_t max_conn);

  // OK when capture ended at the end of its file or was stopped; when
  // libpcap broke it off (a capture file that ends inside a record, a
  // device that went away), its error with the packets read. Valid once Run
  // has returned, on the thread that ran it.
  const absl::Status& CaptureStatus() const { return captureStatus_; }

  // What the capture did, for the summary at the end of a capture file. Taken
  // when the capture loop ends, before the connections still open are
  // closed. Valid once Run has returned, on the thread that ran it.
  struct Summary {
    capture::Stat stat;    // ConnTracked: connections still open at the end
    uint64_t handled = 0;  // packets of the bindings' connections
    uint64_t opened = 0;   // connections opened and closed during the capture
    uint64_t closed = 0;
  };
  const Summary& CaptureSummary() const { return summary_; }

  // Capture statistics with ConnTracked filled; the EOF error once Run has
  // ended (or before it started).
  absl::StatusOr<capture::Stat> GetPacketStats();
  // (bytes to the server, bytes from the server), cumulative for the process.
  static std::pair<uint64_t, uint64_t> GetGlobalStats();

  void BreakLoop();
  const std::string& device() const { return device_; }
  int32_t activeAsyncConns() const { return activeAsyncConns_.load(); }
  // Connections moved to the worker pool so far.
  int async_switches() const { return asyncSwitches_.load(); }
  // Packets the per-packet routine has finished with (tests wait on it).
  uint64_t packets_handled() const { return handled_.load(std::memory_order_acquire); }

  // Wakes the timer thread and waits until the pool has nothing to do.
  void WaitWorkersIdleForTest();

 private:
  friend class AsyncConnection;
  friend void nukeAllSniffers();

  TcpConnectionSniffer() = default;
  absl::Status setup(const SnifferOptions& o, const Netdevice& device);

  // The per-packet routine (capture thread).
  void HandlePacket(capture::TcpPacket* p);
  // The rest of it, kept out of line: packets that open, end or are
  // assembled into a connection. slot: the key's slot, or kNone.
  [[gnu::noinline]] void HandleTracked(capture::TcpPacket* p, tcpConnectionKey key, uint32_t slot);
  void SynResponseStep(tcpConnection* c, const capture::TcpPacket& p);
  // A data packet of a connection whose decoder takes no data, while its
  // handshake is still measured, is the one kind of packet that reads a
  // record the cache has most likely lost since the connection's previous
  // packet. It waits for the next packet (or the end of the read), its
  // record fetched meanwhile, and is then handled first, as it would have
  // been; nothing else runs in between. No payload byte is read for it.
  void Defer(const capture::TcpPacket& p, tcpConnectionKey key, uint32_t slot);
  void RunDeferred() {
    if (deferredSlot_ != ConnTable::kNone) RunDeferredNow();
  }
  void RunDeferredNow();
  // A packet with payload: the process-wide activity flag of its direction.
  static void NoteActivity(bool request);
  void setAsyncMode(const std::shared_ptr<tcpConnection>& c);
  // Ends the connection's decoding; keep_handler leaves the decoder to the
  // record's release (Bury).
  void close(tcpConnection* c, bool keep_handler = false);
  // Drops the capture thread's reference (the record's tableRef) to a
  // connection taken out of the table a few ends later: its lines are
  // fetched now and its destructors, the decoder's included, run once they
  // are there, instead of the capture thread waiting on each line in turn.
  // close_later: the connection is closed then too. At most kBuried records
  // wait; ReleaseBuried lets them all go (whenever the events are flushed,
  // and when Run ends).
  void Bury(ConnTable::Taken t, bool close_later);
  void ReleaseBuried();
  // Whether the slot's connection, leaving the table, is closed at its
  // release (Bury) rather than at once; prefetches it when at once.
  bool CloseLater(uint32_t slot);
  // A FIN or RST: the connection in the slot leaves the table and is closed.
  void EndConnection(uint32_t slot, bool fin);
  // Removes the connection in the table's slot, closes it and counts it.
  void disposeConnection(uint32_t slot, bool evicted);
  // Any thread: sends at once.
  void SendEvent(ConnectionState s);
  // Capture thread: events and SYN-response times wait in a batch that goes
  // out when it is half the channel's room, after each capture read (see
  // AfterRead) and when Run ends; one wake-up of the consumer per batch
  // instead of per event. A consumer that makes no room within half a
  // second is taken as stuck and the events it has no room for are dropped
  // and counted.
  void QueueEvent(ConnectionState s);
  void QueueSynResponse(core::Duration d);
  void FlushEvents();
  // After each capture read: FlushEvents, except while reads come back full
  // (a capture file, a flood) and the last flush is under
  // kEventFlushInterval old, so that consumers (and, decoding, the query
  // event consumers) are woken at most that often.
  void AfterRead();
  // Any thread: asks the capture thread to remove c from the table if it is
  // still there (after an async fault); done before the next packet.
  void RemoveConnection(const std::shared_ptr<tcpConnection>& c);
  void ApplyRemovals();
  void CloseAll();

  std::string device_;
  absl::Status captureStatus_;  // capture thread only
  // Set before Run and never replaced while the sniffer lives. Other threads
  // reach it only under the sniffer lock and while the sniffer is registered.
  std::unique_ptr<capture::Pcap> handle_;
  std::vector<SnifferBinding> bindings_;
  absl::flat_hash_set<tcpConnectionKey> serverSet_;
  // The usual handful of bindings, scanned without hashing every packet.
  static constexpr size_t kFewServers = 8;
  std::vector<tcpConnectionKey> serverKeys_;
  bool IsServer(tcpConnectionKey k) const {
    if (serverSet_.size() > kFewServers) return serverSet_.contains(k);
    for (tcpConnectionKey s : serverKeys_) {
      if (s == k) return true;
    }
    return false;
  }
  // The table (with its usage order): made, used and dropped by Run on the
  // capture thread alone; other threads see tracked_.
  std::unique_ptr<ConnTable> connections_;
  std::atomic<uint32_t> tracked_{0};  // connections_->size()
  // Written by the capture thread only; folded into the process totals
  // when Run ends.
  std::atomic<uint64_t> bytesToServer_{0};
  std::atomic<uint64_t> bytesFromServer_{0};
  core::Mutex removalsMu_;
  std::vector<std::weak_ptr<tcpConnection>> removals_ ABSL_GUARDED_BY(removalsMu_);
  std::atomic<bool> removalsPending_{false};
  TcpConnectionHandlerFactory handlerFactory_;
  SynResponseChan* synResponseChan_ = nullptr;
  bool captureResponses_ = true;
  bool reportIncompletePayload_ = true;
  CapSyncMode syncMode_ = CapSync;
  ConnectionEventChan* connectionEvents_ = nullptr;
  std::vector<ConnectionState> pendingEvents_;  // capture thread only
  std::vector<core::Duration> pendingSyn_;      // capture thread only
  static constexpr size_t kBuried = 16;
  struct Buried {
    tcpConnection* conn = nullptr;  // owned through its tableRef
    bool close = false;
  };
  void Release(Buried& b);
  std::array<Buried, kBuried> buried_;  // capture thread only
  capture::TcpPacket deferred_;         // capture thread only: see Defer
  tcpConnectionKey deferredKey_ = 0;
  uint32_t deferredSlot_ = ConnTable::kNone;
  size_t buriedNext_ = 0;
  bool eventsStuck_ = false;   // capture thread only: see Deliver
  bool synStuck_ = false;      // capture thread only
  uint32_t framesAtRead_ = 0;  // capture thread only: frames read, last AfterRead
  std::chrono::steady_clock::time_point lastFlush_{};  // capture thread only
  // Written by the capture thread only; read by the statistics sampler.
  std::atomic<uint64_t> opened_{0}, closed_{0};
  Summary summary_;  // capture thread only
  std::atomic<int32_t> activeAsyncConns_{0};
  // Signalled when activeAsyncConns_ drops to 0 (changed under asyncMu_
  // when it drops, so that a waiter cannot miss it).
  core::Mutex asyncMu_;
  core::CondVar asyncDone_;
  std::atomic<uint64_t> handled_{0};
  std::atomic<int> asyncSwitches_{0};  // written by the capture thread only

  const core::Clock* workerClock_ = core::SystemClock::Get();
  int workerThreads_ = 0;             // 0: decided at first use
  std::unique_ptr<WorkerPool> pool_;  // created at the first asynchronous connection
};

// Breaks the capture loop of every running sniffer.
void nukeAllSniffers();

// Connection events and SYN-response times dropped because their channel
// was full (the capture thread never waits for room); process totals.
uint64_t DroppedConnectionEvents();
uint64_t DroppedSynResponses();

// Activity flags: set when a packet with payload is seen from a client / from
// a server. The watchdog tests and clears them (true when the flag was set).
bool TakeClientActivity();
bool TakeServerActivity();

}  // namespace agent::sniffer
