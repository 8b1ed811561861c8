/*
 * Turns query samples into length-prefixed gob messages and turns a peer's message stream back
 * into MetricAgentData records. On the way out, each message is built in one scratch buffer
 * because its byte count must precede it, and the type definitions go ahead of the first sample.
 * On the way in, Next() fills a body from the read callback and hands it to Message(), which
 * either stores a definition or decodes a record against the definitions stored so far. Unknown
 * fields are walked by a skipper that can add definitions and pull in further messages in the
 * middle of a value, so it shares the type table and two alternating body buffers with the
 * decoder.
 */
#include "link/gob.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "core/format.h"

namespace agent::link::gob {

// --- Primitive encodings --------------------------------------------------

void AppendUint(std::string* out, uint64_t v) {
  // Values up to 127 are their own single byte. First bytes from 0x80 up are thereby free to
  // announce a length.
  if (v < 0x80) {
    out->push_back(static_cast<char>(v));
    return;
  }
  char be[8];
  int n = 0;
  // Counts the significant bytes, so 256 gives n = 2 and is written as FE 01 00: the negated
  // count, then the value with its high byte first.
  for (uint64_t x = v; x != 0; x >>= 8) ++n;
  for (int i = 0; i < n; ++i) be[i] = static_cast<char>(v >> (8 * (n - 1 - i)));
  out->push_back(static_cast<char>(-n));  // 0xFF for one byte ... 0xF8 for eight
  out->append(be, static_cast<size_t>(n));
}

void AppendInt(std::string* out, int64_t v) {
  // The sign goes into the low bit and negative values are complemented, so small magnitudes stay
  // short either way: 65 becomes 130 and -65 becomes 129. Complementing instead of negating also
  // keeps INT64_MIN free of overflow.
  uint64_t u = v < 0 ? (~static_cast<uint64_t>(v) << 1) | 1 : static_cast<uint64_t>(v) << 1;
  AppendUint(out, u);
}

// For example 1.0 has the bits 0x3FF0000000000000, which reversed are 0xF03F, so it takes three
// bytes: FE F0 3F.
void AppendFloat(std::string* out, double v) {
  // The bit pattern with its bytes reversed, so that the exponent (the part
  // common values share) sits in the low bytes and the zero tail drops off.
  AppendUint(out, __builtin_bswap64(std::bit_cast<uint64_t>(v)));
}

// An empty text still writes its count, a single 0 byte. Map entries depend on this, while record
// fields drop empty texts before getting here.
void AppendBytes(std::string* out, std::string_view b) {
  AppendUint(out, b.size());
  out->append(b);
}

namespace {

// Built-in type ids.
enum : int64_t {
  kBool = 1,
  kInt = 2,
  kUint = 3,
  kFloat = 4,
  kByteList = 5,
  kString = 6,
  kComplex = 7,
  kInterface = 8,
};

// The sender's own ids, numbered as Go numbers them for the companion's
// declaration: the sample first, then its field types as they are met, a
// list's element before the list.
enum : int64_t {
  // These ids go out negated in front of their definitions and plain wherever a field, list or map
  // refers to them, so both uses must change together.
  kSampleId = 65,
  kRuleResultId = 66,
  kRuleListId = 67,
  kExplainErrorId = 68,
  kInternalMapId = 69,
};

// Writes one record's fields with their number differences.
class Fields {
 public:
  // The string is borrowed, and several writers may append to the same one. Each nested record
  // needs its own instance because field numbering starts afresh in each record.
  explicit Fields(std::string* out) : out_(out) {}
  void Next(int field) {
    // Starting from -1 makes field 0 a difference of 1, which leaves 0 free as the end mark.
    // Fields must be written in rising order: a step back would wrap to a huge unsigned
    // difference.
    AppendUint(out_, static_cast<uint64_t>(field - last_));
    last_ = field;
  }
  void Uint(int f, uint64_t v) {
    // The comma keeps number and value under the one condition. A skipped field leaves last_
    // alone, so the next difference spans the gap: with fields 0 and 5 set, the differences are 1
    // and 5.
    if (v != 0) Next(f), AppendUint(out_, v);
  }
  void Int(int f, int64_t v) {
    if (v != 0) Next(f), AppendInt(out_, v);
  }
  void Float(int f, double v) {
    // Negative zero compares equal to 0 and is left out; NaN compares unequal to everything and is
    // written.
    if (v != 0) Next(f), AppendFloat(out_, v);
  }
  void Bool(int f, bool v) {
    if (v) Next(f), AppendUint(out_, 1);
  }
  void Bytes(int f, std::string_view v) {
    if (!v.empty()) Next(f), AppendBytes(out_, v);
  }
  // Must be called exactly once, after the last field. Even a record with no fields set therefore
  // occupies one byte.
  void End() { out_->push_back(0); }

 private:
  std::string* out_;
  int last_ = -1;
};

// The common part (name, id) of a definition.
void AppendCommon(std::string* out, std::string_view name, int64_t id) {
  // Has its own writer and its own closing 0, so the caller's field numbering is not disturbed.
  Fields c(out);
  c.Bytes(0, name);
  c.Int(1, id);
  c.End();
}

struct FieldDef {
  const char* name;
  int64_t id;
};

// A type description holding a record description.
void AppendStructDef(std::string* out, std::string_view name, int64_t id,
                     std::initializer_list<FieldDef> fields) {
  // The negative id marks the message as a definition: id 65 is sent as -65, which encodes to FF
  // 81.
  AppendInt(out, -id);
  Fields wire(out);
  // The difference from -1 is 3, and DefineType() subtracts 1 from it to arrive at its record
  // case.
  wire.Next(2);  // record description
  Fields st(out);
  st.Next(0);
  AppendCommon(out, name, id);
  // Next() is used directly here because the value that follows is a list, a count and then the
  // elements, for which the writer has no helper.
  st.Next(1);
  AppendUint(out, fields.size());
  for (const FieldDef& f : fields) {
    // A fresh writer per element. The field Query of type kUint comes out as 01 05, the five
    // letters, 01 06 and 00, where 06 is the signed encoding of id 3.
    Fields fd(out);
    fd.Bytes(0, f.name);
    fd.Int(1, f.id);
    fd.End();
  }
  // Two closing zeros are due, the inner one for the record description and the outer one for the
  // type description around it. DefineType() checks for both.
  st.End();
  wire.End();
}

// A result with both texts empty is still written as a lone 0, so the number of elements agrees
// with the count sent before them.
void AppendRuleResult(std::string* out, const RuleResult& r) {
  Fields f(out);
  f.Bytes(0, r.Id);
  f.Bytes(1, r.Message);
  f.End();
}

void AppendExplainError(std::string* out, const ExplainError& e) {
  Fields f(out);
  // The code is signed and goes through the signed encoding, matching the kInt announced for it in
  // the definition. The field numbers here must follow the order of names in that definition.
  f.Int(0, e.Code);
  f.Bytes(1, e.CodeStr);
  f.Bytes(2, e.Message);
  f.End();
}

}  // namespace

// --- Encoder ---------------------------------------------------------------

void SampleEncoder::Message(std::string* out) {
  // The count covers the type id and the data but not itself. Clearing the body afterwards lets
  // the next message start from an empty buffer.
  AppendUint(out, body_.size());
  out->append(body_);
  body_.clear();
}

void SampleEncoder::AppendDefinitions(std::string* out) {
  // Each definition below is sent as a message of its own, because a reader like
  // DataDecoder::Message() refuses bytes left over after a definition. The names and their order
  // fix the field numbers that Encode() uses, so the two must be edited together.
  body_.clear();
  AppendStructDef(&body_, "QuerySample", kSampleId,
                  {{"Query", kUint},
                   {"Database", kString},
                   {"User", kString},
                   {"Origin", kString},
                   {"ApplicationName", kString},
                   {"Host", kUint},
                   {"Ts", kUint},
                   {"Latency", kFloat},
                   {"Text", kByteList},
                   {"Truncated", kBool},
                   {"SampleError", kString},
                   {"SampleWarnings", kUint},
                   {"Plan", kInterface},
                   {"FailedRules", kRuleListId},
                   {"ExplainError", kExplainErrorId},
                   {"ConnectionId", kString},
                   {"Internal", kInternalMapId},
                   {"TextEmptyReason", kString}});
  Message(out);

  // The list of RuleResult: a type description holding a list description.
  AppendInt(&body_, -kRuleListId);
  {
    Fields wire(&body_);
    // A difference of 2 selects the list form in the decoder's numbering.
    wire.Next(1);
    Fields sl(&body_);
    sl.Next(0);
    AppendCommon(&body_, "[]common.RuleResult", kRuleListId);
    // Refers to id 66 before that type is defined; its definition follows in the next message.
    // Readers have to accept such forward references.
    sl.Int(1, kRuleResultId);
    sl.End();
    wire.End();
  }
  Message(out);

  AppendStructDef(&body_, "RuleResult", kRuleResultId, {{"Id", kString}, {"Message", kString}});
  Message(out);
  AppendStructDef(&body_, "ExplainError", kExplainErrorId,
                  {{"Code", kInt}, {"CodeStr", kString}, {"Message", kString}});
  Message(out);

  // The map from string to bytes: a type description holding a map description.
  AppendInt(&body_, -kInternalMapId);
  {
    Fields wire(&body_);
    // A difference of 4 selects the map form, whose field 1 is the key type and field 2 the
    // element type.
    wire.Next(3);
    Fields mp(&body_);
    mp.Next(0);
    AppendCommon(&body_, "map[string][]uint8", kInternalMapId);
    mp.Int(1, kString);
    mp.Int(2, kByteList);
    mp.End();
    wire.End();
  }
  Message(out);
  // Set once the definitions are in the output, so later samples on this stream carry values alone
  // until Reset() is called.
  defined_ = true;
}

// Appends to the output without clearing it, so several samples can be gathered in one string. A
// sample with nothing set still yields a message, after any definitions: 03 FF 82 00.
void SampleEncoder::Encode(const QuerySample& s, std::string* out) {
  if (!defined_) AppendDefinitions(out);
  body_.clear();
  AppendInt(&body_, kSampleId);
  Fields f(&body_);
  f.Uint(0, s.Query);
  f.Bytes(1, s.Database);
  f.Bytes(2, s.User);
  f.Bytes(3, s.Origin);
  f.Bytes(4, s.ApplicationName);
  f.Uint(5, s.Host);
  f.Uint(6, s.Ts);
  f.Float(7, s.Latency);
  f.Bytes(8, s.Text);
  f.Bool(9, s.Truncated);
  f.Bytes(10, s.SampleError);
  f.Uint(11, s.SampleWarnings);
  // 12, the plan, is never set.
  if (!s.FailedRules.empty()) {
    // The nested results are written to the same body through writers of their own, so this writer
    // still stands at 13 and the following field is numbered relative to that.
    f.Next(13);
    AppendUint(&body_, s.FailedRules.size());
    for (const RuleResult& r : s.FailedRules) AppendRuleResult(&body_, r);
  }
  if (s.Explain) {
    // Presence alone decides: an error whose members are all empty is still sent, as its field
    // number and a closing 0.
    f.Next(14);
    AppendExplainError(&body_, *s.Explain);
  }
  f.Bytes(15, s.ConnectionId);
  if (!s.Internal.empty()) {
    f.Next(16);
    AppendUint(&body_, s.Internal.size());
    for (const auto& [k, v] : s.Internal) {
      AppendBytes(&body_, k);  // map entries are sent whole, empty values too
      AppendBytes(&body_, v);
    }
  }
  f.Bytes(17, s.TextEmptyReason);
  f.End();
  Message(out);
}

// --- Decoder ---------------------------------------------------------------

namespace {

// The DataLoss code keeps malformed input apart from the OutOfRange status by which ReadMessage()
// reports a clean end.
absl::Status Bad(std::string_view what) {
  return absl::DataLossError(core::Sprintf("gob: %s", what));
}

// Reads primitives from the front of a message body.
class In {
 public:
  // Holds a view, not a copy. The body it was made from, and any text taken out of it, must not be
  // overwritten while still in use.
  explicit In(std::string_view b) : b_(b) {}
  size_t left() const { return b_.size(); }
  std::string_view rest() const { return b_; }

  bool Uint(uint64_t* v) {
    if (b_.empty()) return false;
    auto c = static_cast<uint8_t>(b_[0]);
    if (c < 0x80) {
      *v = c;
      b_.remove_prefix(1);
      return true;
    }
    // Recovers the byte count from its negated form: FE gives 2. The byte 80 gives 128, which the
    // next check refuses along with all other counts above eight.
    size_t n = static_cast<uint8_t>(-static_cast<int8_t>(c));
    if (n > 8 || b_.size() < 1 + n) return false;
    uint64_t x = 0;
    for (size_t i = 1; i <= n; ++i) x = (x << 8) | static_cast<uint8_t>(b_[i]);
    *v = x;
    b_.remove_prefix(1 + n);
    return true;
  }
  bool Int(int64_t* v) {
    uint64_t u;
    // Undoes AppendInt(): 129 has its low bit set, 129 >> 1 is 64, and the complement of 64 is
    // -65.
    if (!Uint(&u)) return false;
    *v = (u & 1) != 0 ? static_cast<int64_t>(~(u >> 1)) : static_cast<int64_t>(u >> 1);
    return true;
  }
  // A length that must fit in what is left.
  bool Len(size_t* n) {
    uint64_t u;
    // The comparison is made on the full 64 bits before narrowing, so an oversized length cannot
    // shrink into an acceptable one.
    if (!Uint(&u) || u > b_.size()) return false;
    *n = static_cast<size_t>(u);
    return true;
  }
  bool Bytes(std::string_view* s) {
    size_t n;
    if (!Len(&n)) return false;
    *s = b_.substr(0, n);
    b_.remove_prefix(n);
    return true;
  }
  bool Skip(size_t n) {
    if (n > b_.size()) return false;
    b_.remove_prefix(n);
    return true;
  }

 private:
  std::string_view b_;
};

absl::Status Truncated(std::string_view where) {
  return Bad(core::Sprintf("truncated or bad number in %s", where));
}

// Used for error texts. It accepts ids that were never defined, giving for example "type 70".
std::string TypeName(const std::map<int64_t, WireType>& types, int64_t id) {
  switch (id) {
    case kBool:
      return "bool";
    case kInt:
      return "int";
    case kUint:
      return "uint";
    case kFloat:
      return "float";
    case kByteList:
      return "bytes";
    case kString:
      return "string";
    case kComplex:
      return "complex";
    case kInterface:
      return "interface";
    default:
      break;
  }
  auto it = types.find(id);
  if (it == types.end()) return core::Sprintf("type %d", id);
  return core::Sprintf("%s (type %d)", it->second.name.empty() ? "unnamed" : it->second.name, id);
}

// Skips one value of type `id`.
class Skipper {
 public:
  using DefineFn = std::function<absl::Status(int64_t id, std::string_view* body)>;
  using MoreFn = std::function<absl::StatusOr<std::string_view>()>;
  Skipper(const std::map<int64_t, WireType>& types, DefineFn define, MoreFn more)
      : types_(types), define_(std::move(define)), more_(std::move(more)) {}

  absl::Status Value(int64_t id, In* in, int depth) {
    // A definition may refer to itself, directly or through others, so the recursion depth is set
    // by the input and has to be bounded here.
    if (depth > kMaxDepth) return Bad(core::Sprintf("values nested deeper than %d", kMaxDepth));
    uint64_t u;
    switch (id) {
      case kBool:
      case kInt:
      case kUint:
      case kFloat:
        // These types share one encoding, so reading an unsigned number steps over any of them.
        // The value itself is not examined.
        if (!in->Uint(&u)) return Truncated("a number");
        return absl::OkStatus();
      case kComplex:
        if (!in->Uint(&u) || !in->Uint(&u)) return Truncated("a complex number");
        return absl::OkStatus();
      case kByteList:
      case kString: {
        std::string_view s;
        if (!in->Bytes(&s)) return Truncated("a text");
        return absl::OkStatus();
      }
      case kInterface:
        return Interface(in);
      default:
        break;
    }
    auto it = types_.find(id);
    // Type ids inside definitions are not checked when they are stored, so an id that was never
    // defined comes to light here, when a value needs it.
    if (it == types_.end()) return Bad(core::Sprintf("unknown type id %d", id));
    const WireType& t = it->second;
    switch (t.kind) {
      case WireType::kStruct:
        return Struct(t, in, depth);
      case WireType::kSlice:
      case WireType::kArray: {
        size_t n;  // every element takes at least one byte
        if (!in->Len(&n)) return Truncated("a list count");
        for (size_t i = 0; i < n; ++i) {
          if (absl::Status s = Value(t.elem, in, depth + 1); !s.ok()) return s;
        }
        return absl::OkStatus();
      }
      case WireType::kMap: {
        size_t n;
        // An entry takes at least two bytes, so this bound is loose, but a count that is too high
        // ends with an error as soon as the bytes run out.
        if (!in->Len(&n)) return Truncated("a map count");
        for (size_t i = 0; i < n; ++i) {
          if (absl::Status s = Value(t.key, in, depth + 1); !s.ok()) return s;
          if (absl::Status s = Value(t.elem, in, depth + 1); !s.ok()) return s;
        }
        return absl::OkStatus();
      }
      case WireType::kOpaque: {
        std::string_view s;
        // The value's inner format is unknown, but it carries a byte count, which is enough to
        // step over it.
        if (!in->Bytes(&s)) return Truncated("an encoded value");
        return absl::OkStatus();
      }
    }
    return Bad("bad type kind");
  }

  absl::Status Struct(const WireType& t, In* in, int depth) {
    int64_t field = -1;
    for (;;) {
      uint64_t delta;
      if (!in->Uint(&delta)) return Truncated("a record");
      if (delta == 0) return absl::OkStatus();
      // The first test keeps the conversion to signed from overflowing; the second bounds the
      // resulting index. With three fields and the reader at field 1, a difference of 1 reaches
      // field 2 and a difference of 2 is refused.
      if (delta > t.fields.size() ||
          field + static_cast<int64_t>(delta) >= static_cast<int64_t>(t.fields.size())) {
        return Bad(core::Sprintf("field number past the %d fields of %s", t.fields.size(), t.name));
      }
      field += static_cast<int64_t>(delta);
      const WireType::Field& f = t.fields[static_cast<size_t>(field)];
      if (absl::Status s = Value(f.id, in, depth + 1); !s.ok()) return s;
    }
  }

 private:
  // A name (empty for no value), the definitions of types first met here,
  // then the concrete type's id and the value with its byte count. Go's
  // encoder sends everything up to a definition as a message of its own, so
  // at the top level the value goes on in the next message; nested deeper,
  // a definition is followed by a number the reader skips.
  absl::Status Interface(In* in) {
    std::string_view name;
    if (!in->Bytes(&name)) return Truncated("an interface value");
    if (name.empty()) return absl::OkStatus();
    int64_t id;
    for (;;) {
      // INT64_MIN is refused because it has no positive counterpart and the id is negated below.
      if (!in->Int(&id) || id == INT64_MIN) return Truncated("an interface value");
      if (id >= 0) break;
      std::string_view rest = in->rest();
      if (absl::Status s = define_(-id, &rest); !s.ok()) return s;
      if (rest.empty()) {
        // The caller's reader is replaced by one over the new body, so once this value is done the
        // enclosing record is also read on from there.
        absl::StatusOr<std::string_view> next = more_();
        if (!next.ok()) return next.status();
        *in = In(*next);
        continue;
      }
      In after(rest);
      uint64_t skip;
      if (!after.Uint(&skip)) return Truncated("an interface value");
      *in = after;
    }
    size_t n;
    // The concrete type's id is not looked up; the byte count alone is enough to pass the value.
    if (!in->Len(&n) || !in->Skip(n)) return Truncated("an interface value");
    return absl::OkStatus();
  }

  // A reference, because definitions met inside a value must be visible at once. Inserting into a
  // std::map leaves existing entries in place, so references to a type held further up the
  // recursion stay valid.
  const std::map<int64_t, WireType>& types_;
  DefineFn define_;
  MoreFn more_;
};

// Reads the common part (name, id) of a definition.
absl::Status ReadCommon(In* in, WireType* t, int64_t* own_id) {
  int64_t field = -1;
  for (;;) {
    uint64_t d;
    if (!in->Uint(&d)) return Truncated("a type definition");
    if (d == 0) return absl::OkStatus();
    // Capping the difference at 100 rules out overflow in the sum without changing the outcome,
    // since field numbers above 1 are refused anyway.
    field += static_cast<int64_t>(std::min<uint64_t>(d, 100));
    if (field == 0) {
      std::string_view s;
      if (!in->Bytes(&s)) return Truncated("a type name");
      t->name = std::string(s);
    } else if (field == 1) {
      if (!in->Int(own_id)) return Truncated("a type definition");
    } else {
      return Bad("unknown field in a type definition");
    }
  }
}

}  // namespace

DataDecoder::DataDecoder(ReadFn read)
    : read_(std::move(read)), buf_(std::make_unique<char[]>(kReadChunk)) {}

// On success the view is moved past the definition and the type is stored. On failure neither
// happens, and the caller has to give up the stream.
absl::Status DataDecoder::DefineType(int64_t id, std::string_view* body) {
  if (id < kFirstUserId) return Bad(core::Sprintf("definition of reserved type id %d", id));
  if (types_.count(id) != 0) return Bad(core::Sprintf("duplicate definition of type %d", id));
  if (types_.size() >= kMaxTypes) {
    return Bad(core::Sprintf("more than %d type definitions in one stream", kMaxTypes));
  }
  In in(*body);
  WireType t;
  int64_t own_id = 0;
  uint64_t d;
  if (!in.Uint(&d)) return Truncated("a type definition");
  // The form is chosen by the field number of the one description present: a difference of 3 gives
  // 2, a record. A difference of 0 gives -1 and ends in the default case.
  const int64_t kind = static_cast<int64_t>(d) - 1;
  // Each description starts with its common part (field 0).
  auto common = [&]() -> absl::Status {
    if (!in.Uint(&d) || d != 1) return Bad("type definition without its common part");
    return ReadCommon(&in, &t, &own_id);
  };
  // Reads the rest of a description: type ids in fields 1.. (and the array
  // length), up to its closing 0.
  auto ids = [&](int64_t* f1, int64_t* f2) -> absl::Status {
    // Starts at 0, not -1, because common() has already consumed field 0.
    int64_t field = 0;
    for (;;) {
      if (!in.Uint(&d)) return Truncated("a type definition");
      if (d == 0) return absl::OkStatus();
      field += static_cast<int64_t>(std::min<uint64_t>(d, 100));
      // A null target means the form has no such field, so a list description that carries a field
      // 2 is refused.
      int64_t* dst = field == 1 ? f1 : field == 2 ? f2 : nullptr;
      if (dst == nullptr) return Bad("unknown field in a type definition");
      if (!in.Int(dst)) return Truncated("a type definition");
    }
  };
  absl::Status s;
  switch (kind) {
    case 0:  // array: elem, len
      t.kind = WireType::kArray;
      if (s = common(); s.ok()) s = ids(&t.elem, &t.len);
      if (s.ok() && t.len < 0) s = Bad("negative array length");
      break;
    case 1:  // list: elem
      t.kind = WireType::kSlice;
      if (s = common(); s.ok()) s = ids(&t.elem, nullptr);
      break;
    case 2: {  // record: list of fields
      t.kind = WireType::kStruct;
      if (s = common(); !s.ok()) break;
      if (!in.Uint(&d)) {
        s = Truncated("a record definition");
        break;
      }
      if (d == 0) break;  // a record with no fields
      if (d != 1) {
        s = Bad("unknown field in a record definition");
        break;
      }
      size_t n;  // each field description takes at least one byte
      // The fields are appended as they are parsed, with nothing reserved from the count.
      if (!in.Len(&n)) {
        s = Truncated("a record definition");
        break;
      }
      // The breaks inside leave the inner loop alone; the test of s is what stops this one after a
      // bad field.
      for (size_t i = 0; i < n && s.ok(); ++i) {
        WireType::Field f;
        int64_t field = -1;
        for (;;) {
          if (!in.Uint(&d)) {
            s = Truncated("a field definition");
            break;
          }
          if (d == 0) break;
          field += static_cast<int64_t>(std::min<uint64_t>(d, 100));
          std::string_view name;
          if (field == 0 && in.Bytes(&name)) {
            // The reads happen in the conditions, so a failed read falls through to the error
            // branch. The empty branch below has already stored the type id in its condition.
            f.name = std::string(name);
          } else if (field == 1 && in.Int(&f.id)) {
          } else {
            s = Bad("bad field definition");
            break;
          }
        }
        // A running total over the whole stream, checked after each field so that a single large
        // definition is stopped partway.
        type_name_bytes_ += f.name.size();
        if (type_name_bytes_ > kMaxTypeNameBytes) {
          s = Bad(core::Sprintf("type definitions over %d bytes of names", kMaxTypeNameBytes));
        }
        t.fields.push_back(std::move(f));
      }
      if (s.ok() && (!in.Uint(&d) || d != 0)) s = Bad("bad end of a record definition");
      break;
    }
    case 3:  // map: key, elem
      t.kind = WireType::kMap;
      if (s = common(); s.ok()) s = ids(&t.key, &t.elem);
      break;
    case 4:  // the three forms of a value that encodes itself
    case 5:
    case 6:
      t.kind = WireType::kOpaque;
      if (s = common(); s.ok()) {
        if (!in.Uint(&d) || d != 0) s = Bad("bad end of a type definition");
      }
      break;
    default:
      s = Bad(core::Sprintf("unknown kind %d of type definition", kind));
      break;
  }
  if (!s.ok()) return s;
  // Closes the outer type description. The forms handled above have already consumed the closing 0
  // of their own inner description.
  if (!in.Uint(&d) || d != 0) return Bad("bad end of a type definition");
  // A definition may leave its own id out, which reads as 0 and is accepted.
  if (own_id != 0 && own_id != id) {
    return Bad(core::Sprintf("definition of type %d names itself %d", id, own_id));
  }
  type_name_bytes_ += t.name.size();
  if (type_name_bytes_ > kMaxTypeNameBytes) {
    return Bad(core::Sprintf("type definitions over %d bytes of names", kMaxTypeNameBytes));
  }
  *body = in.rest();
  types_.emplace(id, std::move(t));
  return absl::OkStatus();
}

// The output is written just before the successful return for a record, so a definition or an
// error leaves it as it was.
absl::Status DataDecoder::Message(std::string_view body, MetricAgentData* out, bool* got) {
  *got = false;
  In in(body);
  int64_t id;
  if (!in.Int(&id)) return Truncated("a message's type id");
  if (id == 0) return Bad("type id 0");
  if (id < 0) {
    if (id == INT64_MIN) return Bad("bad type id");
    std::string_view rest = in.rest();
    if (absl::Status s = DefineType(-id, &rest); !s.ok()) return s;
    // At the top level a definition must fill its message. Inside an interface value more data may
    // follow it, which is why DefineType() hands back the rest instead of checking this itself.
    if (!rest.empty()) {
      return Bad(core::Sprintf("%d bytes left over after a type definition", rest.size()));
    }
    return absl::OkStatus();
  }
  auto it = types_.find(id);
  if (it == types_.end() || it->second.kind != WireType::kStruct) {
    // Separates a user type that was never defined from a known type that is not a record, so that
    // the error names the right cause.
    if (id >= kFirstUserId && it == types_.end()) {
      return Bad(core::Sprintf("value of undefined type %d", id));
    }
    return Bad(core::Sprintf("stream of %s, not of MetricAgentData records", TypeName(types_, id)));
  }
  const WireType& t = it->second;
  // Match the peer's fields to ours by name, and check their types.
  bool matched = t.fields.empty();
  MetricAgentData d;
  Skipper skip(
      types_, [this](int64_t tid, std::string_view* b) { return DefineType(tid, b); },
      [this]() -> absl::StatusOr<std::string_view> {
        // The body in use may still be read from: take the other buffer.
        std::string* next = in_second_ ? &body_ : &body2_;
        // Without Next() there is no current position in a stream to continue from, so a body
        // passed in directly must be self-contained.
        if (!streaming_) return Bad("value continues past its message");
        if (absl::Status st = ReadMessage(next); !st.ok()) {
          // An end of input here falls inside a value. Passing OutOfRange on would make the caller
          // of Next() take it for a clean end.
          return absl::IsOutOfRange(st) ? Bad("unexpected EOF in a value") : st;
        }
        // Switched after a successful read, so the next continuation goes into the buffer that is
        // no longer being read.
        in_second_ = !in_second_;
        return std::string_view(*next);
      });
  int64_t field = -1;
  for (;;) {
    uint64_t delta;
    if (!in.Uint(&delta)) return Truncated("a MetricAgentData record");
    if (delta == 0) break;
    if (delta > t.fields.size() ||
        field + static_cast<int64_t>(delta) >= static_cast<int64_t>(t.fields.size())) {
      return Bad(core::Sprintf("field number past the %d fields of %s", t.fields.size(), t.name));
    }
    field += static_cast<int64_t>(delta);
    const WireType::Field& f = t.fields[static_cast<size_t>(field)];
    std::string_view s;
    if (f.name == "Type") {
      if (f.id != kUint) {
        return Bad(core::Sprintf("field Type is %s, want uint", TypeName(types_, f.id)));
      }
      uint64_t v;
      if (!in.Uint(&v)) return Truncated("field Type");
      // The value is checked before it is narrowed to a byte; otherwise 256 would arrive as 0.
      if (v > 0xFF) return Bad(core::Sprintf("value %d of field Type out of range", v));
      d.Type = static_cast<uint8_t>(v);
    } else if (f.name == "Name" || f.name == "Value") {
      if (f.id != kString) {
        return Bad(core::Sprintf("field %s is %s, want string", f.name, TypeName(types_, f.id)));
      }
      if (!in.Bytes(&s)) return Truncated("a text field");
      (f.name == "Name" ? d.Name : d.Value) = std::string(s);
    } else if (absl::Status st = skip.Value(f.id, &in, 1); !st.ok()) {
      return st;
    }
  }
  // Looks at the definition and not at the fields received, because zero fields are not sent: a
  // record with every field empty is still accepted if its type has at least one of these names.
  for (const WireType::Field& f : t.fields) {
    if (f.name == "Type" || f.name == "Name" || f.name == "Value") matched = true;
  }
  if (!matched) {
    return Bad(core::Sprintf("stream of %s, not of MetricAgentData records (no field matches)",
                             TypeName(types_, id)));
  }
  if (in.left() != 0) return Bad(core::Sprintf("%d bytes left over after a record", in.left()));
  *out = std::move(d);
  *got = true;
  return absl::OkStatus();
}

absl::Status DataDecoder::Fill() {
  // Discards the buffer's contents, so it may be called only when every buffered byte has been
  // consumed, as both callers check.
  pos_ = end_ = 0;
  absl::StatusOr<size_t> n = read_(buf_.get(), kReadChunk);
  if (!n.ok()) return n.status();
  if (*n == 0) eof_ = true;
  // Keeps end_ within the buffer should the callback report more bytes than it was asked for.
  end_ = std::min(*n, kReadChunk);
  return absl::OkStatus();
}

absl::Status DataDecoder::ReadMessage(std::string* body) {
  // The count: one byte, or a length byte and up to eight more.
  uint8_t head[9];
  size_t have = 0;
  size_t need = 1;
  // The target grows once the first byte is known: FE raises it to 3, and with 01 00 the count is
  // 256. The number may be split across reads, so bytes are taken one at a time.
  while (have < need) {
    if (pos_ == end_) {
      if (eof_) break;
      if (absl::Status s = Fill(); !s.ok()) return s;
      continue;
    }
    head[have++] = static_cast<uint8_t>(buf_[pos_++]);
    if (have == 1 && head[0] >= 0x80) {
      need = 1 + static_cast<uint8_t>(-static_cast<int8_t>(head[0]));
      // Must come before further bytes are stored, since the array holds nine.
      if (need > 9) return Bad("bad message length");
    }
  }
  // Input that ends before the first byte of a count is the clean end. Once a byte has been read,
  // the end of input is an error.
  if (have == 0) return absl::OutOfRangeError("EOF");
  if (have < need) return Bad("unexpected EOF in a message length");
  uint64_t count;
  In in(std::string_view(reinterpret_cast<const char*>(head), have));
  if (!in.Uint(&count)) return Bad("bad message length");
  if (count == 0) return Bad("empty message");
  if (count > kMaxMessageBytes) {
    return Bad(
        core::Sprintf("message of %d bytes is over the %d-byte limit", count, kMaxMessageBytes));
  }
  body->clear();
  // Grows only as the bytes arrive.
  while (body->size() < count) {
    if (pos_ == end_) {
      if (eof_) {
        return Bad(
            core::Sprintf("unexpected EOF after %d of %d bytes of a message", body->size(), count));
      }
      if (absl::Status s = Fill(); !s.ok()) return s;
      continue;
    }
    // Takes no more than this message still needs; what remains in the buffer is the start of the
    // next one and stays for the next call.
    size_t take = std::min(end_ - pos_, static_cast<size_t>(count) - body->size());
    body->append(buf_.get() + pos_, take);
    pos_ += take;
  }
  return absl::OkStatus();
}

// Definitions produce no record, so the loop reads on until one arrives or a read or decoding
// error ends it.
absl::StatusOr<MetricAgentData> DataDecoder::Next() {
  for (;;) {
    if (absl::Status s = ReadMessage(&body_); !s.ok()) return s;
    MetricAgentData d;
    bool got = false;
    streaming_ = true;
    // Each message begins in the first buffer, so a continuation must go to the second.
    in_second_ = false;
    absl::Status s = Message(body_, &d, &got);
    streaming_ = false;
    // Do not keep a large message's buffer for the life of the connection.
    if (body_.capacity() > 64 * kReadChunk) std::string().swap(body_);
    // Swapping with an empty string gives up the storage, which clear() need not do. The threshold
    // is 64 * 4096 = 262144 bytes, and the decoded record owns its texts, so nothing still points
    // into either buffer.
    if (body2_.capacity() > 64 * kReadChunk) std::string().swap(body2_);
    if (!s.ok()) return s;
    if (got) return d;
  }
}

}  // namespace agent::link::gob
