// The query-event contract between protocol decoders and the query pipeline:
// `QueryEvent` (the read-only view of one decoded query), `Event` (the part
// of it the sample filters read), `Tag` and `SampleDigestState`.
// Events are immutable once sent, so any number of tasks may read one at the
// same time; the types here hold no shared state.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"

namespace agent::query {

// A name/value tag taken from a query's text.
struct Tag {
  std::string Name;
  std::string Value;

  friend bool operator==(const Tag&, const Tag&) = default;
};

// What the sample filters read of an event. Texts and tags are views into
// the event and stay valid as long as the event does.
class Event {
 public:
  virtual ~Event() = default;

  // Kind of client operation; only "query" and "execute" are sampled.
  virtual std::string_view Action() const = 0;
  virtual std::string_view Database() const = 0;
  // Response time of the query.
  virtual std::chrono::nanoseconds Duration() const = 0;
  // Server error; empty when the query succeeded.
  virtual std::string_view Error() const = 0;
  // An operation on an open cursor; never sampled.
  virtual bool IsCursorOp() const = 0;
  // Client address the query came from.
  virtual std::string_view Origin() const = 0;
  // Identity of the query family; 0 means unknown.
  virtual uint64_t QueryID() const = 0;
  virtual std::span<const Tag> Tags() const = 0;
  // Full text of the query as sent.
  virtual std::string_view Text() const = 0;
  virtual bool TextIsEmpty() const = 0;
  virtual core::WallTime Timestamp() const = 0;
  virtual std::string_view User() const = 0;
  virtual uint32_t Warnings() const = 0;
};

// One decoded query (one completed request/response). The accessors the
// filters use come from Event; these are the rest of the 26.
class QueryEvent : public Event {
 public:
  // Rows changed by the statement.
  virtual uint64_t AffectedRows() const = 0;
  virtual std::string_view ApplicationName() const = 0;
  // The server reported a poor index choice.
  virtual bool BadIndexFlag() const = 0;
  virtual std::string_view ConnectionId() const = 0;
  // Normalised query text; registered with the digest queue when non-empty.
  virtual std::string_view Digest() const = 0;
  virtual bool DigestIsTruncated() const = 0;
  virtual uint64_t ExaminedRows() const = 0;
  // Excluded events are ignored by the statistics sampler and family metrics.
  virtual bool IsBlacklisted() const = 0;
  // Time spent waiting for locks.
  virtual std::chrono::nanoseconds LockTime() const = 0;
  virtual bool NoIndexFlag() const = 0;
  virtual bool SlowQueryFlag() const = 0;
  // Why Text() is empty, when it is.
  virtual std::string_view TextEmptyReason() const = 0;
  // Leading keyword of the statement.
  virtual std::string_view Verb() const = 0;
};

// Optionally implemented beside QueryEvent: decoder-private details that
// travel with a query sample but are not part of its JSON form.
class QueryEventInternal {
 public:
  virtual ~QueryEventInternal() = default;
  virtual std::map<std::string, std::string> Internal() const = 0;
};

// A plain record implementing QueryEvent: enough for decoders that build an
// event once and never change it, and for tests.
struct QueryEventRecord : QueryEvent {
  std::string action;
  uint64_t affected_rows = 0;
  std::string application_name;
  bool bad_index = false;
  std::string connection_id;
  std::string database;
  std::string digest;
  bool digest_truncated = false;
  std::chrono::nanoseconds duration{0};
  std::string error;
  uint64_t examined_rows = 0;
  bool blacklisted = false;
  bool cursor_op = false;
  std::chrono::nanoseconds lock_time{0};
  bool no_index = false;
  std::string origin;
  uint64_t query_id = 0;
  bool slow_query = false;
  std::vector<Tag> tags;
  std::string text;
  std::string text_empty_reason;
  bool text_is_empty = false;
  core::WallTime timestamp{};
  std::string user;
  std::string verb;
  uint32_t warnings = 0;

  std::string_view Action() const override { return action; }
  uint64_t AffectedRows() const override { return affected_rows; }
  std::string_view ApplicationName() const override { return application_name; }
  bool BadIndexFlag() const override { return bad_index; }
  std::string_view ConnectionId() const override { return connection_id; }
  std::string_view Database() const override { return database; }
  std::string_view Digest() const override { return digest; }
  bool DigestIsTruncated() const override { return digest_truncated; }
  std::chrono::nanoseconds Duration() const override { return duration; }
  std::string_view Error() const override { return error; }
  uint64_t ExaminedRows() const override { return examined_rows; }
  bool IsBlacklisted() const override { return blacklisted; }
  bool IsCursorOp() const override { return cursor_op; }
  std::chrono::nanoseconds LockTime() const override { return lock_time; }
  bool NoIndexFlag() const override { return no_index; }
  std::string_view Origin() const override { return origin; }
  uint64_t QueryID() const override { return query_id; }
  bool SlowQueryFlag() const override { return slow_query; }
  std::span<const Tag> Tags() const override { return tags; }
  std::string_view Text() const override { return text; }
  std::string_view TextEmptyReason() const override { return text_empty_reason; }
  bool TextIsEmpty() const override { return text_is_empty; }
  core::WallTime Timestamp() const override { return timestamp; }
  std::string_view User() const override { return user; }
  std::string_view Verb() const override { return verb; }
  uint32_t Warnings() const override { return warnings; }
};

// Outcome of one sampling or digest decision, counted per second. Codes
// outside 0..7 can arrive on the channel and must be reported, so this is an
// open 8-bit code rather than a closed enum class.
enum SampleDigestState : uint8_t {
  SampleSent = 0,         // a query sample was handed to the samples channel
  SampleFailedSend = 1,   // the samples channel was full; the sample was dropped
  SampleAudit = 2,        // the filter result has the audit bits
  SampleImportant = 3,    // the filter result has the important bit
  SampleRateLimited = 4,  // the filter result has the rate-limited bit
  SampleDropped = 5,      // the filter result has the drop bit
  DigestSent = 6,         // a new digest was queued for the API
  DigestDiscarded = 7,    // the digest queue was full; the digest was refused
};

inline constexpr int kSampleDigestStates = 8;

// The metric-name suffix of a state's counter (".samples_sent.tput", ...);
// empty for a code outside 0..7.
std::string_view SampleDigestStateSuffix(uint8_t state);

}  // namespace agent::query
