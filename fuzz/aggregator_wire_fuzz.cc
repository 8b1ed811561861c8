// Fuzz target for the aggregator wire decoders (what the listener tool reads
// from any sender). Input: byte 0 picks the form, byte 1 the size of the
// pieces a stream arrives in, the rest is the wire bytes.
//   form 0: one binary record. A record that decodes must encode back to the
//           same bytes.
//   form 1: a text datagram. Every line that decodes must encode to a line
//           that decodes to the same observation.
//   form 2: a stream of binary records. The records and the ending must not
//           depend on how the stream was cut into pieces.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "aggregator/encoding.h"

namespace agg = agent::aggregator;
using agent::core::Observation;

namespace {

bool SameValue(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// Time spans travel in microseconds: the division and the product may each
// round once, and near the ends of the range under- or overflow.
bool CloseSpan(double back, double v) {
  if (!std::isfinite(v) || std::fabs(v) > 1e307)
    return SameValue(back, v) || !std::isfinite(back) || std::fabs(back) > 1e307;
  return std::fabs(back - v) <= std::fabs(v) * 1e-15 + 1e-300;
}

void BinaryRecord(std::span<const uint8_t> rec) {
  std::vector<Observation> obs;
  if (!agg::DecodeBinaryRecord(rec, &obs).ok()) return;
  if (obs.empty()) return;  // an empty record carries no host or time to encode
  std::vector<uint8_t> again(65535);
  const agg::Binbuf b = agg::encodeObservationsBinbuf(obs, again);
  if (b.n != obs.size() || b.entries != obs.size() || b.length != rec.size() ||
      !std::equal(rec.begin(), rec.end(), again.begin())) {
    std::abort();
  }
}

void TextDatagram(std::string_view text) {
  std::vector<Observation> obs;
  std::vector<std::string> errors;
  agg::DecodeTextDatagram(text, 7, &obs, &errors);
  for (const Observation& o : obs) {
    if (o.Type != 'c' && o.Type != 'd' && o.Type != 'g' && o.Type != 't') continue;
    std::string line;
    agg::encodeObservation(o, line);
    Observation back;
    if (!agg::DecodeTextLine(line, 7, &back).ok()) std::abort();
    if (back.Name != o.Name || back.Host != o.Host || back.Type != o.Type) std::abort();
    if (o.Type != 't' ? !SameValue(back.Value, o.Value) : !CloseSpan(back.Value, o.Value)) {
      std::abort();
    }
  }
}

struct Framed {
  std::vector<std::vector<uint8_t>> records;
  bool malformed = false;
  size_t left = 0;
};

Framed Frame(std::span<const uint8_t> stream, size_t piece) {
  agg::RecordFramer f;
  Framed out;
  for (size_t off = 0; off < stream.size() && !out.malformed; off += piece) {
    f.Append(stream.subspan(off, std::min(piece, stream.size() - off)));
    for (;;) {
      std::span<const uint8_t> rec;
      const agg::RecordFramer::Next n = f.Pop(&rec);
      if (n == agg::RecordFramer::Next::kNeedMore) break;
      if (n == agg::RecordFramer::Next::kMalformed) {
        out.malformed = true;
        break;
      }
      out.records.emplace_back(rec.begin(), rec.end());
      // Bounded: at most one record plus the bytes of one Append.
      if (f.Buffered() > 65535 + piece) std::abort();
    }
  }
  out.left = f.Buffered();
  return out;
}

void Stream(std::span<const uint8_t> stream, size_t piece) {
  const Framed whole = Frame(stream, std::max<size_t>(stream.size(), 1));
  const Framed pieces = Frame(stream, piece);
  if (whole.records != pieces.records || whole.malformed != pieces.malformed) std::abort();
  if (!whole.malformed && whole.left != pieces.left) std::abort();
  for (const std::vector<uint8_t>& r : whole.records) BinaryRecord(r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::span<const uint8_t> wire(data + 2, size - 2);
  switch (data[0] % 3) {
    case 0:
      BinaryRecord(wire);
      break;
    case 1:
      TextDatagram(std::string_view(reinterpret_cast<const char*>(wire.data()), wire.size()));
      break;
    default:
      Stream(wire, 1 + data[1] % 64);
      break;
  }
  return 0;
}
