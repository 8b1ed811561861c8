// Exponentially weighted moving averages of doubles.
//
// SimpleEWMA uses the fixed decay of a 30-sample average and takes its first
// value as is; VariableEWMA has a chosen age and reads 0 until it has seen ten
// values (the warm-up), then starts from their mean. Not synchronised: each
// average belongs to one owner (the robust runner keeps one per task).
#pragma once

#include <cstdint>
#include <memory>

namespace agent::core {

class MovingAverage {
 public:
  virtual ~MovingAverage() = default;
  virtual void Add(double value) = 0;
  virtual double Value() const = 0;
  virtual void Set(double value) = 0;
};

class SimpleEWMA final : public MovingAverage {
 public:
  void Add(double value) override;
  double Value() const override { return value_; }
  void Set(double value) override { value_ = value; }

 private:
  double value_ = 0;
};

class VariableEWMA final : public MovingAverage {
 public:
  // decay = 2 / (age + 1).
  explicit VariableEWMA(double age);
  void Add(double value) override;
  // 0 during the warm-up (ten values or fewer seen).
  double Value() const override;
  // Ends the warm-up.
  void Set(double value) override;

  double decay() const { return decay_; }

 private:
  double decay_;
  double value_ = 0;
  uint8_t count_ = 0;
};

// No age: a SimpleEWMA.
std::unique_ptr<MovingAverage> NewMovingAverage();
// An age of exactly 30 gives a SimpleEWMA (same decay, no warm-up); any other
// age a VariableEWMA.
std::unique_ptr<MovingAverage> NewMovingAverage(double age);

}  // namespace agent::core
