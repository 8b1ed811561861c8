/*
 * Moves samples from a channel to an aggregator client through one of three loops: text lines,
 * records written as samples arrive, or records held back by Pacer. Both public entry points go
 * through RunSender, which makes the client and picks the loop. The binary loops add their own
 * counters to a sample and then hand it, directly or by way of the pacer, to RecordWriter, which
 * encodes it into a buffer the loop owns. Counters must go in before pacing, because the pacer
 * weighs a sample by its point count.
 */
#include "aggregator/sender.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <thread>
#include <utility>

#include "aggregator/encoding.h"
#include "core/fault.h"
#include "core/format.h"

namespace agent::aggregator {
namespace {

using std::chrono::nanoseconds;

nanoseconds WithinSecond(core::WallTime now) {
  return std::chrono::duration_cast<nanoseconds>(now.time_since_epoch()) % std::chrono::seconds(1);
}

// Floors instead of truncating, so a time before the epoch also maps to the second it lies in.
core::Ts UnixSecond(core::WallTime now) {
  return static_cast<core::Ts>(
      std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count());
}

// Sends true on the done channel however the loop ends.
class DoneSignal {
 public:
  explicit DoneSignal(core::Chan<bool>* done) : done_(done) {}
  ~DoneSignal() {
    if (done_ == nullptr) return;
    try {
      done_->Send(true);
    } catch (const Fault&) {
      // Nobody listens any more (the channel was closed); nothing to tell.
    }
  }

 private:
  core::Chan<bool>* done_;
};

std::unique_ptr<Client> MakeClient(const std::string& uri, const log::Logger* logger) {
  absl::StatusOr<std::unique_ptr<Client>> c = NewClient("auto", uri);
  if (!c.ok()) {
    // With a logger the failure is logged at fatal level, which ends the process; without one the
    // caller gets the Fault below.
    if (logger != nullptr)
      log::Fatalln("unable to create client for", uri, ":", std::string(c.status().message()));
    throw Fault("unable to create client");
  }
  return std::move(*c);
}

}  // namespace

std::string MetricsSentName(const std::string& agent_name) {
  // An empty name tells AddMetricsSent to add nothing, so an unnamed agent sends no counter.
  if (agent_name.empty()) return "";
  return core::Sprintf("agents.%s.metrics_sent.count", core::ScrubMetricNameComponent(agent_name));
}

void AddMetricsSent(core::Sample& s, const std::string& counter_name) {
  if (s.Points.empty() || counter_name.empty()) return;
  // The size is taken before Set inserts the counter: a sample with 10 points gets the value 10
  // and then holds 11.
  s.Set(counter_name, static_cast<double>(s.Points.size()), core::kTypeCount);
}

std::string RecordsDroppedName(const std::string& agent_name) {
  if (agent_name.empty()) return "";
  return core::Sprintf("agents.%s.aggregator.records_dropped.tput",
                       core::ScrubMetricNameComponent(agent_name));
}

void AddRecordsDropped(core::Sample& s, const std::string& name, uint64_t dropped) {
  // With a zero total nothing is added, so the metric first shows up after the first loss.
  if (s.Points.empty() || name.empty() || dropped == 0) return;
  s.Set(name, static_cast<double>(dropped), core::kTypeTotal);
}

bool ErrorLimiter::Allow() {
  auto now = clock_->Steady();
  // The comparison includes the limit, so a message exactly 60 s after the last is still held
  // back. logged_ lets the first message through whatever the clock reads.
  if (logged_ && now - last_ <= kErrorLogPeriod) return false;
  logged_ = true;
  last_ = now;
  return true;
}

void RecordWriter::Log(const std::string& message) {
  // All messages of a writer share this limiter: one about a long name can silence one about a
  // failed write for the next minute.
  if (!limiter_.Allow()) return;
  if (logger_ != nullptr) log::Printf("%s", message);
}

void RecordWriter::Send(const core::Sample& s) {
  if (s.Points.empty()) return;
  // The pointers refer into s.Points, so they hold only during this call and the sample must not
  // change meanwhile.
  specs_.clear();
  for (const auto& [name, sp] : s.Points) specs_.push_back(&sp);
  std::span<const core::Specimen* const> rest(specs_);
  while (!rest.empty()) {
    Binbuf b = EncodeSpecimensBinbuf(s.Host, s.Timestamp, rest, buf_);
    // Stopping here matters: with b.n at 0, rest would never shrink and the loop would not end.
    if (b.n == 0) {
      Log("encodeObservationsBinbuf returned 0");
      return;
    }
    // Fewer entries than b.n means the encoder passed over some specimens. With n 6 and entries 5,
    // one of the first six is missing, and the first overlong name among them is reported.
    for (size_t i = 0; b.entries < b.n && i < b.n; ++i) {
      const std::string& name = rest[i]->Name;
      if (name.size() > kMaxNameLength) {
        Log(core::Sprintf("dropping observation %q...: its name of %d bytes is longer than %d",
                          name.substr(0, 64), name.size(), kMaxNameLength));
        break;
      }
    }
    // When every specimen of this round was passed over there is nothing to write, but rest still
    // moves on.
    if (b.entries > 0) {
      WriteResult w = client_.Write(std::span<const uint8_t>(buf_.data(), b.length));
      ++records_;
      // A short write counts as a failure too. The client is reset and the loop goes on with the
      // specimens that follow, not with the lost record.
      if (!w.status.ok() || w.n < b.length) {
        ++failed_;
        Log(core::Sprintf("error sending gob (%d obs %d bytes) to aggregator: sent %d bytes- %v",
                          b.entries, b.length, w.n, w.status));
        client_.Reset();
      }
    }
    rest = rest.subspan(b.n);
  }
}

// With average 100 the cap is (300 + 25) / 50 = 6. At 290 ms elapsed the fraction is 0.4, so with
// 30 points released the target is 10, capped to 6, and the budget is 36; with 38 released the
// target is 2 and the budget 40. When releases run ahead the target is negative and the budget
// falls below the released count.
int64_t Pacer::Budget(double average, int64_t released, nanoseconds elapsed) {
  int64_t cap = (static_cast<int64_t>(std::floor(3 * average)) + 25) / 50;
  double fraction =
      static_cast<double>(elapsed.count()) / static_cast<double>(nanoseconds(kPaceWindow).count());
  auto target = static_cast<int64_t>(fraction * average - static_cast<double>(released));
  return released + std::min(cap, target);
}

void Pacer::OnTick(core::WallTime now) {
  nanoseconds s = WithinSecond(now);
  // The first tick length of a second releases nothing, and elapsed is counted from its end: a
  // tick at 319 ms is budgeted as 290 ms.
  if (s <= kPaceTick) return;
  Release(s > kPaceWindow, s - kPaceTick, UnixSecond(now));
}

void Pacer::OnSample(core::Sample sample, core::WallTime now) {
  if (sample.Points.empty()) return;  // nothing would go on the wire
  nanoseconds s = WithinSecond(now);
  // Backlog samples skip the queue and are not counted in points_queued_, so catching up does not
  // raise the average.
  if (sample.Timestamp < UnixSecond(now)) {
    send_(sample);  // a backlog sample: it missed its second already
    return;
  }
  if (s < kPaceWindow) {
    // The size must be read before the move below empties the sample.
    points_queued_ += static_cast<int64_t>(sample.Points.size());
    queue_.push_back(std::move(sample));
    return;
  }
  // The queue goes out first, so samples held earlier are not overtaken by this one.
  if (!queue_.empty()) Release(true, nanoseconds(0), 0);
  if (points_queued_ != 0) {
    // The first sample past the window folds the queued count into a moving average: 250 points on
    // an average of 100 give (250 + 1400) / 15 = 110. Zeroing the count keeps later samples of the
    // same second from folding it again.
    average_ = (static_cast<double>(points_queued_) + 14 * average_) / 15;
    points_queued_ = 0;
  }
  send_(sample);
}

void Pacer::Release(bool all, nanoseconds elapsed, core::Ts second) {
  if (all) {
    // The released count belongs to one second's window. Reset it even when
    // the queue is already empty, or a window that drained early would carry
    // its count into the next one and hold every later tick to one sample.
    points_released_ = 0;
    while (!queue_.empty()) {
      core::Sample s = std::move(queue_.front());
      queue_.pop_front();
      send_(s);
    }
    return;
  }
  if (queue_.empty()) return;
  // The count is this second's: the window-end tick that resets it is not
  // made while nothing is queued (Idle), so a new second starts it afresh.
  if (second != released_second_) {
    points_released_ = 0;
    released_second_ = second;
  }
  int64_t budget = Budget(average_, points_released_, elapsed);
  // Testing after the send gives each tick at least one sample, even when the budget is at or
  // below the released count. Points are counted, not samples, so one large sample may overshoot:
  // from 30 released with budget 36, a sample of 20 points ends the tick at 50.
  do {
    core::Sample s = std::move(queue_.front());
    queue_.pop_front();
    points_released_ += static_cast<int64_t>(s.Points.size());
    send_(s);
  } while (!queue_.empty() && points_released_ < budget);
}

void sendToAggregatorText(Client& client, core::Chan<core::Sample>& samples,
                          const std::string& agent_name, const log::Logger* logger,
                          const SenderOptions& opts) {
  // Under RunSender this Fault still closes the client and signals done while unwinding.
  if (!client.IsPacketOriented()) throw Fault("plain over unix socket not yet supported");
  const std::string counter = MetricsSentName(agent_name);
  ErrorLimiter limiter(opts.clock);
  std::string buf;
  buf.reserve(kTextBufferSize);
  while (std::optional<core::Sample> s = samples.Recv()) {
    if (s->Points.empty()) continue;
    AddMetricsSent(*s, counter);
    buf.clear();
    for (const auto& [name, sp] : s->Points) {
      core::Observation o{s->Host, sp.Name, sp.Value, sp.Type, s->Timestamp, 0};
      encodeObservation(o, buf);
      // The buffer is checked after each observation is encoded. Once it reaches the packet size
      // it is written out and started again, so one sample can take several writes.
      if (buf.size() >= kPacketBufferSize) {
        (void)client.Write(buf);
        buf.clear();
      } else {
        buf.push_back('\n');
      }
    }
    // Empty when the last observation itself triggered the write above.
    if (buf.empty()) continue;
    WriteResult w = client.Write(buf);
    // The limiter is asked only after a failed write, so successful ones do not use up its one
    // message per period.
    if (!w.status.ok() && limiter.Allow() && logger != nullptr) {
      log::Printf("error sending message to aggregator: %s", std::string(w.status.message()));
    }
  }
}

void sendGobsToAggregatorStream(Client& client, core::Chan<core::Sample>& samples,
                                const std::string& agent_name, const log::Logger* logger,
                                const SenderOptions& opts) {
  const std::string counter = MetricsSentName(agent_name);
  ErrorLimiter limiter(opts.clock);
  std::vector<uint8_t> buf(kStreamBufferSize);
  // The writer keeps references to buf and limiter, so both are declared before it and buf must
  // not be resized.
  RecordWriter writer(client, buf, limiter, logger);
  const std::string dropped = RecordsDroppedName(agent_name);
  while (std::optional<core::Sample> s = samples.Recv()) {
    // The loss total goes in first and is therefore counted by the metrics-sent value: 10 points
    // plus this one give 11.
    AddRecordsDropped(*s, dropped, writer.records_failed());
    AddMetricsSent(*s, counter);
    writer.Send(*s);
  }
}

void sendGobsToAggregatorPacket(Client& client, core::Chan<core::Sample>& samples,
                                const std::string& agent_name, const log::Logger* logger,
                                const SenderOptions& opts) {
  const std::string counter = MetricsSentName(agent_name);
  ErrorLimiter limiter(opts.clock);
  std::vector<uint8_t> buf(kPacketBufferSize);
  RecordWriter writer(client, buf, limiter, logger);
  // The callback refers to writer, which is declared earlier and so outlives the pacer.
  Pacer pacer([&writer](const core::Sample& s) { writer.Send(s); });
  const std::string dropped = RecordsDroppedName(agent_name);

  using SteadyClock = std::chrono::steady_clock;
  SteadyClock::time_point next_tick;
  if (opts.ticks == nullptr) {
    // Start at a random point of the tick so that agents on one host do not
    // all send at the same moments.
    std::mt19937_64 rng(static_cast<uint64_t>(
        std::chrono::duration_cast<nanoseconds>(opts.clock->Now().time_since_epoch()).count()));
    // Both bounds are inclusive, hence the -1: the wait stays below one full tick.
    std::uniform_int_distribution<int64_t> wait(0, nanoseconds(kPaceTick).count() - 1);
    std::this_thread::sleep_for(nanoseconds(wait(rng)));
    next_tick = SteadyClock::now() + kPaceTick;
  }
  bool ticks_open = opts.ticks != nullptr;
  for (;;) {
    core::Sample s;
    bool ok = false;
    bool tick_ok = false;
    int r;
    if (ticks_open) {
      r = core::Select({core::RecvCase(samples, &s, &ok), core::RecvCase(*opts.ticks, &tick_ok)});
      if (r == 1 && !tick_ok) {
        // A closed channel is ready at once on every receive, so leaving it in the select would
        // make this loop spin.
        ticks_open = false;  // no more ticks: only samples from now on
        continue;
      }
    } else if (opts.ticks != nullptr) {
      r = core::Select({core::RecvCase(samples, &s, &ok)});
    } else if (pacer.Idle()) {
      // Nothing to pace: no tick until a sample comes, then the next tick of
      // the same schedule.
      r = core::Select({core::RecvCase(samples, &s, &ok)});
      auto now = SteadyClock::now();
      // Skips the ticks that passed while waiting but keeps the phase: with next_tick at 100 ms
      // and now at 165 ms, 65 / 29 + 1 = 3 ticks are added, giving 187 ms.
      if (next_tick <= now) next_tick += ((now - next_tick) / kPaceTick + 1) * kPaceTick;
    } else {
      // Reaching next_tick without a sample yields a result other than 0, which is handled as a
      // tick below.
      r = core::SelectUntil({core::RecvCase(samples, &s, &ok)}, next_tick);
    }
    if (r == 0) {
      if (!ok) break;
      // The total is read on arrival, so a sample held in the queue carries the losses known at
      // that time.
      AddRecordsDropped(s, dropped, writer.records_failed());
      AddMetricsSent(s, counter);
      pacer.OnSample(std::move(s), opts.clock->Now());
      continue;
    }
    pacer.OnTick(opts.clock->Now());
    if (opts.ticks == nullptr) {
      // Like a ticker that drops the ticks a slow receiver missed.
      auto now = SteadyClock::now();
      next_tick += kPaceTick;
      if (next_tick <= now) next_tick += ((now - next_tick) / kPaceTick + 1) * kPaceTick;
    }
  }
  // Samples still queued when the channel closes go out here, without pacing.
  pacer.OnClose();
}

namespace {

enum class Kind { kText, kBinary };

void RunSender(Kind kind, core::Chan<core::Sample>* samples, core::Chan<bool>* done,
               const std::string& uri, const std::string& agent_name, const log::Logger* logger,
               const SenderOptions& opts) {
  // Declared first and so destroyed last: done is signalled after the client is closed and freed,
  // and also when MakeClient throws.
  DoneSignal signal(done);
  std::unique_ptr<Client> client = MakeClient(uri, logger);
  // Declared after client, so Close runs while the object still exists, on a normal return as well
  // as on a Fault.
  struct Closer {
    Client* c;
    ~Closer() { (void)c->Close(); }
  } closer{client.get()};
  if (kind == Kind::kText) {
    sendToAggregatorText(*client, *samples, agent_name, logger, opts);
  } else if (client->IsPacketOriented()) {
    sendGobsToAggregatorPacket(*client, *samples, agent_name, logger, opts);
  } else {
    sendGobsToAggregatorStream(*client, *samples, agent_name, logger, opts);
  }
}

}  // namespace

// Runs on the calling thread and returns once samples is closed; samples must not be null, while
// done may be.
void SendToAggregator(core::Chan<core::Sample>* samples, core::Chan<bool>* done,
                      const std::string& uri, const std::string& agent_name,
                      const log::Logger* logger, const SenderOptions& opts) {
  RunSender(Kind::kText, samples, done, uri, agent_name, logger, opts);
}

void SendGobsToAggregator(core::Chan<core::Sample>* samples, core::Chan<bool>* done,
                          const std::string& uri, const std::string& agent_name,
                          const log::Logger* logger, const SenderOptions& opts) {
  RunSender(Kind::kBinary, samples, done, uri, agent_name, logger, opts);
}

}  // namespace agent::aggregator
