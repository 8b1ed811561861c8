/*
 * Turns the text of a JSON configuration file into pairs of option name and option text.
 * DecodeConfigFile checks the size, then scans the nesting with TooDeep, and only then lets the
 * JSON library parse. AppendJsonText flattens each member's value to text. That order matters
 * because AppendJsonText recurses and relies on the depth limit already being enforced.
 */
#include "config/config_file.h"

#include "core/format.h"
#include "nlohmann/json.hpp"

namespace agent::config {
namespace {

std::string Where(std::string_view path) { return "config file " + std::string(path) + ": "; }

// Finds the first bracket that opens level kMaxConfigDepth + 1, without
// recursion, so the JSON decoder and AppendJsonText below never see deeper
// input. Sets *line and *column (1-based) of that bracket.
bool TooDeep(std::string_view text, size_t* line, size_t* column) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  size_t ln = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') {
      ++ln;
      line_start = i + 1;
    }
    if (in_string) {
      // An escaped character cannot end the string, so in "a\"[" the bracket still counts as text.
      // Brackets inside strings do not change the depth.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With a limit of 16, the seventeenth bracket open at once is the one reported.
      if (++depth > kMaxConfigDepth) {
        *line = ln;
        *column = i - line_start + 1;
        return true;
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// Appends to out instead of returning text, so nested values build one string. The array ["a",
// true] becomes "[a true]" and the object {"k": "v"} becomes "map[k:v]"; strings are not quoted at
// any level.
void AppendJsonText(std::string& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      out += v.get_ref<const std::string&>();
      break;
    case nlohmann::json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // Every JSON number is a double here, so integers above six digits come
      // out in exponent form ("1e+06"), as the files have always been read.
      out += core::FormatFloat(v.get<double>(), 'g', -1);
      break;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        AppendJsonText(out, e);  // depth bounded by TooDeep
      }
      out += ']';
      break;
    }
    case nlohmann::json::value_t::object: {
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        AppendJsonText(out, e);
      }
      out += ']';
      break;
    }
    // JSON null arrives here and becomes the literal text "<nil>", not an empty string.
    default:
      out += "<nil>";
      break;
  }
}

}  // namespace

// All failures come back as InvalidArgument with the path in front; the library's exceptions are
// caught here and do not reach the caller.
absl::StatusOr<ConfigSettings> DecodeConfigFile(std::string_view path, std::string_view text) {
  if (text.size() > kMaxConfigFileBytes) {
    return absl::InvalidArgumentError(
        core::Sprintf("%slarger than %d bytes", Where(path), kMaxConfigFileBytes));
  }
  size_t line = 0;
  size_t column = 0;
  if (TooDeep(text, &line, &column)) {
    return absl::InvalidArgumentError(
        core::Sprintf("%sline %d, column %d: nested deeper than %d levels", Where(path), line,
                      column, kMaxConfigDepth));
  }
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return absl::InvalidArgumentError(Where(path) + "not valid JSON: " + e.what());
  }
  // Arrays and bare values are valid JSON but have no option names, so they are refused.
  if (!doc.is_object()) {
    return absl::InvalidArgumentError(Where(path) + "not a JSON object of option names and values");
  }
  ConfigSettings out;
  out.reserve(doc.size());
  for (const auto& [name, value] : doc.items()) {
    std::string t;
    AppendJsonText(t, value);
    out.emplace_back(name, std::move(t));
  }
  return out;
}

}  // namespace agent::config
