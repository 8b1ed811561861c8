// A local HTTPS stand-in for the service API: records every request (with
// its gzip body already decoded by the server) and answers from a handler
// the test sets.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "api/client.h"
#include "net/http.h"
#include "net/test_servers.h"

namespace agent::testing {

struct SeenRequest {
  std::string method;
  std::string path;
  std::string query;
  std::map<std::string, std::string> headers;
  std::string body;  // decoded
};

class ApiServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  ApiServer() {
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      SeenRequest s;
      s.method = req.method;
      s.path = req.path;
      for (const auto& [k, v] : req.params) s.query += (s.query.empty() ? "" : "&") + k + "=" + v;
      for (const auto& [k, v] : req.headers) s.headers[k] = v;
      s.body = req.body;
      Handler h;
      {
        std::lock_guard<std::mutex> l(mu_);
        seen_.push_back(s);
        h = handler_;
      }
      res.status = 200;
      if (h) h(req, res);
    };
    // One request per connection: the server does not read GET bodies, so a
    // kept-alive connection would carry the unread body into the next request.
    server_.server().set_keep_alive_max_count(1);
    server_.server().Get(".*", record);
    server_.server().Post(".*", record);
    server_.server().Put(".*", record);
    server_.Start();
  }

  // The server's threads use the members below: stop them first.
  ~ApiServer() { server_.Stop(); }

  void SetHandler(Handler h) {
    std::lock_guard<std::mutex> l(mu_);
    handler_ = std::move(h);
  }
  std::vector<SeenRequest> Seen() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }
  size_t Count() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_.size();
  }
  // The API base to give SetBaseURL.
  std::string Base() const { return server_.Url("/api"); }

 private:
  TestHttpServer server_;
  std::mutex mu_;
  std::vector<SeenRequest> seen_;
  Handler handler_;
};

// Trusts the test CA and points the API base at the server.
inline void UseApiServer(const ApiServer& s) {
  net::SetOsRootsFileForTest(Certs().ca);
  (void)net::NetSetup("", false, false);
  api::SetBaseURL(s.Base());
}

}  // namespace agent::testing
