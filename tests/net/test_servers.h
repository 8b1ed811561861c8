// HTTPS test servers: a throw-away certificate authority and server
// certificate made with openssl at test time, and a cpp-httplib server on a
// free loopback port serving in its own thread.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

#include "net/test_peers.h"

namespace agent::testing {

// A test CA and a server certificate for 127.0.0.1 and localhost, made once
// per test binary.
struct TestCerts {
  std::string ca;        // CA certificate (PEM file)
  std::string cert;      // server certificate
  std::string key;       // server key
  std::string other_ca;  // a CA that signed nothing we serve
};

inline const TestCerts& Certs() {
  static TempDir* dir = new TempDir();
  static TestCerts certs = [] {
    TestCerts c;
    std::string d = dir->path();
    std::string cmd =
        "cd '" + d +
        "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Agent Test CA' 2>/dev/null"
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -keyout other.key -out other.pem -days 2 -subj '/CN=Other CA' 2>/dev/null"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -keyout server.key -out server.csr -subj '/CN=localhost' 2>/dev/null"
        " && printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > ext.cnf"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
        " -out server.pem -days 2 -extfile ext.cnf 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) return c;
    c.ca = d + "/ca.pem";
    c.cert = d + "/server.pem";
    c.key = d + "/server.key";
    c.other_ca = d + "/other.pem";
    return c;
  }();
  return certs;
}

// An HTTP or HTTPS server on 127.0.0.1 and a free port, serving in its own
// thread until destroyed. Register handlers on server() before Start().
class TestHttpServer {
 public:
  explicit TestHttpServer(bool tls = true) : tls_(tls) {
    if (tls) {
      server_ = std::make_unique<httplib::SSLServer>(Certs().cert.c_str(), Certs().key.c_str());
    } else {
      server_ = std::make_unique<httplib::Server>();
    }
  }
  ~TestHttpServer() { Stop(); }

  httplib::Server& server() { return *server_; }

  void Start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() only works once the serving loop runs.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void Stop() {
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }
  int port() const { return port_; }
  std::string Url(const std::string& path = "") const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  bool tls_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace agent::testing
