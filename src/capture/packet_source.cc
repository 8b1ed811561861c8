/*
 * Fetches packets one at a time, retrying while NextEx2 reports 0 and turning failures into EOF.
 */
#include "capture/packet_source.h"

#include "capture/eof.h"

namespace agent::capture {

absl::StatusOr<std::unique_ptr<TcpPacket>> LibpcapTcpPacketGenerator::GetPacket() {
  for (;;) {
    auto [p, rc] = pcap_->NextEx2();
    if (rc == 1) return std::move(p);
    if (rc != 0) return EofError();
  }
}

}  // namespace agent::capture
