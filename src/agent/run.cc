#include "agent/run.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "agent/network_watchdog.h"
#include "aggregator/uri.h"
#include "api/checkin.h"
#include "api/digest_queue.h"
#include "api/traffic.h"
#include "capture/eof.h"
#include "core/dbstatus.h"
#include "core/ids.h"
#include "core/robust.h"
#include "core/ts.h"
#include "es/es_connection_state.h"
#include "es/http.h"
#include "link/link.h"
#include "log/log.h"
#include "metrics/family_metrics.h"
#include "metrics/stats_sampler.h"
#include "net/url.h"
#include "platform/lock.h"
#include "platform/signals.h"
#include "sniffer/devices.h"

namespace agent::app {
namespace {

using namespace std::chrono_literals;

constexpr size_t kQueryEventCapacity = 1024;
constexpr size_t kStatsCapacity = 400;
constexpr size_t kConnEventCapacity = 64;

bool IsSupervisorChild() {
  const char* v = std::getenv("__TW_SUPERVISOR");
  return v != nullptr && *v != '\0';
}

// Runs work under the robust runner with a ticker subscription taken before
// the task starts (so a ticker stopped at once still waits for it) and held
// until the task ends, across restarts after a fault.
core::Task GoSubscribed(const std::shared_ptr<core::Ticker>& ticker, const std::string& name,
                        std::function<void(core::Subscriber&)> work) {
  std::shared_ptr<core::Subscriber> sub = ticker->Subscribe(name);
  return core::Go(name, [sub, work = std::move(work)] {
    struct Unsub {
      std::shared_ptr<core::Subscriber> s;
      ~Unsub() { s->Unsubscribe(); }
    } unsub{sub};
    core::RunOptions opts = core::DefaultRunOptions();
    core::Run([&] { work(*sub); }, &opts);
  });
}

// The same for work that needs only the tick channel.
core::Task GoTicking(const std::shared_ptr<core::Ticker>& ticker, const std::string& name,
                     std::function<void(core::Chan<core::WallTime>&)> work) {
  return GoSubscribed(ticker, name,
                      [work = std::move(work)](core::Subscriber& sub) { work(sub.C()); });
}

// Like GoTicking, and the check-in of the same name is "Started" while it
// runs and "Exited" when it leaves.
core::Task GoTickingChecked(const std::shared_ptr<core::Ticker>& ticker, const std::string& name,
                            std::function<void(core::Chan<core::WallTime>&)> work) {
  return GoTicking(ticker, name, [name, work = std::move(work)](core::Chan<core::WallTime>& c) {
    api::checkin::ExitGuard exit(api::checkin::Start(name));
    work(c);
  });
}

query::EventCreator MakeEventCreator(std::shared_ptr<api::Client> client) {
  return [client = std::move(client)](const query::HighRateEvent& e) -> absl::Status {
    if (!client) return absl::UnavailableError("no API client");
    api::Event ev;
    ev.Start = e.start;
    ev.UUID = e.id;
    ev.Host = e.host;
    ev.Type = e.type;
    ev.Metric = e.metric;
    ev.Level = e.level;
    ev.Message = e.message;
    return client->Events.Create(ev).err;
  };
}

std::string IPv6Text(const Options& o) {
  std::string t = o.ipv6 ? "enabled" : "disabled";
  if (o.support_ipv6.choice() == "auto") t = "auto->" + t;
  return t;
}

// True when some interface of this host has the address of the binding
// entry ("a.b.c.d:port" or "[v6]:port").
bool HostHasAddress(const std::string& entry) {
  size_t colon = entry.rfind(':');
  if (colon == std::string::npos) return true;
  std::string host = entry.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  unsigned char want[16];
  int family = host.find(':') == std::string::npos ? AF_INET : AF_INET6;
  if (inet_pton(family, host.c_str(), want) != 1) return true;  // not an address: no opinion
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return true;
  bool found = false;
  for (ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != family) continue;
    if (family == AF_INET) {
      found = std::memcmp(&reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, want, 4) == 0;
    } else {
      found = std::memcmp(&reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, want, 16) == 0;
    }
  }
  freeifaddrs(list);
  return found;
}

// A typo in `capture-device` or a binding to an address this host does not
// have means that nothing may be captured for it, silently: say so at start.
void WarnAboutUncapturedBindings(const Options& o) {
  if (!o.capture_device.empty() && o.capture_device != "any" &&
      if_nametoindex(o.capture_device.c_str()) == 0) {
    absl::StatusOr<std::vector<std::string>> devs = sniffer::NetworkDevices();
    log::Warnf("capture-device %q does not exist; the devices here are %v", o.capture_device,
               devs.ok() ? *devs : std::vector<std::string>{});
  }
  std::optional<sniffer::Bindings> parsed = sniffer::ParseBindings(o.binding, false);
  if (!parsed) return;
  for (const std::string& entry : parsed->bind) {
    if (!HostHasAddress(entry)) {
      log::Warnf(
          "binding %s: no interface of this host has this address; its traffic is seen "
          "only if it passes through a capture device",
          entry);
    }
  }
}

query::DecoderStats DecoderStatsNow() {
  const es::DecoderTotals t = es::GetDecoderTotals();
  query::DecoderStats d;
  d.exchanges = t.events;
  d.skipped_requests = t.skipped_requests;
  d.skipped_responses = t.skipped_responses;
  d.skipped_bytes = t.skipped_bytes;
  d.resyncs = t.resyncs;
  d.not_http = t.not_http;
  d.encrypted = t.encrypted;
  d.events_dropped = t.dropped_events;
  d.held_bytes = es::HeldBytes();
  return d;
}

std::string DeviceList(const std::vector<sniffer::Netdevice>& devs) {
  std::vector<std::string> parts;
  for (const auto& d : devs) parts.push_back(d.String());
  return core::Sprintf("%v", parts);
}

}  // namespace

sniffer::SnifferOptions SnifferOptionsFrom(const Options& o, const AgentIdentity& id,
                                           const SnifferChannels& ch) {
  sniffer::SnifferOptions so;
  so.buffer_size = static_cast<int>(std::clamp<int64_t>(o.capture_buflen, 0, INT32_MAX));
  so.snaplen = static_cast<int>(std::clamp<int64_t>(o.capture_snaplen, 0, INT32_MAX));
  so.timeout_ms = static_cast<int>(std::clamp<int64_t>(o.capture_timeout, 0, INT32_MAX));
  so.ipv6 = o.ipv6;
  so.vlan_levels = static_cast<int>(std::clamp<int64_t>(o.vlan_level, 0, INT32_MAX));
  so.vlan_id = static_cast<int>(std::clamp<int64_t>(o.vlan_id, 0, INT32_MAX));
  so.capture_responses = true;
  so.subsampling = o.capture_subsampling;
  so.report_incomplete_payload = id.report_incomplete_payload;
  so.sync_mode = o.capture_sync_mode;
  so.worker_threads = static_cast<int>(std::clamp<int64_t>(o.num_procs, 0, INT32_MAX));
  so.stream_length_limit =
      static_cast<uint32_t>(std::clamp<int64_t>(o.stream_packet_limit, 0, UINT32_MAX));
  so.syn_response = ch.syn_response;
  so.connection_events = ch.connection_events;
  so.factory = ch.factory;
  return so;
}

query::QueryEventChan& QueryEventChannel() {
  static auto* ch = new query::QueryEventChan(kQueryEventCapacity);
  return *ch;
}

namespace {
// Created before main runs, as every decoder made later refers to it.
[[maybe_unused]] query::QueryEventChan& g_query_events = QueryEventChannel();
}  // namespace

SnifferAgent::Fd::~Fd() {
  if (fd >= 0) ::close(fd);
}

SnifferAgent::SnifferAgent(const Options& o, const AgentIdentity& id,
                           std::shared_ptr<api::Client> client, const config::Config& cfg,
                           bool track_syn_responses, sniffer::TcpConnectionHandlerFactory factory,
                           RunHooks hooks)
    : o_(o),
      id_(id),
      client_(std::move(client)),
      cfg_(cfg),
      track_syn_responses_(track_syn_responses),
      factory_(std::move(factory)),
      hooks_(std::move(hooks)),
      stats_(kStatsCapacity),
      dropped_samples_(static_cast<size_t>(std::max<int64_t>(o.digest_queue_size, 0))),
      lru_channel_(sniffer::kSnifferEventCapacity) {}

SnifferAgent::~SnifferAgent() { Shutdown(); }

int SnifferAgent::Run() {
  TakeInstanceLock();
  StartTicker();
  LogStartup();
  StartSignalHandler();
  ReportConfig();
  StartQueryLog();
  StartProfiling();
  StartCheckins();
  StartCompanionLink();
  StartApiTraffic();
  StartFeatures();
  StartFanOut();
  StartFamilyMetrics();
  StartDigestTracking();
  StartStatisticsSampler();
  StartConnectionEventSamplers();
  StartMetricOutput();
  if (hooks_.before_capture) hooks_.before_capture();
  RunCapture();
  Shutdown();
  return capture_failed_ ? 1 : 0;
}

void SnifferAgent::TakeInstanceLock() {
  // A supervised child runs under its parent's lock.
  if (IsSupervisorChild()) return;
  absl::Status st = platform::LockProcess(o_.lock_dir, id_.name + "_" + std::to_string(o_.host_id));
  if (!st.ok()) {
    if (st.message() == "Cannot lock file") {
      std::fputs("another instance appears to be running\n", stderr);
      log::ExitProcess(5);
    }
    // Not another instance: say what really failed (an unwritable directory,
    // a lock path that is not a file).
    log::Fatalf("cannot take the single-instance lock in %s: %s", o_.lock_dir,
                std::string(st.message()));
  }
}

// The one-second ticker every periodic task subscribes to.
void SnifferAgent::StartTicker() { one_sec_ = core::NewTicker(1s, 1s); }

void SnifferAgent::LogStartup() {
  std::string subsampling = o_.capture_subsampling != 0
                                ? core::Sprintf("subsampling 2**%d, ", o_.capture_subsampling)
                                : "";
  log::Printf(
      "%s version %s (%s/%d) on host %d starting, binding to %s (IPv6 %s) maxConn=%d "
      "maxDigestSlots=%d, %ssending to %v and %s",
      id_.name, id_.version, o_.capture_mode, o_.num_procs, o_.host_id, o_.user_binding,
      IPv6Text(o_), o_.max_conn, o_.max_query_slots, subsampling, o_.aggr_uri.items(),
      net::RedactUrlText(o_.api_uri));
}

// Termination signals from now on send the shutdown event before the
// process ends. (The entry point started the signal task before reading the
// configuration; it is started here when it was not.)
void SnifferAgent::StartSignalHandler() {
  // A dry run sends nothing (its client answers writes itself), so its
  // shutdown line must not claim that the event was sent.
  auto action = [client = o_.dry_run ? nullptr : client_, host = o_.host_id, name = id_.name,
                 version = id_.version](int sig) {
    platform::ShutdownEventSender send;
    if (client) {
      send = [client, host](const std::string& text) {
        return api::checkin::SendShutdownEvent(*client, host, text);
      };
    }
    platform::ExitOnSignal(sig, name, version, send);
  };
  platform::StartSignalTask(action);
  platform::SetSignalAction(action);
}

// Reports the configuration in force, with where each value came from.
void SnifferAgent::ReportConfig() {
  if (!o_.fetch_config || !client_) return;
  std::map<std::string, api::ConfigElem> report;
  for (const auto& [name, cur] : cfg_.CurrentConfig()) {
    report[name] = api::ConfigElem{cur.Value, cur.Source, cur.Sensitive};
  }
  api::Result r = client_->Agents.ReportConfig(o_.host_id, id_.name, report);
  if (!r.ok()) log::Warnf("can't report config to API: %s", r.err);
}

// The query log: a CSV file flushed once a second.
void SnifferAgent::StartQueryLog() {
  if (o_.query_log.empty()) return;
  query_log_fd_.fd = ::open(o_.query_log.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (query_log_fd_.fd < 0) {
    log::Debugf("couldn't open %s to log queries", o_.query_log);
    return;
  }
  query_log_ = std::make_unique<core::CsvWriter>(query_log_fd_.fd, o_.query_log_buffer_size);
  tasks_.push_back(
      GoTicking(one_sec_, "CsvWriter", [w = query_log_.get()](core::Chan<core::WallTime>& t) {
        while (t.Recv()) (void)w->Flush();
      }));
}

void SnifferAgent::StartProfiling() {
  if (o_.profiling.empty()) return;
  if (!hooks_.profiling) {
    log::Printf("profiling %q requested but this build has no profiler", o_.profiling);
    return;
  }
  tasks_.push_back(core::Go("Profiling", [this, schedule = o_.profiling] {
    absl::Status st = hooks_.profiling(schedule, profiling_stop_);
    if (!st.ok()) log::Println(std::string(st.message()));
  }));
}

// Check-ins and the start-up event.
// They go out on their own task, so that an API that is slow or down never
// delays capture; the start-up event is sent again until the API takes it.
// They wait for capture to be open, so that a start-up that fails here is
// never reported as started.
// The task is a ticker subscriber only so that the shutdown waits for it
// within the exit guard's bound.
void SnifferAgent::StartCheckins() {
  api::checkin::Setup(id_.name, id_.version, id_.version + " " + id_.commit, client_);
  if (o_.dry_run || !client_) return;
  std::shared_ptr<core::Subscriber> sub = one_sec_->DrySubscribe("StartupCheckin");
  tasks_.push_back(core::Go("StartupCheckin", [this, sub] {
    bool ok = false;
    if (core::Select({core::RecvCase(shutting_down_, &ok), core::RecvCase(capture_open_, &ok)}) ==
        0) {
      sub->Unsubscribe();
      return;
    }
    api::checkin::Send(o_.host_id);
    while (!api::checkin::SendStartupEvent(*client_, o_.host_id, id_.name, id_.version)) {
      bool timed_out = false;
      (void)shutting_down_.RecvUntil(std::chrono::steady_clock::now() + 10s, &timed_out);
      if (!timed_out) break;
    }
    sub->Unsubscribe();
  }));
}

// Query samples for the companion agent, and the link that carries them
// (it also reads the companion's records, so it runs when sampling is off).
// A dry run drains the samples instead.
void SnifferAgent::StartCompanionLink() {
  if (!o_.disable_sampling) samples_ = std::make_unique<SampleChan>(kQueryEventCapacity / 10);
  if (o_.dry_run) {
    if (samples_) {
      companion_link_ = core::Go("DrainSamples", [this] {
        while (samples_->Recv()) {
        }
      });
    }
    return;
  }
  link::MetricsLinkOptions mo;
  mo.samples = samples_.get();
  mo.run_dir = o_.run_dir;
  mo.host_id = o_.host_id;
  if (!id_.metrics_agent_name.empty()) mo.metrics_agent = id_.metrics_agent_name;
  link_ = link::ConnectToMetrics(mo);
}

// The check-in sender and the API traffic counters.
void SnifferAgent::StartApiTraffic() {
  if (o_.dry_run) return;
  tasks_.push_back(GoSubscribed(one_sec_, "SendLoop", [this](core::Subscriber& sub) {
    // Like the start-up check-in, the regular ones begin once capture is
    // open; until then no tick is delivered. From then on only the ticks a
    // check-in is due at are.
    sub.SetTickCheck([this](core::WallTime) { return capture_open_.Closed(); });
    while (!capture_open_.Closed()) {
      if (!sub.C().Recv()) return;
    }
    api::checkin::SendLoop(o_.host_id, sub);
  }));
  tasks_.push_back(GoTicking(one_sec_, "GetApiTraffic", [this](core::Chan<core::WallTime>& t) {
    std::shared_ptr<api::checkin::State> st = api::checkin::Start("GetApiTraffic");
    api::checkin::ExitGuard exit(st);
    api::GetApiTraffic(stats_, o_.host_id, id_.name, t, st.get());
  }));
}

void SnifferAgent::StartFeatures() {
  query_metrics_ = api::features::Register("Query Metrics", "On-host query metrics");
  query_metrics_->SetState(api::features::kInitializing);
  query_samples_ = api::features::Register("Query Samples", "Query samples");
  query_samples_->SetState(o_.disable_sampling ? api::features::kDisabled : api::features::kOk);
  // Woken only at the ticks the publisher has work for.
  tasks_.push_back(GoSubscribed(one_sec_, "FeatureSendLoop", [this](core::Subscriber& sub) {
    api::features::SendLoop(id_.name, o_.host_id, client_, sub);
  }));
}

// Query events from the decoders to the samplers: family metrics read the
// query-event channel (the decoders wait for them) and pass each batch on
// to the statistics sampler, whose channel drops when full unless
// `block-fanout` makes it block too.
void SnifferAgent::StartFanOut() {
  fan_ = std::make_unique<query::FanOut>(kQueryEventCapacity, o_.block_fanout);
}

// Family metrics: per-second figures per query family, database, user,
// caller, verb and tag, read from the query-event channel and passed on
// through the fan-out. Idle families are dropped every minute of tick time.
void SnifferAgent::StartFamilyMetrics() {
  metrics::SetTagMetrics(!o_.disable_tagging);
  metrics::FamilyMetricsOptions fo;
  fo.agent_label = id_.metric_label;
  fo.db_kind = id_.db_kind;
  fo.host_id = o_.host_id;
  fo.dry_run = o_.dry_run;
  fo.disable_db_metrics = o_.disable_db_metrics;
  fo.disable_user_metrics = o_.disable_user_metrics;
  fo.disable_caller_metrics = o_.disable_caller_metrics;
  fo.digest_metrics = o_.digest_metrics;
  fo.max_sample_slots = o_.max_sample_slots;
  fo.max_avg_digest_rate = o_.max_avg_digest_rate;
  fo.subsample_scale = o_.subsample_scale;
  // The query-id tables hold as many ids as the digest queue remembers, the
  // tag table as many pairs as the tag-rate sketch is sized for.
  fo.caps.query_ids = static_cast<size_t>(std::max<int64_t>(o_.max_query_slots, 1));
  fo.caps.tags = static_cast<size_t>(std::max<int64_t>(o_.max_sample_slots, 1));
  tasks_.push_back(GoTicking(
      one_sec_, "SampleMetrics",
      [this, fo, create_event = MakeEventCreator(client_)](core::Chan<core::WallTime>& t) {
        std::shared_ptr<api::checkin::State> st = api::checkin::Start("SampleMetrics");
        api::checkin::ExitGuard exit(st);
        metrics::FamilyMetricsOptions opts = fo;
        opts.checkin_ok = [st] { st->Ok(); };
        metrics::FamilyMetrics family(std::move(opts), create_event);
        metrics::SampleMetrics(QueryEventChannel(), stats_, t, nullptr, family, o_.dry_run,
                               fan_.get());
      }));
}

// Counts what became of each sample's digest and raises the digest level
// (with an API event) when digests come too fast.
void SnifferAgent::StartDigestTracking() {
  query::TrackOptions track;
  track.agent_label = id_.metric_label;
  track.max_avg_digest_rate = o_.max_avg_digest_rate;
  track.autolimit_digest_rate = o_.autolimit_digest_rate;
  track.host_id = o_.host_id;
  track.dry_run = o_.dry_run;
  query::EventCreator create_event = MakeEventCreator(client_);
  tasks_.push_back(GoTickingChecked(
      one_sec_, "TrackSamplesDigests", [this, create_event, track](core::Chan<core::WallTime>& t) {
        query::TrackSamplesDigests(create_event, dropped_samples_, t, stats_, track);
      }));
}

// The statistics sampler: digests to the API digest queue, the query log,
// query samples for the companion. Reads the fan-out's second channel.
void SnifferAgent::StartStatisticsSampler() {
  statistics_sampler_ = core::GoRobust("SampleStats", [this] {
    api::checkin::ExitGuard exit(api::checkin::Start("SampleStats"));
    std::shared_ptr<core::Subscriber> sub = one_sec_->Subscribe("DigestQueue");
    struct Unsub {
      std::shared_ptr<core::Subscriber> s;
      ~Unsub() { s->Unsubscribe(); }
    } unsub{sub};
    // Destroyed before the subscription ends: closing the queue makes its
    // sender register what is pending at the next tick, and the destructor
    // waits for that, so digests seen just before shutdown still reach the
    // API.
    std::unique_ptr<api::DigestQueue> queue = api::NewDigestQueue(
        static_cast<int>(std::clamp<int64_t>(o_.digest_queue_size, 1, INT32_MAX)),
        static_cast<int>(std::clamp<int64_t>(o_.max_query_slots, 1, INT32_MAX)),
        static_cast<int>(o_.query_obfuscation),
        [client = client_](const std::vector<api::Query>& q) -> api::Result {
          if (!client) return api::Result{absl::UnavailableError("no API client")};
          return client->Queries.BulkCreate(q);
        },
        &sub->C(), nullptr);
    // The sender is woken only at the ticks it has work for; the check goes
    // before the queue does.
    sub->SetTickCheck([q = queue.get()](core::WallTime) { return q->SenderHasWork(); });
    struct ClearCheck {
      core::Subscriber& s;
      ~ClearCheck() { s.SetTickCheck(nullptr); }
    } clear_check{*sub};
    auto chain = query::NewSampleFilterChain(SampleFilterOptionsOf(o_), o_.sample_filters);
    if (!chain.ok()) {
      // Validation built the same filters, so this does not happen.
      log::Warnln("sample filters:", chain.status());
      chain = query::FilterChain();
    }
    metrics::StatsSamplerOptions so;
    so.host_id = o_.host_id;
    so.dry_run = o_.dry_run;
    so.max_sample_length = o_.max_sample_length;
    so.max_important_sample_length = o_.max_important_sample_length;
    api::DigestQueue* q = queue.get();
    metrics::SampleStats(
        fan_->Second(),
        [q](uint64_t id, std::string_view digest) { return q->QueueQueryDigest(id, digest); },
        query_log_.get(), *chain, samples_.get(), &dropped_samples_, so);
    queue->Close();
  });
}

// Connection events, SYN-response times and login failures from the
// sniffers and decoders.
void SnifferAgent::StartConnectionEventSamplers() {
  tasks_.push_back(
      GoTickingChecked(one_sec_, "SampleSnifferEvents", [this](core::Chan<core::WallTime>& t) {
        query::SampleSnifferEvents(id_.metric_label, lru_channel_, t, stats_, o_.host_id,
                                   o_.dry_run);
      }));
  if (track_syn_responses_) {
    syn_response_ = std::make_unique<sniffer::SynResponseChan>(sniffer::kSnifferEventCapacity);
    tasks_.push_back(GoTickingChecked(
        one_sec_, "SampleSynResponseEvents", [this](core::Chan<core::WallTime>& t) {
          query::SampleSynResponseEvents(*syn_response_, t, stats_, o_.host_id, o_.dry_run);
        }));
  }
  login_events_ = std::make_shared<query::LoginEventChan>(kConnEventCapacity);
  query::SetLoginEvents(login_events_);
  login_failures_ =
      GoTickingChecked(one_sec_, "SampleLoginFailureEvents", [this](core::Chan<core::WallTime>& t) {
        query::SampleLoginFailureEvents(t, stats_, o_.host_id, o_.dry_run, nullptr);
      });
}

// Metrics go to the aggregator, or nowhere in a dry run.
void SnifferAgent::StartMetricOutput() {
  if (o_.dry_run) {
    metric_output_ = core::Go("DrainStats", [this] {
      while (stats_.Recv()) {
      }
    });
    return;
  }
  metric_output_ = core::GoRobust("SendToAggregator", [this] {
    core::Chan<bool> done(1);
    aggregator::ChooserOptions copts;
    copts.start_checkin = [](const std::string& name) -> std::function<void()> {
      std::shared_ptr<api::checkin::State> st = api::checkin::Start(name);
      return [st] { st->Exit(); };
    };
    aggregator::SendToAggregator(o_.aggr_uri.items(), o_.aggr_bin_proto, id_.name, &stats_, &done,
                                 copts);
  });
}

// The network watchdog: it ends the agent (status 0, for the supervisor to
// start a fresh one) when the bindings change or stay unresolvable, or no
// two-way traffic was seen for 61 minutes, telling the service first.
void SnifferAgent::StartWatchdog() {
  sniffer::WatchdogEnv env = WatchdogTimingFromEnvironment();
  env.initial_fingerprint = first_fingerprint_;
  watchdog_ =
      StartNetworkWatchdog(o_.capture_device, o_.user_binding, o_.ipv6, watchdog_stop_, pcap_,
                           RestartNotification(o_.dry_run, client_, o_.host_id, id_.name,
                                               static_cast<int>(sniffer::kInactiveMinutes), pcap_),
                           std::move(env));
}

SnifferChannels SnifferAgent::Channels() {
  return SnifferChannels{syn_response_.get(), &lru_channel_, factory_};
}

void SnifferAgent::RunCapture() {
  if (!o_.dump_file.empty()) {
    RunFileCapture();
  } else {
    RunDeviceCapture();
  }
}

void SnifferAgent::RunFileCapture() {
  log::Printf("creating %s sniffer agent for file: %s", id_.name, o_.dump_file);
  auto s = sniffer::TcpConnectionSniffer::NewTcpDumpSniffer(
      o_.dump_file, o_.binding, SnifferOptionsFrom(o_, id_, Channels()));
  if (!s.ok()) log::Fatalf("error creating sniffer: %s", s.status());
  sniffer::TcpConnectionSniffer* sn = s->get();
  sniffers_.push_back(std::move(*s));
  capture_open_.CloseIfOpen();
  const uint32_t max_conn = static_cast<uint32_t>(std::max<int64_t>(o_.max_conn, 1));
  api::checkin::Update("sniffer.Run", api::checkin::kStarted, "");
  sn->Run(max_conn);
  // The sniffer has logged libpcap's error; what was read still gets reported.
  capture_failed_ = !sn->CaptureStatus().ok();
  if (!capture_failed_) LogFileSummary(*sn);
  api::checkin::Update("sniffer.Run", api::checkin::kExited, "");
  // One more second of ticks lets the samplers report what the file gave.
  std::this_thread::sleep_for(1s);
}

// One line at the end of a capture file, like tcpdump's, so that a run over
// a file says what it found even when nothing reaches the aggregator.
void SnifferAgent::LogFileSummary(const sniffer::TcpConnectionSniffer& sn) {
  const sniffer::TcpConnectionSniffer::Summary& s = sn.CaptureSummary();
  log::Printf(
      "capture file %s: %d packets read, %d captured, %d decode errors; connections: %d opened, "
      "%d closed, %d tracked at the end; %d requests decoded",
      o_.dump_file, s.stat.Received, s.handled, s.stat.DecodeErrTotal(), s.opened, s.closed,
      s.stat.ConnTracked, es::GetDecoderTotals().events);
}

void SnifferAgent::RunDeviceCapture() {
  // Taken before the devices are listed, so that the watchdog sees a change
  // that happens while the sniffers are being set up.
  std::vector<std::string> requested;
  if (!o_.capture_device.empty()) requested.push_back(o_.capture_device);
  first_fingerprint_ = sniffer::computeCurrentBindings(requested, o_.user_binding, o_.ipv6);
  std::vector<sniffer::Netdevice> devices =
      sniffer::GetCaptureDevices(o_.capture_device, o_.binding, o_.ipv6, false);
  log::Printf("Capture devices (%d) can be: %v", devices.size(), DeviceList(devices));
  std::vector<sniffer::Netdevice> kept;
  for (const auto& d : devices) {
    if (d.Err.ok() && !d.Binds.empty()) kept.push_back(d);
  }
  WarnAboutUncapturedBindings(o_);
  if (kept.size() != devices.size() && !kept.empty()) {
    log::Printf("Capture devices (%d) will be: %v", kept.size(), DeviceList(kept));
  }
  if (kept.empty()) {
    log::Printf("No capture device matched binding=%s", o_.binding);
    // Wait a minute before ending, so that a supervisor does not restart the
    // agent in a tight loop; a shutdown cuts the wait short.
    if (!o_.dry_run)
      (void)shutting_down_.RecvUntil(std::chrono::steady_clock::now() + 60s, nullptr);
  }
  pcap_ = api::checkin::Start("Pcap");
  query_metrics_->MirrorCheckin(*pcap_);
  StartWatchdog();

  const uint32_t max_conn = static_cast<uint32_t>(std::max<int64_t>(o_.max_conn, 1));
  const sniffer::SnifferOptions sniffer_options = SnifferOptionsFrom(o_, id_, Channels());
  for (size_t k = 0; k < kept.size(); ++k) {
    const sniffer::Netdevice& dev = kept[k];
    log::Printf("creating %s sniffer agent for device %d of %d: %v", id_.name, k + 1, kept.size(),
                dev.String());
    auto s = sniffer::TcpConnectionSniffer::NewTcpConnectionSniffer(dev, sniffer_options);
    if (!s.ok()) log::Fatalf("error creating sniffer: %s", s.status());
    sniffer::TcpConnectionSniffer* sn = s->get();
    sniffers_.push_back(std::move(*s));

    std::string stats_name = "SamplePacketStats-" + core::ScrubMetricNameComponent(dev.Name);
    query::PacketStatsOptions popts;
    popts.device = dev.Name;
    popts.host_id = o_.host_id;
    popts.send_global_stats = k == 0;
    popts.dry_run = o_.dry_run;
    popts.capture_subsampling =
        static_cast<uint8_t>(sniffer::EffectiveSubsampling(o_.capture_subsampling));
    popts.subsample_scaling = o_.subsample_scaling;
    query::PacketStatsSource src;
    src.packet_stats = [sn] { return sn->GetPacketStats(); };
    src.global_stats = [] { return sniffer::TcpConnectionSniffer::GetGlobalStats(); };
    src.is_alive = [] { return core::dbstatus::IsAlive(); };
    if (k == 0) src.decoder_stats = DecoderStatsNow;
    popts.agent_label = id_.metric_label;
    tasks_.push_back(
        GoTickingChecked(one_sec_, stats_name, [this, src, popts](core::Chan<core::WallTime>& t) {
          query::SamplePacketStats(src, t, stats_, popts);
        }));
    if (k == 0) api::checkin::Update("sniffer.Run", api::checkin::kStarted, "");
    std::string run_name = "sniffer.Run." + dev.Name;
    std::shared_ptr<core::Subscriber> sub = one_sec_->DrySubscribe(run_name);
    if (k + 1 < kept.size()) {
      // When one of several devices stops capturing the agent ends, so that
      // its supervisor starts it afresh on the devices there are now.
      device_tasks_.push_back(core::Go("sniffer", [this, sn, sub, max_conn, devname = dev.Name] {
        sn->Run(max_conn);
        sub->Unsubscribe();
        bool timed_out = false;
        (void)shutting_down_.RecvUntil(std::chrono::steady_clock::now() + 10s, &timed_out);
        if (!timed_out) return;
        log::Println("Forcing exit from", devname, "sniffer");
        log::ExitProcess(0);
      }));
    } else {
      capture_open_.CloseIfOpen();
      sn->Run(max_conn);
      capture_failed_ = !sn->CaptureStatus().ok();
      api::checkin::Update("sniffer.Run", api::checkin::kExited, "");
      sub->Unsubscribe();
    }
  }
}

// Samples still queued go out while the companion is connected: the link
// ends by itself once they are written (the forwarder sees the closed
// channel). Without a connection they cannot be written, so the link is
// told to end at once. Either way it has ended when this returns.
void SnifferAgent::StopCompanionLink() {
  if (!link_) return;
  const auto now = std::chrono::steady_clock::now();
  if (!samples_ || !link_->Connected() || !link_->WaitCompleted(now + std::chrono::seconds(1))) {
    link_->RequestExit();
  }
  link_.reset();  // joins its tasks
}

void SnifferAgent::Shutdown() {
  if (shut_down_) return;
  shut_down_ = true;

  // Capture first: every sniffer still capturing (the devices but the last,
  // or all of them when a step failed) stops, and its thread ends.
  shutting_down_.CloseIfOpen();
  for (auto& s : sniffers_) s->BreakLoop();
  for (auto& t : device_tasks_) t.Join();

  // Then each channel once its producers have ended, producers first. The
  // query-event channel ends family metrics, which close the fan-out's
  // channel to the statistics sampler once they have passed on the rest.
  QueryEventChannel().CloseIfOpen();
  watchdog_stop_.CloseIfOpen();
  watchdog_.Join();
  lru_channel_.CloseIfOpen();
  statistics_sampler_.Join();
  dropped_samples_.CloseIfOpen();
  if (samples_) samples_->CloseIfOpen();
  companion_link_.Join();
  StopCompanionLink();
  if (login_events_) login_events_->CloseIfOpen();
  login_failures_.Join();

  // Stopping the ticker ends every ticking task; its finish channel closes
  // when the last of them has unsubscribed, i.e. left its work. Only then
  // may `stats_` close (those tasks send on it).
  core::Chan<int> finished(0);
  core::Task exit_guard;
  if (one_sec_) {
    one_sec_->Stop();
    // A task that does not finish must not keep the process alive.
    exit_guard = core::Go("ExitGuard", [this, &finished] {
      bool timed_out = false;
      (void)finished.RecvUntil(std::chrono::steady_clock::now() + 4s, &timed_out);
      if (!timed_out) return;
      std::vector<std::string> left;
      for (const auto& [k, v] : one_sec_->DroppedDetails()) {
        if (k != "ticker") left.push_back(k);
      }
      if (!left.empty()) {
        log::Printf("%s version %s exiting main. Some tickers didn't exit: %v", id_.name,
                    id_.version, left);
      } else {
        log::Printf("%s version %s exiting main. SendToAggregator didn't exit.", id_.name,
                    id_.version);
      }
      log::ExitProcess(0);
    });
    one_sec_->FinishCh().Recv();
  }
  stats_.CloseIfOpen();
  metric_output_.Join();
  log::Printf("%s version %s exiting main", id_.name, id_.version);
  profiling_stop_.CloseIfOpen();
  for (auto& t : tasks_) t.Join();
  finished.CloseIfOpen();
  exit_guard.Join();
  query_log_.reset();
}

int RunSnifferAgent(const Options& o, const AgentIdentity& id, std::shared_ptr<api::Client> client,
                    const config::Config& cfg, bool track_syn_responses,
                    sniffer::TcpConnectionHandlerFactory factory, const RunHooks& hooks) {
  SnifferAgent agent(o, id, std::move(client), cfg, track_syn_responses, std::move(factory), hooks);
  return agent.Run();
}

}  // namespace agent::app
