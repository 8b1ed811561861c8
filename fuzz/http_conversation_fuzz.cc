// Fuzz target for the HTTP/1.x conversation decoder, both directions
// interleaved. The input is a list of segments: a control byte (bit 0: server,
// bit 1: skip some bytes before it as if lost, bit 2: resend part of the last
// bytes, bit 3: close, bit 4: reset), a length byte, then that many payload
// bytes. Checks the bounds the decoder promises on every step.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "es/http.h"

using agent::es::HttpConversation;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Sink : agent::es::ExchangeSink {
  void OnExchange(const agent::es::HttpRequest& rq, const agent::es::HttpResponse& rs,
                  uint32_t /*interim*/) override {
    Check(rq.body.size() <= agent::es::kKeptRequestBody);
    Check(rs.body.size() <= agent::es::kKeptResponseBody);
    Check(rs.status >= 200 && rs.status <= 999);
    Check(rq.user.size() <= 256);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Sink sink;
  HttpConversation conv(&sink);
  uint32_t seq[2] = {1000, 0xfffff000u};  // the server's numbers wrap
  agent::core::WallTime now{};
  size_t i = 0;
  while (i + 2 <= size) {
    const uint8_t ctl = data[i];
    size_t len = data[i + 1];
    i += 2;
    if (len > size - i) len = size - i;
    const int side = ctl & 1;
    if (ctl & 0x10) conv.Reset();
    if (ctl & 2) seq[side] += 1 + (ctl >> 5);
    uint32_t at = seq[side];
    if (ctl & 4) at -= (ctl >> 5);
    std::span<const uint8_t> b(data + i, len);
    now += std::chrono::microseconds(ctl);
    if (side == 0) {
      conv.Client(b, at, seq[1], now);
    } else {
      conv.Server(b, at, seq[0], now);
    }
    if (static_cast<int32_t>(at + len - seq[side]) > 0) seq[side] = at + static_cast<uint32_t>(len);
    i += len;
    if (ctl & 8) conv.Close();
    // Per connection: two heads, two kept bodies, the waiting requests, two
    // inflaters and each side's early segments at most.
    Check(conv.held() <=
          static_cast<int64_t>(2 * agent::es::kMaxHeadBytes + 4096 +
                               (agent::es::kMaxPending + 2) * (agent::es::kKeptRequestBody + 2048) +
                               agent::es::kKeptResponseBody + 2 * 45 * 1024 +
                               2 * (agent::es::kReorderBytes + 1024)));
    Check(conv.pending() <= agent::es::kMaxPending + 1);
  }
  return 0;
}
