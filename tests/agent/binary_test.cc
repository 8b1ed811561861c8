// Runs the real tw-es-query binary and checks what a user sees: exit
// statuses, the messages on standard error and the informational output.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct Result {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/agent_binary_test.XXXXXX";
    path_ = mkdtemp(tmpl);
    chmod(path_.c_str(), 0755);
  }
  ~TempDir() { std::system(("rm -rf " + path_).c_str()); }
  std::string Write(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p) << content;
    chmod(p.c_str(), 0644);
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the agent with exactly the given environment. With `uid` >= 0 the
// child drops to that user (and its capabilities) first.
Result RunAgent(const std::vector<std::string>& args, std::vector<std::string> env = {},
                int uid = -1) {
  static TempDir out_dir;
  const std::string out_path = out_dir.path() + "/out";
  const std::string err_path = out_dir.path() + "/err";
  env.push_back("PATH=/usr/bin:/bin");
  const std::string binary = std::string(AGENT_BINARY_DIR) + "/tw-es-query";
  pid_t pid = fork();
  if (pid == 0) {
    int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, 1);
    dup2(e, 2);
    if (uid >= 0 && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(126);
    std::vector<char*> argv = {const_cast<char*>(binary.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& v : env) envp.push_back(const_cast<char*>(v.c_str()));
    envp.push_back(nullptr);
    execve(binary.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  Result r;
  int wstatus = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (waitpid(pid, &wstatus, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &wstatus, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  r.out = ReadFile(out_path);
  r.err = ReadFile(err_path);
  return r;
}

// A capture file with no packets, and a lock directory, for runs that pass
// validation and go on to run the agent over the file.
const TempDir& Scratch() {
  static TempDir* dir = [] {
    auto* d = new TempDir();
    // pcap file header: magic, version 2.4, zone 0, sigfigs 0, snaplen, Ethernet.
    const unsigned char header[24] = {0xd4, 0xc3, 0xb2, 0xa1, 2,    0,    4, 0, 0, 0, 0, 0,
                                      0,    0,    0,    0,    0xff, 0xff, 0, 0, 1, 0, 0, 0};
    d->Write("empty.pcap", std::string(reinterpret_cast<const char*>(header), sizeof header));
    mkdir((d->path() + "/lock").c_str(), 0755);
    return d;
  }();
  return *dir;
}

// Options that pass every check; with them the agent runs in dry-run over an
// empty capture file and ends by itself. The API is never contacted.
std::vector<std::string> Valid(std::vector<std::string> more = {}) {
  std::vector<std::string> a = {"--host-id=42",
                                "--api-token=t0k3n-s3cr3t",
                                "--log-type=stderr",
                                "--binding=127.0.0.1:9200",
                                "--dump-file=" + Scratch().path() + "/empty.pcap",
                                "--fetch-config=false",
                                "--dry-run",
                                "--lock-dir=" + Scratch().path() + "/lock",
                                "--aggr-uri=127.0.0.1:9"};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

TEST(AgentBinary, InformationalOutput) {
  // The version line, then the libraries that handle outside bytes.
  Result v = RunAgent({"-version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_THAT(v.out, ::testing::MatchesRegex("tw-es-query version 1\\.7\\.914\n"
                                             "libpcap version [0-9][^\n]*\n"
                                             "libcurl [0-9][^\n]*\n"
                                             "OpenSSL [0-9][^\n]*\n"));

  Result h = RunAgent({"--help"}, {"TW_MAX_CONN=9000", "TW_API_TOKEN=env-s3cr3t",
                                   "TW_PROXY_URI=socks5://agent:pr0xy-s3cr3t@127.0.0.1:1080",
                                   "TW_API_URI=https://agent:ap1-s3cr3t@api.example/api"});
  EXPECT_EQ(h.status, 0);
  EXPECT_THAT(h.out, HasSubstr("\"https://agent:xxxxx@api.example/api\""));
  EXPECT_THAT(h.out, Not(HasSubstr("ap1-s3cr3t")));
  EXPECT_THAT(h.out, HasSubstr("\"socks5://agent:xxxxx@127.0.0.1:1080\""));
  EXPECT_THAT(h.out, Not(HasSubstr("pr0xy-s3cr3t")));
  EXPECT_EQ(h.out.rfind("tw-es-query is a monitoring agent for Elasticsearch: it watches the "
                        "server's TCP traffic and reports query metrics, digests and samples\n\n"
                        "Usage: tw-es-query [-option=value ...]\n\n  -",
                        0),
            0u)
      << h.out.substr(0, 300);
  EXPECT_THAT(h.out, HasSubstr("  -binding=\"\"                  This is a list of comma separated "
                               "bind strings as seen in /proc/net/tcp\n"));
  EXPECT_THAT(h.out, HasSubstr("  -max-conn" + std::string(19, ' ') + " \"9000\"\n"));
  EXPECT_THAT(h.out, Not(HasSubstr("env-s3cr3t")));
  EXPECT_THAT(h.out, Not(HasSubstr("-dry-run")));

  Result j = RunAgent({"--help-json"});
  EXPECT_EQ(j.status, 0);
  auto doc = nlohmann::json::parse(j.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << j.out;
  EXPECT_EQ(doc["name"], "tw-es-query");
  EXPECT_EQ(doc["version"], "1.7.914");
  for (auto& o : doc["options"]) EXPECT_NE(o["name"], "binding-add-interfaces");

  Result s = RunAgent({"--help-secret"});
  EXPECT_EQ(s.status, 0);
  EXPECT_THAT(s.out, HasSubstr("  -binding-add-interfaces=\"\""));
  EXPECT_THAT(s.out, HasSubstr("  -dry-run=\"false\""));
  EXPECT_THAT(s.out, HasSubstr("  -h=\"false\""));

  Result l = RunAgent({"--license"});
  EXPECT_EQ(l.status, 0);
  for (const char* c : {"Tarnwick", "libpcap", "libcurl", "OpenSSL", "zlib", "RE2", "nlohmann",
                        "Abseil", "Boost Software License", "Apache License"}) {
    EXPECT_THAT(l.out, HasSubstr(c));
  }

  // Was an empty line: the commit (or "unknown" outside a checkout) and day
  // of the build, then the libraries as --version names them.
  Result b = RunAgent({"--build-version"});
  EXPECT_EQ(b.status, 0);
  EXPECT_THAT(b.out, ::testing::ContainsRegex("^tw-es-query 1\\.7\\.914\n"
                                              "commit: ([0-9a-f]{40}(-modified)?|unknown)\n"
                                              "built: 20[0-9][0-9]-[01][0-9]-[0-3][0-9]\n"));
  EXPECT_THAT(b.out, HasSubstr(v.out.substr(v.out.find('\n') + 1)));
}

TEST(AgentBinary, ExitStatusesAndMessages) {
  TempDir dir;
  const std::string not_json = dir.Write("bad.conf", "max-conn: 5\n");
  const std::string million = dir.Write("million.conf", R"({"max-conn": 1000000})");
  // Once a stack overflow: 30,000 nested arrays, under a key that is no option.
  const std::string deep = dir.Write(
      "deep.conf", "{\"nope\": " + std::string(30000, '[') + std::string(30000, ']') + "}");
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::vector<std::string> err;  // substrings of standard error
  };
  const Row rows[] = {
      {"unknown option",
       {"--nope"},
       {},
       1,
       {"[FATAL] pid[", "flag provided but not defined: -nope"}},
      {"malformed number",
       {"--max-conn=12x"},
       {},
       1,
       {"invalid value \"12x\" for flag -max-conn: expected an integer from 1 to 4294967294"}},
      {"binding port 0",
       Valid({"--binding=127.0.0.1:9200,127.0.0.1:0"}),
       {},
       1,
       {"invalid binding 127.0.0.1:9200,127.0.0.1:0: \"127.0.0.1:0\": port 0: expected a port "
        "from 1 to 65535"}},
      {"binding port above 65535",
       Valid({"--binding=[::1]:65536"}),
       {},
       1,
       {"\"[::1]:65536\": port 65536: expected a port from 1 to 65535"}},
      {"config file nested without end",
       {"--config-file=" + deep},
       {},
       1,
       {"config file " + deep + ": line 1, column 25: nested deeper than 16 levels"}},
      {"value outside a choice",
       {"--support-ipv6=maybe"},
       {},
       1,
       {"-support-ipv6: value not allowed"}},
      {"missing config file given explicitly",
       {"--config-file=/nonexistent/agent.conf"},
       {},
       1,
       {"config file /nonexistent/agent.conf: cannot open"}},
      {"config file that is not JSON",
       {"--config-file", not_json},
       {},
       1,
       {"config file " + not_json + ": not valid JSON"}},
      {"one million for an integer in a file",
       {"--config-file=" + million},
       {},
       1,
       {"config file " + million + ": invalid value \"1e+06\" for flag -max-conn",
        "write it as the text \"1000000\")"}},
      {"no host id", {}, {}, 1, {"host-id flag required."}},
      {"no token",
       {"--host-id=42", "--dump-file=/x.pcap"},
       {},
       3,
       {"[FATAL] pid[", "api-token flag required."}},
      {"no binding",
       {"--host-id=42", "--dump-file=/x.pcap", "--log-type=stderr", "--fetch-config=false"},
       {"TW_API_TOKEN=env-t0k3n"},
       1,
       {"binding flag required."}},
      {"bad log type", Valid({"--log-type=bogus"}), {}, 1, {"illegal value for --log-type:bogus"}},
      {"bad binding", Valid({"--binding=127.0.0.1"}), {}, 1, {"invalid binding 127.0.0.1"}},
      {"namespace binding",
       Valid({"--binding=ns1@(127.0.0.1:9200)"}),
       {},
       1,
       {"invalid binding namespace ns1@(127.0.0.1:9200)"}},
      {"unknown capture mode", Valid({"--capture-mode=fast"}), {}, 1, {"Unknown capture mode"}},
      {"bad comment pattern",
       Valid({"--query-comment-pattern=a("}),
       {},
       1,
       {"Invalid query-comment-pattern regexp \"a(\" : missing )"}},
      {"bad audit pattern", Valid({"--query-audit-pattern=a("}), {}, 1, {"[FATAL]", "a("}},
      {"unusable proxy",
       Valid({"--proxy-uri=ftp://127.0.0.1:21"}),
       {},
       4,
       {"[FATAL] pid[", "bad proxy: "}},
      {"malformed proxy with a password",
       Valid({"--proxy-uri=http://u:pr0xy-s3cr3t@h:port"}),
       {},
       4,
       {"bad proxy: parse \"http://u:xxxxx@h:port\": invalid port"}},
      {"configuration fetch fails",
       Valid({"--fetch-config=true", "--api-uri=http://127.0.0.1:1/api"}),
       {},
       7,
       {"[FATAL] pid[", "failed to get config from the API: "}},
      {"API password masked in errors",
       Valid({"--fetch-config=true", "--api-uri=http://u:ap1-s3cr3t@127.0.0.1:1/api"}),
       {},
       7,
       {"failed to get config from the API: Get \"http://u:xxxxx@127.0.0.1:1/api/v2/"}},
      {"API password masked in the start-up line",
       Valid({"--api-uri=http://u:ap1-s3cr3t@127.0.0.1:1/api"}),
       {},
       0,
       {"sending to [127.0.0.1:9] and http://u:xxxxx@127.0.0.1:1/api"}},
      {"valid",
       Valid({"--capture-mode=ASYNC"}),
       {},
       0,
       {"tw-es-query version 1.7.914 (async/1) on host 42 starting, binding to 127.0.0.1:9200"}},
      {"valid from environment",
       {"--dump-file=" + Scratch().path() + "/empty.pcap"},
       {"TW_HOST_ID=7", "TW_API_TOKEN=env-t0k3n", "TW_LOG_TYPE=stderr",
        "TW_BINDING=127.0.0.1:9200,[::1]:9201", "TW_FETCH_CONFIG=false", "TW_DRY_RUN=true",
        "TW_LOCK_DIR=" + Scratch().path() + "/lock"},
       0,
       {"on host 7 starting, binding to 127.0.0.1:9200,[::1]:9201 (IPv6 auto->enabled)"}},
      {"debug ids: bad piece warned, good ones kept",
       Valid({"--debug-queries=123 0123456789abcdef abc 1,2"}),
       {},
       0,
       {"debugQueries(123 0123456789abcdef abc 1,2) parsing error for [abc]",
        "parsing error for [1,2]"}},
      {"interface bindings: bad item warned",
       Valid({"--binding-add-interfaces=nosuchdev0:9200,broken"}),
       {},
       0,
       {"parseIfaceBinding: invalid interface/port in \"nosuchdev0:9200,broken\"; result=[]"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Result res = RunAgent(r.args, r.env);
    EXPECT_EQ(res.status, r.status) << res.err;
    for (const std::string& want : r.err) EXPECT_THAT(res.err, HasSubstr(want));
    // The token and a proxy's password never show in anything the agent prints.
    for (const char* secret : {"t0k3n", "pr0xy-s3cr3t", "ap1-s3cr3t"}) {
      EXPECT_THAT(res.err, Not(HasSubstr(secret)));
      EXPECT_THAT(res.out, Not(HasSubstr(secret)));
    }
  }
}

// The local API server of the end-to-end tests, serving a configuration that
// the test rewrites between runs.
class ApiServer {
 public:
  explicit ApiServer(const TempDir& dir)
      : config_(dir.path() + "/api_config.json"), log_(dir.path() + "/api.jsonl") {
    Serve("{}");
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 2);
      close(fds[0]);
      const std::string script = std::string(AGENT_SOURCE_DIR) + "/tests/e2e/api_server.py";
      execl("/usr/bin/python3", "python3", script.c_str(), "--log", log_.c_str(), "--config",
            config_.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    out_ = fdopen(fds[0], "r");
    char line[256];
    while (out_ != nullptr && fgets(line, sizeof line, out_) != nullptr) {
      std::string l(line);
      size_t at = l.find("listening on ");
      if (at != std::string::npos) {
        port_ = std::stoi(l.substr(at + 13));
        break;
      }
    }
  }
  ~ApiServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ != nullptr) fclose(out_);
  }
  void Serve(const std::string& json) const { std::ofstream(config_) << json; }
  std::string uri() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api"; }
  int port() const { return port_; }

 private:
  std::string config_;
  std::string log_;
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  int port_ = 0;
};

// Every option that takes a number refuses what cannot work (too large,
// negative, not a number, the type's wrap point) with the same message from
// every source, each naming where the value came from. Before, the
// environment and the API dropped bad values silently, and values such as
// max-conn 4294967296 or vlan-level 99999999999 wrapped or exhausted memory.
// One test per source: about 120 runs of the agent each, which a loaded
// machine needs minutes for when they run as one test.
class NumericOptionsFrom : public ::testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(AgentBinary, NumericOptionsFrom,
                         ::testing::Values("command line", "environment", "file", "API"),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                           std::string n = p.param;
                           n.erase(std::remove(n.begin(), n.end(), ' '), n.end());
                           return n;
                         });

TEST_P(NumericOptionsFrom, BadValuesAreRefused) {
  const std::string source = GetParam();
  struct Option {
    std::string name;
    std::vector<std::string> bad;
    std::string why;
  };
  const std::string kInt64Wrap = "9223372036854775808";
  const auto range = [&](const std::string& name, const std::string& min, const std::string& max,
                         const std::string& below, const std::string& above) {
    return Option{name,
                  {below, above, "abc", "12x", kInt64Wrap},
                  "expected an integer from " + min + " to " + max};
  };
  const std::vector<Option> options = {
      range("query-obfuscation", "0", "2", "-1", "3"),
      range("capture-buflen", "0", "2147483647", "-1", "2147483648"),
      range("capture-snaplen", "0", "262144", "-1", "262145"),
      range("capture-timeout", "0", "2147483647", "-1", "2147483648"),
      range("vlan-level", "0", "8", "-1", "99999999999"),
      range("vlan-id", "0", "4095", "-1", "4096"),
      range("max-conn", "1", "4294967294", "0", "4294967296"),
      range("log-max-size", "0", "9223372036854", "-1", "9223372036855"),
      range("log-max-backups", "0", "2147483647", "-1", "4294967296"),
      range("query-log-buffer-size", "0", "1073741824", "-1", "1073741825"),
      range("stream-length-limit", "1", "4294967295", "0", "4294967296"),
      range("max-query-slots", "1", "4294967294", "-5", "4294967295"),
      range("num-procs", "1", "1024", "0", "1025"),
      range("digest-queue-size", "0", "1000000", "-1", "1000001"),
      range("max-sample-slots", "0", "2147483647", "-1", "2147483648"),
      range("sample-rate-limit", "0", "2147483647", "-1", "2147483648"),
      range("log-level", "0", "7", "-3", "4294967300"),
      {"capture-subsampling",
       {"-1", "9", "abc", "18446744073709551616"},
       "expected an integer from 0 to 8"},
      {"robust-rate", {"-1", "abc", "nan", "inf", "1e400"}, "expected a number of at least 0"},
      {"max-avg-digest-rate", {"-0.5", "x"}, "expected a number of at least 0"},
      {"sample-interval", {"-1", "NaN"}, "expected a number of at least 0"},
      {"sample-min-family-time", {"-1", "-inf"}, "expected a number of at least 0"},
      {"robust-timeout", {"-1s"}, "expected a duration of at least 0s"},
      {"robust-timeout", {"9223372036854775808ns"}, "value out of range"},
      {"robust-timeout", {"5", "abc"}, "not a duration"},
      {"host-id", {"abc", "-1"}, "not an unsigned integer"},
      {"host-id", {"18446744073709551616"}, "value out of range"},
      // Options whose every value works (deprecated ones, lengths that are
      // clamped) still refuse what is no number of their type.
      {"tag-with-conn-id-level", {"abc", "-1"}, "not an unsigned integer"},
      {"tag-with-conn-id-level", {"18446744073709551616"}, "value out of range"},
      {"sample-batch-size", {"1.5"}, "not an integer"},
      {"max-cardinality-slots", {kInt64Wrap}, "value out of range"},
      {"max-digest-length", {"abc"}, "not an integer"},
      {"max-sample-length", {kInt64Wrap}, "value out of range"},
      {"max-important-sample-length", {"x"}, "not an integer"},
  };

  TempDir dir;
  std::optional<ApiServer> api;
  if (source == "API") {
    api.emplace(dir);
    ASSERT_GT(api->port(), 0) << "the local API server did not start";
  }
  const std::string pcap = "--dump-file=" + Scratch().path() + "/empty.pcap";
  int runs = 0;
  for (const Option& opt : options) {
    std::string env_name = "TW_" + opt.name;
    for (char& c : env_name) c = c == '-' ? '_' : static_cast<char>(std::toupper(c));
    for (const std::string& v : opt.bad) {
      const std::string refused =
          "invalid value \"" + v + "\" for flag -" + opt.name + ": " + opt.why;
      const std::string file = dir.Write("bad.conf", "{\"" + opt.name + "\": \"" + v + "\"}");
      if (api) api->Serve("{\"" + opt.name + "\": \"" + v + "\"}");
      struct Source {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string want;
      };
      std::vector<Source> sources = {
          {"command line", {"--" + opt.name + "=" + v}, {}, refused},
          {"environment", {}, {env_name + "=" + v}, env_name + "=" + v + ": " + refused},
          {"file", {"--config-file=" + file}, {}, "config file " + file + ": " + refused},
      };
      // The configuration is fetched for a known host only.
      if (opt.name != "host-id") {
        sources.push_back({"API",
                           {"--host-id=42", "--api-token=t", "--log-type=stderr", pcap,
                            "--api-uri=" + (api ? api->uri() : "")},
                           {},
                           "configuration from api: " + refused});
      }
      for (const Source& src : sources) {
        if (src.name != source) continue;
        ++runs;
        SCOPED_TRACE(opt.name + "=" + v + " from the " + src.name);
        Result r = RunAgent(src.args, src.env);
        EXPECT_EQ(r.status, 1);
        EXPECT_THAT(r.err, HasSubstr("[FATAL]"));
        EXPECT_THAT(r.err, HasSubstr(src.want));
      }
    }
  }
  EXPECT_GT(runs, 100) << "no such source: " << source;
}

// --check-config reads every source and validates like a run, prints each
// value with its source, and neither fetches from the API, opens the log file
// nor captures (a live capture would not end by itself).
TEST(AgentBinary, CheckConfigPrintsEffectiveValuesAndSources) {
  TempDir dir;
  const std::string file = dir.Write("agent.conf", R"({"max-conn": 9000, "vlan-level": 2})");
  mkdir((dir.path() + "/logs").c_str(), 0755);
  // The API address refuses connections: fetching would end with status 7.
  const std::vector<std::string> base = {"--check-config",
                                         "--host-id=42",
                                         "--config-file=" + file,
                                         "--api-uri=http://u:ap1-s3cr3t@127.0.0.1:1/api",
                                         "--log-dir=" + dir.path() + "/logs",
                                         "--proxy-uri=http://p:pr0xy-s3cr3t@127.0.0.1:3128"};
  std::vector<std::string> args = base;
  args.push_back("--binding=127.0.0.1:9200");
  Result r = RunAgent(args, {"TW_API_TOKEN=t0k3n-s3cr3t", "TW_MAX_QUERY_SLOTS=300"});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const std::string want :
       {"  -max-conn                    \"9000\"  cfgfile\n",
        "  -vlan-level                  \"2\"  cfgfile\n",
        "  -max-query-slots             \"300\"  environ\n",
        "  -api-token                   \"<sensitive>\"  environ\n",
        "  -api-uri                     \"http://u:xxxxx@127.0.0.1:1/api\"  cmdline\n",
        "  -proxy-uri                   \"http://p:xxxxx@127.0.0.1:3128\"  cmdline\n",
        "  -binding                     \"127.0.0.1:9200\"  cmdline\n",
        "  -log-type                    \"file\"  default\n"}) {
    EXPECT_THAT(r.out, HasSubstr(want));
  }
  for (const char* secret : {"t0k3n", "pr0xy-s3cr3t", "ap1-s3cr3t"}) {
    EXPECT_THAT(r.out + r.err, Not(HasSubstr(secret)));
  }
  EXPECT_EQ(ReadFile(dir.path() + "/logs/tw-es-query_42.log"), "");

  // An invalid configuration ends with the status a run would end with.
  struct Row {
    const char* name;
    std::vector<std::string> more;
    std::vector<std::string> env;
    int status;
    const char* err;
  };
  const Row rows[] = {
      {"no binding", {}, {"TW_API_TOKEN=x"}, 1, "binding flag required."},
      {"bad binding port",
       {"--binding=127.0.0.1:0"},
       {"TW_API_TOKEN=x"},
       1,
       "expected a port from 1 to 65535"},
      {"no token", {"--binding=127.0.0.1:9200"}, {}, 3, "api-token flag required."},
      {"bad value in the environment",
       {"--binding=127.0.0.1:9200"},
       {"TW_API_TOKEN=x", "TW_NUM_PROCS=0"},
       1,
       "TW_NUM_PROCS=0: invalid value \"0\" for flag -num-procs: expected an integer from 1 to "
       "1024"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> a = base;
    a.insert(a.end(), row.more.begin(), row.more.end());
    Result bad = RunAgent(a, row.env);
    EXPECT_EQ(bad.status, row.status) << bad.err;
    EXPECT_THAT(bad.err, HasSubstr(row.err));
    EXPECT_THAT(bad.out, Not(HasSubstr("configuration is valid")));
  }
}

// --list-devices names every capture device with its addresses and what the
// configured bindings would capture on it; the loopback device is always there.
TEST(AgentBinary, ListDevices) {
  Result r = RunAgent({"--list-devices"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, ::testing::ContainsRegex("[0-9]+\\.lo \\[[a-z|]*loopback[a-z|]*\\]\n"
                                              "    addresses: 127\\.0\\.0\\.1"));
  EXPECT_THAT(r.out, Not(HasSubstr("captures:")));

  r = RunAgent({"--list-devices", "--binding=0.0.0.0:9200"}, {"TW_SUPPORT_IPV6=false"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, ::testing::ContainsRegex("\\.lo \\[[^]]*\\]\n    addresses: [^\n]*\n"
                                              "    captures: 127\\.0\\.0\\.1:9200"));

  r = RunAgent({"--list-devices", "--binding=127.0.0.1:9200", "--capture-device=nosuchdev0"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("captures: nothing of 127.0.0.1:9200\n"));
  EXPECT_THAT(r.out, HasSubstr("capture-device nosuchdev0 would capture nothing\n"));

  r = RunAgent({"--list-devices", "--binding=127.0.0.1:99999"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("invalid binding 127.0.0.1:99999"));
}

TEST(AgentBinary, LiveCaptureNeedsPrivileges) {
  if (geteuid() != 0) {
    Result r = RunAgent({"--host-id=42", "--api-token=x", "--log-type=stderr"});
    EXPECT_EQ(r.status, 9);
    EXPECT_THAT(r.err, HasSubstr("need to run as root / elevated admin"));
    return;
  }
  // An ordinary user (nobody) holds neither root nor the capture capabilities.
  Result r = RunAgent({"--host-id=42", "--api-token=x", "--log-type=stderr"}, {}, 65534);
  EXPECT_EQ(r.status, 9) << r.err;
  EXPECT_THAT(r.err, HasSubstr("[FATAL] pid["));
  EXPECT_THAT(r.err, HasSubstr("need to run as root / elevated admin"));

  // Reading a capture file needs no privilege: the next check (the token) fails.
  r = RunAgent({"--host-id=42", "--dump-file=/x.pcap"}, {}, 65534);
  EXPECT_EQ(r.status, 3) << r.err;

  // As root, live capture passes the check: the next one (the token) fails.
  r = RunAgent({"--host-id=42", "--log-type=stderr"});
  EXPECT_EQ(r.status, 3) << r.err;
}

TEST(AgentBinary, LogFileInLogDir) {
  TempDir dir;
  std::vector<std::string> args = Valid({"--log-type=file", "--log-dir=" + dir.path()});
  Result r = RunAgent(args);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string log = ReadFile(dir.path() + "/tw-es-query_42.log");
  EXPECT_THAT(log, HasSubstr("[INFO] pid["));
  EXPECT_THAT(log, HasSubstr("on host 42 starting, binding to 127.0.0.1:9200"));

  Result bad = RunAgent(Valid({"--log-type=file", "--log-dir=/nonexistent/dir"}));
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.err, HasSubstr("[FATAL]"));
  EXPECT_THAT(bad.err, HasSubstr("/nonexistent/dir"));
}

}  // namespace

namespace {

// Where the log goes must never hide why the agent stopped, nor lose lines.
TEST(AgentBinary, FatalLineReachesStandardErrorWithFileLogging) {
  TempDir dir;
  Result r = RunAgent(Valid({"--log-type=file", "--log-dir=" + dir.path(), "--binding=127.0.0.1"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("[FATAL]"));
  EXPECT_THAT(r.err, HasSubstr("invalid binding 127.0.0.1"));
  EXPECT_THAT(ReadFile(dir.path() + "/tw-es-query_42.log"), HasSubstr("invalid binding 127.0.0.1"));
}

TEST(AgentBinary, SyslogWithoutASystemLogFallsBackToStandardError) {
  if (access("/dev/log", F_OK) == 0) GTEST_SKIP() << "this machine has a system log";
  Result r = RunAgent(Valid({"--log-type=syslog"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("[WARN]"));
  EXPECT_THAT(r.err, HasSubstr("no system log listens on /dev/log"));
  EXPECT_THAT(r.err, HasSubstr("logging to standard error instead"));
  EXPECT_THAT(r.err, HasSubstr("on host 42 starting"));
}

// logrotate moves the file away and sends SIGHUP: the agent keeps running and
// writes its next lines to a new file under the old name.
TEST(AgentBinary, HangupReopensTheLogFile) {
  if (geteuid() != 0) GTEST_SKIP() << "live capture on lo needs root";
  TempDir dir;
  const std::string log = dir.path() + "/tw-es-query_42.log";
  std::vector<std::string> args = {"--host-id=42",
                                   "--api-token=x",
                                   "--log-type=file",
                                   "--log-dir=" + dir.path(),
                                   "--binding=127.0.0.1:9",
                                   "--fetch-config=false",
                                   "--dry-run",
                                   "--lock-dir=" + dir.path(),
                                   "--aggr-uri=127.0.0.1:9"};
  const std::string binary = std::string(AGENT_BINARY_DIR) + "/tw-es-query";
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    std::vector<char*> argv = {const_cast<char*>(binary.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    _exit(127);
  }
  auto wait_for = [](auto pred) {
    for (int i = 0; i < 6000; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  ASSERT_TRUE(wait_for([&] {
    return ReadFile(log).find("creating tw-es-query sniffer") != std::string::npos;
  })) << ReadFile(log);
  ASSERT_EQ(rename(log.c_str(), (log + ".1").c_str()), 0);
  kill(pid, SIGHUP);
  // Once no thread has SIGHUP pending, the handler has taken it.
  auto hup_pending = [pid] {
    std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("ShdPnd:");
    return at == std::string::npos || (std::stoull(status.substr(at + 7), nullptr, 16) & 1u) != 0;
  };
  ASSERT_TRUE(wait_for([&] { return !hup_pending(); }));
  // The next line (the exit line) goes to the new file; no line is lost.
  kill(pid, SIGINT);
  int wstatus = 0;
  bool exited = wait_for([&] { return waitpid(pid, &wstatus, WNOHANG) == pid; });
  if (!exited) {
    kill(pid, SIGKILL);
    waitpid(pid, &wstatus, 0);
  }
  ASSERT_TRUE(exited);
  ASSERT_TRUE(WIFEXITED(wstatus)) << "ended by signal " << WTERMSIG(wstatus);
  EXPECT_EQ(WEXITSTATUS(wstatus), 0);
  EXPECT_THAT(ReadFile(log), HasSubstr("exiting on interrupt"));
  EXPECT_THAT(ReadFile(log + ".1"), Not(HasSubstr("exiting on interrupt")));
  EXPECT_THAT(ReadFile(log + ".1"), HasSubstr("starting, binding to"));
}

}  // namespace

namespace {

// Capture that can never see anything is said at start, not left silent.
TEST(AgentBinary, WarnsAboutBindingsAndDevicesThatCaptureNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "live capture needs root";
  TempDir dir;
  std::vector<std::string> base = {
      "--host-id=42",          "--api-token=x", "--log-type=stderr",
      "--fetch-config=false",  "--dry-run",     "--lock-dir=" + dir.path(),
      "--aggr-uri=127.0.0.1:9"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> a = base;
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  // TEST-NET-2: no interface here has it. Capture then goes on (traffic to
  // it may still pass a device), so the run is ended from a device that
  // does not exist.
  Result r = RunAgent(with({"--binding=198.51.100.7:9200", "--capture-device=nosuchdev0"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("[WARN]"));
  EXPECT_THAT(r.err, HasSubstr("binding 198.51.100.7:9200: no interface of this host has this "
                               "address"));

  r = RunAgent(with({"--binding=127.0.0.1:9200", "--capture-device=nosuchdev0"}));
  EXPECT_THAT(r.err, Not(HasSubstr("binding 127.0.0.1:9200: no interface")));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err,
              HasSubstr("capture-device \"nosuchdev0\" does not exist; the devices here are ["));
  EXPECT_THAT(r.err, ::testing::ContainsRegex("the devices here are \\[.*lo"));
  EXPECT_THAT(r.err, HasSubstr("No capture device matched binding=127.0.0.1:9200"));
}

}  // namespace

namespace {

// Starts the agent without waiting for it; its standard error goes to err_path.
pid_t StartAgent(const std::vector<std::string>& args, const std::string& err_path) {
  const std::string binary = std::string(AGENT_BINARY_DIR) + "/tw-es-query";
  pid_t pid = fork();
  if (pid == 0) {
    int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(e, 1);
    dup2(e, 2);
    std::vector<char*> argv = {const_cast<char*>(binary.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    char path_env[] = "PATH=/usr/bin:/bin";
    char* envp[] = {path_env, nullptr};
    execve(binary.c_str(), argv.data(), envp);
    _exit(127);
  }
  return pid;
}

// Waits up to a minute for the agent to end; -1 when it did not.
int WaitAgent(pid_t pid) {
  int wstatus = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (waitpid(pid, &wstatus, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &wstatus, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

// Opens the write end of a FIFO once the agent holds its read end (up to a
// minute); -1 when it never does.
int OpenFifoWriter(const std::string& fifo) {
  int w = -1;
  for (int i = 0; i < 6000 && w < 0; ++i) {
    w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (w < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return w;
}

// The file header of an empty Ethernet capture.
const unsigned char kPcapHeader[24] = {0xd4, 0xc3, 0xb2, 0xa1, 2,    0,    4, 0, 0, 0, 0, 0,
                                       0,    0,    0,    0,    0xff, 0xff, 0, 0, 1, 0, 0, 0};

}  // namespace

// A termination signal is honoured while the agent still reads its
// configuration: from a FIFO nobody writes to, or from an API that accepts
// the connection and never answers.
TEST(AgentBinary, SignalDuringStartUpEndsTheProcess) {
  TempDir dir;
  const std::string err = dir.path() + "/err";
  {
    SCOPED_TRACE("configuration file that is a FIFO");
    const std::string fifo = dir.path() + "/conf.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    pid_t pid = StartAgent(Valid({"--config-file=" + fifo}), err);
    // The agent then waits for bytes that never come.
    int w = OpenFifoWriter(fifo);
    ASSERT_GE(w, 0) << ReadFile(err);
    kill(pid, SIGTERM);
    EXPECT_EQ(WaitAgent(pid), 0) << ReadFile(err);
    close(w);
    EXPECT_THAT(ReadFile(err), HasSubstr("tw-es-query version 1.7.914 exiting on terminated"));
  }
  {
    SCOPED_TRACE("configuration fetch from an API that never answers");
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(l, 4), 0);
    socklen_t len = sizeof a;
    getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string api = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/api";
    std::vector<std::string> args = Valid({"--api-uri=" + api});
    std::replace(args.begin(), args.end(), std::string("--fetch-config=false"),
                 std::string("--fetch-config=true"));
    pid_t pid = StartAgent(args, err);
    pollfd p{l, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 60000), 1) << ReadFile(err);
    int conn = accept(l, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    kill(pid, SIGINT);
    EXPECT_EQ(WaitAgent(pid), 0) << ReadFile(err);
    EXPECT_THAT(ReadFile(err), HasSubstr("tw-es-query version 1.7.914 exiting on interrupt"));
    close(conn);
    close(l);
  }
}

// An API that does not answer does not hold capture back, and the start-up
// event still reaches it once it answers. The API here holds the first
// connection without a word (the agent waits for it while capture starts),
// then drops it and answers every later request.
TEST(AgentBinary, CaptureStartsWhileTheApiIsSilent) {
  TempDir dir;
  const std::string err = dir.path() + "/err";
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(l, 16), 0);
  socklen_t len = sizeof a;
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string api = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/api";
  std::vector<std::string> args = Valid({"--api-uri=" + api});
  args.erase(std::remove(args.begin(), args.end(), std::string("--dry-run")), args.end());
  // A FIFO as capture file keeps capture going until the test ends it.
  const std::string fifo = dir.path() + "/cap.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::replace_if(
      args.begin(), args.end(),
      [](const std::string& s) { return s.rfind("--dump-file=", 0) == 0; }, "--dump-file=" + fifo);
  pid_t pid = StartAgent(args, err);

  pollfd p{l, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 60000), 1) << ReadFile(err);
  int silent = accept(l, nullptr, nullptr);
  ASSERT_GE(silent, 0);
  // Capture starts: the agent opens the capture file while the API is silent.
  int w = OpenFifoWriter(fifo);
  ASSERT_GE(w, 0) << ReadFile(err);
  ASSERT_EQ(write(w, kPcapHeader, sizeof kPcapHeader), 24);
  close(silent);

  // Every later request is answered; the start-up event must come.
  bool got_event = false;
  std::string requests;
  for (int i = 0; i < 50 && !got_event; ++i) {
    pollfd q{l, POLLIN, 0};
    if (poll(&q, 1, 60000) != 1) break;
    int c = accept(l, nullptr, nullptr);
    if (c < 0) break;
    std::string req;
    char buf[4096];
    size_t want = std::string::npos;
    for (;;) {
      pollfd r{c, POLLIN, 0};
      if (poll(&r, 1, 10000) != 1) break;
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
      size_t end = req.find("\r\n\r\n");
      if (end != std::string::npos && want == std::string::npos) {
        size_t cl = req.find("Content-Length: ");
        if (cl == std::string::npos) cl = req.find("content-length: ");
        want = end + 4 + (cl == std::string::npos ? 0 : std::stoul(req.substr(cl + 16)));
      }
      if (want != std::string::npos && req.size() >= want) break;
    }
    const char ok[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    (void)!write(c, ok, sizeof ok - 1);
    close(c);
    requests += req.substr(0, req.find("\r\n")) + "\n";
    // The only event of a start-up is the start-up event (its body may be
    // compressed, so only its path is looked at).
    got_event = req.rfind("POST /api/v2/events ", 0) == 0;
  }
  EXPECT_TRUE(got_event) << requests << ReadFile(err);
  close(w);  // capture ends
  EXPECT_EQ(WaitAgent(pid), 0) << ReadFile(err);
  close(l);
  const std::string log = ReadFile(err);
  EXPECT_LT(log.find("creating tw-es-query sniffer agent for file"),
            log.find("sent agent startup event to API"))
      << log;
}

// The shutdown line says what became of the shutdown event: sent to an API
// that takes it, failed when the API cannot be reached, none in a dry run
// (which sends nothing; it used to say "sent").
TEST(AgentBinary, ShutdownLineSaysWhatBecameOfTheEvent) {
  TempDir dir;
  ApiServer api(dir);
  ASSERT_GT(api.port(), 0);
  struct Row {
    const char* name;
    std::vector<std::string> args;
    const char* line;
  };
  const Row rows[] = {
      {"API takes the event", {"--api-uri=" + api.uri()}, "exiting on terminated [event:sent]"},
      {"API refuses connections",
       {"--api-uri=http://127.0.0.1:1/api"},
       "exiting on terminated [event:failed]"},
      {"dry run", {"--api-uri=" + api.uri(), "--dry-run"}, "exiting on terminated [event:none]"},
  };
  const std::string err = dir.path() + "/err";
  const std::string fifo = dir.path() + "/cap.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::string> args = Valid(r.args);
    args.erase(std::find(args.begin(), args.end(), std::string("--dry-run")));
    std::replace_if(
        args.begin(), args.end(),
        [](const std::string& s) { return s.rfind("--dump-file=", 0) == 0; },
        "--dump-file=" + fifo);
    pid_t pid = StartAgent(args, err);
    // Capture is open (and the shutdown action installed) once the agent
    // reads the FIFO; it reads until the test lets it go.
    int w = OpenFifoWriter(fifo);
    ASSERT_GE(w, 0) << ReadFile(err);
    ASSERT_EQ(write(w, kPcapHeader, sizeof kPcapHeader), 24);
    kill(pid, SIGTERM);
    EXPECT_EQ(WaitAgent(pid), 0) << ReadFile(err);
    close(w);
    EXPECT_THAT(ReadFile(err), HasSubstr(r.line));
  }
}

namespace {

// A lock that cannot be taken for a reason other than another instance says
// so, instead of blaming an instance that does not exist.
TEST(AgentBinary, LockFailureOtherThanAnotherInstanceSaysWhat) {
  TempDir dir;
  // The lock file's path is a directory: it cannot be opened as the lock.
  ASSERT_EQ(mkdir((dir.path() + "/tw-es-query_42").c_str(), 0755), 0);
  Result r = RunAgent(Valid({"--lock-dir=" + dir.path()}));
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("cannot take the single-instance lock in " + dir.path() + ": open " +
                               dir.path() + "/tw-es-query_42: Is a directory"));
  EXPECT_THAT(r.err, Not(HasSubstr("another instance appears to be running")));
}

}  // namespace
