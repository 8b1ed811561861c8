#include <chrono>
#include <cstdint>
#include <map>
#include <random>
#include <string>

#include "core/clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "query/crc64.h"
#include "query/lastseen.h"
#include "query/primes.h"
#include "query/rate_detector.h"

namespace agent::query {
namespace {

using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Trial division up to the square root, kept simple so that it shares nothing with the table it
// checks.
bool IsPrimeSlow(uint64_t n) {
  if (n < 2) return false;
  for (uint64_t d = 2; d * d <= n; ++d) {
    if (n % d == 0) return false;
  }
  return true;
}

// The start is inclusive and the second argument is a maximum count: zero or less gives an empty
// list, and a start near the end of the table gives fewer primes than asked for.
TEST(Primes, GetPrimesFrom) {
  EXPECT_THAT(GetPrimesFrom(0, 7), ElementsAre(2, 3, 5, 7, 11, 13, 17));
  EXPECT_THAT(GetPrimesFrom(2, 3), ElementsAre(2, 3, 5));
  EXPECT_THAT(GetPrimesFrom(3, 2), ElementsAre(3, 5));
  EXPECT_THAT(GetPrimesFrom(10, 2), ElementsAre(11, 13));
  EXPECT_THAT(GetPrimesFrom(11, 1), ElementsAre(11));
  EXPECT_TRUE(GetPrimesFrom(0, 0).empty());
  EXPECT_TRUE(GetPrimesFrom(100, -1).empty());
  // The table ends: 1,498,097 is its largest prime.
  EXPECT_THAT(GetPrimesFrom(1498000, 10).back(), 1498097u);
  EXPECT_THAT(GetPrimesFrom(1498097, 5), ElementsAre(1498097));
  EXPECT_TRUE(GetPrimesFrom(1498098, 5).empty());
  // The low 32 bits of this start are zero, so narrowing it would wrongly return the primes from
  // 2.
  EXPECT_TRUE(GetPrimesFrom(uint64_t{1} << 40, 5).empty());
}

// Every prime, none skipped, against a plain search from a few hundred
// starting points and across the whole beginning of the range.
TEST(Primes, AgreeWithAPlainSearchEverywhere) {
  std::vector<uint32_t> want;
  for (uint32_t n = 0; n < 30000; ++n) {
    if (IsPrimeSlow(n)) want.push_back(n);
  }
  EXPECT_THAT(GetPrimesFrom(0, static_cast<int>(want.size())), ElementsAreArray(want));
  std::mt19937_64 rng(7);
  std::vector<uint64_t> starts = {kPrimeLimit - 1001};
  for (int i = 0; i < 300; ++i) starts.push_back(rng() % kPrimeLimit);
  for (uint64_t start : starts) {
    std::vector<uint32_t> next;
    for (uint64_t n = start; n < kPrimeLimit && next.size() < 5; ++n) {
      if (IsPrimeSlow(n)) next.push_back(static_cast<uint32_t>(n));
    }
    EXPECT_THAT(GetPrimesFrom(start, 5), ElementsAreArray(next)) << start;
  }
}

TEST(LastSeen32, CellIndexIsTheExactRemainder) {
  std::mt19937_64 rng(11);
  std::vector<uint64_t> divisors = {2, 3, 5, 191, 10723, 1498097};
  for (int i = 0; i < 50; ++i) divisors.push_back(GetPrimesFrom(rng() % kPrimeLimit, 1).at(0));
  for (uint64_t d : divisors) {
    detail::FastMod f(d);
    // Keys on both sides of a multiple of d, including the largest multiple that fits in 64 bits,
    // are where a quotient that is off by one would show up.
    std::vector<uint64_t> keys = {0,
                                  1,
                                  d - 1,
                                  d,
                                  d + 1,
                                  ~uint64_t{0},
                                  ~uint64_t{0} - 1,
                                  (~uint64_t{0} / d) * d,
                                  (~uint64_t{0} / d) * d - 1};
    for (int i = 0; i < 2000; ++i) keys.push_back(rng());
    for (uint64_t k : keys) ASSERT_EQ(f.Mod(k), k % d) << k << " mod " << d;
  }
}

TEST(LastSeen32, RowLengthsAndSizeLimit) {
  auto s = lastseen32::NewSketch(128);
  ASSERT_TRUE(s.ok());
  // Seven consecutive primes. The first fits capacity * 10 / 7 rounded up to a prime: 128 gives
  // about 183, hence 191, and 7500 gives about 10,715, hence 10,723.
  EXPECT_THAT(s->Moduli(), ElementsAre(191, 193, 197, 199, 211, 223, 227));
  auto big = lastseen32::NewSketch(7500);
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->Moduli().front(), 10723u);
  EXPECT_EQ(big->Moduli().back(), 10781u);

  EXPECT_TRUE(lastseen32::NewSketch(1048588).ok());
  // The last value overflows 64 bits when multiplied by ten, so it must be refused and not wrap
  // round to a small size that looks valid.
  for (int64_t cap : {int64_t{1048589}, int64_t{2000000}, int64_t{1} << 62}) {
    SCOPED_TRACE(cap);
    auto bad = lastseen32::NewSketch(cap);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.status().message(), "NewSketch unsupported size");
    EXPECT_EQ(lastseen32p::NewSketch(cap).status().message(), "NewSketch unsupported size");
  }
  // Zero and negative capacities are not errors; they give the smallest sketch.
  auto tiny = lastseen32::NewSketch(0);
  ASSERT_TRUE(tiny.ok());
  EXPECT_THAT(tiny->Moduli(), ElementsAre(2, 3, 5, 7, 11, 13, 17));
  EXPECT_THAT(lastseen32::NewSketch(-5)->Moduli(), ElementsAreArray(tiny->Moduli()));
}

TEST(LastSeen32, LookupUpdateAndSharedCopies) {
  auto s = *lastseen32::NewSketch(128);
  const uint64_t k = 0xdeadbeefcafe;
  EXPECT_EQ(s.Lookup(k), 0u);
  // Update reports whether the key already had a value in its cells, not whether the write
  // succeeded.
  EXPECT_FALSE(s.Update(k, 100)) << "cells were empty";
  EXPECT_EQ(s.Lookup(k), 100u);
  EXPECT_TRUE(s.Update(k, 200));
  EXPECT_EQ(s.Lookup(k), 200u);

  lastseen32::Sketch copy = s;
  copy.Update(k + 1, 7);
  EXPECT_EQ(s.Lookup(k + 1), 7u) << "copies share the cells";

  // k2 shares only row 0's cell with k: one empty cell makes it unseen.
  const uint64_t k2 = k + 191;
  EXPECT_EQ(s.Lookup(k2), 0u);
  EXPECT_EQ(s.LookupAndUpdate(k2, 300), 0u) << "the minimum includes empty cells";
  // Row 0's shared cell now holds 300 and the other six still hold 200, so the minimum for k
  // remains 200.
  EXPECT_EQ(s.Lookup(k), 200u) << "k still has its own cells in rows 1..6";
  EXPECT_EQ(s.LookupAndUpdate(k2, 400), 300u);

  // Clears the shared cells, so the copy loses its values too.
  s.Reset();
  EXPECT_EQ(copy.Lookup(k), 0u);
  EXPECT_EQ(copy.Lookup(k2), 0u);
}

// A colliding key overwrites a cell with a value at least as large, because time does not go back,
// so the minimum over the rows cannot fall below the key's own last value. Writing older values
// later would break this guarantee.
TEST(LastSeen32, CollisionsOnlyMakeAnswersMoreRecent) {
  // Far more keys than slots, values written in non-decreasing order.
  auto s = *lastseen32::NewSketch(50);
  std::map<uint64_t, uint32_t> truth;
  std::mt19937_64 rng(42);
  for (uint32_t t = 1; t <= 5000; ++t) {
    uint64_t key = rng() % 400;
    s.Update(key, t);
    truth[key] = t;
    uint64_t probe = rng() % 400;
    auto it = truth.find(probe);
    // Keys not written yet are skipped: the sketch may give them a value through collisions, and
    // there is no true value to compare.
    if (it != truth.end()) {
      ASSERT_GE(s.Lookup(probe), it->second);
    }
  }
}

TEST(LastSeen32, String) {
  auto s = *lastseen32::NewSketch(0);
  // Key 3 lands in cell 1 of the row of length 2, cell 0 of the row of length 3, and cell 3 of the
  // longer rows.
  s.Update(3, 9);
  EXPECT_EQ(s.String(),
            "Modulus 2: [0 9]\nModulus 3: [9 0 0]\nModulus 5: [0 0 0 9 0]\n"
            "Modulus 7: [0 0 0 9 0 0 0]\nModulus 11: [0 0 0 9 0 0 0 0 0 0 0]\n"
            "Modulus 13: [0 0 0 9 0 0 0 0 0 0 0 0 0]\n"
            "Modulus 17: [0 0 0 9 0 0 0 0 0 0 0 0 0 0 0 0 0]\n");
}

TEST(LastSeen32p, FirstValueIsNeverZeroAndValuesStayMonotonic) {
  auto s = *lastseen32p::NewSketch(128);
  // Seven rows of 191 make 1337 cells; a tenth of that, rounded up, is 134, so the reported
  // capacity can exceed the 128 asked for.
  EXPECT_EQ(s.capacity(), (191u * 7 + 9) / 10);
  const uint64_t k = 77;
  auto r = s.LookupAndUpdate(k, 0);
  EXPECT_EQ(r.value, 0u);
  EXPECT_EQ(r.certainty, lastseen32p::NotSeen);
  EXPECT_EQ(s.firstValue(), 1u);
  r = s.LookupAndUpdate(k, 5);
  EXPECT_EQ(r.value, 1u) << "0 was stored as 1";
  EXPECT_EQ(r.certainty, lastseen32p::Seen);
  // A value below the largest so far is raised to it.
  s.LookupAndUpdate(k + 1, 3);
  EXPECT_EQ(s.lastValue(), 5u);
  r = s.LookupAndUpdate(k + 1, 6);
  EXPECT_EQ(r.value, 5u);
  EXPECT_EQ(r.certainty, lastseen32p::Seen);
  // The two bounds on the number of distinct keys agree here, since both keys were clearly new
  // when first written.
  EXPECT_EQ(s.usedLower(), 2u);
  EXPECT_EQ(s.usedUpper(), 2u);

  s.Reset();
  EXPECT_EQ(s.usedLower(), 0u);
  EXPECT_EQ(s.firstValue(), 0u);
  EXPECT_EQ(s.lastValue(), 0u);
  EXPECT_EQ(s.LookupAndUpdate(k, 9).certainty, lastseen32p::NotSeen);
}

TEST(LastSeen32p, FingerprintsTellSeenFromMaybeSeen) {
  auto s = *lastseen32p::NewSketch(128);
  uint64_t product = 1;
  // The product of these seven primes is below 2^64, so it does not wrap. Adding it to a key
  // leaves the remainder in each row unchanged.
  for (uint32_t m : s.Moduli()) product *= m;
  const uint64_t k = 1000;
  s.LookupAndUpdate(k, 10);

  // Same cells in every row, different low 32 bits: all cells full, no
  // fingerprint of its own.
  const uint64_t twin = k + product;
  ASSERT_NE(twin & 0xffffffff, k & 0xffffffff);
  auto r = s.LookupAndUpdate(twin, 20);
  EXPECT_EQ(r.certainty, lastseen32p::MaybeSeen);
  EXPECT_EQ(r.value, 10u);
  // An uncertain key raises only the upper bound, so the true count of two lies between 1 and 2.
  EXPECT_EQ(s.usedLower(), 1u);
  EXPECT_EQ(s.usedUpper(), 2u);
  r = s.LookupAndUpdate(twin, 30);
  EXPECT_EQ(r.certainty, lastseen32p::Seen);
  EXPECT_EQ(r.value, 20u);

  // Same fingerprint and row-0 cell as k, empty cells further on: a "seen"
  // in row 0 is overruled by the empty cell.
  const uint64_t lookalike = k + (uint64_t{s.Moduli()[0]} << 32);
  r = s.LookupAndUpdate(lookalike, 40);
  EXPECT_EQ(r.certainty, lastseen32p::NotSeen);
  EXPECT_EQ(r.value, 0u);
}

TEST(Crc64, XzCheckValues) {
  EXPECT_EQ(Crc64("123456789"), 0x995DC9BBDF1939FAULL);
  EXPECT_EQ(Crc64(""), 0u);
  // Incremental use gives the same result as one call.
  uint64_t st = Crc64Update(Crc64Start(), "1234");
  EXPECT_EQ(Crc64Finish(Crc64Update(st, "56789")), 0x995DC9BBDF1939FAULL);
  EXPECT_EQ(tagrate::TagKey("app", "web"), Crc64("app=web"));
  // The joined strings are a=b=c and a=b=d, which differ in their last character.
  EXPECT_NE(tagrate::TagKey("a", "b=c"), tagrate::TagKey("a=b", "d"));
}

class RateDetectorTest : public ::testing::Test {
 protected:
  // A start on a bucket boundary keeps the bucket arithmetic readable.
  static constexpr int64_t kT0 = 1500000030;  // 90 * 16666667
  core::ManualClock clock_{core::WallTime(seconds(kT0))};
  static core::WallTime At(int64_t s) { return core::WallTime(seconds(kT0 + s)); }
};

// A bucket is closed by the first increment of the next one, so each state is read at second 0.
// The first end sees the rate jump from 0 to 12 and leaves the count at 0; the next three ends,
// with no further change, take it to 1, 2 and 3, and at 3 the flag turns true.
TEST_F(RateDetectorTest, HighRateDeclaredAtThirdBucketEndAfterTheRateRose) {
  static_assert(kT0 % 90 == 0);
  ratedetector::Detector d = ratedetector::New(10, &clock_);
  std::vector<std::string> ends;
  for (int bucket = 0; bucket < 6; ++bucket) {
    for (int s = 0; s < 90; ++s) {
      for (int i = 0; i < 12; ++i) d.Inc(1, At(bucket * 90 + s));
      if (s == 0) {
        // Just after the end of the previous bucket.
        ends.push_back(d.String());
        if (bucket == 0) continue;
        if (bucket <= 3) {
          EXPECT_FALSE(d.HighRate()) << bucket;
          EXPECT_EQ(d.Rate(), 9) << "held below the threshold, bucket " << bucket;
        } else {
          EXPECT_TRUE(d.HighRate()) << bucket;
          EXPECT_EQ(d.Rate(), 12) << bucket;
        }
        EXPECT_EQ(d.RealRate(), 12);
      }
    }
  }
  EXPECT_THAT(ends,
              ElementsAre("0.00\t0.00\t0\tfalse", "12.00\t12.00\t0\tfalse", "12.00\t0.00\t1\tfalse",
                          "12.00\t0.00\t2\tfalse", "12.00\t0.00\t3\ttrue", "12.00\t0.00\t4\ttrue"));
}

TEST_F(RateDetectorTest, AverageIsOverActiveSecondsOnly) {
  ratedetector::Detector d(10, &clock_);
  // Ten active seconds of 20 in a 90-second bucket average 20, not 20*10/90.
  for (int s = 0; s < 10; ++s) d.Inc(20, At(s));
  // Adds nothing, but its time lies in the next bucket and so closes the first one.
  d.Inc(0, At(90));
  EXPECT_EQ(d.RealRate(), 20);
  EXPECT_EQ(d.Rate(), 9);
  // Several increments within one second count that second once.
  ratedetector::Detector e(10, &clock_);
  for (int i = 0; i < 30; ++i) e.Inc(1, At(5));
  e.Inc(0, At(90));
  EXPECT_EQ(e.RealRate(), 30);
}

// At the last check the rate is 18, still over the threshold of 10, so it is the drop of 1.6 from
// 19.6 that ends the high rate and not the level itself.
TEST_F(RateDetectorTest, FallingByMoreThanHalfPerSecondEndsHighRate) {
  ratedetector::Detector d(10, &clock_);
  auto fill = [&](int bucket, double per_second) {
    for (int s = 0; s < 90; ++s) d.Inc(per_second, At(bucket * 90 + s));
  };
  for (int b = 0; b < 4; ++b) fill(b, 20);
  fill(4, 19.6);  // bucket 3 ends high: three ends in a row
  EXPECT_TRUE(d.HighRate());
  fill(5, 18);  // bucket 4 ended 0.4 lower: still high
  EXPECT_TRUE(d.HighRate()) << d.String();
  // Compared with a tolerance because adding 19.6 ninety times rounds; 20 and 18 are exact in
  // binary.
  EXPECT_NEAR(d.Rate(), 19.6, 1e-9);
  d.Inc(18, At(6 * 90));  // bucket 5 ended 1.6 lower
  EXPECT_FALSE(d.HighRate()) << d.String();
  EXPECT_EQ(d.Rate(), 9);
  EXPECT_EQ(d.RealRate(), 18);
}

TEST_F(RateDetectorTest, PrimedAfterTwoBucketsUnlessOverThreshold) {
  ratedetector::Detector quiet(10, &clock_);
  ratedetector::Detector busy(10, &clock_);
  // The times passed here run 270 seconds ahead while the clock stands still, and Primed stays
  // false until the clock itself moves.
  for (int s = 0; s < 90 * 3; ++s) busy.Inc(50, At(s));
  EXPECT_FALSE(quiet.Primed());
  clock_.Advance(seconds(179));
  EXPECT_FALSE(quiet.Primed()) << "false for the first 180 s";
  EXPECT_FALSE(busy.Primed());
  clock_.Advance(seconds(1));
  EXPECT_TRUE(quiet.Primed());
  EXPECT_FALSE(busy.Primed()) << "n = 2 with buckets over the threshold";
  clock_.Advance(seconds(180));
  EXPECT_TRUE(busy.Primed()) << "n = 4";
}

TEST_F(RateDetectorTest, TagRateCountsNewAndReturningPairsOnly) {
  // Size 100, a 60-second window after which a pair counts again, and a threshold of 10.
  auto d = tagrate::NewDetector(100, 60, 10, &clock_);
  ASSERT_TRUE(d.ok());
  auto ts = [](int64_t s) { return static_cast<core::Ts>(kT0 + s); };
  // Bucket 0: A and B new (2); A again 30 s later adds nothing; C new (1).
  d->AddTag("a", "1", ts(0));
  d->AddTag("b", "1", ts(0));
  d->AddTag("a", "1", ts(30));
  d->AddTag("c", "1", ts(30));
  // Bucket 1: A last seen 60 s ago counts again, but only once that second;
  // three new pairs ten seconds later.
  d->AddTag("a", "1", ts(90));
  EXPECT_DOUBLE_EQ(d->RealRate(), 3.0 / 2) << "3 counted in 2 active seconds";
  // The pair was written a moment ago at the same time, so it adds nothing. Bucket 1 thus holds
  // one count at second 90 and three at second 100, which gives 4 / 2.
  d->AddTag("a", "1", ts(90));
  d->AddTag("d", "1", ts(100));
  d->AddTag("e", "1", ts(100));
  d->AddTag("a", "2", ts(100));  // a different value is a different pair
  d->AddTag("x", "1", ts(180));
  EXPECT_DOUBLE_EQ(d->RealRate(), 4.0 / 2);
  EXPECT_FALSE(d->HighRate());
  EXPECT_FALSE(d->Primed());
}

TEST(TagRate, SketchCapacityAndLimits) {
  core::ManualClock clock;
  EXPECT_TRUE(tagrate::NewDetector(7500, 60, 10, &clock).ok());
  // 2 * rate * time decides when it is larger than the size.
  EXPECT_TRUE(tagrate::NewDetector(0, 60, 8000, &clock).ok());  // 960,000
  // 2 * 9000 * 60 is 1,080,000, above the largest accepted capacity of 1,048,588.
  EXPECT_EQ(tagrate::NewDetector(0, 60, 9000, &clock).status().message(),
            "NewSketch unsupported size");
  EXPECT_EQ(tagrate::NewDetector(2000000, 60, 10, &clock).status().message(),
            "NewSketch unsupported size");
  // The product is too large for a double and becomes infinite, so it has to be refused before it
  // is turned into an integer size.
  EXPECT_FALSE(tagrate::NewDetector(10, 4000000000u, 1e300, &clock).ok());
  // A NaN product does not compare as larger than 10 and a negative one is smaller, so in both
  // cases the size argument decides.
  EXPECT_TRUE(tagrate::NewDetector(10, 60, std::nan(""), &clock).ok());
  EXPECT_TRUE(tagrate::NewDetector(10, 60, -5, &clock).ok());
}

}  // namespace
}  // namespace agent::query
