#include "net/url.h"

#include <cctype>

#include "core/format.h"

namespace agent::net {
namespace {

absl::Status ParseError(std::string_view text, std::string_view why) {
  return absl::InvalidArgumentError(core::Sprintf("parse %q: %s", RedactUrlText(text), why));
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes; false on a malformed escape.
bool Unescape(std::string_view s, std::string* out, std::string* bad) {
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out->push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) {
      *bad = std::string(s.substr(i));
      return false;
    }
    int hi = HexVal(s[i + 1]), lo = HexVal(s[i + 2]);
    if (hi < 0 || lo < 0) {
      *bad = std::string(s.substr(i, 3));
      return false;
    }
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c))) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

bool ValidHostChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("-._~!$&'()*+,;=%:[]").find(c) != std::string_view::npos ||
         static_cast<unsigned char>(c) >= 0x80;
}

absl::Status ParseHost(std::string_view text, std::string_view host) {
  std::string_view port_part;
  if (!host.empty() && host[0] == '[') {
    size_t end = host.rfind(']');
    if (end == std::string_view::npos) return ParseError(text, "missing ']' in host");
    port_part = host.substr(end + 1);
    if (!port_part.empty() && port_part[0] != ':') {
      return ParseError(text, core::Sprintf("invalid port %q after host", port_part));
    }
  } else {
    size_t colon = host.rfind(':');
    if (colon != std::string_view::npos) port_part = host.substr(colon);
  }
  if (!port_part.empty()) {
    for (size_t i = 1; i < port_part.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(port_part[i]))) {
        return ParseError(text, core::Sprintf("invalid port %q after host", port_part));
      }
    }
  }
  for (char c : host) {
    if (!ValidHostChar(c)) {
      return ParseError(text,
                        core::Sprintf("invalid character %q in host name", std::string(1, c)));
    }
  }
  return absl::OkStatus();
}

}  // namespace

std::string Url::Hostname() const {
  std::string_view h = Host;
  if (!h.empty() && h[0] == '[') {
    size_t end = h.find(']');
    return std::string(end == std::string_view::npos ? h.substr(1) : h.substr(1, end - 1));
  }
  size_t colon = h.rfind(':');
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

std::string Url::Port() const {
  std::string_view h = Host;
  size_t start = 0;
  if (!h.empty() && h[0] == '[') {
    size_t end = h.find(']');
    if (end == std::string_view::npos) return "";
    start = end + 1;
  }
  size_t colon = h.find(':', start);
  if (colon == std::string_view::npos || (start == 0 && h.find(':', colon + 1) != h.npos)) {
    return "";
  }
  return std::string(h.substr(colon + 1));
}

std::string RedactUrlText(std::string_view text) {
  // The user information runs from "//" to the last '@' before the path.
  const size_t slashes = text.find("//");
  if (slashes == std::string_view::npos) return std::string(text);
  const size_t start = slashes + 2;
  size_t end = text.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = text.size();
  const size_t at = text.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  const std::string_view userinfo = text.substr(start, at);
  const size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, start + colon + 1));
  out += "xxxxx";
  out += text.substr(start + at);
  return out;
}

std::string Url::Redacted() const {
  std::string out;
  if (!Scheme.empty()) out += Scheme + ":";
  if (!Opaque.empty()) {
    out += Opaque;
  } else {
    if (!Host.empty() || HasUser || !Scheme.empty()) {
      out += "//";
      if (HasUser) {
        out += User;
        if (HasPassword) out += ":xxxxx";
        out += "@";
      }
      out += Host;
    }
    out += Path;
  }
  if (!RawQuery.empty()) out += "?" + RawQuery;
  return out;
}

absl::StatusOr<Url> ParseUrl(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return ParseError(text, "net/url: invalid control character in URL");
    }
  }
  Url u;
  std::string_view rest = text;
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);

  // Scheme: a letter, then letters, digits, "+", "-" or ".", up to ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return ParseError(text, "missing protocol scheme");
      for (char s : rest.substr(0, i)) u.Scheme.push_back(static_cast<char>(std::tolower(s)));
      rest = rest.substr(i + 1);
    }
    break;
  }

  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!u.Scheme.empty() && (rest.empty() || rest[0] != '/')) {
    u.Opaque = std::string(rest);
    return u;
  }
  if (u.Scheme.empty()) {
    size_t colon = rest.find(':');
    size_t slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return ParseError(text, "first path segment in URL cannot contain colon");
    }
  }

  if (rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    std::string_view path;
    if (slash != std::string_view::npos) {
      path = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!ValidUserinfo(userinfo)) return ParseError(text, "net/url: invalid userinfo");
      std::string bad;
      size_t colon = userinfo.find(':');
      u.HasUser = true;
      if (!Unescape(userinfo.substr(0, colon), &u.User, &bad)) {
        return ParseError(text, core::Sprintf("invalid URL escape %q", bad));
      }
      if (colon != std::string_view::npos) {
        u.HasPassword = true;
        if (!Unescape(userinfo.substr(colon + 1), &u.Password, &bad)) {
          return ParseError(text, core::Sprintf("invalid URL escape %q", bad));
        }
      }
      authority = authority.substr(at + 1);
    }
    absl::Status hs = ParseHost(text, authority);
    if (!hs.ok()) return hs;
    u.Host = std::string(authority);
    rest = path;
  }
  std::string bad;
  if (!Unescape(rest, &u.Path, &bad)) {
    return ParseError(text, core::Sprintf("invalid URL escape %q", bad));
  }
  return u;
}

std::string QueryEscape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string EncodeQuery(const std::map<std::string, std::string>& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

}  // namespace agent::net
