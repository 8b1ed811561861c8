// The query-event pipeline: FanOut, through which the family metrics pass
// the one query-event stream on to the statistics sampler, and the
// per-second samplers that turn counters into telemetry samples for the
// stats channel: sample/digest outcomes, connection events, SYN responses,
// login failures and per-device capture statistics.
//
// Each sampler runs on its own task until its input or tick channel closes,
// keeping all state in locals; they share nothing but channels (and the
// module-level login-event channel).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "capture/stat.h"
#include "core/chan.h"
#include "core/clock.h"
#include "core/task.h"
#include "core/telemetry.h"
#include "query/event.h"
#include "sniffer/handler.h"
#include "sniffer/sniffer.h"

namespace agent::query {

using QueryEventPtr = std::shared_ptr<const QueryEvent>;
using QueryEventChan = core::Chan<QueryEventPtr>;
using StatsChan = core::Chan<core::Sample>;
using TickChan = core::Chan<core::WallTime>;

// Calls fn(event) for each event of a batch in order, asking a few events
// ahead for the first bytes of each event's allocation (where the decoders
// put the event and its shorter texts) to be brought into this core's
// cache: the events were written on the producer's core, and each first
// touch here would otherwise wait for its lines one event at a time.
template <typename Fn>
void ForEachPrefetched(const std::vector<QueryEventPtr>& batch, Fn&& fn) {
  constexpr size_t kAhead = 4;
  constexpr int kLines = 8;
  for (size_t i = 0; i < batch.size(); ++i) {
    if (i + kAhead < batch.size()) {
      const char* p = reinterpret_cast<const char*>(batch[i + kAhead].get());
      for (int line = 0; line < kLines; ++line) __builtin_prefetch(p + 64 * line);
    }
    fn(*batch[i]);
  }
}

// The fan-out of the query-event stream to its two consumers, without a
// task of its own: the first consumer (family metrics) reads the decoders'
// channel itself and, once it has counted a batch, gives the batch to Pass,
// which moves the events on to the second consumer's channel (the
// statistics sampler). Against a task that copies every event to two
// channels this saves a thread hop (one wake-up and two locks a batch) and
// two reference-count operations an event on lines the decoder just wrote.
// The second channel either blocks the first consumer when full or drops
// what does not fit (logged at DEBUG with the count); the first consumer is
// the decoders' blocking reader either way. When the input has ended, the
// first consumer calls Close, after its last Pass.
//
// Pass and Close are for the first consumer's task only.
class FanOut {
 public:
  FanOut(size_t capacity, bool blocking) : second_(capacity), blocking_(blocking) {}
  FanOut(const FanOut&) = delete;
  FanOut& operator=(const FanOut&) = delete;

  QueryEventChan& Second() { return second_; }
  bool Blocking() const { return blocking_; }

  // Moves the events of *batch (emptied) to the second channel; after
  // Close it drops them.
  void Pass(std::vector<QueryEventPtr>* batch);
  // Closes the second channel, once: its reader drains what is queued and ends.
  void Close() { second_.CloseIfOpen(); }

 private:
  QueryEventChan second_;
  const bool blocking_;
};

// An API event the digest tracker raises when it increases the digest level.
struct HighRateEvent {
  uint32_t start = 0;
  std::string id;
  uint64_t host = 0;
  std::string type;
  std::string metric;
  std::string level;
  std::string message;
};
using EventCreator = std::function<absl::Status(const HighRateEvent&)>;

struct TrackOptions {
  std::string agent_label;          // "tw_es_query"
  double max_avg_digest_rate = 10;  // max-avg-digest-rate
  bool autolimit_digest_rate = true;
  uint64_t host_id = 0;
  bool dry_run = false;
  const core::Clock* clock = core::SystemClock::Get();
};

void TrackSamplesDigests(const EventCreator& create_event, core::Chan<uint8_t>& states,
                         TickChan& ticks, StatsChan& stats, const TrackOptions& opts);

// Besides the connection counts, reports ".connections.events_dropped.tput":
// the events the sniffers dropped because `events` was full since this task
// started (read from `dropped`, a process total). The capture thread drops
// rather than waits, so the count reaches the aggregator once this task and
// the sender move again.
void SampleSnifferEvents(
    const std::string& agent_label, core::Chan<sniffer::ConnectionState>& events, TickChan& ticks,
    StatsChan& stats, uint64_t host_id, bool dry_run,
    const std::function<uint64_t()>& dropped = sniffer::DroppedConnectionEvents);

void SampleSynResponseEvents(core::Chan<core::Duration>& durations, TickChan& ticks,
                             StatsChan& stats, uint64_t host_id, bool dry_run);

// Login-failure codes reported by decoders.
enum LoginEvent : uint8_t { LoginBlocked = 0, LoginFailed = 1 };
using LoginEventChan = core::Chan<uint8_t>;
// The module-level login-event channel decoders send to (null when none).
std::shared_ptr<LoginEventChan> LoginEvents();
void SetLoginEvents(std::shared_ptr<LoginEventChan> ch);

// Reads the module-level login-event channel; closes `done` (if given) when
// that channel closes.
void SampleLoginFailureEvents(TickChan& ticks, StatsChan& stats, uint64_t host_id, bool dry_run,
                              core::Chan<bool>* done);

// Totals of the protocol decoders of the whole process since it started,
// and the bytes they hold now.
struct DecoderStats {
  uint64_t exchanges = 0;  // request/answer pairs decoded
  uint64_t skipped_requests = 0;
  uint64_t skipped_responses = 0;
  uint64_t skipped_bytes = 0;
  uint64_t resyncs = 0;
  uint64_t not_http = 0;        // connections that stopped being decoded
  uint64_t encrypted = 0;       // connections found encrypted
  uint64_t events_dropped = 0;  // query events their consumer had no room for
  int64_t held_bytes = 0;
};

// What the packet-statistics sampler reads from its sniffer.
struct PacketStatsSource {
  // The EOF status (capture/eof.h) once the sniffer is gone.
  std::function<absl::StatusOr<capture::Stat>()> packet_stats;
  // (bytes received by the server, bytes sent by it), process totals.
  std::function<std::pair<uint64_t, uint64_t>()> global_stats;
  // Is the database alive (liveness checkpoint)?
  std::function<bool()> is_alive;
  // Process totals: given to one device's sampler only, which reports them
  // as "agents.<label>.decoder.*" and in its capture-health line.
  std::function<DecoderStats()> decoder_stats;
};

struct PacketStatsOptions {
  std::string device;
  std::string agent_label = "tw_es_query";  // in the decoder metrics' names
  uint64_t host_id = 0;
  bool send_global_stats = false;
  bool dry_run = false;
  uint8_t capture_subsampling = 0;
  bool subsample_scaling = false;
};

void SamplePacketStats(const PacketStatsSource& source, TickChan& ticks, StatsChan& stats,
                       const PacketStatsOptions& opts);

}  // namespace agent::query
