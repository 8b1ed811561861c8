#include "sniffer/handler.h"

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
  return "ConnectionState(?)";
}

bool ParseCapSyncMode(std::string_view text, CapSyncMode* mode) {
  if (text == "sync") {
    *mode = CapSync;
  } else if (text == "async") {
    *mode = CapAsync;
  } else if (text == "auto") {
    *mode = CapAuto;
  } else {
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
