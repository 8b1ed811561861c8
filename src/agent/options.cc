/*
 * Turns the agent's option sources into checked settings for one run. RegisterOptions ties option
 * names to the addresses of Options fields, so the Options object must live as long as the Config
 * that writes to it. ConfigInit then drives everything: it parses the sources, overlays values
 * fetched from the API, and only after that clamps, normalises and derives fields in place,
 * because a fetched value may replace what was parsed. A bad setting mostly ends the process there
 * instead of being returned to the caller. ListDevices and PrintEffectiveConfig serve options that
 * print something and exit before any capture starts.
 */
#include "agent/options.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <type_traits>

#include "capture/pcap_handle.h"
#include "core/format.h"
#include "log/common.h"
#include "log/log.h"
#include "net/url.h"
#include "query/digest.h"
#include "re2/re2.h"
#include "sniffer/bindings.h"
#include "sniffer/devices.h"
#include "sniffer/filter.h"

namespace agent::app {
namespace {

// Longest sample text the statistics sampler keeps (62 KiB).
constexpr int64_t kMaxSampleLength = 63488;
// Largest digest input length; 64 bytes below 2^31 so that the digester's
// own bookkeeping cannot overflow an int.
constexpr int64_t kMaxDigestLength = 2147483583;

// Moves both ends inwards past white space, so a text of nothing but white space gives an empty
// string. The casts to unsigned char matter: std::isspace is undefined for a negative char, which
// a byte above 127 can be.
std::string Trim(std::string_view s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// Works byte by byte, so multi-byte characters are not folded as characters. The cast to unsigned
// char keeps std::tolower defined for bytes above 127.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Names are matched as text, not by where the option is registered: query-log and
// max-sample-length are in this list although RegisterMetricsSide adds them. Renaming an option
// means renaming it here too. The static vector is built once and the returned reference stays
// valid for the whole process.
const std::vector<std::string>& SnifferHiddenNames() {
  static const std::vector<std::string> names = {"robust-rate",
                                                 "robust-timeout",
                                                 "dump-file",
                                                 "fetch-config",
                                                 "profiling",
                                                 "query-log",
                                                 "query-log-buffer-size",
                                                 "pid-dir",
                                                 "mysql-metrics-uri",
                                                 "sample-batch-size",
                                                 "max-sample-length",
                                                 "samples-per-interval",
                                                 "sample-distribution-factor",
                                                 "capture-mode",
                                                 "capture-subsampling",
                                                 "subsample-scaling",
                                                 "tag-with-conn-id-level",
                                                 "block-fanout",
                                                 "override-os-certs",
                                                 "skip-certs",
                                                 "digest-stopwords",
                                                 "query-audit-pattern",
                                                 "enable-audit-first-filter",
                                                 "autolimit-digest-rate",
                                                 "binding-add-interfaces"};
  return names;
}

// Handed to Config::Hide just before RegisterMetricsSide runs. An option renamed there must be
// renamed here as well, or the entry no longer matches it.
const std::vector<std::string>& MetricsHiddenNames() {
  static const std::vector<std::string> names = {"build-version",
                                                 "license",
                                                 "help-secret",
                                                 "disable-tagging",
                                                 "disable-db-metrics",
                                                 "disable-user-metrics",
                                                 "disable-caller-metrics",
                                                 "enable-cardinality-metrics",
                                                 "max-cardinality-slots",
                                                 "dry-run"};
  return names;
}

namespace {

// Bounds of numeric options. A value outside them cannot work: it wraps
// when handed to the library or table that uses it, or asks for nothing.
constexpr int64_t kIntMax = 2147483647;  // libpcap and the log writer take an int
// 2^32 - 1, the upper bound of stream-length-limit.
constexpr int64_t kUint32Max = 4294967295;
// libpcap's largest snapshot; it cuts longer requests itself.
constexpr int64_t kMaxSnaplen = 262144;
// Each VLAN level repeats the whole capture filter once more. Real networks
// stack at most two or three tags (802.1Q inside 802.1ad); eight keeps the
// filter of many bindings well inside the kernel's 4096-instruction limit.
constexpr int64_t kMaxVlanLevel = 8;
constexpr int64_t kMaxVlanId = 4095;  // a VLAN id has 12 bits
// Connection and digest tables index their slots with 32 bits, one value of
// which marks "no slot".
constexpr int64_t kMaxConn = 4294967294;
// The capture filter compares at most the whole low byte of the client port.
constexpr uint64_t kMaxSubsampling = 8;
// The size in bytes (MB x 1,000,000) must fit in 64 bits.
constexpr int64_t kMaxLogSizeMB = INT64_MAX / 1000000;
// The query log's write buffer; a gigabyte is far past any use.
constexpr int64_t kMaxQueryLogBuffer = int64_t{1} << 30;
// Threads that decode connections at once; beyond this a host has no cores.
constexpr int64_t kMaxNumProcs = 1024;
// Digests queued per second for the API; the service accepts far fewer.
constexpr int64_t kMaxDigestQueue = 1000000;

template <typename I>
void AddRange(config::Config& cfg, I* v, std::string_view name, std::string_view help,
              std::type_identity_t<I> min, std::type_identity_t<I> max) {
  cfg.AddValue(std::make_unique<config::RangeValue<I>>(v, min, max), name, help);
}

// Zero is the lower bound and there is no upper one, so rates and intervals can be switched to 0
// but not made negative.
void AddMinFloat(config::Config& cfg, double* v, std::string_view name, std::string_view help) {
  cfg.AddValue(std::make_unique<config::MinFloatValue>(v, 0), name, help);
}

// The duration counterpart of AddMinFloat: the value type rejects what is below zero and sets no
// maximum here.
void AddNonNegative(config::Config& cfg, std::chrono::nanoseconds* v, std::string_view name,
                    std::string_view help) {
  cfg.AddValue(std::make_unique<config::NonNegativeDurationValue>(v), name, help);
}

// Only ties names, help texts and bounds to fields; values arrive later, when ConfigInit calls
// Parse or applies the fetched configuration. Bounds given to AddRange are checked by the value
// itself, while options added with plain Add and needing limits are corrected or checked in
// ConfigInit.
void RegisterSnifferSide(config::Config& cfg, Options& o) {
  cfg.Add(&o.tag_with_conn_id_level, "tag-with-conn-id-level",
          "Tag each query with its connection id");
  AddMinFloat(cfg, &o.robust_rate, "robust-rate", "Maximum permitted panics per second");
  AddNonNegative(cfg, &o.robust_timeout, "robust-timeout",
                 "Maximum permitted time for exceeding --robust-rate");
  cfg.Add(&o.aggr_uri, "aggr-uri", "The URI of the Tarnwick tw-aggregator agent");
  cfg.Add(&o.proxy_uri, "proxy-uri", "The URI for a http, https or socks5 proxy");
  cfg.Add(&o.api_uri, "api-uri", "The URI of the Tarnwick API");
  cfg.Add(&o.override_os_certs, "override-os-certs",
          "Use embedded CA certificates instead of the ones supplied by the OS");
  cfg.Add(&o.skip_certs, "skip-certs",
          "Make TLS accept any certificate presented by the server and any host name in that "
          "certificate");
  cfg.Add(&o.aggr_bin_proto, "aggr-bin-proto",
          "Use the binary protocol when sending to tw-aggregator");
  cfg.Add(&o.sample_batch_size, "sample-batch-size", "DEPRECATED");
  cfg.Add(&o.api_token, "api-token", "The token to use for API communications");
  AddRange(cfg, &o.query_obfuscation, "query-obfuscation",
           core::Sprintf("Obfuscate SQL: %d=raw, %d=digest, %d=checksum", 0, 1, 2), 0, 2);
  cfg.Add(&o.dump_file, "dump-file", "Read from this tcpdump file");
  cfg.Add(&o.capture_device, "capture-device",
          "device to listen on; 'any' will listen on all in Linux");
  cfg.Add(&o.capture_mode, "capture-mode", "Mode to use in TCP sniffer: AUTO, ASYNC or SYNC");
  AddRange(cfg, &o.capture_buflen, "capture-buflen",
           "Buffer size, in bytes, for the packet sniffer", 0, kIntMax);
  AddRange(cfg, &o.capture_snaplen, "capture-snaplen", "Maximum snapshot length to capture", 0,
           kMaxSnaplen);
  AddRange(cfg, &o.capture_timeout, "capture-timeout",
           "Maximum time to wait before emptying capture buffer", 0, kIntMax);
  cfg.Add(&o.support_ipv6, "support-ipv6", "Enable support for capturing IPv6 packets");
  AddRange(cfg, &o.vlan_level, "vlan-level", "Support this many VLAN tags in a packet", 0,
           kMaxVlanLevel);
  AddRange(cfg, &o.vlan_id, "vlan-id", "The first VLAN header should match this id", 0, kMaxVlanId);
  cfg.Add(&o.binding_add_interfaces, "binding-add-interfaces",
          "Comma separated additional bind strings formatted as interfaceRegex:port");
  AddRange(cfg, &o.max_conn, "max-conn", "Track at most this many connections", 1, kMaxConn);
  cfg.Add(&o.binding, "binding",
          "This is a list of comma separated bind strings as seen in /proc/net/tcp");
  // The value is an exponent, not a count: 3 means one connection in 8, and the maximum of 8 means
  // one in 256. SubsampleScale derives the matching multiplier.
  AddRange(cfg, &o.capture_subsampling, "capture-subsampling",
           "Capture one connection in 2**n. Default 2**0 = 1, so all connections", 0,
           kMaxSubsampling);
  cfg.Add(&o.subsample_scaling, "subsample-scaling", "Adjust stats to subsampling frequency");
  cfg.Add(&o.log_dir, "log-dir",
          "Directory where this program will write its log (for --log-type=file)");
  cfg.Add(&o.log_type, "log-type", "Output type for logging (file|syslog|stderr)");
  AddRange(cfg, &o.log_max_size, "log-max-size",
           "Max. size (in MB) for the log; zero to disable rotation", 0, kMaxLogSizeMB);
  AddRange(cfg, &o.log_max_backups, "log-max-backups", "Max. number of logs to keep (0=infinite)",
           0, kIntMax);
  cfg.Add(&o.profiling, "profiling", "gperftools profiler: <type>/<interval>, e.g. cpu/30s");
  cfg.Add(&o.fetch_config, "fetch-config", "Fetch configuration from, and report it to, the API");
  AddRange(cfg, &o.query_log_buffer_size, "query-log-buffer-size",
           "Buffer size, in bytes, for the query log.", 0, kMaxQueryLogBuffer);
  // This option writes straight into state owned by the query module instead of a field of
  // Options, so the setting is shared by the whole process and a second Options object would not
  // get its own copy.
  cfg.Add(&query::TagDelimiters(), "tag-delimiters",
          "A 2-character string representing the delimiters between name-value pairs and "
          "tags, respectively");
  cfg.Add(&o.lock_dir, "lock-dir", "Directory where this program will write its lock file");
  cfg.Add(&o.pid_dir, "pid-dir", "Directory where this program will write its PID file");
  AddRange(cfg, &o.stream_length_limit, "stream-length-limit",
           "Max. number of packets to track per stream per connection. (To cap memory/gc)", 1,
           kUint32Max);
  cfg.Add(&o.disable_sampling, "disable-sampling", "Do not take full-text samples of queries");
  cfg.Add(&o.dyn_sample_text, "dyn-sample-text",
          "Allow dynamically enabling full query sampling when instructed by supervisor");
  cfg.Add(&o.query_comment_pattern, "query-comment-pattern",
          "Whether samples should be restricted to query comments: '' No, '*' Yes, '...' regexp "
          "describing desired part of comment.");
  // Has no range on purpose: -1 is a legal way to ask for no limit, and ClampDigestLength later
  // turns it into the largest usable length.
  cfg.Add(&o.max_digest_length, "max-digest-length",
          "Max length of query text to be digested (-1=infinite)");
  cfg.Add(&o.mysql_metrics_uri, "mysql-metrics-uri",
          "The URI of the Tarnwick tw-mysql-metrics agent (DEPRECATED)");
  cfg.Add(&o.run_dir, "run-dir", "Base run directory for Tarnwick's agents");
  AddRange(cfg, &o.max_query_slots, "max-query-slots", "Max number of query digests to remember", 1,
           kMaxConn);
  cfg.Add(&o.digest_pfx_collapse, "digest-pfx-collapse",
          "List of comma separated prefixes that trigger aggresive digesting of the rest of the "
          "identifier");
  cfg.Add(&o.digest_stopwords, "digest-stopwords",
          "List of comma separated words that trigger digest truncation");
  cfg.Add(&o.query_whitelist_pattern, "query-whitelist-pattern",
          "Regular expression describing the queries that should be sampled. If not specified "
          "defaults to all queries. Operates independently of query-blacklist-pattern.");
  cfg.Add(&o.query_blacklist_pattern, "query-blacklist-pattern",
          "Regular expression describing the queries that should not be sampled. If not "
          "specified defaults to no queries. Operates independently of "
          "query-whitelist-pattern.");
  cfg.Add(&o.query_audit_pattern, "query-audit-pattern",
          "Regular expression describing the queries that should be audited. Queries that "
          "match this pattern will be sampled at the first occurrence.");
  cfg.Add(&o.tag_blacklist, "tag-blacklist", "List of comma separated tags to be ignored");
  cfg.Add(&o.enable_audit_first_filter, "enable-audit-first-filter",
          "Enable the audit-first query sample filter");
  AddRange(cfg, &o.num_procs, "num-procs",
           "Maximum number of the agent's decoding threads busy at once", 1, kMaxNumProcs);
  AddRange(cfg, &o.digest_queue_size, "digest-queue-size",
           "The number of query digests to queue for sending to the api at a time. If more "
           "queries than this are seen in a second they will be discarded, and we will try to "
           "send the digest the next time we see the query.",
           0, kMaxDigestQueue);
  cfg.Add(&o.block_fanout, "block-fanout",
          "If set, don't let the fanout task drop query events when the downstream channel is "
          "full.");
  cfg.Add(&o.debug_queries, "debug-queries", "csv list of query ids to debug");
  cfg.Add(&o.autolimit_digest_rate, "autolimit-digest-rate",
          "Automatically set digest levels to limit digest rate");
  cfg.Add(&o.es_decode_queries, "es-decode-queries",
          "Decode Elasticsearch requests and responses into query events (false: track "
          "connections only)");
}

// Works like RegisterSnifferSide for the remaining options, among them the ones that print
// something and exit.
void RegisterMetricsSide(config::Config& cfg, Options& o) {
  cfg.Add(&o.build_version, "build-version", "Print the packages and versions in this build");
  cfg.Add(&o.license, "license", "Print the usage terms of this program");
  cfg.Add(&o.help_secret, "help-secret", "Print all configuration options");
  cfg.Add(&o.check_config, "check-config",
          "Read and validate every configuration source, print the effective configuration "
          "and exit, without contacting the API or capturing");
  cfg.Add(&o.list_devices, "list-devices",
          "Print the capture devices, their addresses and what each would capture, and exit");
  // The names in the help text are looked up from the log module, so they follow its levels, but
  // the range 0 to 7 is written out here and has to be kept in step by hand.
  AddRange(cfg, &o.log_level, "log-level",
           core::Sprintf("Logging level (%s, %s, ... %s)", log::LevelName(log::DISABLED),
                         log::LevelName(log::FATAL), log::LevelName(log::DEBUG)),
           0, 7);
  cfg.Add(&o.disable_tagging, "disable-tagging", "Disable query comment tagging feature");
  cfg.Add(&o.disable_db_metrics, "disable-db-metrics", "Disable per-DB metrics for queries");
  cfg.Add(&o.disable_user_metrics, "disable-user-metrics", "Disable per-user metrics for queries");
  cfg.Add(&o.disable_caller_metrics, "disable-caller-metrics",
          "Disable per-host metrics for queries");
  // No bound is set here. Zero counts as "not given" and is refused in ConfigInit, after the
  // options that only print information have had their chance to exit.
  cfg.Add(&o.host_id, "host-id", "Perform work related to this host ID");
  cfg.Add(&o.digest_metrics, "digest-metrics",
          "Digest numbers in database/schema/keyspace/table/collection/column/index names");
  AddRange(cfg, &o.max_sample_slots, "max-sample-slots",
           "Max number of families to simultaneously keep sample data for", 0, kIntMax);
  cfg.Add(&o.dry_run, "dry-run", "If enabled, writes to the API are muted");
  AddMinFloat(cfg, &o.max_avg_digest_rate, "max-avg-digest-rate",
              "Maximum number of digests to send on average");
  cfg.Add(&o.enable_cardinality_metrics, "enable-cardinality-metrics", "DEPRECATED");
  cfg.Add(&o.max_cardinality_slots, "max-cardinality-slots", "DEPRECATED");
  AddMinFloat(cfg, &o.sample_interval, "sample-interval",
              "Number of seconds between mandatory sampling (per family)");
  AddMinFloat(cfg, &o.sample_min_family_time, "sample-min-family-time",
              "Minimum total family time in seconds to consider for sampling");
  AddRange(cfg, &o.sample_rate_limit, "sample-rate-limit", "Minimum seconds between samples", 0,
           kIntMax);
  // Out-of-range lengths are accepted here and at the next option; ClampSampleLengths replaces
  // them instead of failing the start.
  cfg.Add(&o.max_sample_length, "max-sample-length",
          "Max length [truncation] for queries to be sampled");
  cfg.Add(&o.max_important_sample_length, "max-important-sample-length",
          "Max length [truncation] for important queries to be sampled");
  cfg.Add(&o.query_log, "query-log",
          "CSV file to log queries as they are first seen. Logging is disabled if this "
          "parameter is empty.");
}

}  // namespace

// Has to run before Config::Parse, which can only assign options that exist. Masking and hiding
// are set up ahead of the registrations they concern, and both refer to options by name, so a
// renamed option must be changed here too or its value would be shown in full.
void RegisterOptions(config::Config& cfg, Options& o) {
  cfg.Init();
  // The token authenticates the agent: it is masked wherever option values
  // are shown or reported.
  cfg.MarkSensitive("api-token");
  // A password inside a URL is shown as "xxxxx".
  cfg.SetRedactor("proxy-uri", [](const std::string& v) { return net::RedactUrlText(v); });
  cfg.SetRedactor("api-uri", [](const std::string& v) { return net::RedactUrlText(v); });
  cfg.Hide(SnifferHiddenNames());
  RegisterSnifferSide(cfg, o);
  cfg.Hide(MetricsHiddenNames());
  RegisterMetricsSide(cfg, o);
}

// Replaces unusable lengths instead of rejecting them, and keeps the rule that important queries
// are never cut shorter than ordinary ones. With 0 and 1000 as input, the first becomes 63488 and
// the second, valid by itself, is then raised to 63488 as well.
void ClampSampleLengths(Options& o) {
  for (int64_t* v : {&o.max_sample_length, &o.max_important_sample_length}) {
    // Zero and negative values select the ceiling, not "no sample text".
    if (*v < 1 || *v > kMaxSampleLength) *v = kMaxSampleLength;
  }
  // Must follow the loop: compared with an unclamped ordinary length, the important one could be
  // raised above the ceiling.
  if (o.max_important_sample_length < o.max_sample_length) {
    o.max_important_sample_length = o.max_sample_length;
  }
}

// The factor is two to the power of the effective subsampling: 3 gives 8, and 0 gives 1. The
// exponent comes from the sniffer's EffectiveSubsampling and not from the raw option. With scaling
// off the factor is 1, so multiplying by it changes nothing.
uint64_t SubsampleScale(bool scaling, uint64_t subsampling) {
  if (!scaling) return 1;
  return uint64_t{1} << sniffer::EffectiveSubsampling(subsampling);
}

// Negative input means no limit and becomes the maximum, as does anything above it: -1 gives
// 2147483583. Zero is kept as zero, unlike in ClampSampleLengths, where it selects the ceiling.
int64_t ClampDigestLength(int64_t v) {
  if (v < 0 || v > kMaxDigestLength) return kMaxDigestLength;
  return v;
}

// Expands "interface:port" items into one "address:port" entry for each address that device_ips
// returns for the interface part. Bad items are skipped and cause a single warning at the end,
// while good items in the same text still count. The result may be empty, and entries keep the
// order in which they were first found.
std::vector<std::string> ParseIfaceBinding(
    std::string_view text, bool ipv6,
    const std::function<std::vector<net::IP>(std::string_view, bool)>& device_ips) {
  std::vector<std::string> result;
  bool invalid = false;
  size_t start = 0;
  // The comparison includes the end position so that whatever follows the last comma is examined
  // even when it is empty. For "a:1," the second round starts at 4, the size of the text, finds an
  // empty item and marks the text invalid; start then becomes 5 and the loop ends. An empty text
  // is invalid for the same reason, so callers check for it first.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view item = text.substr(start, comma - start);
    start = comma + 1;

    // Splits at the last colon because the interface part is a pattern and may hold colons itself,
    // as in "(?:eth|en)0:9200". It cannot hold a comma, since the text has already been cut at
    // commas.
    size_t colon = item.rfind(':');
    // Refuses an item with no colon, with nothing before it, or with nothing after it. A part made
    // only of white space passes here and is caught after trimming.
    if (colon == std::string_view::npos || colon == 0 || colon + 1 >= item.size()) {
      invalid = true;
      continue;
    }
    const std::string iface = Trim(item.substr(0, colon));
    const std::string port = Trim(item.substr(colon + 1));
    // Digits are checked by hand because strtol would also take "+80" or stop quietly at the x in
    // "80x". The limit of five characters keeps the number far from overflowing a long.
    bool digits = !port.empty() && port.size() <= 5;
    for (char c : port) digits = digits && c >= '0' && c <= '9';
    const long p = digits ? std::strtol(port.c_str(), nullptr, 10) : 0;
    if (iface.empty() || !digits || p <= 0 || p >= 65535) {
      invalid = true;
      continue;
    }
    // A pattern for which the lookup returns no address adds nothing and is not counted as
    // invalid.
    for (const net::IP& ip : device_ips(iface, ipv6)) {
      // IPv6 addresses contain colons, so they are put in brackets to keep the port separable.
      std::string entry = ip.Is4() ? ip.String() + ":" + port : "[" + ip.String() + "]:" + port;
      bool seen = false;
      // Two patterns can match the same device, which would otherwise bind the same address and
      // port twice. The scan is linear, which suits the short lists of a host's addresses.
      for (const std::string& r : result) seen = seen || r == entry;
      if (!seen) result.push_back(std::move(entry));
    }
  }
  if (invalid) {
    log::Warnf("parseIfaceBinding: invalid interface/port in %q; result=%v", text, result);
  } else {
    log::Printf("parseIfaceBinding: %q -> %v", text, result);
  }
  return result;
}

// Builds the path from directory, agent name and host id, so agents for different hosts do not
// share a log. For example "/var/log//", "es" and 7 give "/var/log/es_7.log". The trimming loop
// stops at one character so that "/" survives as the root directory.
std::string LogFilePath(const std::string& dir, const std::string& name, uint64_t host_id) {
  std::string file = name + "_" + std::to_string(host_id) + ".log";
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  // An empty directory gives a bare file name, which is resolved against the working directory.
  if (d.empty()) return file;
  if (d == "/") return "/" + file;
  return d + "/" + file;
}

// The return value is used as the exit status: 1 when the devices cannot be listed or the binding
// does not parse, otherwise 0, even when no device exists or none would capture. It is called
// before the checks on host id, privileges and token, so it has to cope with an empty binding and
// parse that text itself.
int ListDevices(const Options& o, std::ostream& out) {
  auto devices = capture::FindAllDevs();
  if (!devices.ok()) {
    out << "cannot list capture devices: " << devices.status().message() << '\n' << std::flush;
    return 1;
  }
  // What each device would capture, as the run would choose it.
  std::vector<sniffer::Netdevice> chosen;
  std::string binds;
  if (!o.binding.empty()) {
    auto parsed = sniffer::ParseBindingOption(o.binding);
    if (!parsed.ok()) {
      out << parsed.status().message() << '\n' << std::flush;
      return 1;
    }
    bool ipv6 = parsed->RequiresIPv6();
    // Same rule as step 15 of ConfigInit: "auto" leaves the decision to the bindings, and an
    // explicit choice overrides it. Change both places together, or the listing will differ from
    // the run.
    if (o.support_ipv6.choice() != "auto") ipv6 = o.support_ipv6.choice() == "true";
    binds = parsed->GetBinds();
    chosen = sniffer::GetCaptureDevices(o.capture_device, binds, ipv6, /*quiet=*/true);
  }
  int n = 0;
  for (const capture::Interface& d : *devices) {
    std::string addrs;
    for (const std::vector<uint8_t>& a : d.Addresses) {
      net::IP ip = net::IP::FromBytes(a.data(), a.size());
      // An address whose bytes do not give an IP is left out; when none remain the line below says
      // "none".
      if (!ip.Empty()) addrs += " " + ip.String();
    }
    // The increment numbers devices from 1 and also leaves the total in n, which decides about the
    // "no capture devices" line after the loop.
    out << core::Sprintf("%d.%s [%s]%s\n", ++n, d.Name, d.FlagNames(),
                         d.Description.empty() ? "" : " (" + d.Description + ")");
    out << "    addresses:" << (addrs.empty() ? " none" : addrs) << '\n';
    // Without a binding option there is nothing to match devices against, so the line about
    // captures is left out instead of claiming that nothing would be captured.
    if (binds.empty()) continue;
    std::string captures;
    for (const sniffer::Netdevice& c : chosen) {
      if (c.Name != d.Name) continue;
      for (const sniffer::Binding& b : c.Binds) captures += " " + sniffer::BindingText(b);
    }
    out << "    captures:" << (captures.empty() ? " nothing of " + binds : captures) << '\n';
  }
  if (n == 0) out << "no capture devices\n";
  // A chosen device may carry no bindings, so a non-empty list alone does not show that traffic
  // would be captured.
  const bool captures_any = std::any_of(
      chosen.begin(), chosen.end(), [](const sniffer::Netdevice& c) { return !c.Binds.empty(); });
  if (!o.capture_device.empty() && !binds.empty() && !captures_any) {
    out << "capture-device " << o.capture_device << " would capture nothing\n";
  }
  out << std::flush;
  return 0;
}

// Reads names, values and sources back from the Config and not from Options, so the output can
// name where each value was set; an empty source is shown as "default".
void PrintEffectiveConfig(const config::Config& cfg, std::ostream& out) {
  out << cfg.Name << ": the configuration is valid. Effective values and their sources "
      << "(the API's configuration is not fetched by --check-config):\n";
  for (const auto& [name, cur] : cfg.CurrentConfig()) {
    out << core::Sprintf("  -%-27s %q  %s\n", name, cur.Value,
                         cur.Source.empty() ? "default" : cur.Source);
  }
  out << std::flush;
}

// Runs the start-up steps in a fixed order and returns only when the run may begin; errors and the
// print-only options end the process from inside. Results are left in o, which the caller passes
// on. The hooks in steps may be unset: each is tested before use, and an unset one skips its step
// or gets an empty substitute. Keep clamping, derived fields and module settings behind the fetch
// from the API, or they would be computed from values that it then replaces.
void ConfigInit(config::Config& cfg, Options& o, const AgentIdentity& id,
                const ValidationSteps& steps) {
  // 1. Seed the process's pseudo-random generator.
  std::srand(static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count() ^
                                   std::chrono::system_clock::now().time_since_epoch().count()));

  // 2-4.1. Framework, hidden names and every option.
  cfg.Name = id.name;
  cfg.Version = id.version;
  cfg.ConfigFile = id.config_files;
  cfg.EnvPrefix = id.env_prefix;
  cfg.ParameterStorePrefix = id.parameter_store_prefix;
  // Passed on as a function and not as text, so the library versions are collected only if
  // something asks for them.
  cfg.VersionDetails = id.library_versions;
  cfg.Synopsis =
      "a monitoring agent for Elasticsearch: it watches the server's TCP traffic and reports "
      "query metrics, digests and samples";
  cfg.UsageLine = "Usage: " + id.name + " [-option=value ...]";
  RegisterOptions(cfg, o);

  // 4.2. Every source; --version and --help end the process in here.
  if (absl::Status s = cfg.Parse(); !s.ok()) log::Fatalln(std::string(s.message()));

  // 4.3-4.5. Informational options.
  if (o.help_secret) {
    // This and the following print-only options exit before the host id, privileges and token are
    // checked, so they work on a host that has not been configured yet.
    cfg.Usage(true);
    log::ExitProcess(0);
  }
  if (o.license) {
    // The explicit flush is needed because log::ExitProcess leaves without running static
    // destructors, which would otherwise write out what std::cout still buffers.
    std::cout << LicenseText() << '\n' << std::flush;
    log::ExitProcess(0);
  }
  if (o.build_version) {
    // The build_info function may be unset, in which case only an empty line is printed.
    std::cout << (id.build_info ? id.build_info() : std::string()) << '\n' << std::flush;
    log::ExitProcess(0);
  }
  if (o.list_devices) log::ExitProcess(ListDevices(o, std::cout));

  // 4.6-4.7.
  log::SetLevel(static_cast<int>(o.log_level));
  if (o.host_id == 0) log::Fatalln("host-id flag required.");

  // 5. Live capture needs privileges; reading a file does not.
  // --check-config checks the configuration, not the account it runs under.
  if (o.dump_file.empty() && !o.check_config && steps.has_capture_privileges &&
      !steps.has_capture_privileges()) {
    // The first argument differs by cause: 9 for missing privileges, 3 for a missing token, 4 for
    // the proxy and 7 for the fetch. Keep the numbers apart so that the causes can be told from
    // each other.
    common::Fatalln(9, "need to run as root / elevated admin");
  }

  // 6.
  if (o.api_token.empty()) common::Fatalln(3, "api-token flag required.");

  // 7-9. API client, network, configuration from the API.
  if (steps.create_api_client) steps.create_api_client(o);
  // Also runs under --check-config, so a bad proxy setting is reported there too. It comes before
  // the fetch, which has to go through the proxy and certificate settings made here.
  if (steps.setup_network) {
    if (absl::Status s = steps.setup_network(o); !s.ok()) {
      common::Fatalln(4, "bad proxy:", std::string(s.message()));
    }
  }
  if (o.fetch_config && steps.fetch_config && !o.check_config) {
    auto fetched = steps.fetch_config(o);
    if (!fetched.ok()) {
      common::Fatalln(
          7, "failed to get config from the API:", std::string(fetched.status().message()));
    }
    // Sampling of full texts is switched on by the supervisor only, never by
    // fetched configuration.
    fetched->erase("dyn-sample-text");
    // The values are stored with the API named as their source. One that is refused ends the
    // process, so the agent does not run on a partly applied configuration.
    if (absl::Status s = cfg.SetMultipleWithSource(config::kSourceApi, *fetched); !s.ok()) {
      log::Fatalln(std::string(s.message()));
    }
  }

  // 10-11.
  ClampSampleLengths(o);
  // Permission for dynamic sampling wins over disable-sampling. Placed after the fetch, it also
  // wins when disable-sampling came from the API.
  if (o.dyn_sample_text) o.disable_sampling = false;

  // 12.
  if (steps.set_api_read_only && o.dry_run) steps.set_api_read_only(true);
  o.run_options.RateLimit = o.robust_rate;
  o.run_options.Timeout = o.robust_timeout;
  o.run_options.RetryDelay = std::chrono::nanoseconds(0);
  o.run_options.PrintStack = true;
  // The line is passed as an argument and not as the format, so a percent sign in a stack trace or
  // message is printed as it stands.
  o.run_options.Logger = [](const std::string& line) { log::Warnf("%s", line); };
  core::SetDefaultRunOptions(o.run_options);

  // 13. Log output. --check-config creates no log file and keeps writing to
  // standard error.
  if (o.check_config) {
    // Nothing is opened in this mode, so the type is only compared with the names that the
    // branches below accept. A new log type has to be added in both places.
    if (o.log_type != "file" && o.log_type != "syslog" && o.log_type != "stderr") {
      log::Fatal("illegal value for --log-type:", o.log_type);
    }
  } else if (o.log_type == "file") {
    log::Options lo;
    // The option counts megabytes and the log writer takes bytes: 100 becomes 100000000. The bound
    // set at registration keeps this product inside 64 bits, and the one for log-max-backups makes
    // the cast to int on the next line lossless.
    lo.MaxSize = o.log_max_size * 1000000;
    lo.MaxBackups = static_cast<int>(o.log_max_backups);
    lo.CaptureStderr = true;
    lo.CaptureStdout = true;
    if (absl::Status s = log::UseLogfile(LogFilePath(o.log_dir, id.name, o.host_id), &lo);
        !s.ok()) {
      // A log file that cannot be used is fatal, whereas a missing system log below only causes a
      // warning and a fallback.
      log::Fatalln(std::string(s.message()));
    }
  } else if (o.log_type == "syslog") {
    // Without a system log every line would be lost: keep standard error.
    if (absl::Status s = log::UseSyslog(id.name + "_" + std::to_string(o.host_id)); !s.ok()) {
      log::Warnf("log-type syslog: %s; logging to standard error instead",
                 std::string(s.message()));
    }
  } else if (o.log_type != "stderr") {
    log::Fatal("illegal value for --log-type:", o.log_type);
  }
  log::ReopenOnHangup();
  // Set a second time because the configuration from the API may have changed the level since the
  // first call.
  log::SetLevel(static_cast<int>(o.log_level));

  // 14. Bindings.
  if (o.binding.empty()) log::Fatalln("binding flag required.");
  // The binding option is known to be non-empty here, so appending with a leading comma gives a
  // well-formed list, and the additions go through the same parser as the user's own text.
  // Addresses of both families are looked up unless support-ipv6 is "false", so with "auto" an
  // added IPv6 address can take part in the decision made from the bindings below.
  if (!o.binding_add_interfaces.empty()) {
    auto lookup = steps.sniffable_device_ips;
    // Without a lookup hook every interface expands to no address, so the option adds nothing and
    // start-up goes on.
    if (!lookup) lookup = [](std::string_view, bool) { return std::vector<net::IP>(); };
    std::vector<std::string> extra =
        ParseIfaceBinding(o.binding_add_interfaces, o.support_ipv6.choice() != "false", lookup);
    for (const std::string& e : extra) o.binding += "," + e;
  }
  auto bindings = sniffer::ParseBindingOption(o.binding);
  if (!bindings.ok()) log::Fatalln(std::string(bindings.status().message()));
  // Saved before the next line overwrites the option with the parser's form. By now it also holds
  // the entries added from binding-add-interfaces.
  o.user_binding = o.binding;
  o.binding = bindings->GetBinds();
  // A first answer taken from the bindings alone. It stands for "auto"; the explicit choices
  // "true" and "false" replace it in the next step.
  o.ipv6 = bindings->RequiresIPv6();

  // 15.
  if (o.support_ipv6.choice() == "true")
    o.ipv6 = true;
  else if (o.support_ipv6.choice() == "false")
    o.ipv6 = false;

  // 16.
  o.capture_mode = Lower(o.capture_mode);
  // The mode was put in lower case just before, so "AUTO" and "auto" are the same to the parser,
  // which stores the result in capture_sync_mode.
  if (!sniffer::ParseCapSyncMode(o.capture_mode, &o.capture_sync_mode))
    log::Fatalln("Unknown capture mode");

  // 17.
  o.subsample_scale = SubsampleScale(o.subsample_scaling, o.capture_subsampling);
  o.stream_packet_limit = o.stream_length_limit;
  o.max_digest_length = ClampDigestLength(o.max_digest_length);

  // 18. Digest settings.
  query::SetCollapsibleIdPrefix(o.digest_pfx_collapse.items());
  // Like its neighbours, this changes settings held by the query module and not by Options, so it
  // has to be done before the run starts to digest queries.
  query::SetStopwords(o.digest_stopwords.items());
  query::SetBlacklistedTags(o.tag_blacklist.items());

  // 19-20. Sample filters and the debug-queries ids.
  auto filters = query::ValidateSampleFilters(SampleFilterOptionsOf(o));
  if (!filters.ok()) log::Fatalln(std::string(filters.status().message()));
  // The validated filters are moved into Options, so the run uses the same objects that were
  // checked here.
  o.sample_filters = *std::move(filters);

  // 21.
  if (!o.query_comment_pattern.empty() && o.query_comment_pattern != "*") {
    // Compiled only to reject a bad pattern at start-up; the object is dropped and the option
    // keeps the text. A lone "*" is excluded because it is a keyword of this option and not a
    // valid expression. Quiet stops RE2 from logging the error itself, as it is reported below.
    RE2 re(o.query_comment_pattern, RE2::Quiet);
    if (!re.ok()) {
      log::Fatalf("Invalid query-comment-pattern regexp %q : %v", o.query_comment_pattern,
                  re.error());
    }
  }

  // 22. `num-procs` bounds the threads that decode connections at once (the
  // sniffer's worker pool); the process is never pinned to fixed CPUs, which
  // may be the very CPUs that serve the network interrupts or the database.

  if (o.check_config) {
    // Comes last so that the message about a valid configuration is printed only after the checks
    // above have passed.
    PrintEffectiveConfig(cfg, std::cout);
    log::ExitProcess(0);
  }
}

// Copies the fields by hand, so a new filter setting takes effect only once it is added here as
// well. ConfigInit calls it after the fetched values are in place; an earlier call would give the
// filters outdated limits and patterns.
query::SampleFilterOptions SampleFilterOptionsOf(const Options& o) {
  query::SampleFilterOptions fo;
  fo.sample_min_family_time = o.sample_min_family_time;
  fo.sample_interval = o.sample_interval;
  fo.max_sample_slots = o.max_sample_slots;
  fo.sample_rate_limit = o.sample_rate_limit;
  fo.query_audit_pattern = o.query_audit_pattern;
  fo.enable_audit_first_filter = o.enable_audit_first_filter;
  fo.debug_queries = o.debug_queries;
  fo.query_whitelist_pattern = o.query_whitelist_pattern;
  fo.query_blacklist_pattern = o.query_blacklist_pattern;
  return fo;
}

}  // namespace agent::app
