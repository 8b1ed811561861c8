// A large synthetic capture of Elasticsearch traffic for benchmarks: many
// HTTP/1.1 keep-alive connections with realistic request and response
// sizes, a bounded number open at once, interleaved as a busy server sees
// them. Deterministic for a given seed.
#pragma once

#include <cstdint>
#include <string>

namespace agent::capgen {

struct SynthOptions {
  std::string out;
  int dlt = 1;                   // 0, 1 or 113
  uint64_t packets = 2000000;    // approximate total frames
  uint32_t connections = 20000;  // connections over the whole file
  uint32_t concurrent = 500;     // connections open at once
  uint64_t seed = 1;
  std::string server = "10.0.0.5";
  uint16_t port = 9200;
  double ipv6_share = 0.0;  // share of IPv6 connections (server [2001:db8::5])
  int vlan_tags = 0;        // 802.1Q tags on Ethernet frames
  double body_scale = 1.0;  // request and response bodies this many times larger
  // Share of data segments written after the next one of the same direction
  // (a capture that reorders), never a direction's first.
  double swap_share = 0.0;
};

struct SynthStats {
  uint64_t frames = 0;
  uint64_t connections = 0;
  uint64_t exchanges = 0;
  uint64_t payload_bytes = 0;
};

bool WriteSynthetic(const SynthOptions& opt, SynthStats* stats, std::string* error);

}  // namespace agent::capgen
