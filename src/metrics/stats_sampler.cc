/*
 * Drains query events in bursts and decides for each one whether it yields a queued digest, a
 * query-log row, a full sample, or nothing. SampleStats owns the loop and two scratch vectors, one
 * of states and one of samples, which SampleOne fills event by event. The samples are offered
 * first and their send results become further states, so one batch of states covers the whole
 * burst. Both vectors are reused from burst to burst and must be empty again before the next one
 * starts.
 */
#include "metrics/stats_sampler.h"

#include <time.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/format.h"
#include "log/log.h"

namespace agent::metrics {
namespace {

// Drops the fraction of a second; the 32-bit result limits how far past the clock's epoch a time
// can lie.
uint32_t UnixSeconds(core::WallTime t) {
  return static_cast<uint32_t>(
      std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
}

// States are collected per burst of events and sent together (one wake-up
// of their reader per burst).
void Report(std::vector<uint8_t>* states, query::SampleDigestState s) { states->push_back(s); }

// Copies the event's fields into a new sample; the text limit depends on `important`, which
// SampleOne takes from the filter result.
std::shared_ptr<const query::QuerySample> BuildSample(const query::QueryEvent& ev, bool important,
                                                      const StatsSamplerOptions& opts) {
  auto s = std::make_shared<query::QuerySample>();
  std::string_view text = ev.Text();
  const uint64_t id = ev.QueryID();
  // The floor of 1 comes before the cast, because a negative limit turned into size_t would be
  // huge and switch truncation off.
  const size_t ordinary = static_cast<size_t>(std::max<int64_t>(opts.max_sample_length, 1));
  const size_t important_max =
      static_cast<size_t>(std::max<int64_t>(opts.max_important_sample_length, 1));
  // Limits count bytes. With the defaults, a text of 5000 bytes is cut to 4096 for an ordinary
  // sample but kept whole for an important one, whose limit is 16384.
  if (!important && text.size() > ordinary) {
    text = text.substr(0, ordinary);
    s->Truncated = true;
    log::Debugf("Sample text for query %016x/%s is too long, truncating sample.", id, ev.Action());
  } else if (important && text.size() > important_max) {
    text = text.substr(0, important_max);
    s->Truncated = true;
    log::Debugf("Sample text for important query %016x/%s is too long, truncating sample.", id,
                ev.Action());
  } else {
    log::Debugf("capturing sample for %016x/%s", id, ev.Action());
  }
  s->Query = id;
  s->Database = ev.Database();
  s->User = ev.User();
  s->Origin = ev.Origin();
  s->ApplicationName = ev.ApplicationName();
  s->Host = opts.host_id;
  s->Ts = UnixSeconds(ev.Timestamp());
  // Latency is in seconds as a floating-point number: 1500 ms becomes 1.5.
  s->Latency = std::chrono::duration<double>(ev.Duration()).count();
  s->SampleError = ev.Error();
  s->SampleWarnings = ev.Warnings();
  s->Text = text;
  s->TextEmptyReason = ev.TextEmptyReason();
  s->ConnectionId = ev.ConnectionId();
  // Only this event type carries the internal map; for other events, or an empty map, the field
  // keeps its default.
  if (const auto* in = dynamic_cast<const query::QueryEventInternal*>(&ev)) {
    std::map<std::string, std::string> m = in->Internal();
    if (!m.empty()) s->Internal = std::move(m);
  }
  return s;
}

}  // namespace

std::string QueryLogTime(core::WallTime t) {
  const auto ns_total = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  // Floor, unlike a plain cast, keeps the fraction non-negative before the epoch too: -0.25 s
  // splits into second -1 and 750000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(ns_total);
  int64_t frac = (ns_total - secs).count();
  time_t tt = static_cast<time_t>(secs.count());
  struct tm tm {};
  localtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  // The zero check also protects the trimming loop: a nonzero fraction has a digit to stop at, so
  // 500000000 gives ".5", while zero would leave a lone dot.
  if (frac != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(frac));
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  long off = tm.tm_gmtoff;
  // The sign is taken before the offset is made positive, so the division and remainder below
  // print plain digits: -12600 s becomes "-0330" and 19800 s becomes "+0530".
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, " %c%02ld%02ld", sign, off / 3600, (off / 60) % 60);
  out += buf;
  std::string zone = tm.tm_zone != nullptr ? tm.tm_zone : "";
  // A zone without an abbreviation is named by its offset.
  out += " ";
  // buf still holds the offset with its leading space; buf + 1 skips that space.
  out += zone.empty() ? std::string(buf + 1) : zone;
  return out;
}

// One event seen at `now`: its digest to the API queue and the query log,
// its sample to the companion (appended to *out); the outcomes go to
// *states.
void SampleOne(core::WallTime now, const query::QueryEvent& ev, const QueueDigestFunc& queue,
               core::CsvWriter* query_log, query::FilterChain& chain, SampleChan* samples,
               std::vector<uint8_t>* states,
               std::vector<std::shared_ptr<const query::QuerySample>>* out,
               const StatsSamplerOptions& opts) {
  // Such events leave no trace: no digest, no sample and no state.
  if (ev.IsBlacklisted()) return;

  // A dry run skips the digest queue and the query log, but the filters and samples below still
  // run.
  if (!ev.Digest().empty() && !opts.dry_run) {
    const uint8_t status = queue(ev.QueryID(), ev.Digest());
    switch (status) {
      case 1:
        Report(states, query::DigestSent);
        // Only a digest queued as new reaches the log. A failed write is just noted at debug level
        // and DigestSent stays reported.
        if (query_log != nullptr) {
          absl::Status st =
              query_log->WriteRow({QueryLogTime(ev.Timestamp()), std::to_string(ev.QueryID()),
                                   std::string(ev.Digest()), std::string(ev.Text())});
          if (!st.ok()) log::Debugf("Couldn't log query %v", ev.QueryID());
        }
        break;
      case 2:
        break;
      case 3:
        Report(states, query::DigestDiscarded);
        break;
      default:
        log::Debugln("Unknown status queueing digest:", static_cast<int>(status));
    }
  }

  // Without a sample channel the filter chain is not consulted at all.
  if (samples == nullptr) return;
  const query::Result r = chain.Check(now, ev);
  // The flags are independent, so one event can report several states: an important event that is
  // rate limited and dropped adds three.
  if (r.Important()) Report(states, query::SampleImportant);
  if (r.Audit()) Report(states, query::SampleAudit);
  if (r.RateLimited()) Report(states, query::SampleRateLimited);
  if (r.Drop()) {
    Report(states, query::SampleDropped);
    return;
  }
  // An event that ends here adds no state for its missing sample.
  if (!r.Sample() || ev.QueryID() == 0) return;
  out->push_back(BuildSample(ev, r.Important(), opts));
}

void SampleStats(query::QueryEventChan& events, const QueueDigestFunc& queue,
                 core::CsvWriter* query_log, query::FilterChain& chain, SampleChan* samples,
                 core::Chan<uint8_t>* dropped, const StatsSamplerOptions& opts) {
  // Events come in batches: one wake-up per batch, up to kBurst at a time.
  constexpr size_t kBurst = 256;
  std::vector<query::QueryEventPtr> burst;
  burst.reserve(kBurst);
  std::vector<uint8_t> states;
  std::vector<std::shared_ptr<const query::QuerySample>> out;
  // Recv waits for the first event; an empty result means the channel has closed and ends the
  // task.
  while (std::optional<query::QueryEventPtr> first = events.Recv()) {
    burst.push_back(std::move(*first));
    // Adds at most 255 events to the one already held, so a burst stays within the reserved 256.
    events.TryRecvBatch(&burst, kBurst - 1);
    // Kept for the fill check at the bottom of the loop, since burst is cleared before then.
    const size_t taken = burst.size();
    // One clock read a burst: the filters count in whole seconds, and the
    // burst takes microseconds.
    const core::WallTime now = opts.clock->Now();
    query::ForEachPrefetched(burst, [&](const query::QueryEvent& e) {
      SampleOne(now, e, queue, query_log, chain, samples, &states, &out, opts);
    });
    // Destroys the event pointers before the sends below, because the one on `dropped` may wait.
    burst.clear();
    if (!out.empty()) {
      // Offered together: the companion link wakes once per burst.
      const size_t taken = out.size();
      // The size is read before this call because the call gets the vector itself. Nothing here
      // clears `out`; the loop counts on the call leaving it empty.
      const size_t failed = samples->TrySendBatch(&out);
      if (failed > 0) log::Debugf("unable to send %d of %d samples", failed, taken);
      // Only the counts matter, not which sample failed: 10 offered with 3 failed adds 7
      // SampleSent and 3 SampleFailedSend.
      states.insert(states.end(), taken - failed, query::SampleSent);
      states.insert(states.end(), failed, query::SampleFailedSend);
    }
    if (dropped != nullptr) {
      dropped->SendBatch(&states);
    } else {
      // With no reader for the states they must be thrown away here, or the vector would grow with
      // every burst.
      states.clear();
    }
    // A full burst suggests more events are waiting, so the loop goes straight back to receiving;
    // a smaller one goes through LingerAfter first.
    if (taken < kBurst) core::LingerAfter(events, taken);
  }
}

}  // namespace agent::metrics
