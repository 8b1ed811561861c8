#include "core/ts.h"

#include <array>

#include "core/fault.h"
#include "core/ids.h"

namespace agent::core {

Ts Now(const Clock* clock) { return TsOf(clock->Now()); }

WallTime TsTime(Ts t) { return WallTime(std::chrono::seconds(t)); }

Ts TsOf(WallTime t) {
  return static_cast<Ts>(
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

Ts RandomlyWithinNext(Ts t, uint32_t span, uint32_t salt) {
  if (span == 0) throw Fault("RandomlyWithinNext: span must not be 0");
  uint32_t x = t + salt;  // wraps around on purpose
  // The bytes are laid out high to low explicitly, which keeps the result independent of the
  // machine's byte order.
  const std::array<uint8_t, 4> be = {static_cast<uint8_t>(x >> 24), static_cast<uint8_t>(x >> 16),
                                     static_cast<uint8_t>(x >> 8), static_cast<uint8_t>(x)};
  std::array<uint8_t, 16> d = Md5(std::span<const uint8_t>(be));
  uint32_t v = (uint32_t{d[0]} << 24) | (uint32_t{d[1]} << 16) | (uint32_t{d[2]} << 8) | d[3];
  return t + v % span;
}

Ts RandomlyWithinNext(Ts t, uint32_t span) { return RandomlyWithinNext(t, span, 0); }

Ts RandomlyWithin(Ts t, uint32_t span, uint32_t salt) {
  if (span == 0) throw Fault("RandomlyWithin: span must not be 0");
  // Hashing the window's start gives every t in it the same answer: with span 60, t = 130 and t =
  // 170 both start from 120 and yield one second in 120..179.
  return RandomlyWithinNext(t - t % span, span, salt);
}

Ts RandomlyWithin(Ts t, uint32_t span) { return RandomlyWithin(t, span, 0); }

}  // namespace agent::core
