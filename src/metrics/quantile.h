// A targeted (biased) quantile summary: a sorted list of compressed samples
// whose allowed rank error is small near the target quantiles and larger
// elsewhere, fed through a fixed insertion buffer of 500 values. Up to 500
// values the answer is exact. Not synchronised: one owner per stream.
#pragma once

#include <cstddef>
#include <vector>

namespace agent::metrics::quantile {

struct Sample {
  double Value = 0;  // the observed value
  double Width = 0;  // how many observations this entry stands for
  double Delta = 0;  // the uncertainty of its rank
};
using Samples = std::vector<Sample>;

class Stream {
 public:
  static constexpr size_t kBufferSize = 500;
  static constexpr double kDefaultEpsilon = 0.01;

  // Appends a value (NaN is ignored); every kBufferSize values the buffer is merged into the
  // summary and the summary compressed.
  void Insert(double v) {
    // A NaN has no rank, and one in the buffer would break the sort's ordering.
    if (v != v) return;
    b_.push_back(v);
    sorted_ = false;
    if (b_.size() == kBufferSize) FlushAndCompress();
  }
  // The estimate of quantile q; 0 for an empty stream.
  double Query(double q);
  // Empties the summary and the buffer; epsilon and targets stay.
  void Reset();

  double epsilon() const { return epsilon_; }
  void SetEpsilon(double e) { epsilon_ = e; }
  // Total width in the summary (values flushed so far).
  double n() const { return n_; }
  const Samples& summary() const { return l_; }
  size_t buffered() const { return b_.size(); }

  // The width an entry may have at rank r.
  double Invariant(double r) const;

 private:
  friend Stream NewTargeted(std::vector<double> quantiles);
  explicit Stream(std::vector<double> targets);

  void Flush();
  void FlushAndCompress();
  void SortBuffer();
  // REQUIRES: batch sorted; each value stands for one observation.
  void Merge(const std::vector<double>& batch);
  void Compress();

  std::vector<double> targets_;
  double epsilon_ = kDefaultEpsilon;
  double n_ = 0;
  Samples l_;
  // Buffered values: a plain array of doubles sorts much faster than Sample
  // records, and every buffered value has width 1 and delta 0.
  std::vector<double> b_;
  bool sorted_ = true;
};

// A stream tracking the given quantiles (each strictly between 0 and 1).
Stream NewTargeted(std::vector<double> quantiles);

// Sorts values (no NaN) into ascending order, as std::sort would (the two
// zeros compare equal, so either may come first). Uses scratch space of the
// calling thread.
void SortValues(std::vector<double>* values);

}  // namespace agent::metrics::quantile
