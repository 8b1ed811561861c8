/*
 * Picks the first aggregator address that accepts a test write and runs a sender on it. Each URI
 * has its own retry loop, but all share one start time. The sender makes its own client, since
 * each probe closes the one it used.
 */
#include "aggregator/uri.h"

#include <thread>

#include "aggregator/client.h"
#include "log/log.h"

namespace agent::aggregator {
namespace {

absl::Status Probe(const std::string& uri) {
  absl::StatusOr<std::unique_ptr<Client>> c = NewClient("auto", uri);
  if (!c.ok()) return c.status();
  // For UDP an empty datagram, for a stream a connection attempt.
  WriteResult w = (*c)->Write(std::string_view());
  absl::Status closed = (*c)->Close();
  if (!w.status.ok()) return w.status;
  return closed;
}

}  // namespace

absl::StatusOr<std::string> ChooseAggregatorUri(const std::vector<std::string>& uris,
                                                const ChooserOptions& opts) {
  // Taken once, so a dead first URI can use up the whole budget. Later ones still get one probe
  // each, because the time is checked only after a failure.
  const auto start = opts.clock->Steady();
  for (const std::string& uri : uris) {
    for (;;) {
      absl::Status s = Probe(uri);
      if (s.ok()) return uri;
      // Waiting does not change an unsupported socket type, so that URI is given up at once.
      bool give_up =
          std::string_view(s.message().data(), s.message().size()) == kErrSocketTypeNotSupported ||
          opts.clock->Steady() - start >= kUriBudget;
      if (give_up) {
        log::Printf("Ignoring aggregator URI %s: %v", uri, s);
        break;
      }
      if (opts.sleep) {
        opts.sleep(kUriRetryWait);
      } else {
        std::this_thread::sleep_for(kUriRetryWait);
      }
    }
  }
  return absl::UnavailableError("No valid aggregator URIs");
}

void SendToAggregator(const std::vector<std::string>& uris, bool binary,
                      const std::string& agent_name, core::Chan<core::Sample>* samples,
                      core::Chan<bool>* done, const ChooserOptions& opts) {
  std::function<void()> exited;
  if (opts.start_checkin) exited = opts.start_checkin(kSendToAggregatorTask);
  // Marks the check-in exited also when the sender throws.
  struct OnExit {
    std::function<void()>& f;
    ~OnExit() {
      if (f) f();
    }
  } on_exit{exited};

  absl::StatusOr<std::string> uri = ChooseAggregatorUri(uris, opts);
  if (!uri.ok()) log::Fatalf("No valid aggregator URIs");
  log::Printf("Using aggregator URI %s", *uri);

  // The senders get a logger, so a client that cannot be made ends the process instead of raising
  // a Fault.
  static const log::Logger process_logger;
  SenderOptions so;
  so.clock = opts.clock;
  so.ticks = opts.ticks;
  if (binary) {
    SendGobsToAggregator(samples, done, *uri, agent_name, &process_logger, so);
  } else {
    // This is the overload for a single URI, not a recursive call.
    SendToAggregator(samples, done, *uri, agent_name, &process_logger, so);
  }
}

}  // namespace agent::aggregator
