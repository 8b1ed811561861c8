// The agent's options: every option tw-es-query accepts with its default and
// help text, the hidden set, and the validation that runs once after all
// sources have been read (ConfigInit). Invalid input ends the process with a
// coded exit status. The values are written during ConfigInit only and are
// read-only afterwards, so any thread may read them once tasks start.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "config/config.h"
#include "config/value.h"
#include "core/robust.h"
#include "net/address.h"
#include "query/sample_chain.h"
#include "sniffer/handler.h"

namespace agent::app {

// The API endpoint used when `api-uri` is not given.
inline constexpr char kDefaultApiUri[] = "https://api.tarnwick.com/api";

// Names and version the entry point fixes before any option is parsed.
struct AgentIdentity {
  std::string name;               // configuration name, e.g. "tw-es-query"
  std::string version;            // e.g. "1.7.914"
  std::string config_files;       // default of `config-file`
  std::string env_prefix = "TW";  // environment-variable prefix
  std::string parameter_store_prefix;
  std::string metrics_agent_name;  // companion agent on the metrics-agent link
  std::string metric_label;        // agent label inside metric names
  std::string db_kind;             // database kind label
  bool report_incomplete_payload = true;
  std::string commit;  // the build's commit id, named by each check-in
  // Computed only when printed: asking libcurl its version loads the library,
  // which a run that never talks to the API does not otherwise need.
  std::function<std::string()> build_info;        // printed by --build-version
  std::function<std::string()> library_versions;  // lines --version prints after its own
};

struct Options {
  // --- sniffer side, in registration order --------------------------------
  uint64_t tag_with_conn_id_level = 0;
  double robust_rate = 1;
  std::chrono::nanoseconds robust_timeout = std::chrono::seconds(5);
  config::StringSlice aggr_uri{"/var/run/tarnwick/tw-aggregator/ipc.gob", "127.0.0.1:8034"};
  std::string proxy_uri;
  std::string api_uri = kDefaultApiUri;
  bool override_os_certs = false;
  bool skip_certs = false;
  bool aggr_bin_proto = true;
  int64_t sample_batch_size = 0;
  std::string api_token;  // sensitive: never printed
  int64_t query_obfuscation = 0;
  std::string dump_file;
  std::string capture_device;
  std::string capture_mode = "sync";
  int64_t capture_buflen = 8388608;
  int64_t capture_snaplen = 65552;
  int64_t capture_timeout = 0;
  config::StringChoose support_ipv6 = config::NewStringChoose("auto", "false", "true");
  int64_t vlan_level = 0;
  int64_t vlan_id = 0;
  std::string binding_add_interfaces;
  int64_t max_conn = 8000;
  std::string binding;  // normalised by validation
  uint64_t capture_subsampling = 0;
  bool subsample_scaling = true;
  std::string log_dir = "/var/log/tarnwick/";
  std::string log_type = "file";
  int64_t log_max_size = 50;
  int64_t log_max_backups = 5;
  std::string profiling;
  bool fetch_config = true;
  int64_t query_log_buffer_size = 4096;
  // `tag-delimiters` is bound to the digest settings' own value
  // (query::TagDelimiters()).
  std::string lock_dir = "/var/lock/tarnwick";
  std::string pid_dir = "/var/run";
  int64_t stream_length_limit = 400;
  bool disable_sampling = false;
  bool dyn_sample_text = false;
  std::string query_comment_pattern;
  int64_t max_digest_length = 2048;
  std::string mysql_metrics_uri;
  std::string run_dir = "/var/run/tarnwick";
  int64_t max_query_slots = 20000;
  config::StringSlice digest_pfx_collapse;
  config::StringSlice digest_stopwords;
  std::string query_whitelist_pattern;
  std::string query_blacklist_pattern;
  std::string query_audit_pattern;
  config::StringSlice tag_blacklist{"uuid"};
  bool enable_audit_first_filter = false;
  int64_t num_procs = 1;
  int64_t digest_queue_size = 500;
  bool block_fanout = false;
  std::string debug_queries;
  bool autolimit_digest_rate = true;
  bool es_decode_queries = true;
  // --- metrics side --------------------------------------------------------
  bool build_version = false;
  bool license = false;
  bool help_secret = false;
  bool check_config = false;
  bool list_devices = false;
  int64_t log_level = 4;
  bool disable_tagging = false;
  bool disable_db_metrics = false;
  bool disable_user_metrics = false;
  bool disable_caller_metrics = false;
  uint64_t host_id = 0;
  bool digest_metrics = true;
  int64_t max_sample_slots = 7500;
  bool dry_run = false;
  double max_avg_digest_rate = 10;
  bool enable_cardinality_metrics = false;
  int64_t max_cardinality_slots = 0;
  double sample_interval = 360;
  double sample_min_family_time = 1;
  int64_t sample_rate_limit = 120;
  int64_t max_sample_length = 4096;
  int64_t max_important_sample_length = 16384;
  std::string query_log;

  // --- derived by validation ----------------------------------------------
  std::string user_binding;  // `binding` as given, before normalisation
  bool ipv6 = false;
  sniffer::CapSyncMode capture_sync_mode = sniffer::CapSync;
  uint64_t subsample_scale = 1;
  int64_t stream_packet_limit = 400;
  core::RunOptions run_options;
  query::SampleFilterSetup sample_filters;
};

// The names hidden by the two registration steps, in their order. Two names
// of the first list are not options of this agent and are ignored.
const std::vector<std::string>& SnifferHiddenNames();
const std::vector<std::string>& MetricsHiddenNames();

// Registers every option on `cfg` (which must have Name etc. set) in table
// order, framework options first, and hides the hidden ones.
void RegisterOptions(config::Config& cfg, Options& o);

// Steps that belong to other parts of the agent. Each is skipped while it is
// empty; the part that owns it installs it before ConfigInit runs.
struct ValidationSteps {
  // Live capture needs root or CAP_NET_RAW + CAP_NET_ADMIN (status 9).
  std::function<bool()> has_capture_privileges;
  // Creates the API client with `api-uri` and `api-token`.
  std::function<void(const Options&)> create_api_client;
  // Process-wide network set-up (`proxy-uri`, `override-os-certs`,
  // `skip-certs`); an error ends the process with status 4.
  std::function<absl::Status(const Options&)> setup_network;
  // Fetches this agent's configuration from the API (option name -> text);
  // an error ends the process with status 7.
  std::function<absl::StatusOr<std::map<std::string, std::string>>(const Options&)> fetch_config;
  // Makes the API client read-only (dry run).
  std::function<void(bool)> set_api_read_only;
  // Addresses of capture devices whose names match a pattern.
  std::function<std::vector<net::IP>(std::string_view, bool)> sniffable_device_ips;
};

// Registers, parses and validates. Ends the process on invalid input and for
// --help-secret, --license and --build-version.
void ConfigInit(config::Config& cfg, Options& o, const AgentIdentity& id,
                const ValidationSteps& steps);

// --- validation pieces, exposed for tests -----------------------------------

// Values outside 1..63488 become 63488; the important length is at least the
// ordinary one.
void ClampSampleLengths(Options& o);
// With scaling on, 2^n for the exponent the capture filter applies (n capped
// at 8); 1 with scaling off.
uint64_t SubsampleScale(bool scaling, uint64_t subsampling);
// Clamps `max-digest-length` (negative and huge values become 2147483583).
int64_t ClampDigestLength(int64_t v);
// Expands `binding-add-interfaces` ("ifaceRegex:port,...") into
// "addr:port" entries for the matching devices, logging the result.
std::vector<std::string> ParseIfaceBinding(
    std::string_view text, bool ipv6,
    const std::function<std::vector<net::IP>(std::string_view, bool)>& device_ips);
// Path of the log file: `log-dir`, then NAME_HOSTID.log.
std::string LogFilePath(const std::string& dir, const std::string& name, uint64_t host_id);

// The sample-filter settings among the options (validated at start, used to
// build the filter chain).
query::SampleFilterOptions SampleFilterOptionsOf(const Options& o);

// --list-devices: every capture device with its flags and addresses and, when
// a binding is configured, the server endpoints it would capture. Returns
// the exit status.
int ListDevices(const Options& o, std::ostream& out);

// --check-config: the effective value of every option with its source
// ("default" when none set it); secrets masked.
void PrintEffectiveConfig(const config::Config& cfg, std::ostream& out);

// The program's licence notices (generated at build time from the notices of
// the libraries it links) and its own terms.
std::string_view LicenseText();

}  // namespace agent::app
