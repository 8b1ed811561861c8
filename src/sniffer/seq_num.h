// TCP sequence and acknowledgement numbers compared in serial-number
// arithmetic (RFC 1982): a is after b when the forward distance from b to a
// is below 2^31. The numbers wrap at 2^32, that is after 4 GiB in one
// direction of one connection: a long-lived keep-alive connection carrying
// bulk indexing crosses the wrap within hours, and a plain unsigned compare
// would then take every following packet for an old one. Pure functions.
#pragma once

#include <cstdint>

namespace agent::sniffer {

// True when a comes after b. Exactly 2^31 apart, each counts as before the
// other (the case RFC 1982 leaves undefined); no message spans that far.
inline bool SeqAfter(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }
inline bool SeqBefore(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

}  // namespace agent::sniffer
