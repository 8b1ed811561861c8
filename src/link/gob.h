// The typed record stream of the companion link, in Go's encoding/gob wire
// format, so that a companion written in Go reads and writes it with no
// adapter.
//
// A stream is a sequence of messages: an unsigned byte count, a signed type
// id and the data. A negative id -n defines type n (sent once per stream,
// before its first value); a positive id is a value of that type. Records are
// their non-zero fields, each preceded by the difference of its field number
// to the previous one, and a closing 0.
//
// SampleEncoder writes QuerySample records exactly as Go's encoder does for
// the companion's declaration of the same record (type ids, definitions and
// their order included), so the two outputs can be compared byte for byte.
//
// DataDecoder reads MetricAgentData records from whatever well-formed stream
// a peer sends: it keeps the peer's type definitions, matches record fields
// by name and skips fields and values it does not know. Everything it keeps
// is bounded (message size, number and size of definitions, nesting depth),
// and a length field never makes it reserve memory for bytes that have not
// arrived. Bad input gives an error naming what was wrong; the stream is then
// unusable and the connection must be restarted.
//
// Neither class logs or locks: one instance belongs to one connection's task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "link/records.h"

namespace agent::link::gob {

// --- Primitive encodings --------------------------------------------------

void AppendUint(std::string* out, uint64_t v);
void AppendInt(std::string* out, int64_t v);
void AppendFloat(std::string* out, double v);
void AppendBytes(std::string* out, std::string_view b);

// --- Limits on what a peer can make the decoder hold ------------------------

// Largest message accepted. The companion's records are a name and a value;
// a megabyte leaves plenty of room for long values.
inline constexpr size_t kMaxMessageBytes = 1 << 20;
// Type definitions kept per stream, and the bytes their names may take.
inline constexpr size_t kMaxTypes = 256;
inline constexpr size_t kMaxTypeNameBytes = 64 << 10;
// Nesting of records, lists and maps inside one value.
inline constexpr int kMaxDepth = 32;

// The first id a sender numbers its own types with.
inline constexpr int64_t kFirstUserId = 65;

// --- Encoder ---------------------------------------------------------------

// Appends the messages of one QuerySample stream. The type definitions go
// out before the first sample; Reset() starts a new stream (a new
// connection).
class SampleEncoder {
 public:
  // Appends the definitions (first time) and the value message of `s`.
  void Encode(const QuerySample& s, std::string* out);
  void Reset() { defined_ = false; }

 private:
  void AppendDefinitions(std::string* out);
  void Message(std::string* out);  // moves body_ out as one counted message

  bool defined_ = false;
  std::string body_;
};

// --- Decoder ---------------------------------------------------------------

// A peer's type definition (a "wire type").
struct WireType {
  enum Kind : uint8_t { kStruct, kSlice, kArray, kMap, kOpaque };
  Kind kind = kStruct;
  std::string name;
  int64_t elem = 0;  // slice/array/map element
  int64_t key = 0;   // map key
  int64_t len = 0;   // array length
  struct Field {
    std::string name;
    int64_t id = 0;
  };
  std::vector<Field> fields;  // struct
};

// Reads up to n bytes into buf: the count, 0 at end of input, or an error.
using ReadFn = std::function<absl::StatusOr<size_t>(char* buf, size_t n)>;

class DataDecoder {
 public:
  // `read` is called for more bytes, at most kReadChunk at a time.
  explicit DataDecoder(ReadFn read);

  // The next record. At a clean end of input between messages the status is
  // OutOfRange("EOF"); any other error means the stream is broken.
  absl::StatusOr<MetricAgentData> Next();

  // Decodes one message body (what follows the byte count); *got tells
  // whether it was a record (in *out) or a definition. For the fuzz target
  // and tests; Next() uses it.
  absl::Status Message(std::string_view body, MetricAgentData* out, bool* got);

  size_t types() const { return types_.size(); }

  static constexpr size_t kReadChunk = 4096;

 private:
  absl::Status ReadMessage(std::string* body);
  absl::Status Fill();
  absl::Status DefineType(int64_t id, std::string_view* in);

  ReadFn read_;
  std::unique_ptr<char[]> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  std::string body_;
  std::string body2_;       // a value's continuation message
  bool streaming_ = false;  // Message() called by Next(): may read on
  bool in_second_ = false;  // which buffer the value is being read from
  std::map<int64_t, WireType> types_;
  size_t type_name_bytes_ = 0;
};

}  // namespace agent::link::gob
