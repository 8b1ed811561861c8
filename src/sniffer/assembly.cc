// Request/response assembly of one connection.
#include <algorithm>
#include <atomic>
#include <tuple>

#include "core/mutex.h"
#include "sniffer/connection.h"
#include "sniffer/seq_num.h"

namespace agent::sniffer {
namespace {

using capture::TcpPacket;

std::atomic<uint32_t> g_stream_length_limit{400};

// Fewer packets than this waiting behind a gap keep an unforced partial send
// waiting for the gap to fill.
constexpr uint32_t kPartialSendMinWaiting = 17;

// --- stream buffer access (the only code that knows the buffer's layout) ---

size_t Len(const tcpStream& s) { return s.packets.size(); }
const TcpPacket& At(const tcpStream& s, size_t i) { return *s.packets[i]; }
// Keeps p in the buffer at i. What a buffer keeps outlives the capture
// handle's record: a saved copy, or the owned one when it is saved already.
void HoldAt(tcpStream& s, size_t i, const TcpPacket& p, const PacketRef& owned) {
  PacketRef r = owned && owned->Saved ? owned : SavedCopy(p);
  s.packets.insert(s.packets.begin() + i, std::move(r));
}
void Empty(tcpStream& s) { s.packets.clear(); }
void DropFront(tcpStream& s, size_t n) {
  s.packets.erase(s.packets.begin(), s.packets.begin() + static_cast<std::ptrdiff_t>(n));
}
void DropPayloads(tcpStream& s) {
  for (auto& p : s.packets) p->SetPayloadView({});
}
bool FirstHasPayload(const tcpStream& s) {
  return !s.packets.empty() && !s.packets[0]->Payload.empty();
}
// Index of the first buffered packet whose Seq is not before seq (the
// buffer is ordered in sequence space, across the wrap).
size_t LowerBoundSeq(const tcpStream& s, uint32_t seq) {
  auto it = std::lower_bound(s.packets.begin(), s.packets.end(), seq,
                             [](const PacketRef& p, uint32_t v) { return SeqBefore(p->Seq, v); });
  return static_cast<size_t>(it - s.packets.begin());
}

DecoderResponse CallSide(tcpConnection* c, bool request_side, core::WallTime ts, TcpReader* r) {
  return request_side ? c->handler->OnRequest(ts, r) : c->handler->OnResponse(ts, r);
}

// Hands the packet that has just arrived to the decoder as a stream of its
// own, own (the connection's buffer for that side) being empty. A decoder
// that throws finds the packet buffered afterwards, as if it had been
// buffered first: the connection's end delivers it again.
DecoderResponse CallOnArrival(TcpConnectionHandler* h, bool request_side, tcpStream& own,
                              TcpPacket& p, const PacketRef& owned) {
  const OnePacketStream one(owned ? owned : BorrowPacket(&p));
  TcpReader reader(one.stream());
  try {
    return request_side ? h->OnRequest(p.Timestamp, &reader) : h->OnResponse(p.Timestamp, &reader);
  } catch (...) {
    HoldAt(own, 0, p, owned);
    throw;
  }
}

void TakeConninfo(tcpConnection* c) {
  if (!c->conninfoPending.load(std::memory_order_acquire)) return;
  std::shared_ptr<const link::MetricAgentData> info;
  {
    core::MutexLock l(c->conninfoMu);
    info.swap(c->conninfo);
    c->conninfoPending.store(false, std::memory_order_relaxed);
  }
  if (info) c->handler->OnConninfo(info);
}

}  // namespace

void SetStreamLengthLimit(uint32_t packets) { g_stream_length_limit.store(packets); }
uint32_t StreamLengthLimit() { return g_stream_length_limit.load(std::memory_order_relaxed); }

void ClearStreams(tcpConnection* c) {
  Empty(c->request);
  Empty(c->response);
}

partialSendStatus sendPartialPayload(tcpConnection* c, bool request_side, bool force,
                                     bool with_ts) {
  tcpStream& s = request_side ? c->request : c->response;
  // The recursion of the delivery rule, unrolled: every later round is
  // unforced and without time stamp, and turns "nothing yet" into "some".
  for (bool first = true;; first = false) {
    size_t n = Len(s);
    if (n == 0) return kPartialEmpty;
    uint32_t run;
    {
      TcpReader stats_reader(&s);
      run = std::get<1>(stats_reader.PayloadStats());
    }
    uint32_t waiting = static_cast<uint32_t>(n) - run;
    // A first packet without payload (dropped by the length limit) forms a
    // run of none; it still has to go, or a forced flush would never end.
    size_t drop = std::max<size_t>(run, 1);
    core::WallTime ts{};
    if (with_ts) ts = At(s, drop - 1).Timestamp;
    {
      TcpReader reader(&s);
      CallSide(c, request_side, ts, &reader);
    }
    c->processingResponse = !request_side;
    if (Len(s) != n) {
      partialSendStatus res = Len(s) > 0 ? kPartialSome : kPartialEmpty;
      return first ? res : (res == kPartialEmpty ? kPartialEmpty : kPartialSome);
    }
    if (!force && waiting < kPartialSendMinWaiting) return first ? kPartialNothing : kPartialSome;
    DropFront(s, drop);
    CallSide(c, request_side, ts, nullptr);
    if (Len(s) == 0) return kPartialEmpty;
    force = false;
    with_ts = false;
  }
}

void pushFIN(tcpConnection* c, bool report_incomplete, bool response_ts, bool request_complete) {
  if (report_incomplete) {
    bool had_request = Len(c->request) > 0;
    if (had_request) {
      for (bool first = true; sendPartialPayload(c, true, true, first) != kPartialEmpty;) {
        first = false;
      }
    }
    Empty(c->request);
    if (!request_complete && !had_request && Len(c->response) > 0) {
      for (bool first = true;
           sendPartialPayload(c, false, true, first && response_ts) != kPartialEmpty;) {
        first = false;
      }
      c->handler->OnResponse(core::WallTime{}, nullptr);
    }
    Empty(c->response);
    return;
  }
  // Without incomplete reporting a single buffered packet was already shown
  // to the decoder on arrival; only longer messages are shown again.
  for (int side = 0; side < 2; ++side) {
    bool request_side = side == 0;
    tcpStream& s = request_side ? c->request : c->response;
    if (Len(s) > 1 && FirstHasPayload(s)) {
      for (;;) {
        size_t n = Len(s);
        TcpReader reader(&s);
        CallSide(c, request_side, At(s, n - 1).Timestamp, &reader);
        c->processingResponse = !request_side;
        if (!(Len(s) > 0 && Len(s) < n)) break;
      }
    }
    Empty(s);
  }
}

PushResult pushPacket(tcpConnection* c, TcpPacket& p, bool report_incomplete,
                      bool capture_responses, const PacketRef& owned) {
  const bool from_client = p.IsRequest;
  const bool syn = p.HasFlag(capture::kFlagSYN);
  tcpStream& own = from_client ? c->request : c->response;
  tcpStream& other = from_client ? c->response : c->request;
  TcpConnectionHandler* h = c->handler.get();

  if (!capture_responses) {
    if (!syn) p.AckSeq = own.lastAck;
    if (!from_client) {
      sendPartialPayload(c, true, false, true);
      h->OnResponse(p.Timestamp, nullptr);
      return {};
    }
  }

  size_t b = Len(own);
  const size_t cnt_other = Len(other);
  size_t e = 0;
  const bool new_exchange =
      cnt_other > 0 || own.lastAck != p.AckSeq || (from_client && c->processingResponse);
  if (new_exchange) {
    if (cnt_other == 0 && b == 0) {
      if (from_client || c->processingResponse) {
        if ((from_client != c->processingResponse) && own.lastAck != p.AckSeq) {
          pushFIN(c, report_incomplete, true, false);
        }
        h->OnReset();
        c->processingResponse = false;
      }
    } else {
      bool complete = false;
      if (!from_client && b == 0 && !c->processingResponse) {
        if (own.lastAck == 0) {
          complete = true;
        } else if (SeqAfter(p.AckSeq, own.lastAck)) {
          TcpReader r(&other);
          complete = p.AckSeq - own.lastAck == r.RemainingBytes();
        }
      }
      pushFIN(c, report_incomplete, true, complete);
      if (from_client) {
        h->OnReset();
        c->processingResponse = false;
        c->nextSequenceNumber = 0;
      } else if (b > 0 || c->processingResponse) {
        h->OnReset();
        c->processingResponse = false;
      }
      b = 0;
    }
    Empty(other);
    own.lastAck = p.AckSeq;
    own.lastSeq = p.Seq;
    TakeConninfo(c);
    e = 0;
  } else {
    const uint32_t limit = StreamLengthLimit();
    if (report_incomplete && limit > 0 && b == limit && FirstHasPayload(own)) {
      sendPartialPayload(c, from_client, true, true);
      b = Len(own);
    }
    if (b > 0 && limit != 0 && b >= limit) {
      // The message is abandoned: its payload goes, the packets stay for the
      // sequence bookkeeping, and later packets of it are dropped.
      if (FirstHasPayload(own)) DropPayloads(own);
      return {};
    }
    if (b > 0) {
      if (SeqAfter(p.Seq, At(own, b - 1).Seq)) {
        e = b;
        own.lastSeq = p.Seq;
      } else {
        e = LowerBoundSeq(own, p.Seq);
        if (e < b && At(own, e).Seq == p.Seq) return {};  // retransmission
        if (e == 0) {
          // p goes in front of the buffered message: that message is over.
          pushFIN(c, report_incomplete, false, false);
          h->OnClear();
          c->processingResponse = false;
          Empty(other);
          c->nextSequenceNumber = 0;
          b = 0;
        }
      }
    } else {
      if (p.Seq == own.lastSeq && own.lastSeq != 0) return {};  // retransmission
      own.lastSeq = p.Seq;
      e = 0;
    }
  }

  if (syn) {
    pushFIN(c, report_incomplete, false, false);
    h->OnClear();
    c->processingResponse = false;
    if (from_client) c->nextSequenceNumber = p.Seq + 1;
    return {};
  }

  // From here on e == 0 means that own is empty: the packet goes to the
  // decoder on its own and enters the buffer only if the decoder waits for
  // more.
  if (from_client) {
    PushResult res;
    if (e > 0) {
      HoldAt(own, e, p, owned);
      res.held = true;
    } else {
      const DecoderResponse ans = CallOnArrival(h, true, own, p, owned);
      if (ans == DecoderEncrypted) {
        res.encrypted = true;
      } else if (ans != DecoderDone) {
        HoldAt(own, 0, p, owned);
        res.held = true;
      }
    }
    Empty(other);
    c->processingResponse = false;
    // A packet of data moves the expected number forward only: a
    // retransmitted or late earlier packet must not pull it back. 0 is the
    // "not known" value a reset leaves, which any data replaces.
    const uint32_t end = p.Seq + static_cast<uint32_t>(p.Payload.size());
    if (end == p.Seq || c->nextSequenceNumber == 0 || SeqAfter(end, c->nextSequenceNumber)) {
      c->nextSequenceNumber = end;
    }
    return res;
  }

  if (p.AckSeq == c->nextSequenceNumber) {
    if (e == 0 && CallOnArrival(h, false, own, p, owned) == DecoderDone) {
      Empty(other);
      c->processingResponse = true;
      return {};
    }
    HoldAt(own, e, p, owned);
    Empty(other);
    c->processingResponse = true;
    return {.held = true};
  }

  if (b > 0 || Len(c->request) > 0) {
    LogPushPacketDiscarded(c->nextSequenceNumber, p.AckSeq, e, b, cnt_other);
  }
  pushFIN(c, report_incomplete, true, false);
  h->OnReset();
  c->processingResponse = false;
  c->nextSequenceNumber = 0;
  return {};
}

void pushSequence(tcpConnection* c, TcpPacket& p, bool capture_responses) {
  // pushPacket's steps for a decoder that takes no data: as nothing is ever
  // buffered, and such a decoder has nothing to be told, what moves is the
  // sequence bookkeeping in the connection's first line.
  const bool from_client = p.IsRequest;
  const bool syn = p.HasFlag(capture::kFlagSYN);
  tcpStream& own = from_client ? c->request : c->response;
  if (!capture_responses) {
    if (!syn) p.AckSeq = own.lastAck;
    if (!from_client) return;
  }
  if (own.lastAck != p.AckSeq || (from_client && c->processingResponse)) {
    c->processingResponse = false;
    own.lastAck = p.AckSeq;
    own.lastSeq = p.Seq;
    TakeConninfo(c);
  } else {
    if (p.Seq == own.lastSeq && own.lastSeq != 0) return;  // retransmission
    own.lastSeq = p.Seq;
  }
  if (syn) {
    c->processingResponse = false;
    if (from_client) c->nextSequenceNumber = p.Seq + 1;
    return;
  }
  if (from_client) {
    c->processingResponse = false;
    const uint32_t end = p.Seq + static_cast<uint32_t>(p.Payload.size());
    if (end == p.Seq || c->nextSequenceNumber == 0 || SeqAfter(end, c->nextSequenceNumber)) {
      c->nextSequenceNumber = end;
    }
    return;
  }
  if (p.AckSeq == c->nextSequenceNumber) {
    c->processingResponse = true;
    return;
  }
  c->processingResponse = false;
  c->nextSequenceNumber = 0;
}

}  // namespace agent::sniffer
