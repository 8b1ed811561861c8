// The sample filter chain's common types: `Result` (the flags a decision is
// made of), the `Filter` interface, `DummyFilter` and `FilterChain`.
// A chain and its filters are used by one task at a time and take no locks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "query/event.h"

namespace agent::query {

// A set of sampling flags. 0 means no filter has marked the query yet.
struct Result {
  static constexpr uint8_t kDrop = 0x01;
  static constexpr uint8_t kSample = 0x02;
  static constexpr uint8_t kImportant = 0x04;
  static constexpr uint8_t kAudit = 0x08;
  static constexpr uint8_t kRateLimited = 0x10;
  static constexpr uint8_t kUnimportant = 0x20;

  uint8_t bits = 0;

  constexpr Result() = default;
  constexpr explicit Result(uint8_t b) : bits(b) {}

  constexpr bool Drop() const { return bits & kDrop; }
  constexpr bool Sample() const { return bits & kSample; }
  constexpr bool Important() const { return bits & kImportant; }
  // Audited only together with important.
  constexpr bool Audit() const { return (bits & (kAudit | kImportant)) == (kAudit | kImportant); }
  constexpr bool RateLimited() const { return bits & kRateLimited; }
  // Unimportant unless something marked it important.
  constexpr bool Unimportant() const { return (bits & kUnimportant) && !(bits & kImportant); }

  constexpr Result With(uint8_t flags) const { return Result(bits | flags); }
  constexpr Result Without(uint8_t flags) const { return Result(bits & ~flags); }

  // "[PASSTHROUGH]" for 0, else the names that apply: "[SAMPLE|IMPORTANT]".
  std::string String() const;

  friend constexpr bool operator==(Result, Result) = default;
};

// One step of the chain: returns the new result for an event checked at
// time `now`, given the result built so far.
class Filter {
 public:
  virtual ~Filter() = default;
  virtual Result Check(core::WallTime now, const Event& event, Result r) = 0;
};

// Returned by constructors whose filter is switched off; never kept in a chain.
class DummyFilter final : public Filter {
 public:
  Result Check(core::WallTime, const Event&, Result r) override { return r; }
  // The one shared instance.
  static std::shared_ptr<Filter> Get();
  static bool Is(const Filter* f) { return dynamic_cast<const DummyFilter*>(f) != nullptr; }
};

// An ordered list of filters run until one drops the event.
class FilterChain {
 public:
  FilterChain() = default;
  // Leaves out absent filters and dummies.
  explicit FilterChain(const std::vector<std::shared_ptr<Filter>>& filters);

  // Runs the filters in order from the empty result, stopping at a drop.
  Result Check(core::WallTime now, const Event& event);
  size_t size() const { return filters_.size(); }
  const std::vector<std::shared_ptr<Filter>>& filters() const { return filters_; }

 private:
  std::vector<std::shared_ptr<Filter>> filters_;
};

inline FilterChain NewFilterChain(const std::vector<std::shared_ptr<Filter>>& filters) {
  return FilterChain(filters);
}

// The whole Unix second of a check time as the filters compare it.
uint32_t UnixSeconds32(core::WallTime t);

}  // namespace agent::query
