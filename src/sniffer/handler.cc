/*
 * Maps connection events and capture modes to fixed names, and reads a mode back from its name in
 * any letter case. Parser and namer use the same three mode names, so a name survives the round
 * trip.
 */
#include "sniffer/handler.h"

#include <cctype>

namespace agent::sniffer {

std::string_view ConnectionStateName(ConnectionState s) {
  switch (s) {
    case ConnOpenedSyn:
      return "ConnOpenedSyn";
    case ConnOpenedNoSyn:
      return "ConnOpenedNoSyn";
    case ConnOpenedHint:
      return "ConnOpenedHint";
    case ConnClosedFin:
      return "ConnClosedFin";
    case ConnClosedRst:
      return "ConnClosedRst";
    case ConnClosedLru:
      return "ConnClosedLru";
    case ConnClosedHint:
      return "ConnClosedHint";
    case ConnClosedDecoder:
      return "ConnClosedDecoder";
    case ConnEncrypted:
      return "ConnEncrypted";
  }
  // Reached only by a value that matches no enumerator, such as a cast 0.
  return "ConnectionState(?)";
}

namespace {
bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Only a is lowered, so b must already be lower case. The cast keeps tolower defined for bytes
    // above 127.
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}
}  // namespace

bool ParseCapSyncMode(std::string_view text, CapSyncMode* mode) {
  if (SameIgnoringCase(text, "sync")) {
    *mode = CapSync;
  } else if (SameIgnoringCase(text, "async")) {
    *mode = CapAsync;
  } else if (SameIgnoringCase(text, "auto")) {
    *mode = CapAuto;
  } else {
    // *mode is left untouched here, so a value the caller set beforehand survives.
    return false;
  }
  return true;
}

std::string_view CapSyncModeName(CapSyncMode mode) {
  switch (mode) {
    case CapSync:
      return "sync";
    case CapAsync:
      return "async";
    case CapAuto:
      return "auto";
  }
  return "unknown";
}

}  // namespace agent::sniffer
