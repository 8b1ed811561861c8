// The two wire encodings of observations towards the aggregator, and their
// decoders (used by the listener tool and the tests).
//
// Text: one line per observation, "[host ]name value type", the value as the
// shortest decimal that reads back exactly, never with an exponent; a "t"
// value (nanoseconds) goes out in microseconds with a "us" suffix.
// Binary: one big-endian record per datagram or stream write: a 16-byte header
// (total length, entry count, host id, time stamp) and entries of value, type,
// name length and name.
// All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "core/telemetry.h"

namespace agent::aggregator {

// Datagram budget of both encodings on packet clients.
inline constexpr size_t kPacketBufferSize = 508;
// Size of one record write on stream clients.
inline constexpr size_t kStreamBufferSize = 7735;
// The text sender's buffer: room for a full datagram plus one more line.
inline constexpr size_t kTextBufferSize = 1016;
inline constexpr size_t kRecordHeaderSize = 16;
inline constexpr size_t kEntryHeaderSize = 10;
// The name length travels in one byte.
inline constexpr size_t kMaxNameLength = 255;

// Appends the shortest decimal text of v that reads back as v, in positional
// notation ("100", "2.5", "0.001"). NaN and infinities become "NaN", "+Inf",
// "-Inf".
void AppendPlainFloat(std::string& out, double v);
std::string PlainFloat(double v);

// Appends one text line (without line feed) to buf and returns it. A type
// letter other than c, d, g or t is a programming error and raises a Fault.
std::string& encodeObservation(const core::Observation& o, std::string& buf);

// What encodeObservationsBinbuf did.
struct Binbuf {
  // Observations consumed from the head of the list; 0 when the list is
  // empty or its first observation alone does not fit.
  size_t n = 0;
  // Entries written. Less than n when names longer than kMaxNameLength were
  // skipped: the one-byte length cannot carry them and a cut name would be
  // counted against the wrong metric.
  size_t entries = 0;
  // Bytes of the record at the start of the buffer; 0 when nothing was written.
  size_t length = 0;
};

// Encodes as many observations from the head of `obs` as fit in one record
// within buf (its size is the capacity, at most 65535 is used).
Binbuf encodeObservationsBinbuf(std::span<const core::Observation> obs, std::span<uint8_t> buf);

// The same for specimens of one sample with its host and time stamp: the
// senders' path, which encodes straight from the sample without copying
// names into observations.
Binbuf EncodeSpecimensBinbuf(uint64_t host, core::Ts ts,
                             std::span<const core::Specimen* const> specimens,
                             std::span<uint8_t> buf);

// Byte size of the entry an observation takes in a binary record.
inline size_t BinaryEntrySize(const core::Observation& o) {
  return kEntryHeaderSize + o.Name.size();
}

// --- decoding -------------------------------------------------------------

// Decodes one complete binary record (exactly `record.size()` bytes) and
// appends its observations to out. On error nothing is appended and the
// status says what was wrong and at which byte offset.
absl::Status DecodeBinaryRecord(std::span<const uint8_t> record,
                                std::vector<core::Observation>* out);

// Decodes one text line (no line feed). The text form has no time stamp: the
// caller gives the one to use.
absl::Status DecodeTextLine(std::string_view line, core::Ts ts, core::Observation* out);

// Decodes a text datagram: every non-empty line. Bad lines are skipped and
// described in errors (with their line number); the good ones are kept.
void DecodeTextDatagram(std::string_view datagram, core::Ts ts, std::vector<core::Observation>* out,
                        std::vector<std::string>* errors);

// True when a datagram is a binary record: its leading length equals its size.
// Text datagrams start with two printable bytes (>= 0x2020 = 8224), more than
// any datagram the senders build.
bool LooksBinary(std::span<const uint8_t> datagram);

// Cuts a byte stream into binary records by their leading length. Holds at
// most one record plus the bytes of one Append.
class RecordFramer {
 public:
  enum class Next { kRecord, kNeedMore, kMalformed };

  void Append(std::span<const uint8_t> bytes);
  // kRecord: *record views the next whole record, valid until the next call.
  // kMalformed: the leading length is below the header size; the stream cannot
  // be re-synchronised and the caller should drop the connection.
  Next Pop(std::span<const uint8_t>* record);
  size_t Buffered() const { return buf_.size() - off_; }

 private:
  std::vector<uint8_t> buf_;
  size_t off_ = 0;
};

}  // namespace agent::aggregator
