// Server bindings: the comma-separated "address:port" list of the `binding`
// option, optionally inside a network namespace ("ns@(a:p,b:p)").
//
// Parsing normalises every entry to GetBindStr's form (IPv6 in brackets) and,
// with the resolve-names flag, turns host names into their addresses. Pure
// functions apart from name resolution; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"

namespace agent::sniffer {

struct Bindings {
  std::vector<std::string> bind;  // normalised "addr:port" entries
  std::string namespace_;         // empty when none

  // The entries joined by ",".
  std::string GetBinds() const;
  // GetBinds, or namespace + "@(" + entries + ")".
  std::string String() const;
  // Some entry is an IPv6 address.
  bool RequiresIPv6() const;
};

// None when the text is malformed or some entry does not normalise.
std::optional<Bindings> ParseBindings(std::string_view text, bool resolve_names);

// The `binding` option check: parses with name resolution. Errors carry the
// message to log as it stands: "invalid binding <text>: <the first bad
// item and why>" or, for a binding
// that names a namespace (not supported by this agent), "invalid binding
// namespace <text>".
absl::StatusOr<Bindings> ParseBindingOption(std::string_view text);

// Why a binding text does not parse, naming the first bad item (for a
// follow-up log line); empty when it parses.
std::string BindingProblem(std::string_view text, bool resolve_names);

// The comma-separated items of s, empty ones included.
std::vector<std::string_view> SplitComma(std::string_view s);

}  // namespace agent::sniffer
