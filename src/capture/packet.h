// TcpPacket: one decoded TCP segment as the capture loop hands it on.
//
// The capture handle reuses one record for every frame; its Payload is then a
// view into libpcap's buffer, valid only during the consumer call. To keep a
// packet, copy the record and Save the copy. Saved storage is immutable and
// shared between copies, so copying a saved record is cheap and safe across
// threads. A single record is not itself thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace agent::capture {

// TCP flag bits as they appear in TcpPacket::Flags.
inline constexpr uint16_t kFlagFIN = 0x01;
inline constexpr uint16_t kFlagSYN = 0x02;
inline constexpr uint16_t kFlagRST = 0x04;
inline constexpr uint16_t kFlagPSH = 0x08;
inline constexpr uint16_t kFlagACK = 0x10;
inline constexpr uint16_t kFlagURG = 0x20;
inline constexpr uint16_t kFlagECE = 0x40;
inline constexpr uint16_t kFlagCWR = 0x80;
inline constexpr uint16_t kFlagNS = 0x100;

struct TcpPacket {
  // Address words hold the wire bytes in wire order: each word is a
  // little-endian load of four consecutive address bytes, so for IPv4 the
  // first octet is the low byte of DstAddr0/SrcAddr0. IPv4 uses word 0 only.
  uint32_t DstAddr0 = 0, DstAddr1 = 0, DstAddr2 = 0, DstAddr3 = 0;
  uint32_t SrcAddr0 = 0, SrcAddr1 = 0, SrcAddr2 = 0, SrcAddr3 = 0;
  uint32_t AckSeq = 0;
  uint32_t Seq = 0;
  uint16_t Source = 0;
  uint16_t Dest = 0;
  uint16_t Flags = 0;      // low 9 bits of the TCP flags word
  uint16_t HeaderLen = 0;  // IP header + TCP header, link layer excluded
  bool IsRequest = false;  // set by the sniffer, never by decoding
  bool Saved = false;      // Payload refers to storage of the record's own
  bool IsIPv4 = true;
  std::chrono::system_clock::time_point Timestamp{};
  std::span<const uint8_t> Payload;

  // Replaces Payload by a private copy unless already saved. Allocates.
  void Save();
  // Points Payload at bytes the record does not own (the decoder's way of
  // filling it); a previously saved copy is released so that Saved never
  // claims ownership of a borrowed view.
  void SetPayloadView(std::span<const uint8_t> view) {
    Payload = view;
    if (Saved) {
      Saved = false;
      saved_.reset();
    }
  }

  bool HasFlag(uint16_t f) const { return (Flags & f) != 0; }
  int64_t UnixNano() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Timestamp.time_since_epoch())
        .count();
  }

  // "a.b.c.d:port" or "[v6]:port". For logging and naming origins only.
  std::string GetSrc() const;
  std::string GetDst() const;

  // The address as 4 or 16 wire-order bytes (out must hold 16); returns the length.
  size_t SrcBytes(uint8_t* out) const;
  size_t DstBytes(uint8_t* out) const;

 private:
  // Owner of the saved payload bytes; shared by copies of a saved record.
  std::shared_ptr<const std::vector<uint8_t>> saved_;
};

}  // namespace agent::capture
