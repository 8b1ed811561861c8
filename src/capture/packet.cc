/*
 * Turns a packet's addresses and ports into bytes and text, and gives a packet its own copy of its
 * payload. The text is built from the bytes: the address words are stored back in wire order, and
 * the number of bytes, 4 or 16, tells the formatter which family it has.
 */
#include "capture/packet.h"

#include <cstdio>
#include <cstring>

namespace agent::capture {

namespace {

// The word 0x0100007F becomes the bytes 7F 00 00 01, which is 127.0.0.1.
void StoreWord(uint32_t w, uint8_t* out) {
  // Inverse of the little-endian load the decoder does.
  out[0] = static_cast<uint8_t>(w);
  out[1] = static_cast<uint8_t>(w >> 8);
  out[2] = static_cast<uint8_t>(w >> 16);
  out[3] = static_cast<uint8_t>(w >> 24);
}

size_t Bytes(bool v4, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3, uint8_t* out) {
  StoreWord(a0, out);
  if (v4) return 4;
  StoreWord(a1, out + 4);
  StoreWord(a2, out + 8);
  StoreWord(a3, out + 12);
  return 16;
}

// Decimal digits of v at *at, moved past them. The IPv4 text is written
// once per new client connection, so it costs no formatting call.
void PutDecimal(unsigned v, char*& at) {
  // Five digits hold the largest port, 65535; they are produced last digit first and copied out in
  // reverse.
  char digits[5];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) *at++ = digits[--n];
}

std::string Endpoint(const uint8_t* b, size_t len, uint16_t port) {
  char buf[64];
  if (len == 4) {  // "a.b.c.d:port"
    char* at = buf;
    for (int i = 0; i < 4; ++i) {
      if (i > 0) *at++ = '.';
      PutDecimal(b[i], at);
    }
    *at++ = ':';
    PutDecimal(port, at);
    return std::string(buf, static_cast<size_t>(at - buf));
  }
  std::string s = "[";
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, kMapped, 12) == 0) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[12], b[13], b[14], b[15]);
    s += buf;
  } else {
    // Longest run of two or more zero groups becomes "::" (first one on a tie).
    int best = -1, best_len = 0;
    for (int i = 0; i < 8;) {
      int j = i;
      while (j < 8 && b[2 * j] == 0 && b[2 * j + 1] == 0) j++;
      if (j - i >= 2 && j - i > best_len) {
        best = i;
        best_len = j - i;
      }
      i = (j == i) ? i + 1 : j;
    }
    // For 2001:db8:0:0:0:0:0:1, best is 2 and best_len 5: "::" is written at group 2 and the loop
    // resumes at group 7, giving 2001:db8::1. The "::" already separates, so no further colon
    // follows it.
    bool need_colon = false;
    for (int i = 0; i < 8; i++) {
      if (i == best) {
        s += "::";
        i += best_len - 1;
        need_colon = false;
        continue;
      }
      if (need_colon) s += ':';
      std::snprintf(buf, sizeof buf, "%x", (b[2 * i] << 8) | b[2 * i + 1]);
      s += buf;
      need_colon = true;
    }
  }
  std::snprintf(buf, sizeof buf, "]:%u", port);
  s += buf;
  return s;
}

}  // namespace

void TcpPacket::Save() {
  if (Saved) return;
  auto copy = std::make_shared<const std::vector<uint8_t>>(Payload.begin(), Payload.end());
  // Points into the heap vector, which stays where it is when the shared_ptr moves into saved_.
  Payload = std::span<const uint8_t>(copy->data(), copy->size());
  saved_ = std::move(copy);
  Saved = true;
}

size_t TcpPacket::SrcBytes(uint8_t* out) const {
  return Bytes(IsIPv4, SrcAddr0, SrcAddr1, SrcAddr2, SrcAddr3, out);
}

size_t TcpPacket::DstBytes(uint8_t* out) const {
  return Bytes(IsIPv4, DstAddr0, DstAddr1, DstAddr2, DstAddr3, out);
}

std::string TcpPacket::GetSrc() const {
  uint8_t b[16];
  return Endpoint(b, SrcBytes(b), Source);
}

std::string TcpPacket::GetDst() const {
  uint8_t b[16];
  return Endpoint(b, DstBytes(b), Dest);
}

}  // namespace agent::capture
