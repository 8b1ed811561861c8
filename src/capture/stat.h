// Stat: capture statistics of one handle, created fresh on every query.
// A plain value; not shared between threads.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace agent::capture {

struct Stat {
  // Decode-status name -> failures so far; only non-zero counts appear.
  std::map<std::string, uint32_t> DecodeErr;
  uint32_t Captured = 0;     // frames libpcap delivered to the handle
  uint32_t Received = 0;     // libpcap ps_recv
  uint32_t Dropped = 0;      // libpcap ps_drop
  uint32_t IfDropped = 0;    // libpcap ps_ifdrop
  uint32_t ConnTracked = 0;  // filled by the sniffer
  uint64_t ConnOpened = 0;   // filled by the sniffer: connections opened so far
  uint64_t ConnClosed = 0;   // filled by the sniffer: connections closed so far

  // Sum of all DecodeErr counts.
  uint64_t DecodeErrTotal() const;
  // "Captured: %d\nDecodeErr: %v\nReceived: %d\nDropped: %d\nIfDropped: %d"
  // with the DecodeErr total.
  std::string String() const;
  // A JSON object of every field.
  std::string Json() const;
};

}  // namespace agent::capture
