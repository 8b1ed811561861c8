// The small capture files the capture tests use: one per link type with TCP
// exchanges (tagged and untagged, IPv4 and IPv6, SYN, SYN/ACK, data, FIN,
// RST), and malformed frames for every decode status. Beside each file
// NAME.pcap a NAME.expect lists the decode status name of every frame in
// order.
#pragma once

#include <string>
#include <vector>

namespace agent::capgen {

struct FixtureInfo {
  std::string name;  // file name without extension
  int dlt;           // link type of the file
  bool wellformed;   // every frame decodes (the tshark comparison set)
};

// The fixtures WriteFixtures produces.
std::vector<FixtureInfo> FixtureList();

// Writes every fixture into dir; false with *error on failure.
bool WriteFixtures(const std::string& dir, std::string* error);

}  // namespace agent::capgen
