// Whole-second Unix time stamps (Ts) and the deterministic spread of work
// within a time window. Thread-safe; no state.
#pragma once

#include <cstdint>

#include "core/clock.h"

namespace agent::core {

// Seconds since 1970-01-01 00:00:00 UTC, truncated to 32 bits.
using Ts = uint32_t;

// The current Ts from the given clock (the real clock by default).
Ts Now(const Clock* clock = SystemClock::Get());
// The point in time of a Ts, and the Ts of a point in time (truncated to the
// second).
WallTime TsTime(Ts t);
Ts TsOf(WallTime t);

// A second within [t, t + span) fixed by t and the salt (span must not be 0).
Ts RandomlyWithinNext(Ts t, uint32_t span);
Ts RandomlyWithinNext(Ts t, uint32_t span, uint32_t salt);
// The same within the span-aligned window that contains t.
Ts RandomlyWithin(Ts t, uint32_t span);
Ts RandomlyWithin(Ts t, uint32_t span, uint32_t salt);

}  // namespace agent::core
