// Test decoder that records every call it receives, per connection, and
// answers by a policy the test chooses (DecoderDone by default). Thread-safe:
// connections may run on several threads in asynchronous mode.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/fault.h"
#include "sniffer/handler.h"
#include "sniffer/stream.h"

namespace agent::sniffer::testing {

// Which call, and the contiguous bytes the reader offered ("-" for no reader).
struct Call {
  std::string what;  // "req", "rsp", "reset", "clear", "closed"
  std::string data;
  core::WallTime ts{};
};

class CallLog {
 public:
  // Decides a request/response answer from the data shown (may throw to
  // simulate a decoder fault).
  using Policy = std::function<DecoderResponse(bool request, const std::string& data)>;

  explicit CallLog(Policy policy = nullptr) : policy_(std::move(policy)) {}
  // What the handlers made from now on answer to TakesData.
  void SetTakesData(bool takes) { takes_data_ = takes; }

  TcpConnectionHandlerFactory Factory();

  void Add(int conn, Call c) {
    std::lock_guard<std::mutex> l(mu_);
    calls_[conn].push_back(std::move(c));
  }
  void SetOrigin(int conn, const std::string& o) {
    std::lock_guard<std::mutex> l(mu_);
    if (origins_[conn].empty()) origins_[conn] = o;
  }
  DecoderResponse Answer(bool request, const std::string& data) {
    return policy_ ? policy_(request, data) : DecoderDone;
  }

  // Calls of each connection as "what:data" texts (optionally with times in
  // ms relative to `base`, "@0" for the zero time), by creation order.
  std::vector<std::vector<std::string>> Texts(bool with_ts = false, int64_t base_us = 0) const;
  // The texts of the connection whose first request came from `origin`.
  std::vector<std::string> ForOrigin(const std::string& origin, bool with_ts = false,
                                     int64_t base_us = 0) const;
  int Connections() const {
    std::lock_guard<std::mutex> l(mu_);
    return next_id_;
  }
  std::string OriginOf(int conn) const {
    std::lock_guard<std::mutex> l(mu_);
    auto it = origins_.find(conn);
    return it == origins_.end() ? "" : it->second;
  }
  // Connections whose handler was released, by origin, in order.
  std::vector<std::string> ClosedOrigins() const;
  // Waits until at least n handlers were released; false when that did not
  // happen by the deadline.
  bool WaitClosed(size_t n, std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock<std::mutex> l(mu_);
    return closedCv_.wait_until(l, deadline, [&] { return closed_.size() >= n; });
  }

  int NewId() {
    std::lock_guard<std::mutex> l(mu_);
    return next_id_++;
  }

 private:
  static std::string Text(const Call& c, bool with_ts, int64_t base_us);

  Policy policy_;
  bool takes_data_ = true;
  mutable std::mutex mu_;
  int next_id_ = 0;
  std::map<int, std::vector<Call>> calls_;
  std::map<int, std::string> origins_;
  std::vector<int> closed_;
  mutable std::condition_variable closedCv_;
  friend class RecordingHandler;
};

class RecordingHandler final : public TcpConnectionHandler {
 public:
  RecordingHandler(CallLog* log) : log_(log), id_(log->NewId()), takes_data_(log->takes_data_) {}
  ~RecordingHandler() override;

  void OnClear() override { log_->Add(id_, {"clear", "", {}}); }
  void OnConninfo(const std::shared_ptr<const link::MetricAgentData>&) override {}
  DecoderResponse OnRequest(core::WallTime ts, TcpReader* r) override { return On(true, ts, r); }
  void OnReset() override { log_->Add(id_, {"reset", "", {}}); }
  DecoderResponse OnResponse(core::WallTime ts, TcpReader* r) override { return On(false, ts, r); }
  bool TakesData() const override { return takes_data_; }

 private:
  DecoderResponse On(bool request, core::WallTime ts, TcpReader* r);

  CallLog* log_;
  int id_;
  bool takes_data_;
};

// --- implementation ---

inline TcpConnectionHandlerFactory CallLog::Factory() {
  return [this]() -> std::unique_ptr<TcpConnectionHandler> {
    return std::make_unique<RecordingHandler>(this);
  };
}

inline std::string CallLog::Text(const Call& c, bool with_ts, int64_t base_us) {
  std::string t = c.what;
  if (c.what == "req" || c.what == "rsp") t += ":" + c.data;
  if (with_ts && (c.what == "req" || c.what == "rsp")) {
    if (c.ts == core::WallTime{}) {
      t += "@0";
    } else {
      auto us =
          std::chrono::duration_cast<std::chrono::microseconds>(c.ts.time_since_epoch()).count();
      t += "@" + std::to_string((us - base_us) / 1000);
    }
  }
  return t;
}

inline std::vector<std::vector<std::string>> CallLog::Texts(bool with_ts, int64_t base_us) const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<std::vector<std::string>> out(next_id_);
  for (const auto& [id, calls] : calls_) {
    for (const auto& c : calls) out[id].push_back(Text(c, with_ts, base_us));
  }
  return out;
}

inline std::vector<std::string> CallLog::ForOrigin(const std::string& origin, bool with_ts,
                                                   int64_t base_us) const {
  std::vector<std::vector<std::string>> all = Texts(with_ts, base_us);
  std::lock_guard<std::mutex> l(mu_);
  for (const auto& [id, o] : origins_) {
    if (o == origin) return all[id];
  }
  return {};
}

inline std::vector<std::string> CallLog::ClosedOrigins() const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<std::string> out;
  for (int id : closed_) {
    auto it = origins_.find(id);
    out.push_back(it == origins_.end() ? "?" : it->second);
  }
  return out;
}

inline RecordingHandler::~RecordingHandler() {
  std::lock_guard<std::mutex> l(log_->mu_);
  log_->closed_.push_back(id_);
  log_->closedCv_.notify_all();
}

inline DecoderResponse RecordingHandler::On(bool request, core::WallTime ts, TcpReader* r) {
  std::string data = "-";
  if (r != nullptr) {
    if (request) log_->SetOrigin(id_, r->GetOrigin());
    data.assign(r->RemainingBytes(), '\0');
    if (!data.empty()) {
      auto [n, st] = r->Read({reinterpret_cast<uint8_t*>(data.data()), data.size()});
      data.resize(n);
    }
  }
  log_->Add(id_, {request ? "req" : "rsp", data, ts});
  if (r == nullptr) return DecoderDone;
  return log_->Answer(request, data);
}

}  // namespace agent::sniffer::testing
