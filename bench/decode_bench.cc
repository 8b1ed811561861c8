// Frame decoding cost in ns per frame, with two baselines measured in the
// same run:
//  - a bare field extraction at fixed Ethernet/IPv4 offsets, without any
//    checks (what decoding costs at the very least), over the same frames;
//  - a bare libpcap loop with an empty callback over a capture file, against
//    the capture handle's allocation-free loop (read + decode) over it.
// The ratios are printed after the table.

#include <benchmark/benchmark.h>
#include <pcap.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "capgen/frames.h"
#include "capgen/synth.h"
#include "capture/decode.h"
#include "capture/pcap_handle.h"
#include "items_reporter.h"

namespace {

using agent::capture::FrameHeader;
using agent::capture::NewPacketAllocless;
using agent::capture::PktDecodeStatus;
using agent::capture::TcpPacket;
namespace capgen = agent::capgen;

struct Frames {
  std::vector<std::vector<uint8_t>> data;
  std::vector<FrameHeader> hdr;
};

// Realistic frames: read back from a synthetic Elasticsearch capture.
const std::string& SynthFile() {
  static const std::string path = [] {
    std::string p = "/tmp/decode_bench_" + std::to_string(getpid()) + ".pcap";
    capgen::SynthOptions o;
    o.out = p;
    o.packets = 200000;
    o.connections = 2000;
    o.concurrent = 100;
    o.ipv6_share = 0.1;
    capgen::SynthStats st;
    std::string err;
    if (!capgen::WriteSynthetic(o, &st, &err)) std::fprintf(stderr, "capgen: %s\n", err.c_str());
    std::atexit([] { unlink(SynthFile().c_str()); });
    return p;
  }();
  return path;
}

const Frames& SynthFrames() {
  static const Frames f = [] {
    Frames fr;
    char err[PCAP_ERRBUF_SIZE];
    pcap_t* h = pcap_open_offline(SynthFile().c_str(), err);
    pcap_pkthdr* ph;
    const u_char* d;
    while (pcap_next_ex(h, &ph, &d) == 1) {
      fr.data.emplace_back(d, d + ph->caplen);
      fr.hdr.push_back(FrameHeader{ph->ts.tv_sec, ph->ts.tv_usec, ph->caplen, ph->len});
    }
    pcap_close(h);
    return fr;
  }();
  return f;
}

Frames OneFrame(const capgen::LinkSpec& link, bool v6, size_t payload) {
  std::vector<uint8_t> body(payload, 'x');
  capgen::TcpSegment t;
  t.src =
      v6 ? capgen::Endpoint::V6("2001:db8::20", 50000) : capgen::Endpoint::V4("10.1.2.3", 50000);
  t.dst = v6 ? capgen::Endpoint::V6("2001:db8::5", 9200) : capgen::Endpoint::V4("10.0.0.5", 9200);
  t.flags = capgen::kACK | capgen::kPSH;
  t.payload = body;
  Frames f;
  f.data.push_back(capgen::BuildFrame(t, link));
  const uint32_t n = static_cast<uint32_t>(f.data[0].size());
  f.hdr.push_back(FrameHeader{1700000000, 0, n, n});
  return f;
}

void RunDecode(benchmark::State& state, const Frames& f, int dlt) {
  TcpPacket p;
  size_t i = 0, ok = 0;
  for (auto _ : state) {
    ok += NewPacketAllocless(f.hdr[i], f.data[i].data(), dlt, &p) == PktDecodeStatus::kOk;
    benchmark::DoNotOptimize(p);
    if (++i == f.data.size()) i = 0;
  }
  if (ok != static_cast<size_t>(state.iterations())) state.SkipWithError("frames refused");
  state.SetItemsProcessed(state.iterations());
}

void BM_Decode_Synthetic(benchmark::State& s) { RunDecode(s, SynthFrames(), 1); }
void BM_Decode_EthV4(benchmark::State& s) {
  static const Frames f = OneFrame(capgen::LinkSpec{1}, false, 300);
  RunDecode(s, f, 1);
}
void BM_Decode_EthV6(benchmark::State& s) {
  static const Frames f = OneFrame(capgen::LinkSpec{1}, true, 300);
  RunDecode(s, f, 1);
}
void BM_Decode_EthQinQ(benchmark::State& s) {
  static const Frames f = OneFrame(capgen::LinkSpec{1, {0x88A8, 0x8100}}, false, 300);
  RunDecode(s, f, 1);
}
void BM_Decode_Sll(benchmark::State& s) {
  static const Frames f = OneFrame(capgen::LinkSpec{113}, false, 300);
  RunDecode(s, f, 113);
}
void BM_Decode_Null(benchmark::State& s) {
  static const Frames f = OneFrame(capgen::LinkSpec{0}, true, 300);
  RunDecode(s, f, 0);
}

// Baseline: the fields at fixed offsets, no checks (Ethernet + IPv4 only;
// IPv6 frames of the mix are read as if they were IPv4, which costs the same).
void BM_Baseline_FixedOffsets(benchmark::State& state) {
  const Frames& f = SynthFrames();
  TcpPacket p;
  size_t i = 0;
  for (auto _ : state) {
    const uint8_t* d = f.data[i].data();
    std::memcpy(&p.SrcAddr0, d + 26, 4);
    std::memcpy(&p.DstAddr0, d + 30, 4);
    p.Source = static_cast<uint16_t>(d[34] << 8 | d[35]);
    p.Dest = static_cast<uint16_t>(d[36] << 8 | d[37]);
    p.Seq = __builtin_bswap32(*reinterpret_cast<const uint32_t*>(d + 38));
    p.AckSeq = __builtin_bswap32(*reinterpret_cast<const uint32_t*>(d + 42));
    p.Flags = static_cast<uint16_t>((d[46] << 8 | d[47]) & 0x1FF);
    p.Payload = std::span<const uint8_t>(d + 54, f.data[i].size() - 54);
    benchmark::DoNotOptimize(p);
    if (++i == f.data.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

// Whole-file loops: items are frames, so time per item is ns per frame.
void BM_Baseline_BareLibpcapLoop(benchmark::State& state) {
  const std::string& path = SynthFile();
  int64_t frames = 0;
  for (auto _ : state) {
    char err[PCAP_ERRBUF_SIZE];
    pcap_t* h = pcap_open_offline(path.c_str(), err);
    pcap_loop(
        h, 0,
        [](u_char* u, const pcap_pkthdr*, const u_char*) { ++*reinterpret_cast<int64_t*>(u); },
        reinterpret_cast<u_char*>(&frames));
    pcap_close(h);
  }
  state.SetItemsProcessed(frames);
}

void BM_CaptureHandleLoop(benchmark::State& state) {
  const std::string& path = SynthFile();
  int64_t frames = 0;
  for (auto _ : state) {
    auto h = agent::capture::Pcap::OpenOffline(path);
    (*h)->LoopWithCallbackAllocless(0, [&](TcpPacket* p) {
      benchmark::DoNotOptimize(p->Seq);
      ++frames;
      return false;
    });
  }
  state.SetItemsProcessed(frames);
}

BENCHMARK(BM_Baseline_FixedOffsets);
BENCHMARK(BM_Decode_Synthetic);
BENCHMARK(BM_Decode_EthV4);
BENCHMARK(BM_Decode_EthV6);
BENCHMARK(BM_Decode_EthQinQ);
BENCHMARK(BM_Decode_Sll);
BENCHMARK(BM_Decode_Null);
BENCHMARK(BM_Baseline_BareLibpcapLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CaptureHandleLoop)->Unit(benchmark::kMillisecond);

// Prints the decoding and loop ratios once the table is done.
class RatioReporter : public agent::bench::ItemsReporter {
 public:
  void Ratios() const {
    const double base = NsPerItem("BM_Baseline_FixedOffsets");
    const double dec = NsPerItem("BM_Decode_Synthetic");
    const double bare = NsPerItem("BM_Baseline_BareLibpcapLoop");
    const double loop = NsPerItem("BM_CaptureHandleLoop");
    if (base > 0 && dec > 0) {
      std::printf("decode: %.2f ns/frame, fixed-offset baseline %.2f ns/frame, ratio %.2f\n", dec,
                  base, dec / base);
    }
    if (bare > 0 && loop > 0) {
      std::printf(
          "file loop: %.2f ns/frame with decoding, bare libpcap %.2f ns/frame, ratio %.2f\n", loop,
          bare, loop / bare);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Ratios();
  benchmark::Shutdown();
  return 0;
}
