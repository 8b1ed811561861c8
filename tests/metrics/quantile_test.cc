#include "metrics/quantile.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace agent::metrics::quantile {
namespace {

TEST(Quantile, EmptyStreamAnswersZero) {
  Stream s = NewTargeted({0.99});
  EXPECT_EQ(s.Query(0.99), 0);
  EXPECT_EQ(s.Query(0.5), 0);
}

TEST(Quantile, BufferedValuesAreExact) {
  std::vector<double> v(100);
  std::iota(v.begin(), v.end(), 1);
  std::shuffle(v.begin(), v.end(), std::mt19937(3));
  Stream s = NewTargeted({0.99});
  for (double x : v) s.Insert(x);
  EXPECT_EQ(s.Query(0.99), 99) << "index floor(100*0.99)-1 of the sorted buffer";
  EXPECT_EQ(s.Query(0.5), 50);
  EXPECT_EQ(s.Query(0), 1);
  EXPECT_EQ(s.Query(1), 100);
  EXPECT_EQ(s.Query(7), 100) << "odd quantiles stay inside the buffer";
  EXPECT_EQ(s.Query(-1), 1);
  s.Insert(1000);  // still buffered, order no longer sorted
  EXPECT_EQ(s.Query(1), 1000);

  Stream one = NewTargeted({0.99});
  one.Insert(42.5);
  EXPECT_EQ(one.Query(0.99), 42.5);
}

TEST(Quantile, FullBufferIsFlushedAndCompressed) {
  Stream s = NewTargeted({0.99});
  for (int i = 1; i <= 499; ++i) s.Insert(i);
  EXPECT_EQ(s.buffered(), 499u);
  EXPECT_TRUE(s.summary().empty());
  s.Insert(500);
  EXPECT_EQ(s.buffered(), 0u);
  EXPECT_EQ(s.n(), 500);
  EXPECT_LT(s.summary().size(), 500u) << "compressed";
  double width = 0;
  for (const Sample& e : s.summary()) width += e.Width;
  EXPECT_EQ(width, 500) << "compression keeps every observation's weight";
  EXPECT_TRUE(std::is_sorted(s.summary().begin(), s.summary().end(),
                             [](const Sample& a, const Sample& b) { return a.Value < b.Value; }));

  for (int i = 501; i <= 1000; ++i) s.Insert(i);
  const double est = s.Query(0.99);
  EXPECT_GE(est, 990 - 0.01 * 1000);
  EXPECT_LE(est, 990 + 0.01 * 1000);
}

// Regression: a query after a partial buffer (737 = one flush + 237 buffered)
// returned the smallest value, because the entries merged at query time kept
// the huge deltas allowed far below the target and the batch rank left out
// the samples inserted before them.
TEST(Quantile, QueryAfterPartialBufferIsNearTheTarget) {
  std::vector<double> v(737);
  std::iota(v.begin(), v.end(), 1);
  std::shuffle(v.begin(), v.end(), std::mt19937(5));
  Stream s = NewTargeted({0.99});
  for (double x : v) s.Insert(x);
  const double est = s.Query(0.99);
  EXPECT_GE(est, 0.99 * 737 - 7.37 - 2);
  EXPECT_LE(est, 0.99 * 737 + 7.37 + 2);
}

TEST(Quantile, NaNIsIgnored) {
  Stream s = NewTargeted({0.99});
  for (int i = 1; i <= 1200; ++i) {
    s.Insert(i);
    if (i % 3 == 0) s.Insert(std::nan(""));
  }
  EXPECT_EQ(s.n() + static_cast<double>(s.buffered()), 1200);
  const double est = s.Query(0.99);
  EXPECT_GE(est, 1188 - 12 - 2);
  EXPECT_LE(est, 1188 + 12 + 2);
}

TEST(Quantile, ResetKeepsEpsilonAndTargets) {
  Stream s = NewTargeted({0.99});
  s.SetEpsilon(0.001);
  for (int i = 0; i < 1234; ++i) s.Insert(i);
  s.Reset();
  EXPECT_EQ(s.Query(0.99), 0);
  EXPECT_EQ(s.n(), 0);
  EXPECT_EQ(s.epsilon(), 0.001);
  s.Insert(3);
  EXPECT_EQ(s.Query(0.99), 3);
}

TEST(Quantile, InvariantIsTargeted) {
  Stream none = NewTargeted({});
  EXPECT_EQ(none.Invariant(10), std::numeric_limits<double>::max());
  Stream s = NewTargeted({0.5, 0.99});
  for (int i = 0; i < 1000; ++i) s.Insert(i);  // n = 1000 after two flushes
  // Below every target: 2e(n-r)/(1-q), smallest for q = 0.5.
  EXPECT_DOUBLE_EQ(s.Invariant(100), 2 * 0.01 * 900 / 0.5);
  // Between the targets: min(2er/0.5, 2e(n-r)/0.01).
  EXPECT_DOUBLE_EQ(s.Invariant(800), 2 * 0.01 * 800 / 0.5);
  // Above both: min(2er/0.5, 2er/0.99).
  EXPECT_DOUBLE_EQ(s.Invariant(995), 2 * 0.01 * 995 / 0.99);
}

// The rank interval [first, last] (1-based) that the value occupies in data.
std::pair<double, double> RankRange(const std::vector<double>& sorted, double v) {
  auto lo = std::lower_bound(sorted.begin(), sorted.end(), v);
  auto hi = std::upper_bound(sorted.begin(), sorted.end(), v);
  return {static_cast<double>(lo - sorted.begin() + 1), static_cast<double>(hi - sorted.begin())};
}

struct Distribution {
  const char* name;
  std::function<std::vector<double>(std::mt19937_64&, size_t)> make;
};

std::vector<Distribution> Distributions() {
  auto draw = [](auto dist) {
    return [dist](std::mt19937_64& rng, size_t n) mutable {
      std::vector<double> v(n);
      for (double& x : v) x = dist(rng);
      return v;
    };
  };
  return {
      {"uniform", draw(std::uniform_real_distribution<double>(0, 1000))},
      {"exponential", draw(std::exponential_distribution<double>(1.0 / 5000))},
      {"lognormal", draw(std::lognormal_distribution<double>(8, 2))},
      {"normal", draw(std::normal_distribution<double>(100, 15))},
      {"few distinct values",
       [](std::mt19937_64& rng, size_t n) {
         std::vector<double> v(n);
         for (double& x : v) x = static_cast<double>(rng() % 7);
         return v;
       }},
      {"ascending",
       [](std::mt19937_64& rng, size_t n) {
         std::vector<double> v(n);
         double x = 0;
         for (double& e : v) e = x += static_cast<double>(rng() % 100);
         return v;
       }},
      {"descending",
       [](std::mt19937_64&, size_t n) {
         std::vector<double> v(n);
         for (size_t i = 0; i < n; ++i) v[i] = static_cast<double>(n - i);
         return v;
       }},
      {"bimodal with spikes",
       [](std::mt19937_64& rng, size_t n) {
         std::vector<double> v(n);
         std::normal_distribution<double> fast(2, 0.5), slow(900, 50);
         for (double& x : v) x = (rng() % 100 < 97) ? fast(rng) : slow(rng);
         return v;
       }},
  };
}

// For every input, the 0.99 estimate's rank lies within epsilon * n of the
// true rank 0.99 * n (plus the two ranks the query's two roundings up may
// add), and for up to 499 values it is exact.
// The radix sort against std::sort: sizes on both sides of the switch to
// it, values sharing low bytes (whole microseconds) or none, negatives,
// zeros of both signs, infinities, subnormals and repeats; whole numbers
// (sorted as integers) with one value that is not: a fraction, a -0, one
// past 2^53; all values alike. Every value comes out with its own bits (a
// -0 stays -0).
TEST(Quantile, SortValuesOrdersAsStdSort) {
  std::mt19937_64 rng(11);
  std::exponential_distribution<double> dist(1.0 / 3000);
  const double specials[] = {0.0,
                             -0.0,
                             -1.5,
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::denorm_min(),
                             -std::numeric_limits<double>::denorm_min(),
                             std::numeric_limits<double>::max(),
                             -std::numeric_limits<double>::max()};
  for (size_t n : {0, 1, 2, 95, 96, 97, 500, 1500}) {
    for (int kind = 0; kind < 8; ++kind) {
      std::vector<double> v(n);
      for (size_t i = 0; i < n; ++i) {
        switch (kind) {
          case 0:  // durations in ns from microsecond time stamps
            v[i] = std::round(dist(rng)) * 1000;
            break;
          case 1:  // any bits
            v[i] = dist(rng) * ((rng() & 1) != 0 ? 1 : -1);
            break;
          case 2:  // few distinct values
            v[i] = static_cast<double>(rng() % 3);
            break;
          case 4:  // all alike
            v[i] = 42000;
            break;
          case 5:
          case 6:
          case 7: {
            const double odd[] = {0.5, -0.0, 0x1p53 + 2};
            v[i] = i == n / 2 ? odd[kind - 5] : static_cast<double>(rng() % 5000000) * 1000;
            break;
          }
          default:
            v[i] = specials[rng() % std::size(specials)];
        }
      }
      auto bits = [](const std::vector<double>& xs) {
        std::vector<uint64_t> b(xs.size());
        if (!xs.empty()) std::memcpy(b.data(), xs.data(), xs.size() * sizeof(double));
        std::sort(b.begin(), b.end());
        return b;
      };
      std::vector<double> want = v;
      std::sort(want.begin(), want.end());
      const std::vector<uint64_t> in_bits = bits(v);
      SortValues(&v);
      ASSERT_EQ(v.size(), want.size());
      for (size_t i = 0; i < n; ++i) {
        ASSERT_EQ(v[i], want[i]) << "n=" << n << " kind=" << kind << " at " << i;
      }
      ASSERT_EQ(bits(v), in_bits) << "n=" << n << " kind=" << kind;
    }
  }
}

TEST(QuantileProperty, EstimateWithinAllowedRankError) {
  const size_t sizes[] = {1, 2, 99, 499, 500, 501, 737, 999, 1000, 1001, 1499, 2500, 10000, 60000};
  const double epsilons[] = {0.01, 0.001};
  std::mt19937_64 rng(20240611);
  int checked = 0;
  for (const Distribution& dist : Distributions()) {
    for (size_t n : sizes) {
      for (double eps : epsilons) {
        for (int round = 0; round < 3; ++round) {
          std::vector<double> data = dist.make(rng, n);
          Stream s = NewTargeted({0.99});
          s.SetEpsilon(eps);
          for (double x : data) s.Insert(x);
          const double est = s.Query(0.99);
          std::sort(data.begin(), data.end());
          const auto [first, last] = RankRange(data, est);
          ASSERT_LE(first, last) << dist.name << " n=" << n << ": " << est << " was never inserted";
          const double want = 0.99 * static_cast<double>(n);
          const double allowed = eps * static_cast<double>(n) + 2;
          SCOPED_TRACE(::testing::Message()
                       << dist.name << " n=" << n << " eps=" << eps << " est=" << est << " ranks ["
                       << first << "," << last << "] want " << want << " +- " << allowed);
          if (n < 500) {
            size_t i = static_cast<size_t>(std::floor(static_cast<double>(n) * 0.99));
            if (i > 0) --i;
            EXPECT_EQ(est, data[i]);
          } else {
            // Ties: some rank of the estimate's value must be in the band.
            EXPECT_GE(last, want - allowed);
            EXPECT_LE(first, want + allowed);
          }
          ++checked;
        }
      }
    }
  }
  EXPECT_EQ(checked, 8 * 14 * 2 * 3);
}

// Queries between inserts flush the buffer without compressing; the answer
// must stay within bounds while the stream keeps growing.
TEST(QuantileProperty, InterleavedQueriesStayWithinBounds) {
  std::mt19937_64 rng(99);
  std::exponential_distribution<double> dist(1.0 / 30);
  std::vector<double> data;
  Stream s = NewTargeted({0.99});
  for (int i = 1; i <= 20000; ++i) {
    double x = dist(rng);
    data.push_back(x);
    s.Insert(x);
    if (i % 777 == 0 && i >= 500) {
      const double est = s.Query(0.99);
      std::vector<double> sorted = data;
      std::sort(sorted.begin(), sorted.end());
      const auto [first, last] = RankRange(sorted, est);
      const double n = static_cast<double>(i);
      EXPECT_GE(last, 0.99 * n - 0.01 * n - 2) << i;
      EXPECT_LE(first, 0.99 * n + 0.01 * n + 2) << i;
    }
  }
  EXPECT_LT(s.summary().size(), 2000u) << "the summary stays far smaller than the input";
}

}  // namespace
}  // namespace agent::metrics::quantile
