/*
 * Replays a capture file through libpcap and counts how TCP frames open, refresh and close client
 * connections. Track opens and filters the file, then pcap_loop hands each frame to OnFrame, which
 * decodes the headers, builds a key from the client's address and port, and looks it up in a
 * fixed-size table. State, passed through libpcap's user pointer, ties together the table, the
 * server keys and the caller's counters. Erasing can move other entries, so a slot index must not
 * be kept across Erase.
 */
#include "mintrack/min_tracker.h"

#include <pcap/pcap.h>

#include <cstring>
#include <memory>

#include "capture/file_stream.h"
#include "sniffer/conn_key.h"

namespace agent::mintrack {

namespace {

constexpr uint32_t kNone = 0xFFFFFFFF;

// Open addressing with linear probing at most half full; the LRU order is a
// doubly linked list through the slots themselves. Deletion shifts the
// following run back, so no tombstones build up under churn.
class Table {
 public:
  explicit Table(uint32_t max_conn) : max_(max_conn) {
    // The capacity is a power of two so that the mask can wrap indices and the shift keeps the top
    // hash bits: 500 connections give 1024 slots, mask 1023 and shift 54.
    uint64_t cap = 16;
    while (cap < 2ull * max_conn) cap <<= 1;
    slots_.reset(new Slot[cap]());
    mask_ = cap - 1;
    shift_ = 64 - __builtin_ctzll(cap);
  }

  uint32_t Find(uint64_t key) const {
    // Ends because an unused slot always remains. A gap proves the key absent, which is why Erase
    // must close the gaps it makes.
    for (uint64_t i = Home(key);; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (!s.used) return kNone;
      if (s.key == key) return static_cast<uint32_t>(i);
    }
  }
  bool Full() const { return size_ == max_; }
  uint32_t size() const { return size_; }
  uint32_t Front() const { return head_; }
  bool& LastRequest(uint32_t i) { return slots_[i].last_req; }

  // Checks neither for a duplicate nor for room: the caller must have had kNone from Find and have
  // evicted an entry if Full.
  uint32_t Insert(uint64_t key) {
    uint64_t i = Home(key);
    while (slots_[i].used) i = (i + 1) & mask_;
    Slot& s = slots_[i];
    s.used = true;
    s.key = key;
    s.last_req = false;
    LinkBack(static_cast<uint32_t>(i));
    size_++;
    return static_cast<uint32_t>(i);
  }

  void Touch(uint32_t i) {
    if (slots_[head_].prev == i) return;  // already the newest
    Unlink(i);
    LinkBack(i);
  }

  void Erase(uint32_t i) {
    Unlink(i);
    size_--;
    // Backward shift: move later members of the run into the hole when
    // their home position allows it.
    uint64_t hole = i;
    // With the hole at 5 and an entry at 6, a home of 6 stays but a home of 5 moves, since Find
    // would stop at the hole before reaching it. The second form of the test covers runs that wrap
    // past the last slot.
    for (uint64_t j = (hole + 1) & mask_; slots_[j].used; j = (j + 1) & mask_) {
      const uint64_t home = Home(slots_[j].key);
      // Movable when home is not cyclically in (hole, j].
      const bool stays = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
      if (stays) continue;
      Move(static_cast<uint32_t>(j), static_cast<uint32_t>(hole));
      hole = j;
    }
    slots_[hole].used = false;
  }

 private:
  struct Slot {
    uint64_t key;
    uint32_t prev, next;
    bool used, last_req;
  };

  uint64_t Home(uint64_t key) const { return (key * 0x9E3779B97F4A7C15ull) >> shift_; }

  void LinkBack(uint32_t i) {
    Slot& s = slots_[i];
    if (head_ == kNone) {
      // A lone entry links to itself, which is what Unlink and Move test for.
      head_ = s.prev = s.next = i;
      return;
    }
    const uint32_t tail = slots_[head_].prev;
    s.prev = tail;
    s.next = head_;
    slots_[tail].next = i;
    slots_[head_].prev = i;
  }
  void Unlink(uint32_t i) {
    Slot& s = slots_[i];
    if (s.next == i) {
      head_ = kNone;
      return;
    }
    slots_[s.prev].next = s.next;
    slots_[s.next].prev = s.prev;
    if (head_ == i) head_ = s.next;
  }
  // Moves a linked slot to a free one, keeping its place in the LRU order.
  void Move(uint32_t from, uint32_t to) {
    Slot& s = slots_[from];
    slots_[to] = s;
    if (s.next == from) {
      slots_[to].prev = slots_[to].next = to;
    } else {
      slots_[s.prev].next = to;
      slots_[s.next].prev = to;
    }
    if (head_ == from) head_ = to;
    s.used = false;
  }

  std::unique_ptr<Slot[]> slots_;
  uint64_t mask_ = 0;
  int shift_ = 0;
  uint32_t head_ = kNone;
  uint32_t size_ = 0;
  const uint32_t max_;
};

struct State {
  Table table;
  // Compared directly with the endpoint keys OnFrame builds, so both must have the same layout.
  std::vector<uint64_t> servers;
  Counts* c;
  int dlt;

  bool IsServer(uint64_t k) const {
    for (uint64_t s : servers) {
      if (s == k) return true;
    }
    return false;
  }
};

uint16_t Be16(const u_char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void OnFrame(u_char* user, const pcap_pkthdr* h, const u_char* f) {
  State& st = *reinterpret_cast<State*>(user);
  const uint32_t cap = h->caplen;
  uint32_t off;
  uint16_t type;
  if (st.dlt == DLT_EN10MB) {
    if (cap < 14) return;
    off = 12;
    type = Be16(f + off);
    // One tag puts the type at offset 16 and the IP header at 18. If the capture cuts a tag short,
    // the type stays a tag type and the frame is dropped below.
    while ((type == 0x8100 || type == 0x88a8) && off + 6 <= cap) {
      off += 4;
      type = Be16(f + off);
    }
    off += 2;
  } else if (st.dlt == DLT_LINUX_SLL) {
    if (cap < 16) return;
    type = Be16(f + 14);
    off = 16;
  } else {  // DLT_NULL: host-order family
    if (cap < 4) return;
    uint32_t fam;
    std::memcpy(&fam, f, 4);
    type = fam == 2 ? 0x0800 : 0x86DD;
    off = 4;
  }
  uint64_t src, dst;
  uint32_t ip_hdr, total;
  if (type == 0x0800) {
    if (cap < off + 20 || f[off + 9] != 6) return;
    ip_hdr = (f[off] & 0x0f) * 4u;
    total = Be16(f + off + 2);
    uint32_t s4, d4;
    std::memcpy(&s4, f + off + 12, 4);
    std::memcpy(&d4, f + off + 16, 4);
    src = static_cast<uint64_t>(s4) << 16;
    dst = static_cast<uint64_t>(d4) << 16;
  } else if (type == 0x86DD) {
    // TCP must follow the fixed header directly; extension headers are not walked.
    if (cap < off + 40 || f[off + 6] != 6) return;
    ip_hdr = 40;
    total = 40u + Be16(f + off + 4);
    src = sniffer::Ipv6AddressHash48(f + off + 8) << 16;
    dst = sniffer::Ipv6AddressHash48(f + off + 24) << 16;
  } else {
    return;
  }
  const u_char* tcp = f + off + ip_hdr;
  if (cap < off + ip_hdr + 20) return;
  const uint32_t tcp_hdr = (tcp[12] >> 4) * 4u;
  // Keeps the unsigned subtraction below from wrapping.
  if (total < ip_hdr + tcp_hdr) return;
  // Taken from the IP length, not the captured length, so padding does not count: a bare ACK
  // padded to 60 Ethernet bytes has total 40 and gives 0.
  const uint32_t len = total - ip_hdr - tcp_hdr;
  const uint8_t flags = tcp[13];
  const bool fin = flags & 0x01, syn = flags & 0x02, rst = flags & 0x04, ack = flags & 0x10;
  src |= Be16(tcp);
  dst |= Be16(tcp + 2);

  Counts& c = *st.c;
  c.frames++;
  const bool req = st.IsServer(dst);
  // The client end is the key in both directions, so requests and responses meet in one entry.
  const uint64_t key = req ? src : dst;
  (req ? c.bytes_to_server : c.bytes_from_server) += len + ip_hdr + tcp_hdr;
  Table& t = st.table;
  const uint32_t i = t.Find(key);
  // The first FIN or RST from either side drops the entry, so a FIN that answers it counts as
  // untracked.
  if (fin || rst) {
    if (i == kNone) {
      c.packets_untracked++;
      return;
    }
    c.packets_tracked++;
    t.Erase(i);
    (fin ? c.closed_fin : c.closed_rst)++;
    return;
  }
  if (i != kNone) {
    c.packets_tracked++;
    // A bare ACK renews the LRU position only while the last payload went to the server; after a
    // response it leaves the connection to age.
    if (len == 0 && !syn) {
      if (t.LastRequest(i)) t.Touch(i);
      return;
    }
    t.Touch(i);
    if (len > 0) t.LastRequest(i) = req;
    return;
  }
  // A SYN from either side or payload to the server opens an entry. A SYN-ACK does too, but counts
  // under opened_no_syn.
  if (!(syn || (req && len > 0))) {
    c.packets_untracked++;
    return;
  }
  c.packets_opening++;
  // Evicting before Insert keeps the table at most half full.
  if (t.Full()) {
    t.Erase(t.Front());
    c.evicted++;
  }
  const uint32_t n = t.Insert(key);
  t.LastRequest(n) = req && len > 0;
  (req && syn && !ack && len == 0 ? c.opened_syn : c.opened_no_syn)++;
  if (t.size() > c.max_open) c.max_open = t.size();
}

}  // namespace

bool Track(const std::string& path, const std::string& filter, const std::vector<Server>& servers,
           uint32_t max_conn, Counts* out, std::string* error) {
  char err[PCAP_ERRBUF_SIZE] = {};
  // Read the way the agent reads a capture file, so that the two differ in
  // their own work only.
  std::unique_ptr<char[]> buffer(new char[capture::kFileReadBuffer]);
  pcap_t* p = capture::OpenCaptureFile(path, buffer.get(), err);
  if (p == nullptr) {
    *error = err;
    return false;
  }
  const int dlt = pcap_datalink(p);
  if (dlt != DLT_EN10MB && dlt != DLT_LINUX_SLL && dlt != DLT_NULL) {
    *error = "link type " + std::to_string(dlt) + " is not decoded";
    pcap_close(p);
    return false;
  }
  bpf_program prog;
  if (pcap_compile(p, &prog, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0 ||
      pcap_setfilter(p, &prog) != 0) {
    *error = std::string("filter: ") + pcap_geterr(p);
    pcap_close(p);
    return false;
  }
  // The handle keeps its own copy of the filter, so the program can go before the loop.
  pcap_freecode(&prog);
  *out = Counts{};
  State st{Table(max_conn == 0 ? 1 : max_conn), {}, out, dlt};
  for (const Server& s : servers)
    st.servers.push_back(sniffer::KeyFromBytes(s.addr, s.len, s.port));
  const int rc = pcap_loop(p, 0, OnFrame, reinterpret_cast<u_char*>(&st));
  // A read error midway leaves the counts so far in *out, with open_at_end still 0.
  if (rc == -1) {
    *error = pcap_geterr(p);
    pcap_close(p);
    return false;
  }
  pcap_close(p);
  out->open_at_end = st.table.size();
  return true;
}

}  // namespace agent::mintrack
