/*
 * Checks how TcpReader walks a stream of captured packets, and the packet containers beneath it.
 * The StreamTest cases fill s_ through Add and put a reader on its address, then compare the bytes
 * read, the reader's position and its payload statistics. Packets belong to one readable run while
 * each sequence number continues the previous payload and the acknowledgement number stays the
 * same. The remaining tests cover Offset, borrowed against saved packets, PacketList and the
 * one-packet stream, mostly through contents and reference counts.
 */
#include "sniffer/stream.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "capture/eof.h"
#include "core/fault.h"

namespace agent::sniffer {
namespace {

using capture::IsEof;

// A stream whose packets own their payloads.
class StreamTest : public ::testing::Test {
 protected:
  // The payload span points into the caller's string, often a temporary. SavedCopy takes its own
  // copy of the bytes, so the stored packet stays valid after the call.
  void Add(uint32_t seq, uint32_t ack, const std::string& payload) {
    TcpPacket p;
    p.Seq = seq;
    p.AckSeq = ack;
    p.Payload =
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
    // The address is held as it lies in memory on a little-endian machine: the lowest byte 0x0a is
    // the first part, 10, and the highest, 0x01, the last. The port is a plain number.
    p.SrcAddr0 = 0x0100000a;  // 10.0.0.1
    p.Source = 4242;
    s_.packets.push_back(SavedCopy(p));
  }
  // The result is cut to the count that Read reports, so a short read shows just the bytes that
  // were there. Without `st` the status is dropped.
  std::string ReadN(TcpReader& r, size_t n, absl::Status* st = nullptr) {
    std::string out(n, '\0');
    auto [got, err] = r.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), n));
    out.resize(got);
    if (st != nullptr) *st = err;
    return out;
  }
  tcpStream s_;
};

TEST_F(StreamTest, ContiguousRunIsReadAcrossPackets) {
  Add(100, 7, "0123456789");
  Add(110, 7, "abcde");
  TcpReader r(&s_);
  EXPECT_EQ(r.RemainingBytes(), 15u);
  // The three numbers are the packets left in the stream, those of them in the current run, and
  // the unread bytes of that run. Here 100 + 10 = 110 joins both packets: 2, 2 and 10 + 5 = 15.
  EXPECT_EQ(r.PayloadStats(), std::make_tuple(2u, 2u, 15u));
  absl::Status st;
  // Asking for 16 of 15 bytes returns them all together with end of file, but consumes nothing, so
  // the same bytes can be read again below.
  EXPECT_EQ(ReadN(r, 16, &st), "0123456789abcde");
  EXPECT_TRUE(IsEof(st));
  EXPECT_EQ(r.GetOffset().packetIx, 0u);  // a short read does not move
  EXPECT_EQ(r.GetOffset().packetOffset, 0u);
  EXPECT_EQ(ReadN(r, 15, &st), "0123456789abcde");
  EXPECT_TRUE(st.ok());
  // After the last byte the position rests at the end of the last packet, (1, 5), and does not
  // move on to (2, 0).
  EXPECT_EQ(r.ix(), 1u);
  EXPECT_EQ(r.offset(), 5u);
  EXPECT_EQ(r.PayloadStats(), std::make_tuple(0u, 0u, 0u));
  EXPECT_TRUE(IsEof(r.ReadByte().status()));
  EXPECT_EQ(r.GetOrigin(), "10.0.0.1:4242");
}

TEST_F(StreamTest, GapOrOtherExchangeEndsTheRun) {
  Add(100, 7, "0123456789");
  // The first packet ends before 110, so a start at 111 breaks the run.
  Add(111, 7, "abcde");  // one byte missing
  TcpReader r(&s_);
  EXPECT_EQ(r.RemainingBytes(), 10u);
  for (int i = 0; i < 10; i++) {
    auto b = r.ReadByte();
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(*b, '0' + i);
  }
  EXPECT_TRUE(IsEof(r.ReadByte().status()));
  // One packet is still in the stream, but it is out of reach behind the gap: no packets and no
  // bytes in the run.
  EXPECT_EQ(r.PayloadStats(), std::make_tuple(1u, 0u, 0u));

  s_.packets.clear();
  Add(100, 7, "0123456789");
  // The sequence number fits, 100 + 10 = 110, but the acknowledgement number went from 7 to 8, and
  // that alone ends the run.
  Add(110, 8, "abcde");  // another exchange
  TcpReader r2(&s_);
  EXPECT_EQ(r2.RemainingBytes(), 10u);
  absl::Status st;
  EXPECT_EQ(ReadN(r2, 11, &st), "0123456789");
  EXPECT_TRUE(IsEof(st));
}

TEST_F(StreamTest, SeekAndReadByteAcrossThePacketEnd) {
  Add(100, 7, "0123456789");
  Add(110, 7, "abcde");
  TcpReader r(&s_);
  auto [n, st] = r.Seek(10, 0);
  EXPECT_EQ(n, 10u);
  EXPECT_TRUE(st.ok());
  // A seek to a packet boundary stays at the end of the earlier packet, (0, 10). The next ReadByte
  // steps into the second packet and leaves the position at (1, 1).
  EXPECT_EQ(r.ix(), 0u);
  EXPECT_EQ(r.offset(), 10u);
  EXPECT_EQ(r.PayloadStats(), std::make_tuple(1u, 1u, 5u));
  auto b = r.ReadByte();
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*b, 'a');
  EXPECT_EQ(r.ix(), 1u);
  EXPECT_EQ(r.offset(), 1u);
  // Seeking past the run fails and keeps the position, but whence 0 resets first.
  std::tie(n, st) = r.Seek(5, 1);
  // From (1, 1) just "bcde" is left, so a seek by 5 reports 4 bytes and end of file.
  EXPECT_EQ(n, 4u);
  EXPECT_TRUE(IsEof(st));
  EXPECT_EQ(r.offset(), 1u);
  std::tie(n, st) = r.Seek(99, 0);
  EXPECT_TRUE(IsEof(st));
  EXPECT_TRUE(r.GetOffset().AtStart());
  std::tie(n, st) = r.Seek(1, 2);
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(IsEof(st));
  // The failed seek with whence 0 left the reader at the start, so 12 bytes forward is 10 in the
  // first packet and 2 in the second, with "cde" remaining.
  std::tie(n, st) = r.Seek(12, 1);
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(ReadN(r, 3), "cde");
}

TEST_F(StreamTest, EmptyPacketsInsideTheRun) {
  Add(100, 7, "abc");
  // An empty payload moves the sequence by 0, so the next packet also starts at 103. It counts as
  // a packet of the run but adds no bytes.
  Add(103, 7, "");  // a pure ACK kept for sequence bookkeeping
  Add(103, 7, "de");
  TcpReader r(&s_);
  EXPECT_EQ(r.PayloadStats(), std::make_tuple(3u, 3u, 5u));
  EXPECT_EQ(ReadN(r, 5), "abcde");
  TcpReader r2(&s_);
  std::string got;
  // ReadByte has to pass over the empty packet; taking it for the end would give "abc".
  for (auto b = r2.ReadByte(); b.ok(); b = r2.ReadByte()) got += static_cast<char>(*b);
  EXPECT_EQ(got, "abcde");
}

TEST_F(StreamTest, SequenceWrapsInsideTheRun) {
  // Two bytes from 0xfffffffe bring the 32-bit sequence number round to 0, where the next packet
  // starts, so the run continues.
  Add(0xfffffffe, 1, "xy");
  Add(0, 1, "z");
  TcpReader r(&s_);
  EXPECT_EQ(ReadN(r, 3), "xyz");
}

TEST_F(StreamTest, LoadValidatesThePosition) {
  Add(100, 7, "0123456789");
  Add(110, 7, "abcde");
  TcpReader r(&s_);
  r.Load(2, 0);  // the end of the stream is a valid position
  EXPECT_EQ(r.PayloadStats(), std::make_tuple(0u, 0u, 0u));
  // An offset equal to the payload length is allowed too; 11 in a payload of 10 below is the first
  // one refused.
  r.Load(Offset{1, 5});
  try {
    r.Load(0, 11);
    FAIL() << "no fault";
  } catch (const Fault& f) {
    EXPECT_STREQ(f.what(), "validateStream ix=0 len(packets)=2 ; ofs=11 > len(payload)=10");
  }
  try {
    r.Load(3, 0);
    FAIL() << "no fault";
  } catch (const Fault& f) {
    EXPECT_STREQ(f.what(), "validateStream ix=3 > len(packets)=2 ; ofs=0");
  }
  // With a third entry, index 2 is no longer the end of the stream and must name a real packet, so
  // the same Load(2, 0) that passed above now faults.
  s_.packets.push_back(nullptr);
  try {
    r.Load(2, 0);
    FAIL() << "no fault";
  } catch (const Fault& f) {
    EXPECT_STREQ(f.what(), "validateStream ix=2 len(packets)=3 packets[ix] == nil ; ofs=0");
  }
}

TEST_F(StreamTest, ReadingAtTheStreamEnd) {
  TcpReader empty(&s_);
  EXPECT_EQ(empty.PayloadStats(), std::make_tuple(0u, 0u, 0u));
  EXPECT_TRUE(IsEof(empty.ReadByte().status()));
  // With no packet there is no source address to format, so the origin is empty.
  EXPECT_EQ(empty.GetOrigin(), "");
  Add(100, 7, "ab");
  TcpReader r(&s_);
  r.Load(0, 2);
  EXPECT_EQ(r.PayloadStats(), std::make_tuple(0u, 0u, 0u));
  absl::Status st;
  EXPECT_EQ(ReadN(r, 1, &st), "");
  EXPECT_TRUE(IsEof(st));
  // Reading zero bytes succeeds even at the end, where reading one reports end of file.
  EXPECT_EQ(ReadN(r, 0, &st), "");
  EXPECT_TRUE(st.ok());
}

TEST(OffsetTest, ResetAndAtStart) {
  Offset o{3, 4};
  EXPECT_FALSE(o.AtStart());
  o.Reset();
  EXPECT_TRUE(o.AtStart());
}

TEST(PacketRefTest, BorrowDoesNotOwnAndSavedCopyDoes) {
  std::string bytes = "payload";
  TcpPacket p;
  p.Payload =
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  PacketRef borrowed = BorrowPacket(&p);
  EXPECT_EQ(borrowed.get(), &p);
  // A borrowed reference keeps nothing alive, so the packet must outlive it.
  EXPECT_EQ(borrowed.use_count(), 0);  // no control block: nothing allocated
  PacketRef copy = SavedCopy(p);
  // Overwriting the source text with the same length changes the bytes behind p.Payload; the copy
  // must still show the old ones.
  bytes.assign(7, 'x');
  EXPECT_TRUE(copy->Saved);
  EXPECT_EQ(std::string(copy->Payload.begin(), copy->Payload.end()), "payload");
}

// The buffer's list against a vector: inserts anywhere (growing past its
// first room), drops from the front, copies and moves; an emptied list
// holds no block.
TEST(PacketListTest, BehavesLikeAVectorAndHoldsNothingWhenEmpty) {
  // The fixed seed repeats the same steps on each run, so a failing step number can be reproduced.
  std::mt19937 rng(11);
  PacketList l;
  std::vector<PacketRef> model;
  for (int step = 0; step < 4000; step++) {
    // Values 0 to 4 insert, 5 and 6 drop from the front, 7 copies and moves. A drop on an empty
    // list does nothing.
    const uint32_t op = rng() % 8;
    if (op < 5) {
      auto p = std::make_shared<TcpPacket>();
      p->Seq = static_cast<uint32_t>(step);
      const size_t at = model.empty() ? 0 : rng() % (model.size() + 1);
      l.insert(l.begin() + at, p);
      model.insert(model.begin() + static_cast<std::ptrdiff_t>(at), p);
    } else if (op < 7 && !model.empty()) {
      // n runs from 1 to the full size, so some drops empty the list and the next insert has to
      // start from no block.
      const size_t n = 1 + rng() % model.size();
      l.erase(l.begin(), l.begin() + n);
      model.erase(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(n));
    } else if (op == 7) {
      PacketList copy(l);
      PacketList moved(std::move(copy));
      EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty
      // Contents go through copy construction, move construction and copy assignment, and must
      // come back unchanged for the comparison below.
      l = moved;
    }
    ASSERT_EQ(l.size(), model.size());
    ASSERT_EQ(l.empty(), model.empty());
    ASSERT_EQ(l.begin() == nullptr, model.empty());
    for (size_t i = 0; i < model.size(); i++) ASSERT_EQ(l[i], model[i]) << step;
  }
  l.clear();
  EXPECT_TRUE(l.empty());
  // The model's reference must be the last one; a higher count would mean that the list kept a
  // packet it had given up.
  for (const PacketRef& p : model) EXPECT_EQ(p.use_count(), 1);  // the list let go
}

// The stack stream of one packet reads like a buffer holding it and
// leaves the packet's owner alone.
TEST(PacketListTest, OnePacketStreamReadsThePacket) {
  const std::string payload = "GET / HTTP/1.1";
  TcpPacket p;
  p.Seq = 5;
  p.Payload =
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  auto owned = SavedCopy(p);
  {
    const OnePacketStream one(owned);
    ASSERT_EQ(one.stream()->Len(), 1u);
    // Compares pointers: the stream holds the very same packet, not a copy.
    EXPECT_EQ(one.stream()->packets.front(), owned);
    TcpReader r(one.stream());
    EXPECT_EQ(r.RemainingBytes(), payload.size());
    PacketList copy(one.stream()->packets);  // a copy owns a block of its own
    EXPECT_EQ(copy.size(), 1u);
  }
  // Checked after the inner block, once the stream and the list copy are gone: both must have
  // given back what they took, and no more.
  EXPECT_EQ(owned.use_count(), 1);
}

}  // namespace
}  // namespace agent::sniffer
