// Fuzz target for the frame decoder. Input: byte 0 picks the link type,
// byte 1 how the wire length relates to the captured length, the rest is
// the frame. Checks that a decoded packet only refers to captured bytes and
// that its fields are consistent.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "capture/decode.h"

using agent::capture::FrameHeader;
using agent::capture::NewPacket2;
using agent::capture::NewPacketAllocless;
using agent::capture::PktDecodeStatus;
using agent::capture::TcpPacket;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const int kLinks[] = {0, 1, 113};
  const int dlt = data[0] < 3 ? kLinks[data[0]] : (data[0] < 250 ? kLinks[data[0] % 3] : data[0]);
  const uint8_t mode = data[1];
  const uint8_t* frame = data + 2;
  const uint32_t caplen = static_cast<uint32_t>(size - 2);
  FrameHeader h;
  h.ts_sec = 1700000000;
  h.ts_usec = mode;
  h.caplen = caplen;
  switch (mode & 7) {
    case 1:
      h.len = caplen - 16;
      break;  // cooked-capture quirk
    case 2:
      h.len = 2 * caplen - 4;
      break;  // null-link quirk
    case 3:
      h.len = caplen + (mode >> 3);
      break;  // cut by the snap length
    case 4:
      h.len = caplen - (mode >> 3);
      break;  // longer than the wire
    default:
      h.len = caplen;
      break;
  }
  TcpPacket p;
  PktDecodeStatus s = NewPacketAllocless(h, frame, dlt, &p);
  if (s == PktDecodeStatus::kOk) {
    // The payload lies inside the captured bytes and after the headers.
    Check(p.Payload.data() >= frame + p.HeaderLen);
    Check(p.Payload.data() + p.Payload.size() <= frame + caplen);
    Check(p.HeaderLen >= (p.IsIPv4 ? 40 : 60));
    Check(p.Flags <= 0x1FF);
    Check(!p.GetSrc().empty() && !p.GetDst().empty());
    uint32_t sum = 0;
    for (uint8_t b : p.Payload) sum += b;  // touch every payload byte
    volatile uint32_t sink = sum;
    (void)sink;
    TcpPacket copy = p;
    copy.Save();
    Check(copy.Payload.size() == p.Payload.size());
    Check(p.Payload.empty() ||
          std::memcmp(copy.Payload.data(), p.Payload.data(), p.Payload.size()) == 0);
    Check(NewPacket2(h, frame, dlt) != nullptr);
  } else {
    Check(NewPacket2(h, frame, dlt) == nullptr);
    Check(static_cast<unsigned>(s) < 13);
  }
  return 0;
}
