// A minimal connection tracker: a libpcap loop over a capture file, a bare
// Ethernet/IPv4/IPv6/TCP decode and one open-addressing table with exact LRU
// eviction, following the agent's rules for which packets open, refresh and
// close a connection. It does nothing else, so its cost per packet is the
// floor for the agent's connection tracking, and its counters are what the
// agent's must be on the same capture.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace agent::mintrack {

struct Counts {
  uint64_t frames = 0;  // TCP frames the filter let through
  uint64_t opened_syn = 0;
  uint64_t opened_no_syn = 0;
  uint64_t closed_fin = 0;
  uint64_t closed_rst = 0;
  uint64_t evicted = 0;
  // Frames by what they met: a tracked connection, one they opened, none.
  uint64_t packets_tracked = 0;
  uint64_t packets_opening = 0;
  uint64_t packets_untracked = 0;
  // Payload plus IP and TCP headers, by direction.
  uint64_t bytes_to_server = 0;
  uint64_t bytes_from_server = 0;
  uint64_t open_at_end = 0;
  uint64_t max_open = 0;
};

struct Server {
  uint8_t addr[16] = {};
  int len = 4;  // 4 or 16
  uint16_t port = 0;
};

// Reads `path` through `filter` tracking at most max_conn connections of
// clients of `servers`. False with *error on a file libpcap cannot read.
bool Track(const std::string& path, const std::string& filter, const std::vector<Server>& servers,
           uint32_t max_conn, Counts* out, std::string* error);

}  // namespace agent::mintrack
