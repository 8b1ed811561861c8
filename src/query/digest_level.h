// Per-protocol digest levels: how coarse digesters make their digests. The
// pipeline raises a level when too many distinct digests appear; digesters
// read the level's current setting. Each level has its own lock, so reads
// and raises may come from different tasks.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "core/mutex.h"
#include "query/digest.h"

namespace agent::query {

// What the pipeline needs of a protocol's digest level.
class DigestLevel {
 public:
  virtual ~DigestLevel() = default;
  // Raises the level by one; false when it is already the highest.
  virtual bool Increase() = 0;
  // Back to the first level.
  virtual void Reset() = 0;
};

namespace mongo {

// Kinds of the two one-byte MongoDB digest settings.
using SortType = uint8_t;
using StripType = uint8_t;

inline constexpr int kLevels = 3;
// Per-level settings in `SetLevels` argument order.
inline constexpr SortType kSortTable[kLevels] = {2, 3, 3};
inline constexpr StripType kStripTable[kLevels] = {2, 2, 3};

class Level final : public DigestLevel {
 public:
  bool Increase() override;
  void Reset() override;
  // Installs the pair as the current settings and sets the level to the
  // lowest one whose table values are both at least the given ones (3 when
  // none is).
  void SetLevels(SortType sort, StripType strip);

  int level() const;
  std::pair<SortType, StripType> Current() const;

 private:
  mutable core::Mutex mu_;
  int level_ ABSL_GUARDED_BY(mu_) = 0;
  SortType sort_ ABSL_GUARDED_BY(mu_) = kSortTable[0];
  StripType strip_ ABSL_GUARDED_BY(mu_) = kStripTable[0];
};

// The process-wide MongoDB level.
Level& ProcessLevel();

}  // namespace mongo

// MySQL and PostgreSQL: level 1 adds column stripping to the SQL flags.
class SqlLevel final : public DigestLevel {
 public:
  static constexpr int kLevels = 2;
  static constexpr uint32_t kTable[kLevels] = {0, SqlDigestFlags::kStripSelectColumns |
                                                      SqlDigestFlags::kStripUpdateColumns |
                                                      SqlDigestFlags::kStripInsertColumns};

  bool Increase() override;
  void Reset() override;
  int level() const;
  // The SQL digest flags digesters add at the current level.
  SqlDigestFlags Current() const;

 private:
  mutable core::Mutex mu_;
  int level_ ABSL_GUARDED_BY(mu_) = 0;
  SqlDigestFlags current_ ABSL_GUARDED_BY(mu_){kTable[0]};
};

namespace mysql {
SqlLevel& ProcessLevel();
}  // namespace mysql
namespace pgsql {
SqlLevel& ProcessLevel();
}  // namespace pgsql

namespace redis {

inline constexpr int kLevels = 2;
// Redis digest flags per level.
inline constexpr uint32_t kTable[kLevels] = {1, 4};

class Level final : public DigestLevel {
 public:
  bool Increase() override;
  void Reset() override;
  int level() const;
  // The current Redis digest flags; a lock-free read for digesters.
  uint32_t Current() const { return current_.load(std::memory_order_acquire); }

 private:
  mutable core::Mutex mu_;
  int level_ ABSL_GUARDED_BY(mu_) = 0;
  std::atomic<uint32_t> current_{kTable[0]};
};

Level& ProcessLevel();

}  // namespace redis

// The digest level of an agent label ("tw_mongo_query", "tw_mysql_query",
// "tw_pgsql_query", "tw_redis_query"); nullptr for any other label.
DigestLevel* DigestLevelForLabel(std::string_view agent_label);

}  // namespace agent::query
