/*
 * Holds the named options and turns texts into their values. Set handles one name, Parse a whole
 * argument list; both look the flag up, pass the text to its Value and add the name to actual_
 * only once the text is accepted. Config reads those marks to tell which options a source has
 * already set.
 */
#include "config/flagset.h"

#include "core/fault.h"
#include "core/format.h"

namespace agent::config {

// Leaves the offending text out for a sensitive flag; the reason given by the Value is included in
// both cases.
std::string InvalidValueText(const Flag& f, std::string_view text, const absl::Status& why) {
  std::string reason(why.message());
  if (f.sensitive) return "invalid value for flag -" + f.name + ": " + reason;
  return "invalid value " + core::Quote(text) + " for flag -" + f.name + ": " + reason;
}

Flag& FlagSet::Register(std::unique_ptr<Value> value, std::string_view name,
                        std::string_view usage) {
  // A duplicate name is a programming error, so it throws instead of returning a status.
  if (index_.count(name) > 0) {
    throw Fault(name_ + " flag redefined: " + std::string(name));
  }
  auto f = std::make_unique<Flag>();
  f->name = std::string(name);
  f->usage = std::string(usage);
  // Taken before the value is moved away, so the default is whatever the bound variable holds at
  // registration.
  f->def_value = value->String();
  f->value = std::move(value);
  // The Flag lives on the heap, so this pointer and the returned reference stay valid when flags_
  // grows.
  Flag* raw = f.get();
  flags_.push_back(std::move(f));
  index_.emplace(raw->name, raw);
  return *raw;
}

Flag* FlagSet::Lookup(std::string_view name) {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : it->second;
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : it->second;
}

absl::Status FlagSet::Set(std::string_view name, std::string_view text) {
  Flag* f = Lookup(name);
  if (f == nullptr) return absl::NotFoundError("no such flag -" + std::string(name));
  absl::Status s = f->value->Set(text);
  if (!s.ok()) return absl::InvalidArgumentError(InvalidValueText(*f, text, s));
  actual_.insert(f->name);
  return absl::OkStatus();
}

// Does not consult actual_, so an argument overwrites a value set earlier. On success args_ holds
// what follows the options; on an error it keeps the full list.
absl::Status FlagSet::Parse(const std::vector<std::string>& args) {
  args_ = args;
  size_t i = 0;
  while (i < args_.size()) {
    const std::string& s = args_[i];
    // A lone "-" or a word without a dash ends the options and stays in args_.
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    // Refuses forms such as "---x" and "-=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return absl::InvalidArgumentError("bad flag syntax: " + s);
    }
    ++i;
    bool has_value = false;
    std::string value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    Flag* f = Lookup(name);
    if (f == nullptr) {
      return absl::InvalidArgumentError("flag provided but not defined: -" + name);
    }
    // A boolean never takes the next argument: in "-help false" the flag becomes true and "false"
    // ends the options. Write "-help=false" instead.
    if (f->value->IsBoolFlag()) {
      if (has_value) {
        if (absl::Status st = f->value->Set(value); !st.ok()) {
          return absl::InvalidArgumentError(InvalidValueText(*f, value, st));
        }
      } else if (absl::Status st = f->value->Set("true"); !st.ok()) {
        return absl::InvalidArgumentError("invalid boolean flag " + name + ": " +
                                          std::string(st.message()));
      }
    } else {
      // Takes the next argument as it is, even if it begins with '-'.
      if (!has_value && i < args_.size()) {
        value = args_[i++];
        has_value = true;
      }
      if (!has_value) return absl::InvalidArgumentError("flag needs an argument: -" + name);
      if (absl::Status st = f->value->Set(value); !st.ok()) {
        return absl::InvalidArgumentError(InvalidValueText(*f, value, st));
      }
    }
    actual_.insert(f->name);
  }
  args_.erase(args_.begin(), args_.begin() + static_cast<std::ptrdiff_t>(i));
  return absl::OkStatus();
}

// Walks index_ rather than flags_, so the order is that of the index, not of registration.
std::vector<const Flag*> FlagSet::Sorted() const {
  std::vector<const Flag*> out;
  out.reserve(index_.size());
  for (const auto& [name, f] : index_) out.push_back(f);
  return out;
}

}  // namespace agent::config
