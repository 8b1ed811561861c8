/*
 * Rewrites free text byte by byte so that it suits metric names, with no locale involved.
 */
#include "core/telemetry.h"

namespace agent::core {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// "CPU Load %" becomes "cpu_load_": a trailing "_" is kept, and text without a letter, digit or
// "?" before its end yields an empty string.
std::string ScrubMetricNameComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (IsDigit(c) || (c >= 'a' && c <= 'z') || c == '?') {
      out += c;
    } else if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (!out.empty() && out.back() != '_') {
      // Runs of other bytes collapse into one "_"; leading ones vanish.
      out += '_';
    }
  }
  return out;
}

std::string DigestNumbers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (!IsDigit(text[i])) {
      // Only the last digit of a run writes the mark, so "db12x3" gives "db?x?".
      out += text[i];
    } else if (i + 1 == text.size() || !IsDigit(text[i + 1])) {
      out += '?';
    }
  }
  return out;
}

}  // namespace agent::core
