/*
 * Turns observations and specimens into two wire forms, a space-separated text line and a
 * length-prefixed binary record, and reads both back into observations. The binary encoder fills
 * one record per call and reports how many items it got through, so a caller with more of them
 * calls again with the rest. The decoders hand over nothing from a record or line that fails.
 * LooksBinary tells the two forms apart for a datagram, while RecordFramer cuts a byte stream at
 * record boundaries.
 */
#include "aggregator/encoding.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>

#include "core/fault.h"
#include "core/format.h"

namespace agent::aggregator {
namespace {

// The binary form is big-endian whatever the host: 300, which is 0x012C, is stored as 1 and then
// 44.
void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 3; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}
void PutU64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}
uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t GetU32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint64_t GetU64(const uint8_t* p) { return (uint64_t{GetU32(p)} << 32) | GetU32(p + 4); }

const core::Observation& Deref(const core::Observation& o) { return o; }
const core::Specimen& Deref(const core::Specimen* s) { return *s; }

}  // namespace

void AppendPlainFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // The longest fixed form of a double (the smallest subnormal) is 327 bytes.
  char tmp[400];
  // Fixed format without a precision gives the shortest digits that read back as the same double,
  // and never an exponent: 0.1 stays "0.1" and 1e21 becomes a 1 and 21 zeros.
  auto r = std::to_chars(tmp, tmp + sizeof(tmp), v, std::chars_format::fixed);
  out.append(tmp, r.ptr);
}

std::string PlainFloat(double v) {
  std::string s;
  AppendPlainFloat(s, v);
  return s;
}

// Appends to buf without a newline and leaves the timestamp out, so a reader has to supply one.
// The name is not escaped: a space in it would change the field count that DecodeTextLine relies
// on.
std::string& encodeObservation(const core::Observation& o, std::string& buf) {
  if (o.Host != 0) {
    char tmp[24];
    auto r = std::to_chars(tmp, tmp + sizeof(tmp), o.Host);
    buf.append(tmp, r.ptr);
    buf.push_back(' ');
  }
  buf += o.Name;
  buf.push_back(' ');
  switch (o.Type) {
    case core::kTypeCount:
    case core::kTypeTotal:
    case core::kTypeLevel:
      AppendPlainFloat(buf, o.Value);
      break;
    case core::kTypeTimeSpan:
      // A time span is divided by 1000 to give microseconds: 1500 is written as "1.5us", and
      // DecodeTextLine multiplies it back.
      AppendPlainFloat(buf, o.Value / 1000);
      buf += "us";
      break;
    default:
      throw Fault(std::string("unimplemented type ") + o.Type);
  }
  buf.push_back(' ');
  buf.push_back(o.Type);
  return buf;
}

namespace {

// Host and time stamp of the record, and name, value and type of entry i.
// Observations carry their own host and time; specimens take the sample's.
template <typename Item, typename HostTs>
Binbuf EncodeRecord(std::span<const Item> items, std::span<uint8_t> buf, HostTs host_ts) {
  Binbuf r;
  // The length field has 16 bits, so a record stops at 65535 bytes even in a larger buffer.
  const size_t cap = std::min<size_t>(buf.size(), 0xFFFF);
  size_t pos = kRecordHeaderSize;
  for (const Item& item : items) {
    const auto& e = Deref(item);
    if (e.Name.size() > kMaxNameLength) {
      // A name too long to encode still counts in n, so that the caller moves past it rather than
      // offering it again for ever; entries leaves it out.
      ++r.n;
      continue;
    }
    size_t need = kEntryHeaderSize + e.Name.size();
    // The first entry that does not fit ends the record, and n stops short of it so that it can
    // lead the next one. If no entry got in, buf is untouched.
    if (pos + need > cap) break;
    // Done with the first entry that fits, since earlier items may have been skipped. The decoder
    // gives this one host and time to every entry, so the items of a call must agree on them.
    if (r.entries == 0) {
      auto [host, ts] = host_ts(item);
      PutU64(buf.data() + 4, host);
      PutU32(buf.data() + 12, ts);
    }
    uint8_t* p = buf.data() + pos;
    uint64_t bits;
    std::memcpy(&bits, &e.Value, sizeof(bits));
    PutU64(p, bits);
    p[8] = static_cast<uint8_t>(e.Type);
    p[9] = static_cast<uint8_t>(e.Name.size());
    std::memcpy(p + kEntryHeaderSize, e.Name.data(), e.Name.size());
    pos += need;
    ++r.n;
    ++r.entries;
  }
  if (r.entries == 0) return r;
  // The length and the count are known only now, so the front of the header is filled in last.
  PutU16(buf.data(), static_cast<uint16_t>(pos));
  PutU16(buf.data() + 2, static_cast<uint16_t>(r.entries));
  r.length = pos;
  return r;
}

}  // namespace

Binbuf encodeObservationsBinbuf(std::span<const core::Observation> obs, std::span<uint8_t> buf) {
  return EncodeRecord(obs, buf, [](const core::Observation& o) {
    return std::pair<uint64_t, core::Ts>(o.Host, o.Timestamp);
  });
}

Binbuf EncodeSpecimensBinbuf(uint64_t host, core::Ts ts,
                             std::span<const core::Specimen* const> specimens,
                             std::span<uint8_t> buf) {
  return EncodeRecord(specimens, buf, [host, ts](const core::Specimen*) {
    return std::pair<uint64_t, core::Ts>(host, ts);
  });
}

absl::Status DecodeBinaryRecord(std::span<const uint8_t> record,
                                std::vector<core::Observation>* out) {
  if (record.size() < kRecordHeaderSize) {
    return absl::DataLossError(
        core::Sprintf("binary record: %d bytes, shorter than the %d-byte header", record.size(),
                      kRecordHeaderSize));
  }
  const uint8_t* p = record.data();
  size_t total = GetU16(p);
  if (total != record.size()) {
    return absl::DataLossError(
        core::Sprintf("binary record: length field at offset 0 says %d bytes, record has %d", total,
                      record.size()));
  }
  size_t count = GetU16(p + 2);
  uint64_t host = GetU64(p + 4);
  core::Ts ts = GetU32(p + 12);
  size_t pos = kRecordHeaderSize;
  // Marks where this record's entries begin: on an error out is cut back to here, so what the
  // caller had before stays and no partial record is left.
  size_t first = out->size();
  for (size_t i = 0; i < count; ++i) {
    if (pos + kEntryHeaderSize > total) {
      out->resize(first);
      return absl::DataLossError(core::Sprintf(
          "binary record: entry %d of %d at offset %d: header runs past the record end (%d)", i + 1,
          count, pos, total));
    }
    size_t len = p[pos + 9];
    if (pos + kEntryHeaderSize + len > total) {
      out->resize(first);
      return absl::DataLossError(
          core::Sprintf("binary record: entry %d of %d at offset %d: name of %d bytes runs past "
                        "the record end (%d)",
                        i + 1, count, pos, len, total));
    }
    core::Observation o;
    o.Host = host;
    o.Timestamp = ts;
    uint64_t bits = GetU64(p + pos);
    std::memcpy(&o.Value, &bits, sizeof(bits));
    o.Type = static_cast<char>(p[pos + 8]);
    o.Name.assign(reinterpret_cast<const char*>(p + pos + kEntryHeaderSize), len);
    out->push_back(std::move(o));
    pos += kEntryHeaderSize + len;
  }
  // Leftover bytes mean that the count and the length disagree, so the record is refused even
  // though its entries could be read.
  if (pos != total) {
    out->resize(first);
    return absl::DataLossError(
        core::Sprintf("binary record: %d entries end at offset %d but the record is %d bytes",
                      count, pos, total));
  }
  return absl::OkStatus();
}

absl::Status DecodeTextLine(std::string_view line, core::Ts ts, core::Observation* out) {
  std::string_view fields[4];
  size_t nf = 0;
  size_t start = 0;
  // The bound lets start equal the size, so a trailing space yields an empty last field: "a 1 x "
  // has four fields and then fails because "a" is not a host id.
  while (start <= line.size()) {
    size_t sp = line.find(' ', start);
    std::string_view f =
        line.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start);
    if (nf == 4)
      return absl::InvalidArgumentError(core::Sprintf("text line %q: more than 4 fields", line));
    fields[nf++] = f;
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  if (nf < 3)
    return absl::InvalidArgumentError(core::Sprintf("text line %q: fewer than 3 fields", line));
  core::Observation o;
  size_t i = 0;
  if (nf == 4) {
    std::string_view h = fields[0];
    auto r = std::from_chars(h.data(), h.data() + h.size(), o.Host);
    if (r.ec != std::errc() || r.ptr != h.data() + h.size()) {
      return absl::InvalidArgumentError(core::Sprintf("text line %q: bad host id %q", line, h));
    }
    i = 1;
  }
  o.Name = std::string(fields[i]);
  if (o.Name.empty())
    return absl::InvalidArgumentError(core::Sprintf("text line %q: empty name", line));
  std::string_view type = fields[i + 2];
  if (type.size() != 1) {
    return absl::InvalidArgumentError(core::Sprintf("text line %q: bad type %q", line, type));
  }
  o.Type = type[0];
  std::string_view v = fields[i + 1];
  bool micro = o.Type == core::kTypeTimeSpan;
  // The suffix comes off before the special values are tested, because an infinite time span is
  // written as "+Infus".
  if (micro) {
    if (v.size() < 2 || v.substr(v.size() - 2) != "us") {
      return absl::InvalidArgumentError(
          core::Sprintf("text line %q: time value %q lacks \"us\"", line, v));
    }
    v.remove_suffix(2);
  }
  if (v == "NaN") {
    o.Value = std::nan("");
  } else if (v == "+Inf" || v == "-Inf") {
    o.Value = v[0] == '+' ? HUGE_VAL : -HUGE_VAL;
  } else {
    // from_chars takes no leading plus, which is why "+Inf" is matched separately above and "+5"
    // is refused.
    auto r = std::from_chars(v.data(), v.data() + v.size(), o.Value);
    if (v.empty() || r.ec != std::errc() || r.ptr != v.data() + v.size()) {
      return absl::InvalidArgumentError(core::Sprintf("text line %q: bad value %q", line, v));
    }
  }
  if (micro) o.Value *= 1000;
  o.Timestamp = ts;
  *out = std::move(o);
  return absl::OkStatus();
}

void DecodeTextDatagram(std::string_view datagram, core::Ts ts, std::vector<core::Observation>* out,
                        std::vector<std::string>* errors) {
  size_t line_no = 0;
  while (!datagram.empty()) {
    ++line_no;
    size_t nl = datagram.find('\n');
    std::string_view line = datagram.substr(0, nl);
    datagram.remove_prefix(nl == std::string_view::npos ? datagram.size() : nl + 1);
    if (line.empty()) continue;
    core::Observation o;
    absl::Status s = DecodeTextLine(line, ts, &o);
    if (s.ok()) {
      out->push_back(std::move(o));
    } else if (errors != nullptr) {
      errors->push_back(core::Sprintf("line %d: %s", line_no, std::string(s.message())));
    }
  }
}

// Judges by the length prefix alone: text passes only if its first two characters, read as a
// number, equal its size. For text that begins with "qu" that takes exactly 29045 bytes.
bool LooksBinary(std::span<const uint8_t> datagram) {
  return datagram.size() >= kRecordHeaderSize && GetU16(datagram.data()) == datagram.size();
}

// Drops the bytes already popped, so the buffer does not grow with the whole stream. This can move
// the storage, so a span from Pop is valid only until the next Append.
void RecordFramer::Append(std::span<const uint8_t> bytes) {
  if (off_ > 0 && off_ == buf_.size()) {
    buf_.clear();
    off_ = 0;
  } else if (off_ > 0) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(off_));
    off_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

RecordFramer::Next RecordFramer::Pop(std::span<const uint8_t>* record) {
  size_t avail = buf_.size() - off_;
  if (avail < 2) return Next::kNeedMore;
  size_t len = GetU16(buf_.data() + off_);
  // off_ stays put here, so later calls keep returning kMalformed whatever is appended: the form
  // has no marker from which to find the next record.
  if (len < kRecordHeaderSize) return Next::kMalformed;
  // A record split over several reads waits here: with 30 of 40 bytes present nothing is consumed,
  // and once the last 10 are appended the next call returns all 40.
  if (avail < len) return Next::kNeedMore;
  *record = std::span<const uint8_t>(buf_.data() + off_, len);
  off_ += len;
  return Next::kRecord;
}

}  // namespace agent::aggregator
