/*
 * Blends each new value into a running average, with value_ serving as a plain sum during the
 * variable kind's warm-up.
 */
#include "core/ewma.h"

namespace agent::core {
namespace {

// The decay of an average over 30 samples: 2 / (30 + 1).
constexpr double kSimpleDecay = 2.0 / 31.0;
// Values summed before a VariableEWMA reports anything.
constexpr uint8_t kWarmupSamples = 10;

}  // namespace

void SimpleEWMA::Add(double value) {
  // Zero stands for no value yet, so an average of exactly 0 is replaced whole by the next value.
  if (value_ == 0) {
    value_ = value;
  } else {
    value_ = value * kSimpleDecay + value_ * (1 - kSimpleDecay);
  }
}

VariableEWMA::VariableEWMA(double age) : decay_(2 / (age + 1)) {}

void VariableEWMA::Add(double value) {
  if (count_ < kWarmupSamples) {
    value_ += value;
    ++count_;
    return;
  }
  // The eleventh value turns the sum into a mean first: sum 50 gives 5, and adding 10 at decay 0.2
  // gives 6.
  if (count_ == kWarmupSamples) {
    count_ = kWarmupSamples + 1;
    value_ /= kWarmupSamples;
  }
  value_ = value_ * (1 - decay_) + value * decay_;
}

double VariableEWMA::Value() const { return count_ <= kWarmupSamples ? 0 : value_; }

void VariableEWMA::Set(double value) {
  value_ = value;
  // Skips the division by ten, which would otherwise shrink the value set here.
  if (count_ <= kWarmupSamples) count_ = kWarmupSamples + 1;
}

std::unique_ptr<MovingAverage> NewMovingAverage() { return std::make_unique<SimpleEWMA>(); }

std::unique_ptr<MovingAverage> NewMovingAverage(double age) {
  if (age == 30) return std::make_unique<SimpleEWMA>();
  return std::make_unique<VariableEWMA>(age);
}

}  // namespace agent::core
