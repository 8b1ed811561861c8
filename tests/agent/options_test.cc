// The agent's option table (order, defaults, hidden set, computed help
// texts) and the validation pieces that need no process exit.
#include "agent/options.h"

#include <sched.h>

#include <set>
#include <sstream>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "log/log.h"
#include "nlohmann/json.hpp"

namespace agent::app {
namespace {

using ::testing::HasSubstr;

// Collects log lines for the duration of a test.
class CaptureLog {
 public:
  class Out final : public log::Output {
   public:
    explicit Out(std::string* text) : text_(text) {}
    absl::Status Write(std::string_view bytes) override {
      text_->append(bytes);
      return absl::OkStatus();
    }

   private:
    std::string* text_;
  };
  CaptureLog() { log::SetOutput(std::make_unique<Out>(&text_)); }
  ~CaptureLog() { log::SetOutput(nullptr); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

struct Registered {
  Registered() {
    cfg.Name = "tw-es-query";
    cfg.Version = "1.7.914";
    cfg.ConfigFile = "/etc/tarnwick/tw-es-query.conf,/etc/tarnwick/global.conf";
    cfg.EnvPrefix = "TW";
    RegisterOptions(cfg, o);
  }
  config::Config cfg;
  Options o;
};

TEST(AgentOptions, TableOrderDefaultsAndHiddenSet) {
  struct Row {
    const char* name;
    const char* def;
    bool hidden;
  };
  // Registration order: framework, sniffer side, metrics side.
  const Row rows[] = {
      {"config-file", "/etc/tarnwick/tw-es-query.conf,/etc/tarnwick/global.conf", false},
      {"parameter-store-prefix", "", false},
      {"version", "false", false},
      {"help", "false", false},
      {"h", "false", true},
      {"help-json", "false", false},
      {"tag-with-conn-id-level", "0", true},
      {"robust-rate", "1", true},
      {"robust-timeout", "5s", true},
      {"aggr-uri", "/var/run/tarnwick/tw-aggregator/ipc.gob,127.0.0.1:8034", false},
      {"proxy-uri", "", false},
      {"api-uri", kDefaultApiUri, false},
      {"override-os-certs", "false", true},
      {"skip-certs", "false", true},
      {"aggr-bin-proto", "true", false},
      {"sample-batch-size", "0", true},
      {"api-token", "", false},
      {"query-obfuscation", "0", false},
      {"dump-file", "", true},
      {"capture-device", "", false},
      {"capture-mode", "sync", true},
      {"capture-buflen", "8388608", false},
      {"capture-snaplen", "65552", false},
      {"capture-timeout", "0", false},
      {"support-ipv6", "auto", false},
      {"vlan-level", "0", false},
      {"vlan-id", "0", false},
      {"binding-add-interfaces", "", true},
      {"max-conn", "8000", false},
      {"binding", "", false},
      {"capture-subsampling", "0", true},
      {"subsample-scaling", "true", true},
      {"log-dir", "/var/log/tarnwick/", false},
      {"log-type", "file", false},
      {"log-max-size", "50", false},
      {"log-max-backups", "5", false},
      {"profiling", "", true},
      {"fetch-config", "true", true},
      {"query-log-buffer-size", "4096", true},
      {"tag-delimiters", "= ", false},
      {"lock-dir", "/var/lock/tarnwick", false},
      {"pid-dir", "/var/run", true},
      {"stream-length-limit", "400", false},
      {"disable-sampling", "false", false},
      {"dyn-sample-text", "false", false},
      {"query-comment-pattern", "", false},
      {"max-digest-length", "2048", false},
      {"mysql-metrics-uri", "", true},
      {"run-dir", "/var/run/tarnwick", false},
      {"max-query-slots", "20000", false},
      {"digest-pfx-collapse", "", false},
      {"digest-stopwords", "", true},
      {"query-whitelist-pattern", "", false},
      {"query-blacklist-pattern", "", false},
      {"query-audit-pattern", "", true},
      {"tag-blacklist", "uuid", false},
      {"enable-audit-first-filter", "false", true},
      {"num-procs", "1", false},
      {"digest-queue-size", "500", false},
      {"block-fanout", "false", true},
      {"debug-queries", "", false},
      {"autolimit-digest-rate", "true", true},
      {"es-decode-queries", "true", false},
      {"build-version", "false", true},
      {"license", "false", true},
      {"help-secret", "false", true},
      {"check-config", "false", false},
      {"list-devices", "false", false},
      {"log-level", "4", false},
      {"disable-tagging", "false", true},
      {"disable-db-metrics", "false", true},
      {"disable-user-metrics", "false", true},
      {"disable-caller-metrics", "false", true},
      {"host-id", "0", false},
      {"digest-metrics", "true", false},
      {"max-sample-slots", "7500", false},
      {"dry-run", "false", true},
      {"max-avg-digest-rate", "10", false},
      {"enable-cardinality-metrics", "false", true},
      {"max-cardinality-slots", "0", true},
      {"sample-interval", "360", false},
      {"sample-min-family-time", "1", false},
      {"sample-rate-limit", "120", false},
      {"max-sample-length", "4096", true},
      {"max-important-sample-length", "16384", false},
      {"query-log", "", true},
  };
  Registered r;
  const auto& flags = r.cfg.flags().flags();
  ASSERT_EQ(flags.size(), std::size(rows));
  for (size_t i = 0; i < flags.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(flags[i]->name, rows[i].name);
    EXPECT_EQ(flags[i]->def_value, rows[i].def);
    EXPECT_EQ(r.cfg.IsHidden(flags[i]->name), rows[i].hidden);
  }
}

TEST(AgentOptions, ComputedHelpTextsAndSensitiveToken) {
  Registered r;
  auto help = [&](const char* n) { return r.cfg.flags().Lookup(n)->usage; };
  EXPECT_EQ(help("log-level"), "Logging level (DISABLED, FATAL, ... DEBUG)");
  EXPECT_EQ(help("query-obfuscation"), "Obfuscate SQL: 0=raw, 1=digest, 2=checksum");
  EXPECT_EQ(help("log-type"), "Output type for logging (file|syslog|stderr)");
  EXPECT_THAT(help("profiling"), HasSubstr(": <type>/<interval>, e.g. cpu/30s"));
  EXPECT_EQ(help("h"), "Show this usage message");
  EXPECT_EQ(help("capture-device"), "device to listen on; 'any' will listen on all in Linux");

  r.o.api_token = "abc-token";
  config::CurrentOptions cur = r.cfg.CurrentConfig();
  EXPECT_TRUE(cur["api-token"].Sensitive);
  EXPECT_EQ(cur["api-token"].Value, "<sensitive>");
  EXPECT_EQ(cur["max-conn"].Value, "8000");
  // A proxy's password is not reported either; the rest of its URI is.
  r.o.proxy_uri = "http://agent:pw@proxy.local:3128";
  cur = r.cfg.CurrentConfig();
  EXPECT_FALSE(cur["proxy-uri"].Sensitive);
  EXPECT_EQ(cur["proxy-uri"].Value, "http://agent:xxxxx@proxy.local:3128");
}

TEST(AgentOptions, SupportIpv6RefusesOtherValues) {
  Registered r;
  r.cfg.SetEnviron({});
  r.cfg.ConfigFile = "";
  absl::Status s = r.cfg.Parse(std::vector<std::string>{"--support-ipv6=yes"});
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(std::string(s.message()), HasSubstr("value not allowed"));
  EXPECT_THAT(std::string(s.message()), HasSubstr("-support-ipv6"));
}

TEST(AgentValidation, SampleLengthClamp) {
  struct Row {
    int64_t len, important, want_len, want_important;
  };
  const Row rows[] = {{4096, 16384, 4096, 16384}, {0, 16384, 63488, 63488},
                      {63489, 100, 63488, 63488}, {-5, 1, 63488, 63488},
                      {5000, 3000, 5000, 5000},   {63488, 63488, 63488, 63488},
                      {1, 0, 1, 63488},           {1, 1, 1, 1}};
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.len << "/" << r.important);
    Options o;
    o.max_sample_length = r.len;
    o.max_important_sample_length = r.important;
    ClampSampleLengths(o);
    EXPECT_EQ(o.max_sample_length, r.want_len);
    EXPECT_EQ(o.max_important_sample_length, r.want_important);
  }
}

TEST(AgentValidation, CaptureModeScaleAndDigestLength) {
  sniffer::CapSyncMode m = sniffer::CapSync;
  EXPECT_TRUE(sniffer::ParseCapSyncMode("ASYNC", &m));
  EXPECT_EQ(m, sniffer::CapAsync);
  EXPECT_TRUE(sniffer::ParseCapSyncMode("Auto", &m));
  EXPECT_EQ(m, sniffer::CapAuto);
  EXPECT_TRUE(sniffer::ParseCapSyncMode("sync", &m));
  EXPECT_EQ(m, sniffer::CapSync);
  EXPECT_FALSE(sniffer::ParseCapSyncMode("synchronous", &m));
  EXPECT_FALSE(sniffer::ParseCapSyncMode("", &m));

  // The scale matches what the capture filter keeps: exponents above 8 keep
  // one connection in 2^8, and the counts are scaled by that, never by 0.
  EXPECT_EQ(SubsampleScale(true, 0), 1u);
  EXPECT_EQ(SubsampleScale(true, 3), 8u);
  EXPECT_EQ(SubsampleScale(true, 8), 256u);
  EXPECT_EQ(SubsampleScale(true, 9), 256u);
  EXPECT_EQ(SubsampleScale(true, 64), 256u);
  EXPECT_EQ(SubsampleScale(true, UINT64_MAX), 256u);
  EXPECT_EQ(SubsampleScale(false, 3), 1u);

  EXPECT_EQ(ClampDigestLength(2048), 2048);
  EXPECT_EQ(ClampDigestLength(-1), 2147483583);
  EXPECT_EQ(ClampDigestLength(2147483584), 2147483583);
  EXPECT_EQ(ClampDigestLength(2147483583), 2147483583);
}

TEST(AgentValidation, InterfaceBindingExpansion) {
  // Devices of a pretend host: eth0 with an IPv4 and an IPv6 address, eth1
  // with the same IPv4 address again.
  auto devices = [](std::string_view pattern, bool ipv6) {
    std::vector<net::IP> out;
    if (pattern == "eth0" || pattern == "eth.*") {
      out.push_back(*net::IP::Parse("10.0.0.5"));
      if (ipv6) out.push_back(*net::IP::Parse("2001:db8::5"));
    }
    if (pattern == "eth.*") out.push_back(*net::IP::Parse("10.0.0.5"));
    return out;
  };
  struct Row {
    const char* text;
    bool ipv6;
    std::vector<std::string> want;
    bool warn;
  };
  const Row rows[] = {
      {"eth0:9200", true, {"10.0.0.5:9200", "[2001:db8::5]:9200"}, false},
      {"eth0:9200", false, {"10.0.0.5:9200"}, false},
      {"eth.*:9200", false, {"10.0.0.5:9200"}, false},
      {" eth0 : 9300 ", false, {"10.0.0.5:9300"}, false},
      {"eth0:65534", false, {"10.0.0.5:65534"}, false},
      {"eth0:0", false, {}, true},
      {"eth0:65535", false, {}, true},
      {"eth0:", false, {}, true},
      {":9200", false, {}, true},
      {"eth0", false, {}, true},
      {"eth0:92x", false, {}, true},
      {"eth0:+92", false, {}, true},
      {"eth0,eth0:9200", false, {"10.0.0.5:9200"}, true},
      {"wlan0:9200", false, {}, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    CaptureLog logs;
    EXPECT_EQ(ParseIfaceBinding(r.text, r.ipv6, devices), r.want);
    if (r.warn) {
      EXPECT_THAT(logs.text(), HasSubstr("[WARN]"));
      EXPECT_THAT(logs.text(), HasSubstr("parseIfaceBinding: invalid interface/port in \"" +
                                         std::string(r.text) + "\"; result=["));
    } else {
      EXPECT_THAT(logs.text(), HasSubstr("[INFO]"));
      EXPECT_THAT(logs.text(),
                  HasSubstr("parseIfaceBinding: \"" + std::string(r.text) + "\" -> ["));
    }
  }
}

// ConfigInit in this process, with the steps owned by the API client
// replaced by test functions. Options that would touch the process (the log
// file) are set so that they do not.
struct InitFixture {
  InitFixture() {
    id.name = "tw-es-query";
    id.version = "1.7.914";
    id.config_files = "";
    cfg.SetEnviron({});
    cfg.SetProcessArgs({"--host-id=42", "--api-token=t0k", "--log-type=stderr",
                        "--dump-file=/x.pcap", "--binding=127.0.0.1:9200", "--max-conn=77"});
    steps.has_capture_privileges = [] { return false; };
  }
  AgentIdentity id;
  config::Config cfg;
  Options o;
  ValidationSteps steps;
};

TEST(AgentValidation, ApiConfigurationFillsWhatNoOtherSourceSet) {
  InitFixture f;
  bool created = false;
  bool read_only = false;
  f.steps.create_api_client = [&](const Options& o) {
    created = true;
    EXPECT_EQ(o.api_token, "t0k");
    EXPECT_EQ(o.api_uri, kDefaultApiUri);
  };
  f.steps.setup_network = [](const Options&) { return absl::OkStatus(); };
  f.steps.set_api_read_only = [&](bool ro) { read_only = ro; };
  f.steps.fetch_config = [](const Options&) {
    return std::map<std::string, std::string>{
        {"max-conn", "5"},           {"vlan-level", "2"},
        {"dyn-sample-text", "true"}, {"disable-sampling", "true"},
        {"max-sample-length", "0"},  {"capture-mode", "Auto"},
        {"dry-run", "true"},         {"no-such-option", "1"}};
  };
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  ConfigInit(f.cfg, f.o, f.id, f.steps);
  // num-procs (1 by default) once pinned every thread to the first CPU.
  cpu_set_t after;
  ASSERT_EQ(sched_getaffinity(0, sizeof after, &after), 0);
  EXPECT_TRUE(CPU_EQUAL(&before, &after));
  EXPECT_EQ(f.o.num_procs, 1);
  EXPECT_TRUE(created);
  config::CurrentOptions cur = f.cfg.CurrentConfig();
  EXPECT_EQ(f.o.max_conn, 77);
  EXPECT_EQ(cur["max-conn"].Source, "cmdline");
  EXPECT_EQ(f.o.vlan_level, 2);
  EXPECT_EQ(cur["vlan-level"].Source, "api");
  // A fetched dyn-sample-text never switches full-text sampling back on.
  EXPECT_FALSE(f.o.dyn_sample_text);
  EXPECT_EQ(cur["dyn-sample-text"].Source, "");
  EXPECT_TRUE(f.o.disable_sampling);
  EXPECT_EQ(f.o.max_sample_length, 63488);
  EXPECT_EQ(f.o.max_important_sample_length, 63488);
  EXPECT_EQ(f.o.capture_sync_mode, sniffer::CapAuto);
  EXPECT_TRUE(f.o.dry_run);
  EXPECT_TRUE(read_only);
  EXPECT_EQ(f.o.binding, "127.0.0.1:9200");
  EXPECT_EQ(f.o.user_binding, "127.0.0.1:9200");
  EXPECT_FALSE(f.o.ipv6);
  EXPECT_EQ(f.o.run_options.RateLimit, 1);
  EXPECT_TRUE(f.o.run_options.PrintStack);
}

TEST(AgentValidation, DynSampleTextTurnsSamplingOnAndIpv6Follows) {
  InitFixture f;
  f.cfg.SetProcessArgs({"--host-id=42", "--api-token=t0k", "--log-type=stderr",
                        "--dump-file=/x.pcap", "--binding=[::1]:9200", "--dyn-sample-text",
                        "--disable-sampling", "--fetch-config=false"});
  f.steps.fetch_config = [](const Options&) -> absl::StatusOr<std::map<std::string, std::string>> {
    ADD_FAILURE() << "fetched although fetch-config is off";
    return std::map<std::string, std::string>{};
  };
  ConfigInit(f.cfg, f.o, f.id, f.steps);
  EXPECT_FALSE(f.o.disable_sampling);
  EXPECT_TRUE(f.o.ipv6);
  EXPECT_EQ(f.o.binding, "[::1]:9200");

  InitFixture g;
  g.cfg.SetProcessArgs({"--host-id=42", "--api-token=t0k", "--log-type=stderr",
                        "--dump-file=/x.pcap", "--binding=[::1]:9200", "--support-ipv6=false"});
  ConfigInit(g.cfg, g.o, g.id, g.steps);
  EXPECT_FALSE(g.o.ipv6);
}

TEST(AgentValidationDeathTest, CodedExits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  {
    InitFixture f;
    f.steps.fetch_config =
        [](const Options&) -> absl::StatusOr<std::map<std::string, std::string>> {
      return absl::UnavailableError("connection refused");
    };
    EXPECT_EXIT(ConfigInit(f.cfg, f.o, f.id, f.steps), testing::ExitedWithCode(7),
                "failed to get config from the API: connection refused");
  }
  {
    // A value the API serves is checked like one on the command line.
    InitFixture f;
    f.steps.fetch_config = [](const Options&) {
      return std::map<std::string, std::string>{{"vlan-level", "99"}, {"binding", "x"}};
    };
    EXPECT_EXIT(ConfigInit(f.cfg, f.o, f.id, f.steps), testing::ExitedWithCode(1),
                "configuration from api: invalid value \"99\" for flag -vlan-level: expected an "
                "integer from 0 to 8");
  }
  {
    InitFixture f;
    f.steps.setup_network = [](const Options&) {
      return absl::InvalidArgumentError("unsupported proxy scheme \"ftp\"");
    };
    EXPECT_EXIT(ConfigInit(f.cfg, f.o, f.id, f.steps), testing::ExitedWithCode(4),
                "bad proxy: unsupported proxy scheme");
  }
  {
    InitFixture f;
    f.cfg.SetProcessArgs({"--host-id=42", "--api-token=t0k"});
    EXPECT_EXIT(ConfigInit(f.cfg, f.o, f.id, f.steps), testing::ExitedWithCode(9),
                "need to run as root / elevated admin");
  }
  {
    InitFixture f;
    f.cfg.SetProcessArgs({"--host-id=42", "--dump-file=/x.pcap"});
    EXPECT_EXIT(ConfigInit(f.cfg, f.o, f.id, f.steps), testing::ExitedWithCode(3),
                "api-token flag required.");
  }
}

TEST(AgentValidation, LogFilePath) {
  EXPECT_EQ(LogFilePath("/var/log/tarnwick/", "tw-es-query", 42),
            "/var/log/tarnwick/tw-es-query_42.log");
  EXPECT_EQ(LogFilePath("/tmp/x", "a", 1), "/tmp/x/a_1.log");
  EXPECT_EQ(LogFilePath("/", "a", 1), "/a_1.log");
  EXPECT_EQ(LogFilePath("", "a", 1), "a_1.log");
}

}  // namespace
}  // namespace agent::app
