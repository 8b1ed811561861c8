// agglisten: listens where the agent sends its metrics (a UDP address and/or
// a Unix-domain stream socket) and prints every observation it receives, one
// line each, flushed at once, as JSON or text. Ends cleanly on SIGINT/SIGTERM.
//
//   agglisten [--udp HOST:PORT] [--unix PATH] [--format json|text]
//             [--encoding auto|binary|text] [--count N]
//
// Port 0 picks a free port; the chosen addresses are reported on standard
// error as "agglisten: listening on udp HOST:PORT" / "... on unix PATH".
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "aggregator/encoding.h"

namespace {

using agent::aggregator::DecodeBinaryRecord;
using agent::aggregator::DecodeTextDatagram;
using agent::aggregator::LooksBinary;
using agent::aggregator::RecordFramer;
using agent::core::Observation;

// kAuto decides per datagram on UDP, but once per connection on the stream socket.
enum class Encoding { kAuto, kBinary, kText };

// A stream peer never needs more than this between line feeds in text mode.
constexpr size_t kMaxTextLine = 64 * 1024;
// Connections beyond this many are refused: one aggregator peer per agent.
constexpr size_t kMaxConnections = 64;

struct Options {
  std::string udp;
  std::string unix_path;
  bool json = true;
  Encoding encoding = Encoding::kAuto;
  long long count = 0;
};

// Prints the reason and the synopsis and exits with status 2. It never returns, so callers need no
// fallback after it.
[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr, "agglisten: %s\n", why);
  std::fprintf(stderr,
               "usage: agglisten [--udp HOST:PORT] [--unix PATH] [--format json|text]\n"
               "                 [--encoding auto|binary|text] [--count N]\n");
  std::exit(2);
}

// Reads the arguments from left to right, a repeated option overriding the earlier one. Whatever
// is returned names at least one address to listen on.
Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    std::string value;
    // Accepts "--udp X" and "--udp=X". The first form moves i on, so the loop does not take the
    // value for an option. The '=' test keeps a longer word such as "--udpx" from matching
    // "--udp".
    auto take = [&](std::string_view name) {
      if (a == name) {
        if (i + 1 >= argc) Usage((std::string(name) + " needs a value").c_str());
        value = argv[++i];
        return true;
      }
      if (a.size() > name.size() && a.substr(0, name.size()) == name && a[name.size()] == '=') {
        value = std::string(a.substr(name.size() + 1));
        return true;
      }
      return false;
    };
    if (a == "-h" || a == "--help") Usage("prints what the agent sends to the aggregator");
    if (take("--udp")) {
      o.udp = value;
    } else if (take("--unix")) {
      o.unix_path = value;
    } else if (take("--format")) {
      if (value == "json")
        o.json = true;
      else if (value == "text")
        o.json = false;
      else
        Usage(("--format: unknown value \"" + value + "\" (json or text)").c_str());
    } else if (take("--encoding")) {
      if (value == "auto")
        o.encoding = Encoding::kAuto;
      else if (value == "binary")
        o.encoding = Encoding::kBinary;
      else if (value == "text")
        o.encoding = Encoding::kText;
      else
        Usage(("--encoding: unknown value \"" + value + "\" (auto, binary or text)").c_str());
    } else if (take("--count")) {
      char* end = nullptr;
      o.count = std::strtoll(value.c_str(), &end, 10);
      // The empty check is needed since strtoll stops at the terminator of "" too, which would
      // look like a fully parsed 0. For "12x" the end pointer rests on the x and the value is
      // refused.
      if (value.empty() || *end != '\0' || o.count < 0) {
        Usage(("--count: \"" + value + "\" is not a whole number >= 0").c_str());
      }
    } else {
      Usage(("unknown argument \"" + std::string(a) + "\"").c_str());
    }
  }
  if (o.udp.empty() && o.unix_path.empty()) Usage("give --udp and/or --unix");
  return o;
}

// Writes one observation per line and counts down to the limit. A count of 0 means no limit.
class Printer {
 public:
  Printer(bool json, long long count) : json_(json), left_(count) {}
  // Returns false once --count observations have been printed.
  bool Print(const Observation& o, const char* from) {
    std::string line;
    if (json_) {
      nlohmann::ordered_json j;
      j["host"] = o.Host;
      j["ts"] = o.Timestamp;
      j["name"] = o.Name;
      j["value"] = o.Value;
      // Turned into a string because a bare char would appear in JSON as a number.
      j["type"] = std::string(1, o.Type);
      j["from"] = from;
      // An indent of -1 keeps the object on one line. Bytes that are not valid UTF-8 are replaced;
      // the default handler would throw and end the program.
      line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } else {
      line = std::to_string(o.Host) + " " + std::to_string(o.Timestamp) + " " + o.Name + " " +
             agent::aggregator::PlainFloat(o.Value) + " " + std::string(1, o.Type);
    }
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    // With a count of 3 the third call returns false. left_ is then 0, the same as no limit, so
    // the caller must stop printing after the first false.
    if (left_ > 0 && --left_ == 0) return false;
    return true;
  }

 private:
  bool json_;
  long long left_;
};

// State of one stream peer. Until decided is set, binary has no meaning; after that, input
// collects in framer or in text depending on binary. The descriptor is not closed by the struct:
// main does that.
struct Conn {
  int fd = -1;
  bool decided = false;
  bool binary = true;
  RecordFramer framer;
  std::string text;
};

// Binds a UDP socket and stores the address actually bound in *bound. Returns -1 after printing
// the reason, in which case *bound is untouched.
int OpenUdp(const std::string& address, std::string* bound) {
  // The last colon separates the port, so "[::1]:9200" splits into "[::1]" and "9200"; the
  // brackets are removed below because getaddrinfo does not take them.
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    std::fprintf(stderr, "agglisten: --udp %s: missing port\n", address.c_str());
    return -1;
  }
  std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  // An empty host, as in ":9200", becomes a null node, which together with AI_PASSIVE yields the
  // wildcard address.
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    std::fprintf(stderr, "agglisten: --udp %s: %s\n", address.c_str(), gai_strerror(rc));
    return -1;
  }
  int fd = socket(res->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, res->ai_addr, res->ai_addrlen) != 0) {
    // errno is read before freeaddrinfo and close, which could change it.
    std::fprintf(stderr, "agglisten: --udp %s: %s\n", address.c_str(), std::strerror(errno));
    freeaddrinfo(res);
    if (fd >= 0) close(fd);
    return -1;
  }
  freeaddrinfo(res);
  // Asks the socket for its address instead of echoing the argument, since with port 0 the kernel
  // chose the port. IPv6 hosts get their brackets back, so the text can be used as a --udp value.
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  char h[NI_MAXHOST], p[NI_MAXSERV];
  getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, h, sizeof(h), p, sizeof(p),
              NI_NUMERICHOST | NI_NUMERICSERV);
  *bound = (ss.ss_family == AF_INET6) ? "[" + std::string(h) + "]:" + p : std::string(h) + ":" + p;
  return fd;
}

// Makes a listening stream socket at path, replacing a leftover socket file but no other kind of
// file. Returns -1 after printing the reason.
int OpenUnix(const std::string& path) {
  sockaddr_un sa{};
  // Room is kept for the terminating zero, which the zero-initialised sa supplies because memcpy
  // copies only the path's own bytes.
  if (path.size() >= sizeof(sa.sun_path)) {
    std::fprintf(stderr, "agglisten: --unix %s: path longer than %zu bytes\n", path.c_str(),
                 sizeof(sa.sun_path) - 1);
    return -1;
  }
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  struct stat st;
  // lstat looks at the path itself, so a symbolic link is refused as not a socket even if it
  // points to one.
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      std::fprintf(stderr, "agglisten: --unix %s: exists and is not a socket\n", path.c_str());
      return -1;
    }
    // A socket file nobody listens on is left over from an earlier run.
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool live = connect(probe, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
    close(probe);
    if (live) {
      std::fprintf(stderr, "agglisten: --unix %s: another listener is running\n", path.c_str());
      return -1;
    }
    // bind fails on an existing path, so the old file has to go first.
    unlink(path.c_str());
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
      listen(fd, 16) != 0) {
    std::fprintf(stderr, "agglisten: --unix %s: %s\n", path.c_str(), std::strerror(errno));
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// Whole seconds of wall-clock time, handed to the text decoder; the binary decoder takes no time
// argument.
agent::core::Ts NowTs() { return static_cast<agent::core::Ts>(std::time(nullptr)); }

}  // namespace

int main(int argc, char** argv) {
  Options opt = ParseArgs(argc, argv);
  // Without this, a reader that closes standard output would kill the process by signal, and the
  // clean-up at the end of main, which removes the socket file, would not run.
  signal(SIGPIPE, SIG_IGN);

  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  // The signals must be blocked before they are taken through signalfd, or their default action
  // would still end the process. Blocked, they stay pending and make sig_fd readable, so the poll
  // loop sees them as one more event.
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  int sig_fd = signalfd(-1, &mask, SFD_CLOEXEC);
  if (sig_fd < 0) {
    std::fprintf(stderr, "agglisten: signalfd: %s\n", std::strerror(errno));
    return 1;
  }

  int udp_fd = -1, unix_fd = -1;
  if (!opt.udp.empty()) {
    std::string bound;
    udp_fd = OpenUdp(opt.udp, &bound);
    if (udp_fd < 0) return 1;
    std::fprintf(stderr, "agglisten: listening on udp %s\n", bound.c_str());
  }
  if (!opt.unix_path.empty()) {
    unix_fd = OpenUnix(opt.unix_path);
    if (unix_fd < 0) return 1;
    std::fprintf(stderr, "agglisten: listening on unix %s\n", opt.unix_path.c_str());
  }
  std::fflush(stderr);

  Printer printer(opt.json, opt.count);
  std::vector<std::unique_ptr<Conn>> conns;
  // Large enough for a whole UDP payload, whose length field has 16 bits, so a datagram is not cut
  // off.
  std::vector<uint8_t> buf(65536);
  std::vector<Observation> obs;
  std::vector<std::string> errors;
  bool running = true;

  // Prints and empties the shared obs and errors, so every decoding step starts with empty lists.
  // When the count is reached, the remaining decoded observations are discarded and running ends
  // the loop; errors are still reported.
  auto print_all = [&](const char* from) {
    for (const Observation& o : obs) {
      if (!printer.Print(o, from)) {
        running = false;
        break;
      }
    }
    obs.clear();
    for (const std::string& e : errors)
      std::fprintf(stderr, "agglisten: %s: %s\n", from, e.c_str());
    errors.clear();
  };

  while (running) {
    // Rebuilt each round in a fixed order: signal, UDP if open, Unix listener if open, then the
    // connections in the order of conns. The index arithmetic below depends on this order.
    std::vector<pollfd> pfds;
    pfds.push_back({sig_fd, POLLIN, 0});
    if (udp_fd >= 0) pfds.push_back({udp_fd, POLLIN, 0});
    if (unix_fd >= 0) pfds.push_back({unix_fd, POLLIN, 0});
    size_t first_conn = pfds.size();
    for (const auto& c : conns) pfds.push_back({c->fd, POLLIN, 0});
    int rc = poll(pfds.data(), pfds.size(), -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "agglisten: poll: %s\n", std::strerror(errno));
      break;
    }
    if (pfds[0].revents != 0) break;  // SIGINT or SIGTERM
    size_t i = 1;
    // i moves on whenever the socket is open, ready or not, so that the next test looks at the
    // Unix listener's entry. With no UDP socket the && stops early and i stays at 1.
    if (udp_fd >= 0 && (pfds[i++].revents & POLLIN)) {
      ssize_t n = recv(udp_fd, buf.data(), buf.size(), 0);
      if (n > 0) {
        std::span<const uint8_t> d(buf.data(), static_cast<size_t>(n));
        bool binary = opt.encoding == Encoding::kBinary ||
                      (opt.encoding == Encoding::kAuto && LooksBinary(d));
        if (binary) {
          absl::Status s = DecodeBinaryRecord(d, &obs);
          if (!s.ok()) errors.push_back(std::string(s.message()));
        } else {
          DecodeTextDatagram(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()),
                             NowTs(), &obs, &errors);
        }
        print_all("udp");
      }
    }
    if (unix_fd >= 0 && (pfds[i++].revents & POLLIN)) {
      int c = accept4(unix_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        // Surplus connections are accepted and closed at once. Left in the queue, they would keep
        // the listener readable and poll would return without pause.
        if (conns.size() >= kMaxConnections) {
          std::fprintf(stderr, "agglisten: unix: refusing a connection beyond %zu\n",
                       kMaxConnections);
          close(c);
        } else {
          auto conn = std::make_unique<Conn>();
          conn->fd = c;
          if (opt.encoding != Encoding::kAuto) {
            conn->decided = true;
            conn->binary = opt.encoding == Encoding::kBinary;
          }
          // Appended behind the connections already polled, so the mapping from pfds to conns
          // below still holds; the newcomer is polled from the next round on.
          conns.push_back(std::move(conn));
        }
      }
    }
    // Removal waits until the loop is over, because erasing from conns inside it would shift the
    // entries that k - first_conn refers to.
    std::vector<int> dead;
    for (size_t k = first_conn; k < pfds.size() && running; ++k) {
      // Hang-ups and errors count as well as data: recv then returns 0 or -1 and the connection is
      // retired.
      if (pfds[k].revents == 0) continue;
      Conn& c = *conns[k - first_conn];
      ssize_t n = recv(c.fd, buf.data(), buf.size(), 0);
      if (n <= 0) {
        if (n == 0 && c.framer.Buffered() > 0) {
          std::fprintf(stderr,
                       "agglisten: unix: connection ended inside a record (%zu bytes left)\n",
                       c.framer.Buffered());
        }
        dead.push_back(c.fd);
        continue;
      }
      std::span<const uint8_t> d(buf.data(), static_cast<size_t>(n));
      if (!c.decided) {
        // A record starts with its length (< 8224 for any sender buffer); a
        // text line starts with a printable byte.
        c.decided = true;
        // n > 0 guarantees a first byte. A line beginning with 'c' (0x63) selects text, a first
        // byte of 0 selects binary, and the choice holds for the rest of the connection.
        c.binary = d[0] < 0x20;
      }
      bool drop = false;
      if (c.binary) {
        c.framer.Append(d);
        std::span<const uint8_t> rec;
        // One recv may bring several records, or just part of one. Complete records are popped
        // until the framer needs more, and the remainder waits there for the next recv.
        for (;;) {
          RecordFramer::Next next = c.framer.Pop(&rec);
          if (next == RecordFramer::Next::kNeedMore) break;
          if (next == RecordFramer::Next::kMalformed) {
            errors.push_back("record length below the 16-byte header; dropping the connection");
            // The length is what locates the next record, so after a bad one there is no way to
            // find the following boundary.
            drop = true;
            break;
          }
          absl::Status s = DecodeBinaryRecord(rec, &obs);
          // A framed record that fails to decode is only reported. Its end is known, so the
          // connection can carry on with the next one.
          if (!s.ok()) errors.push_back(std::string(s.message()));
        }
      } else {
        c.text.append(reinterpret_cast<const char*>(d.data()), d.size());
        // Decodes up to the last line feed and keeps the unfinished rest. With "a\nb\nc" nl is 3:
        // "a\nb" is decoded, four bytes are erased and "c" stays.
        size_t nl = c.text.rfind('\n');
        if (nl != std::string::npos) {
          DecodeTextDatagram(std::string_view(c.text).substr(0, nl), NowTs(), &obs, &errors);
          c.text.erase(0, nl + 1);
        }
        // Measured after complete lines were removed, so only the unfinished line counts: 65536
        // bytes are still accepted, 65537 are not.
        if (c.text.size() > kMaxTextLine) {
          errors.push_back("text line longer than 64 KiB; dropping the connection");
          drop = true;
        }
      }
      // Runs before a drop takes effect, so observations decoded ahead of the bad input are still
      // printed.
      print_all("unix");
      if (drop) dead.push_back(c.fd);
    }
    for (int fd : dead) {
      close(fd);
      std::erase_if(conns, [fd](const auto& c) { return c->fd == fd; });
    }
  }

  for (const auto& c : conns) close(c->fd);
  if (udp_fd >= 0) close(udp_fd);
  if (unix_fd >= 0) {
    close(unix_fd);
    // bind created this file and closing the socket does not remove it.
    unlink(opt.unix_path.c_str());
  }
  return 0;
}
