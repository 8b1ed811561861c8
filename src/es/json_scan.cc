#include "es/json_scan.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace agent::es::detail {

uint64_t JsonUint(std::string_view number) {
  uint64_t v = 0;
  size_t i = 0;
  // Nineteen digits cannot overflow: no check for them.
  for (; i < number.size() && i < 19; ++i) {
    const auto d = static_cast<unsigned char>(number[i] - '0');
    if (d > 9) return v;
    v = v * 10 + d;
  }
  for (; i < number.size(); ++i) {
    const char c = number[i];
    if (c < '0' || c > '9') break;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) {
      return std::numeric_limits<uint64_t>::max();
    }
    v = v * 10 + d;
  }
  return v;
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void PercentDecode(std::string_view s, std::string* out, size_t max) {
  if (s.find('%') == std::string_view::npos) {
    // max bounds the whole of out, not the part added, so an out already past it would make the
    // subtraction wrap.
    out->append(s.substr(0, max > out->size() ? max - out->size() : 0));
    return;
  }
  for (size_t i = 0; i < s.size() && out->size() < max; ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = HexValue(s[i + 1]);
      const int lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out->push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out->push_back(s[i]);
  }
}

void SanitizeUtf8(std::string* s) { SanitizeUtf8(s->data(), s->size()); }

void SanitizeUtf8(char* s, size_t n) {
  size_t i = 0;
  // Fast path: sixteen (SSE2) or eight bytes at a time while all are
  // printable ASCII.
#if defined(__SSE2__)
  // The bytes of s[at, at + 16) that are not printable ASCII. Signed: bytes
  // from 0x80 up are below 0x20 too.
  auto bad16 = [s](size_t at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at));
    return _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
                        _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7f)));
  };
  auto clean16 = [&](size_t at) { return _mm_movemask_epi8(bad16(at)) == 0; };
  // Two blocks a step while both are clean: one branch for 32 bytes.
  for (; i + 32 <= n; i += 32) {
    if (_mm_movemask_epi8(_mm_or_si128(bad16(i), bad16(i + 16))) != 0) break;
  }
  for (; i + 16 <= n; i += 16) {
    if (!clean16(i)) break;
  }
  // All blocks clean: the last sixteen bytes, overlapping, cover the rest.
  if (i + 16 > n && n >= 16 && clean16(n - 16)) return;
#endif
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  while (i + 8 <= n) {
    uint64_t w;
    std::memcpy(&w, s + i, 8);
    const uint64_t below_space = (w - kOnes * 0x20) & ~w;
    const uint64_t x = w ^ (kOnes * 0x7f);
    const uint64_t del = (x - kOnes) & ~x;
    if (((w | below_space | del) & kHigh) != 0) break;
    i += 8;
  }
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) {
      s[i++] = '?';
      continue;
    }
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c <= 0xdf ? 2 : 0;
    if (c >= 0xf5) len = 0;
    bool ok = len > 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      ok = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
    }
    if (ok && len == 3) {
      const auto c1 = static_cast<unsigned char>(s[i + 1]);
      ok = !(c == 0xe0 && c1 < 0xa0) && !(c == 0xed && c1 >= 0xa0);
    } else if (ok && len == 4) {
      const auto c1 = static_cast<unsigned char>(s[i + 1]);
      ok = !(c == 0xf0 && c1 < 0x90) && !(c == 0xf4 && c1 >= 0x90);
    }
    if (!ok) {
      s[i++] = '?';
      continue;
    }
    i += len;
  }
}

}  // namespace agent::es::detail
