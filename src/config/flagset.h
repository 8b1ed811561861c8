// The option registry: every registered option with its help text, default
// text and value, the record of which options some source has set, and the
// command-line parser. Not thread-safe: options are registered and parsed on
// one thread before any task starts.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "config/value.h"

namespace agent::config {

struct Flag {
  std::string name;
  std::string usage;      // help text
  std::string def_value;  // text form of the value at registration
  std::unique_ptr<Value> value;
  bool sensitive = false;  // its value never appears in an error text
};

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  const std::string& name() const { return name_; }

  // Registers an option; a second option of the same name is a Fault.
  Flag& Register(std::unique_ptr<Value> value, std::string_view name, std::string_view usage);

  Flag* Lookup(std::string_view name);
  const Flag* Lookup(std::string_view name) const;

  // Sets an option from a text and marks it set. Errors name the option:
  // "no such flag -x", or "invalid value \"v\" for flag -x: <why>".
  absl::Status Set(std::string_view name, std::string_view text);

  // Parses command-line arguments (without the program name): "-name" or
  // "--name", the value after "=" or in the next argument, a boolean alone
  // meaning true. Stops at the first argument that is not an option ("-"
  // alone included) and after "--". Returns the first error.
  absl::Status Parse(const std::vector<std::string>& args);
  // The arguments left after the last Parse.
  const std::vector<std::string>& args() const { return args_; }

  bool IsSet(std::string_view name) const { return actual_.count(std::string(name)) > 0; }
  // The record of set options, to be saved and restored around trial parses.
  const std::set<std::string>& actual() const { return actual_; }
  void set_actual(std::set<std::string> a) { actual_ = std::move(a); }

  // Options in registration order, and sorted by name.
  const std::vector<std::unique_ptr<Flag>>& flags() const { return flags_; }
  std::vector<const Flag*> Sorted() const;

 private:
  std::string name_;
  std::vector<std::unique_ptr<Flag>> flags_;
  std::map<std::string, Flag*, std::less<>> index_;
  std::set<std::string> actual_;
  std::vector<std::string> args_;
};

// The error text for a value an option refused; leaves out the value of a
// sensitive option.
std::string InvalidValueText(const Flag& f, std::string_view text, const absl::Status& why);

}  // namespace agent::config
