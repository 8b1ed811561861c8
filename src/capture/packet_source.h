// TcpPacketGenerator: the packet source a sniffer holds, so that it never
// talks to libpcap directly; LibpcapTcpPacketGenerator forwards every call to
// a Pcap it owns. Thread-safety is that of Pcap.
#pragma once

#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "capture/pcap_handle.h"

namespace agent::capture {

class TcpPacketGenerator {
 public:
  virtual ~TcpPacketGenerator() = default;
  virtual void BreakLoop() = 0;
  virtual void Close() = 0;
  virtual int Datalink() = 0;
  // The next decodable packet (read time-outs and undecodable frames are
  // skipped); the EOF error at the end of the capture or on a read error.
  virtual absl::StatusOr<std::unique_ptr<TcpPacket>> GetPacket() = 0;
  virtual absl::StatusOr<Stat> GetStats() = 0;
  virtual void LoopWithCallback(int count, Pcap::OwnedConsumer consumer) = 0;
  virtual void LoopWithCallbackAllocless(int count, Pcap::Consumer consumer) = 0;
  virtual absl::StatusOr<int> Setfilter(const std::string& filter) = 0;
};

class LibpcapTcpPacketGenerator final : public TcpPacketGenerator {
 public:
  explicit LibpcapTcpPacketGenerator(std::unique_ptr<Pcap> pcap) : pcap_(std::move(pcap)) {}

  void BreakLoop() override { pcap_->BreakLoop(); }
  void Close() override { pcap_->Close(); }
  int Datalink() override { return pcap_->Datalink(); }
  absl::StatusOr<std::unique_ptr<TcpPacket>> GetPacket() override;
  absl::StatusOr<Stat> GetStats() override { return pcap_->Getstats(); }
  void LoopWithCallback(int count, Pcap::OwnedConsumer consumer) override {
    pcap_->LoopWithCallback(count, std::move(consumer));
  }
  void LoopWithCallbackAllocless(int count, Pcap::Consumer consumer) override {
    pcap_->LoopWithCallbackAllocless(count, std::move(consumer));
  }
  absl::StatusOr<int> Setfilter(const std::string& filter) override {
    return pcap_->Setfilter(filter);
  }
  Pcap& pcap() { return *pcap_; }

 private:
  std::unique_ptr<Pcap> pcap_;
};

}  // namespace agent::capture
