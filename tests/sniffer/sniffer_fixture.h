// Shared fixture of the connection sniffer tests: writes a capture, runs a
// TcpConnectionSniffer over it with a recording decoder and collects the
// connection events, SYN-response times and log lines.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/eof.h"
#include "core/chan.h"
#include "core/clock.h"
#include "core/task.h"
#include "gtest/gtest.h"
#include "log/log.h"
#include "sniffer/capture_builder.h"
#include "sniffer/connection.h"
#include "sniffer/recording_handler.h"
#include "sniffer/sniffer.h"

namespace agent::sniffer::testing {

// Capture times start here (microseconds since the epoch).
inline constexpr int64_t kT0 = 1'700'000'000'000'000;
// Capture times count microseconds, so kT0 + 5 * kMs lies 5 ms after the start of a capture.
inline constexpr int64_t kMs = 1000;
inline constexpr int64_t kSec = 1'000'000;

// Must stay equal to the binding text that SnifferTest::Open passes, or the sniffer would watch
// another address than the one the test packets carry.
inline Endpoint Server() { return Endpoint::V4(127, 0, 0, 1, 9200); }
inline Endpoint Client(uint8_t n, uint16_t port = 40000) { return Endpoint::V4(10, 0, 0, n, port); }
inline std::string ClientText(uint8_t n, uint16_t port = 40000) {
  return "10.0.0." + std::to_string(n) + ":" + std::to_string(port);
}

// Log output that keeps the lines.
class LineSink : public log::Output {
 public:
  // The vector and mutex are shared with the fixture because the logger owns the sink. The lines
  // stay readable after the logger has dropped it.
  explicit LineSink(std::shared_ptr<std::vector<std::string>> lines, std::shared_ptr<std::mutex> mu)
      : lines_(std::move(lines)), mu_(std::move(mu)) {}
  absl::Status Write(std::string_view bytes) override {
    std::lock_guard<std::mutex> l(*mu_);
    lines_->emplace_back(bytes);
    return absl::OkStatus();
  }

 private:
  std::shared_ptr<std::vector<std::string>> lines_;
  std::shared_ptr<std::mutex> mu_;
};

// How the fixture makes and runs a sniffer.
struct FixtureOptions {
  CapSyncMode mode = CapSync;
  bool report_incomplete = true;
  uint32_t stream_length_limit = 400;
  uint32_t max_conn = 1000;
  const core::Clock* worker_clock = nullptr;
  int worker_threads = 2;
};

// Both vectors keep the order in which the channels delivered their values. Both are empty when
// the sniffer could not be opened.
struct RunResult {
  std::vector<ConnectionState> events;
  std::vector<core::Duration> syn;
};

class SnifferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/sniffer_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    lines_ = std::make_shared<std::vector<std::string>>();
    lines_mu_ = std::make_shared<std::mutex>();
    // The log level and output belong to the whole process. The old values are kept here so that
    // TearDown can put them back for the next test.
    old_level_ = log::Level();
    log::SetLevel(log::INFO);
    old_output_ = log::SetOutput(std::make_unique<LineSink>(lines_, lines_mu_));
  }
  void TearDown() override {
    log::SetOutput(std::move(old_output_));
    log::SetLevel(old_level_);
    std::filesystem::remove_all(dir_);
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // The sniffer receives plain pointers to syn_ and events_, and its factory captures `calls`. The
  // fixture and the CallLog must therefore outlive the returned sniffer; handlers write to the log
  // even from their destructor. On failure the test is marked failed and null comes back, which
  // the caller has to check.
  std::unique_ptr<TcpConnectionSniffer> Open(const std::string& path, CallLog* calls,
                                             const FixtureOptions& o) {
    SnifferOptions so;
    so.report_incomplete_payload = o.report_incomplete;
    so.sync_mode = o.mode;
    so.stream_length_limit = o.stream_length_limit;
    so.syn_response = &syn_;
    so.connection_events = &events_;
    so.factory = calls->Factory();
    so.worker_threads = o.worker_threads;
    so.worker_clock = o.worker_clock;
    auto s = TcpConnectionSniffer::NewTcpDumpSniffer(path, "127.0.0.1:9200", so);
    EXPECT_TRUE(s.ok()) << s.status();
    if (!s.ok()) return nullptr;
    return std::move(*s);
  }

  RunResult Run(const std::vector<Segment>& segs, CallLog* calls, const FixtureOptions& o = {}) {
    // The counter gives each run its own file, cap1.pcap, then cap2.pcap, so a test may call Run
    // several times.
    std::string path = Path("cap" + std::to_string(++files_) + ".pcap");
    EXPECT_TRUE(WriteCapture(path, segs));
    auto s = Open(path, calls, o);
    if (s == nullptr) return {};
    s->Run(o.max_conn);
    // The sniffer is destroyed before draining, since Drain does not wait: what the sniffer still
    // sends while shutting down has to be in the channels by then. It also releases the handlers,
    // so CallLog::ClosedOrigins is complete when Run returns.
    s.reset();
    return Drain();
  }

  // Stops at the first receive that yields no value instead of blocking. Values are taken out, so
  // a second call returns just what arrived in between.
  RunResult Drain() {
    RunResult r;
    ConnectionState ev;
    while (events_.TryRecv(&ev) == core::RecvStatus::kValue) r.events.push_back(ev);
    core::Duration d;
    while (syn_.TryRecv(&d) == core::RecvStatus::kValue) r.syn.push_back(d);
    return r;
  }

  std::vector<std::string> LinesContaining(const std::string& text) {
    // Sniffer threads may be logging during the search, so the lock is held throughout and copies
    // are returned.
    std::lock_guard<std::mutex> l(*lines_mu_);
    std::vector<std::string> out;
    for (const auto& line : *lines_) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }

  std::string dir_;
  int files_ = 0;
  // Run reads neither channel until the sniffer is gone, so their room has to cover what a whole
  // run sends.
  ConnectionEventChan events_{100000};
  SynResponseChan syn_{100000};
  std::shared_ptr<std::vector<std::string>> lines_;
  std::shared_ptr<std::mutex> lines_mu_;
  std::unique_ptr<log::Output> old_output_;
  int old_level_ = log::INFO;
};

// A capture fed through a FIFO while the sniffer runs, so that a test can
// act (move the clock, inspect calls) between packets. The test keeps the
// write side open read-write, so opening never blocks and closing it ends
// the capture.
class FifoCapture {
 public:
  // The path must not exist yet, or mkfifo fails. The file header is written at once and waits in
  // the pipe, so a reader that opens the path later finds a valid start of a capture.
  explicit FifoCapture(const std::string& path) : path_(path) {
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
    fd_ = ::open(path.c_str(), O_RDWR);
    EXPECT_GE(fd_, 0);
    EXPECT_TRUE(WriteAll(fd_, PcapFileHeader()));
  }
  ~FifoCapture() { Close(); }

  void Write(const std::vector<Segment>& segs) {
    std::string bytes;
    for (const auto& s : segs) bytes += PcapRecord(s);
    EXPECT_TRUE(WriteAll(fd_, bytes));
    // Counts packets, not bytes: after writes of 3 and 2 segments written() is 5, the number to
    // pass to WaitHandled.
    written_ += segs.size();
  }
  void Close() {
    // Resetting fd_ makes a second call harmless, which the destructor relies on when a test has
    // already closed the capture.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  size_t written() const { return written_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
  size_t written_ = 0;
};

// Waits until the sniffer's capture thread has handled n packets.
inline bool WaitHandled(TcpConnectionSniffer* s, uint64_t n) {
  // Polls against a steady deadline, so a clock that the test moves has no effect on the wait. The
  // number n is a total since the sniffer started, not since the last call, and false means that
  // 20 seconds went by without reaching it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (s->packets_handled() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace agent::sniffer::testing
