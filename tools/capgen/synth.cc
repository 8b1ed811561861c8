#include "capgen/synth.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <deque>
#include <memory>
#include <random>
#include <vector>

#include "capgen/frames.h"

namespace agent::capgen {

namespace {

constexpr size_t kMss = 1448;

// Request and response sizes seen on a search-heavy cluster: mostly small
// searches and gets, some bulk indexing, a tail of large result pages.
size_t RequestBodySize(std::mt19937_64& rng) {
  const uint64_t r = rng() % 100;
  if (r < 55) return 60 + rng() % 600;      // small search / get
  if (r < 85) return 600 + rng() % 3000;    // aggregations
  if (r < 97) return 4000 + rng() % 16000;  // bulk batches
  return 40000 + rng() % 60000;             // large bulk
}
size_t ResponseBodySize(std::mt19937_64& rng) {
  const uint64_t r = rng() % 100;
  if (r < 40) return 80 + rng() % 400;
  if (r < 80) return 500 + rng() % 5000;
  if (r < 96) return 5000 + rng() % 20000;
  return 50000 + rng() % 100000;
}

const char* const kPaths[] = {"/logs-2024.06/_search", "/products/_search",         "/_bulk",
                              "/orders/_doc/",         "/metrics-*/_search?size=0", "/_msearch",
                              "/users/_count",         "/_cluster/health"};

// Filler that reads like JSON documents; slices of it become bodies.
const std::string& Filler() {
  static const std::string* s = [] {
    auto* f = new std::string();
    const char* const words[] = {"\"status\":\"active\"",
                                 "\"@timestamp\":\"2024-06-01T12:00:00Z\"",
                                 "\"message\":\"GET /api/v1/items 200\"",
                                 "\"price\":19.99",
                                 "\"tags\":[\"blue\",\"sale\"]",
                                 "\"host\":{\"name\":\"web-7\"}",
                                 "\"_score\":1.0",
                                 "\"_index\":\"logs\""};
    std::mt19937_64 rng(7);
    while (f->size() < (1u << 20)) {
      *f += "{";
      for (int i = 0; i < 4; i++) {
        if (i) *f += ",";
        *f += words[rng() % 8];
      }
      *f += "},";
    }
    return f;
  }();
  return *s;
}

struct Conn {
  Endpoint client, server;
  uint32_t cseq = 0, sseq = 0;
  int64_t budget = 0;  // frames still to plan
  bool closing_planned = false;
  struct Frame {
    bool from_client;
    uint16_t flags;
    uint32_t seq, ack;
    size_t off, len;        // slice of `data`
    size_t skip_after = 0;  // bytes already written after it (swapped ahead)
  };
  std::deque<Frame> pending;
  std::string data;                    // bytes of the exchange being sent
  bool sent_data[2] = {false, false};  // by the server, by the client
  bool done() const { return pending.empty() && closing_planned; }
};

class Generator {
 public:
  Generator(const SynthOptions& opt, PcapWriter* w, SynthStats* stats)
      : opt_(opt), w_(w), stats_(stats), rng_(opt.seed), swap_rng_(opt.seed ^ 0x5eed) {
    link_.dlt = opt.dlt;
    for (int i = 0; i < opt.vlan_tags && opt.dlt == 1; i++) link_.tags.push_back(0x8100);
    server4_ = Endpoint::V4(opt.server.c_str(), opt.port);
    server6_ = Endpoint::V6("2001:db8::5", opt.port);
  }

  void Run() {
    std::vector<std::unique_ptr<Conn>> active;
    uint32_t started = 0;
    auto start = [&] {
      auto c = std::make_unique<Conn>();
      const uint32_t n = started++;
      const bool v6 = std::uniform_real_distribution<double>(0, 1)(rng_) < opt_.ipv6_share;
      if (v6) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "2001:db8:1::%x:%x", (n >> 16) & 0xffff, n & 0xffff);
        c->client = Endpoint::V6(buf, static_cast<uint16_t>(1024 + n % 60000));
        c->server = server6_;
      } else {
        char buf[32];
        std::snprintf(buf, sizeof buf, "10.%u.%u.%u", 1 + (n >> 16) % 250, (n >> 8) & 0xff,
                      1 + n % 250);
        c->client = Endpoint::V4(buf, static_cast<uint16_t>(1024 + (n * 7919) % 60000));
        c->server = server4_;
      }
      c->cseq = static_cast<uint32_t>(rng_());
      c->sseq = static_cast<uint32_t>(rng_());
      // Each connection gets a share of the frames not yet promised to
      // another connection, varied around the mean. Shares are promised when
      // a connection starts (not when its frames are planned), so the total
      // holds however many connections are open at once; a connection keeps
      // within its share and returns what it left unused when it ends.
      const int64_t left = std::max<int64_t>(0, static_cast<int64_t>(opt_.packets) - promised_);
      const int64_t per_conn =
          std::max<int64_t>(12, left / std::max<int64_t>(1, opt_.connections - n));
      c->budget = per_conn / 2 + static_cast<int64_t>(rng_() % static_cast<uint64_t>(per_conn));
      promised_ += c->budget;
      PlanHandshake(*c);
      stats_->connections++;
      active.push_back(std::move(c));
    };
    while (started < opt_.connections && active.size() < opt_.concurrent) start();
    while (!active.empty()) {
      const size_t i = rng_() % active.size();
      Conn& c = *active[i];
      if (c.pending.empty()) Plan(c);
      Emit(c);
      if (c.done()) {
        promised_ -= c.budget;  // unused share back (or overshoot taken)
        active[i] = std::move(active.back());
        active.pop_back();
        if (started < opt_.connections) start();
      }
    }
  }

 private:
  void Push(Conn& c, bool from_client, uint16_t flags, size_t off, size_t len) {
    Conn::Frame f{from_client, flags, 0, 0, off, len, 0};
    c.pending.push_back(f);
    c.budget--;
  }

  void PlanHandshake(Conn& c) {
    Push(c, true, kSYN, 0, 0);
    Push(c, false, kSYN | kACK, 0, 0);
    Push(c, true, kACK, 0, 0);
  }

  // One request and its response in at most `limit` frames (>= 3): bodies
  // drawn from the usual sizes, cut down when the exchange would not fit.
  void PlanExchange(Conn& c, int64_t limit) {
    // Bodies are slices of the filler, so at most half of it.
    const auto scaled = [&](size_t n) {
      return std::min(static_cast<size_t>(static_cast<double>(n) * opt_.body_scale),
                      Filler().size() / 2);
    };
    size_t req_body = scaled(RequestBodySize(rng_));
    size_t resp_body = scaled(ResponseBodySize(rng_));
    // Heads are at most this long (checked below).
    constexpr size_t kReqHead = 200, kRespHead = 160;
    int64_t r = static_cast<int64_t>((kReqHead + req_body + kMss - 1) / kMss);
    int64_t s = static_cast<int64_t>((kRespHead + resp_body + kMss - 1) / kMss);
    // Frames pushed below for r request and s response segments.
    auto frames = [&] { return r + (r - 1) / 2 + s + (s + 1) / 2; };
    if (frames() > limit) {
      while (frames() > limit && (r > 1 || s > 1)) {
        if (s > 1 && (s >= r || r == 1)) {
          s--;
        } else {
          r--;
        }
      }
      req_body = std::min(req_body, static_cast<size_t>(r) * kMss - kReqHead);
      resp_body = std::min(resp_body, static_cast<size_t>(s) * kMss - kRespHead);
    }
    const std::string& fill = Filler();
    const char* path = kPaths[rng_() % 8];
    char head[256];
    int hn = std::snprintf(head, sizeof head,
                           "POST %s HTTP/1.1\r\nHost: es.local:9200\r\nUser-Agent: app/1.0\r\n"
                           "Content-Type: application/json\r\nContent-Length: %zu\r\n\r\n",
                           path, req_body);
    c.data.assign(head, static_cast<size_t>(hn));
    size_t at = rng_() % (fill.size() - req_body - 1);
    c.data.append(fill, at, req_body);
    const size_t req_len = c.data.size();
    hn = std::snprintf(head, sizeof head,
                       "HTTP/1.1 200 OK\r\nX-elastic-product: Elasticsearch\r\n"
                       "content-type: application/json\r\ncontent-length: %zu\r\n\r\n",
                       resp_body);
    c.data.append(head, static_cast<size_t>(hn));
    assert(req_len <= kReqHead + req_body && c.data.size() - req_len <= kRespHead);
    at = rng_() % (fill.size() - resp_body - 1);
    c.data.append(fill, at, resp_body);
    // Request segments, a delayed ACK every second segment.
    size_t segs = 0;
    for (size_t off = 0; off < req_len; off += kMss) {
      const size_t len = std::min(kMss, req_len - off);
      Push(c, true, off + len == req_len ? (kPSH | kACK) : kACK, off, len);
      if (++segs % 2 == 0 && off + len < req_len) Push(c, false, kACK, 0, 0);
    }
    segs = 0;
    for (size_t off = req_len; off < c.data.size(); off += kMss) {
      const size_t len = std::min(kMss, c.data.size() - off);
      Push(c, false, off + len == c.data.size() ? (kPSH | kACK) : kACK, off, len);
      if (++segs % 2 == 0) Push(c, true, kACK, 0, 0);
    }
    if (segs % 2 == 1) Push(c, true, kACK, 0, 0);
    stats_->exchanges++;
  }

  void PlanClose(Conn& c) {
    if (rng_() % 20 == 0) {
      Push(c, false, kRST | kACK, 0, 0);
    } else {
      Push(c, true, kFIN | kACK, 0, 0);
      Push(c, false, kFIN | kACK, 0, 0);
      Push(c, true, kACK, 0, 0);
    }
    c.closing_planned = true;
  }

  // Three frames of the share are kept for the close; an exchange needs at
  // least three.
  void Plan(Conn& c) {
    if (c.budget >= 6) {
      PlanExchange(c, c.budget - 3);
    } else {
      PlanClose(c);
    }
  }

  void Emit(Conn& c) {
    Conn::Frame f = c.pending.front();
    c.pending.pop_front();
    uint32_t& seq = f.from_client ? c.cseq : c.sseq;
    // Reordering: the next segment of the same direction goes first, with
    // the sequence number it has in its stream, and this one at the next
    // turn (one frame per turn, so the traffic is the same as without).
    if (opt_.swap_share > 0 && f.len > 0 && f.skip_after == 0 && c.sent_data[f.from_client] &&
        !c.pending.empty() && c.pending.front().len > 0 &&
        c.pending.front().from_client == f.from_client &&
        std::uniform_real_distribution<double>(0, 1)(swap_rng_) < opt_.swap_share) {
      const Conn::Frame next = c.pending.front();
      c.pending.pop_front();
      seq += static_cast<uint32_t>(f.len);
      Write(c, next);
      seq -= static_cast<uint32_t>(f.len + next.len);
      f.skip_after = next.len;
      c.pending.push_front(f);
      return;
    }
    Write(c, f);
    seq += static_cast<uint32_t>(f.skip_after);
  }

  // Writes one frame at the connection's current sequence numbers and moves
  // them on.
  void Write(Conn& c, const Conn::Frame& f) {
    if (f.len > 0) c.sent_data[f.from_client] = true;
    TcpSegment t;
    t.src = f.from_client ? c.client : c.server;
    t.dst = f.from_client ? c.server : c.client;
    t.seq = f.from_client ? c.cseq : c.sseq;
    t.ack = (f.flags & kSYN) && f.from_client ? 0 : (f.from_client ? c.sseq : c.cseq);
    t.flags = f.flags;
    t.window = 501;
    if (f.len > 0)
      t.payload =
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c.data.data()) + f.off, f.len);
    uint32_t advance = static_cast<uint32_t>(f.len);
    if (f.flags & (kSYN | kFIN)) advance++;
    if (f.from_client) {
      c.cseq += advance;
    } else {
      c.sseq += advance;
    }
    // 20 us between frames on average: a busy but not saturated server.
    now_ += 1 + static_cast<int64_t>(rng_() % 39);
    w_->Write(BuildFrame(t, link_), now_);
    stats_->frames++;
    stats_->payload_bytes += f.len;
  }

  const SynthOptions& opt_;
  PcapWriter* w_;
  SynthStats* stats_;
  std::mt19937_64 rng_;
  // Its own draws, so that a capture with swaps holds the same traffic.
  std::mt19937_64 swap_rng_;
  LinkSpec link_;
  Endpoint server4_, server6_;
  int64_t now_ = 1718000000LL * 1000000;
  int64_t promised_ = 0;  // frames promised to connections so far
};

}  // namespace

bool WriteSynthetic(const SynthOptions& opt, SynthStats* stats, std::string* error) {
  if (opt.dlt != 0 && opt.dlt != 1 && opt.dlt != 113) {
    *error = "link type must be 0, 1 or 113";
    return false;
  }
  if (opt.connections == 0 || opt.concurrent == 0) {
    *error = "connections and concurrent must be positive";
    return false;
  }
  std::unique_ptr<PcapWriter> w = PcapWriter::Open(opt.out, opt.dlt, error);
  if (w == nullptr) return false;
  *stats = SynthStats{};
  Generator g(opt, w.get(), stats);
  g.Run();
  w->Close();
  return true;
}

}  // namespace agent::capgen
