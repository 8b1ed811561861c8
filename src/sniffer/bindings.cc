/*
 * Turns a comma-separated list of address:port items, optionally wrapped as ns@(list), into a
 * Bindings value and renders it back to text. Parse does the work: it splits off the namespace,
 * then checks each item's port and host form before converting or resolving it, and the first bad
 * item fails the whole text. The three public entry points at the end differ in what they do with
 * the problem text that Parse fills in on failure.
 */
#include "sniffer/bindings.h"

#include <algorithm>

#include "core/format.h"
#include "net/address.h"

namespace agent::sniffer {

// Empty pieces are kept: "a,,b" gives "a", "" and "b", and an empty input gives one empty piece.
// The views point into s, so the text must outlive them.
std::vector<std::string_view> SplitComma(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(',', start);
    if (at == std::string_view::npos) break;
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
  out.push_back(s.substr(start));
  return out;
}

namespace {

std::string Join(const std::vector<std::string>& v, std::string_view sep) {
  std::string s;
  for (size_t i = 0; i < v.size(); i++) {
    if (i > 0) s += sep;
    s += v[i];
  }
  return s;
}

// Splits off the namespace; false when the "@" form is malformed.
bool SplitNamespace(std::string_view text, std::string* ns, std::string_view* list,
                    std::string* problem) {
  *list = text;
  // Without an "@" the whole text is the list and *ns is left untouched.
  if (text.find('@') == std::string_view::npos) return true;
  size_t at = text.find("@(");
  if (at == std::string_view::npos || text.find("@(", at + 2) != std::string_view::npos) {
    *problem = "a namespace must be written ns@(bindings)";
    return false;
  }
  std::string_view first = text.substr(0, at);
  std::string_view second = text.substr(at + 2);
  if (first.empty()) {
    *problem = "empty namespace before \"@(\"";
    return false;
  }
  // The size test also refuses "ns@()", where only the closing parenthesis is left in second.
  if (second.size() < 2 || second.back() != ')') {
    *problem = "a namespace list must end with \")\"";
    return false;
  }
  *ns = std::string(first);
  *list = second.substr(0, second.size() - 1);
  return true;
}

// A port that is all digits but outside 1..65535 (port 0, 70000): nothing
// can listen there, so the item is refused with what is expected.
bool BadPort(std::string_view item, std::string* problem) {
  size_t colon = item.rfind(':');
  // An item without a colon, or with an empty or non-digit port, is not judged here; the
  // conversion in Parse decides on it.
  if (colon == std::string_view::npos) return false;
  std::string_view port = item.substr(colon + 1);
  if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
  // Leading zeros are dropped so that length reflects magnitude: "00080" becomes "80". For "000"
  // the search finds nothing, min clamps to the size, and the empty result marks port 0.
  std::string_view digits = port.substr(std::min(port.find_first_not_of('0'), port.size()));
  // With five digits on both sides, text order equals numeric order, so "70000" is refused without
  // a conversion that a very long port could overflow.
  if (!digits.empty() && (digits.size() < 5 || (digits.size() == 5 && digits <= "65535"))) {
    return false;
  }
  *problem = core::Sprintf("%q: port %s: expected a port from 1 to 65535", item, port);
  return true;
}

std::optional<Bindings> Parse(std::string_view text, bool resolve_names, std::string* problem) {
  Bindings b;
  std::string_view list;
  if (!SplitNamespace(text, &b.namespace_, &list, problem)) return std::nullopt;
  for (std::string_view item : SplitComma(list)) {
    if (BadPort(item, problem)) return std::nullopt;
    // Runs before any resolving, so such a host is refused with this message instead of being
    // looked up as a name.
    if (std::string host = net::SplitHostAndPort(item).first;
        net::GetBindStr(item).empty() && net::IsNonStandardIPv4(host)) {
      *problem = core::Sprintf(
          "%q: %s is not an IPv4 address in the standard form (four decimal "
          "numbers from 0 to 255, without leading zeros)",
          item, host);
      return std::nullopt;
    }
    if (resolve_names) {
      std::vector<std::string> r = net::GetOrResolveBindStr(item);
      if (r.empty()) {
        *problem = core::Sprintf("%q is neither an address:port nor a resolvable host:port", item);
        return std::nullopt;
      }
      // One name may resolve to several addresses, so b.bind can hold more entries than the text
      // has items.
      b.bind.insert(b.bind.end(), r.begin(), r.end());
    } else {
      std::string s = net::GetBindStr(item);
      if (s.empty()) {
        *problem = core::Sprintf("%q is not an address:port", item);
        return std::nullopt;
      }
      b.bind.push_back(std::move(s));
    }
  }
  // Sorting makes the result independent of the order of items and lookup answers; unresolved
  // lists keep their written order.
  if (resolve_names) std::sort(b.bind.begin(), b.bind.end());
  if (b.bind.empty()) {
    *problem = "no bindings";
    return std::nullopt;
  }
  return b;
}

}  // namespace

std::string Bindings::GetBinds() const { return Join(bind, ","); }

std::string Bindings::String() const {
  if (namespace_.empty()) return GetBinds();
  return namespace_ + "@(" + GetBinds() + ")";
}

bool Bindings::RequiresIPv6() const {
  // A leading "[" marks a bracketed IPv6 address.
  return std::any_of(bind.begin(), bind.end(),
                     [](const std::string& s) { return !s.empty() && s[0] == '['; });
}

std::optional<Bindings> ParseBindings(std::string_view text, bool resolve_names) {
  std::string problem;
  return Parse(text, resolve_names, &problem);
}

absl::StatusOr<Bindings> ParseBindingOption(std::string_view text) {
  std::string problem;
  std::optional<Bindings> b = Parse(text, true, &problem);
  if (!b) {
    return absl::InvalidArgumentError("invalid binding " + std::string(text) +
                                      (problem.empty() ? "" : ": " + problem));
  }
  // Captures run in the agent's own network namespace.
  if (!b->namespace_.empty()) {
    return absl::InvalidArgumentError("invalid binding namespace " + std::string(text));
  }
  return *b;
}

// An empty result means the text parses. With resolve_names set, the check performs the name
// lookups itself.
std::string BindingProblem(std::string_view text, bool resolve_names) {
  std::string problem;
  if (Parse(text, resolve_names, &problem)) return "";
  return problem;
}

}  // namespace agent::sniffer
