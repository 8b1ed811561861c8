/*
 * Renders a Stat as text or JSON; the text has only the total of the decode failures, while the
 * JSON keeps them per status and adds the connection counters.
 */
#include "capture/stat.h"

#include <nlohmann/json.hpp>

#include "core/format.h"

namespace agent::capture {

uint64_t Stat::DecodeErrTotal() const {
  // Wider than the 32-bit counts it adds, so the sum does not wrap.
  uint64_t sum = 0;
  for (const auto& [name, n] : DecodeErr) sum += n;
  return sum;
}

std::string Stat::String() const {
  return core::Sprintf("Captured: %d\nDecodeErr: %v\nReceived: %d\nDropped: %d\nIfDropped: %d",
                       Captured, DecodeErrTotal(), Received, Dropped, IfDropped);
}

std::string Stat::Json() const {
  nlohmann::json j;
  j["DecodeErr"] = DecodeErr;
  j["Captured"] = Captured;
  j["Received"] = Received;
  j["Dropped"] = Dropped;
  j["IfDropped"] = IfDropped;
  j["ConnTracked"] = ConnTracked;
  j["ConnOpened"] = ConnOpened;
  j["ConnClosed"] = ConnClosed;
  return j.dump();
}

}  // namespace agent::capture
