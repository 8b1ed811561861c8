// Differential fuzz target for the request/response assembly (pushPacket,
// pushFIN, sendPartialPayload). Every operation the input describes is
// applied to a real connection and to a reference model built the plain
// way: packets as strings in a vector kept in order by linear search, bytes
// copied on arrival, the contiguous run found by a loop. Both decoders record
// what they are shown and answer from the same table, so the two call logs,
// the results and the buffer contents must agree after every step.
//
// Input: a 12-byte header (client and server initial sequence numbers,
// options, stream length limit, four decoder answers), then 6 bytes per
// operation: a packet from either side (SYN/FIN-free data or SYN, in order,
// retransmitted, reordered, after a gap, acknowledging all, part or nothing),
// a pushFIN, or a sendPartialPayload. The initial numbers put the 2^32 wrap
// anywhere, also inside a message.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sniffer/connection.h"
#include "sniffer/seq_num.h"
#include "sniffer/stream.h"

#ifdef AGENT_FUZZ_NO_LOGGER
namespace agent::sniffer {
// The assembly's one log line; not of interest here.
void LogPushPacketDiscarded(uint32_t, uint32_t, size_t, size_t, size_t) {}
}  // namespace agent::sniffer
#endif

namespace {

using agent::capture::TcpPacket;
using namespace agent::sniffer;

void Check(bool ok) {
  if (!ok) std::abort();
}

// Decoder answers and the calls seen, shared by both sides' decoders.
struct Script {
  DecoderResponse answers[4] = {};
  size_t next = 0;
  DecoderResponse Answer() { return answers[next++ % 4]; }
};

std::string TsText(agent::core::WallTime ts) {
  return std::to_string(ts.time_since_epoch().count());
}

// The real side's decoder: reads the whole contiguous run from the start.
class RecordingHandler final : public TcpConnectionHandler {
 public:
  RecordingHandler(Script* script, std::vector<std::string>* log) : script_(script), log_(log) {}
  void OnClear() override { log_->push_back("clear"); }
  void OnConninfo(const std::shared_ptr<const agent::link::MetricAgentData>&) override {}
  void OnReset() override { log_->push_back("reset"); }
  DecoderResponse OnRequest(agent::core::WallTime ts, TcpReader* r) override {
    return Call("req", ts, r);
  }
  DecoderResponse OnResponse(agent::core::WallTime ts, TcpReader* r) override {
    return Call("rsp", ts, r);
  }

 private:
  DecoderResponse Call(const char* what, agent::core::WallTime ts, TcpReader* r) {
    std::string data = "-";
    if (r != nullptr) {
      data.assign(r->RemainingBytes(), '\0');
      Check(r->Peek(std::span<uint8_t>(reinterpret_cast<uint8_t*>(data.data()), data.size())) ==
            data.size());
    }
    log_->push_back(std::string(what) + ":" + data + "@" + TsText(ts));
    return r != nullptr ? script_->Answer() : DecoderDone;
  }
  Script* script_;
  std::vector<std::string>* log_;
};

// --- the reference model ---------------------------------------------------

struct RPkt {
  uint32_t seq, ack;
  std::string payload;
  agent::core::WallTime ts;
};
struct RStream {
  std::vector<RPkt> pk;
  uint32_t lastAck = 0, lastSeq = 0;
};

class Ref {
 public:
  Ref(Script* script, uint32_t limit) : script_(script), limit_(limit) {}

  std::vector<std::string> log;
  RStream req, rsp;
  uint32_t next = 0;
  bool processing = false;

  // Packets of the run that starts the buffer (at least the first).
  static size_t RunLen(const RStream& s) {
    size_t n = 1;
    while (n < s.pk.size() && s.pk[n].ack == s.pk[0].ack &&
           s.pk[n].seq == s.pk[n - 1].seq + static_cast<uint32_t>(s.pk[n - 1].payload.size())) {
      n++;
    }
    return n;
  }
  static std::string RunBytes(const RStream& s) {
    std::string b;
    for (size_t i = 0; i < RunLen(s); i++) b += s.pk[i].payload;
    return b;
  }

  DecoderResponse Call(bool request, agent::core::WallTime ts, const RStream* s) {
    log.push_back(std::string(request ? "req" : "rsp") + ":" + (s ? RunBytes(*s) : "-") + "@" +
                  TsText(ts));
    return s != nullptr ? script_->Answer() : DecoderDone;
  }

  uint8_t Partial(bool request, bool force, bool with_ts) {
    RStream& s = request ? req : rsp;
    for (bool first = true;; first = false) {
      if (s.pk.empty()) return 2;
      // A leading packet without payload forms no run of its own but goes
      // with the next delivery.
      size_t run = s.pk[0].payload.empty() ? RunLen(s) - 1 : RunLen(s);
      size_t drop = run == 0 ? 1 : run;
      size_t waiting = s.pk.size() - run;
      agent::core::WallTime ts{};
      if (with_ts) ts = s.pk[drop - 1].ts;
      Call(request, ts, &s);
      processing = !request;
      if (!force && waiting < 17) return first ? 0 : 1;
      s.pk.erase(s.pk.begin(), s.pk.begin() + static_cast<long>(drop));
      Call(request, ts, nullptr);
      if (s.pk.empty()) return 2;
      force = false;
      with_ts = false;
    }
  }

  void Fin(bool ri, bool response_ts, bool complete) {
    if (ri) {
      bool had = !req.pk.empty();
      if (had) {
        for (bool first = true; Partial(true, true, first) != 2;) first = false;
      }
      req.pk.clear();
      if (!complete && !had && !rsp.pk.empty()) {
        for (bool first = true; Partial(false, true, first && response_ts) != 2;) first = false;
        Call(false, {}, nullptr);
      }
      rsp.pk.clear();
      return;
    }
    for (bool request : {true, false}) {
      RStream& s = request ? req : rsp;
      if (s.pk.size() > 1 && !s.pk[0].payload.empty()) {
        Call(request, s.pk.back().ts, &s);
        processing = !request;
      }
      s.pk.clear();
    }
  }

  // Returns held, encrypted.
  std::pair<bool, bool> Push(bool from_client, bool syn, uint32_t seq, uint32_t ack,
                             const std::string& payload, agent::core::WallTime ts, bool ri,
                             bool capture_responses) {
    RStream& own = from_client ? req : rsp;
    RStream& other = from_client ? rsp : req;
    if (!capture_responses) {
      if (!syn) ack = own.lastAck;
      if (!from_client) {
        Partial(true, false, true);
        Call(false, ts, nullptr);
        return {false, false};
      }
    }
    size_t b = own.pk.size();
    const size_t c = other.pk.size();
    size_t e = 0;
    if (c > 0 || own.lastAck != ack || (from_client && processing)) {
      if (c == 0 && b == 0) {
        if (from_client || processing) {
          if (from_client != processing && own.lastAck != ack) Fin(ri, true, false);
          log.push_back("reset");
          processing = false;
        }
      } else {
        bool complete = false;
        if (!from_client && b == 0 && !processing) {
          if (own.lastAck == 0) {
            complete = true;
          } else if (SeqAfter(ack, own.lastAck)) {
            complete = ack - own.lastAck == RunBytes(other).size();
          }
        }
        Fin(ri, true, complete);
        if (from_client) {
          log.push_back("reset");
          processing = false;
          next = 0;
        } else if (b > 0 || processing) {
          log.push_back("reset");
          processing = false;
        }
        b = 0;
      }
      other.pk.clear();
      own.lastAck = ack;
      own.lastSeq = seq;
    } else {
      if (ri && limit_ > 0 && b == limit_ && !own.pk[0].payload.empty()) {
        Partial(from_client, true, true);
        b = own.pk.size();
      }
      if (b > 0 && limit_ != 0 && b >= limit_) {
        if (!own.pk[0].payload.empty()) {
          for (auto& p : own.pk) p.payload.clear();
        }
        return {false, false};
      }
      if (b > 0) {
        if (SeqAfter(seq, own.pk.back().seq)) {
          e = b;
          own.lastSeq = seq;
        } else {
          while (e < b && SeqBefore(own.pk[e].seq, seq)) e++;
          if (e < b && own.pk[e].seq == seq) return {false, false};
          if (e == 0) {
            Fin(ri, false, false);
            log.push_back("clear");
            processing = false;
            other.pk.clear();
            next = 0;
            b = 0;
          }
        }
      } else {
        if (seq == own.lastSeq && own.lastSeq != 0) return {false, false};
        own.lastSeq = seq;
      }
    }
    if (syn) {
      Fin(ri, false, false);
      log.push_back("clear");
      processing = false;
      if (from_client) next = seq + 1;
      return {false, false};
    }
    RPkt p{seq, ack, payload, ts};
    if (from_client) {
      std::pair<bool, bool> res{false, false};
      own.pk.insert(own.pk.begin() + static_cast<long>(e), p);
      if (e > 0) {
        res.first = true;
      } else {
        DecoderResponse a = Call(true, ts, &own);
        if (a == DecoderDone) {
          own.pk.clear();
        } else if (a == DecoderEncrypted) {
          own.pk.clear();
          res.second = true;
        } else {
          res.first = true;
        }
      }
      other.pk.clear();
      processing = false;
      const uint32_t end = seq + static_cast<uint32_t>(payload.size());
      if (end == seq || next == 0 || SeqAfter(end, next)) next = end;
      return res;
    }
    if (ack == next) {
      own.pk.insert(own.pk.begin() + static_cast<long>(e), p);
      if (e == 0 && Call(false, ts, &own) == DecoderDone) {
        own.pk.clear();
        other.pk.clear();
        processing = true;
        return {false, false};
      }
      other.pk.clear();
      processing = true;
      return {true, false};
    }
    Fin(ri, true, false);
    log.push_back("reset");
    processing = false;
    next = 0;
    return {false, false};
  }

 private:
  Script* script_;
  uint32_t limit_;
};

uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The real buffers agree with the model's, packet by packet.
void CheckStream(const tcpStream& real, const RStream& ref, uint32_t limit) {
  Check(real.packets.size() == ref.pk.size());
  Check(real.lastAck == ref.lastAck && real.lastSeq == ref.lastSeq);
  if (limit > 0) Check(real.packets.size() <= limit);
  for (size_t i = 0; i < ref.pk.size(); i++) {
    const TcpPacket& p = *real.packets[i];
    Check(p.Seq == ref.pk[i].seq && p.AckSeq == ref.pk[i].ack);
    Check(p.Payload.size() == ref.pk[i].payload.size());
    // Bytes that stay beyond the call are the packet's own: the frame they
    // came in has been overwritten and freed by now.
    Check(p.Payload.empty() || p.Saved);
    Check(p.Payload.empty() ||
          std::memcmp(p.Payload.data(), ref.pk[i].payload.data(), p.Payload.size()) == 0);
    // In sequence order (all numbers of one input lie within 2^24 of each other).
    if (i > 0) Check(SeqBefore(ref.pk[i - 1].seq, ref.pk[i].seq));
  }
}

}  // namespace

// Invariants checked after every operation:
//  - the real assembly and the model make the same decoder calls, in the
//    same order, showing the same bytes and time stamps, and return the same
//    results (held, encrypted; the partial-send status);
//  - both buffers hold the same packets (numbers, payload bytes), in
//    sequence order across the 2^32 wrap, without duplicates, and never more
//    than the stream length limit;
//  - every byte a buffer keeps is its own copy: the caller's frame is
//    overwritten and freed after each call (AddressSanitizer reports a read
//    of it);
//  - a packet reported as held is in its side's buffer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 12) return 0;
  const uint32_t isn[2] = {Le32(data), Le32(data + 4)};  // client, server
  const bool ri = (data[8] & 1) == 0;
  const bool capture_responses = (data[8] & 2) == 0;
  const uint32_t limit = data[9] % 9;  // 0 (no limit) .. 8 packets
  Script real_script, ref_script;
  for (int i = 0; i < 4; i++) {
    DecoderResponse a = static_cast<DecoderResponse>(((data[10] >> (2 * i)) & 3) % 3);
    real_script.answers[i] = ref_script.answers[i] = a;
  }
  SetStreamLengthLimit(limit);

  std::vector<std::string> real_log;
  tcpConnection conn;
  conn.handler = std::make_unique<RecordingHandler>(&real_script, &real_log);
  Ref ref(&ref_script, limit);
  // A decoder that is always done holds nothing: pushSequence, which keeps
  // only the sequence numbers, must then keep the same ones.
  bool all_done = true;
  for (DecoderResponse a : real_script.answers) all_done = all_done && a == DecoderDone;
  tcpConnection seq_only;

  // Per side: the next sequence number in order.
  uint32_t cursor[2] = {isn[0], isn[1]};
  int64_t now = 1;
  for (size_t at = 12; at + 6 <= size; at += 6, now++) {
    const uint8_t* op = data + at;
    const agent::core::WallTime ts{std::chrono::microseconds(now)};
    const unsigned kind = op[0] % 8;
    if (kind == 6) {
      const bool response_ts = op[1] & 1, complete = op[1] & 2;
      pushFIN(&conn, ri, response_ts, complete);
      ref.Fin(ri, response_ts, complete);
    } else if (kind == 7) {
      const bool request = op[1] & 1, force = op[1] & 2, with_ts = op[1] & 4;
      partialSendStatus got = sendPartialPayload(&conn, request, force, with_ts);
      Check(got == ref.Partial(request, force, with_ts));
    } else {
      const int side = op[0] & 1;  // 0: client
      const bool from_client = side == 0;
      const bool syn = (op[0] & 0x38) == 0x38;  // one packet in eight
      const size_t len = syn ? 0 : op[1] % 24;
      uint32_t& cur = cursor[side];
      uint32_t seq;
      switch (op[2] % 4) {
        case 0:  // in order
          seq = cur;
          break;
        case 1:  // retransmission or late packet
          seq = cur - op[3] % 64;
          break;
        case 2:  // after a gap
          seq = cur + 1 + op[3] % 64;
          break;
        default:  // far away, still within one connection's window
          seq = cur + ((uint32_t{op[3]} << 16) | (uint32_t{op[4]} << 8)) - (1u << 23);
          break;
      }
      const uint32_t other = cursor[1 - side];
      uint32_t ack;
      switch (op[5] % 4) {
        case 0:
          ack = other;
          break;
        case 1:
          ack = other - op[4] % 32;
          break;
        case 2:
          ack = other + op[4] % 32;
          break;
        default:
          ack = 0;
          break;
      }
      if (op[2] % 4 != 1) cur = seq + static_cast<uint32_t>(len) + (syn ? 1 : 0);
      std::string payload(len, '\0');
      for (size_t i = 0; i < len; i++) payload[i] = static_cast<char>('a' + (at + i) % 26);

      // The frame: heap memory that dies after the call, as libpcap's
      // buffer is reused.
      auto frame = std::make_unique<uint8_t[]>(len + 1);
      std::memcpy(frame.get(), payload.data(), len);
      TcpPacket p;
      p.Seq = seq;
      p.AckSeq = ack;
      p.Flags = syn ? agent::capture::kFlagSYN : agent::capture::kFlagACK;
      p.IsRequest = from_client;
      p.Timestamp = ts;
      p.SetPayloadView(std::span<const uint8_t>(frame.get(), len));
      TcpPacket q = p;
      PushResult got = pushPacket(&conn, p, ri, capture_responses);
      if (all_done) {
        pushSequence(&seq_only, q, capture_responses);
        Check(q.AckSeq == p.AckSeq);
      }
      std::memset(frame.get(), 0xEE, len + 1);
      frame.reset();
      std::pair<bool, bool> want =
          ref.Push(from_client, syn, seq, ack, payload, ts, ri, capture_responses);
      Check(got.held == want.first && got.encrypted == want.second);
      if (got.held) {
        const tcpStream& own = from_client ? conn.request : conn.response;
        bool found = false;
        for (const auto& q : own.packets) found = found || q->Seq == seq;
        Check(found);
      }
    }
    Check(real_log == ref.log);
    Check(conn.nextSequenceNumber == ref.next);
    Check(conn.processingResponse == ref.processing);
    CheckStream(conn.request, ref.req, limit);
    CheckStream(conn.response, ref.rsp, limit);
    if (all_done) {
      Check(seq_only.nextSequenceNumber == conn.nextSequenceNumber);
      Check(seq_only.processingResponse == conn.processingResponse);
      Check(seq_only.request.lastAck == conn.request.lastAck &&
            seq_only.request.lastSeq == conn.request.lastSeq);
      Check(seq_only.response.lastAck == conn.response.lastAck &&
            seq_only.response.lastSeq == conn.response.lastSeq);
    }
  }
  return 0;
}
