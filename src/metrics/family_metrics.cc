/*
 * Accounts query events into per-key families (query id, database, user, caller, verb, tag) and
 * turns them into one sample per tick. SampleMetrics is the driving loop: it feeds events to
 * OnEvent, ticks to OnTick and minutes to OnMinute, so the tables need no lock within that loop.
 * OnEvent first collects the touched families, then adds the event's figures to each of them;
 * OnTick writes the figures out and zeroes them, and OnMinute evicts idle families. Memos from raw
 * text to family pointer spare the hot path the scrubbing, and must be emptied before the families
 * they point at go. Tag families are also watched by a rate detector, which can get a tag name
 * blocked or tag metrics switched off for the whole process.
 */
#include "metrics/family_metrics.h"

#include <array>
#include <atomic>
#include <cmath>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "core/chan.h"
#include "core/format.h"
#include "core/ids.h"
#include "core/ts.h"
#include "log/log.h"

namespace agent::metrics {
namespace {

// Process-wide, so every FamilyMetrics follows it. Relaxed order is enough because no other data
// is published through the flag. An instance that finds it off drops its detector and tag families
// in AddTags.
std::atomic<bool> g_tag_metrics{true};

// Must keep the order of ActionIndex's results: OnTick uses the table index to find the letter
// that goes into the metric name.
constexpr char kActionLetters[5] = {'c', 'e', 'f', 'p', 'q'};

// Looks at the first byte only. The result indexes actions_; -1 makes OnEvent ignore the event
// altogether.
int ActionIndex(std::string_view action) {
  if (action.empty()) return -1;
  switch (action[0]) {
    case 'c':
      return 0;
    case 'e':
      return 1;
    case 'f':
      return 2;
    case 'p':
      return 3;
    case 'q':
      return 4;
    default:
      return -1;
  }
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// This abseil's string_view is its own type, and its string hash takes only that.
absl::string_view AV(std::string_view s) { return absl::string_view(s.data(), s.size()); }

// What each byte becomes in a metric name component: itself (digits, lower
// case letters, '?'), its lower case (upper case letters), or 0: part of a
// separator.
constexpr std::array<char, 256> kScrubbed = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '?') {
      t[c] = static_cast<char>(c);
    } else if (c >= 'A' && c <= 'Z') {
      t[c] = static_cast<char>(c - 'A' + 'a');
    }
  }
  return t;
}();

// core::ScrubMetricNameComponent into a reused buffer: the hot path scrubs
// several texts per event and must not allocate for keys it already has.
// Written through a pointer (a scrubbed text is never longer than the text):
// a push_back per byte cost more than the scrubbing.
void ScrubInto(std::string_view text, std::string* out) {
  // Sized for the longest possible result, then cut back to what was written; the capacity stays
  // with the caller's buffer for the next text.
  out->resize(text.size());
  char* const begin = out->data();
  char* w = begin;
  for (const char c : text) {
    const char m = kScrubbed[static_cast<unsigned char>(c)];
    // '_' itself is not in the table, so it counts as a separator too and runs collapse to one. A
    // separator at the start is dropped, one at the end is kept: "My-DB (1)" becomes "my_db_1_".
    // Scrubbing a scrubbed text changes nothing, which ExactOrScrubbed relies on.
    if (m != 0) {
      *w++ = m;
    } else if (w != begin && w[-1] != '_') {
      *w++ = '_';
    }
  }
  out->resize(static_cast<size_t>(w - begin));
}

// core::DigestNumbers in place.
void DigestNumbersInPlace(std::string* s) {
  // Each run of digits becomes one '?', written at its last digit: "shard0123_7" gives "shard?_?".
  // The write position never passes the read position, so unread bytes are not overwritten.
  size_t w = 0;
  for (size_t i = 0; i < s->size(); ++i) {
    char c = (*s)[i];
    if (!IsDigit(c)) {
      (*s)[w++] = c;
    } else if (i + 1 == s->size() || !IsDigit((*s)[i + 1])) {
      (*s)[w++] = '?';
    }
  }
  s->resize(w);
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The client host of an origin: inside brackets ("[fe80::1]:3306"), else
// before the first ":" ("10.0.0.5:51000"), else all of it.
std::string_view CallerHost(std::string_view origin) {
  // A "[" without a closing "]" falls through to the colon rule. An origin that starts with ":"
  // gives an empty host, for which KeyFamily returns no family.
  if (!origin.empty() && origin[0] == '[') {
    size_t close = origin.find(']', 1);
    if (close != std::string_view::npos) return origin.substr(1, close - 1);
  }
  size_t colon = origin.find(':');
  if (colon != std::string_view::npos) return origin.substr(0, colon);
  return origin;
}

uint32_t UnixSeconds(core::WallTime t) {
  return static_cast<uint32_t>(
      std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
}

// Writes the name prefix of a query-id family into *p (reused: a tick
// writes one per id).
void IdPrefixInto(char letter, uint64_t id, std::string* p) {
  static constexpr char kHex[] = "0123456789abcdef";
  p->assign("host.queries.x.0000000000000000");
  (*p)[13] = letter;
  // The template puts the letter at offset 13 and the digits at 15 to 30, highest nibble first,
  // with leading zeros kept: id 0x2a under 'c' gives "host.queries.c.000000000000002a". Changing
  // the template text means changing both offsets.
  for (int i = 0; i < 16; ++i) (*p)[15 + i] = kHex[(id >> (60 - 4 * i)) & 0xf];
}

}  // namespace

bool TagMetricsOn() { return g_tag_metrics.load(std::memory_order_relaxed); }
void SetTagMetrics(bool on) { g_tag_metrics.store(on, std::memory_order_relaxed); }

// Stands in when the constructor gets no hook. It cannot block one name, so it turns tag metrics
// off as a whole; handleHighTagRate reads the switch afterwards to word its event.
void DefaultTagBlacklistHook(const std::string& name) {
  log::Warnf("cannot blacklist individual tags [%q]; disabling tag metrics", name);
  SetTagMetrics(false);
}

// Ends each report of a family. The family keeps its place in the table with Count 0, which is
// what OnMinute looks for, and the emptied error list makes room for new codes.
void familyStats::Clear() {
  Count = 0;
  Duration = 0;
  LockTime = 0;
  Warnings = 0;
  AffectedRows = 0;
  ExaminedRows = 0;
  NoIndexFlag = 0;
  NoGoodIndexFlag = 0;
  SlowFlag = 0;
  TotalErrors = 0;
  RequestLen = 0;
  Errors.clear();
  Quantiles.Reset();
}

// ---- histogram --------------------------------------------------------------

histogram newHistogram(size_t min_width, std::string min, std::string max,
                       std::vector<histogram::band> bands) {
  // Each band's name joins the previous upper label to its own, zero-padded to a common width so
  // that names sort by latency. With a width of 9, "0us" and "100us" give
  // "band_0000000us_0000100us". The caller's bands must be in ascending order; the unbounded one
  // appended here comes last and its label is not padded.
  histogram h;
  bands.push_back(histogram::band{0, std::numeric_limits<double>::infinity(), max});
  size_t width = min_width;
  for (const auto& b : bands) width = std::max(width, b.unitStr.size());
  h.bands_ = std::move(bands);
  const std::string padding(width, '0');
  auto pad = [&](const std::string& label) {
    return label.size() >= width ? label : padding.substr(label.size()) + label;
  };
  std::string lower = pad(min);
  for (size_t i = 0; i < h.bands_.size(); ++i) {
    const bool last = i + 1 == h.bands_.size();
    std::string upper = last ? h.bands_[i].unitStr : pad(h.bands_[i].unitStr);
    h.names_.push_back("host.totals.queries.latency.band_" + lower + "_" + upper + ".count");
    lower = upper;
  }
  return h;
}

histogram NewLatencyHistogram() {
  return newHistogram(9, "0us", "inf",
                      {{0, 0.0001, "100us"},
                       {0, 0.0005, "500us"},
                       {0, 0.001, "1000us"},
                       {0, 0.005, "5000us"},
                       {0, 0.01, "10000us"},
                       {0, 0.02, "20000us"},
                       {0, 0.04, "40000us"},
                       {0, 0.08, "80000us"},
                       {0, 0.16, "160000us"},
                       {0, 0.32, "320000us"},
                       {0, 0.64, "640000us"},
                       {0, 1.0, "1000000us"}});
}

void histogram::Inc(double seconds) {
  // Durations of one microsecond or less are left out. The negated comparison also turns away NaN,
  // which would otherwise match no band.
  if (!(seconds > 1000 / 1e9)) return;
  for (auto& b : bands_) {
    // Upper bounds are inclusive and the first match wins: 0.0005 s falls in the 500us band,
    // 0.00051 s in the 1000us band. The last band's infinity takes whatever is left.
    if (b.max >= seconds) {
      ++b.count;
      return;
    }
  }
}

void histogram::AddSpecimen(core::Sample& s) const {
  // Bands with a zero count are written as well, so the set of latency series is the same in each
  // sample.
  for (size_t i = 0; i < bands_.size(); ++i) {
    s.Set(names_[i], static_cast<double>(bands_[i].count), core::kTypeCount);
  }
}

void histogram::Reset() {
  for (auto& b : bands_) b.count = 0;
}

// ---- addSpecimens -------------------------------------------------------------

void addSpecimens(std::string_view prefix, bool kind_flag, familyStats& f, core::Sample& s,
                  uint64_t scale, std::string_view kind) {
  // Writes just the figures that are not zero, then clears the family, so calling this twice
  // reports nothing the second time. The kind adds a second copy of the error series, with the
  // kind in the name.
  const bool with_kind = kind_flag && !kind.empty();
  // Reused from family to family: a tick writes every family of a second.
  thread_local std::string name;
  name.assign(prefix);
  // Each suffix is put on after cutting the name back to the prefix, so one buffer serves all
  // series of the family.
  const size_t base = name.size();
  auto set = [&](std::string_view suffix, double v) {
    name.resize(base);
    name += suffix;
    s.Set(name, v, core::kTypeCount);
  };
  auto scaled = [&](uint64_t v) { return static_cast<double>(v * scale); };
  // The nanosecond sums are multiplied by the scale before the division by 1000, so less is lost
  // to rounding: 1900 ns at scale 4 gives 7 us, where dividing first would give 4.
  const int64_t sc = static_cast<int64_t>(scale);
  if (f.Count != 0) {
    set(".tput", scaled(f.Count));
    if (f.LockTime != 0) set(".lock_time_us", static_cast<double>(f.LockTime * sc / 1000));
    set(".time_us", static_cast<double>(f.Duration * sc / 1000));
    // Samples are inserted in nanoseconds, hence the division. The scale is not applied, since a
    // quantile does not grow with the number of events it stands for.
    double q = f.Quantiles.Query(0.99);
    if (q != 0) set(".p99_latency_us", q / 1000);
  }
  if (f.Warnings != 0) set(".warnings.tput", scaled(f.Warnings));
  if (f.AffectedRows != 0) set(".affected_rows.tput", scaled(f.AffectedRows));
  if (f.ExaminedRows != 0) set(".rows_examined.tput", scaled(f.ExaminedRows));
  if (f.RequestLen != 0) set(".sql_bytes", scaled(f.RequestLen));
  if (f.NoIndexFlag != 0) set(".no_index.tput", scaled(f.NoIndexFlag));
  if (f.NoGoodIndexFlag != 0) set(".no_good_index.tput", scaled(f.NoGoodIndexFlag));
  if (f.SlowFlag != 0) set(".slow.tput", scaled(f.SlowFlag));
  if (f.TotalErrors != 0) {
    set(".errors.tput", scaled(f.TotalErrors));
    if (with_kind) set(".errors." + std::string(kind) + ".tput", scaled(f.TotalErrors));
  }
  // The codes may add up to less than ".errors.tput": an error whose code found no room in the
  // list is counted in TotalErrors alone.
  for (const errorStat& e : f.Errors) {
    const double v = static_cast<double>(static_cast<uint32_t>(e.count * scale));
    set(".errors." + e.code + ".tput", v);
    if (with_kind) set(".errors." + std::string(kind) + "." + e.code + ".tput", v);
  }
  f.Clear();
}

// ---- FamilyMetrics --------------------------------------------------------------

FamilyMetrics::FamilyMetrics(FamilyMetricsOptions opts, query::EventCreator create_event,
                             TagBlacklistHook hook)
    : opts_(std::move(opts)),
      create_event_(std::move(create_event)),
      hook_(hook ? std::move(hook) : TagBlacklistHook(DefaultTagBlacklistHook)),
      hist_(NewLatencyHistogram()) {
  total_.Quantiles.SetEpsilon(0.001);
  if (TagMetricsOn()) NewTagDetector();
  // OnEvent hands now_ to the tag detector instead of reading the clock per event, so it needs a
  // value before the first tick.
  now_ = UnixSeconds(opts_.clock->Now());
}

// Starts over with an empty history. tag_rate_ stays empty when tag metrics are off or creation
// fails, so users of it have to test it first.
void FamilyMetrics::NewTagDetector() {
  tag_rate_.reset();
  if (!TagMetricsOn()) return;
  auto d = query::tagrate::NewDetector(opts_.max_sample_slots, 60, opts_.max_avg_digest_rate,
                                       opts_.clock);
  if (!d.ok()) {
    // Option validation checks the sizes, so this does not happen in the
    // agent; without a detector tags cannot be watched, so none are kept.
    log::Warnln("tag metrics off:", d.status());
    return;
  }
  tag_rate_.emplace(*std::move(d));
}

// Runs for each refused lookup, not once per distinct key, because refusals are not remembered.
// The log line appears once until OnMinute allows it again.
void FamilyMetrics::Refused(const char* table, size_t cap) {
  ++families_dropped_;
  if (!dropped_logged_) {
    dropped_logged_ = true;
    log::Warnf("%s family table full (%d families): new keys are counted in the host total only",
               table, cap);
  }
}

// The cap holds for each action's table separately. The pointer leads to the entry inside the
// table and is used for the current event only; it is not kept in a memo.
familyStats* FamilyMetrics::IdFamily(IdTable& table, uint64_t id) {
  auto it = table.find(id);
  if (it != table.end()) return &it->second;
  if (table.size() >= opts_.caps.query_ids) {
    Refused("query", opts_.caps.query_ids);
    return nullptr;
  }
  return &table[id];
}

familyStats* FamilyMetrics::KeyFamily(KeyTable& table, std::string_view key, size_t cap,
                                      const char* name) {
  // A text that scrubs down to nothing has no family and does not count as dropped.
  if (key.empty()) return nullptr;
  auto it = table.find(AV(key));
  if (it != table.end()) return it->second.get();
  if (table.size() >= cap) {
    Refused(name, cap);
    return nullptr;
  }
  // Families live behind a pointer so that their address survives growth of the table; the memos
  // and touched_ depend on that.
  std::unique_ptr<familyStats>& f = table.try_emplace(std::string(key)).first->second;
  f = std::make_unique<familyStats>();
  return f.get();
}

// A text equal to an existing key would scrub to itself, so the first lookup can skip the
// scrubbing: "select" hits at once, while "SELECT" is scrubbed and finds the same family.
familyStats* FamilyMetrics::ExactOrScrubbed(KeyTable& table, std::string_view text,
                                            const char* name) {
  auto it = table.find(AV(text));
  if (it != table.end()) return it->second.get();
  ScrubInto(text, &key_);
  return KeyFamily(table, key_, opts_.caps.keys, name);
}

template <typename Resolve>
familyStats* FamilyMetrics::Remembered(Memo& memo, std::string_view text, Resolve resolve) {
  // Keyed by the raw text, so several spellings may lead to one family. A null result is not
  // stored, so a refused key gets another chance once OnMinute has made room. At kMemoMax the memo
  // stops growing and further texts are resolved each time.
  auto it = memo.find(AV(text));
  if (it != memo.end()) return it->second;
  familyStats* f = resolve(text);
  if (f != nullptr && memo.size() < kMemoMax) memo.try_emplace(std::string(text), f);
  return f;
}

// Requires tag_rate_ to hold a detector; OnEvent checks that before the call.
void FamilyMetrics::AddTagFamilies(std::span<const query::Tag> tags) {
  bool added = false;
  for (const query::Tag& t : tags) {
    // The name's length goes in front to keep pairs apart: without it, ("ab", "c") and ("a", "bc")
    // would both be "abc".
    const uint32_t name_size = static_cast<uint32_t>(t.Name.size());
    tag_key_.assign(reinterpret_cast<const char*>(&name_size), sizeof name_size);
    tag_key_ += t.Name;
    tag_key_ += t.Value;
    if (auto it = tag_memo_.find(AV(tag_key_)); it != tag_memo_.end()) {
      tag_rate_->AddTagKey(it->second.rate_key, now_);
      touched_.push_back(it->second.family);
      added = true;
      continue;
    }
    ScrubInto(t.Name, &key_);
    ScrubInto(t.Value, &key2_);
    if (key_.empty() || key2_.empty()) continue;
    // Taken before key_ is extended to "name.value" below. The detector is told of the tag even
    // when the family table is full, so refused tags still count towards the rate.
    const uint64_t rate_key = query::tagrate::TagKey(key_, key2_);
    tag_rate_->AddTagKey(rate_key, now_);
    key_ += '.';
    key_ += key2_;
    if (familyStats* f = KeyFamily(tags_, key_, opts_.caps.tags, "tag")) {
      touched_.push_back(f);
      added = true;
      if (tag_memo_.size() < kMemoMax) {
        tag_memo_.try_emplace(tag_key_, TagMemo{f, rate_key});
      }
    }
  }
  // Once per event, however many tags it carries, so the tagged total counts events and not tags.
  if (added) touched_.push_back(&tagged_total_);
}

// The memo goes first because it points into tags_. A new table is assigned rather than the old
// one cleared, which gives back the memory after a flood of tags.
void FamilyMetrics::ClearTags() {
  tag_memo_.clear();
  if (!tags_.empty()) tags_ = KeyTable();
}

void FamilyMetrics::OnEvent(const query::QueryEvent& ev) {
  if (ev.IsBlacklisted()) return;
  const int action = ActionIndex(ev.Action());
  if (action < 0) return;
  const std::chrono::nanoseconds duration = ev.Duration();
  // Operations on a cursor and zero durations are not counted, except for
  // the "c" action, which is always counted.
  const bool counted = action == 0 || (duration.count() > 0 && !ev.IsCursorOp());
  familyStats* id_family = IdFamily(actions_[action], ev.QueryID());
  if (ev.DigestIsTruncated()) ++truncated_;

  // Lookups only collect pointers; the arithmetic is done once, in the loop further down. The host
  // total is there even if every other family was refused.
  touched_.clear();
  touched_.push_back(&total_);
  if (id_family != nullptr) touched_.push_back(id_family);

  if (!opts_.disable_db_metrics && !ev.Database().empty()) {
    familyStats* f = Remembered(db_memo_, ev.Database(), [&](std::string_view db) {
      auto it = dbs_.find(AV(db));
      if (it != dbs_.end()) return it->second.get();
      // Trimmed first, or a trailing space would be scrubbed into a trailing "_" and make a
      // separate family.
      ScrubInto(TrimSpace(db), &key_);
      // With digits folded, "shard12" and "shard7" share the family "shard?".
      if (opts_.digest_metrics) DigestNumbersInPlace(&key_);
      return KeyFamily(dbs_, key_, opts_.caps.keys, "database");
    });
    if (f != nullptr) touched_.push_back(f);
  }
  if (!opts_.disable_user_metrics && !ev.User().empty()) {
    familyStats* f = Remembered(user_memo_, ev.User(), [&](std::string_view user) {
      return ExactOrScrubbed(users_, user, "user");
    });
    if (f != nullptr) touched_.push_back(f);
  }
  if (!opts_.disable_caller_metrics && !ev.Origin().empty()) {
    familyStats* f = Remembered(caller_memo_, CallerHost(ev.Origin()), [&](std::string_view host) {
      ScrubInto(host, &key_);
      return KeyFamily(callers_, key_, opts_.caps.keys, "caller");
    });
    if (f != nullptr) touched_.push_back(f);
  }
  if (!ev.Verb().empty()) {
    familyStats* f = Remembered(verb_memo_, ev.Verb(), [&](std::string_view verb) {
      return ExactOrScrubbed(verbs_, verb, "verb");
    });
    if (f != nullptr) touched_.push_back(f);
  }

  std::span<const query::Tag> tags = ev.Tags();
  // An event with this tag still adds its counts, times and rows, but no tag families, errors,
  // warnings or index and slow flags.
  bool explain = false;
  for (const query::Tag& t : tags) {
    if (t.Name == "twopts" && t.Value == "sampleexplain") explain = true;
  }
  if (!tags.empty() && !explain && tag_rate_.has_value() && TagMetricsOn()) {
    AddTagFamilies(tags);
  }

  if (counted) hist_.Inc(std::chrono::duration<double>(duration).count());

  // code is a view into key_, so this has to come after the family lookups, which overwrite that
  // buffer. An error text that scrubs to nothing is not counted as an error.
  std::string_view code;
  if (!explain && !ev.Error().empty()) {
    ScrubInto(ev.Error(), &key_);
    code = key_;
  }
  const uint64_t affected = ev.AffectedRows();
  const uint64_t examined = ev.ExaminedRows();
  const int64_t lock_ns = ev.LockTime().count();
  const uint32_t warnings = ev.Warnings();
  const bool slow = ev.SlowQueryFlag(), bad_index = ev.BadIndexFlag(), no_index = ev.NoIndexFlag();
  const double ns = static_cast<double>(duration.count());
  for (familyStats* f : touched_) {
    if (counted) {
      ++f->Count;
      f->Duration += duration.count();
      f->LockTime += lock_ns;
    }
    f->AffectedRows += affected;
    f->ExaminedRows += examined;
    if (!explain) {
      f->Warnings += warnings;
      f->SlowFlag += slow;
      f->NoGoodIndexFlag += bad_index;
      f->NoIndexFlag += no_index;
      if (!code.empty()) {
        ++f->TotalErrors;
        bool found = false;
        for (errorStat& e : f->Errors) {
          if (e.code == code) {
            ++e.count;
            found = true;
            break;
          }
        }
        // Past the limit a new code is not listed, which bounds both this search and the number of
        // series per family.
        if (!found && f->Errors.size() < familyStats::kMaxErrorCodes) {
          f->Errors.push_back(errorStat{std::string(code), 1});
        }
      }
    }
    // Uncounted events are inserted too, though the percentile is written only when the family has
    // a Count.
    f->Quantiles.Insert(ns);
  }
  ++accounted_;
}

void FamilyMetrics::OnMinute(core::WallTime t) {
  log::Debugln("minute ticker", core::Sprintf("%v", UnixSeconds(t)));
  // Count is zeroed at each report, so idle here means no counted event since the family was last
  // written, not a whole minute of silence.
  for (auto& table : actions_) {
    absl::erase_if(table, [](const auto& kv) { return kv.second.Count == 0; });
  }
  // The memos may point at families about to go.
  for (Memo* memo : {&db_memo_, &user_memo_, &verb_memo_, &caller_memo_}) memo->clear();
  tag_memo_.clear();
  for (KeyTable* table : {&dbs_, &users_, &verbs_, &callers_, &tags_}) {
    absl::erase_if(*table, [](const auto& kv) { return kv.second->Count == 0; });
  }
  dropped_logged_ = false;
}

std::optional<core::Sample> FamilyMetrics::OnTick(core::WallTime t) {
  // Called on every tick, including those that yield no sample.
  if (opts_.checkin_ok) opts_.checkin_ok();
  now_ = UnixSeconds(t);
  bool empty = true;
  for (const auto& table : actions_) empty = empty && table.empty();
  // Idle query-id families stay until OnMinute removes them, so samples go on for a while after
  // the last event and then stop. A dry run yields a sample on every tick.
  if (empty && !opts_.dry_run) return std::nullopt;

  core::Sample s;
  s.Host = opts_.host_id;
  s.Timestamp = now_;
  // Room for the usual four specimens a family writes, so that the sample's
  // table is not rehashed again and again while it grows to thousands.
  s.Points.reserve(4 * FamiliesForTest() + 32);
  const uint64_t scale = opts_.subsample_scale;
  const std::string_view kind = opts_.db_kind;
  std::string prefix;
  for (int a = 0; a < 5; ++a) {
    for (auto& [id, f] : actions_[a]) {
      IdPrefixInto(kActionLetters[a], id, &prefix);
      addSpecimens(prefix, true, f, s, scale, kind);
    }
  }
  if (total_.Count != 0) addSpecimens("host.totals.queries", true, total_, s, scale, kind);
  const std::pair<KeyTable*, const char*> keyed[] = {{&dbs_, "host.dbs."},
                                                     {&users_, "host.users."},
                                                     {&verbs_, "host.verbs."},
                                                     {&callers_, "host.callers."}};
  for (const auto& [table, p] : keyed) {
    for (auto& [key, f] : *table) {
      prefix = p;
      prefix += key;
      addSpecimens(prefix, false, *f, s, scale, kind);
    }
  }
  // AddTags may clear the tag tables and replace the detector, or drop it.
  AddTags(s);
  hist_.AddSpecimen(s);
  hist_.Reset();
  const std::string agents = "agents." + opts_.agent_label;
  // The three figures set from here on are running totals that are not zeroed at a tick, unlike
  // the family figures above.
  s.Set(agents + ".queries.tput", static_cast<double>(accounted_), core::kTypeTotal);
  s.Set("host.totals.queries.digest_truncated.tput", static_cast<double>(truncated_),
        core::kTypeTotal);
  s.Set(agents + ".families_dropped.tput", static_cast<double>(families_dropped_),
        core::kTypeTotal);
  return s;
}

// SampleMetrics calls this after the sample has gone into the stats channel, and not on ticks
// without a sample.
void FamilyMetrics::Sent() {
  (opts_.db_status != nullptr ? *opts_.db_status : core::dbstatus::Global()).SetCheckPoint();
}

void FamilyMetrics::AddTags(core::Sample& s) {
  if (!TagMetricsOn() || !tag_rate_.has_value()) {
    // Switched off: what was gathered before is never reported, so let it go.
    ClearTags();
    tagged_total_.Clear();
    tag_rate_.reset();
    return;
  }
  // The tag families stay as they are, ready for the next tagged event.
  if (tagged_total_.Count == 0) return;
  s.Set("agents." + opts_.agent_label + ".tags.avg_tput", tag_rate_->RealRate(), core::kTypeLevel);
  bool report = false;
  // The rate is reported above, before the detector is replaced. After a high rate nothing is
  // reported: report stays false and the gathered tags are dropped at the end.
  if (tag_rate_->HighRate()) {
    handleHighTagRate();
    NewTagDetector();
  } else {
    // A detector that is not primed yet cannot vouch for the rate, so tags are then reported only
    // if the tagged events since the last report are fewer than the permitted average.
    report = tag_rate_->Primed() ||
             tagged_total_.Count < static_cast<uint64_t>(opts_.max_avg_digest_rate);
  }
  if (report) {
    std::string prefix;
    for (auto& [key, f] : tags_) {
      prefix = "host.queries.tagged.";
      prefix += key;
      addSpecimens(prefix, false, *f, s, opts_.subsample_scale, opts_.db_kind);
    }
    addSpecimens("host.totals.queries.tagged", false, tagged_total_, s, opts_.subsample_scale,
                 opts_.db_kind);
    return;
  }
  ClearTags();
  tagged_total_.Clear();
}

void FamilyMetrics::handleHighTagRate() {
  const int64_t n = static_cast<int64_t>(tags_.size());
  const int64_t limit = static_cast<int64_t>(opts_.max_avg_digest_rate * 10);
  // Too few families are held to blame a tag, so nothing is blocked and no event is sent. AddTags
  // still drops the tags and starts a new detector.
  if (n < limit) {
    log::Printf("tagrate detector misfire: %d < %d tags", n, limit);
    return;
  }
  absl::flat_hash_map<absl::string_view, int64_t> per_name;
  // Keys are "name.value" and a scrubbed name has no ".", so the first one ends the name. The
  // map's views point into tags_, which must not change while they are in use.
  for (const auto& [key, f] : tags_) {
    absl::string_view k = key;
    ++per_name[k.substr(0, k.find('.'))];
  }
  int64_t m = 0;
  std::string top;
  for (const auto& [name, count] : per_name) {
    if (count > m) {
      m = count;
      top = std::string(name);
    }
  }
  const int64_t names = static_cast<int64_t>(per_name.size());
  // Tells one runaway tag from a general flood. With 10000 tags the threshold is 100: if the
  // largest name holds 40 of them, no single name is to blame and tag metrics go off; if it holds
  // 9000, that name goes to the hook, in its scrubbed form.
  if (m < static_cast<int64_t>(std::sqrt(static_cast<double>(n)))) {
    log::Warnf("too many tag names [%d names for %d tags, %d on mode], disabling tag metrics",
               names, n, m);
    SetTagMetrics(false);
  } else {
    log::Printf("tag %q triggered the Tag Rate detector [%d in %d; %d tag names], blocking", top, m,
                n, names);
    hook_(top);
  }
  if (!create_event_) return;
  query::HighRateEvent ev;
  ev.start = core::Now(opts_.clock);
  ev.id = core::Rand();
  ev.host = opts_.host_id;
  ev.type = "High Distinct Tag Rate";
  ev.metric = "agents." + opts_.agent_label + ".tags.avg_tput";
  // Read after the hook has run, because the hook may itself have switched tag metrics off, as the
  // default one does.
  if (!TagMetricsOn()) {
    ev.level = "warn";
    ev.message =
        "High distinct tag rate detected. Tag metrics disabled. Please contact Tarnwick for "
        "support.";
  } else {
    ev.level = "info";
    ev.message = core::Sprintf(
        "High distinct tag rate detected for %q. Tag metrics disabled for that particular tag.",
        top);
  }
  absl::Status st = create_event_(ev);
  // A failed event is logged and not tried again; the blocking or switching off stands.
  if (!st.ok()) log::Warnf("Failed to send high distinct tag rate event [%s]: %v", ev.message, st);
}

// Also sizes the sample's table in OnTick. The host total and the tagged total are not included.
size_t FamilyMetrics::FamiliesForTest() const {
  size_t n = 0;
  for (const auto& t : actions_) n += t.size();
  return n + dbs_.size() + users_.size() + verbs_.size() + callers_.size() + tags_.size();
}

// ---- the task ---------------------------------------------------------------------

void SampleMetrics(query::QueryEventChan& events, query::StatsChan& stats, query::TickChan& ticks,
                   query::TickChan* minutes, FamilyMetrics& metrics, bool dry_run,
                   query::FanOut* fan_out) {
  // Events come in bursts: after a select finds one, take what else is
  // waiting (up to a bound, so ticks are not held back) without a select.
  constexpr size_t kBurst = 256;
  query::QueryEventPtr ev;
  std::vector<query::QueryEventPtr> burst;
  burst.reserve(kBurst);
  core::WallTime tick, minute;
  bool ev_ok = false, tick_ok = false, minute_ok = false;
  bool events_open = true, minutes_open = minutes != nullptr;
  std::optional<core::WallTime> last_minute;
  for (;;) {
    // Select returns a position in this list, so the order matters: ticks are 0, minutes are 1
    // while open, and events come last.
    std::vector<core::RecvCase> cases;
    cases.emplace_back(ticks, &tick, &tick_ok);
    if (minutes_open) cases.emplace_back(*minutes, &minute, &minute_ok);
    if (events_open) cases.emplace_back(events, &ev, &ev_ok);
    // Rebuilt only when a channel closes.
    for (;;) {
      const int which = core::Select(cases);
      if (which == 0) {
        // Closing the tick channel ends the task, whatever the other channels still hold.
        if (!tick_ok) return;
        // Without a minute channel, minutes are derived from the ticks: a first tick at 12:00:07
        // makes the first OnMinute due at 12:01:07. It then runs before OnTick of the same tick,
        // so families it evicts are not in that sample.
        if (minutes == nullptr) {
          if (!last_minute) last_minute = tick;
          if (tick - *last_minute >= std::chrono::seconds(60)) {
            last_minute = tick;
            metrics.OnMinute(tick);
          }
        }
        if (std::optional<core::Sample> s = metrics.OnTick(tick)) {
          stats.Send(std::move(*s));
          metrics.Sent();
        }
        continue;
      }
      if (minutes_open && which == 1) {
        if (!minute_ok) {
          // Leaving the inner loop rebuilds the cases without this channel, which moves events to
          // position 1.
          minutes_open = false;
          break;
        }
        metrics.OnMinute(minute);
        continue;
      }
      if (!ev_ok) {
        if (fan_out != nullptr) fan_out->Close();
        // A dry run goes on serving ticks, and minutes if open, until the tick channel closes.
        if (!dry_run) return;
        events_open = false;
        break;
      }
      burst.push_back(std::move(ev));
      events.TryRecvBatch(&burst, kBurst - 1);
      // Read before the burst is passed on or cleared, as its size is needed afterwards.
      const size_t taken = burst.size();
      query::ForEachPrefetched(burst, [&](const query::QueryEvent& e) { metrics.OnEvent(e); });
      if (fan_out != nullptr) {
        fan_out->Pass(&burst);
      } else {
        burst.clear();
      }
      // A full burst leaves more waiting: the select takes it at once.
      if (taken < kBurst) core::LingerAfter(events, taken);
    }
  }
}

}  // namespace agent::metrics
