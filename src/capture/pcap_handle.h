// Pcap: the agent's one door to libpcap (live devices and capture files).
//
// A handle is opened, configured and filtered on one thread, then runs its
// capture loop on the calling thread, decoding every frame into one reused
// TcpPacket (no allocation per frame) and counting frames and decode
// failures per status. Thread-safety: BreakLoop, Getstats and Close may be
// called from any thread at any time (they share one lock); the counters are
// atomics. Everything else belongs to the owning thread, and Close must not
// race a running loop (break it first).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "capture/decode.h"
#include "capture/packet.h"
#include "capture/stat.h"
#include "core/mutex.h"

struct pcap;         // libpcap's handle (pcap_t)
struct pcap_pkthdr;  // libpcap's per-frame header

namespace agent::capture {

class Pcap {
 public:
  // Returns true to ask the loop to stop.
  using Consumer = std::function<bool(TcpPacket*)>;
  using OwnedConsumer = std::function<bool(std::unique_ptr<TcpPacket>)>;

  // A created, not yet activated live handle on `device` (libpcap's name).
  static absl::StatusOr<std::unique_ptr<Pcap>> Create(const std::string& device);
  // A handle reading a capture file.
  static absl::StatusOr<std::unique_ptr<Pcap>> OpenOffline(const std::string& path);

  ~Pcap();
  Pcap(const Pcap&) = delete;
  Pcap& operator=(const Pcap&) = delete;

  // Setters for a created handle. Status failures read "(errnum=N)".
  absl::Status SetBufferSize(int bytes);  // negative: "negative buffer size"
  absl::Status SetSnaplen(int n);
  absl::Status SetPromisc(int flag);
  absl::Status SetTimeout(int ms);
  // Any non-zero libpcap status, warnings included, is an error.
  absl::Status Activate();

  // Compiles (optimised, no netmask) and installs the filter; returns the
  // program's instruction count and appends the text to Filters().
  absl::StatusOr<int> Setfilter(const std::string& filter);

  // The production loop: runs until `count` frames (0 or less: no limit),
  // BreakLoop, end of file or a capture error. Per frame the reused record
  // is decoded and, when it decodes, given to the consumer. An exception
  // thrown by the consumer ends the loop and is rethrown here.
  void LoopWithCallbackAllocless(int count, Consumer consumer);
  // The same loop, calling after_batch after every read: once libpcap has
  // handed over what it had ready (all of a live capture's ring, also after
  // a read time-out with nothing), at most kBatch frames, the last read
  // included. Lets a consumer deliver per-frame results in batches without
  // holding them past the read that produced them. The consumer (any
  // callable taking TcpPacket* and returning bool) is called directly from
  // libpcap's per-frame callback, not through a std::function.
  template <class F>
  void LoopWithCallbackAllocless(int count, F consumer, std::function<void()> after_batch) {
    direct_consumer_ = &consumer;
    RunLoop(count, &Pcap::CallbackDirect<F>, &after_batch);
  }
  static constexpr int kBatch = 4096;
  // The same loop with a new, saved record per frame; every failure counts
  // under "unknown".
  void LoopWithCallback(int count, OwnedConsumer consumer);
  // One pcap_next_ex: (packet, 1) on a decoded frame, (null, 0) on a time-out
  // or an undecodable frame, (null, libpcap's code) otherwise.
  std::pair<std::unique_ptr<TcpPacket>, int> NextEx2();

  // Why the last loop ended: OK at the end of a file, after BreakLoop, a
  // consumer's stop or `count` frames; libpcap's error otherwise (a capture
  // file that ends inside a record, a device that went away).
  const absl::Status& LoopStatus() const { return loop_status_; }

  // Ends the running (or the next) loop. Callable from any thread, the
  // consumer included; a closed handle ignores it.
  void BreakLoop();
  int Datalink();
  absl::Status GetErr();
  // Releases libpcap's handle once; later calls do nothing.
  void Close();
  bool IsOpen();

  // For a capture file (where libpcap has no counters) Received is the
  // number of frames read and the drop counts are 0.
  absl::StatusOr<Stat> Getstats();

  const std::string& FileName() const { return file_name_; }
  const std::string& Device() const { return device_; }
  const std::vector<std::string>& Filters() const { return filters_; }
  int Snaplen() const { return snaplen_; }
  int Promisc() const { return promisc_; }
  int Timeout() const { return timeout_; }
  uint32_t PacketCount() const { return pkt_cnt_.load(std::memory_order_relaxed); }
  uint32_t DecodeErrors(PktDecodeStatus s) const {
    return pkt_err_[static_cast<int>(s)].load(std::memory_order_relaxed);
  }

 private:
  Pcap() = default;
  static void CallbackAllocating(unsigned char* user, const struct pcap_pkthdr* h,
                                 const unsigned char* bytes);
  template <class F>
  static void CallbackDirect(unsigned char* user, const struct pcap_pkthdr* h,
                             const unsigned char* bytes) {
    Pcap* self = reinterpret_cast<Pcap*>(user);
    if (!self->DecodeFrame(h, bytes)) return;
    // Exceptions must not cross libpcap's C frames: stash and rethrow later.
    try {
      if ((*static_cast<F*>(self->direct_consumer_))(&self->packet_)) self->StopLoop();
    } catch (...) {
      self->StopLoop(std::current_exception());
    }
  }
  // Counts the frame and decodes it into packet_; false (the failure
  // counted) when it does not decode.
  bool DecodeFrame(const struct pcap_pkthdr* h, const unsigned char* bytes);
  // Asks libpcap to end the running loop, with the consumer's exception if any.
  void StopLoop(std::exception_ptr error = nullptr);
  void RunLoop(int count,
               void (*cb)(unsigned char*, const struct pcap_pkthdr*, const unsigned char*),
               const std::function<void()>* after_batch = nullptr);
  // Only the thread running the loop counts (readers load): a plain store
  // instead of a locked add on every frame.
  void CountPacket() {
    pkt_cnt_.store(pkt_cnt_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  void Count(PktDecodeStatus s) {
    pkt_err_[static_cast<int>(s)].fetch_add(1, std::memory_order_relaxed);
  }

  std::string file_name_;
  std::string device_;
  std::vector<std::string> filters_;
  pcap* cptr_ = nullptr;
  std::unique_ptr<char[]> file_buffer_;  // a capture file's stdio buffer; outlives its stream
  core::Mutex m_;                        // held around closing, breaking and statistics
  TcpPacket packet_;                     // the record reused for every frame
  int datalink_type_ = -1;
  int snaplen_ = 0, promisc_ = 0, timeout_ = 0;
  std::atomic<uint32_t> pkt_cnt_{0};
  std::array<std::atomic<uint32_t>, kPktDecodeStatusCount> pkt_err_{};
  Consumer consumer_;
  void* direct_consumer_ = nullptr;  // the running loop's consumer, an F of CallbackDirect<F>
  OwnedConsumer owned_consumer_;
  std::exception_ptr loop_error_;
  absl::Status loop_status_;  // owning thread only
};

// "link type 1 (EN10MB, Ethernet)": the number with libpcap's name and
// description when it knows them.
std::string LinkTypeName(int link_type);

// Compiles a filter for a link type without any device (a dead handle);
// returns the instruction count or libpcap's error text.
absl::StatusOr<int> CompileFilter(int link_type, const std::string& filter);

// One capture device as enumerated.
struct Interface {
  static constexpr uint32_t kFlagUp = 1;
  static constexpr uint32_t kFlagBroadcast = 2;
  static constexpr uint32_t kFlagLoopback = 4;

  std::string Name;
  std::string Description;
  // A marker, never the real address: 02:00:4c:4f:4f:50 for loopback,
  // ff:ff:ff:ff:ff:ff otherwise.
  std::vector<uint8_t> HardwareAddr;
  // IPv4 (4 bytes) and IPv6 (16 bytes) addresses in libpcap's order.
  std::vector<std::vector<uint8_t>> Addresses;
  uint32_t Flags = 0;

  bool IsLoopback() const { return (Flags & kFlagLoopback) != 0; }
  // Flag names joined by "|" ("up|loopback").
  std::string FlagNames() const;
};

// Every libpcap device with at least one IPv4/IPv6 address, in libpcap's
// order. Serialised process-wide.
absl::StatusOr<std::vector<Interface>> FindAllDevs();
// The device named `name`, or the EOF error.
absl::StatusOr<Interface> FindOneDev(const std::string& name);

// The libpcap in use, as it names itself ("libpcap version 1.10.3 ...").
std::string LibraryVersion();

}  // namespace agent::capture
