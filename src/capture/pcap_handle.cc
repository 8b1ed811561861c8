/*
 * Wraps one libpcap handle: opens a live device or a capture file, configures and filters it, and
 * runs the read loop that turns frames into TcpPacket records. A live handle goes through Create,
 * the setters, Activate, Setfilter and then a loop; OpenOffline returns one that is ready to
 * filter and read. libpcap calls a static callback with the Pcap as its user pointer; the callback
 * counts the frame, decodes it and calls the consumer, whose stop request or exception travels
 * through StopLoop back to RunLoop. The free functions enumerate devices and compile filters
 * without a handle.
 */
#include "capture/pcap_handle.h"

#include <netinet/in.h>
#include <pcap.h>
#include <stdio_ext.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "capture/eof.h"
#include "capture/file_stream.h"
#include "core/format.h"
#include "core/mutex.h"

namespace agent::capture {

namespace {

// "%s(errnum=%d)" for libpcap status codes. The text is libpcap's own
// description of the failure, so that "(errnum=-8)" does not stand alone.
absl::Status StatusError(int code, const char* detail = nullptr) {
  std::string text = (detail != nullptr && detail[0] != '\0') ? detail : pcap_statustostr(code);
  return absl::InternalError(core::Sprintf("%s(errnum=%d)", text, code));
}

// caplen is the number of bytes actually present and len the length on the wire; a short snapshot
// length makes caplen the smaller of the two.
FrameHeader ToFrameHeader(const pcap_pkthdr* h) {
  FrameHeader f;
  f.ts_sec = h->ts.tv_sec;
  f.ts_usec = h->ts.tv_usec;
  f.caplen = h->caplen;
  f.len = h->len;
  return f;
}

// Serialises pcap_findalldevs, which is not safe to call from several threads.
core::Mutex& DevsMutex() {
  // Allocated once and never deleted, so the lock stays usable for a thread that still enumerates
  // devices while static objects are destroyed at exit.
  static core::Mutex* m = new core::Mutex();
  return *m;
}

}  // namespace

absl::StatusOr<std::unique_ptr<Pcap>> Pcap::Create(const std::string& device) {
  // Linux devices are used by their libpcap names as given.
  std::unique_ptr<Pcap> p(new Pcap());
  // file_name_ stays empty on a live handle; Getstats relies on that to tell a device from a file.
  p->device_ = device;
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  p->cptr_ = pcap_create(device.c_str(), errbuf);
  if (p->cptr_ == nullptr) return absl::UnavailableError(errbuf);
  return p;
}

absl::StatusOr<std::unique_ptr<Pcap>> Pcap::OpenOffline(const std::string& path) {
  std::unique_ptr<Pcap> p(new Pcap());
  p->file_name_ = path;
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  if (path == "-") {
    p->cptr_ = pcap_open_offline(path.c_str(), errbuf);  // standard input
    if (p->cptr_ == nullptr) return absl::NotFoundError(errbuf);
    // Turns off stdio's own locking on the stream, which is sound only while one thread at a time
    // reads it.
    if (FILE* f = pcap_file(p->cptr_); f != nullptr) __fsetlocking(f, FSETLOCKING_BYCALLER);
  } else {
    // The buffer has to exist before the stream is opened on it. If opening fails, p goes out of
    // scope and frees it.
    p->file_buffer_.reset(new char[kFileReadBuffer]);
    p->cptr_ = OpenCaptureFile(path, p->file_buffer_.get(), errbuf);
    if (p->cptr_ == nullptr) return absl::NotFoundError(errbuf);
  }
  // A capture file states its snapshot length and link type in its header, so both are known here
  // and Activate is not needed.
  p->snaplen_ = pcap_snapshot(p->cptr_);
  p->datalink_type_ = pcap_datalink(p->cptr_);
  if (p->datalink_type_ < 0) {
    int dlt = p->datalink_type_;
    p->Close();
    return absl::InvalidArgumentError(core::Sprintf("invalid DLT %d", dlt));
  }
  return p;
}

// The destructor body runs before the members are destroyed, so the stream is closed while
// file_buffer_ still exists.
Pcap::~Pcap() { Close(); }

// libpcap accepts this and the other settings only before activation; on an active handle it
// returns an error code, which comes back as a status.
absl::Status Pcap::SetBufferSize(int bytes) {
  if (bytes < 0) return absl::InvalidArgumentError("negative buffer size");
  int rc = pcap_set_buffer_size(cptr_, bytes);
  if (rc < 0) return StatusError(rc);
  return absl::OkStatus();
}

absl::Status Pcap::SetSnaplen(int n) {
  int rc = pcap_set_snaplen(cptr_, n);
  if (rc != 0) return StatusError(rc);
  // Cached only after libpcap has accepted the value, so Snaplen() does not report a refused
  // setting. Promisc and timeout follow the same rule.
  snaplen_ = n;
  return absl::OkStatus();
}

absl::Status Pcap::SetPromisc(int flag) {
  int rc = pcap_set_promisc(cptr_, flag);
  if (rc != 0) return StatusError(rc);
  promisc_ = flag;
  return absl::OkStatus();
}

absl::Status Pcap::SetTimeout(int ms) {
  int rc = pcap_set_timeout(cptr_, ms);
  if (rc != 0) return StatusError(rc);
  timeout_ = ms;
  return absl::OkStatus();
}

absl::Status Pcap::Activate() {
  // A positive code is a warning: libpcap has activated the device, yet the caller gets an error
  // and datalink_type_ is not filled in.
  int rc = pcap_activate(cptr_);
  // Activation failures and warnings leave their details in libpcap's error text.
  if (rc != 0) return StatusError(rc, pcap_geterr(cptr_));
  // The link type is settled only by activation. DecodeFrame uses this cached value for every
  // frame, so it has to be in place before a loop starts.
  datalink_type_ = pcap_datalink(cptr_);
  if (datalink_type_ < 0) {
    return absl::InvalidArgumentError(core::Sprintf("invalid DLT %d", datalink_type_));
  }
  return absl::OkStatus();
}

absl::StatusOr<int> Pcap::Setfilter(const std::string& filter) {
  bpf_program prog{};
  if (pcap_compile(cptr_, &prog, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) == -1) {
    return GetErr();
  }
  if (pcap_setfilter(cptr_, &prog) == -1) {
    // Once compiled, the program is owned here and must be freed on the failure path as well as
    // after a successful install.
    pcap_freecode(&prog);
    return GetErr();
  }
  filters_.push_back(filter);
  // Read before pcap_freecode, which resets the length to 0.
  int n = static_cast<int>(prog.bf_len);
  pcap_freecode(&prog);
  return n;
}

// The frame is counted before decoding, so Captured includes failures: ten frames of which three
// do not decode give Captured 10 and three decode errors. A success overwrites packet_, and with
// it the record the consumer saw last.
bool Pcap::DecodeFrame(const pcap_pkthdr* h, const unsigned char* bytes) {
  CountPacket();
  PktDecodeStatus s = NewPacketAllocless(ToFrameHeader(h), bytes, datalink_type_, &packet_);
  if (s == PktDecodeStatus::kOk) return true;
  Count(s);
  return false;
}

// Runs inside a libpcap callback, so it only stores the exception and sets the break flag; RunLoop
// rethrows once libpcap has returned. A null error is a plain stop.
void Pcap::StopLoop(std::exception_ptr error) {
  if (error) loop_error_ = std::move(error);
  pcap_breakloop(cptr_);
}

void Pcap::CallbackAllocating(unsigned char* user, const pcap_pkthdr* h,
                              const unsigned char* bytes) {
  Pcap* self = reinterpret_cast<Pcap*>(user);
  self->CountPacket();
  try {
    // Decoding sits inside the try as well, because this path allocates and no exception may
    // unwind through libpcap's C frames.
    std::unique_ptr<TcpPacket> p = NewPacket2(ToFrameHeader(h), bytes, self->datalink_type_);
    if (p == nullptr) {
      self->Count(PktDecodeStatus::kUnknown);
      return;
    }
    if (self->owned_consumer_(std::move(p))) self->StopLoop();
  } catch (...) {
    self->StopLoop(std::current_exception());
  }
}

// Without a hook pcap_loop does all the reading; with one, pcap_dispatch is called batch by batch.
// Either way libpcap's error ends up in loop_status_ and a consumer's exception leaves from the
// end of this method.
void Pcap::RunLoop(int count, void (*cb)(unsigned char*, const pcap_pkthdr*, const unsigned char*),
                   const std::function<void()>* after_batch) {
  if (cptr_ == nullptr) return;
  loop_error_ = nullptr;
  loop_status_ = absl::OkStatus();
  auto* user = reinterpret_cast<unsigned char*>(this);
  if (after_batch == nullptr || !*after_batch) {
    // Only PCAP_ERROR is a failure. The code for a broken loop is ignored here, so a requested
    // stop leaves loop_status_ OK.
    if (pcap_loop(cptr_, count, cb, user) == PCAP_ERROR) {
      loop_status_ = absl::DataLossError(pcap_geterr(cptr_));
    }
  } else {
    // pcap_loop's own loop, with the hook between reads: a file ends at a
    // read of nothing, a live capture goes on after a time-out. A live read
    // returns once the ring is drained; the cap bounds it under a flood.
    const bool file = pcap_file(cptr_) != nullptr;
    // -1 stands for no limit. With count 5000 the first read asks for 4096 frames; if it gets them
    // all, 904 are left, the next read asks for 904, and the loop ends when left reaches 0.
    int left = count > 0 ? count : -1;
    for (;;) {
      const int want = left < 0 || left > kBatch ? kBatch : left;
      int n = pcap_dispatch(cptr_, want, cb, user);
      // The error text first: the hook may call into libpcap.
      if (n == PCAP_ERROR) loop_status_ = absl::DataLossError(pcap_geterr(cptr_));
      (*after_batch)();
      // A break in mid-batch may return the number of frames handled so far instead of a negative
      // code, so loop_error_ is tested too; otherwise the consumer would be called again after it
      // threw.
      if (n < 0 || loop_error_ || (file && n == 0)) break;
      if (left > 0 && (left -= n) <= 0) break;
    }
  }
  if (loop_error_) {
    // Moved out first, so the handle keeps no reference to the exception after the rethrow.
    std::exception_ptr e = std::move(loop_error_);
    loop_error_ = nullptr;
    std::rethrow_exception(e);
  }
}

void Pcap::LoopWithCallbackAllocless(int count, Consumer consumer) {
  consumer_ = std::move(consumer);
  // CallbackDirect casts this void pointer back to its own F, so the pointee and the template
  // argument below must be the same type. The member consumer_ keeps the callable alive for the
  // whole loop.
  direct_consumer_ = &consumer_;
  RunLoop(count, &Pcap::CallbackDirect<Consumer>);
}

void Pcap::LoopWithCallback(int count, OwnedConsumer consumer) {
  owned_consumer_ = std::move(consumer);
  RunLoop(count, &Pcap::CallbackAllocating);
}

std::pair<std::unique_ptr<TcpPacket>, int> Pcap::NextEx2() {
  if (cptr_ == nullptr) return {nullptr, PCAP_ERROR};
  pcap_pkthdr* h = nullptr;
  const unsigned char* data = nullptr;
  int rc = pcap_next_ex(cptr_, &h, &data);
  if (rc != 1) return {nullptr, rc};
  CountPacket();
  // Asks libpcap when neither OpenOffline nor Activate has cached a link type.
  if (datalink_type_ < 0) datalink_type_ = pcap_datalink(cptr_);
  std::unique_ptr<TcpPacket> p = NewPacket2(ToFrameHeader(h), data, datalink_type_);
  if (p == nullptr) {
    Count(PktDecodeStatus::kUnknown);
    // The same code as a time-out, so a caller simply asks again and does not take a bad frame for
    // the end of the capture.
    return {nullptr, 0};
  }
  return {std::move(p), 1};
}

void Pcap::BreakLoop() {
  // pcap_breakloop only sets a flag and wakes the poll; it is safe to call
  // from another thread or from the consumer. The lock keeps it away from
  // a concurrent Close.
  core::MutexLock lock(m_);
  if (cptr_ != nullptr) pcap_breakloop(cptr_);
}

int Pcap::Datalink() { return cptr_ == nullptr ? -1 : pcap_datalink(cptr_); }

absl::Status Pcap::GetErr() {
  if (cptr_ == nullptr) return absl::FailedPreconditionError("capture handle is closed");
  return absl::UnknownError(pcap_geterr(cptr_));
}

void Pcap::Close() {
  core::MutexLock lock(m_);
  // A null cptr_ marks the handle as closed, which makes a second Close harmless. Holding the lock
  // keeps BreakLoop and Getstats off a handle that is being freed.
  if (cptr_ != nullptr) {
    pcap_close(cptr_);
    cptr_ = nullptr;
    file_buffer_.reset();  // the stream that used it is closed
  }
}

bool Pcap::IsOpen() {
  core::MutexLock lock(m_);
  return cptr_ != nullptr;
}

absl::StatusOr<Stat> Pcap::Getstats() {
  Stat st;
  {
    // The lock covers only the use of cptr_; the counters below are atomics and are read after it
    // is released.
    core::MutexLock lock(m_);
    if (cptr_ == nullptr) return absl::FailedPreconditionError("capture handle is closed");
    if (file_name_.empty()) {
      pcap_stat ps{};
      if (pcap_stats(cptr_, &ps) == -1) return absl::UnknownError(pcap_geterr(cptr_));
      st.Received = ps.ps_recv;
      st.Dropped = ps.ps_drop;
      st.IfDropped = ps.ps_ifdrop;
    } else {
      // libpcap keeps no counters for files; everything read was received
      // and nothing can have been dropped.
      st.Received = pkt_cnt_.load(std::memory_order_relaxed);
    }
  }
  for (int s = 1; s < kPktDecodeStatusCount; s++) {
    uint32_t n = pkt_err_[s].load(std::memory_order_relaxed);
    if (n != 0) st.DecodeErr[std::string(PktDecodeStatusName(s))] = n;
  }
  // A second load, so while a file is being read Captured can come out higher than Received.
  st.Captured = pkt_cnt_.load(std::memory_order_relaxed);
  return st;
}

std::string LinkTypeName(int link_type) {
  const char* name = pcap_datalink_val_to_name(link_type);
  const char* desc = pcap_datalink_val_to_description(link_type);
  // libpcap returns null for a number it does not know, and a null must not reach a %s.
  if (name == nullptr) return core::Sprintf("link type %d", link_type);
  if (desc == nullptr) return core::Sprintf("link type %d (%s)", link_type, name);
  return core::Sprintf("link type %d (%s, %s)", link_type, name, desc);
}

absl::StatusOr<int> CompileFilter(int link_type, const std::string& filter) {
  // A dead handle only gives the compiler a link type and a snapshot length; no device is opened.
  pcap_t* dead = pcap_open_dead(link_type, 262144);
  if (dead == nullptr) return absl::InternalError("pcap_open_dead failed");
  bpf_program prog{};
  absl::StatusOr<int> result;
  if (pcap_compile(dead, &prog, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) == -1) {
    // The text lives inside the dead handle, so it is copied into the status before pcap_close.
    result = absl::InvalidArgumentError(pcap_geterr(dead));
  } else {
    result = static_cast<int>(prog.bf_len);
    pcap_freecode(&prog);
  }
  pcap_close(dead);
  return result;
}

std::string Interface::FlagNames() const {
  static constexpr const char* kNames[] = {"up", "broadcast", "loopback", "pointtopoint",
                                           "multicast"};
  std::string s;
  for (int i = 0; i < 5; i++) {
    // Bit i selects name i: Flags 5 has bits 0 and 2 set and gives "up|loopback".
    if (Flags & (1u << i)) {
      if (!s.empty()) s += '|';
      s += kNames[i];
    }
  }
  return s.empty() ? "0" : s;
}

absl::StatusOr<std::vector<Interface>> FindAllDevs() {
  core::MutexLock lock(DevsMutex());
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_if_t* devs = nullptr;
  // libpcap can succeed with an empty list; finding no device at all is reported as unavailable
  // too.
  if (pcap_findalldevs(&devs, errbuf) != 0 || devs == nullptr) {
    if (devs != nullptr) pcap_freealldevs(devs);
    return absl::UnavailableError(errbuf);
  }
  std::vector<Interface> out;
  for (pcap_if_t* d = devs; d != nullptr; d = d->next) {
    if (d->name == nullptr || d->name[0] == '\0') break;
    Interface itf;
    itf.Name = d->name;
    if (d->description != nullptr) itf.Description = d->description;
    // A device that is down cannot be captured on (activation fails).
    if (d->flags & PCAP_IF_UP) itf.Flags |= Interface::kFlagUp;
    if (d->flags & PCAP_IF_LOOPBACK) {
      itf.Flags |= Interface::kFlagLoopback;
      itf.HardwareAddr = {0x02, 0x00, 0x4c, 0x4f, 0x4f, 0x50};
    } else {
      itf.HardwareAddr = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    }
    for (pcap_addr_t* a = d->addresses; a != nullptr; a = a->next) {
      if (a->addr == nullptr) continue;
      if (a->addr->sa_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(a->addr);
        const auto* b = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
        itf.Addresses.emplace_back(b, b + 4);
      } else if (a->addr->sa_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->addr);
        const auto* b = reinterpret_cast<const uint8_t*>(&sin6->sin6_addr);
        itf.Addresses.emplace_back(b, b + 16);
      }
      // Other families (packet sockets and the like) carry no IP address.
    }
    if (!itf.Addresses.empty()) out.push_back(std::move(itf));
  }
  // Names, descriptions and addresses were copied above, so nothing in out points into this list.
  pcap_freealldevs(devs);
  return out;
}

// A failed enumeration and an unknown name both give the EOF error; a caller cannot tell them
// apart.
absl::StatusOr<Interface> FindOneDev(const std::string& name) {
  absl::StatusOr<std::vector<Interface>> devs = FindAllDevs();
  if (!devs.ok()) return EofError();
  for (Interface& d : *devs) {
    if (d.Name == name) return std::move(d);
  }
  return EofError();
}

std::string LibraryVersion() { return pcap_lib_version(); }

}  // namespace agent::capture
