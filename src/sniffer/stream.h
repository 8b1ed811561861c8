// Stream buffers and the reader handed to decoders.
//
// A tcpStream holds the packets of one message being assembled (one
// direction of one connection), ordered by Seq. A TcpReader is a cursor over
// it that reads payload bytes in sequence order and stops at the first hole
// in the sequence numbers or at the first packet of another exchange (other
// AckSeq). Neither is thread-safe: both live on the connection's processing
// thread; a decoder keeps positions between calls only as Offset values.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "capture/packet.h"

namespace agent::sniffer {

using capture::TcpPacket;

// A packet held by a stream. Either owns a saved copy, or borrows a record
// that outlives the holder's use of it (the capture handle's reused record
// during the decoder call on its own arrival).
using PacketRef = std::shared_ptr<TcpPacket>;

// A non-owning reference; no allocation.
inline PacketRef BorrowPacket(TcpPacket* p) { return PacketRef(PacketRef(), p); }
// A copy that no longer depends on libpcap's buffer.
inline PacketRef SavedCopy(const TcpPacket& p) {
  auto c = std::make_shared<TcpPacket>(p);
  c->Save();
  return c;
}

// The packets of a tcpStream, ordered by Seq: one pointer, null while the
// buffer is empty. A buffer is empty nearly always (a packet handed to the
// decoder on its arrival and done with never enters it), so the connection
// carries only the pointer, and the packets, their count and the room for
// more live in a block of their own that goes when the buffer empties. The
// block's count is bounded by the stream length limit (connection.h).
class PacketList {
 public:
  using value_type = PacketRef;
  using iterator = PacketRef*;
  using const_iterator = const PacketRef*;

  PacketList() = default;
  PacketList(const PacketList& o);
  PacketList& operator=(const PacketList& o);
  PacketList(PacketList&& o) noexcept : b_(o.b_) { o.b_ = nullptr; }
  PacketList& operator=(PacketList&& o) noexcept;
  ~PacketList() { clear(); }

  bool empty() const { return b_ == nullptr; }
  size_t size() const { return b_ == nullptr ? 0 : b_->size; }
  PacketRef& operator[](size_t i) { return b_->items[i]; }
  const PacketRef& operator[](size_t i) const { return b_->items[i]; }
  const PacketRef& front() const { return b_->items[0]; }
  iterator begin() { return b_ == nullptr ? nullptr : b_->items; }
  iterator end() { return b_ == nullptr ? nullptr : b_->items + b_->size; }
  const_iterator begin() const { return b_ == nullptr ? nullptr : b_->items; }
  const_iterator end() const { return b_ == nullptr ? nullptr : b_->items + b_->size; }

  void push_back(PacketRef p) { insert(end(), std::move(p)); }
  iterator insert(const_iterator at, PacketRef p);
  // Drops [first, last); the block goes when nothing is left.
  iterator erase(const_iterator first, const_iterator last);
  void clear() {
    if (b_ != nullptr) Release();
  }

 private:
  friend class OnePacketStream;
  struct Block {
    uint32_t size;
    uint32_t room;     // 0: not owned (an OnePacketStream's)
    PacketRef* items;  // right after the block when owned
  };
  static Block* NewBlock(uint32_t room);
  static void FreeBlock(Block* b);
  void Release();

  Block* b_ = nullptr;
};

struct tcpStream {
  PacketList packets;
  // AckSeq of the exchange this buffer belongs to.
  uint32_t lastAck = 0;
  // Seq of the last packet accepted at the tail (drops retransmissions).
  uint32_t lastSeq = 0;

  void Clear() { packets.clear(); }
  uint32_t Len() const { return static_cast<uint32_t>(packets.size()); }
};

// A stream of the one packet that has just arrived, on the stack: what the
// decoder reads when the connection's own buffer is empty, so that the
// usual packet (handed over and done with) never enters the buffer.
class OnePacketStream {
 public:
  explicit OnePacketStream(PacketRef p) : ref_(std::move(p)), block_{1, 0, &ref_} {
    stream_.packets.b_ = &block_;
  }
  OnePacketStream(const OnePacketStream&) = delete;
  OnePacketStream& operator=(const OnePacketStream&) = delete;
  ~OnePacketStream() { stream_.packets.b_ = nullptr; }
  const tcpStream* stream() const { return &stream_; }

 private:
  PacketRef ref_;
  PacketList::Block block_;
  tcpStream stream_;
};

// A saved reader position.
struct Offset {
  uint32_t packetIx = 0;
  uint32_t packetOffset = 0;

  void Reset() { packetIx = packetOffset = 0; }
  bool AtStart() const { return packetIx == 0 && packetOffset == 0; }
};

class TcpReader {
 public:
  // REQUIRES: stream outlives the reader.
  explicit TcpReader(const tcpStream* stream) : stream_(stream) {}

  // Copies up to b.size() bytes along the run. Only a full read moves the
  // position; a short one leaves it and reports EOF with the bytes it found.
  std::pair<uint32_t, absl::Status> Read(std::span<uint8_t> b);
  absl::StatusOr<uint8_t> ReadByte();
  // Skips n bytes; whence 0 from the start (the reset stays even when the
  // skip fails), 1 from the current position. Returns the bytes skipped.
  std::pair<uint32_t, absl::Status> Seek(uint32_t n, int whence);
  uint32_t RemainingBytes() const { return std::get<2>(PayloadStats()); }
  // (packets left, packets in the current run, bytes in the current run).
  std::tuple<uint32_t, uint32_t, uint32_t> PayloadStats() const;
  // GetSrc of the stream's first packet ("" for an empty stream).
  std::string GetOrigin() const;
  // Sets the position; an invalid one raises a Fault (a decoder bug).
  void Load(uint32_t ix, uint32_t ofs) {
    ix_ = ix;
    offset_ = ofs;
    // The usual position (a decoder's saved one within the buffer) is
    // checked here; anything else goes through the full check.
    const auto& pk = stream_->packets;
    if (ix < pk.size() && pk[ix] != nullptr && ofs <= pk[ix]->Payload.size()) return;
    validate();
  }
  void Load(const Offset& o) { Load(o.packetIx, o.packetOffset); }
  Offset GetOffset() const { return Offset{ix_, offset_}; }

  // Copies up to b.size() bytes without moving; returns the count.
  uint32_t Peek(std::span<uint8_t> b) const;

  uint32_t ix() const { return ix_; }
  uint32_t offset() const { return offset_; }
  const tcpStream& stream() const { return *stream_; }

 private:
  struct Walk {
    uint32_t ix, offset, n;
  };
  // The shared read walk; copies into out when not null.
  Walk walk(uint32_t s, uint32_t o, uint32_t want, uint8_t* out) const;
  void validate() const;

  const tcpStream* stream_;
  uint32_t ix_ = 0;
  uint32_t offset_ = 0;
};

}  // namespace agent::sniffer
