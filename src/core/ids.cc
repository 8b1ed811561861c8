/*
 * Computes MD5 digests and 64-bit ids from them, and draws random hexadecimal labels from the
 * kernel. The text overloads view the characters as bytes and join the byte path, so equal content
 * gives equal ids.
 */
#include "core/ids.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <vector>

#include "core/fault.h"

namespace agent::core {

std::array<uint8_t, 16> Md5(std::span<const uint8_t> data) {
  std::array<uint8_t, 16> out{};
  unsigned int len = 0;
  // EVP_Digest is the one-shot form; it only fails on allocation failure.
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_md5(), nullptr) != 1 ||
      len != out.size()) {
    throw Fault("MD5 digest failed");
  }
  return out;
}

std::array<uint8_t, 16> Md5(std::string_view data) {
  return Md5(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

std::string Rand(size_t n) {
  std::vector<uint8_t> buf(n, 0);
  size_t got = 0;
  while (got < n) {
    // The kernel may deliver fewer bytes than asked, so the next call continues at offset got. A
    // call interrupted by a signal is repeated.
    ssize_t r = getrandom(buf.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;  // bytes not read stay zero
    }
    got += static_cast<size_t>(r);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (uint8_t b : buf) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

uint64_t IDFromBytes(std::span<const uint8_t> bytes) {
  std::array<uint8_t, 16> d = Md5(bytes);
  uint64_t v = 0;
  // Shifting puts d[0] in the top byte, so the id does not depend on the host's byte order.
  for (int i = 0; i < 8; ++i) v = (v << 8) | d[static_cast<size_t>(i)];
  return v;
}

uint64_t IDFromString(std::string_view text) {
  return IDFromBytes(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace agent::core
