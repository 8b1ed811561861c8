/*
 * Logs the sequence numbers and buffer counts when pushPacket discards a response whose
 * acknowledgment is not the expected number.
 */
#include "log/log.h"
#include "sniffer/connection.h"

namespace agent::sniffer {

void LogPushPacketDiscarded(uint32_t next_seq, uint32_t ack_seq, size_t e, size_t b, size_t c) {
  log::Printf(
      "pushPacket discarded this.nextSequenceNumber=%d packet.AckSeq=%d i=%d cntPackets=%d "
      "cntOtherPackets=%d",
      next_seq, ack_seq, e, b, c);
}

}  // namespace agent::sniffer
