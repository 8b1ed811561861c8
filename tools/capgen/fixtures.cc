/*
 * Builds matched pairs of a capture file and a text list of the decode status expected for each
 * frame. WriteFixtures runs the well-formed set first, then the malformed set; in both, one block
 * per capture opens an Out, pushes frames through Out::Add and closes the two files when the Out
 * leaves scope. Good traffic comes from Conversation and OddFlags, while many bad frames start
 * from Valid and are then cut, patched at offsets taken from the Layout, or given false lengths.
 * Nothing is random or read from the clock, so a rerun yields the same frames.
 */
#include "capgen/fixtures.h"

#include <fstream>
#include <memory>
#include <string_view>

#include "capgen/frames.h"

namespace agent::capgen {

namespace {

// Fixed time base so that regenerated fixtures are byte-identical.
constexpr int64_t kT0 = 1700000000LL * 1000000;

// Frames and statuses must go through Add, because writing to w or expect directly would shift
// line N of the list away from frame N. The destructors close both files.
struct Out {
  std::unique_ptr<PcapWriter> w;
  std::ofstream expect;
  int64_t ts = kT0;

  void Add(const std::vector<uint8_t>& frame, std::string_view status, int64_t caplen = -1,
           int64_t wire = -1) {
    // The step comes before the write, so the first frame is stamped kT0 plus 1 ms and stamps
    // strictly increase within a file.
    ts += 1000;  // 1 ms apart
    w->Write(frame, ts, caplen, wire);
    expect << status << "\n";
  }
};

std::vector<uint8_t> Bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// The lengths add up to 4 + 2 + 10 + 1 + 3 = 20 bytes, already a multiple of 4, so BuildFrame adds
// no filler and the SYN header is 40 bytes long.
std::vector<uint8_t> SynOptions() {
  // MSS 1460, SACK permitted, time stamps, window scale 7.
  return {2, 4, 0x05, 0xb4, 4, 2, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0, 1, 3, 3, 7};
}

// One complete exchange: handshake, request, response in two segments,
// acknowledgements, then FIN from both sides (or an RST from the server).
void Conversation(Out& o, const LinkSpec& link, const Endpoint& client, const Endpoint& server,
                  uint32_t cisn, uint32_t sisn, bool reset) {
  const std::vector<uint8_t> req = Bytes(
      "POST /logs/_search HTTP/1.1\r\nHost: es\r\nContent-Type: application/json\r\n"
      "Content-Length: 27\r\n\r\n{\"query\":{\"match_all\":{}}}");
  const std::vector<uint8_t> resp1 =
      Bytes("HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 80\r\n\r\n");
  const std::vector<uint8_t> resp2 = Bytes(
      "{\"took\":3,\"timed_out\":false,\"hits\":{\"total\":{\"value\":0},\"hits\":[]}}       ");
  TcpSegment s;
  // Builds and writes one segment at once, so the payload span only has to stay valid during the
  // call. The caller advances c and sv itself, which lets a segment repeat the current numbers.
  auto send = [&](const Endpoint& from, const Endpoint& to, uint32_t seq, uint32_t ack,
                  uint16_t flags, std::span<const uint8_t> payload,
                  std::vector<uint8_t> opts = {}) {
    TcpSegment t;
    t.src = from;
    t.dst = to;
    t.seq = seq;
    t.ack = ack;
    t.flags = flags;
    t.options = std::move(opts);
    t.payload = payload;
    o.Add(BuildFrame(t, link), "ok");
  };
  uint32_t c = cisn, sv = sisn;
  send(client, server, c, 0, kSYN, {}, SynOptions());
  // A SYN uses up one sequence number although it carries no data, so cisn 1000 makes the request
  // start at 1001.
  c++;
  send(server, client, sv, c, kSYN | kACK, {}, SynOptions());
  sv++;
  send(client, server, c, sv, kACK, {});
  send(client, server, c, sv, kPSH | kACK, req);
  // Unsigned arithmetic wraps as TCP requires. With cisn 0xfffffff0 the 119-byte request starts at
  // 0xfffffff1 and the next client number is 104.
  c += static_cast<uint32_t>(req.size());
  send(server, client, sv, c, kACK, {});
  // The reset comes after the request was acknowledged and before any response byte, so this
  // variant is a request left without an answer.
  if (reset) {
    send(server, client, sv, c, kRST | kACK, {});
    return;
  }
  send(server, client, sv, c, kACK, resp1);
  sv += static_cast<uint32_t>(resp1.size());
  send(server, client, sv, c, kPSH | kACK, resp2);
  sv += static_cast<uint32_t>(resp2.size());
  send(client, server, c, sv, kACK, {});
  send(client, server, c, sv, kFIN | kACK, {});
  // A FIN also counts as one sequence number; the server's FIN must acknowledge c + 1, and the
  // last ACK must cover sv + 1 in the same way.
  c++;
  send(server, client, sv, c, kFIN | kACK, {});
  sv++;
  send(client, server, c, sv, kACK, {});
}

// Segments with unusual but valid features: every flag bit, urgent data.
void OddFlags(Out& o, const LinkSpec& link, const Endpoint& client, const Endpoint& server) {
  TcpSegment t;
  t.src = client;
  t.dst = server;
  t.seq = 0xfffffff0;  // about to wrap
  t.ack = 0x80000000;
  const std::vector<uint8_t> data = Bytes("urgent!");
  t.payload = data;
  // NS is the ninth flag bit (0x100), so this frame shows whether a decoder reads flags beyond the
  // usual byte; the combined value is 0x1F8.
  t.flags = kURG | kACK | kPSH | kECE | kCWR | kNS;
  o.Add(BuildFrame(t, link), "ok");
  // SYN with ECE and CWR is how a client asks for ECN. The payload is cleared next so that this
  // frame is a bare SYN.
  t.flags = kSYN | kECE | kCWR;
  t.payload = {};
  o.Add(BuildFrame(t, link), "ok");
}

bool Open(Out& o, const std::string& dir, const std::string& name, int dlt, std::string* error) {
  o.w = PcapWriter::Open(dir + "/" + name + ".pcap", dlt, error);
  if (o.w == nullptr) return false;
  o.expect.open(dir + "/" + name + ".expect");
  if (!o.expect) {
    *error = "cannot write " + dir + "/" + name + ".expect";
    return false;
  }
  return true;
}

const Endpoint kClient4 = Endpoint::V4("192.168.1.20", 50123);
const Endpoint kServer4 = Endpoint::V4("10.0.0.5", 9200);
const Endpoint kClient6 = Endpoint::V6("2001:db8::20", 50124);
const Endpoint kServer6 = Endpoint::V6("2001:db8::5", 9200);

bool WriteWellformed(const std::string& dir, std::string* error) {
  {
    // Each capture has its own block so that its Out is destroyed, and its files closed, before
    // the next one is opened.
    Out o;
    if (!Open(o, dir, "eth", 1, error)) return false;
    Conversation(o, LinkSpec{1, {}}, kClient4, kServer4, 1000, 5000, false);
    Conversation(o, LinkSpec{1, {}}, kClient6, kServer6, 2000, 6000, false);
    // Every conversation in this file has its own client address and port, so streams never share
    // a key even though the server repeats.
    Conversation(o, LinkSpec{1, {0x8100}}, Endpoint::V4("192.168.1.21", 40001), kServer4, 3000,
                 7000, true);
    Conversation(o, LinkSpec{1, {0x88A8, 0x8100}}, Endpoint::V6("2001:db8::21", 40002), kServer6,
                 4000, 8000, false);
    // Starting the client at 0xfffffff0 makes its sequence numbers wrap inside the request.
    Conversation(o, LinkSpec{1, {0x8100, 0x8100}}, Endpoint::V4("192.168.1.22", 40003), kServer4,
                 0xfffffff0, 0xffffff00, false);
    OddFlags(o, LinkSpec{1, {0x9100, 0x8100}}, Endpoint::V4("192.168.1.23", 40004), kServer4);
    // The mapped address still travels in an IPv6 header, since Endpoint::V6 sets the flag that
    // BuildFrame goes by.
    OddFlags(o, LinkSpec{1, {}}, Endpoint::V6("::ffff:192.168.1.24", 40005),
             Endpoint::V6("fe80::1:2", 9200));
  }
  {
    Out o;
    if (!Open(o, dir, "sll", 113, error)) return false;
    Conversation(o, LinkSpec{113, {}}, kClient4, kServer4, 1000, 5000, false);
    Conversation(o, LinkSpec{113, {}}, kClient6, kServer6, 2000, 6000, true);
    // Both ends have the same address here, so only the ports tell the two directions apart.
    Conversation(o, LinkSpec{113, {0x8100}}, Endpoint::V4("127.0.0.1", 40011),
                 Endpoint::V4("127.0.0.1", 9200), 3000, 7000, false);
    Conversation(o, LinkSpec{113, {0x88A8, 0x8100}}, Endpoint::V6("::1", 40012),
                 Endpoint::V6("::1", 9200), 4000, 8000, false);
    OddFlags(o, LinkSpec{113, {}}, kClient4, kServer4);
  }
  {
    Out o;
    if (!Open(o, dir, "null", 0, error)) return false;
    Conversation(o, LinkSpec{0, {}}, Endpoint::V4("127.0.0.1", 40021),
                 Endpoint::V4("127.0.0.1", 9200), 1000, 5000, false);
    // The family number also feeds the port and the initial sequence numbers, keeping the three
    // streams apart: 24 gives port 40024 and numbers 2024 and 6024. Only family 28 ends in a
    // reset.
    for (uint32_t fam : {24u, 28u, 30u}) {
      LinkSpec l{0, {}};
      l.null_v6_family = fam;
      Conversation(o, l, Endpoint::V6("::1", static_cast<uint16_t>(40000 + fam)),
                   Endpoint::V6("::1", 9200), 2000 + fam, 6000 + fam, fam == 28);
    }
    OddFlags(o, LinkSpec{0, {}}, kClient4, kServer4);
  }
  {
    // Raw IP: no link header, the IP version tells the family.
    Out o;
    if (!Open(o, dir, "raw", 12, error)) return false;
    Conversation(o, LinkSpec{12, {}}, kClient4, kServer4, 1000, 5000, false);
    Conversation(o, LinkSpec{12, {}}, kClient6, kServer6, 2000, 6000, true);
    OddFlags(o, LinkSpec{12, {}}, kClient4, kServer4);
  }
  {
    Out o;
    if (!Open(o, dir, "ipv4", 228, error)) return false;
    Conversation(o, LinkSpec{228, {}}, kClient4, kServer4, 1000, 5000, false);
  }
  {
    Out o;
    if (!Open(o, dir, "ipv6", 229, error)) return false;
    Conversation(o, LinkSpec{229, {}}, kClient6, kServer6, 2000, 6000, false);
  }
  return true;
}

// A valid request segment to mutate.
std::vector<uint8_t> Valid(const LinkSpec& link, bool v6, Layout* layout,
                           std::span<const uint8_t> payload) {
  // The addresses are chosen by v6 and the layout is overwritten on each call. Patch a frame
  // through l only until the next Valid call, because tags and IP version move the offsets.
  TcpSegment t;
  t.src = v6 ? kClient6 : kClient4;
  t.dst = v6 ? kServer6 : kServer4;
  t.seq = 77;
  t.ack = 88;
  t.flags = kPSH | kACK;
  t.payload = payload;
  return BuildFrame(t, link, layout);
}

bool WriteMalformed(const std::string& dir, std::string* error) {
  static const std::vector<uint8_t> kData = Bytes("GET /_cluster/health HTTP/1.1\r\n\r\n");
  Layout l;
  {
    Out o;
    if (!Open(o, dir, "malformed_eth", 1, error)) return false;
    const LinkSpec eth{1, {}};
    // This frame is 14 + 20 + 20 + 33 = 87 bytes, above the 60-byte minimum, so it has no padding.
    std::vector<uint8_t> f = Valid(eth, false, &l, kData);
    // Claims 87 captured bytes but only 83 on the wire, which cannot happen on plain Ethernet.
    o.Add(f, "long", static_cast<int64_t>(f.size()), static_cast<int64_t>(f.size()) - 4);
    // Keeps the 54 header bytes and 10 bytes of payload, so the headers are whole and only the
    // data is cut.
    o.Add(f, "short", 54 + 10, static_cast<int64_t>(f.size()));  // cut by the snap length

    std::vector<uint8_t> arp = f;
    // Bytes 12 and 13 follow the two 6-byte MAC addresses and hold the type, here changed to ARP.
    // The IPv4 bytes behind it stay, so the status must come from the type alone.
    arp[12] = 0x08, arp[13] = 0x06;
    o.Add(arp, "eth");
    std::vector<uint8_t> tagged_arp = Valid(LinkSpec{1, {0x8100}}, false, &l, kData);
    // One tag moves the inner type by 4 bytes, from offset 12 to 16.
    tagged_arp[16] = 0x08, tagged_arp[17] = 0x06;
    o.Add(tagged_arp, "eth");

    o.Add(BuildUdpFrame(kClient4, kServer4, kData, eth), "invip4");
    // Rebuilding f also refreshes l, which the tagged frame above had left pointing 4 bytes
    // further on.
    f = Valid(eth, false, &l, kData);
    f[l.ip] = 0x44;  // header length 16
    FixIPv4Checksum(&f, l.ip);
    o.Add(f, "invip4");
    f = Valid(eth, false, &l, kData);
    f[l.ip] = 0x55;  // version 5
    o.Add(f, "invip4");

    f = Valid(eth, false, &l, kData);
    // The upper four bits give the header length in 32-bit words, so 4 means 16 bytes, less than
    // the minimum of 20. The lower bits are kept.
    f[l.tcp + 12] = 0x40 | (f[l.tcp + 12] & 0x0f);  // TCP header length 16
    o.Add(f, "invtcp4");

    f = Valid(eth, false, &l, kData);
    // 30 bytes cannot hold the 20-byte IPv4 header and a 20-byte TCP header. The checksum is
    // redone so that the length is the only defect.
    f[l.ip + 2] = 0, f[l.ip + 3] = 30;  // total length below 40
    FixIPv4Checksum(&f, l.ip);
    o.Add(f, "inv4");

    // Too short for what the headers announce: refused as "short".
    f = Valid(eth, false, &l, kData);
    f[l.ip + 2] = 0x05, f[l.ip + 3] = 0xdc;  // claims 1500 bytes
    FixIPv4Checksum(&f, l.ip);
    o.Add(f, "short");
    f = Valid(eth, false, &l, {});
    f.resize(60);
    // The TCP header starts at 34 and claims to end at 94, past the 60 bytes present.
    f[l.tcp + 12] = 0xf0 | (f[l.tcp + 12] & 0x0f);  // 60-byte TCP header in a 60-byte frame
    o.Add(f, "short");
    o.Add(std::vector<uint8_t>(f.begin(), f.begin() + 10), "short");       // no room for the type
    o.Add(std::vector<uint8_t>(f.begin(), f.begin() + 14 + 12), "short");  // IPv4 header cut

    o.Add(BuildUdpFrame(kClient6, kServer6, kData, eth), "invip6");
    f = Valid(eth, true, &l, kData);
    // Only the next-header byte changes; no extension header is inserted, so the TCP bytes stay
    // where they were.
    f[l.ip + 6] = 0;  // hop-by-hop options header first
    o.Add(f, "invip6");
    f = Valid(eth, true, &l, kData);
    f[l.tcp + 12] = 0x30 | (f[l.tcp + 12] & 0x0f);
    o.Add(f, "invtcp6");
    f = Valid(eth, true, &l, kData);
    // IPv6 has no header checksum, so the edited length needs no repair.
    f[l.ip + 4] = 0, f[l.ip + 5] = 10;  // payload length below the TCP header
    o.Add(f, "inv6");
    f = Valid(eth, true, &l, kData);
    f[l.ip + 4] = 0x10, f[l.ip + 5] = 0;  // claims 4096 bytes
    o.Add(f, "short");
    o.Add(std::vector<uint8_t>(f.begin(), f.begin() + 14 + 30), "short");  // IPv6 header cut

    // Decoding goes on after bad frames.
    o.Add(Valid(eth, false, &l, kData), "ok");
  }
  {
    Out o;
    if (!Open(o, dir, "malformed_sll", 113, error)) return false;
    const LinkSpec sll{113, {}};
    std::vector<uint8_t> f = Valid(sll, false, &l, kData);
    std::vector<uint8_t> arp = f;
    // The cooked header is 16 bytes long and keeps its type in the last two.
    arp[14] = 0x08, arp[15] = 0x06;
    o.Add(arp, "sll");
    // An unknown 4-byte field followed by an IP type is skipped like a tag.
    std::vector<uint8_t> odd = Valid(LinkSpec{113, {0x8100}}, false, &l, kData);
    odd[14] = 0x12, odd[15] = 0x34;
    o.Add(odd, "ok");
    o.Add(std::vector<uint8_t>(f.begin(), f.begin() + 15), "short");
    // The cooked-capture length quirk: captured = wire + 16 is accepted.
    o.Add(f, "ok", static_cast<int64_t>(f.size()), static_cast<int64_t>(f.size()) - 16);
    // One byte off the accepted difference: 89 captured against 74 on the wire is refused, while
    // 73 passes.
    o.Add(f, "long", static_cast<int64_t>(f.size()), static_cast<int64_t>(f.size()) - 15);
    o.Add(BuildUdpFrame(kClient4, kServer4, kData, sll), "invip4");
    o.Add(f, "ok");
  }
  {
    Out o;
    if (!Open(o, dir, "malformed_null", 0, error)) return false;
    LinkSpec null{0, {}};
    std::vector<uint8_t> f = Valid(null, false, &l, kData);
    null.null_v6_family = 23;  // another system's IPv6 family number
    // The spec is changed after f was built, and an IPv4 frame would not use this field anyway.
    o.Add(Valid(null, true, &l, kData), "bsd");
    std::vector<uint8_t> zero = f;
    zero[0] = zero[1] = zero[2] = zero[3] = 0;
    o.Add(zero, "bsd");
    o.Add(std::vector<uint8_t>(f.begin(), f.begin() + 3), "short");
    o.Add(BuildUdpFrame(kClient4, kServer4, kData, LinkSpec{0, {}}), "invip4");
    o.Add(f, "ok");
  }
  {
    Out o;
    if (!Open(o, dir, "unkdlt", 9, error)) return false;  // PPP, not decoded
    // No link header is written for type 9, so both frames are bare IP packets and the file's link
    // type has to decide the status.
    o.Add(Valid(LinkSpec{9, {}}, false, &l, kData), "unkdlt");
    o.Add(Valid(LinkSpec{9, {}}, true, &l, kData), "unkdlt");
  }
  return true;
}

}  // namespace

// Maintained by hand: each name and link type must match an Open call above, so a new fixture
// needs both.
std::vector<FixtureInfo> FixtureList() {
  return {{"eth", 1, true},
          {"sll", 113, true},
          {"null", 0, true},
          {"malformed_eth", 1, false},
          {"malformed_sll", 113, false},
          {"malformed_null", 0, false},
          {"raw", 12, true},
          {"ipv4", 228, true},
          {"ipv6", 229, true},
          {"unkdlt", 9, false}};
}

// Stops at the first failure, leaving the files written so far in dir.
bool WriteFixtures(const std::string& dir, std::string* error) {
  return WriteWellformed(dir, error) && WriteMalformed(dir, error);
}

}  // namespace agent::capgen
