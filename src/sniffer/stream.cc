#include "sniffer/stream.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "capture/eof.h"
#include "core/fault.h"
#include "core/format.h"

namespace agent::sniffer {

namespace {

inline uint32_t PayloadLen(const TcpPacket& p) { return static_cast<uint32_t>(p.Payload.size()); }

// Packet `next` continues the run of `first` right after `prev`.
inline bool InRun(const TcpPacket& first, const TcpPacket& prev, const TcpPacket& next) {
  // After a packet with Seq 100 and 3 bytes only Seq 103 continues the run; 102 (an overlap) or
  // 104 (a hole) ends it.
  return next.AckSeq == first.AckSeq && next.Seq == prev.Seq + PayloadLen(prev);
}

}  // namespace

// --- PacketList ---

namespace {
constexpr uint32_t kFirstRoom = 4;
}  // namespace

PacketList::Block* PacketList::NewBlock(uint32_t room) {
  auto* b = static_cast<Block*>(::operator new(sizeof(Block) + room * sizeof(PacketRef)));
  b->size = 0;
  b->room = room;
  b->items = reinterpret_cast<PacketRef*>(b + 1);
  return b;
}

void PacketList::FreeBlock(Block* b) {
  if (b->room == 0) return;  // not ours
  std::destroy_n(b->items, b->size);
  ::operator delete(b);
}

PacketList::PacketList(const PacketList& o) {
  if (o.empty()) return;
  b_ = NewBlock(std::max(kFirstRoom, o.b_->size));
  std::uninitialized_copy_n(o.b_->items, o.b_->size, b_->items);
  b_->size = o.b_->size;
}

PacketList& PacketList::operator=(const PacketList& o) {
  if (this != &o) *this = PacketList(o);
  return *this;
}

PacketList& PacketList::operator=(PacketList&& o) noexcept {
  if (this != &o) {
    clear();
    b_ = o.b_;
    o.b_ = nullptr;
  }
  return *this;
}

PacketList::iterator PacketList::insert(const_iterator at, PacketRef p) {
  const uint32_t i = static_cast<uint32_t>(at - begin());
  if (b_ == nullptr) {
    b_ = NewBlock(kFirstRoom);
  } else if (b_->size >= b_->room) {
    Block* grown = NewBlock(std::max(kFirstRoom, 2 * b_->size));
    std::uninitialized_move_n(b_->items, b_->size, grown->items);
    grown->size = b_->size;
    FreeBlock(b_);
    b_ = grown;
  }
  PacketRef* it = b_->items;
  const uint32_t n = b_->size;
  if (i == n) {
    new (&it[n]) PacketRef(std::move(p));
  } else {
    new (&it[n]) PacketRef(std::move(it[n - 1]));
    std::move_backward(it + i, it + n - 1, it + n);
    it[i] = std::move(p);
  }
  b_->size = n + 1;
  return it + i;
}

PacketList::iterator PacketList::erase(const_iterator first, const_iterator last) {
  const uint32_t i = static_cast<uint32_t>(first - begin());
  const uint32_t j = static_cast<uint32_t>(last - begin());
  if (i == j) return begin() + i;
  const uint32_t n = b_->size;
  if (j - i == n) {
    clear();
    return nullptr;
  }
  PacketRef* it = b_->items;
  std::move(it + j, it + n, it + i);
  std::destroy(it + n - (j - i), it + n);
  b_->size = n - (j - i);
  return it + i;
}

void PacketList::Release() {
  FreeBlock(b_);
  b_ = nullptr;
}

// --- TcpReader ---

TcpReader::Walk TcpReader::walk(uint32_t s, uint32_t o, uint32_t want, uint8_t* out) const {
  const auto& pk = stream_->packets;
  const uint32_t count = static_cast<uint32_t>(pk.size());
  if (s >= count) return {s, o, 0};
  const TcpPacket& first = *pk[s];
  const uint32_t len = PayloadLen(first);
  if (o >= len && s + 1 == count) return {s, o, 0};
  // The inner min keeps the unsigned subtraction from wrapping when o lies past the payload.
  const uint32_t d = std::min(want, len - std::min(o, len));
  if (out != nullptr && d > 0) std::memcpy(out, first.Payload.data() + o, d);
  uint32_t n = d;
  want -= d;
  if (want == 0) return {s, o + d, n};
  uint32_t i = s + 1;
  uint32_t last_taken = 0;
  while (want > 0 && i < count && InRun(first, *pk[i - 1], *pk[i])) {
    const TcpPacket& p = *pk[i];
    const uint32_t c = std::min(want, PayloadLen(p));
    if (out != nullptr && c > 0) std::memcpy(out + n, p.Payload.data(), c);
    want -= c;
    n += c;
    last_taken = c;
    i++;
  }
  if (i > s + 1) return {i - 1, last_taken, n};
  return {s, len, n};
}

std::pair<uint32_t, absl::Status> TcpReader::Read(std::span<uint8_t> b) {
  const uint32_t want = static_cast<uint32_t>(b.size());
  Walk w = walk(ix_, offset_, want, b.data());
  if (w.n != want) return {w.n, capture::EofError()};
  ix_ = w.ix;
  offset_ = w.offset;
  return {w.n, absl::OkStatus()};
}

uint32_t TcpReader::Peek(std::span<uint8_t> b) const {
  return walk(ix_, offset_, static_cast<uint32_t>(b.size()), b.data()).n;
}

absl::StatusOr<uint8_t> TcpReader::ReadByte() {
  const auto& pk = stream_->packets;
  if (ix_ >= pk.size()) return capture::EofError();
  // Stepping is done on locals, so EOF leaves the cursor where it was.
  uint32_t ix = ix_, ofs = offset_;
  // Step over packet ends (empty packets of the run included).
  while (ofs >= PayloadLen(*pk[ix])) {
    if (ix + 1 >= pk.size() || !InRun(*pk[ix], *pk[ix], *pk[ix + 1])) {
      return capture::EofError();
    }
    ix++;
    ofs = 0;
  }
  uint8_t v = pk[ix]->Payload[ofs];
  ix_ = ix;
  offset_ = ofs + 1;
  return v;
}

std::pair<uint32_t, absl::Status> TcpReader::Seek(uint32_t n, int whence) {
  if (whence == 0) {
    ix_ = offset_ = 0;
  } else if (whence != 1) {
    return {0, capture::EofError()};
  }
  Walk w = walk(ix_, offset_, n, nullptr);
  if (w.n != n) return {w.n, capture::EofError()};
  ix_ = w.ix;
  offset_ = w.offset;
  return {n, absl::OkStatus()};
}

std::tuple<uint32_t, uint32_t, uint32_t> TcpReader::PayloadStats() const {
  const auto& pk = stream_->packets;
  const uint32_t count = static_cast<uint32_t>(pk.size());
  if (ix_ >= count) return {0, 0, 0};
  const TcpPacket& cur = *pk[ix_];
  const uint32_t len = PayloadLen(cur);
  // A cursor at the end of its packet counts that packet as used up. With a run of 3 and 4 bytes
  // and an unconnected third packet, (0, 1) gives (3, 2, 6) and (0, 3) gives (2, 1, 4).
  const bool at_end = offset_ >= len;
  uint32_t left = count - ix_ - (at_end ? 1 : 0);
  uint32_t in_run = at_end ? 0 : 1;
  uint32_t bytes = at_end ? 0 : len - offset_;
  for (uint32_t i = ix_ + 1; i < count && InRun(cur, *pk[i - 1], *pk[i]); i++) {
    in_run++;
    bytes += PayloadLen(*pk[i]);
  }
  return {left, in_run, bytes};
}

std::string TcpReader::GetOrigin() const {
  if (stream_->packets.empty()) return "";
  return stream_->packets.front()->GetSrc();
}

void TcpReader::validate() const {
  const auto& pk = stream_->packets;
  const size_t count = pk.size();
  // One past the last packet is valid at offset 0, which also admits the start of an empty stream.
  if (ix_ == count && offset_ == 0) return;
  if (ix_ >= count) {
    throw Fault(
        core::Sprintf("validateStream ix=%d > len(packets)=%d ; ofs=%d", ix_, count, offset_));
  }
  if (pk[ix_] == nullptr) {
    throw Fault(core::Sprintf("validateStream ix=%d len(packets)=%d packets[ix] == nil ; ofs=%d",
                              ix_, count, offset_));
  }
  // An offset equal to the payload size passes, because a walk may end there.
  if (offset_ > pk[ix_]->Payload.size()) {
    throw Fault(core::Sprintf("validateStream ix=%d len(packets)=%d ; ofs=%d > len(payload)=%d",
                              ix_, count, offset_, pk[ix_]->Payload.size()));
  }
}

}  // namespace agent::sniffer
