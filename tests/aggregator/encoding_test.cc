/*
 * Checks the text and binary wire forms of observations in both directions. The binary encoder
 * fills the caller's buffer and returns n, the inputs consumed, entries, the ones written, and
 * length, the bytes used; callers encode again from input n until nothing is left. Records built
 * by hand fix the exact bytes, and the decoder tests can then take the encoder's output as their
 * input, whole, damaged or cut into pieces for RecordFramer. Text goes through encodeObservation
 * and DecodeTextDatagram, one observation to a line.
 */
#include "aggregator/encoding.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "core/fault.h"

namespace agent::aggregator {
namespace {

using core::Observation;
using Bytes = std::vector<uint8_t>;

// Host and time have defaults because a binary record holds them once, in its header: observations
// encoded together in these tests must agree on both.
Observation Obs(std::string name, double v, char type, uint64_t host = 42,
                core::Ts ts = 1600000000) {
  return Observation{host, std::move(name), v, type, ts, 0};
}

// Builds the expected wire bytes by hand, field by field.
struct RecordBuilder {
  Bytes b;
  void U8(uint8_t v) { b.push_back(v); }
  // Network byte order: high byte first, with the wider writers built from halves, so 0x0102 is
  // written as 01 02.
  void U16(uint16_t v) { U8(v >> 8), U8(v & 0xFF); }
  void U32(uint32_t v) { U16(v >> 16), U16(v & 0xFFFF); }
  void U64(uint64_t v) { U32(v >> 32), U32(v & 0xFFFFFFFF); }
  void Str(std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }
};

TEST(TextEncodingTest, LinesAsTheAggregatorReadsThem) {
  struct Row {
    const char* name;
    Observation o;
    const char* line;
  } rows[] = {
      {"count with host", Obs("host.connections.tput", 12, 'd'), "42 host.connections.tput 12 d"},
      {"host 0 drops host and blank", Obs("host.connections.tput", 0.25, 'g', 0),
       "host.connections.tput 0.25 g"},
      {"time span in microseconds", Obs("host.connections.tput", 1500, 't'),
       "42 host.connections.tput 1.5us t"},
      {"time span of 1 ns", Obs("a", 1, 't', 0), "a 0.001us t"},
      {"time span of 0", Obs("a", 0, 't', 0), "a 0us t"},
      {"hundred has no exponent", Obs("a", 100, 'c', 0), "a 100 c"},
      {"1e21 in full", Obs("a", 1e21, 'c', 0), "a 1000000000000000000000 c"},
      {"small fraction in full", Obs("a", 1e-7, 'g', 0), "a 0.0000001 g"},
      {"negative", Obs("a", -2.5, 'g', 0), "a -2.5 g"},
      {"shortest form of 0.1", Obs("a", 0.1, 'g', 0), "a 0.1 g"},
      {"max host", Obs("a", 1, 'c', UINT64_MAX), "18446744073709551615 a 1 c"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The prefix shows that the encoder appends to buf and keeps what is there, which lets callers
    // collect several lines in one buffer. The line comes without a line feed.
    std::string buf = "prefix|";
    EXPECT_EQ(encodeObservation(r.o, buf), std::string("prefix|") + r.line);
  }
}

TEST(TextEncodingTest, UnknownTypeIsAFault) {
  std::string buf;
  try {
    encodeObservation(Obs("a", 1, 'x'), buf);
    FAIL() << "no fault";
  } catch (const Fault& f) {
    EXPECT_STREQ(f.what(), "unimplemented type x");
  }
}

TEST(TextEncodingTest, PlainFloatReadsBackExactlyAndNeverUsesAnExponent) {
  std::mt19937_64 rng(7);
  std::vector<double> values = {
      0.0,           -0.0,   5e-324, 2.2250738585072014e-308, std::numeric_limits<double>::max(),
      123456789.125, 1.0 / 3};
  for (int i = 0; i < 2000; ++i) {
    // Random bit patterns spread over the whole range of exponents, which evenly drawn decimal
    // values would not. The fixed seed repeats the same values on each run; infinities and NaNs
    // are left for the checks at the end.
    uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof(v));
    if (std::isfinite(v)) values.push_back(v);
  }
  for (double v : values) {
    std::string s = PlainFloat(v);
    ASSERT_EQ(s.find_first_of("eE"), std::string::npos) << s;
    double back = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), back);
    ASSERT_EQ(r.ptr, s.data() + s.size()) << s;
    // Bits are compared because == holds for 0.0 and -0.0 alike and would miss a lost sign.
    ASSERT_EQ(std::memcmp(&back, &v, sizeof(v)), 0) << s;
  }
  EXPECT_EQ(PlainFloat(std::nan("")), "NaN");
  EXPECT_EQ(PlainFloat(HUGE_VAL), "+Inf");
  EXPECT_EQ(PlainFloat(-HUGE_VAL), "-Inf");
}

TEST(BinaryEncodingTest, RecordMatchesHandBuiltBytes) {
  std::vector<Observation> obs = {Obs("a.b", 1.5, 'c', 0x0102030405060708, 0x5F5E1000),
                                  Obs("x", -2, 'g', 0x0102030405060708, 0x5F5E1000)};
  RecordBuilder want;
  // Each entry takes 8 bytes of value, 1 of type, 1 of name length and the name: 10 + 3 = 13 for
  // "a.b" and 10 + 1 = 11 for "x". With the 16-byte header the record's length field says 40,
  // itself included.
  want.U16(16 + 13 + 11);
  want.U16(2);
  want.U64(0x0102030405060708);
  want.U32(0x5F5E1000);
  want.U64(0x3FF8000000000000);  // 1.5
  want.U8('c');
  want.U8(3);
  want.Str("a.b");
  want.U64(0xC000000000000000);  // -2
  want.U8('g');
  want.U8(1);
  want.Str("x");

  Bytes buf(kPacketBufferSize, 0xEE);
  Binbuf r = encodeObservationsBinbuf(obs, buf);
  EXPECT_EQ(r.n, 2u);
  EXPECT_EQ(r.entries, 2u);
  ASSERT_EQ(r.length, want.b.size());
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + r.length), want.b);
}

TEST(BinaryEncodingTest, HostZeroStillFillsEightBytes) {
  Bytes buf(kPacketBufferSize, 0xEE);
  Binbuf r = encodeObservationsBinbuf(std::vector<Observation>{Obs("n", 0, 'c', 0, 7)}, buf);
  // 16 + 10 + 1 = 27. The host sits at bytes 4 to 11, after length and count, and the time at 12
  // to 15; leaving out a zero host, as text does, would shift everything behind it.
  ASSERT_EQ(r.length, 27u);
  EXPECT_EQ(Bytes(buf.begin() + 4, buf.begin() + 12), Bytes(8, 0));
  EXPECT_EQ(Bytes(buf.begin() + 12, buf.begin() + 16), (Bytes{0, 0, 0, 7}));
}

// Four entries of 123 bytes make a record of exactly 508 bytes.
std::vector<Observation> NamesFilling(size_t extra) {
  std::vector<Observation> obs;
  for (int i = 0; i < 4; ++i) {
    // 2 + 111 = 113 bytes of name make an entry of 123, and 16 + 4 * 123 = 508. The extra bytes go
    // on the last name, so the first three entries fit whatever extra is.
    std::string name = "m" + std::to_string(i) + std::string(111, 'x');
    if (i == 3) name += std::string(extra, 'y');
    obs.push_back(Obs(name, i, 'c'));
  }
  return obs;
}

TEST(BinaryEncodingTest, ExactlyFullDatagramIsOneRecord) {
  std::vector<Observation> obs = NamesFilling(0);
  Bytes buf(kPacketBufferSize);
  Binbuf r = encodeObservationsBinbuf(obs, buf);
  EXPECT_EQ(r.n, 4u);
  EXPECT_EQ(r.length, 508u);
  EXPECT_EQ(buf[0], 508 >> 8);
  EXPECT_EQ(buf[1], 508 & 0xFF);
}

TEST(BinaryEncodingTest, OneByteMoreSplitsWithSecondHeader) {
  std::vector<Observation> obs = NamesFilling(1);
  Bytes buf(kPacketBufferSize);
  Binbuf r = encodeObservationsBinbuf(obs, buf);
  // With 509 bytes needed, the fourth entry stays out whole instead of being cut: n = 3 and 16 +
  // 369 = 385 bytes. The next call starts at entry 3 and repeats the header.
  ASSERT_EQ(r.n, 3u);
  EXPECT_EQ(r.length, 16u + 3 * 123);

  Binbuf r2 = encodeObservationsBinbuf(std::span<const Observation>(obs).subspan(3), buf);
  ASSERT_EQ(r2.n, 1u);
  RecordBuilder want;
  want.U16(16 + 10 + 114);
  want.U16(1);
  want.U64(42);
  want.U32(1600000000);
  want.U64(0x4008000000000000);  // 3.0
  want.U8('c');
  want.U8(114);
  want.Str(obs[3].Name);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + r2.length), want.b);
}

TEST(BinaryEncodingTest, NothingFitsOrNothingGiven) {
  Bytes buf(40);
  EXPECT_EQ(encodeObservationsBinbuf({}, buf).n, 0u);
  // 16 + 10 + 15 = 41 bytes: one more than the buffer.
  Binbuf r =
      encodeObservationsBinbuf(std::vector<Observation>{Obs(std::string(15, 'n'), 1, 'c')}, buf);
  // n = 0 with input left means that the first entry cannot fit this buffer; a caller that loops
  // on n alone would not advance.
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.length, 0u);
  r = encodeObservationsBinbuf(std::vector<Observation>{Obs(std::string(14, 'n'), 1, 'c')}, buf);
  EXPECT_EQ(r.n, 1u);
  EXPECT_EQ(r.length, 40u);
}

TEST(BinaryEncodingTest, OverlongNameIsSkippedNotCut) {
  std::vector<Observation> obs = {Obs("before", 1, 'c'), Obs(std::string(256, 'L'), 2, 'c'),
                                  Obs("after", 3, 'c')};
  Bytes buf(kStreamBufferSize);
  Binbuf r = encodeObservationsBinbuf(obs, buf);
  // The name length is one byte, so 256 cannot be stated. The skipped observation still counts in
  // n, which lets a calling loop pass it, but not in entries.
  EXPECT_EQ(r.n, 3u);
  EXPECT_EQ(r.entries, 2u);
  std::vector<Observation> back;
  ASSERT_TRUE(DecodeBinaryRecord(std::span<const uint8_t>(buf.data(), r.length), &back).ok());
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].Name, "before");
  EXPECT_EQ(back[1].Name, "after");

  // A list of nothing but such names writes no record at all.
  r = encodeObservationsBinbuf(std::span<const Observation>(obs).subspan(1, 1), buf);
  // Input was consumed yet there are no bytes: callers have to look at length or entries before
  // sending.
  EXPECT_EQ(r.n, 1u);
  EXPECT_EQ(r.entries, 0u);
  EXPECT_EQ(r.length, 0u);
  // 255 bytes is the longest name that travels.
  r = encodeObservationsBinbuf(std::vector<Observation>{Obs(std::string(255, 'k'), 1, 'c')}, buf);
  EXPECT_EQ(r.entries, 1u);
}

TEST(BinaryEncodingTest, SpecimensEncodeLikeTheirObservations) {
  core::Sample s;
  s.Host = 99;
  s.Timestamp = 123456;
  for (int i = 0; i < 40; ++i) s.Set("metric.number." + std::to_string(i), i * 0.5, "cdg"[i % 3]);
  s.Set(std::string(300, 'L'), 1, 'c');  // skipped by both
  std::vector<const core::Specimen*> specs;
  std::vector<Observation> obs;
  // One pass over Points fills both lists, so their order agrees. specs points into s, which must
  // not change until the loop below is done.
  for (const auto& [name, sp] : s.Points) {
    specs.push_back(&sp);
    obs.push_back(Observation{s.Host, sp.Name, sp.Value, sp.Type, s.Timestamp, 0});
  }
  Bytes a(kPacketBufferSize), b(kPacketBufferSize);
  std::span<const core::Specimen* const> rest_s(specs);
  std::span<const Observation> rest_o(obs);
  int records = 0;
  while (!rest_o.empty()) {
    Binbuf ra = EncodeSpecimensBinbuf(s.Host, s.Timestamp, rest_s, a);
    Binbuf rb = encodeObservationsBinbuf(rest_o, b);
    ASSERT_EQ(ra.n, rb.n);
    ASSERT_EQ(ra.entries, rb.entries);
    ASSERT_EQ(ra.length, rb.length);
    EXPECT_EQ(Bytes(a.begin(), a.begin() + ra.length), Bytes(b.begin(), b.begin() + rb.length));
    rest_s = rest_s.subspan(ra.n);
    rest_o = rest_o.subspan(rb.n);
    ++records;
  }
  // The 40 short names need 10 * 25 + 30 * 26 = 1030 bytes of entries, more than one record of 508
  // can take, so the splitting is exercised as well.
  EXPECT_GE(records, 2);
}

TEST(BinaryDecodingTest, RoundTripKeepsEveryField) {
  std::vector<Observation> obs = {Obs("a", 1e300, 'd', UINT64_MAX, UINT32_MAX),
                                  Obs("", -0.0, 'z', UINT64_MAX, UINT32_MAX),
                                  Obs("host.queries.tput", 3.25, 't', UINT64_MAX, UINT32_MAX)};
  Bytes buf(kPacketBufferSize);
  Binbuf r = encodeObservationsBinbuf(obs, buf);
  std::vector<Observation> back;
  ASSERT_TRUE(DecodeBinaryRecord(std::span<const uint8_t>(buf.data(), r.length), &back).ok());
  ASSERT_EQ(back.size(), obs.size());
  for (size_t i = 0; i < obs.size(); ++i) {
    EXPECT_EQ(back[i].Host, obs[i].Host);
    EXPECT_EQ(back[i].Timestamp, obs[i].Timestamp);
    EXPECT_EQ(back[i].Name, obs[i].Name);
    EXPECT_EQ(std::signbit(back[i].Value), std::signbit(obs[i].Value));
    EXPECT_EQ(back[i].Value, obs[i].Value);
    EXPECT_EQ(back[i].Type, obs[i].Type);
  }
}

TEST(BinaryDecodingTest, MalformedRecordsAreRejectedWithTheirOffset) {
  Bytes good;
  {
    Bytes buf(kPacketBufferSize);
    Binbuf r = encodeObservationsBinbuf(
        std::vector<Observation>{Obs("ab", 1, 'c'), Obs("cd", 2, 'c')}, buf);
    good.assign(buf.begin(), buf.begin() + r.length);  // 16 + 12 + 12 = 40
  }
  // b[1] and b[3] are the low bytes of the length and count fields. The second entry starts at 16
  // + 12 = 28 and has its name length at 28 + 9; a name of 5 would end at 43, beyond the record's
  // 40 bytes.
  struct Row {
    const char* name;
    std::function<void(Bytes&)> damage;
    const char* message;
  } rows[] = {
      {"shorter than header", [](Bytes& b) { b.resize(10); }, "shorter than the 16-byte header"},
      {"length field disagrees", [](Bytes& b) { b[1] = 41; }, "length field at offset 0 says 41"},
      {"count too high", [](Bytes& b) { b[3] = 3; }, "entry 3 of 3 at offset 40"},
      {"count too low leaves bytes", [](Bytes& b) { b[3] = 1; }, "1 entries end at offset 28"},
      {"name runs past end", [](Bytes& b) { b[16 + 12 + 9] = 5; },
       "entry 2 of 2 at offset 28: name of 5"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Bytes b = good;
    r.damage(b);
    // Decoding appends to out. In rows where the first entry is still sound, it must not remain
    // there when the record fails further on, leaving just "keep".
    std::vector<Observation> out = {Obs("keep", 1, 'c')};
    absl::Status s = DecodeBinaryRecord(b, &out);
    EXPECT_FALSE(s.ok());
    EXPECT_THAT(std::string(s.message()), testing::HasSubstr(r.message));
    EXPECT_EQ(out.size(), 1u);  // nothing of the bad record is kept
  }
}

TEST(BinaryDecodingTest, DamagedRecordsNeverCrashAndGoodOnesReencodeExactly) {
  std::vector<Observation> obs;
  for (int i = 0; i < 12; ++i)
    obs.push_back(Obs("name." + std::to_string(i * 37), i * 1.25, "cdgt"[i % 4]));
  Bytes buf(kPacketBufferSize);
  Binbuf r = encodeObservationsBinbuf(obs, buf);
  const Bytes good(buf.begin(), buf.begin() + r.length);
  std::mt19937 rng(11);
  int accepted = 0;
  for (int round = 0; round < 5000; ++round) {
    Bytes b = good;
    int flips = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < flips; ++k) b[rng() % b.size()] = static_cast<uint8_t>(rng());
    if (rng() % 4 == 0) b.resize(rng() % b.size());
    std::vector<Observation> out;
    if (!DecodeBinaryRecord(b, &out).ok()) {
      EXPECT_TRUE(out.empty());
      continue;
    }
    ++accepted;
    if (out.empty()) continue;
    // The format has one form per content: what decodes re-encodes to the same bytes.
    Bytes again(b.size() + 1);
    Binbuf r2 = encodeObservationsBinbuf(out, again);
    ASSERT_EQ(r2.n, out.size());
    EXPECT_EQ(Bytes(again.begin(), again.begin() + r2.length), b);
  }
  EXPECT_GT(accepted, 0);  // value and name flips keep a record valid
}

TEST(RecordFramerTest, ReassemblesRecordsSplitAtEveryByte) {
  Bytes stream;
  std::vector<Observation> all;
  Bytes buf(kStreamBufferSize);
  for (int i = 0; i < 3; ++i) {
    std::vector<Observation> obs = {Obs("r" + std::to_string(i), i, 'c'), Obs("s", -i, 'g')};
    Binbuf r = encodeObservationsBinbuf(obs, buf);
    stream.insert(stream.end(), buf.begin(), buf.begin() + r.length);
    all.insert(all.end(), obs.begin(), obs.end());
  }
  // The stream is 3 * 39 = 117 bytes. Chunks of 1 split even the length field, 17 leaves a last
  // piece of 15 bytes, and the whole stream delivers three records in one Append.
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{17}, stream.size()}) {
    SCOPED_TRACE(chunk);
    RecordFramer f;
    std::vector<Observation> got;
    for (size_t off = 0; off < stream.size(); off += chunk) {
      f.Append(std::span<const uint8_t>(stream).subspan(off, std::min(chunk, stream.size() - off)));
      std::span<const uint8_t> rec;
      RecordFramer::Next n;
      // One Append can complete several records, so Pop is repeated until it asks for more. Each
      // record is decoded before the next Pop or Append.
      while ((n = f.Pop(&rec)) == RecordFramer::Next::kRecord) {
        ASSERT_TRUE(DecodeBinaryRecord(rec, &got).ok());
      }
      ASSERT_EQ(n, RecordFramer::Next::kNeedMore);
    }
    ASSERT_EQ(got.size(), all.size());
    for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(got[i].Name, all[i].Name);
    EXPECT_EQ(f.Buffered(), 0u);
  }
}

TEST(RecordFramerTest, LengthBelowHeaderIsMalformed) {
  RecordFramer f;
  // 15 is one below the header size. Four bytes are enough for the verdict: the framer does not
  // wait for the rest of a header.
  Bytes b = {0, 15, 0, 0};
  f.Append(b);
  std::span<const uint8_t> rec;
  EXPECT_EQ(f.Pop(&rec), RecordFramer::Next::kMalformed);
}

TEST(TextDecodingTest, RoundTripAndBadLines) {
  std::string dgram;
  std::vector<Observation> obs = {Obs("host.a", 12, 'd'), Obs("b", 0.25, 'g', 0),
                                  Obs("c", 1500, 't')};
  for (const auto& o : obs) {
    encodeObservation(o, dgram);
    dgram += '\n';
  }
  // Six bad lines, numbered 4 to 9 after the three good ones. Each is reported and passed over, so
  // the last is still reached; "7 t 15 t" fails because a time span needs its unit.
  dgram += "only two\n42 a b c d e\n42 a 1 cc\n42 a x c\nx a 1 c\n7 t 15 t\n";
  std::vector<Observation> out;
  std::vector<std::string> errors;
  DecodeTextDatagram(dgram, 99, &out, &errors);
  ASSERT_EQ(out.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(out[i].Host, obs[i].Host);
    EXPECT_EQ(out[i].Name, obs[i].Name);
    EXPECT_EQ(out[i].Value, obs[i].Value);
    EXPECT_EQ(out[i].Type, obs[i].Type);
    EXPECT_EQ(out[i].Timestamp, 99u);
  }
  ASSERT_EQ(errors.size(), 6u);
  EXPECT_THAT(errors[0], testing::StartsWith("line 4: "));
  EXPECT_THAT(errors[1], testing::HasSubstr("more than 4 fields"));
  EXPECT_THAT(errors[2], testing::HasSubstr("bad type"));
  EXPECT_THAT(errors[3], testing::HasSubstr("bad value"));
  EXPECT_THAT(errors[4], testing::HasSubstr("bad host id"));
  EXPECT_THAT(errors[5], testing::HasSubstr("lacks \"us\""));
}

TEST(LooksBinaryTest, TellsRecordsFromText) {
  Bytes buf(kPacketBufferSize);
  Binbuf r = encodeObservationsBinbuf(std::vector<Observation>{Obs("a", 1, 'c')}, buf);
  EXPECT_TRUE(LooksBinary(std::span<const uint8_t>(buf.data(), r.length)));
  std::string text = "42 host.connections.tput 12 d\n";
  EXPECT_FALSE(LooksBinary(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  // The length field matches the 4 bytes given, but a record is at least 16 long.
  EXPECT_FALSE(LooksBinary(Bytes{0, 4, 0, 0}));
}

}  // namespace
}  // namespace agent::aggregator
