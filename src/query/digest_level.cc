/*
 * Keeps a digest level per protocol together with the setting digesters read. Increase moves one
 * step through a constant table and returns false at the last step; Reset goes back to entry 0.
 * Level and setting change together under the level's own lock, and DigestLevelForLabel picks the
 * process-wide instance.
 */
#include "query/digest_level.h"

namespace agent::query {
namespace mongo {

// The lock covers only the choice of the next step, because SetLevels takes mu_ itself.
bool Level::Increase() {
  int next;
  {
    core::MutexLock l(mu_);
    if (level_ >= kLevels - 1) return false;
    next = level_ + 1;
  }
  SetLevels(kSortTable[next], kStripTable[next]);
  return true;
}

void Level::Reset() { SetLevels(kSortTable[0], kStripTable[0]); }

void Level::SetLevels(SortType sort, StripType strip) {
  core::MutexLock l(mu_);
  sort_ = sort;
  strip_ = strip;
  // Stays 3 when no entry covers the pair, and Increase then refuses. (3, 2) fails entry 0 and
  // gives level 1; (2, 3) is first covered by entry 2.
  level_ = kLevels;
  for (int i = 0; i < kLevels; ++i) {
    if (kSortTable[i] >= sort && kStripTable[i] >= strip) {
      level_ = i;
      break;
    }
  }
}

int Level::level() const {
  core::MutexLock l(mu_);
  return level_;
}

std::pair<SortType, StripType> Level::Current() const {
  core::MutexLock l(mu_);
  return {sort_, strip_};
}

Level& ProcessLevel() {
  // Never deleted, so references stay valid while the process exits.
  static Level* l = new Level;
  return *l;
}

}  // namespace mongo

bool SqlLevel::Increase() {
  core::MutexLock l(mu_);
  if (level_ >= kLevels - 1) return false;
  ++level_;
  current_ = SqlDigestFlags{kTable[level_]};
  return true;
}

void SqlLevel::Reset() {
  core::MutexLock l(mu_);
  level_ = 0;
  current_ = SqlDigestFlags{kTable[0]};
}

int SqlLevel::level() const {
  core::MutexLock l(mu_);
  return level_;
}

SqlDigestFlags SqlLevel::Current() const {
  core::MutexLock l(mu_);
  return current_;
}

namespace mysql {
SqlLevel& ProcessLevel() {
  static SqlLevel* l = new SqlLevel;
  return *l;
}
}  // namespace mysql

namespace pgsql {
SqlLevel& ProcessLevel() {
  static SqlLevel* l = new SqlLevel;
  return *l;
}
}  // namespace pgsql

namespace redis {

bool Level::Increase() {
  core::MutexLock l(mu_);
  if (level_ >= kLevels - 1) return false;
  ++level_;
  // Writers are ordered by mu_; the release store pairs with the lock-free acquire load in
  // Current.
  current_.store(kTable[level_], std::memory_order_release);
  return true;
}

void Level::Reset() {
  core::MutexLock l(mu_);
  level_ = 0;
  current_.store(kTable[0], std::memory_order_release);
}

int Level::level() const {
  core::MutexLock l(mu_);
  return level_;
}

Level& ProcessLevel() {
  static Level* l = new Level;
  return *l;
}

}  // namespace redis

DigestLevel* DigestLevelForLabel(std::string_view agent_label) {
  if (agent_label == "tw_mongo_query") return &mongo::ProcessLevel();
  if (agent_label == "tw_mysql_query") return &mysql::ProcessLevel();
  if (agent_label == "tw_pgsql_query") return &pgsql::ProcessLevel();
  if (agent_label == "tw_redis_query") return &redis::ProcessLevel();
  return nullptr;
}

}  // namespace agent::query
