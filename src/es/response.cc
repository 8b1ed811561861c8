#include "es/response.h"

#include <array>
#include <limits>

#include "es/json_scan.h"

namespace agent::es {
namespace {

using detail::JsonLexer;
using detail::JsonTok;
using detail::JsonUint;

// The keys the summary looks at; everything else is kOther.
enum class Key : uint8_t {
  kOther,
  kError,
  kType,
  kRootCause,
  kHits,
  kTotal,
  kValue,
  kShards,
  kFailed,
  kCount,
  kResult,
  kCreated,
  kUpdated,
  kDeleted,
  kItems,
  kResponses,
  kErrors,
  kRows,    // SQL answer rows
  kValues,  // ES|QL answer rows
  kDocumentsFound,
};

// Flattened: called for every key of an answer, and each comparison is a
// few instructions once inlined, a call otherwise.
[[gnu::flatten]] Key KeyOf(std::string_view k) {
  // One look at the first byte, then only the keys that start with it.
  if (k.empty()) return Key::kOther;
  switch (k[0]) {
    case '_':
      if (k == "_shards") return Key::kShards;
      break;
    case 'c':
      if (k == "count") return Key::kCount;
      if (k == "created") return Key::kCreated;
      break;
    case 'd':
      if (k == "deleted") return Key::kDeleted;
      if (k == "documents_found") return Key::kDocumentsFound;
      break;
    case 'e':
      if (k == "error") return Key::kError;
      if (k == "errors") return Key::kErrors;
      break;
    case 'f':
      if (k == "failed") return Key::kFailed;
      break;
    case 'h':
      if (k == "hits") return Key::kHits;
      break;
    case 'i':
      if (k == "items") return Key::kItems;
      break;
    case 'r':
      if (k == "root_cause") return Key::kRootCause;
      if (k == "result") return Key::kResult;
      if (k == "responses") return Key::kResponses;
      if (k == "rows") return Key::kRows;
      break;
    case 't':
      if (k == "type") return Key::kType;
      if (k == "total") return Key::kTotal;
      break;
    case 'u':
      if (k == "updated") return Key::kUpdated;
      break;
    case 'v':
      if (k == "value") return Key::kValue;
      if (k == "values") return Key::kValues;
      break;
    default:
      break;
  }
  return Key::kOther;
}

// One open container on the way to the current value: for an object the key
// being read, for an array the index of the current element.
// Left uninitialised in the path (set when its container opens): clearing
// every level would cost more than a typical answer.
struct Level {
  bool array;
  Key key;
  uint32_t index;
  bool started;
};

bool IsWriteResult(std::string_view r) {
  return r == "created" || r == "updated" || r == "deleted";
}

uint64_t SatAdd(uint64_t a, uint64_t b) {
  // Compares against the room left above a, because the sum itself would wrap before it could be
  // tested.
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

// Where an SQL or ES|QL answer (also an async one, when it is ready) holds
// its rows.
Key RowsKeyOf(std::string_view api) {
  if (api == "sql.query" || api == "sql.get_async") return Key::kRows;
  if (api == "esql.query" || api == "esql.async_query" || api == "esql.async_query_get") {
    return Key::kValues;
  }
  return Key::kOther;
}

class Scanner {
 public:
  Scanner(const Endpoint& ep, std::string_view body)
      : ep_(ep),
        lx_(body),
        bulk_(ep.api == "bulk"),
        multi_(ep.api == "msearch" || ep.api == "msearch_template"),
        rows_key_(RowsKeyOf(ep.api)) {}

  // Reads the body as far as the summary needs it; false when the bytes ran
  // out before that (more of them could change the summary).
  bool Run() {
    // The lexer in a local: a member is memory behind `this` to the
    // compiler, stored and reloaded for every token.
    JsonLexer lx = lx_;
    while (true) {
      const JsonTok t = lx.Next();
      const int d = lx.depth();
      switch (t) {
        case JsonTok::kEnd:
        case JsonTok::kError:
          return true;
        case JsonTok::kCut:
          return false;
        case JsonTok::kKey:
          path_[d - 1].key = KeyOf(lx.text());
          continue;
        case JsonTok::kBeginObject:
        case JsonTok::kBeginArray:
          // The new container sits at d-1 in path_, its parent at d-2.
          if (d >= 2) Advance(d - 2);
          path_[d - 1] = Level{t == JsonTok::kBeginArray, Key::kOther, 0, false};
          // One row of an SQL or ES|QL answer: counted, never read.
          if (d == 3 && rows_key_ != Key::kOther && K(0) == rows_key_ && path_[1].array) {
            ++rows_;
            const JsonTok e = lx.SkipContainer();
            if (e == JsonTok::kCut || e == JsonTok::kError) {
              --rows_;  // cut inside: not a whole row
              return e == JsonTok::kError;
            }
            continue;
          }
          if (!Wanted(d)) {
            // In a single answer nothing the summary reads follows the hits
            // themselves (errors carry no hits), so the scan ends there.
            if (!multi_ && d == 3 && K(0) == Key::kHits && K(1) == Key::kHits) return true;
            const JsonTok e = lx.SkipContainer();
            if (e == JsonTok::kCut) return false;
            if (e == JsonTok::kError) return true;
          }
          continue;
        case JsonTok::kEndObject:
        case JsonTok::kEndArray:
          continue;
        default:
          if (d >= 1) Advance(d - 1);
          Scalar(t, d, lx.text());
          continue;
      }
    }
  }

  ResponseSummary Finish(int status) {
    ResponseSummary s;
    // SQL and ES|QL answers carry no total: the rows they hold (in the kept
    // prefix) are what the query returned.
    // Newer ES|QL answers say how many documents they read: that wins.
    s.examined = rows_key_ == Key::kOther ? examined_ : has_documents_found_ ? examined_ : rows_;
    s.affected = affected_;
    s.failed_shards = failed_shards_ > std::numeric_limits<uint32_t>::max()
                          ? std::numeric_limits<uint32_t>::max()
                          : static_cast<uint32_t>(failed_shards_);
    if (status >= 400) {
      if (!error_type_.empty()) {
        s.error = error_type_;
      } else if (!root_type_.empty()) {
        s.error = root_type_;
      } else {
        s.error = "http_" + std::to_string(status);
      }
    } else if (bulk_errors_) {
      s.error = item_error_.empty() ? std::string(kBulkItemError) : item_error_;
    } else if (!item_error_.empty()) {
      s.error = item_error_;  // an _msearch search that failed
    }
    return s;
  }

 private:
  // Counts elements: a value starting inside an array moves its index on.
  void Advance(int level) {
    Level& l = path_[level];
    if (!l.array) return;
    if (l.started) {
      // The first element only sets started and keeps index 0; the second makes it 1. The index
      // stops at its maximum because wrapping to 0 would make a late element pass for the first.
      if (l.index < std::numeric_limits<uint32_t>::max()) ++l.index;
    }
    l.started = true;
  }

  // An array level reads as kOther, so a path test through K also proves that the level is an
  // object.
  Key K(int i) const { return path_[i].array ? Key::kOther : path_[i].key; }

  // Whether anything inside the container just opened at depth d matters:
  // the prefixes of the paths Scalar reads.
  bool Wanted(int d) const {
    if (d == 1) return true;
    const Key top = K(0);
    switch (top) {
      case Key::kError:
        // error{...}, error.root_cause[...], error.root_cause[0]{...}
        return d == 2 || (d == 3 && K(1) == Key::kRootCause) ||
               (d == 4 && K(1) == Key::kRootCause && path_[2].index == 0 && root_type_.empty());
      case Key::kHits:
        return d == 2 || (d == 3 && K(1) == Key::kTotal);
      case Key::kShards:
        return d == 2;
      case Key::kRows:
      case Key::kValues:
        return d == 2 && top == rows_key_;
      case Key::kItems:
        if (!bulk_) return false;
        // items[...], items[i]{...}, items[i].op{...}, items[i].op.error{...}
        return d <= 4 || (d == 5 && K(3) == Key::kError);
      case Key::kResponses:
        if (!multi_) return false;
        // responses[...], responses[i]{...}, its hits / _shards / error,
        // hits.total{...}
        if (d <= 3) return true;
        if (d == 4) {
          return K(2) == Key::kHits || K(2) == Key::kShards ||
                 (K(2) == Key::kError && item_error_.empty());
        }
        return d == 5 && K(2) == Key::kHits && K(3) == Key::kTotal;
      default:
        return false;
    }
  }

  void Scalar(JsonTok t, int d, std::string_view v) {
    if (d < 1) return;  // a bare top-level value says nothing
    const bool num = t == JsonTok::kNumber;
    const bool str = t == JsonTok::kString;
    if (d == 1) {
      switch (K(0)) {
        case Key::kCount:
          if (num) examined_ = JsonUint(v);
          break;
        case Key::kTotal:
          if (num && (ep_.api == "update_by_query" || ep_.api == "delete_by_query" ||
                      ep_.api == "reindex")) {
            examined_ = JsonUint(v);
          }
          break;
        case Key::kResult:
          if (str && IsWriteResult(v)) affected_ = SatAdd(affected_, 1);
          break;
        case Key::kCreated:
        case Key::kUpdated:
        case Key::kDeleted:
          if (num) affected_ = SatAdd(affected_, JsonUint(v));
          break;
        case Key::kErrors:
          if (t == JsonTok::kTrue && bulk_) bulk_errors_ = true;
          break;
        case Key::kDocumentsFound:
          if (num && rows_key_ == Key::kValues) {
            examined_ = JsonUint(v);
            has_documents_found_ = true;
          }
          break;
        default:
          break;
      }
      return;
    }
    const Key top = K(0);
    if (top == Key::kError) {
      if (d == 2 && K(1) == Key::kType && str && error_type_.empty()) {
        error_type_ = TypeText(v);
      } else if (d == 4 && K(1) == Key::kRootCause && path_[2].index == 0 && K(3) == Key::kType &&
                 str && root_type_.empty()) {
        root_type_ = TypeText(v);
      }
    } else if (top == Key::kHits) {
      if (num && K(1) == Key::kTotal && (d == 2 || (d == 3 && K(2) == Key::kValue))) {
        examined_ = JsonUint(v);
      }
    } else if (top == Key::kShards) {
      if (num && d == 2 && K(1) == Key::kFailed) failed_shards_ = JsonUint(v);
    } else if (top == Key::kItems) {
      // items[i].op.result / items[i].op.error.type
      if (d == 4 && K(3) == Key::kResult && str && IsWriteResult(v)) {
        affected_ = SatAdd(affected_, 1);
      } else if (d == 5 && K(3) == Key::kError && K(4) == Key::kType && str &&
                 item_error_.empty()) {
        item_error_ = TypeText(v);
      }
    } else if (top == Key::kResponses && d == 4 && str && K(2) == Key::kError &&
               K(3) == Key::kType && item_error_.empty()) {
      // responses[i].error.type: the first failed search names the error.
      item_error_ = TypeText(v);
    } else if (top == Key::kResponses && d >= 4 && num) {
      // responses[i].hits.total(.value) / responses[i]._shards.failed
      if (K(2) == Key::kHits && K(3) == Key::kTotal &&
          (d == 4 || (d == 5 && K(4) == Key::kValue))) {
        examined_ = SatAdd(examined_, JsonUint(v));
      } else if (d == 4 && K(2) == Key::kShards && K(3) == Key::kFailed) {
        failed_shards_ = SatAdd(failed_shards_, JsonUint(v));
      }
    }
  }

  // Error types are short identifiers; anything else is cut and cleaned.
  static std::string TypeText(std::string_view v) {
    // Cut before cleaning, so that a character split at byte 128 turns into '?' instead of staying
    // as broken UTF-8.
    std::string s(v.substr(0, 128));
    detail::SanitizeUtf8(&s);
    return s;
  }

  const Endpoint& ep_;
  JsonLexer lx_;
  const bool bulk_;     // items[] are bulk results
  const bool multi_;    // responses[] are search answers
  const Key rows_key_;  // the top-level array whose elements are result rows
  uint64_t rows_ = 0;
  bool has_documents_found_ = false;
  std::array<Level, JsonLexer::kMaxDepth> path_;
  std::string error_type_;
  std::string root_type_;
  std::string item_error_;
  uint64_t examined_ = 0;
  uint64_t affected_ = 0;
  uint64_t failed_shards_ = 0;
  bool bulk_errors_ = false;
};

}  // namespace

ResponseSummary SummarizeResponse(const Endpoint& ep, int status, std::string_view body,
                                  bool body_complete) {
  (void)body_complete;  // a cut body is read as far as it goes
  // The scanner holds a reference to ep and a view of body, so both must outlive it.
  Scanner s(ep, body);
  s.Run();
  return s.Finish(status);
}

bool SummaryIsSettled(const Endpoint& ep, std::string_view prefix) {
  // The scan reads the bytes in order and stops for what it has seen, so
  // once it stops before the end of the prefix, bytes after it cannot matter.
  return Scanner(ep, prefix).Run();
}

}  // namespace agent::es
