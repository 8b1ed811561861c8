// Test helpers: a temporary directory, the Go peer (encoding/gob itself) run
// as a process, and samples as the peer's JSON form.
#pragma once

#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>

#include "link/records.h"

namespace agent::link::testing {

// Owns one fresh directory under /tmp for the lifetime of the object; the destructor deletes it
// with everything in it, so paths handed out by path() and Write() are dead after that.
class TempDir {
 public:
  TempDir() {
    // Short: socket paths must stay under 108 bytes.
    char tmpl[] = "/tmp/lnk.XXXXXX";
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a string literal.
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor; the
    // error itself is dropped.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would share the path, and the first of the two to be destroyed would delete the
  // directory under the other.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, std::string_view content) const {
    std::string p = path_ + "/" + name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the caller can pass the path on.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  // A file that cannot be opened reads as an empty string, the same as an empty file.
  std::string Read(const std::string& name) const {
    std::ifstream f(path_ + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

 private:
  std::string path_;
};

inline const char* GobPeer() { return GOBPEER_PATH; }

struct PeerRun {
  // Stays -1 unless the command exits normally.
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `gobpeer mode` with `input` on its standard input.
inline PeerRun RunPeer(const std::string& mode, std::string_view input) {
  // Input, output and errors all pass through files here, so no pipe can fill up and block either
  // side. Both results are read into strings before the directory goes away on return.
  TempDir dir;
  dir.Write("in", input);
  std::string cmd = std::string(GobPeer()) + " " + mode + " <" + dir.path() + "/in >" + dir.path() +
                    "/out 2>" + dir.path() + "/err";
  PeerRun r;
  // The shell splits this line itself, so mode may carry further arguments after a space. system()
  // waits for the command to end, so the output files are complete when they are read below.
  int st = system(cmd.c_str());
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = dir.Read("out");
  r.err = dir.Read("err");
  return r;
}

// Standard alphabet with '=' padding, as Go's encoding/json writes a byte slice. The casts to
// uint8_t matter: a negative char would otherwise spread its sign bits over the whole group.
inline std::string Base64(std::string_view in) {
  static const char* kAlpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out.push_back(kAlpha[(v >> k) & 63]);
  }
  // One byte left gives two characters and two pads: "M" becomes "TQ==". Two bytes left give three
  // characters and one pad: "Ma" becomes "TWE=". With nothing left neither branch runs.
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += {kAlpha[v >> 18], kAlpha[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += {kAlpha[v >> 18], kAlpha[(v >> 12) & 63], kAlpha[(v >> 6) & 63], '='};
  }
  return out;
}

// Characters outside the alphabet, padding included, are skipped, so there is no error result.
inline std::string Unbase64(std::string_view in) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    else
      continue;
    // At most 12 low bits are pending at a time; older ones drift out at the top of acc
    // harmlessly. For "TWE=", W brings 12 bits and yields 'M', E brings the 4 left to 10 and
    // yields 'a', and the last 2 bits are dropped.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// The JSON form Go's encoding/json gives the companion's record.
inline nlohmann::json ToJson(const QuerySample& s) {
  nlohmann::json j;
  j["Query"] = s.Query;
  j["Database"] = s.Database;
  j["User"] = s.User;
  j["Origin"] = s.Origin;
  j["ApplicationName"] = s.ApplicationName;
  j["Host"] = s.Host;
  j["Ts"] = s.Ts;
  j["Latency"] = s.Latency;
  // Go writes a nil byte slice as null and others as base64, so empty text maps to null here.
  j["Text"] = s.Text.empty() ? nlohmann::json(nullptr) : nlohmann::json(Base64(s.Text));
  j["Truncated"] = s.Truncated;
  j["SampleError"] = s.SampleError;
  j["SampleWarnings"] = s.SampleWarnings;
  j["Plan"] = nullptr;
  if (s.FailedRules.empty()) {
    j["FailedRules"] = nullptr;
  } else {
    j["FailedRules"] = nlohmann::json::array();
    for (const RuleResult& r : s.FailedRules) {
      j["FailedRules"].push_back({{"Id", r.Id}, {"Message", r.Message}});
    }
  }
  if (s.Explain) {
    j["ExplainError"] = {{"Code", s.Explain->Code},
                         {"CodeStr", s.Explain->CodeStr},
                         {"Message", s.Explain->Message}};
  } else {
    j["ExplainError"] = nullptr;
  }
  j["ConnectionId"] = s.ConnectionId;
  if (s.Internal.empty()) {
    j["Internal"] = nullptr;
  } else {
    j["Internal"] = nlohmann::json::object();
    for (const auto& [k, v] : s.Internal) j["Internal"][k] = Base64(v);
  }
  j["TextEmptyReason"] = s.TextEmptyReason;
  return j;
}

// Inverse of ToJson for the peer's output. The keys read here must all be present, since
// operator[] on a const object cannot add a missing one. Plan is not read; ToJson writes null for
// it.
inline QuerySample FromJson(const nlohmann::json& j) {
  QuerySample s;
  s.Query = j["Query"].get<uint64_t>();
  s.Database = j["Database"];
  s.User = j["User"];
  s.Origin = j["Origin"];
  s.ApplicationName = j["ApplicationName"];
  s.Host = j["Host"].get<uint64_t>();
  s.Ts = j["Ts"].get<uint32_t>();
  s.Latency = j["Latency"].get<double>();
  if (!j["Text"].is_null()) s.Text = Unbase64(j["Text"].get<std::string>());
  s.Truncated = j["Truncated"];
  s.SampleError = j["SampleError"];
  s.SampleWarnings = j["SampleWarnings"].get<uint32_t>();
  if (!j["FailedRules"].is_null()) {
    for (const auto& r : j["FailedRules"]) s.FailedRules.push_back({r["Id"], r["Message"]});
  }
  if (!j["ExplainError"].is_null()) {
    const auto& e = j["ExplainError"];
    s.Explain = ExplainError{e["Code"].get<int64_t>(), e["CodeStr"], e["Message"]};
  }
  s.ConnectionId = j["ConnectionId"];
  if (!j["Internal"].is_null()) {
    for (const auto& [k, v] : j["Internal"].items()) {
      // A nil byte slice inside a Go map also arrives as null and becomes an empty value, keeping
      // its key.
      s.Internal[k] = v.is_null() ? "" : Unbase64(v.get<std::string>());
    }
  }
  s.TextEmptyReason = j["TextEmptyReason"];
  return s;
}

}  // namespace agent::link::testing
