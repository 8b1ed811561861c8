#include "agent/run.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "aggregator/uri.h"
#include "api/checkin.h"
#include "api/features.h"
#include "api/traffic.h"
#include "capture/eof.h"
#include "core/csv.h"
#include "core/dbstatus.h"
#include "core/ids.h"
#include "core/robust.h"
#include "core/task.h"
#include "core/ticker.h"
#include "core/ts.h"
#include "log/log.h"
#include "platform/lock.h"
#include "platform/signals.h"
#include "sniffer/devices.h"
#include "sniffer/sniffer.h"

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

// Runs f as a robust task that holds a ticker subscription for as long as
// its work function runs (unsubscribing on every way out, also on a fault).
core::Task GoTicking(const std::shared_ptr<core::Ticker>& ticker, const std::string& name,
                     std::function<void(core::Chan<core::WallTime>&)> work) {
  return core::GoRobust(name, [ticker, name, work = std::move(work)] {
    std::shared_ptr<core::Subscriber> sub = ticker->Subscribe(name);
    struct Unsub {
      std::shared_ptr<core::Subscriber> s;
      ~Unsub() { s->Unsubscribe(); }
    } unsub{sub};
    work(sub->C());
  });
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

std::string IPv6Text(const Options& o) {
  std::string t = o.ipv6 ? "enabled" : "disabled";
  if (o.support_ipv6.choice() == "auto") t = "auto->" + t;
  return t;
}

std::string DeviceList(const std::vector<sniffer::Netdevice>& devs) {
  std::vector<std::string> parts;
  for (const auto& d : devs) parts.push_back(d.String());
  return core::Sprintf("%v", parts);
}

}  // namespace

query::QueryEventChan& QueryEventChannel() {
  static auto* ch = new query::QueryEventChan(kQueryEventCapacity);
  return *ch;
}

namespace {
// Created before main runs, as every decoder made later refers to it.
[[maybe_unused]] query::QueryEventChan& g_query_events = QueryEventChannel();
}  // namespace

void RunSnifferAgent(const Options& o, const AgentIdentity& id,
                     std::shared_ptr<api::Client> client, const config::Config& cfg,
                     bool track_syn_responses, sniffer::TcpConnectionHandlerFactory factory,
                     const RunHooks& hooks) {
  const uint64_t host = o.host_id;
  const bool dry = o.dry_run;

  // 1. Single-instance lock.
  if (!IsSupervisorChild()) {
    absl::Status st =
        platform::LockProcess(o.lock_dir, id.name + "_" + std::to_string(host));
    if (!st.ok()) {
      std::fputs("another instance appears to be running\n", stderr);
      log::ExitProcess(5);
    }
  }

  // 2. The shared one-second ticker.
  std::shared_ptr<core::Ticker> one_sec = core::New(1s, 1s);

  // 3. Start-up line.
  std::string subsampling =
      o.capture_subsampling != 0 ? core::Sprintf("subsampling 2**%d, ", o.capture_subsampling)
                                 : "";
  log::Printf(
      "%s version %s (%s/%d) on host %d starting, binding to %s (IPv6 %s) maxConn=%d "
      "maxDigestSlots=%d, %ssending to %v and %s",
      id.name, id.version, o.capture_mode, o.num_procs, host, o.user_binding, IPv6Text(o),
      o.max_conn, o.max_query_slots, subsampling, o.aggr_uri.items(),
      o.api_uri);

  // 4. Termination signals: the handler lives as long as the process and ends
  // it itself, so its thread is never joined.
  std::thread([client, host, name = id.name, version = id.version] {
    core::SetThreadName("signals");
    platform::HandleStandardSignals([&](int sig) {
      platform::ExitOnSignal(sig, name, version, [&](const std::string& text) {
        if (client) api::checkin::SendShutdownEvent(*client, host, text);
      });
    });
  }).detach();

  // 5. Configuration report.
  if (o.fetch_config && client) {
    std::map<std::string, api::ConfigElem> report;
    for (const auto& [name, cur] : cfg.CurrentConfig()) {
      report[name] = api::ConfigElem{cur.Value, cur.Source, cur.Sensitive};
    }
    api::Result r = client->Agents.ReportConfig(host, id.name, report);
    if (!r.ok()) log::Warnf("can't report config to API: %s", r.err);
  }

  std::vector<core::Task> tasks;

  // 6. Query log.
  int query_log_fd = -1;
  std::unique_ptr<core::CsvWriter> query_log;
  if (!o.query_log.empty()) {
    query_log_fd = ::open(o.query_log.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (query_log_fd < 0) {
      log::Debugf("couldn't open %s to log queries", o.query_log);
    } else {
      query_log = std::make_unique<core::CsvWriter>(query_log_fd, o.query_log_buffer_size);
      std::shared_ptr<core::Subscriber> sub = one_sec->Subscribe("CsvWriter");
      tasks.push_back(core::Go("CsvWriter", [sub, w = query_log.get()] {
        while (sub->C().Recv()) (void)w->Flush();
        sub->Unsubscribe();
      }));
    }
  }

  // 7. Profiling hook.
  if (!o.profiling.empty()) {
    if (hooks.profiling) {
      tasks.push_back(core::Go("Profiling", [&hooks, schedule = o.profiling] {
        log::Println(hooks.profiling(schedule));
      }));
    } else {
      log::Printf("profiling %q requested but this build has no profiler", o.profiling);
    }
  }

  // 8. Check-ins and the start-up event.
  api::checkin::Setup(id.name, id.version, id.build_info, client);
  if (!dry && client) {
    api::checkin::Send(host);
    api::checkin::SendStartupEvent(*client, host, id.name, id.version);
  }

  // 9./10. stats and samples. Until the companion link exists, samples are
  // drained whether or not this is a dry run.
  query::StatsChan stats(kStatsCapacity);
  using SampleChan = core::Chan<std::shared_ptr<const void>>;
  std::unique_ptr<SampleChan> samples;
  core::Chan<int> quit_send_samples(0);
  bool have_quit_send_samples = false;
  if (!o.disable_sampling) {
    samples = std::make_unique<SampleChan>(kQueryEventCapacity / 10);
  }
  if (samples) {
    have_quit_send_samples = true;
    tasks.push_back(core::Go("DrainSamples", [&samples, &quit_send_samples] {
      while (samples->Recv()) {
      }
      quit_send_samples.Send(0);
    }));
  }

  // 11.
  core::Chan<int> quit_send_agg(0);
  core::Chan<int> watchdog_stop(0);
  core::Chan<int> quit_sample_stats(0);

  // 12. Check-in sender and API traffic.
  if (!dry) {
    tasks.push_back(GoTicking(one_sec, "SendLoop", [host](core::Chan<core::WallTime>& ticks) {
      api::checkin::SendLoop(host, ticks);
    }));
    tasks.push_back(GoTicking(
        one_sec, "GetApiTraffic", [&stats, host, name = id.name](core::Chan<core::WallTime>& t) {
          std::shared_ptr<api::checkin::State> st = api::checkin::Start("GetApiTraffic");
          api::checkin::ExitGuard exit(st);
          api::GetApiTraffic(stats, host, name, t, st.get());
        }));
  }

  // 13. Features.
  std::shared_ptr<api::features::Feature> query_metrics =
      api::features::Register("Query Metrics", "On-host query metrics");
  query_metrics->SetState(api::features::kInitializing);
  std::shared_ptr<api::features::Feature> query_samples =
      api::features::Register("Query Samples", "Query samples");
  query_samples->SetState(o.disable_sampling ? api::features::kDisabled : api::features::kOk);
  tasks.push_back(GoTicking(one_sec, "FeatureSendLoop",
                            [client, host, name = id.name](core::Chan<core::WallTime>& t) {
                              api::features::SendLoop(name, host, client, t);
                            }));

  // 14. Fan-out.
  query::FanOutResult fan = FanOut(QueryEventChannel(), kQueryEventCapacity,
                                   o.block_fanout ? 2 : 1, o.block_fanout ? 0 : 1);

  // 15.
  core::Chan<uint8_t> dropped_samples(static_cast<size_t>(std::max<int64_t>(o.digest_queue_size, 0)));

  // 16. Samplers. The family metrics and the statistics sampler arrive
  // later; until then their fan-out outputs are drained so the blocking
  // output never stalls the decoders.
  tasks.push_back(GoTickingChecked(one_sec, "SampleMetrics", [&fan](core::Chan<core::WallTime>&) {
    while (fan.outputs[0]->Recv()) {
    }
  }));
  query::TrackOptions track;
  track.agent_label = id.metric_label;
  track.max_avg_digest_rate = o.max_avg_digest_rate;
  track.autolimit_digest_rate = o.autolimit_digest_rate;
  track.host_id = host;
  track.dry_run = dry;
  query::EventCreator create_event = [client](const query::HighRateEvent& e) -> absl::Status {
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
  tasks.push_back(GoTickingChecked(
      one_sec, "TrackSamplesDigests",
      [&, create_event, track](core::Chan<core::WallTime>& t) {
        query::TrackSamplesDigests(create_event, dropped_samples, t, stats, track);
      }));
  tasks.push_back(core::GoRobust("SampleStats", [&] {
    api::checkin::ExitGuard exit(api::checkin::Start("SampleStats"));
    {
      std::shared_ptr<core::Subscriber> sub = one_sec->Subscribe("DigestQueue");
      while (fan.outputs[1]->Recv()) {
      }
      sub->Unsubscribe();
    }
    quit_sample_stats.Send(0);
  }));

  core::Chan<sniffer::ConnectionState> lru_channel(kConnEventCapacity);
  tasks.push_back(GoTickingChecked(one_sec, "SampleSnifferEvents",
                                   [&, label = id.metric_label](core::Chan<core::WallTime>& t) {
                                     query::SampleSnifferEvents(label, lru_channel, t, stats,
                                                                host, dry);
                                   }));
  std::unique_ptr<sniffer::SynResponseChan> syn_response;
  if (track_syn_responses) {
    syn_response = std::make_unique<sniffer::SynResponseChan>(kConnEventCapacity);
    tasks.push_back(GoTickingChecked(one_sec, "SampleSynResponseEvents",
                                     [&](core::Chan<core::WallTime>& t) {
                                       query::SampleSynResponseEvents(*syn_response, t, stats,
                                                                      host, dry);
                                     }));
  }
  core::Chan<bool> login_events_done(0);
  auto login_events = std::make_shared<query::LoginEventChan>(kConnEventCapacity);
  query::SetLoginEvents(login_events);
  tasks.push_back(GoTickingChecked(one_sec, "SampleLoginFailureEvents",
                                   [&](core::Chan<core::WallTime>& t) {
                                     query::SampleLoginFailureEvents(t, stats, host, dry,
                                                                     &login_events_done);
                                   }));

  // 17. Metric output.
  if (dry) {
    tasks.push_back(core::Go("DrainStats", [&stats] {
      while (stats.Recv()) {
      }
    }));
  } else {
    tasks.push_back(core::GoRobust("SendToAggregator", [&] {
      core::Chan<bool> done(1);
      aggregator::ChooserOptions copts;
      copts.start_checkin = [](const std::string& name) -> std::function<void()> {
        std::shared_ptr<api::checkin::State> st = api::checkin::Start(name);
        return [st] { st->Exit(); };
      };
      aggregator::SendToAggregator(o.aggr_uri.items(), o.aggr_bin_proto, id.name, &stats, &done,
                                   copts);
      quit_send_agg.Send(0);
    }));
  }

  auto configure = [&](sniffer::TcpConnectionSniffer& s) {
    s.reportIncompletePayload = id.report_incomplete_payload;
    s.syncMode = static_cast<sniffer::CapSyncMode>(o.capture_sync_mode);
    s.ConnectionEvent = &lru_channel;
  };

  // 18.-20. Sniffers. They stay alive until the process ends: the
  // packet-statistics tasks ask them for statistics until they report EOF.
  std::vector<std::unique_ptr<sniffer::TcpConnectionSniffer>> sniffers;
  std::vector<std::thread> device_threads;
  const uint32_t max_conn = static_cast<uint32_t>(std::max<int64_t>(o.max_conn, 1));
  if (!o.dump_file.empty()) {
    log::Printf("creating %s sniffer agent for file: %s", id.name, o.dump_file);
    auto s = sniffer::TcpConnectionSniffer::NewTcpDumpSniffer(
        o.dump_file, o.binding, o.ipv6, static_cast<int>(o.vlan_level),
        static_cast<int>(o.vlan_id), true, static_cast<uint8_t>(o.capture_subsampling),
        syn_response.get(), factory);
    if (!s.ok()) log::Fatalf("error creating sniffer: %s", s.status());
    configure(**s);
    api::checkin::Update("sniffer.Run", api::checkin::kStarted, "");
    (*s)->Run(max_conn);
    api::checkin::Update("sniffer.Run", api::checkin::kExited, "");
    sniffers.push_back(std::move(*s));
    std::this_thread::sleep_for(1s);
  } else {
    std::vector<sniffer::Netdevice> devices =
        sniffer::GetCaptureDevices(o.capture_device, o.binding, o.ipv6, false);
    log::Printf("Capture devices (%d) can be: %v", devices.size(), DeviceList(devices));
    std::vector<sniffer::Netdevice> kept;
    for (const auto& d : devices) {
      if (d.Err.ok() && !d.Binds.empty()) kept.push_back(d);
    }
    if (kept.size() != devices.size() && !kept.empty()) {
      log::Printf("Capture devices (%d) will be: %v", kept.size(), DeviceList(kept));
    }
    if (kept.empty()) {
      log::Printf("No capture device matched binding=%s", o.binding);
      if (!dry) std::this_thread::sleep_for(60s);
    }
    std::shared_ptr<api::checkin::State> pcap = api::checkin::Start("Pcap");
    query_metrics->MirrorCheckin(*pcap);
    // The network watchdog arrives later; its stop channel is already part
    // of the shutdown order.

    for (size_t k = 0; k < kept.size(); ++k) {
      const sniffer::Netdevice& dev = kept[k];
      log::Printf("creating %s sniffer agent for device %d of %d: %v", id.name, k + 1,
                  kept.size(), dev.String());
      auto s = sniffer::TcpConnectionSniffer::NewTcpConnectionSniffer(
          dev, static_cast<int>(o.capture_buflen), static_cast<int>(o.capture_snaplen),
          static_cast<int>(o.capture_timeout), o.ipv6, static_cast<int>(o.vlan_level),
          static_cast<int>(o.vlan_id), true, static_cast<uint8_t>(o.capture_subsampling),
          syn_response.get(), factory);
      if (!s.ok()) log::Fatalf("error creating sniffer: %s", s.status());
      configure(**s);
      sniffer::TcpConnectionSniffer* sn = s->get();
      sniffers.push_back(std::move(*s));
      std::string stats_name = "SamplePacketStats-" + core::ScrubMetricNameComponent(dev.Name);
      query::PacketStatsOptions popts;
      popts.device = dev.Name;
      popts.host_id = host;
      popts.send_global_stats = k == 0;
      popts.dry_run = dry;
      popts.capture_subsampling = static_cast<uint8_t>(o.capture_subsampling);
      popts.subsample_scaling = o.subsample_scaling;
      query::PacketStatsSource src;
      src.packet_stats = [sn] { return sn->GetPacketStats(); };
      src.global_stats = [] { return sniffer::TcpConnectionSniffer::GetGlobalStats(); };
      src.is_alive = [] { return core::dbstatus::IsAlive(); };
      tasks.push_back(GoTickingChecked(one_sec, stats_name,
                                       [&stats, src, popts](core::Chan<core::WallTime>& t) {
                                         query::SamplePacketStats(src, t, stats, popts);
                                       }));
      if (k == 0) api::checkin::Update("sniffer.Run", api::checkin::kStarted, "");
      std::string run_name = "sniffer.Run." + dev.Name;
      if (k + 1 < kept.size()) {
        // Ends the process on its own; never joined.
        std::thread([one_sec, sn, run_name, max_conn, devname = dev.Name] {
          core::SetThreadName("sniffer");
          std::shared_ptr<core::Subscriber> sub = one_sec->DrySubscribe(run_name);
          sn->Run(max_conn);
          sub->Unsubscribe();
          std::this_thread::sleep_for(10s);
          log::Println("Forcing exit from", devname, "sniffer");
          log::ExitProcess(0);
        }).detach();
      } else {
        std::shared_ptr<core::Subscriber> sub = one_sec->DrySubscribe(run_name);
        sn->Run(max_conn);
        api::checkin::Update("sniffer.Run", api::checkin::kExited, "");
        sub->Unsubscribe();
      }
    }
  }

  // Shutdown, producers first.
  QueryEventChannel().CloseIfOpen();
  watchdog_stop.CloseIfOpen();
  lru_channel.CloseIfOpen();
  quit_sample_stats.Recv();
  dropped_samples.CloseIfOpen();
  if (samples) samples->CloseIfOpen();
  if (have_quit_send_samples) quit_send_samples.Recv();
  login_events->CloseIfOpen();
  login_events_done.Recv();
  one_sec->Stop();
  // Exit guard: a task that does not finish must not keep the process alive.
  std::thread([one_sec, name = id.name, version = id.version] {
    std::this_thread::sleep_for(4s);
    std::vector<std::string> left;
    for (const auto& [k, v] : one_sec->DroppedDetails()) {
      if (k != "ticker") left.push_back(k);
    }
    if (!left.empty()) {
      log::Printf("%s version %s exiting main. Some tickers didn't exit: %v", name, version, left);
    } else {
      log::Printf("%s version %s exiting main. SendToAggregator didn't exit.", name, version);
    }
    log::ExitProcess(0);
  }).detach();
  one_sec->FinishCh().Recv();
  stats.CloseIfOpen();
  if (!dry) quit_send_agg.Recv();
  log::Printf("%s version %s exiting main", id.name, id.version);
  for (auto& t : tasks) t.Join();
  fan.task.Join();
  query_log.reset();
  if (query_log_fd >= 0) ::close(query_log_fd);
}

}  // namespace agent::app
