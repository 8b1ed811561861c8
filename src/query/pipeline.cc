#include "query/pipeline.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "capture/eof.h"
#include "core/fault.h"
#include "core/ids.h"
#include "core/mutex.h"
#include "core/task.h"
#include "core/ts.h"
#include "log/log.h"
#include "query/digest_level.h"
#include "query/rate_detector.h"

namespace agent::query {
namespace {

core::Sample NewSample(uint64_t host, core::WallTime t) {
  core::Sample s;
  s.Host = host;
  s.Timestamp = static_cast<core::Ts>(
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  return s;
}

core::Mutex g_login_mu;
std::shared_ptr<LoginEventChan> g_login_events ABSL_GUARDED_BY(g_login_mu);

// Capture health in the log, for operators who look there first: one line a
// minute per device, and a warning as soon as packets are dropped (at most
// one a minute). libpcap's counters are 32 bits and wrap, so differences are
// taken in 32 bits.
class CaptureHealth {
 public:
  explicit CaptureHealth(std::string device) : device_(std::move(device)) {}

  // dec: the decoder totals when this device reports them, else null.
  void Observe(core::WallTime t, const capture::Stat& st, const DecoderStats* dec) {
    const uint32_t drops = st.Dropped + st.IfDropped;
    if (!started_) {
      started_ = true;
      last_report_ = t;
      at_report_ = st;
      if (dec != nullptr) dec_at_report_ = *dec;
      warned_drops_ = at_report_.Dropped + at_report_.IfDropped;
    }
    if (drops != warned_drops_ && (!warned_ || t - last_warn_ >= std::chrono::minutes(1))) {
      log::Warnf(
          "capture on %s dropped %d packets (%d by the kernel, %d by the interface) since %s: "
          "the capture buffer (capture-buflen) is too small for this traffic or the agent "
          "falls behind",
          device_, static_cast<uint32_t>(drops - warned_drops_), st.Dropped, st.IfDropped,
          warned_ ? "the last warning" : "capture started");
      warned_ = true;
      last_warn_ = t;
      warned_drops_ = drops;
    }
    if (t - last_report_ >= std::chrono::minutes(1)) {
      log::Printf(
          "capture on %s in the last minute: %d packets received, %d captured, %d dropped by "
          "the kernel, %d by the interface, %d decode errors; %d connections opened, %d "
          "closed, %d tracked",
          device_, static_cast<uint32_t>(st.Received - at_report_.Received),
          static_cast<uint32_t>(st.Captured - at_report_.Captured),
          static_cast<uint32_t>(st.Dropped - at_report_.Dropped),
          static_cast<uint32_t>(st.IfDropped - at_report_.IfDropped),
          st.DecodeErrTotal() - at_report_.DecodeErrTotal(), st.ConnOpened - at_report_.ConnOpened,
          st.ConnClosed - at_report_.ConnClosed, st.ConnTracked);
      if (dec != nullptr) {
        const DecoderStats& a = dec_at_report_;
        log::Printf(
            "decoder in the last minute: %d exchanges, %d requests and %d answers skipped "
            "(%d bytes), %d resyncs, %d connections not HTTP, %d encrypted; %d bytes held",
            dec->exchanges - a.exchanges, dec->skipped_requests - a.skipped_requests,
            dec->skipped_responses - a.skipped_responses, dec->skipped_bytes - a.skipped_bytes,
            dec->resyncs - a.resyncs, dec->not_http - a.not_http, dec->encrypted - a.encrypted,
            dec->held_bytes);
        dec_at_report_ = *dec;
      }
      last_report_ = t;
      at_report_ = st;
    }
  }

 private:
  const std::string device_;
  bool started_ = false;
  bool warned_ = false;
  core::WallTime last_report_{};
  core::WallTime last_warn_{};
  capture::Stat at_report_;
  DecoderStats dec_at_report_;
  uint32_t warned_drops_ = 0;
};

// The decoder metrics: counters since the sampler started, and the bytes
// held now.
class DecoderMetrics {
 public:
  DecoderMetrics(const std::string& label, const DecoderStats& start)
      : start_(start),
        exchanges_(Name(label, "exchanges.tput")),
        skipped_requests_(Name(label, "skipped_requests.tput")),
        skipped_responses_(Name(label, "skipped_responses.tput")),
        skipped_bytes_(Name(label, "skipped_bytes.tput")),
        resyncs_(Name(label, "resyncs.tput")),
        not_http_(Name(label, "not_http.tput")),
        encrypted_(Name(label, "encrypted.tput")),
        events_dropped_(Name(label, "events_dropped.tput")),
        held_bytes_(Name(label, "held_bytes.count")) {}

  void Add(const DecoderStats& d, core::Sample* s) const {
    auto total = [&](const std::string& name, uint64_t now, uint64_t start) {
      s->Set(name, static_cast<double>(now - start), core::kTypeTotal);
    };
    total(exchanges_, d.exchanges, start_.exchanges);
    total(skipped_requests_, d.skipped_requests, start_.skipped_requests);
    total(skipped_responses_, d.skipped_responses, start_.skipped_responses);
    total(skipped_bytes_, d.skipped_bytes, start_.skipped_bytes);
    total(resyncs_, d.resyncs, start_.resyncs);
    total(not_http_, d.not_http, start_.not_http);
    total(encrypted_, d.encrypted, start_.encrypted);
    total(events_dropped_, d.events_dropped, start_.events_dropped);
    s->Set(held_bytes_, static_cast<double>(d.held_bytes), core::kTypeLevel);
  }

 private:
  static std::string Name(const std::string& label, const char* what) {
    return "agents." + label + ".decoder." + what;
  }

  const DecoderStats start_;
  const std::string exchanges_, skipped_requests_, skipped_responses_, skipped_bytes_, resyncs_,
      not_http_, encrypted_, events_dropped_, held_bytes_;
};

}  // namespace

void FanOut::Pass(std::vector<QueryEventPtr>* batch) {
  if (batch->empty()) return;
  try {
    if (blocking_) {
      second_.SendBatch(batch);
    } else if (const size_t n = second_.TrySendBatch(batch); n > 0) {
      log::Debugf("Fanout did not write %d events to output 1", n);
    }
  } catch (const Fault&) {
    batch->clear();  // closed: the input has ended, nobody reads them
  }
}

void TrackSamplesDigests(const EventCreator& create_event, core::Chan<uint8_t>& states,
                         TickChan& ticks, StatsChan& stats, const TrackOptions& opts) {
  ratedetector::Detector detector(opts.max_avg_digest_rate, opts.clock);
  DigestLevel* level = DigestLevelForLabel(opts.agent_label);
  uint64_t counters[kSampleDigestStates] = {};
  const std::string prefix = "agents." + opts.agent_label;

  uint8_t state = 0;
  core::WallTime tick;
  bool state_ok = false, tick_ok = false;
  const std::vector<core::RecvCase> cases = {core::RecvCase(states, &state, &state_ok),
                                             core::RecvCase(ticks, &tick, &tick_ok)};
  std::vector<uint8_t> batch;
  for (;;) {
    if (core::Select(cases) == 0) {
      if (!state_ok) return;
      // States come in batches: take the rest of one with one lock (a
      // bounded number, so that ticks are not held back) and one clock
      // read (the detector counts whole seconds).
      constexpr size_t kBurst = 1024;
      batch.assign(1, state);
      states.TryRecvBatch(&batch, kBurst - 1);
      const core::WallTime now = opts.clock->Now();
      for (const uint8_t st : batch) {
        double x = 0;
        if (st < kSampleDigestStates) {
          ++counters[st];
          if (st == DigestSent) x = 1;
        } else {
          log::Warnln("Unknown Sample status sent to TrackSamplesDigests", static_cast<int>(st));
        }
        detector.Inc(x, now);
      }
      if (batch.size() < kBurst) core::LingerAfter(states, batch.size());
      continue;
    }
    if (!tick_ok) return;
    core::Sample s = NewSample(opts.host_id, tick);
    for (int i = 0; i < kSampleDigestStates; ++i) {
      s.Set(prefix + std::string(SampleDigestStateSuffix(static_cast<uint8_t>(i))),
            static_cast<double>(counters[i]), core::kTypeTotal);
    }
    s.Set(prefix + ".digests.avg_tput", detector.Rate(), core::kTypeLevel);
    if (detector.HighRate()) {
      s.Set(prefix + ".digests.high_rate", 1, core::kTypeLevel);
      if (opts.autolimit_digest_rate && level != nullptr && level->Increase()) {
        std::string msg = core::Sprintf(
            "High distinct query rate detected at ~%.1f new queries / sec. The digest level has "
            "been increased in the agent to limit the number of distinct queries. Please contact "
            "Tarnwick for support.",
            detector.Rate());
        HighRateEvent ev;
        ev.start = core::Now(opts.clock);
        ev.id = core::Rand();
        ev.host = opts.host_id;
        ev.type = "High Distinct Query Rate";
        ev.metric = prefix + ".digests.avg_tput";
        ev.level = "warn";
        ev.message = msg;
        absl::Status st = create_event ? create_event(ev) : absl::UnavailableError("no API client");
        if (!st.ok()) {
          log::Warnln("Failed to send high distinct query rate event:", st);
          log::Println(msg);
        }
        detector = ratedetector::Detector(opts.max_avg_digest_rate, opts.clock);
      }
    }
    if (!opts.dry_run) stats.Send(std::move(s));
  }
}

void SampleSnifferEvents(const std::string& agent_label,
                         core::Chan<sniffer::ConnectionState>& events, TickChan& ticks,
                         StatsChan& stats, uint64_t host_id, bool dry_run,
                         const std::function<uint64_t()>& dropped) {
  // Indexed by the state's code; 0 is unused.
  int64_t c[10] = {};
  // Running totals start with the task, like the counters above.
  const uint64_t dropped_at_start = dropped ? dropped() : 0;
  static const char* kSuffix[10] = {nullptr,           ".open.syn.tput",   ".open.nosyn.tput",
                                    ".open.hint.tput", ".close.fin.tput",  ".close.rst.tput",
                                    ".close.lru.tput", ".close.hint.tput", ".close.decoder.tput",
                                    ".encrypted.tput"};
  const std::string prefix = "agents." + agent_label + ".connections";
  sniffer::ConnectionState ev{};
  core::WallTime tick;
  bool ev_ok = false, tick_ok = false;
  // Built once: a select is made each time a sniffer's batch arrives.
  const std::vector<core::RecvCase> cases = {core::RecvCase(events, &ev, &ev_ok),
                                             core::RecvCase(ticks, &tick, &tick_ok)};
  std::vector<sniffer::ConnectionState> batch;
  for (;;) {
    if (core::Select(cases) == 0) {
      if (!ev_ok) return;
      // Sniffers send in batches: take what else waits with one lock.
      batch.assign(1, ev);
      events.TryRecvBatch(&batch, std::max<size_t>(events.Cap(), 1));
      for (const sniffer::ConnectionState e : batch) {
        const uint8_t code = static_cast<uint8_t>(e);
        if (code >= 1 && code <= 9) ++c[code];
      }
      continue;
    }
    if (!tick_ok) return;
    core::Sample s = NewSample(host_id, tick);
    for (int i = 1; i <= 9; ++i)
      s.Set(prefix + kSuffix[i], static_cast<double>(c[i]), core::kTypeTotal);
    int64_t tracked = c[1] + c[2] + c[3] - c[4] - c[5] - c[6] - c[7] - c[8];
    s.Set(prefix + ".tracked.count", static_cast<double>(tracked), core::kTypeLevel);
    if (dropped) {
      s.Set(prefix + ".events_dropped.tput", static_cast<double>(dropped() - dropped_at_start),
            core::kTypeTotal);
    }
    if (!dry_run) stats.Send(std::move(s));
  }
}

void SampleSynResponseEvents(core::Chan<core::Duration>& durations, TickChan& ticks,
                             StatsChan& stats, uint64_t host_id, bool dry_run) {
  uint64_t count = 0;
  int64_t sum_ns = 0;
  for (;;) {
    core::Duration d{};
    core::WallTime tick;
    bool d_ok = false, tick_ok = false;
    int which = core::Select(
        {core::RecvCase(durations, &d, &d_ok), core::RecvCase(ticks, &tick, &tick_ok)});
    if (which == 0) {
      if (!d_ok) return;
      do {
        ++count;
        // A zero or negative duration counts as 1000 ns, so it can't lower the sum: 2500 ns and
        // -40 ns make 3500 ns, sent as 3 us.
        sum_ns += d.count() <= 0 ? 1000 : d.count();
      } while (durations.TryRecv(&d) == core::RecvStatus::kValue);
      continue;
    }
    if (!tick_ok) return;
    if (!dry_run) {
      core::Sample s = NewSample(host_id, tick);
      s.Set("host.connections.tput", static_cast<double>(count), core::kTypeLevel);
      s.Set("host.connections.time_us", static_cast<double>(sum_ns / 1000), core::kTypeLevel);
      stats.Send(std::move(s));
    }
    // Cleared in a dry run too, because each sample covers just the time since the previous tick.
    count = 0;
    sum_ns = 0;
  }
}

std::shared_ptr<LoginEventChan> LoginEvents() {
  core::MutexLock l(g_login_mu);
  return g_login_events;
}

void SetLoginEvents(std::shared_ptr<LoginEventChan> ch) {
  core::MutexLock l(g_login_mu);
  g_login_events = std::move(ch);
}

void SampleLoginFailureEvents(TickChan& ticks, StatsChan& stats, uint64_t host_id, bool dry_run,
                              core::Chan<bool>* done) {
  // The channel is looked up once, so one installed later goes unnoticed by this task. With none
  // installed, done is closed at once and nothing is sampled.
  std::shared_ptr<LoginEventChan> events = LoginEvents();
  if (!events) {
    if (done != nullptr) done->CloseIfOpen();
    return;
  }
  uint64_t blocked = 0, failed = 0, other = 0;
  for (;;) {
    uint8_t code = 0;
    core::WallTime tick;
    bool code_ok = false, tick_ok = false;
    int which = core::Select(
        {core::RecvCase(*events, &code, &code_ok), core::RecvCase(ticks, &tick, &tick_ok)});
    if (which == 0) {
      if (!code_ok) {
        // Once the channel is closed and drained, the shared pointer is cleared so LoginEvents
        // stops handing it out, and closing done signals the end.
        SetLoginEvents(nullptr);
        if (done != nullptr) done->CloseIfOpen();
        return;
      }
      if (code == LoginBlocked) {
        ++blocked;
      } else if (code == LoginFailed) {
        ++failed;
      } else {
        ++other;
      }
      continue;
    }
    if (!tick_ok) return;
    if (!dry_run) {
      core::Sample s = NewSample(host_id, tick);
      s.Set("host.auth.blocked.tput", static_cast<double>(blocked), core::kTypeLevel);
      s.Set("host.auth.failure.tput", static_cast<double>(failed), core::kTypeLevel);
      s.Set("host.auth.other.tput", static_cast<double>(other), core::kTypeLevel);
      stats.Send(std::move(s));
    }
    blocked = failed = other = 0;
  }
}

void SamplePacketStats(const PacketStatsSource& source, TickChan& ticks, StatsChan& stats,
                       const PacketStatsOptions& opts) {
  const std::string prefix = "agents.all.libpcap." + core::ScrubMetricNameComponent(opts.device);
  const double scale = opts.subsample_scaling ? std::ldexp(1.0, opts.capture_subsampling) : 1.0;
  CaptureHealth health(opts.device);
  std::optional<DecoderMetrics> decoder;
  if (source.decoder_stats) decoder.emplace(opts.agent_label, source.decoder_stats());
  while (auto tick = ticks.Recv()) {
    absl::StatusOr<capture::Stat> st = source.packet_stats();
    if (!st.ok()) {
      if (capture::IsEof(st.status())) return;
      log::Warnln("PacketStats: ", st.status());
      continue;
    }
    DecoderStats dec;
    if (decoder) dec = source.decoder_stats();
    health.Observe(*tick, *st, decoder ? &dec : nullptr);
    core::Sample s = NewSample(opts.host_id, *tick);
    s.Set(prefix + ".packets_received.tput", st->Received, core::kTypeTotal);
    s.Set(prefix + ".packets_captured.tput", st->Captured, core::kTypeTotal);
    s.Set(prefix + ".packets_dropped.tput", st->Dropped, core::kTypeTotal);
    s.Set(prefix + ".packets_ifdropped.tput", st->IfDropped, core::kTypeTotal);
    for (const auto& [key, n] : st->DecodeErr) {
      s.Set(prefix + ".packets_decerr_" + key + ".tput", n, core::kTypeTotal);
    }
    s.Set(prefix + ".connections_tracked.count", st->ConnTracked, core::kTypeLevel);
    if (decoder) decoder->Add(dec, &s);
    if (opts.send_global_stats && source.is_alive && source.is_alive()) {
      auto [received, sent] = source.global_stats();
      s.Set("host.status.bytes_received", static_cast<double>(received) * scale, core::kTypeTotal);
      s.Set("host.status.bytes_sent", static_cast<double>(sent) * scale, core::kTypeTotal);
    }
    if (!opts.dry_run) stats.Send(std::move(s));
  }
}

}  // namespace agent::query
