// capgen: writes capture files for tests and benchmarks.
//
//   capgen fixtures DIR
//       the small per-link-type fixtures (NAME.pcap + NAME.expect)
//   capgen synth --out FILE [--packets N] [--connections N] [--concurrent N]
//       [--seed N] [--dlt 0|1|113] [--server IPV4] [--port N]
//       [--ipv6-share F] [--vlan N] [--body-scale F] [--swap-share F]
//       a large synthetic Elasticsearch capture (--body-scale: bodies F
//       times the usual sizes, so fewer exchanges in as many frames;
//       --swap-share: that share of data segments swapped with the next one
//       of their direction)

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "capgen/fixtures.h"
#include "capgen/synth.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: capgen fixtures DIR\n"
               "       capgen synth --out FILE [--packets N] [--connections N] "
               "[--concurrent N] [--seed N] [--dlt 0|1|113] [--server IPV4] [--port N] "
               "[--ipv6-share F] [--vlan N] [--body-scale F] [--swap-share F]\n");
  return 2;
}

// Accepts a decimal number only if it fills the whole string: "12x" and "" fail, and *v is then
// left unchanged.
bool ParseU64(const char* s, uint64_t* v) {
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure.
  errno = 0;
  unsigned long long x = std::strtoull(s, &end, 10);
  if (errno != 0 || end == s || *end != '\0') return false;
  *v = x;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string cmd = argv[1];
  std::string error;
  if (cmd == "fixtures") {
    if (argc != 3) return Usage();
    if (!agent::capgen::WriteFixtures(argv[2], &error)) {
      std::fprintf(stderr, "capgen: %s\n", error.c_str());
      return 1;
    }
    return 0;
  }
  if (cmd != "synth") return Usage();
  agent::capgen::SynthOptions opt;
  for (int i = 2; i < argc; i++) {
    const std::string a = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "capgen: %s needs a value\n", a.c_str());
      return 2;
    }
    const char* v = argv[++i];
    uint64_t n = 0;
    bool ok = true;
    if (a == "--out") {
      opt.out = v;
    } else if (a == "--server") {
      opt.server = v;
    } else if (a == "--ipv6-share") {
      char* end = nullptr;
      opt.ipv6_share = std::strtod(v, &end);
      ok = end != v && *end == '\0' && opt.ipv6_share >= 0 && opt.ipv6_share <= 1;
    } else if (a == "--swap-share") {
      char* end = nullptr;
      opt.swap_share = std::strtod(v, &end);
      ok = end != v && *end == '\0' && opt.swap_share >= 0 && opt.swap_share <= 1;
    } else if (a == "--body-scale") {
      char* end = nullptr;
      opt.body_scale = std::strtod(v, &end);
      ok = end != v && *end == '\0' && opt.body_scale > 0 && opt.body_scale <= 100;
    } else if ((ok = ParseU64(v, &n))) {
      if (a == "--packets") {
        opt.packets = n;
      } else if (a == "--connections") {
        opt.connections = static_cast<uint32_t>(n);
      } else if (a == "--concurrent") {
        opt.concurrent = static_cast<uint32_t>(n);
      } else if (a == "--seed") {
        opt.seed = n;
      } else if (a == "--dlt") {
        opt.dlt = static_cast<int>(n);
      } else if (a == "--port" && n <= 65535) {
        opt.port = static_cast<uint16_t>(n);
      } else if (a == "--vlan" && n <= 8) {
        opt.vlan_tags = static_cast<int>(n);
      } else {
        ok = false;
      }
    }
    if (!ok) {
      std::fprintf(stderr, "capgen: bad option %s %s\n", a.c_str(), v);
      return 2;
    }
  }
  if (opt.out.empty()) return Usage();
  agent::capgen::SynthStats st;
  if (!agent::capgen::WriteSynthetic(opt, &st, &error)) {
    std::fprintf(stderr, "capgen: %s\n", error.c_str());
    return 1;
  }
  std::printf(
      "capgen: wrote %llu frames, %llu connections, %llu exchanges, %llu payload bytes to %s\n",
      static_cast<unsigned long long>(st.frames), static_cast<unsigned long long>(st.connections),
      static_cast<unsigned long long>(st.exchanges),
      static_cast<unsigned long long>(st.payload_bytes), opt.out.c_str());
  return 0;
}
