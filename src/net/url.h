// URL parsing for proxy and API addresses: scheme, user information, host
// and port, path and query, with the parse errors a user can act on.
// Plain values; thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace agent::net {

struct Url {
  std::string Scheme;  // lower-cased
  std::string Opaque;  // "a:b" without "//" keeps "b" here
  bool HasUser = false;
  std::string User;  // decoded
  bool HasPassword = false;
  std::string Password;  // decoded
  std::string Host;      // host or host:port, IPv6 in brackets
  std::string Path;      // decoded
  std::string RawQuery;

  // Host without the port and without IPv6 brackets.
  std::string Hostname() const;
  // The port text, or empty.
  std::string Port() const;
  // The URL as text with any password replaced by "xxxxx".
  std::string Redacted() const;
};

// Parses an absolute or relative URL. Errors read `parse "<text>": <why>`,
// with any password in the text replaced by "xxxxx".
absl::StatusOr<Url> ParseUrl(std::string_view text);

// URL text fit to show: any password of the user information, in
// "scheme://user:password@host..." form, replaced by "xxxxx", also when the
// rest of the text is not a valid URL. Other text is returned as it is.
std::string RedactUrlText(std::string_view text);

// Percent-encodes a query component (space as "+").
std::string QueryEscape(std::string_view s);
// "k1=v1&k2=v2" with keys in sorted order.
std::string EncodeQuery(const std::map<std::string, std::string>& params);

}  // namespace agent::net
