// Option values: the text parsers for the basic kinds (booleans, signed and
// unsigned integers, floats, durations), the value adapters that bind an
// option to a variable, and the framework's own value types (list, choice,
// delimiter pair, bundle). A value is written during option parsing only and
// read afterwards; none of these types locks.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace agent::config {

// --- text parsers -----------------------------------------------------------
// Integers accept an optional sign and a base prefix (0x, 0o, 0b, or a leading
// 0 for octal), with "_" between digits when a prefix is given. Errors say
// what was expected or that the value is out of range.
absl::StatusOr<bool> ParseBool(std::string_view s);
absl::StatusOr<int64_t> ParseInt(std::string_view s, int bits = 64);
absl::StatusOr<uint64_t> ParseUint(std::string_view s, int bits = 64);
absl::StatusOr<double> ParseFloat(std::string_view s);
// A sequence of decimal numbers with units, e.g. "300ms", "-1.5h", "2h45m";
// units ns, us (or µs), ms, s, m, h; "0" needs no unit.
absl::StatusOr<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// --- the value interface ----------------------------------------------------

class Bundle;

// What the registry holds for each option: something that sets itself from a
// text and prints its current value.
class Value {
 public:
  virtual ~Value() = default;
  virtual absl::Status Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  // A boolean option given alone on the command line means true.
  virtual bool IsBoolFlag() const { return false; }
  // Non-null for bundle options, whose selection implies other settings.
  virtual const Bundle* AsBundle() const { return nullptr; }
};

// A type that sets itself from text and prints itself can be registered as
// an option directly.
template <typename T>
concept TextValue = requires(T& t, const T& ct, std::string_view s) {
  { t.Set(s) } -> std::convertible_to<absl::Status>;
  { ct.String() } -> std::convertible_to<std::string>;
};

// --- framework value types --------------------------------------------------

// A comma-separated list. Setting it splits at "," and drops empty pieces;
// nothing left is the error "empty list" (the list then keeps its value).
class StringSlice {
 public:
  StringSlice() = default;
  StringSlice(std::initializer_list<std::string> items) : items_(items) {}
  explicit StringSlice(std::vector<std::string> items) : items_(std::move(items)) {}
  absl::Status Set(std::string_view text);
  std::string String() const;
  const std::vector<std::string>& items() const { return items_; }

 private:
  std::vector<std::string> items_;
};

// One text out of a fixed set; the default is one of the allowed texts.
class StringChoose {
 public:
  StringChoose(std::string choice, std::vector<std::string> options)
      : options_(std::move(options)), choice_(std::move(choice)) {}
  absl::Status Set(std::string_view text);  // "value not allowed" outside the set
  std::string String() const { return choice_; }
  const std::string& choice() const { return choice_; }
  const std::vector<std::string>& options() const { return options_; }

 private:
  std::vector<std::string> options_;
  std::string choice_;
};

template <typename... Others>
StringChoose NewStringChoose(std::string def, Others... others) {
  std::vector<std::string> opts{def, std::string(others)...};
  return StringChoose(std::move(def), std::move(opts));
}

// At most two characters, padded on the right with blanks to two; longer
// texts fail with "too many delimiters provided".
class DelimiterPair {
 public:
  explicit DelimiterPair(std::string_view def = "= ");
  absl::Status Set(std::string_view text);
  std::string String() const { return pair_; }
  char first() const { return pair_[0]; }
  char second() const { return pair_[1]; }

 private:
  std::string pair_;
};

// An option whose value names a preset; each preset stands for a list of
// settings ("name=value", or "name" alone meaning name=true) that the
// framework applies to options not set otherwise.
class Bundle {
 public:
  explicit Bundle(std::map<std::string, std::vector<std::string>> presets)
      : presets_(std::move(presets)) {}
  absl::Status Set(std::string_view text);  // "invalid bundle value " + text
  std::string String() const { return selected_; }
  const std::string& selected() const { return selected_; }
  bool HasPreset(std::string_view name) const { return presets_.count(std::string(name)) > 0; }
  // The settings of the selected preset, as option name -> text.
  std::map<std::string, std::string> Expansion() const;
  // The settings of the named preset (empty when there is no such preset).
  std::map<std::string, std::string> ExpansionOf(std::string_view preset) const;

 private:
  std::map<std::string, std::vector<std::string>> presets_;
  std::string selected_;
};

// --- adapters binding a value to a variable --------------------------------

class BoolValue final : public Value {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  absl::Status Set(std::string_view text) override;
  std::string String() const override { return *p_ ? "true" : "false"; }
  bool IsBoolFlag() const override { return true; }

 private:
  bool* p_;
};

template <typename I>
class IntValue final : public Value {
 public:
  explicit IntValue(I* p) : p_(p) {}
  absl::Status Set(std::string_view text) override {
    if constexpr (std::is_signed_v<I>) {
      auto v = ParseInt(text, sizeof(I) * 8);
      if (!v.ok()) return v.status();
      *p_ = static_cast<I>(*v);
    } else {
      auto v = ParseUint(text, sizeof(I) * 8);
      if (!v.ok()) return v.status();
      *p_ = static_cast<I>(*v);
    }
    return absl::OkStatus();
  }
  std::string String() const override { return std::to_string(*p_); }

 private:
  I* p_;
};

class FloatValue final : public Value {
 public:
  explicit FloatValue(double* p) : p_(p) {}
  absl::Status Set(std::string_view text) override;
  std::string String() const override;

 private:
  double* p_;
};

class DurationValue final : public Value {
 public:
  explicit DurationValue(std::chrono::nanoseconds* p) : p_(p) {}
  absl::Status Set(std::string_view text) override;
  std::string String() const override;

 private:
  std::chrono::nanoseconds* p_;
};

class StringValue final : public Value {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  absl::Status Set(std::string_view text) override {
    p_->assign(text);
    return absl::OkStatus();
  }
  std::string String() const override { return *p_; }

 private:
  std::string* p_;
};

// Binds a type that parses and prints itself.
template <TextValue T>
class TextValueRef final : public Value {
 public:
  explicit TextValueRef(T* p) : p_(p) {}
  absl::Status Set(std::string_view text) override { return p_->Set(text); }
  std::string String() const override { return p_->String(); }
  bool IsBoolFlag() const override {
    if constexpr (requires(const T& t) { t.IsBoolFlag(); }) {
      return p_->IsBoolFlag();
    } else {
      return false;
    }
  }
  const Bundle* AsBundle() const override {
    if constexpr (std::is_same_v<T, Bundle>) {
      return p_;
    } else {
      return nullptr;
    }
  }

 private:
  T* p_;
};

// An enumeration is registered as its underlying integer kind.
template <typename E>
class EnumValue final : public Value {
 public:
  using U = std::underlying_type_t<E>;
  explicit EnumValue(E* p) : p_(p) {}
  absl::Status Set(std::string_view text) override {
    U u{};
    IntValue<U> iv(&u);
    absl::Status s = iv.Set(text);
    if (s.ok()) *p_ = static_cast<E>(u);
    return s;
  }
  std::string String() const override { return std::to_string(static_cast<U>(*p_)); }

 private:
  E* p_;
};

// An integer option that accepts only [min, max]: values outside it cannot
// work (a count of 0, a size that wraps when converted). Every refusal, a
// malformed number included, says what is expected.
template <typename I>
class RangeValue final : public Value {
 public:
  RangeValue(I* p, I min, I max) : p_(p), min_(min), max_(max) {}
  absl::Status Set(std::string_view text) override {
    I v{};
    IntValue<I> parse(&v);
    if (!parse.Set(text).ok() || v < min_ || v > max_) {
      return absl::InvalidArgumentError("expected an integer from " + std::to_string(min_) +
                                        " to " + std::to_string(max_));
    }
    *p_ = v;
    return absl::OkStatus();
  }
  std::string String() const override { return std::to_string(*p_); }

 private:
  I* p_;
  I min_;
  I max_;
};

// A number option that must be finite and at least `min` ("nan" and "inf"
// parse as numbers but make every rate and interval meaningless).
class MinFloatValue final : public Value {
 public:
  MinFloatValue(double* p, double min) : p_(p), min_(min) {}
  absl::Status Set(std::string_view text) override;
  std::string String() const override;

 private:
  double* p_;
  double min_;
};

// A duration option that must not be negative.
class NonNegativeDurationValue final : public Value {
 public:
  explicit NonNegativeDurationValue(std::chrono::nanoseconds* p) : p_(p) {}
  absl::Status Set(std::string_view text) override;
  std::string String() const override;

 private:
  std::chrono::nanoseconds* p_;
};

// Makes the adapter for a variable of a supported type, or nullptr for a
// type the registry cannot handle.
template <typename T>
std::unique_ptr<Value> MakeValue(T* p) {
  using D = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    return std::make_unique<BoolValue>(p);
  } else if constexpr (std::is_integral_v<D> && !std::is_same_v<D, char>) {
    return std::make_unique<IntValue<D>>(p);
  } else if constexpr (std::is_same_v<D, double>) {
    return std::make_unique<FloatValue>(p);
  } else if constexpr (std::is_same_v<D, std::chrono::nanoseconds>) {
    return std::make_unique<DurationValue>(p);
  } else if constexpr (std::is_same_v<D, std::string>) {
    return std::make_unique<StringValue>(p);
  } else if constexpr (TextValue<D>) {
    return std::make_unique<TextValueRef<D>>(p);
  } else if constexpr (std::is_enum_v<D>) {
    return std::make_unique<EnumValue<D>>(p);
  } else {
    return nullptr;
  }
}

}  // namespace agent::config
