// The parameter-store client against a local endpoint that checks every
// request's AWS Signature Version 4 with botocore's signer and serves the
// parameters in pages; and the resolution of AWS region, credentials and
// endpoint from the environment and the shared files.
#include "config/ssm.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "config/config.h"
#include "config/temp_dir.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"

namespace agent::config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Shared by both sides of the signature check: the server gets these values on its command line
// and the client through Settings() or the shared files. A test that wants a mismatch changes only
// the client's copy.
constexpr char kKey[] = "AKIDEXAMPLE";
constexpr char kSecret[] = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
constexpr char kRegion[] = "eu-west-3";

// Runs tests/config/ssm_server.py; the server picks its own port and prints it.
class SsmServer {
 public:
  // Blocks until the child prints its port, so a server with a nonzero port has already reported
  // in. On failure nothing is thrown and port_ stays 0, which is why each test asserts port() > 0
  // before going on.
  SsmServer(const std::string& params_file, int page_size, const std::string& session_token = "") {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // The child's standard output becomes the pipe, so the printed port reaches the parent. Both
      // original descriptors can then be closed, because descriptor 1 keeps the write end open.
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      std::string script = std::string(AGENT_SOURCE_DIR) + "/tests/config/ssm_server.py";
      std::string page = std::to_string(page_size);
      // Holds bare pointers into script, page and the constructor's arguments. These strings must
      // stay alive and unchanged until execvp has replaced the process.
      std::vector<const char*> argv = {
          "python3",     script.c_str(), "--access-key",  kKey,       "--secret-key",
          kSecret,       "--region",     kRegion,         "--params", params_file.c_str(),
          "--page-size", page.c_str(),   "--max-seconds", "120"};
      if (!session_token.empty()) {
        argv.push_back("--session-token");
        argv.push_back(session_token.c_str());
      }
      // execvp finds the end of the argument list by this null pointer, so it has to be added
      // after the optional session token.
      argv.push_back(nullptr);
      execvp("python3", const_cast<char* const*>(argv.data()));
      // Reached only when python3 could not be started. _exit skips the exit handlers and buffered
      // output that the child copied from the test process.
      _exit(127);
    }
    // The parent has to drop its write end first. Otherwise fgets would never see end of file when
    // the child dies without printing, and the test would hang.
    close(fds[1]);
    FILE* f = fdopen(fds[0], "r");
    char line[32] = {0};
    if (f != nullptr && std::fgets(line, sizeof line, f) != nullptr) port_ = std::atoi(line);
    if (f != nullptr) std::fclose(f);
  }
  ~SsmServer() {
    // The guard matters: pid_ is -1 when no child was started, and kill(-1) would signal every
    // process the user may signal. waitpid then reaps the child so that no zombie stays behind.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The server's counters: requests, rejected, pages.
  nlohmann::json Stats() const {
    // The counters are fetched by a separate python3 process, so reading them does not depend on
    // the client under test. The URL holds only a fixed host and a number, so it needs no shell
    // quoting.
    std::string cmd =
        "python3 -c \"import urllib.request,sys;"
        "sys.stdout.write(urllib.request.urlopen('" +
        url() + "/stats').read().decode())\"";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    if (p != nullptr) pclose(p);
    // With exceptions turned off, empty or malformed output yields a discarded JSON value instead
    // of a throw here.
    return nlohmann::json::parse(out, nullptr, false);
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// Five parameters sit directly under /tw/es-query/, one lies deeper and two are under /tw/global/.
// With the page size of 2 used by the tests, that gives 3 pages (2 + 2 + 1) for the first prefix
// and 1 page for the second.
std::string Params() {
  nlohmann::json p = nlohmann::json::array();
  auto add = [&](const std::string& name, const std::string& value, const std::string& type) {
    p.push_back({{"Name", name}, {"Value", value}, {"Type", type}});
  };
  add("/tw/es-query/binding", "127.0.0.1:9200", "String");
  add("/tw/es-query/max-conn", "9000", "String");
  add("/tw/es-query/api-token", "token-from-store", "SecureString");
  add("/tw/es-query/aggr-uri", "a,b", "StringList");
  add("/tw/es-query/log-level", "6", "String");
  add("/tw/es-query/nested/max-conn", "1", "String");  // deeper: not read
  add("/tw/global/max-conn", "5", "String");
  add("/tw/global/robust-rate", "2.5", "String");
  return p.dump();
}

// Fills the settings by hand and so bypasses AwsSettings::Resolve; the session token is left
// alone. Tests change single fields of the result to provoke one failure at a time.
AwsSettings Settings(const SsmServer& s) {
  AwsSettings a;
  a.region = kRegion;
  a.access_key_id = kKey;
  a.secret_access_key = kSecret;
  a.endpoint = s.url();
  a.timeout_ms = 10000;
  return a;
}

TEST(SsmClient, ReadsEveryPageWithValidSignatures) {
  TempDir dir;
  SsmServer server(dir.Write("p.json", Params()), 2);
  ASSERT_GT(server.port(), 0);
  auto client = SsmClient::Create(Settings(server));
  ASSERT_TRUE(client.ok()) << client.status();

  std::vector<Parameter> all;
  std::string token;
  int pages = 0;
  // An empty token asks for the first page, and an empty next_token marks the last one. The limit
  // of 10 pages ends the loop even if the token never becomes empty.
  do {
    auto page = (*client)->GetParametersByPath("/tw/es-query/", true, token);
    ASSERT_TRUE(page.ok()) << page.status();
    ++pages;
    all.insert(all.end(), page->parameters.begin(), page->parameters.end());
    token = page->next_token;
  } while (!token.empty() && pages < 10);
  EXPECT_EQ(pages, 3);
  ASSERT_EQ(all.size(), 5u);
  for (const Parameter& p : all) {
    EXPECT_NE(p.name, "/tw/es-query/nested/max-conn");
    if (p.name == "/tw/es-query/api-token") {
      EXPECT_EQ(p.value, "token-from-store");  // decrypted on request
      EXPECT_EQ(p.type, "SecureString");
    }
  }
  nlohmann::json stats = server.Stats();
  // Three requests for three pages: the client neither repeated a call nor made an extra one.
  EXPECT_EQ(stats["requests"], 3);
  EXPECT_EQ(stats["rejected"], 0);

  // Without decryption the secure value stays encrypted.
  auto plain = (*client)->GetParametersByPath("/tw/es-query/", false, "");
  ASSERT_TRUE(plain.ok());
  for (const Parameter& p : plain->parameters) {
    if (p.type == "SecureString") {
      EXPECT_THAT(p.value, HasSubstr("ENCRYPTED:"));
    }
  }
}

TEST(SsmClient, WrongSecretIsRejectedBySignatureCheck) {
  TempDir dir;
  SsmServer server(dir.Write("p.json", Params()), 2);
  ASSERT_GT(server.port(), 0);
  AwsSettings a = Settings(server);
  // The access key id stays right, so the secret alone decides the outcome.
  a.secret_access_key = "not-the-secret";
  auto client = SsmClient::Create(a);
  ASSERT_TRUE(client.ok());
  auto page = (*client)->GetParametersByPath("/tw/es-query/", true, "");
  ASSERT_FALSE(page.ok());
  EXPECT_THAT(std::string(page.status().message()), HasSubstr("InvalidSignatureException"));
  // Error texts may end up in logs, so the secret must not appear in them.
  EXPECT_THAT(std::string(page.status().message()), Not(HasSubstr("not-the-secret")));
  // Exactly one rejection also shows that the client does not retry a refused signature.
  EXPECT_EQ(server.Stats()["rejected"], 1);
}

TEST(SsmClient, ServiceErrorsAndDeadEndpointAreReported) {
  TempDir dir;
  SsmServer server(dir.Write("p.json", Params()), 2);
  ASSERT_GT(server.port(), 0);
  auto client = SsmClient::Create(Settings(server));
  ASSERT_TRUE(client.ok());
  auto denied = (*client)->GetParametersByPath("/denied/", true, "");
  ASSERT_FALSE(denied.ok());
  // The message joins the HTTP status, the service's error type and its text, so all three reach
  // the caller.
  EXPECT_THAT(std::string(denied.status().message()),
              HasSubstr("HTTP status 400: AccessDeniedException: not allowed to read /denied/"));

  AwsSettings dead = Settings(server);
  // Nothing is expected to listen on port 1 of the loopback address. Create still succeeds, so an
  // unreachable endpoint shows up at the first read, with its URL in the message.
  dead.endpoint = "http://127.0.0.1:1";
  auto c2 = SsmClient::Create(dead);
  ASSERT_TRUE(c2.ok());
  auto page = (*c2)->GetParametersByPath("/tw/", true, "");
  ASSERT_FALSE(page.ok());
  EXPECT_THAT(std::string(page.status().message()), HasSubstr("http://127.0.0.1:1"));
}

// The whole framework path: prefixes from the command line, region and
// credentials from the shared files with a session token, values applied
// under "awsps" below the other sources.
TEST(SsmClient, ConfigReadsPrefixesThroughRealClient) {
  TempDir dir;
  const std::string token = "FQoGZXIvYXdzEXAMPLETOKEN";
  SsmServer server(dir.Write("p.json", Params()), 2, token);
  ASSERT_GT(server.port(), 0);
  // The default profile carries wrong keys on purpose: if AWS_PROFILE were ignored, the server
  // would reject the requests.
  const std::string creds =
      dir.Write("credentials",
                "[default]\naws_access_key_id = WRONG\n"
                "aws_secret_access_key = WRONG\n\n[agent]\n"
                "aws_access_key_id = " +
                    std::string(kKey) + "\naws_secret_access_key = " + kSecret +
                    "\naws_session_token = " + token + "\n");
  // A named profile is headed "[profile agent]" in the config file but plain "[agent]" in the
  // credentials file.
  const std::string conf =
      dir.Write("config", "[profile agent]\nregion = " + std::string(kRegion) + "\n");
  const std::string file = dir.Write("agent.conf", R"({"log-level": 3})");

  Config cfg;
  cfg.Name = "tw-es-query";
  cfg.Version = "1";
  cfg.EnvPrefix = "TW";
  cfg.ConfigFile = file;
  // The general endpoint points at a dead port, so the reads succeed only if the endpoint meant
  // for ssm takes precedence.
  cfg.SetEnviron({"AWS_SHARED_CREDENTIALS_FILE=" + creds, "AWS_CONFIG_FILE=" + conf,
                  "AWS_PROFILE=agent", "AWS_ENDPOINT_URL_SSM=" + server.url(),
                  "AWS_ENDPOINT_URL=http://127.0.0.1:1", "TW_BINDING=10.1.1.1:9200"});
  cfg.Init();
  // Each start value differs from what the sources supply, so an option that no source reached
  // would fail its check below.
  std::string binding, api_token, aggr;
  int64_t max_conn = 8000, log_level = 4;
  double robust_rate = 1;
  StringSlice aggr_uri{"x"};
  cfg.Add(&binding, "binding", "b");
  cfg.Add(&api_token, "api-token", "t");
  cfg.Add(&max_conn, "max-conn", "m");
  cfg.Add(&log_level, "log-level", "l");
  cfg.Add(&robust_rate, "robust-rate", "r");
  cfg.Add(&aggr_uri, "aggr-uri", "a");
  // One prefix ends in a slash and the other does not; both must select the parameters directly
  // below them.
  cfg.SetProcessArgs({"--parameter-store-prefix=/tw/es-query,/tw/global/"});
  absl::Status s = cfg.Parse();
  ASSERT_TRUE(s.ok()) << s;

  CurrentOptions cur = cfg.CurrentConfig();
  EXPECT_EQ(binding, "10.1.1.1:9200");
  EXPECT_EQ(cur["binding"].Source, "environ");
  // The store says 6 and the file says 3: the file wins.
  EXPECT_EQ(log_level, 3);
  EXPECT_EQ(cur["log-level"].Source, "cfgfile");
  EXPECT_EQ(max_conn, 9000);  // the first prefix wins over the second
  EXPECT_EQ(cur["max-conn"].Source, "awsps");
  EXPECT_EQ(api_token, "token-from-store");
  EXPECT_EQ(robust_rate, 2.5);
  EXPECT_EQ(cur["robust-rate"].Source, "awsps");
  EXPECT_EQ(aggr_uri.String(), "a,b");
  nlohmann::json stats = server.Stats();
  EXPECT_EQ(stats["rejected"], 0);
  EXPECT_EQ(stats["pages"], 4);  // 3 pages under the first prefix, 1 under the second
}

TEST(SsmClient, ConfigFailsWhenStoreCannotBeRead) {
  Config cfg;
  cfg.Name = "t";
  cfg.EnvPrefix = "TW";
  // The home directory does not exist, so the shared files of whoever runs the test cannot supply
  // the region that has to be missing here.
  cfg.SetEnviron({"AWS_ACCESS_KEY_ID=a", "AWS_SECRET_ACCESS_KEY=b", "HOME=/nonexistent"});
  cfg.SetProcessArgs({"--parameter-store-prefix=/x"});
  absl::Status s = cfg.Parse();
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(std::string(s.message()), HasSubstr("Failed to create ssm client"));
  EXPECT_THAT(std::string(s.message()), HasSubstr("no AWS region"));

  Config cfg2;
  cfg2.Name = "t";
  cfg2.EnvPrefix = "TW";
  // Region and keys are complete this time, so the client is created and the failure comes from
  // the read itself. The message names the prefix with its slash added: /x becomes /x/.
  cfg2.SetEnviron({"AWS_ACCESS_KEY_ID=a", "AWS_SECRET_ACCESS_KEY=b", "AWS_REGION=us-east-1",
                   "AWS_ENDPOINT_URL=http://127.0.0.1:1"});
  cfg2.SetProcessArgs({"--parameter-store-prefix=/x"});
  s = cfg2.Parse();
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(std::string(s.message()), HasSubstr("parameter store /x/"));
}

TEST(AwsSettings, Resolution) {
  TempDir dir;
  // The uneven layout is deliberate: a comment line, a leading space, and spaces around "=" and
  // after P2KEY, all of which must be trimmed from names and values.
  const std::string creds = dir.Write(
      "credentials",
      "# comment\n[default]\naws_access_key_id=FILEKEY\naws_secret_access_key=FILESECRET\n"
      "[p2]\n aws_access_key_id = P2KEY \naws_secret_access_key=P2SECRET\naws_session_token=P2T\n");
  const std::string conf = dir.Write(
      "config",
      "[default]\nregion=us-west-2\n[profile p2]\nregion=ap-south-1\n"
      "[profile inconf]\nregion=sa-east-1\naws_access_key_id=CK\naws_secret_access_key=CS\n");
  const std::string files[] = {"AWS_SHARED_CREDENTIALS_FILE=" + creds, "AWS_CONFIG_FILE=" + conf};
  // An empty endpoint means that it is not checked in that row. error is read only when ok is
  // false, and the other expectations only when it is true.
  struct Row {
    const char* name;
    std::vector<std::string> env;
    bool ok;
    const char* region;
    const char* key;
    const char* token;
    const char* endpoint;
    const char* error;
  };
  const Row rows[] = {
      {"environment first",
       {"AWS_REGION=eu-west-1", "AWS_ACCESS_KEY_ID=EK", "AWS_SECRET_ACCESS_KEY=ES",
        "AWS_SESSION_TOKEN=ET"},
       true,
       "eu-west-1",
       "EK",
       "ET",
       "https://ssm.eu-west-1.amazonaws.com",
       ""},
      {"default region variable",
       {"AWS_DEFAULT_REGION=eu-north-1"},
       true,
       "eu-north-1",
       "FILEKEY",
       "",
       "https://ssm.eu-north-1.amazonaws.com",
       ""},
      {"AWS_REGION beats AWS_DEFAULT_REGION",
       {"AWS_REGION=eu-west-1", "AWS_DEFAULT_REGION=x"},
       true,
       "eu-west-1",
       "FILEKEY",
       "",
       "https://ssm.eu-west-1.amazonaws.com",
       ""},
      {"files, default profile",
       {},
       true,
       "us-west-2",
       "FILEKEY",
       "",
       "https://ssm.us-west-2.amazonaws.com",
       ""},
      {"files, named profile", {"AWS_PROFILE=p2"}, true, "ap-south-1", "P2KEY", "P2T", "", ""},
      {"keys in the config file", {"AWS_PROFILE=inconf"}, true, "sa-east-1", "CK", "", "", ""},
      {"key without secret in env falls back to files",
       {"AWS_ACCESS_KEY_ID=EK"},
       true,
       "us-west-2",
       "FILEKEY",
       "",
       "",
       ""},
      {"endpoint for ssm beats general",
       {"AWS_ENDPOINT_URL_SSM=http://a:1/", "AWS_ENDPOINT_URL=http://b:2"},
       true,
       "us-west-2",
       "FILEKEY",
       "",
       "http://a:1",
       ""},
      {"general endpoint",
       {"AWS_ENDPOINT_URL=http://b:2"},
       true,
       "us-west-2",
       "FILEKEY",
       "",
       "http://b:2",
       ""},
      {"china partition",
       {"AWS_REGION=cn-north-1"},
       true,
       "cn-north-1",
       "FILEKEY",
       "",
       "https://ssm.cn-north-1.amazonaws.com.cn",
       ""},
      {"unknown profile has nothing", {"AWS_PROFILE=none"}, false, "", "", "", "", "no AWS region"},
      {"region that would change the URL",
       {"AWS_REGION=evil.com/x"},
       false,
       "",
       "",
       "",
       "",
       "is not valid"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::string> env = r.env;
    // Every row sees the same two files, so a row's own variables alone make the difference.
    env.insert(env.end(), std::begin(files), std::end(files));
    auto s = AwsSettings::Resolve(EnvLookupFrom(env));
    // Has to be an ASSERT: the lines below read either the value or the error, depending on ok.
    ASSERT_EQ(s.ok(), r.ok) << s.status();
    if (!r.ok) {
      EXPECT_THAT(std::string(s.status().message()), HasSubstr(r.error));
      continue;
    }
    EXPECT_EQ(s->region, r.region);
    EXPECT_EQ(s->access_key_id, r.key);
    EXPECT_EQ(s->session_token, r.token);
    if (*r.endpoint != '\0') {
      EXPECT_EQ(s->endpoint, r.endpoint);
    }
  }
  // The file variables are left out and the home directory does not exist, so the region is found
  // but no keys are.
  auto none = AwsSettings::Resolve(EnvLookupFrom({"AWS_REGION=us-east-1", "HOME=/nonexistent"}));
  ASSERT_FALSE(none.ok());
  EXPECT_THAT(std::string(none.status().message()), HasSubstr("no AWS credentials"));
}

}  // namespace
}  // namespace agent::config
