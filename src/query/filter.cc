/*
 * Runs an event through an ordered chain of filters, handing each one the flags built so far, and
 * renders those flags as text. Null and dummy entries are left out at construction, so Check can
 * call every stored pointer untested.
 */
#include "query/filter.h"

#include <chrono>

namespace agent::query {

std::string Result::String() const {
  if (bits == 0) return "[PASSTHROUGH]";
  std::string out = "[";
  auto add = [&out](const char* name) {
    if (out.size() > 1) out += '|';
    out += name;
  };
  if (Drop()) add("DROP");
  if (Sample()) add("SAMPLE");
  if (Important()) add("IMPORTANT");
  if (Unimportant()) add("UNIMPORTANT");
  if (Audit()) add("AUDIT");
  if (RateLimited()) add("RATELIMITED");
  out += ']';
  return out;
}

std::shared_ptr<Filter> DummyFilter::Get() {
  static const auto* d = new std::shared_ptr<Filter>(std::make_shared<DummyFilter>());
  return *d;
}

FilterChain::FilterChain(const std::vector<std::shared_ptr<Filter>>& filters) {
  for (const auto& f : filters) {
    if (f && !DummyFilter::Is(f.get())) filters_.push_back(f);
  }
}

Result FilterChain::Check(core::WallTime now, const Event& event) {
  Result r;
  for (const auto& f : filters_) {
    if (r.Drop()) break;
    r = f->Check(now, event, r);
  }
  return r;
}

uint32_t UnixSeconds32(core::WallTime t) {
  // Floor rounds times before 1970 down, not towards zero: -0.5 s becomes -1, which the cast wraps
  // to 4294967295.
  return static_cast<uint32_t>(
      std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
}

}  // namespace agent::query
