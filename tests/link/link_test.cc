#include "link/link.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/checkin.h"
#include "link/gob.h"
#include "link/peer.h"
#include "log/log.h"

namespace agent::link {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using ::testing::HasSubstr;
using testing::TempDir;

// Generous: a deadline is only reached when nothing happened at all.
constexpr auto kPatience = seconds(30);

// Calls p about every 5 ms until it holds. p is tried before the clock is read, so it runs at
// least once, and again after a late wake-up. A condition with side effects, such as the one that
// sends samples below, is repeated accordingly.
template <typename Pred>
bool WaitFor(Pred p, std::chrono::nanoseconds limit = kPatience) {
  auto deadline = steady_clock::now() + limit;
  while (!p()) {
    if (steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

// Collects the log lines written while it lives.
class LogCapture {
 public:
  // Out keeps a plain pointer to this object, so the capture must outlive its use as the output;
  // the destructor puts the old output back before mu_ and text_ are destroyed.
  LogCapture() {
    log::SetLevel(log::DEBUG);
    prev_ = log::SetOutput(std::make_unique<Out>(this));
  }
  ~LogCapture() {
    log::SetOutput(std::move(prev_));
    log::SetLevel(log::INFO);
  }
  std::string Text() {
    std::lock_guard<std::mutex> l(mu_);
    return text_;
  }
  bool Has(const std::string& s) { return Text().find(s) != std::string::npos; }

 private:
  struct Out : log::Output {
    explicit Out(LogCapture* c) : c(c) {}
    absl::Status Write(std::string_view b) override {
      std::lock_guard<std::mutex> l(c->mu_);
      c->text_.append(b);
      return absl::OkStatus();
    }
    LogCapture* c;
  };
  std::mutex mu_;
  std::string text_;
  std::unique_ptr<log::Output> prev_;
};

// A failed dial plus the pause takes about 30 ms here, so tests that need several retries stay
// short. Tests that let ConnectToMetrics work out the path pass an empty address.
LinkOptions Quick(std::string address) {
  LinkOptions o;
  o.address = std::move(address);
  o.dial_timeout = milliseconds(20);
  o.retry_delay = milliseconds(10);
  o.runner = [](std::string n, std::function<void()> f) { return core::Go(std::move(n), f); };
  return o;
}

std::string CheckinOf(const std::string& task) {
  for (const auto& t : api::checkin::Snapshot().Tasks) {
    if (t.Name == task) return t.Status;
  }
  return "";
}

// --- Transport ---------------------------------------------------------------

TEST(Transport, DialRefusesWhatIsNotASocketAndTimesOutOnNothing) {
  TempDir dir;
  std::string file = dir.Write("plain", "x");
  // A path that exists but is not a socket must be refused with its own message; waiting for it
  // would give the time-out text instead.
  absl::StatusOr<std::shared_ptr<Conn>> c = DialTimeout(file, seconds(5));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.status().message(), "Invalid pipe address '" + file + "'. (not a socket)");

  c = DialTimeout(dir.path() + "/none", milliseconds(30));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.status().message(),
            "Timed out waiting for pipe '" + dir.path() + "/none' to come available");

  // A Unix socket address holds 108 bytes with the closing NUL, and the file name alone is 120.
  c = DialTimeout(dir.path() + "/" + std::string(120, 'n'), milliseconds(30));
  EXPECT_THAT(std::string(c.status().message()), HasSubstr("longer than 107 bytes"));
}

TEST(Transport, ListenerKeepsOtherUsersOutAndRefusesAServedPath) {
  TempDir dir;
  std::string path = dir.path() + "/run/ipc";
  auto l = Listener::Listen(path);
  ASSERT_TRUE(l.ok()) << l.status();
  struct stat st {};
  ASSERT_EQ(stat((dir.path() + "/run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  // The first listener is still held, so its socket is in use and must not be replaced, unlike the
  // stale one in the next test.
  auto again = Listener::Listen(path);
  ASSERT_FALSE(again.ok());
  EXPECT_THAT(std::string(again.status().message()), HasSubstr("address already in use"));

  // Not a socket: never removed.
  std::string file = dir.Write("file", "keep");
  EXPECT_FALSE(Listener::Listen(file).ok());
  EXPECT_EQ(dir.Read("file"), "keep");
  EXPECT_FALSE(Listener::Listen("ipc").ok()) << "a path without a directory";
}

TEST(Transport, StaleSocketIsReplaced) {
  TempDir dir;
  std::string path = dir.path() + "/ipc";
  {
    auto l = Listener::Listen(path);
    ASSERT_TRUE(l.ok());
    // Leave the file behind as a crashed companion would.
    std::string keep = path + ".keep";
    // The hard link keeps the socket under a second name while the listener is destroyed. Renaming
    // it back leaves a socket at the path that nobody listens on, and Listen has to tell it from
    // one in use.
    ASSERT_EQ(::link(path.c_str(), keep.c_str()), 0);
    (*l).reset();
    ASSERT_EQ(rename(keep.c_str(), path.c_str()), 0);
  }
  auto l = Listener::Listen(path);
  ASSERT_TRUE(l.ok()) << l.status();
  auto c = DialTimeout(path, seconds(5));
  ASSERT_TRUE(c.ok()) << c.status();
  auto a = (*l)->Accept();
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE((*c)->Write("hi").ok());
  char buf[2];
  ASSERT_EQ(*(*a)->Read(buf, 2), 2u);
}

// A socket file left by a companion that died refuses connections: the dial
// waits through it until a new companion serves the path.
TEST(Transport, DialWaitsThroughAStaleSocket) {
  TempDir dir;
  std::string path = dir.path() + "/ipc";
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ::close(fd);
  }
  auto refused = DialTimeout(path, milliseconds(30));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().message(),
            "Timed out waiting for pipe '" + path + "' to come available");

  std::unique_ptr<Listener> listener;
  std::thread companion([&] {
    std::this_thread::sleep_for(milliseconds(100));  // the dial is usually waiting by then
    auto l = Listener::Listen(path);
    if (l.ok()) listener = std::move(*l);
  });
  auto c = DialTimeout(path, kPatience);
  companion.join();
  ASSERT_NE(listener, nullptr);
  ASSERT_TRUE(c.ok()) << c.status();
  auto a = listener->Accept();
  ASSERT_TRUE(a.ok()) << a.status();
  ASSERT_TRUE((*c)->Write("x").ok());
  char b;
  EXPECT_EQ(*(*a)->Read(&b, 1), 1u);
}

// A listener too busy to accept is alive: a second Listen must neither wait
// for it nor take its path away.
TEST(Transport, ListenLeavesABusyListenersSocket) {
  TempDir dir;
  std::string path = dir.path() + "/ipc";
  auto l = Listener::Listen(path);
  ASSERT_TRUE(l.ok()) << l.status();
  std::vector<std::shared_ptr<Conn>> queued;
  for (int i = 0; i < 64; ++i) {
    auto c = DialTimeout(path, milliseconds(50));
    if (!c.ok()) {
      EXPECT_EQ(c.status().code(), absl::StatusCode::kDeadlineExceeded) << c.status();
      break;
    }
    queued.push_back(*c);
  }
  ASSERT_LT(queued.size(), 64u) << "the backlog never filled";
  auto again = Listener::Listen(path);
  ASSERT_FALSE(again.ok());
  EXPECT_THAT(std::string(again.status().message()), HasSubstr("address already in use"));
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
}

TEST(Transport, CloseWakesAcceptAndShutdownWakesReadAndWrite) {
  TempDir dir;
  auto l = Listener::Listen(dir.path() + "/ipc");
  ASSERT_TRUE(l.ok());
  absl::Status accept_status;
  // Close may come before or during Accept, since nothing orders the two, and both cases must give
  // the same status. The status is read after join.
  std::thread t([&] { accept_status = (*l)->Accept().status(); });
  (*l)->Close();
  t.join();
  EXPECT_EQ(accept_status.message(), "Pipe has been closed.");

  auto l2 = Listener::Listen(dir.path() + "/ipc2");
  ASSERT_TRUE(l2.ok());
  auto c = DialTimeout(dir.path() + "/ipc2", seconds(5));
  ASSERT_TRUE(c.ok());
  auto peer = (*l2)->Accept();  // never reads, never writes
  ASSERT_TRUE(peer.ok());
  std::shared_ptr<Conn> conn = *c;
  absl::StatusOr<size_t> read_result;
  absl::Status write_result;
  std::atomic<int> done{0};
  std::thread reader([&] {
    char b[16];
    read_result = conn->Read(b, sizeof(b));
    ++done;
  });
  std::thread writer([&] {
    // Far more than the socket buffers hold: blocks until shut down.
    std::string big(64 << 20, 'x');
    write_result = conn->Write(big);
    ++done;
  });
  std::this_thread::sleep_for(milliseconds(50));  // let both block (not required)
  // Two threads are using the same connection, and the shutdown has to free both: the read
  // finishes as at the end of the stream, with 0 bytes, while the write, cut short, is an error.
  conn->Shutdown();
  reader.join();
  writer.join();
  EXPECT_EQ(done.load(), 2);
  ASSERT_TRUE(read_result.ok());
  EXPECT_EQ(*read_result, 0u);
  EXPECT_FALSE(write_result.ok());

  // The peer closing is the end of the stream, not an error.
  auto c3 = DialTimeout(dir.path() + "/ipc2", seconds(5));
  ASSERT_TRUE(c3.ok());
  auto p3 = (*l2)->Accept();
  ASSERT_TRUE(p3.ok());
  p3->reset();
  char b[4];
  absl::StatusOr<size_t> r = (*c3)->Read(b, sizeof(b));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 0u);
}

// --- The link's life with plain functions -------------------------------------

// Accepts connections on a Listener and counts them.
class Server {
 public:
  // Accepted connections are kept in conns_ and not read here, so they stay open until a test
  // shuts them down or the Server goes.
  explicit Server(const std::string& path) {
    auto l = Listener::Listen(path);
    EXPECT_TRUE(l.ok()) << l.status();
    l_ = std::move(*l);
    t_ = std::thread([this] {
      for (;;) {
        auto c = l_->Accept();
        if (!c.ok()) return;
        std::lock_guard<std::mutex> g(mu_);
        conns_.push_back(*c);
      }
    });
  }
  // Close comes first: the thread sits in Accept, and join would otherwise wait for it without
  // end.
  ~Server() {
    l_->Close();
    t_.join();
  }
  size_t count() {
    std::lock_guard<std::mutex> g(mu_);
    return conns_.size();
  }
  std::shared_ptr<Conn> conn(size_t i) {
    std::lock_guard<std::mutex> g(mu_);
    return conns_.at(i);
  }

 private:
  std::unique_ptr<Listener> l_;
  std::thread t_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Conn>> conns_;
};

TEST(Link, ExitCodesRestartDropOrEnd) {
  TempDir dir;
  std::string path = dir.path() + "/ipc";
  Server server(path);
  std::atomic<int> done_calls{0};
  std::atomic<int> waiter_calls{0};
  std::atomic<int> answer{-1};  // what the waiter returns when told
  LinkOptions o = Quick(path);
  o.funcs.push_back({"done", [&](Conn&, CloseOnce&) {
                       ++done_calls;
                       return kCommDone;
                     }});
  o.funcs.push_back({"waiter", [&](Conn&, CloseOnce& restart) {
                       ++waiter_calls;
                       for (;;) {
                         if (restart.Closed()) return kCommRestart;
                         // exchange takes the answer and clears it, so one answer serves one run.
                         // Left in place, kCommRestart would be read again by the waiter on the
                         // new connection and restart it over and over.
                         int a = answer.exchange(-1);
                         if (a >= 0) return static_cast<CommFuncExitcode>(a);
                         std::this_thread::sleep_for(milliseconds(1));
                       }
                     }});
  std::unique_ptr<Link> l = ConnectAgents(o);
  ASSERT_TRUE(WaitFor([&] { return waiter_calls == 1 && done_calls == 1; }));
  // "done" dropped that function only: the connection stays.
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_EQ(l->connections(), 1u);

  answer = kCommRestart;  // a new connection, on which only the waiter runs again
  ASSERT_TRUE(WaitFor([&] { return waiter_calls == 2; }));
  // connections() counts the connections made so far, not the open ones, so it is still 2 after
  // the link has ended.
  EXPECT_EQ(l->connections(), 2u);
  EXPECT_EQ(done_calls, 1);
  // A dial can succeed while the connection still waits in the listen queue, so the server's count
  // may lag behind the link's.
  ASSERT_TRUE(WaitFor([&] { return server.count() == 2; }));
  char b[1];
  EXPECT_EQ(*server.conn(0)->Read(b, 1), 0u) << "the first connection was closed";

  answer = kCommExit;  // the whole link ends
  EXPECT_TRUE(l->WaitCompleted(steady_clock::now() + kPatience));
  EXPECT_EQ(l->connections(), 2u);
  EXPECT_EQ(waiter_calls, 2);
}

TEST(Link, LastFunctionDoneEndsTheLinkAndEmptyListCompletesAtOnce) {
  TempDir dir;
  Server server(dir.path() + "/ipc");
  LinkOptions o = Quick(dir.path() + "/ipc");
  o.funcs.push_back({"once", [](Conn&, CloseOnce&) { return kCommDone; }});
  std::unique_ptr<Link> l = ConnectAgents(o);
  EXPECT_TRUE(l->WaitCompleted(steady_clock::now() + kPatience));
  EXPECT_EQ(l->connections(), 1u);

  std::unique_ptr<Link> empty = ConnectAgents(Quick(dir.path() + "/ipc"));
  // The deadline is the present moment, so a link without functions must be complete by the time
  // ConnectAgents has returned.
  EXPECT_TRUE(empty->WaitCompleted(steady_clock::now()));
}

TEST(Link, AbsentCompanionIsRetriedAtItsPaceAndExitNeedsNoFurtherDial) {
  TempDir dir;
  LogCapture logs;
  api::checkin::ResetForTest();
  LinkOptions o = Quick(dir.path() + "/ipc");
  o.dial_timeout = milliseconds(100);  // the link's own pace
  o.retry_delay = milliseconds(250);
  o.warn_every = 2;
  o.checkin = "connectToMetrics";
  o.funcs.push_back({"never", [](Conn&, CloseOnce&) { return kCommRestart; }});
  auto start = steady_clock::now();
  std::unique_ptr<Link> l = ConnectAgents(o);
  ASSERT_TRUE(WaitFor([&] { return l->dial_failures() >= 3; }));
  EXPECT_EQ(CheckinOf("connectToMetrics"), "Error");
  l->RequestExit();
  ASSERT_TRUE(l->WaitCompleted(steady_clock::now() + kPatience));
  // A failed dial takes 0.1 s and the pause 0.25 s, so failures come at about 0.1, 0.45 and 0.8 s.
  // With 0.8 s elapsed the bound is 0.8 / 0.35 + 1, about 3.3, which admits those three and
  // refuses a fourth.
  const double elapsed = std::chrono::duration<double>(steady_clock::now() - start).count();
  // Read after WaitCompleted, so that a dial under way at the exit request is already counted. The
  // 400 ms that follow are longer than one cycle of 350 ms.
  const uint64_t failures = l->dial_failures();
  std::this_thread::sleep_for(milliseconds(400));  // a dial would show by now (not required)
  EXPECT_EQ(l->dial_failures(), failures) << "dialled after the exit request";
  // Never faster than one dial per time-out plus pause.
  EXPECT_LE(static_cast<double>(failures), elapsed / 0.35 + 1) << failures << " in " << elapsed;
  EXPECT_TRUE(logs.Has("error dialing connection: Timed out waiting for pipe"));
  l.reset();  // joins the body
  EXPECT_EQ(CheckinOf("connectToMetrics"), "Exited");
}

TEST(Link, CompanionThatStopsReadingCannotHoldUpShutdown) {
  TempDir dir;
  SampleChan samples(102);
  MetricsLinkOptions mo;
  mo.samples = &samples;
  // Use the exact socket path of a companion under this run directory.
  mo.run_dir = dir.path() + "/";
  mo.host_id = 7;
  EXPECT_EQ(MetricsSocketPath("/var/run/tarnwick", "tw-es-metrics", 7),
            "/var/run/tarnwick/tw-es-metrics_7/ipc");
  Server companion(MetricsSocketPath(mo.run_dir, mo.metrics_agent, 7));  // never reads
  mo.pace = Quick("");
  std::unique_ptr<Link> l = ConnectToMetrics(mo);
  ASSERT_TRUE(WaitFor([&] { return companion.count() == 1; }));

  auto big = std::make_shared<QuerySample>();
  big->Text = std::string(1 << 20, 't');
  // The forwarder blocks on the full socket; the channel then fills, and a
  // producer that offers without waiting is turned away, never held up.
  size_t refused = 0;
  // Each poll offers the sample once and counts a refusal; ten refusals show that the channel
  // stays full and was not full just for a moment.
  ASSERT_TRUE(WaitFor([&] {
    if (!samples.TrySend(big)) ++refused;
    return refused >= 10;
  }));
  EXPECT_EQ(samples.Len(), samples.Cap());
  EXPECT_EQ(l->connections(), 1u);

  auto asked = steady_clock::now();
  // Closing the channel does not free a forwarder that is stuck in a write, and the companion
  // still does not read, so the exit request has to end that write from this side.
  samples.Close();  // as at shutdown: then the exit request
  l->RequestExit();
  EXPECT_TRUE(l->WaitCompleted(asked + seconds(4))) << "not within the shutdown budget";
}

TEST(Link, BadPeerInputRestartsTheConnectionWithAWarning) {
  TempDir dir;
  LogCapture logs;
  std::string path = dir.path() + "/ipc";
  Server server(path);
  DataSink sink(8);
  LinkOptions o = Quick(path);
  o.funcs.push_back({"collectServerVars",
                     [&sink](Conn& c, CloseOnce& r) { return CollectServerVars(&sink, c, r); }});
  std::unique_ptr<Link> l = ConnectAgents(o);
  ASSERT_TRUE(WaitFor([&] { return server.count() == 1; }));

  // A good record of type 0 (not passed on), one of type 1, then a message
  // claiming 2^32 bytes.
  std::string good = testing::RunPeer("encode-data", R"({"Type":0,"Name":"keep","Value":"alive"}
{"Type":1,"Name":"version","Value":"8.13"})")
                         .out;
  ASSERT_FALSE(good.empty());
  // FB is -5, so five length bytes follow: 01 00 00 00 00, which is 4294967296. The explicit 6
  // keeps the zero bytes in the string. No body is sent, so the message has to be refused on its
  // length alone.
  ASSERT_TRUE(server.conn(0)->Write(good + std::string("\xFB\x01\x00\x00\x00\x00", 6)).ok());
  ASSERT_TRUE(WaitFor([&] { return l->connections() == 2; }));
  EXPECT_TRUE(logs.Has("error reading server vars: gob: message of 4294967296 bytes is over"))
      << logs.Text();
  std::shared_ptr<const MetricAgentData> d;
  // The good record was passed on before the bad length was read, so it is there without waiting.
  // The second TryRecv shows that the record of type 0 was dropped.
  ASSERT_EQ(sink.TryRecv(&d), core::RecvStatus::kValue);
  EXPECT_EQ(*d, (MetricAgentData{1, "version", "8.13"}));
  EXPECT_EQ(sink.TryRecv(&d), core::RecvStatus::kEmpty);

  // The companion closing its side is a restart too.
  ASSERT_TRUE(WaitFor([&] { return server.count() == 2; }));
  // CollectServerVars then meets the end of the stream while reading, and this must lead to a new
  // connection, not to the end of the link.
  server.conn(1)->Shutdown();
  ASSERT_TRUE(WaitFor([&] { return l->connections() == 3; }));
}

TEST(Link, FaultInAFunctionRestartsTheConnection) {
  TempDir dir;
  LogCapture logs;
  Server server(dir.path() + "/ipc");
  std::atomic<int> calls{0};
  LinkOptions o = Quick(dir.path() + "/ipc");
  o.funcs.push_back({"faulty", [&](Conn&, CloseOnce& r) {
                       if (++calls == 1) throw Fault("broken invariant");
                       bool ok;
                       // Blocks until the link closes restart. Returning at once would restart
                       // again and again, and calls could pass 2 between two polls of the test.
                       core::Select({core::RecvCase(r.Ch(), &ok)});
                       return kCommRestart;
                     }});
  std::unique_ptr<Link> l = ConnectAgents(o);
  ASSERT_TRUE(WaitFor([&] { return calls == 2; }));
  EXPECT_TRUE(logs.Has("broken invariant"));
}

// The listening form, as a companion runs it: each new connection replaces
// the previous one; the exit request wakes a waiting accept.
TEST(Link, ListeningFormServesOneConnectionAtATime) {
  TempDir dir;
  const std::string path = dir.path() + "/srv/ipc";
  std::atomic<int> calls{0};
  std::atomic<int> ended{0};
  LinkOptions o = Quick(path);
  o.active = false;
  o.funcs.push_back({"serve", [&](Conn& c, CloseOnce& restart) {
                       ++calls;
                       (void)c.Write("hello");
                       bool ok;
                       core::Select({core::RecvCase(restart.Ch(), &ok)});
                       ++ended;
                       return kCommRestart;
                     }});
  std::unique_ptr<Link> l = ConnectAgents(o);
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  auto first = DialTimeout(path, seconds(5));
  ASSERT_TRUE(first.ok());
  char b[8];
  // Waits until the function has run on this connection. calls is raised before the write, so once
  // both greetings are read the counts below need no polling.
  ASSERT_EQ(*(*first)->Read(b, 5), 5u);
  auto second = DialTimeout(path, seconds(5));
  ASSERT_TRUE(second.ok());
  ASSERT_EQ(*(*second)->Read(b, 5), 5u);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(ended, 1) << "the first connection's function ended first";
  EXPECT_EQ(*(*first)->Read(b, 1), 0u) << "the replaced connection was closed";

  l->RequestExit();
  EXPECT_TRUE(l->WaitCompleted(steady_clock::now() + kPatience));
  EXPECT_EQ(ended, 2);
  EXPECT_EQ(*(*second)->Read(b, 1), 0u);
}

TEST(LinkDeathTest, ListeningOnAPathWithoutDirectoryIsFatal) {
  // The threadsafe style starts the test binary anew for the child instead of going on from a bare
  // fork, which matters when threads are involved.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        LinkOptions o = Quick("ipc");
        o.active = false;
        o.funcs.push_back({"f", [](Conn&, CloseOnce&) { return kCommDone; }});
        auto l = ConnectAgents(o);
      },
      ::testing::ExitedWithCode(1), "invalid socket path ipc");
}

TEST(LinkDeathTest, UnresolvableAddressIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        LinkOptions o = Quick("");
        o.funcs.push_back({"f", [](Conn&, CloseOnce&) { return kCommDone; }});
        auto l = ConnectAgents(o);
        l->WaitCompleted(steady_clock::now() + kPatience);
      },
      ::testing::ExitedWithCode(1), "error resolving address:");
}

// --- With the Go companion ----------------------------------------------------

// The Go peer listening as the companion; prints one line per sample.
class GoCompanion {
 public:
  // The constructor returns once the peer has printed "listening", so a test can count on it from
  // then on. The output file is numbered by serial_, which keeps two companions in one directory
  // apart.
  GoCompanion(const std::string& path, const TempDir& dir, const std::string& data = "")
      : out_(dir.path() + "/companion" + std::to_string(++serial_) + ".out") {
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      if (data.empty()) {
        execl(testing::GobPeer(), "gobpeer", "listen", path.c_str(), nullptr);
      } else {
        execl(testing::GobPeer(), "gobpeer", "listen", path.c_str(), data.c_str(), nullptr);
      }
      // Reached when exec fails. _exit leaves without running the exit handlers and destructors
      // that the child copied from the test process.
      _exit(127);
    }
    EXPECT_TRUE(WaitFor([&] { return Output().find("listening") != std::string::npos; }));
  }
  ~GoCompanion() { Kill(); }
  void Kill() {
    // The check is needed because kill with -1 would signal every process the user may reach.
    // SIGKILL gives the peer no chance to clean up, waitpid collects it, and setting -1 makes the
    // destructor's call after an earlier Kill do nothing.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  std::string Output() const {
    std::ifstream f(out_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // The query ids of the samples received, in order.
  std::vector<uint64_t> Queries() const {
    std::vector<uint64_t> q;
    std::istringstream in(Output());
    std::string line;
    while (std::getline(in, line)) {
      size_t sp = line.find(' ');
      if (sp == std::string::npos || line[sp + 1] != '{') continue;
      // The peer may still be writing the last line. With exceptions off, half a line gives a
      // discarded value and is skipped; a later poll finds it whole.
      auto j = nlohmann::json::parse(line.substr(sp + 1), nullptr, false);
      if (!j.is_discarded()) q.push_back(j["Query"].get<uint64_t>());
    }
    return q;
  }

 private:
  static inline int serial_ = 0;
  std::string out_;
  pid_t pid_ = -1;
};

std::shared_ptr<const QuerySample> Sample(uint64_t q) {
  auto s = std::make_shared<QuerySample>();
  s->Query = q;
  s->Text = "GET /idx/_search";
  s->Internal = {{"k", "v"}};
  return s;
}

TEST(LinkWithGo, SamplesWaitForALateCompanionAndResumeAfterItRestarts) {
  TempDir dir;
  LogCapture logs;
  api::checkin::ResetForTest();
  SampleChan samples(102);
  MetricsLinkOptions mo;
  mo.samples = &samples;
  mo.run_dir = dir.path();
  mo.host_id = 3;
  mo.pace = Quick("");
  const std::string path = MetricsSocketPath(dir.path(), "tw-es-metrics", 3);
  ASSERT_EQ(mkdir((dir.path() + "/tw-es-metrics_3").c_str(), 0750), 0);
  std::unique_ptr<Link> l = ConnectToMetrics(mo);

  // No companion yet: the link keeps dialing, the samples wait.
  for (uint64_t q = 1; q <= 5; ++q) ASSERT_TRUE(samples.TrySend(Sample(q)));
  ASSERT_TRUE(WaitFor([&] { return l->dial_failures() >= 2; }));
  EXPECT_EQ(samples.Len(), 5u);
  EXPECT_EQ(CheckinOf("connectToMetrics"), "Error");

  std::string data = dir.Write("data.json", R"({"Type":1,"Name":"version","Value":"8.13"})");
  auto first = std::make_unique<GoCompanion>(path, dir, data);
  ASSERT_TRUE(WaitFor([&] { return first->Queries().size() == 5; })) << first->Output();
  EXPECT_EQ(first->Queries(), (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  // The server vars are read on their own thread, and a check-in turns OK only
  // after the write or read it reports: wait for each rather than assume an order.
  for (const char* task : {"connectToMetrics", "forwardSamples", "collectServerVars"}) {
    EXPECT_TRUE(WaitFor([&] { return CheckinOf(task) == "OK"; }))
        << task << " is " << CheckinOf(task);
  }

  // The companion dies; samples sent meanwhile go out on the next connection.
  const uint64_t before = l->connections();
  EXPECT_EQ(before, 1u) << logs.Text();
  first->Kill();
  for (uint64_t q = 6; q <= 9; ++q) ASSERT_TRUE(samples.TrySend(Sample(q)));
  ASSERT_TRUE(WaitFor([&] { return !l->Connected(); }));
  auto second = std::make_unique<GoCompanion>(path, dir);
  ASSERT_TRUE(WaitFor([&] { return second->Queries().size() == 4; })) << second->Output();
  EXPECT_EQ(second->Queries(), (std::vector<uint64_t>{6, 7, 8, 9}));
  EXPECT_GT(l->connections(), before);

  // Closing the samples channel ends the link: the forwarder's exit.
  samples.Close();
  EXPECT_TRUE(l->WaitCompleted(steady_clock::now() + kPatience));
  l.reset();
  EXPECT_EQ(CheckinOf("connectToMetrics"), "ExitedOK");
}

}  // namespace
}  // namespace agent::link
