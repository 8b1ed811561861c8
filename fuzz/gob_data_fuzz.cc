// Fuzz target for the companion's record stream decoder. Input: byte 0 picks
// the size of the pieces the bytes arrive in, the rest is the stream. The
// same stream read in one piece must give the same records and the same
// ending, whatever the pieces: buffering must not change what is decoded.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "link/gob.h"

using agent::link::MetricAgentData;
using agent::link::gob::DataDecoder;

namespace {

struct Result {
  std::vector<MetricAgentData> records;
  std::string end;
};

Result Decode(const uint8_t* data, size_t size, size_t piece) {
  size_t off = 0;
  DataDecoder dec([&](char* buf, size_t n) -> absl::StatusOr<size_t> {
    size_t k = std::min({n, piece, size - off});
    if (k > 0) memcpy(buf, data + off, k);
    off += k;
    return k;
  });
  Result r;
  for (;;) {
    absl::StatusOr<MetricAgentData> d = dec.Next();
    if (!d.ok()) {
      r.end = std::string(d.status().message());
      return r;
    }
    r.records.push_back(*d);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = 1 + data[0] % 64;
  Result whole = Decode(data + 1, size - 1, DataDecoder::kReadChunk);
  Result pieces = Decode(data + 1, size - 1, piece);
  if (whole.end.empty() || whole.records != pieces.records || whole.end != pieces.end) {
    std::abort();
  }
  return 0;
}
