// Which Unicode code points count as printable in quoted texts (%q): letters,
// marks, numbers, punctuation, symbols and the ASCII space. Everything else
// (controls, other spaces, format characters, private use, unassigned) is
// written as an escape. Thread-safe; no state.
#pragma once

#include <cstdint>

namespace agent::core {

bool IsPrintRune(uint32_t r);

}  // namespace agent::core
