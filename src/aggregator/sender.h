// The aggregator send loops: a text line sender and the binary record sender
// (paced within each second on packet clients, unpaced on stream clients).
// Each loop is one task that alone owns its client, buffers and pacing state;
// it reads samples until the channel closes, then flushes, closes the client
// and sends true on `done` (when given).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "aggregator/client.h"
#include "core/chan.h"
#include "core/clock.h"
#include "core/telemetry.h"
#include "log/log.h"

namespace agent::aggregator {

// Pacing of the packet sender: ticks every 29 ms; samples of the current
// second are held until 725 ms into it and released a few per tick before.
inline constexpr std::chrono::milliseconds kPaceTick{29};
inline constexpr std::chrono::milliseconds kPaceWindow{725};
// Send errors are logged at most once per this period per sender.
inline constexpr std::chrono::seconds kErrorLogPeriod{60};

struct SenderOptions {
  // Wall clock for the pacing window and the error-log rate limit.
  const core::Clock* clock = core::SystemClock::Get();
  // Pacing ticks for the packet sender. When null it waits a random part of
  // one tick and then ticks every kPaceTick on the steady clock by itself.
  core::Chan<core::Empty>* ticks = nullptr;
};

// "agents.%s.metrics_sent.count" with the scrubbed agent name.
std::string MetricsSentName(const std::string& agent_name);
// Adds the metrics-sent counter to a non-empty sample (value: the number of
// specimens before it). Does nothing for an empty sample or an empty name.
void AddMetricsSent(core::Sample& s, const std::string& counter_name);

// "agents.%s.aggregator.records_dropped.tput" with the scrubbed agent name: the
// running total of records a failed or short write lost.
std::string RecordsDroppedName(const std::string& agent_name);
// Adds that total to a non-empty sample once something was lost, so that an
// aggregator that comes back learns how much it missed.
void AddRecordsDropped(core::Sample& s, const std::string& name, uint64_t dropped);

// Allows one log line per kErrorLogPeriod ("more than 60 s since the last").
class ErrorLimiter {
 public:
  explicit ErrorLimiter(const core::Clock* clock) : clock_(clock) {}
  // True when a message may be logged now; notes the time when it is.
  bool Allow();

 private:
  const core::Clock* clock_;
  bool logged_ = false;
  std::chrono::steady_clock::time_point last_{};
};

// Sends one sample's observations as binary records through the client, as
// many per record as fit the buffer. A failed or short write is logged
// (rate-limited) and the client reset; its records are not resent.
class RecordWriter {
 public:
  RecordWriter(Client& client, std::span<uint8_t> buf, ErrorLimiter& limiter,
               const log::Logger* logger)
      : client_(client), buf_(buf), limiter_(limiter), logger_(logger) {}
  void Send(const core::Sample& s);
  uint64_t records_sent() const { return records_; }
  // Records dropped by a failed or short write (included in records_sent).
  uint64_t records_failed() const { return failed_; }

 private:
  void Log(const std::string& message);

  Client& client_;
  std::span<uint8_t> buf_;
  ErrorLimiter& limiter_;
  const log::Logger* logger_;
  std::vector<const core::Specimen*> specs_;  // reused for every sample
  uint64_t records_ = 0;
  uint64_t failed_ = 0;
};

// The packet sender's pacing state and decisions, apart from any clock or
// socket so that it can be driven step by step. Send is called with each
// sample when it is due.
//
// The per-tick budget uses the real-valued elapsed fraction of the window:
//   cap    = floor((floor(3 * average) + 25) / 50)          (~6 % of a second)
//   target = trunc(elapsed / 725 ms * average - released)
//   budget = released + min(cap, target)
// so that releases follow the average points per second across the window
// instead of one sample per tick. A tick sends queued samples until the
// released count reaches the budget, and always at least one.
class Pacer {
 public:
  using SendFn = std::function<void(const core::Sample&)>;
  explicit Pacer(SendFn send) : send_(std::move(send)) {}

  void OnTick(core::WallTime now);
  // The metrics-sent counter must already be in the sample.
  void OnSample(core::Sample s, core::WallTime now);
  // The samples channel closed: release everything.
  void OnClose() { Release(true, std::chrono::nanoseconds(0), 0); }

  static int64_t Budget(double average, int64_t released, std::chrono::nanoseconds elapsed);

  // Nothing queued: a tick would change nothing that matters, so the sender
  // waits for a sample without ticking (the released count belongs to its
  // second and starts afresh in the next one even without a tick there).
  bool Idle() const { return queue_.empty(); }
  size_t queued() const { return queue_.size(); }
  double average() const { return average_; }
  int64_t points_queued() const { return points_queued_; }
  int64_t points_released() const { return points_released_; }

 private:
  // `second` (Unix seconds) is that of the tick, for a partial release.
  void Release(bool all, std::chrono::nanoseconds elapsed, core::Ts second);

  SendFn send_;
  std::deque<core::Sample> queue_;
  int64_t points_queued_ = 0;
  int64_t points_released_ = 0;
  core::Ts released_second_ = 0;  // the second points_released_ counts
  double average_ = 100.0;
};

// The text line sender; the client must be packet-oriented. logger may be
// null (nothing is logged; a client that cannot be made raises a Fault).
void SendToAggregator(core::Chan<core::Sample>* samples, core::Chan<bool>* done,
                      const std::string& uri, const std::string& agent_name,
                      const log::Logger* logger, const SenderOptions& opts = {});

// The binary record sender: paced on packet clients, unpaced on streams.
void SendGobsToAggregator(core::Chan<core::Sample>* samples, core::Chan<bool>* done,
                          const std::string& uri, const std::string& agent_name,
                          const log::Logger* logger, const SenderOptions& opts = {});

// The loops over an existing client (the client stays open).
void sendToAggregatorText(Client& client, core::Chan<core::Sample>& samples,
                          const std::string& agent_name, const log::Logger* logger,
                          const SenderOptions& opts);
void sendGobsToAggregatorPacket(Client& client, core::Chan<core::Sample>& samples,
                                const std::string& agent_name, const log::Logger* logger,
                                const SenderOptions& opts);
void sendGobsToAggregatorStream(Client& client, core::Chan<core::Sample>& samples,
                                const std::string& agent_name, const log::Logger* logger,
                                const SenderOptions& opts);

}  // namespace agent::aggregator
