// Family metrics: every query event is accounted to several families at once
// (its query id split by action, the host total, its database, user, caller,
// verb and tags); once a second the families that saw events are written
// into one telemetry sample and cleared, once a minute idle ones are dropped.
// Also the latency histogram over all queries and the tag-rate watch.
//
// Thread-safety: FamilyMetrics is owned by one task (SampleMetrics) and takes
// no locks; the tag-metrics switch is process-wide and atomic.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "core/clock.h"
#include "core/dbstatus.h"
#include "core/telemetry.h"
#include "metrics/quantile.h"
#include "query/event.h"
#include "query/pipeline.h"
#include "query/rate_detector.h"

namespace agent::metrics {

// The process-wide tag-metrics switch: off for good once tags explode
// (or `disable-tagging` is set).
bool TagMetricsOn();
void SetTagMetrics(bool on);

struct errorStat {
  std::string code;  // the scrubbed error text
  uint32_t count = 0;
};

struct familyStats {
  // Distinct error codes one family keeps; further codes count in
  // TotalErrors only. Error texts come from the server (or whatever answers
  // on its port), so the list must not grow with them.
  static constexpr size_t kMaxErrorCodes = 32;

  uint64_t Count = 0;
  int64_t Duration = 0;  // ns
  int64_t LockTime = 0;  // ns
  uint64_t Warnings = 0;
  uint64_t AffectedRows = 0;
  uint64_t ExaminedRows = 0;
  uint64_t NoIndexFlag = 0;
  uint64_t NoGoodIndexFlag = 0;
  uint64_t SlowFlag = 0;
  uint64_t TotalErrors = 0;
  uint64_t RequestLen = 0;
  std::vector<errorStat> Errors;
  quantile::Stream Quantiles = quantile::NewTargeted({0.99});

  void Clear();
};

// The latency histogram: bands with upper edges in seconds, the last one
// unbounded.
class histogram {
 public:
  struct band {
    uint64_t count = 0;
    double max = 0;  // upper edge, seconds
    std::string unitStr;
  };

  // Ignores durations of 1 µs or less.
  void Inc(double seconds);
  // One "c" specimen per band: host.totals.queries.latency.band_LO_HI.count.
  void AddSpecimen(core::Sample& s) const;
  void Reset();
  const std::vector<band>& bands() const { return bands_; }

 private:
  friend histogram newHistogram(size_t, std::string, std::string, std::vector<band>);
  std::vector<band> bands_;
  std::vector<std::string> names_;  // specimen names, built once
};

// Appends a +infinity band labelled `max` to `bands`; labels are padded with
// "0" to the longest of `min_width` and the labels' lengths.
histogram newHistogram(size_t min_width, std::string min, std::string max,
                       std::vector<histogram::band> bands);
// The agent's histogram: 0us, 100us ... 1000000us, inf (13 bands).
histogram NewLatencyHistogram();

// Writes a family into `s` under `prefix` (all specimens "c", scaled by the
// subsampling scale) and clears it. `kind` is the database-kind label, used
// when `kind_flag` is on and it is not empty.
void addSpecimens(std::string_view prefix, bool kind_flag, familyStats& f, core::Sample& s,
                  uint64_t scale, std::string_view kind);

// Caps on the family tables. A key that would make its table larger is not
// given a family: the event still counts in the host total (and in the
// families of the other tables that have room) and in the families-dropped
// counter. Idle families are dropped every minute, so a cap only bounds what
// one minute of distinct keys can allocate.
struct FamilyCaps {
  static constexpr size_t kUnlimited = std::numeric_limits<size_t>::max();
  size_t query_ids = 20000;  // each of the five action tables (`max-query-slots`)
  size_t keys = 1000;        // databases, users, callers, verbs (each)
  size_t tags = 7500;        // tag pairs (`max-sample-slots`)

  static FamilyCaps Unlimited() { return {kUnlimited, kUnlimited, kUnlimited}; }
};

struct FamilyMetricsOptions {
  std::string agent_label = "tw_es_query";
  std::string db_kind = "es";
  uint64_t host_id = 0;
  bool dry_run = false;
  bool disable_db_metrics = false;
  bool disable_user_metrics = false;
  bool disable_caller_metrics = false;
  bool digest_metrics = true;
  int64_t max_sample_slots = 7500;
  double max_avg_digest_rate = 10;
  uint64_t subsample_scale = 1;  // 2^capture-subsampling with subsample-scaling, else 1
  FamilyCaps caps;
  const core::Clock* clock = core::SystemClock::Get();
  // Liveness checkpoint marked after each sample sent (the process-wide one
  // when null).
  core::DbStatus* db_status = nullptr;
  // Marks the check-in "SampleMetrics" OK on each tick (optional).
  std::function<void()> checkin_ok;
};

// Called with a tag name to block it.
using TagBlacklistHook = std::function<void(const std::string& name)>;
// Logs that individual tags cannot be blocked and switches tag metrics off.
void DefaultTagBlacklistHook(const std::string& name);

class FamilyMetrics {
 public:
  // `create_event` sends API events (optional); `hook` blocks a tag name
  // (DefaultTagBlacklistHook when empty).
  FamilyMetrics(FamilyMetricsOptions opts, query::EventCreator create_event = {},
                TagBlacklistHook hook = {});

  void OnEvent(const query::QueryEvent& ev);
  void OnMinute(core::WallTime t);
  // The sample of this second, or nothing when there is nothing to send.
  std::optional<core::Sample> OnTick(core::WallTime t);
  // Marks the liveness checkpoint once the tick's sample has been sent.
  void Sent();

  // Families held, all tables together (for tests and benchmarks).
  size_t FamiliesForTest() const;
  uint64_t DroppedForTest() const { return families_dropped_; }

 private:
  using IdTable = absl::flat_hash_map<uint64_t, familyStats>;
  // Families by key, each in a block of its own, so that a family stays
  // where it is while its table grows (memos and an event's families point
  // at it).
  using KeyTable = absl::flat_hash_map<std::string, std::unique_ptr<familyStats>>;
  // Texts as events carry them (a database, a caller host, a verb, a user)
  // mapped to the family their key found: most events repeat a few, and
  // without the memo each pays for scrubbing and a second lookup. Only
  // families that exist are remembered (a refused key is counted each time);
  // a memo is emptied before its table drops families.
  using Memo = absl::flat_hash_map<std::string, familyStats*>;
  // What one tag (name and value as the event carries them) resolved to:
  // its family and the key of its scrubbed pair for the tag-rate watch.
  struct TagMemo {
    familyStats* family;
    uint64_t rate_key;
  };
  // Entries a memo holds at most; texts past that take the long way.
  static constexpr size_t kMemoMax = 2048;

  familyStats* IdFamily(IdTable& table, uint64_t id);
  // `name` names the table in the log line of a refused key.
  familyStats* KeyFamily(KeyTable& table, std::string_view key, size_t cap, const char* name);
  familyStats* ExactOrScrubbed(KeyTable& table, std::string_view text, const char* name);
  // The family of `text` from `memo`, else from resolve(text), remembered.
  template <typename Resolve>
  familyStats* Remembered(Memo& memo, std::string_view text, Resolve resolve);
  void AddTagFamilies(std::span<const query::Tag> tags);
  void ClearTags();
  void Refused(const char* table, size_t cap);
  void AddTags(core::Sample& s);
  void handleHighTagRate();
  void NewTagDetector();

  FamilyMetricsOptions opts_;
  query::EventCreator create_event_;
  TagBlacklistHook hook_;

  IdTable actions_[5];  // c, e, f, p, q
  familyStats total_;
  KeyTable dbs_, users_, verbs_, callers_;
  KeyTable tags_;  // key: scrubbed name + "." + scrubbed value
  familyStats tagged_total_;
  Memo db_memo_, user_memo_, verb_memo_, caller_memo_;
  // Key: the name's length (4 bytes), the name, the value.
  absl::flat_hash_map<std::string, TagMemo> tag_memo_;

  uint64_t accounted_ = 0;
  uint64_t truncated_ = 0;
  uint64_t families_dropped_ = 0;
  bool dropped_logged_ = false;  // this minute
  histogram hist_;
  std::optional<query::tagrate::Detector> tag_rate_;
  uint32_t now_ = 0;

  // Reused per event, so that the hot path allocates only for new keys.
  std::vector<familyStats*> touched_;
  std::string key_;
  std::string key2_;
  std::string tag_key_;
};

// The family-metrics task: reads `events` (the query-event channel) until it
// closes (in dry-run it then keeps serving ticks), flushes on `ticks`, purges
// on `minutes`; ends when `ticks` closes. Without a minute stream, the first
// tick 60 s or more after the previous purge (or the start) purges first.
// With a fan-out, each batch of events goes on to its second consumer once
// counted, and the fan-out is closed when `events` has ended.
void SampleMetrics(query::QueryEventChan& events, query::StatsChan& stats, query::TickChan& ticks,
                   query::TickChan* minutes, FamilyMetrics& metrics, bool dry_run,
                   query::FanOut* fan_out = nullptr);

}  // namespace agent::metrics
