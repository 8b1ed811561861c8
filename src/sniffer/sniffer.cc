#include "sniffer/sniffer.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

#include "capture/eof.h"
#include "core/batch.h"
#include "core/fault.h"
#include "core/mutex.h"
#include "log/log.h"
#include "sniffer/devices.h"
#include "sniffer/filter.h"
#include "sniffer/worker_pool.h"

namespace agent::sniffer {

using capture::TcpPacket;

namespace {

// Room in a connection's queue on the worker pool: the capture thread waits
// when a connection falls this far behind, so memory per connection stays
// bounded.
constexpr size_t kPktChanCapacity = 100;

// SYN-to-response times from 10 s on are not response times (a client that
// sat on an open connection); above 600 s they show a clock problem.
constexpr int64_t kMaxSynLatencyNs = 10'000'000'000;
constexpr int64_t kInvalidSynLatencyNs = 600'000'000'000;

// Back-off of the asynchronous flush timer.
constexpr core::Duration kFlushFirstWait = std::chrono::milliseconds(200);
constexpr core::Duration kFlushForceAbove = std::chrono::seconds(5);

// Module-wide state.
struct Globals {
  // The sniffer lock.
  core::Mutex mu;
  std::vector<TcpConnectionSniffer*> registry ABSL_GUARDED_BY(mu);
  // Byte totals of the sniffers that have left the registry; running ones
  // count in their own fields (GetGlobalStats adds both).
  uint64_t bytes_to_server ABSL_GUARDED_BY(mu) = 0;
  uint64_t bytes_from_server ABSL_GUARDED_BY(mu) = 0;
  std::atomic<uint32_t> client_activity{0};
  std::atomic<uint32_t> server_activity{0};
  std::atomic<bool> invalid_latency_logged{false};
  // Values the connection-event and SYN-response channels had no room for.
  std::atomic<uint64_t> dropped_events{0};
  std::atomic<uint64_t> dropped_syn{0};
};

Globals* const g_globals = new Globals;  // never destroyed: tasks may still run during exit

Globals& G() { return *g_globals; }

bool InRegistryLocked(const TcpConnectionSniffer* s) ABSL_EXCLUSIVE_LOCKS_REQUIRED(G().mu) {
  return std::find(G().registry.begin(), G().registry.end(), s) != G().registry.end();
}

tcpConnectionKey BindingKey(const SnifferBinding& b) {
  net::IP v4 = b.ip.To4();
  if (!v4.Empty()) return KeyFromBytes(v4.data(), 4, b.port);
  return KeyFromBytes(b.ip.data(), static_cast<int>(b.ip.Len()), b.port);
}

}  // namespace

// The asynchronous side of one connection: its serial queue on the worker
// pool and the flush back-off state. Runs on one pool thread at a time.
class AsyncConnection final : public SerialQueue<PacketRef>::Handler {
 public:
  AsyncConnection(TcpConnectionSniffer* sniffer, std::shared_ptr<tcpConnection> conn)
      : sniffer_(sniffer), conn_(std::move(conn)) {
    queue_ = SerialQueue<PacketRef>::Create(sniffer->pool_.get(), kPktChanCapacity, this);
  }

  // Capture thread: hands over a saved packet, or the end marker (null).
  // Waits while the queue is full; a finished queue drops the packet.
  void Send(PacketRef p) { queue_->Push(std::move(p)); }

  void OnItem(PacketRef p) override {
    if (!p) {
      Finish(nullptr);
      return;
    }
    try {
      if (conn_->encrypted) return;
      if (!conn_->handler->TakesData()) {
        pushSequence(conn_.get(), *p, sniffer_->captureResponses_);
        return;
      }
      bool ri = sniffer_->reportIncompletePayload_;
      PushResult r = pushPacket(conn_.get(), *p, ri, sniffer_->captureResponses_, p);
      if (r.encrypted) {
        MarkEncrypted();
        return;
      }
      if (!ri) return;
      bool dir = p->IsRequest;
      if (r.held) {
        if (wait_.count() > 0 && dir == dir_) {
          same_dir_ = true;
        } else {
          wait_ = kFlushFirstWait;
          same_dir_ = false;
          dir_ = dir;
        }
      } else {
        wait_ = core::Duration::zero();
        same_dir_ = false;
      }
      Rearm();
    } catch (...) {
      Finish(std::current_exception());
    }
  }

  void OnTimer() override {
    try {
      if (wait_.count() == 0 || conn_ == nullptr) return;
      if (!same_dir_ && wait_ <= kFlushForceAbove) {
        wait_ *= 2;
      } else {
        partialSendStatus res =
            sendPartialPayload(conn_.get(), dir_, wait_ > kFlushForceAbove, true);
        switch (res) {
          case kPartialNothing:
            wait_ *= 2;
            break;
          case kPartialSome:
            wait_ = kFlushFirstWait;
            break;
          case kPartialEmpty:
            wait_ = core::Duration::zero();
            break;
          default:
            throw Fault("sendPartialPayload unknown res");
        }
        same_dir_ = false;
      }
      Rearm();
    } catch (...) {
      Finish(std::current_exception());
    }
  }

 private:
  void Rearm() {
    if (wait_.count() > 0) {
      queue_->ArmTimer(wait_);
    } else {
      queue_->CancelTimer();
    }
  }

  void MarkEncrypted() {
    uint32_t expect = kAsyncDecoding;
    if (!conn_->syncStatus.compare_exchange_strong(expect, kAsyncStopped)) {
      expect = kSyncDecoding;
      conn_->syncStatus.compare_exchange_strong(expect, kSyncStopped);
    }
    conn_->encrypted = true;
    ClearStreams(conn_.get());
    wait_ = core::Duration::zero();
    queue_->CancelTimer();
    sniffer_->SendEvent(ConnEncrypted);
  }

  // The end of the connection's task: the end marker arrived, or a fault.
  void Finish(std::exception_ptr fault) {
    std::shared_ptr<tcpConnection> keep = std::move(conn_);
    if (keep == nullptr) return;
    TcpConnectionSniffer* s = sniffer_;
    if (fault) {
      FaultInfo info = DescribeException(fault);
      log::Warnln("Recovered from panic:", s->device_, info.message, info.stack);
      s->RemoveConnection(keep);
    }
    try {
      if (!keep->encrypted) pushFIN(keep.get(), s->reportIncompletePayload_, true, false);
      keep->handler->OnClear();
    } catch (...) {
      FaultInfo info = DescribeException(std::current_exception());
      log::Warnln("Recovered from panic:", s->device_, info.message, info.stack);
    }
    keep->processingResponse = false;
    queue_->Finish();
    ClearStreams(keep.get());
    keep->handler.reset();
    keep->syncStatus.store(kClosed);
    // The connection's last events leave before it counts as done: the
    // sniffer's end waits for that count, and its consumers close after it.
    try {
      core::BatchScope::FlushCurrent();
    } catch (...) {
    }
    // Last: once the count drops the sniffer may be destroyed. The waiter
    // cannot return before this thread lets go of the lock, so notifying
    // under it never touches a destroyed sniffer.
    {
      core::MutexLock l(s->asyncMu_);
      if (s->activeAsyncConns_.fetch_sub(1) == 1) s->asyncDone_.SignalAll();
    }
    // keep may be the last reference to the connection, which owns this
    // object: nothing below this line may touch members.
  }

  TcpConnectionSniffer* const sniffer_;
  std::shared_ptr<tcpConnection> conn_;  // cleared when the task ends
  std::shared_ptr<SerialQueue<PacketRef>> queue_;
  core::Duration wait_{0};  // 0: no flush timer
  bool same_dir_ = false;   // held packets continued in the same direction
  bool dir_ = false;        // direction of the last held packet (true: request)
};

// --- construction -----------------------------------------------------------

absl::StatusOr<std::unique_ptr<TcpConnectionSniffer>> TcpConnectionSniffer::NewTcpConnectionSniffer(
    const Netdevice& device, const SnifferOptions& o) {
  std::unique_ptr<TcpConnectionSniffer> s(new TcpConnectionSniffer);
  auto h = customPcapOpenLive(device.Name, o.buffer_size, o.snaplen, false, o.timeout_ms);
  if (!h.ok()) {
    return absl::UnknownError(
        core::Sprintf("Openlive(%s) failed: %s", device.Name, std::string(h.status().message())));
  }
  s->handle_ = std::move(*h);
  absl::Status st = s->setup(o, device);
  if (!st.ok()) return st;
  return s;
}

absl::StatusOr<std::unique_ptr<TcpConnectionSniffer>> TcpConnectionSniffer::NewTcpDumpSniffer(
    const std::string& path, const std::string& binding_text, const SnifferOptions& o) {
  std::unique_ptr<TcpConnectionSniffer> s(new TcpConnectionSniffer);
  auto h = capture::Pcap::OpenOffline(path);
  if (!h.ok()) {
    return absl::UnknownError(
        core::Sprintf("OpenOffline(%s) failed: %s\n", path, std::string(h.status().message())));
  }
  s->handle_ = std::move(*h);
  Netdevice dev = DenormalizeBindings(binding_text, o.ipv6, true, kTestDeviceName);
  absl::Status st = s->setup(o, dev);
  if (!st.ok()) return st;
  return s;
}

absl::Status TcpConnectionSniffer::setup(const SnifferOptions& o, const Netdevice& device) {
  device_ = device.Name;
  if (device.Binds.empty() || !device.Err.ok()) {
    handle_->Close();
    return absl::InvalidArgumentError(core::Sprintf("sniffer.setup error: %s", device.String()));
  }
  const auto subsampling = static_cast<uint8_t>(EffectiveSubsampling(o.subsampling));
  const int link_type = handle_->Datalink();
  if (!capture::DecodableLinkType(link_type)) {
    // Every frame would be refused: say so now rather than capture nothing.
    handle_->Close();
    return absl::InvalidArgumentError(core::Sprintf(
        "sniffer.setup error: %s on %s cannot be decoded (decoded are Ethernet, Linux cooked, "
        "BSD loopback and raw IP)",
        capture::LinkTypeName(link_type), device_));
  }
  std::string filter = BuildCaptureFilter(device, subsampling, o.vlan_levels, o.vlan_id, link_type);
  auto n = handle_->Setfilter(filter);
  if (!n.ok()) {
    if (auto retry = FilterRetryWithoutIpProto(filter, n.status())) {
      filter = *retry;
      n = handle_->Setfilter(filter);
    }
  }
  if (!n.ok()) {
    handle_->Close();
    // libpcap's refusal may not say which link type it refused the filter
    // for ("expression rejects all packets").
    std::string why(n.status().message());
    if (why.find("link") == std::string::npos) why += " (" + capture::LinkTypeName(link_type) + ")";
    return absl::UnknownError(
        core::Sprintf("Error: setting filter [%s] on %s failed: %s", filter, device_, why));
  }
  log::Printf("[%s] Applying filter [%d]: %s", device_, *n, filter);
  handlerFactory_ = o.factory;
  synResponseChan_ = o.syn_response;
  captureResponses_ = o.capture_responses;
  reportIncompletePayload_ = o.report_incomplete_payload;
  syncMode_ = o.sync_mode;
  workerThreads_ = o.worker_threads;
  if (o.worker_clock != nullptr) workerClock_ = o.worker_clock;
  connectionEvents_ = o.connection_events;
  SetStreamLengthLimit(o.stream_length_limit);
  for (const auto& b : device.Binds) bindings_.push_back(SnifferBinding{b.first, b.second});
  return absl::OkStatus();
}

TcpConnectionSniffer::~TcpConnectionSniffer() {
  // Connection tasks refer to this sniffer until they end.
  {
    core::MutexLock l(asyncMu_);
    asyncDone_.Wait(asyncMu_, [this] { return activeAsyncConns_.load() == 0; });
  }
  pool_.reset();
  core::MutexLock l(G().mu);
  auto& r = G().registry;
  r.erase(std::remove(r.begin(), r.end(), this), r.end());
  if (handle_) handle_->Close();
}

// --- running ----------------------------------------------------------------

void TcpConnectionSniffer::Run(uint32_t max_conn) {
  try {
    if (max_conn < 1) throw Fault("max-conn must be at least 1");
    // No lock: the table is the capture thread's alone (other threads see
    // only tracked_), and this thread is the one running Run.
    connections_ = std::make_unique<ConnTable>(max_conn);
    serverSet_.clear();
    serverKeys_.clear();
    for (const auto& b : bindings_) serverSet_.insert(BindingKey(b));
    if (serverSet_.size() <= kFewServers) serverKeys_.assign(serverSet_.begin(), serverSet_.end());
    {
      core::MutexLock l(G().mu);
      if (!InRegistryLocked(this)) G().registry.push_back(this);
    }
    SetDefaultNetNamespace()();
    // What the decoders send from this thread leaves after reads (AfterRead).
    core::BatchScope batch;
    framesAtRead_ = handle_->PacketCount();
    lastFlush_ = workerClock_->Steady();
    handle_->LoopWithCallbackAllocless(
        0,
        [this](TcpPacket* p) {
          HandlePacket(p);
          handled_.store(handled_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
          return false;
        },
        [this] { AfterRead(); });
    RunDeferred();
    FlushEvents();  // a last read that came back full may have left some
    if (const absl::Status& st = handle_->LoopStatus(); !st.ok()) {
      const std::string& file = handle_->FileName();
      captureStatus_ = absl::DataLossError(core::Sprintf(
          "%s %s ended after %d packets: %s", file.empty() ? "capture on" : "capture file",
          file.empty() ? device_ : file, handle_->PacketCount(), std::string(st.message())));
      log::Writef(log::ERROR, "[%s] %s", device_, std::string(captureStatus_.message()));
    }
    if (absl::StatusOr<capture::Stat> st = handle_->Getstats(); st.ok()) summary_.stat = *st;
    summary_.stat.ConnTracked = tracked_.load(std::memory_order_relaxed);
    summary_.handled = handled_.load(std::memory_order_relaxed);
    summary_.opened = opened_.load(std::memory_order_relaxed);
    summary_.closed = closed_.load(std::memory_order_relaxed);
    {
      core::MutexLock l(G().mu);
      handlerFactory_ = nullptr;
    }
    CloseAll();
    {
      core::MutexLock l(asyncMu_);
      asyncDone_.WaitFor(asyncMu_, std::chrono::seconds(5),
                         [this] { return activeAsyncConns_.load() == 0; });
    }
    int32_t left = activeAsyncConns_.load();
    if (left > 0) {
      log::Warnf("[%s] TCP sniffer: exiting with %d async conns still active", device_, left);
    } else {
      log::Debugf("[%s] TCP sniffer: exiting", device_);
    }
    connections_.reset();
  } catch (...) {
    FaultInfo info = DescribeException(std::current_exception());
    log::Warnln("TCP sniffer exiting with panic:", device_, info.message, info.stack);
    // The connections still refer to their decoders and tasks: end them
    // without further decoding so that nothing outlives the sniffer.
    try {
      CloseAll();
    } catch (...) {
    }
    try {
      FlushEvents();  // what was counted before the fault still reaches the consumer
    } catch (...) {
      pendingEvents_.clear();
      pendingSyn_.clear();
    }
    connections_.reset();
  }
  {
    core::MutexLock l(G().mu);
    auto& r = G().registry;
    r.erase(std::remove(r.begin(), r.end(), this), r.end());
    G().bytes_to_server += bytesToServer_.exchange(0, std::memory_order_relaxed);
    G().bytes_from_server += bytesFromServer_.exchange(0, std::memory_order_relaxed);
    if (handle_) handle_->Close();
  }
  tracked_.store(0, std::memory_order_relaxed);
  nukeAllSniffers();
}

void TcpConnectionSniffer::CloseAll() {
  ReleaseBuried();
  if (connections_ == nullptr) return;
  for (auto& c : connections_->All()) close(c.get());
}

void TcpConnectionSniffer::BreakLoop() {
  core::MutexLock l(G().mu);
  if (handle_) handle_->BreakLoop();
}

void nukeAllSniffers() {
  // Called from the watchdog and from every ending Run: nothing may escape,
  // not even from taking the snapshot.
  std::vector<TcpConnectionSniffer*> snapshot;
  try {
    core::MutexLock l(G().mu);
    snapshot = G().registry;
  } catch (...) {
    return;
  }
  for (TcpConnectionSniffer* s : snapshot) {
    try {
      core::MutexLock l(G().mu);
      // Only sniffers still registered are alive.
      if (InRegistryLocked(s) && s->handle_ != nullptr) s->handle_->BreakLoop();
    } catch (...) {
    }
  }
}

absl::StatusOr<capture::Stat> TcpConnectionSniffer::GetPacketStats() {
  core::MutexLock l(G().mu);
  if (!InRegistryLocked(this) || handle_ == nullptr) return capture::EofError();
  auto st = handle_->Getstats();
  if (!st.ok()) return st.status();
  st->ConnTracked = tracked_.load(std::memory_order_relaxed);
  st->ConnOpened = opened_.load(std::memory_order_relaxed);
  st->ConnClosed = closed_.load(std::memory_order_relaxed);
  return st;
}

std::pair<uint64_t, uint64_t> TcpConnectionSniffer::GetGlobalStats() {
  core::MutexLock l(G().mu);
  std::pair<uint64_t, uint64_t> sum{G().bytes_to_server, G().bytes_from_server};
  for (const TcpConnectionSniffer* s : G().registry) {
    sum.first += s->bytesToServer_.load(std::memory_order_relaxed);
    sum.second += s->bytesFromServer_.load(std::memory_order_relaxed);
  }
  return sum;
}

bool TakeClientActivity() {
  uint32_t one = 1;
  return G().client_activity.compare_exchange_strong(one, 0);
}
bool TakeServerActivity() {
  uint32_t one = 1;
  return G().server_activity.compare_exchange_strong(one, 0);
}

namespace {

// Counts values a full channel refused and says so at most once a minute.
void CountDropped(std::atomic<uint64_t>& counter, size_t n, const char* what) {
  if (n == 0) return;
  const uint64_t total = counter.fetch_add(n, std::memory_order_relaxed) + n;
  static std::atomic<int64_t> last_log_ns{0};
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t last = last_log_ns.load(std::memory_order_relaxed);
  if (last != 0 && now - last < std::chrono::nanoseconds(std::chrono::minutes(1)).count()) return;
  if (!last_log_ns.compare_exchange_strong(last, now)) return;
  log::Warnf("%s dropped: their consumer does not keep up (%d so far)", what, total);
}

// How long the capture thread waits for room in an event channel. A
// consumer that is only slow (a burst, a capture file read at full speed)
// keeps every event; one that makes no room for this long is stuck, and
// waiting longer would stop capture behind it.
constexpr auto kConsumerPatience = std::chrono::milliseconds(500);

// Sends a batch without ever waiting long: while the consumer keeps up the
// batch may wait for room up to kConsumerPatience; once a wait ran out the
// consumer counts as stuck and what does not fit is dropped at once, until a
// batch fits whole again.
template <typename T>
void Deliver(core::Chan<T>& ch, std::vector<T>* values, bool* stuck, std::atomic<uint64_t>& counter,
             const char* what) {
  size_t dropped;
  if (*stuck) {
    dropped = ch.TrySendBatch(values);
  } else {
    dropped = ch.SendBatchUntil(values, std::chrono::steady_clock::now() + kConsumerPatience);
  }
  *stuck = dropped > 0;
  CountDropped(counter, dropped, what);
}

}  // namespace

uint64_t DroppedConnectionEvents() { return G().dropped_events.load(std::memory_order_relaxed); }
uint64_t DroppedSynResponses() { return G().dropped_syn.load(std::memory_order_relaxed); }

void TcpConnectionSniffer::SendEvent(ConnectionState s) {
  if (connectionEvents_ == nullptr) return;
  if (!connectionEvents_->TrySend(s)) CountDropped(G().dropped_events, 1, "connection events");
}

namespace {
template <typename T>
size_t BatchLimit(const core::Chan<T>& ch) {
  return std::max<size_t>(1, ch.Cap() / 2);
}
}  // namespace

// The capture thread never waits on a stuck consumer of its events (a
// sampler blocked behind an aggregator that stopped reading): that stopped
// capture for good. Deliver drops and counts instead.
void TcpConnectionSniffer::QueueEvent(ConnectionState s) {
  // One writer: a plain load and store, no locked read-modify-write.
  if (s <= ConnOpenedHint) {
    opened_.store(opened_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  } else if (s <= ConnClosedDecoder) {
    closed_.store(closed_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  if (connectionEvents_ == nullptr) return;
  pendingEvents_.push_back(s);
  if (pendingEvents_.size() >= BatchLimit(*connectionEvents_)) {
    Deliver(*connectionEvents_, &pendingEvents_, &eventsStuck_, G().dropped_events,
            "connection events");
  }
}

void TcpConnectionSniffer::QueueSynResponse(core::Duration d) {
  pendingSyn_.push_back(d);
  if (pendingSyn_.size() >= BatchLimit(*synResponseChan_)) {
    Deliver(*synResponseChan_, &pendingSyn_, &synStuck_, G().dropped_syn, "SYN response times");
  }
}

void TcpConnectionSniffer::AfterRead() {
  RunDeferred();  // the read is over: nothing is fetched in its shadow any more
  const uint32_t frames = handle_->PacketCount();
  const bool full = frames - framesAtRead_ >= static_cast<uint32_t>(capture::Pcap::kBatch);
  framesAtRead_ = frames;
  const auto now = workerClock_->Steady();
  if (full && now - lastFlush_ < kEventFlushInterval) return;
  lastFlush_ = now;
  FlushEvents();
}

void TcpConnectionSniffer::FlushEvents() {
  ReleaseBuried();
  core::BatchScope::FlushCurrent();
  if (!pendingEvents_.empty()) {
    if (connectionEvents_ == nullptr) {
      pendingEvents_.clear();
    } else {
      Deliver(*connectionEvents_, &pendingEvents_, &eventsStuck_, G().dropped_events,
              "connection events");
    }
  }
  if (!pendingSyn_.empty()) {
    Deliver(*synResponseChan_, &pendingSyn_, &synStuck_, G().dropped_syn, "SYN response times");
  }
}

void TcpConnectionSniffer::WaitWorkersIdleForTest() {
  if (pool_) pool_->WaitIdle();
}

// --- the per-packet routine -------------------------------------------------

void TcpConnectionSniffer::HandlePacket(TcpPacket* p) {
  RunDeferred();
  if (removalsPending_.load(std::memory_order_acquire)) ApplyRemovals();
  const tcpConnectionKey dst =
      KeyFromWords(p->DstAddr0, p->DstAddr1, p->DstAddr2, p->DstAddr3, p->IsIPv4, p->Dest);
  tcpConnectionKey key;
  if (IsServer(dst)) {
    p->IsRequest = true;
    key = KeyFromWords(p->SrcAddr0, p->SrcAddr1, p->SrcAddr2, p->SrcAddr3, p->IsIPv4, p->Source);
  } else {
    p->IsRequest = false;
    key = dst;
  }
  const size_t len = p->Payload.size();
  std::atomic<uint64_t>& bytes = p->IsRequest ? bytesToServer_ : bytesFromServer_;
  bytes.store(bytes.load(std::memory_order_relaxed) + len + p->HeaderLen,
              std::memory_order_relaxed);
  if (connections_ == nullptr) return;
  ConnTable& table = *connections_;
  const uint32_t slot = table.Find(key);
  // Most packets of a tracked connection need nothing but its slot; they
  // are done here, without the set-up of the rest of the routine.
  constexpr uint16_t kOpensOrEnds = capture::kFlagSYN | capture::kFlagFIN | capture::kFlagRST;
  if (slot == ConnTable::kNone) {
    HandleTracked(p, key, slot);
    return;
  }
  const uint8_t flags = table.Flags(slot);
  if (!(p->Flags & kOpensOrEnds)) {
    if (len == 0) {
      // A pure ACK: the slot's flags spare reading the connection.
      if (!(flags & (ConnTable::kSeenAck | ConnTable::kAckTs)) && p->IsRequest &&
          p->HasFlag(capture::kFlagACK)) {
        const int64_t t = p->UnixNano();
        table.At(slot)->ackTs = t;
        if (t != 0) table.SetFlags(slot, flags | ConnTable::kAckTs);
      }
      if (flags & ConnTable::kLastOpWasARequest) table.Touch(slot);
      return;
    }
    constexpr uint8_t kSlotOnly = ConnTable::kTakesNoData | ConnTable::kSeenAck;
    if ((flags & kSlotOnly) == kSlotOnly) {
      // Nothing reads the data and the handshake is measured: what the
      // packet changes is in the slot (c->lastOpWasARequest goes stale
      // meanwhile; the slot's flag is the one read).
      table.Touch(slot);
      NoteActivity(p->IsRequest);
      table.SetFlags(slot, (flags & ~ConnTable::kLastOpWasARequest) |
                               (p->IsRequest ? ConnTable::kLastOpWasARequest : 0));
      return;
    }
    // Asynchronous connections are assembled on workers: their packets go
    // out in order at once.
    if ((flags & kSlotOnly) == ConnTable::kTakesNoData && syncMode_ != CapAsync) {
      Defer(*p, key, slot);
      return;
    }
  } else if (len == 0 && !p->IsRequest && (p->Flags & kOpensOrEnds) == capture::kFlagSYN) {
    // The SYN/ACK of a connection whose decoder takes no data: the handshake
    // measurement waits for the first answer and the decoder would only be
    // told to forget a connection it knows nothing of.
    constexpr uint8_t kSlotOnly = ConnTable::kTakesNoData | ConnTable::kSynOnly;
    if ((flags & kSlotOnly) == kSlotOnly) {
      table.Touch(slot);
      return;
    }
  }
  HandleTracked(p, key, slot);
}

void TcpConnectionSniffer::Defer(const TcpPacket& p, tcpConnectionKey key, uint32_t slot) {
  FetchLine(connections_->At(slot)->HotLine());
  deferred_ = p;
  deferredKey_ = key;
  deferredSlot_ = slot;
}

void TcpConnectionSniffer::RunDeferredNow() {
  const uint32_t slot = std::exchange(deferredSlot_, ConnTable::kNone);
  if (connections_ != nullptr) HandleTracked(&deferred_, deferredKey_, slot);
}

void TcpConnectionSniffer::HandleTracked(TcpPacket* p, tcpConnectionKey key, uint32_t slot) {
  const size_t len = p->Payload.size();
  const bool syn = p->HasFlag(capture::kFlagSYN);
  const bool ack = p->HasFlag(capture::kFlagACK);
  const bool fin = p->HasFlag(capture::kFlagFIN);
  const bool rst = p->HasFlag(capture::kFlagRST);

  // Only this thread changes the table, so it needs no lock. A synchronous
  // connection leaves the table only on this thread, so a raw pointer is
  // enough for it; an asynchronous one may end on its worker at any time and
  // is held (a reference count costs two atomic operations per packet).
  tcpConnection* c = nullptr;
  std::shared_ptr<tcpConnection> hold;
  bool created = false;
  {
    ConnTable& table = *connections_;
    if ((fin || rst) && slot == ConnTable::kNone) return;
    if ((fin || rst) && len == 0) {
      EndConnection(slot, fin);
      return;
    }
    if (slot != ConnTable::kNone) {
      // The connection and its decoder are needed next: fetch them in
      // parallel with the table work instead of one after the other.
      table.Prefetch(slot);
      c = table.At(slot);
      table.Touch(slot);
      c->hintedTs = 0;
      if (c->syncStatus.load(std::memory_order_relaxed) >= kAsyncDecoding) hold = c->tableRef;
    } else {
      if (!(syn || (p->IsRequest && len > 0))) return;
      if (table.Full()) {
        disposeConnection(table.Oldest(), true);
        if (connections_ == nullptr) return;
      }
      hold = MakeConnection();
      hold->key = key;
      hold->handler = handlerFactory_ ? handlerFactory_() : nullptr;
      if (hold->handler == nullptr) return;  // the sniffer is shutting down
      slot = table.Insert(hold);
      if (!hold->handler->TakesData()) table.SetFlags(slot, ConnTable::kTakesNoData);
      tracked_.store(static_cast<uint32_t>(table.size()), std::memory_order_relaxed);
      c = hold.get();
      created = true;
    }
  }
  uint8_t new_flags = 0;
  if (created) {
    if (syncMode_ == CapAsync) setAsyncMode(hold);
    if (p->IsRequest && syn && !ack && len == 0) {
      c->synTs = p->UnixNano();
      if (c->synTs != 0) new_flags = ConnTable::kSynOnly;
      QueueEvent(ConnOpenedSyn);
    } else {
      c->seenAck = true;
      QueueEvent(ConnOpenedNoSyn);
    }
  } else if (!c->seenAck) {
    SynResponseStep(c, *p);
  }

  if (len > 0) {
    c->lastOpWasARequest = p->IsRequest;
    NoteActivity(p->IsRequest);
  }
  // Nothing has changed the table since the slot was found or made.
  constexpr uint8_t kKept = ConnTable::kAckTs | ConnTable::kTakesNoData;
  connections_->SetFlags(slot, (connections_->Flags(slot) & kKept) | new_flags |
                                   (c->lastOpWasARequest ? ConnTable::kLastOpWasARequest : 0) |
                                   (c->seenAck ? ConnTable::kSeenAck : 0));

  switch (c->syncStatus.load()) {
    case kSyncDecoding: {
      if (connections_->Flags(slot) & ConnTable::kTakesNoData) {
        // Nothing for the decoder; only what the handshake measurement reads.
        pushSequence(c, *p, captureResponses_);
        break;
      }
      PushResult r = pushPacket(c, *p, reportIncompletePayload_, captureResponses_);
      if (r.encrypted) {
        uint32_t expect = kSyncDecoding;
        if (!c->syncStatus.compare_exchange_strong(expect, kSyncStopped)) {
          expect = kAsyncDecoding;
          c->syncStatus.compare_exchange_strong(expect, kAsyncStopped);
        }
        ClearStreams(c);
        QueueEvent(ConnEncrypted);
      } else if (r.held && syncMode_ == CapAuto) {
        setAsyncMode(c->tableRef);
      }
      break;
    }
    case kAsyncDecoding: {
      PacketRef copy = std::make_shared<TcpPacket>(*p);
      if (!p->IsRequest && !captureResponses_) copy->SetPayloadView({});
      copy->Save();
      c->async->Send(std::move(copy));
      break;
    }
    default:
      break;
  }
  // The closing segment's own bytes went to the connection first: they may
  // be the end of the last answer. (Removals wait for the next packet, so
  // the slot still holds this connection.)
  if ((fin || rst) && connections_ != nullptr) EndConnection(slot, fin);
}

void TcpConnectionSniffer::NoteActivity(bool request) {
  // Tested first: the flag's line stays shared until the watchdog clears it.
  std::atomic<uint32_t>& flag = request ? G().client_activity : G().server_activity;
  if (flag.load(std::memory_order_relaxed) == 0) flag.store(1, std::memory_order_relaxed);
}

void TcpConnectionSniffer::EndConnection(uint32_t slot, bool fin) {
  const bool later = CloseLater(slot);
  ConnTable::Taken t = connections_->Take(slot);
  tracked_.store(static_cast<uint32_t>(connections_->size()), std::memory_order_relaxed);
  if (!later) close(t.conn, true);
  QueueEvent(fin ? ConnClosedFin : ConnClosedRst);
  Bury(t, later);
}

bool TcpConnectionSniffer::CloseLater(uint32_t slot) {
  // Closing a connection whose decoder takes no data has nothing to show:
  // it waits for the record's release, when its lines have come in, instead
  // of the capture thread waiting on them now.
  if (connections_->Flags(slot) & ConnTable::kTakesNoData) return true;
  // Closing now reads the connection and its decoder: their lines come in
  // while the table takes out the slot.
  connections_->Prefetch(slot);
  return false;
}

void TcpConnectionSniffer::Bury(ConnTable::Taken t, bool close_later) {
  // The record's block (its two lines before the hot one: the owner's counts
  // and the cold fields), and the decoder's first line (what a decoder keeps
  // beyond it is the decoder's affair; a prefetch of a decoder an
  // asynchronous task has let go costs a line, never a fault).
  const char* hot = static_cast<const char*>(t.conn->HotLine());
  FetchLine(hot - 128);
  FetchLine(hot - 64);
  FetchLine(hot);
  if (const char* h = static_cast<const char*>(t.decoder); h != nullptr) {
    FetchLine(h);
  }
  // Releases the one buried kBuried ends ago.
  Release(buried_[buriedNext_]);
  buried_[buriedNext_] = {t.conn, close_later};
  buriedNext_ = buriedNext_ + 1 == kBuried ? 0 : buriedNext_ + 1;
}

void TcpConnectionSniffer::Release(Buried& b) {
  tcpConnection* c = std::exchange(b.conn, nullptr);
  if (c == nullptr) return;
  if (b.close) close(c, true);
  std::shared_ptr<tcpConnection> last = std::move(c->tableRef);
}

void TcpConnectionSniffer::ReleaseBuried() {
  // Oldest first: in the order the connections ended.
  for (size_t k = 0; k < kBuried; k++) Release(buried_[(buriedNext_ + k) % kBuried]);
}

void TcpConnectionSniffer::SynResponseStep(tcpConnection* c, const TcpPacket& p) {
  const bool from_server = !p.IsRequest;
  const size_t len = p.Payload.size();
  const bool syn = p.HasFlag(capture::kFlagSYN);
  const bool ack = p.HasFlag(capture::kFlagACK);
  if (from_server && len > 0 && c->synTs != 0) {
    const int64_t t = p.UnixNano();
    // syncStatus first: nextSequenceNumber belongs to the capture thread
    // only while the connection is synchronous.
    if (synResponseChan_ == nullptr || c->synTs >= t || c->syncStatus.load() != kSyncDecoding ||
        p.AckSeq != c->nextSequenceNumber) {
      c->seenAck = true;
      return;
    }
    c->seenAck = true;
    const int64_t latency = t - c->synTs;
    if (latency < kMaxSynLatencyNs) {
      QueueSynResponse(core::Duration(latency));
    } else if (latency > kInvalidSynLatencyNs && !G().invalid_latency_logged.exchange(true)) {
      log::Printf(
          "invalid latency %v == packet.ts=%v - conn.synTs=%v ; conn.ackTs=%v now-ackTs=%v "
          "packet.IsIPv4=%v conn.lastOpWasARequest=%v  packet.AckSeq=%v  len(packet.Payload)=%v "
          "packet.Flags=%v",
          core::Duration(latency), t, c->synTs, c->ackTs, t - c->ackTs, p.IsIPv4,
          c->lastOpWasARequest, p.AckSeq, len, p.Flags);
    }
    return;
  }
  if (from_server && len == 0 && c->synTs != 0) return;                  // the SYN/ACK
  if (!from_server && syn && !ack && len == 0 && c->synTs != 0) return;  // a repeated SYN
  // The request itself: the measurement runs until the server's first answer
  // that acknowledges all of it.
  if (!from_server && len > 0) return;
  c->seenAck = true;
}

void TcpConnectionSniffer::setAsyncMode(const std::shared_ptr<tcpConnection>& c) {
  if (pool_ == nullptr) {
    int n = workerThreads_;
    if (n <= 0) {
      n = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
    }
    pool_ = std::make_unique<WorkerPool>("SnifferConns", n, workerClock_);
  }
  // The connection's events so far leave before a worker can send later ones.
  core::BatchScope::FlushCurrent();
  c->syncStatus.store(kAsyncDecoding);
  activeAsyncConns_.fetch_add(1);
  asyncSwitches_.fetch_add(1);
  c->async = std::make_shared<AsyncConnection>(this, c);
}

void TcpConnectionSniffer::close(tcpConnection* c, bool keep_handler) {
  uint32_t st = c->syncStatus.load();
  if (st == kSyncDecoding || st == kSyncStopped) {
    try {
      if (st == kSyncDecoding) pushFIN(c, reportIncompletePayload_, false, false);
      if (c->handler) c->handler->OnClear();
    } catch (...) {
      FaultInfo info = DescribeException(std::current_exception());
      log::Warnln("Recovered from panic:", device_, info.message, info.stack);
    }
    c->processingResponse = false;
    ClearStreams(c);
    if (!keep_handler) c->handler.reset();
    c->syncStatus.store(kClosed);
    return;
  }
  if (st == kAsyncDecoding || st == kAsyncStopped) {
    c->syncStatus.store(kAsyncClosing);
    std::shared_ptr<AsyncConnection> a = c->async;
    if (a) a->Send(nullptr);
  }
}

void TcpConnectionSniffer::disposeConnection(uint32_t slot, bool evicted) {
  if (slot == ConnTable::kNone || connections_->At(slot) == nullptr) {
    log::Println("disposeConnection failed for slot", slot);
    return;
  }
  const bool later = evicted && CloseLater(slot);
  if (!evicted) connections_->Prefetch(slot);
  ConnTable::Taken t = connections_->Take(slot);
  tracked_.store(static_cast<uint32_t>(connections_->size()), std::memory_order_relaxed);
  const ConnectionState ev =
      evicted ? ConnClosedLru : (t.conn->hintedTs != 0 ? ConnClosedHint : ConnClosedDecoder);
  if (!later) close(t.conn, true);
  QueueEvent(ev);
  Bury(t, later);
}

void TcpConnectionSniffer::RemoveConnection(const std::shared_ptr<tcpConnection>& c) {
  core::MutexLock l(removalsMu_);
  removals_.push_back(c);
  removalsPending_.store(true, std::memory_order_release);
}

void TcpConnectionSniffer::ApplyRemovals() {
  std::vector<std::weak_ptr<tcpConnection>> todo;
  {
    core::MutexLock l(removalsMu_);
    todo.swap(removals_);
    removalsPending_.store(false, std::memory_order_relaxed);
  }
  if (connections_ == nullptr) return;
  for (const auto& w : todo) {
    // An expired reference is a connection that has left the table already;
    // its key may belong to a new connection by now.
    std::shared_ptr<tcpConnection> c = w.lock();
    if (c == nullptr) continue;
    const uint32_t slot = connections_->Find(c->key);
    if (slot == ConnTable::kNone || connections_->At(slot) != c.get()) continue;
    connections_->Erase(slot);
  }
  tracked_.store(static_cast<uint32_t>(connections_->size()), std::memory_order_relaxed);
}

}  // namespace agent::sniffer
