/*
 * Checks the gob encoder and decoder against hand-written bytes, against a Go peer program run
 * through RunPeer, and against streams that are malformed, cut short or over a limit. Samples()
 * feeds a SampleEncoder and, as JSON lines, the peer, so both sides start from the same values;
 * kData serves the decoder in the same way. DecodeAll pulls records from a Feed until Next returns
 * a status, and a clean end is a status too, with the message EOF. Order matters within a stream:
 * a type definition is sent once, ahead of the values that use it.
 */
#include "link/gob.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "link/peer.h"

namespace agent::link::gob {
namespace {

using ::testing::HasSubstr;
using testing::RunPeer;

std::string Hex(std::string_view b) {
  std::string out;
  char buf[4];
  // The byte is unsigned because a negative char would be widened with its sign: 80 would be
  // formatted as FFFFFF80 and cut to FFF by the small buffer.
  for (unsigned char c : b) {
    snprintf(buf, sizeof(buf), "%02X ", c);
    out += buf;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

// The reverse of Hex. White space must separate the bytes: "FF 81" gives two, while "FF81" would
// be read as one number and cut down to 81.
std::string Unhex(std::string_view h) {
  std::string out;
  std::istringstream in{std::string(h)};
  std::string byte;
  while (in >> byte) out.push_back(static_cast<char>(std::stoul(byte, nullptr, 16)));
  return out;
}

TEST(GobNumbers, EncodingsOfTheWire) {
  struct Row {
    const char* name;
    std::string got;
    const char* want;
  };
  // Numbers below 128 are one byte. Larger ones are sent as the negated count of their bytes and
  // then the bytes, highest first: 256 is 01 00, and -2 as a byte is FE, giving FE 01 00.
  auto u = [](uint64_t v) {
    std::string s;
    AppendUint(&s, v);
    return s;
  };
  // The sign moves to the lowest bit: v of zero or more becomes 2v, a negative v becomes
  // 2(-v-1)+1. So 65 gives 130, hex 82, and -65 gives 129, hex 81.
  auto i = [](int64_t v) {
    std::string s;
    AppendInt(&s, v);
    return s;
  };
  // The eight bytes of the double are reversed and sent as an unsigned number, so the trailing
  // zero bytes of round values drop out. 17.0 is 4031000000000000, reversed 3140, sent as FE 31
  // 40.
  auto f = [](double v) {
    std::string s;
    AppendFloat(&s, v);
    return s;
  };
  const Row rows[] = {
      {"uint 0", u(0), "00"},
      {"uint 127", u(127), "7F"},
      {"uint 128", u(128), "FF 80"},
      {"uint 256", u(256), "FE 01 00"},
      {"uint max", u(UINT64_MAX), "F8 FF FF FF FF FF FF FF FF"},
      {"int 0", i(0), "00"},
      {"int -1", i(-1), "01"},
      {"int 1", i(1), "02"},
      {"int -65", i(-65), "FF 81"},
      {"int 65", i(65), "FF 82"},
      {"int min", i(INT64_MIN), "F8 FF FF FF FF FF FF FF FF"},
      {"int max", i(INT64_MAX), "F8 FF FF FF FF FF FF FF FE"},
      {"float 17", f(17.0), "FE 31 40"},
      {"float 0", f(0.0), "00"},
      {"float -2", f(-2.0), "FF C0"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Hex(r.got), r.want);
  }
}

TEST(GobEncoder, SampleWithQueryAndTimeOnly) {
  QuerySample s;
  s.Query = 5;
  s.Ts = 1500000000;
  SampleEncoder enc;
  std::string first, second;
  enc.Encode(s, &first);
  // The expected bytes read: 0B, eleven bytes follow; FF 82, type id 65; 01 05, field 0 with the
  // value 5; 06 FC 59 68 2F 00, six fields on, 1500000000 in four bytes; 00, end of the record.
  enc.Encode(s, &second);
  // Fields 0 and 6: differences 1 and 6, then the closing 0.
  EXPECT_EQ(Hex(second), "0B FF 82 01 05 06 FC 59 68 2F 00 00");
  // The first sample of a stream carries the five definitions before it.
  ASSERT_GT(first.size(), second.size());
  EXPECT_EQ(first.substr(first.size() - second.size()), second);
  EXPECT_THAT(first, HasSubstr("QuerySample"));
  enc.Reset();
  std::string again;
  enc.Encode(s, &again);
  EXPECT_EQ(again, first) << "a new stream starts with the definitions again";
}

TEST(GobDecoder, DataRecordAsTheWireDefinesIt) {
  // The first message has 57 bytes (39) and defines id 65, which is marked by sending it as -65
  // (FF 81). The second has eleven: id 65 (FF 82), then Type 1, Name "a" and Value "b", each after
  // a step of one field, and the closing 00.
  const std::string stream = Unhex(
      "39 FF 81 03 01 01 0F 4D 65 74 72 69 63 41 67 65 6E 74 44 61 74 61 01 FF 82 00 01 03"
      " 01 04 54 79 70 65 01 06 00 01 04 4E 61 6D 65 01 0C 00 01 05 56 61 6C 75 65 01 0C 00 00 00"
      " 0B FF 82 01 01 01 01 61 01 01 62 00");
  size_t off = 0;
  DataDecoder dec([&](char* buf, size_t n) -> absl::StatusOr<size_t> {
    size_t k = std::min(n, stream.size() - off);
    memcpy(buf, stream.data() + off, k);
    off += k;
    return k;
  });
  absl::StatusOr<MetricAgentData> d = dec.Next();
  ASSERT_TRUE(d.ok()) << d.status();
  EXPECT_EQ(*d, (MetricAgentData{1, "a", "b"}));
  EXPECT_EQ(dec.Next().status().message(), "EOF");
}

// Samples covering every field: empty and non-empty texts, extreme numbers,
// both truncated flags, rules, explain errors (also an all-zero one, which is
// still sent), binary bytes.
std::vector<QuerySample> Samples() {
  std::vector<QuerySample> v;
  v.emplace_back();  // all zero
  QuerySample full;
  full.Query = UINT64_MAX;
  full.Database = "logs-2024";
  full.User = "elastic";
  full.Origin = "10.0.0.7:53122";
  full.ApplicationName = "kibana";
  full.Host = 123456789012345;
  full.Ts = UINT32_MAX;
  full.Latency = 1.7976931348623157e308;
  // The explicit length of 20 keeps the NUL byte; built from the bare literal, the string would
  // end after "_search".
  full.Text = std::string("GET /_search\0\xff\x80 body", 20);
  full.Truncated = true;
  full.SampleError = "cut";
  full.SampleWarnings = 3;
  full.FailedRules = {{"r1", "too slow"}, {"r2", ""}, {"", ""}};
  full.Explain = ExplainError{-42, "E42", "no plan"};
  full.ConnectionId = "conn-1";
  full.Internal = {{"k", std::string("\0\x01", 2)}};
  full.TextEmptyReason = "redacted";
  v.push_back(full);
  QuerySample small;
  small.Query = 1;
  small.Latency = 4.9e-324;
  small.Explain = ExplainError{};
  small.Internal = {{"empty", ""}};
  small.Text = std::string(70000, 'q');  // a length over two bytes
  v.push_back(small);
  QuerySample neg;
  neg.Latency = -0.25;
  neg.Explain = ExplainError{INT64_MIN, "", ""};
  neg.FailedRules = {{"only", "one"}};
  v.push_back(neg);
  return v;
}

std::string JsonLines(const std::vector<QuerySample>& v) {
  std::string out;
  for (const QuerySample& s : v) out += testing::ToJson(s).dump() + "\n";
  return out;
}

// One encoder takes the whole list, because the definitions must come once, at the front, for the
// bytes to match those of a single Go encoder.
TEST(GobInterop, EncoderOutputIsGoEncodersByteForByte) {
  std::vector<QuerySample> samples = Samples();
  SampleEncoder enc;
  std::string ours;
  for (const QuerySample& s : samples) enc.Encode(s, &ours);
  testing::PeerRun go = RunPeer("encode-samples", JsonLines(samples));
  ASSERT_EQ(go.status, 0) << go.err;
  ASSERT_EQ(Hex(ours), Hex(go.out));
}

TEST(GobInterop, GoDecodesEverySampleField) {
  std::vector<QuerySample> samples = Samples();
  // Maps with several entries: Go sends them in random order, so they are
  // checked through the decoder only.
  QuerySample many;
  many.Query = 9;
  many.Internal = {{"a", "1"}, {"b", ""}, {"c", std::string(300, '\xfe')}};
  samples.push_back(many);
  SampleEncoder enc;
  std::string ours;
  for (const QuerySample& s : samples) enc.Encode(s, &ours);
  testing::PeerRun go = RunPeer("decode-samples", ours);
  ASSERT_EQ(go.status, 0) << go.err;
  std::istringstream lines(go.out);
  std::string line;
  size_t n = 0;
  while (std::getline(lines, line)) {
    ASSERT_LT(n, samples.size());
    SCOPED_TRACE(n);
    QuerySample back = testing::FromJson(nlohmann::json::parse(line));
    EXPECT_EQ(back, samples[n]);
    ++n;
  }
  EXPECT_EQ(n, samples.size());
}

// Feeds `stream` to a decoder in pieces of `chunk` bytes.
struct Feed {
  explicit Feed(std::string s, size_t chunk = 4096) : stream(std::move(s)), chunk(chunk) {}
  // The returned function points to this Feed and advances its off, so the Feed must stay in place
  // and outlive the decoder. It gives at most chunk bytes per call, and 0 at the end of the
  // stream.
  ReadFn Fn() {
    return [this](char* buf, size_t n) -> absl::StatusOr<size_t> {
      size_t k = std::min({n, chunk, stream.size() - off});
      memcpy(buf, stream.data() + off, k);
      off += k;
      return k;
    };
  }
  std::string stream;
  size_t chunk;
  size_t off = 0;
};

// Returns the records read before the stream stopped and puts the reason in end, for a clean
// finish too. feed is declared before dec so that it is destroyed after it.
std::vector<MetricAgentData> DecodeAll(const std::string& stream, absl::Status* end,
                                       size_t chunk = 4096) {
  Feed feed(stream, chunk);
  DataDecoder dec(feed.Fn());
  std::vector<MetricAgentData> out;
  for (;;) {
    absl::StatusOr<MetricAgentData> d = dec.Next();
    if (!d.ok()) {
      *end = d.status();
      return out;
    }
    out.push_back(*d);
  }
}

// 255 is the largest Type accepted, as 256 is refused further down. The long value exceeds the
// 4096-byte chunk, so one text has to be put together from many reads.
const std::vector<MetricAgentData> kData = {
    {0, "", ""},  // type 0: nothing for this agent, still a record
    {1, "version", "8.13.2"},
    {255, "max_type", ""},
    {7, "long", std::string(100000, 'v')},
    {2, "utf8 ünïcödé", "\xe2\x82\xac"},
};

std::string DataJson() {
  std::string in;
  for (const MetricAgentData& d : kData) {
    in += nlohmann::json{{"Type", d.Type}, {"Name", d.Name}, {"Value", d.Value}}.dump() + "\n";
  }
  return in;
}

TEST(GobInterop, DecodesGoEncodedDataRecords) {
  testing::PeerRun go = RunPeer("encode-data", DataJson());
  ASSERT_EQ(go.status, 0) << go.err;
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}}) {
    SCOPED_TRACE(chunk);
    absl::Status end;
    EXPECT_EQ(DecodeAll(go.out, &end, chunk), kData);
    EXPECT_EQ(end.message(), "EOF");
  }
}

TEST(GobInterop, SkipsFieldsOfEveryKindItDoesNotKnow) {
  testing::PeerRun go = RunPeer("encode-data-v2", DataJson());
  ASSERT_EQ(go.status, 0) << go.err;
  absl::Status end;
  EXPECT_EQ(DecodeAll(go.out, &end), kData);
  EXPECT_EQ(end.message(), "EOF");
}

TEST(GobDecoder, BadStreamsGiveClearErrors) {
  testing::PeerRun good = RunPeer("encode-data", DataJson());
  testing::PeerRun ints = RunPeer("encode-ints", "");
  testing::PeerRun wrong = RunPeer("encode-wrong", "");
  ASSERT_EQ(good.status, 0);
  ASSERT_EQ(ints.status, 0);
  ASSERT_EQ(wrong.status, 0);
  // 58 bytes: the length byte 39 and the 57 bytes it announces. Put in front of a value, it gets
  // that value past the check for undefined types.
  const std::string def = good.out.substr(0, 0x3A);  // the definition message
  const std::string value = Unhex("0B FF 82 01 01 01 01 61 01 01 62 00");
  struct Row {
    const char* name;
    std::string stream;
    const char* error;
  };
  // Some of the numbers: FF 8C is 140, so id 70. FD 10 00 00 is 1048576, exactly the limit, so it
  // is accepted and fails because just four bytes follow. In the text row F8 announces eight
  // length bytes where three are left. 04 FF 82 04 00 steps four fields from before the first, to
  // number 3, while the record ends at number 2. 0B is 11, so -6, a definition of id 6.
  const Row rows[] = {
      {"stream of ints", ints.out, "stream of int, not of MetricAgentData"},
      {"Type of the wrong kind", wrong.out, "field Type is string, want uint"},
      {"value of an undefined type", Unhex("0B FF 8C 01 01 01 01 61 01 01 62 00"),
       "value of undefined type 70"},
      {"value before its definition", value, "value of undefined type 65"},
      {"message length beyond the limit", Unhex("F8 00 00 00 40 00 00 00 00 FF 82"),
       "message of 274877906944 bytes is over the 1048576-byte limit"},
      {"huge length, few bytes", Unhex("FD 10 00 00 FF 82 01 01"),
       "unexpected EOF after 4 of 1048576 bytes"},
      {"text length past the message", def + Unhex("07 FF 82 03 F8 7F FF FF"),
       "truncated or bad number in a text field"},
      {"field number past the record", def + Unhex("04 FF 82 04 00"), "field number past the 3"},
      {"duplicate definition", def + def, "duplicate definition of type 65"},
      {"reserved type redefined", Unhex("04 0B 03 00 00"), "definition of reserved type id 6"},
      {"empty message", Unhex("00"), "empty message"},
      {"bytes after the record", def + Unhex("04 FF 82 00 07"), "1 bytes left over after a record"},
      {"Type out of range", def + Unhex("07 FF 82 01 FE 01 00 00"),
       "value 256 of field Type out of range"},
      {"cut length", Unhex("FE 01"), "unexpected EOF in a message length"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    absl::Status end;
    DecodeAll(r.stream, &end);
    EXPECT_THAT(std::string(end.message()), HasSubstr(r.error));
    EXPECT_NE(end.message(), "EOF");
  }
}

TEST(GobDecoder, EveryCutOfAGoodStreamEndsCleanlyOrWithAnError) {
  testing::PeerRun go = RunPeer("encode-data-v2", DataJson());
  ASSERT_EQ(go.status, 0);
  // Message boundaries: cuts there are a clean end.
  std::vector<size_t> bounds;
  for (size_t off = 0; off < go.out.size();) {
    bounds.push_back(off);
    std::string_view rest(go.out.data() + off, go.out.size() - off);
    uint64_t n = static_cast<uint8_t>(rest[0]);
    size_t head = 1;
    if (n >= 0x80) {
      // A first byte of 80 or more is the negated count of the length bytes: FE is -2, so two
      // bytes follow and the head is 3 long.
      head = 1 + static_cast<uint8_t>(-static_cast<int8_t>(rest[0]));
      n = 0;
      for (size_t k = 1; k < head; ++k) n = (n << 8) | static_cast<uint8_t>(rest[k]);
    }
    off += head + n;
  }
  // Cuts fall at each byte up to 2000 and then 997 apart, since a run decodes from the start again
  // and the 100000-byte value would make single steps slow.
  for (size_t cut = 0; cut < go.out.size(); cut += (cut < 2000 ? 1 : 997)) {
    absl::Status end;
    std::vector<MetricAgentData> got = DecodeAll(go.out.substr(0, cut), &end);
    bool at_bound = std::find(bounds.begin(), bounds.end(), cut) != bounds.end();
    // Between messages the end is clean, unless the cut falls where Go split
    // one value over two messages (after a definition met inside it).
    if (at_bound && end.message() != "EOF") {
      ASSERT_THAT(std::string(end.message()), HasSubstr("unexpected EOF in a value")) << cut;
    } else {
      // Holds in both directions: EOF away from a boundary would hide lost data, and an error at a
      // boundary would refuse a stream that is whole.
      ASSERT_EQ(end.message() == "EOF", at_bound) << "cut " << cut << ": " << end;
    }
    ASSERT_LE(got.size(), kData.size());
    for (size_t k = 0; k < got.size(); ++k) ASSERT_EQ(got[k], kData[k]);
  }
}

TEST(GobDecoder, BoundsWhatAPeerCanMakeItKeep) {
  // A self-referencing record nested deeper than the limit.
  std::string s;
  std::string body;
  AppendInt(&body, -65);
  // Defines id 65 as a record with one field, Self, whose type is id 65 again (01 FF 82), so a
  // value can nest to whatever depth it likes.
  body += Unhex("03 01 01 01 4E 01 FF 82 00 01 01 01 04 53 65 6C 66 01 FF 82 00 00 00");
  AppendUint(&s, body.size());
  s += body;
  std::string value;
  AppendInt(&value, 65);
  for (int i = 0; i < 40; ++i) value += Unhex("01");  // field 0 (Self), a record again
  // One end mark more than the 40 steps inwards, as the outermost record needs closing too. The
  // value is well formed, so its depth is what must stop it.
  for (int i = 0; i < 41; ++i) value += Unhex("00");
  AppendUint(&s, value.size());
  s += value;
  absl::Status end;
  DecodeAll(s, &end);
  EXPECT_THAT(std::string(end.message()), HasSubstr("nested deeper than 32"));

  // More definitions than the limit.
  std::string many;
  // The ids 65 to 364 are all different, so it is their number that has to be refused and not a
  // duplicate.
  for (int id = 65; id < 65 + 300; ++id) {
    std::string b;
    AppendInt(&b, -id);
    b += Unhex("02 01 00 01 0C 00 00");  // a list of strings, no name
    AppendUint(&many, b.size());
    many += b;
  }
  DecodeAll(many, &end);
  EXPECT_THAT(std::string(end.message()), HasSubstr("more than 256 type definitions"));
}

}  // namespace
}  // namespace agent::link::gob
