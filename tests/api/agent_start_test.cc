// The tw-es-query binary's start-up against a local API server: the
// configuration fetched from the API is applied, a failing fetch ends the
// process with status 7, an unusable proxy-uri with status 4, and the API
// token appears nowhere in what the process writes.
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "api/api_server.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace agent::api {
namespace {

using ::agent::testing::ApiServer;
using ::agent::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kToken[] = "agent-5ecret-token";

struct Outcome {
  int status = -1;
  std::string output;
};

Outcome RunAgent(std::vector<std::string> args) {
  TempDir dir;
  std::string out = dir.File("out.txt");
  std::vector<std::string> argv{std::string(AGENT_BINARY_DIR) + "/tw-es-query"};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    execv(a[0], a.data());
    _exit(127);
  }
  Outcome o;
  int st = 0;
  // A stuck agent fails the test instead of hanging it.
  for (int i = 0; i < 600; ++i) {
    if (waitpid(pid, &st, WNOHANG) == pid) {
      o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    usleep(50000);
  }
  if (o.status == -1) {
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
  }
  o.output = agent::testing::ReadFile(out);
  return o;
}

class AgentStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access((std::string(AGENT_BINARY_DIR) + "/tw-es-query").c_str(), X_OK) != 0) {
      GTEST_SKIP() << "tw-es-query is not built in this tree";
    }
  }
  std::vector<std::string> Args(std::vector<std::string> extra) {
    agent::testing::WriteFile(dir_.File("agent.conf"), "{}");
    std::vector<std::string> a{"--config-file=" + dir_.File("agent.conf"),
                               "--host-id=5",
                               "--api-token=" + std::string(kToken),
                               "--api-uri=" + server_.Base(),
                               "--skip-certs",
                               "--log-type=stderr",
                               "--lock-dir=" + dir_.path(),
                               "--dump-file=" + dir_.File("none.pcap")};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  TempDir dir_;
  ApiServer server_;
};

TEST_F(AgentStartTest, FetchedConfigurationIsApplied) {
  server_.SetHandler([](const httplib::Request& req, httplib::Response& res) {
    if (req.path.ends_with("/config")) {
      res.set_content("{\"binding\":\"127.0.0.1:9299\",\"dyn-sample-text\":\"true\"}",
                      "application/json");
    }
  });
  Outcome o = RunAgent(Args({}));
  auto seen = server_.Seen();
  ASSERT_FALSE(seen.empty()) << o.output;
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/api/v2/hosts/5/agents/tw-es-query/config");
  EXPECT_EQ(seen[0].headers["Authorization"], std::string("Bearer ") + kToken);
  // The binding came only from the API; without it validation would stop
  // with "binding flag required.".
  EXPECT_THAT(o.output, Not(HasSubstr("binding flag required.")));
  EXPECT_THAT(o.output, HasSubstr("127.0.0.1:9299"));
  EXPECT_THAT(o.output, Not(HasSubstr(kToken)));

  // The same without fetching: no request, and the binding is missing.
  size_t before = server_.Count();
  o = RunAgent(Args({"--fetch-config=false"}));
  EXPECT_EQ(server_.Count(), before);
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.output, HasSubstr("binding flag required."));
}

TEST_F(AgentStartTest, FailingFetchExitsWithSeven) {
  server_.SetHandler([](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("no", "text/plain");
  });
  Outcome o = RunAgent(Args({}));
  EXPECT_EQ(o.status, 7) << o.output;
  EXPECT_THAT(o.output, HasSubstr("failed to get config from the API: HTTP Status Code: 500 "
                                  "Internal Server Error [sending "));
  EXPECT_THAT(o.output, Not(HasSubstr(kToken)));

  // Nobody listening at all.
  o = RunAgent(
      Args({"--api-uri=https://127.0.0.1:" + std::to_string(agent::testing::FreePort()) + "/api"}));
  EXPECT_EQ(o.status, 7) << o.output;
  EXPECT_THAT(o.output, HasSubstr("failed to get config from the API: Get \"https://127.0.0.1:"));
  EXPECT_THAT(o.output, Not(HasSubstr(kToken)));
}

TEST_F(AgentStartTest, UnusableProxyExitsWithFour) {
  struct Case {
    const char* uri;
    const char* message;
  } cases[] = {
      {"ftp://proxy.example:21", "bad proxy: unknown scheme ftp"},
      {"socks5://proxy.example:0", "bad proxy: proxy: invalid port in proxy.example:0"},
  };
  for (const Case& c : cases) {
    Outcome o = RunAgent(Args({std::string("--proxy-uri=") + c.uri}));
    EXPECT_EQ(o.status, 4) << o.output;
    EXPECT_THAT(o.output, HasSubstr(c.message));
  }
  EXPECT_EQ(server_.Count(), 0u);
  // A SOCKS proxy that refuses us: the fetch fails (status 7) with the
  // proxy's own error text.
  Outcome o = RunAgent(
      Args({"--proxy-uri=socks5://127.0.0.1:" + std::to_string(agent::testing::FreePort())}));
  EXPECT_EQ(o.status, 7) << o.output;
  EXPECT_THAT(o.output, HasSubstr("connection refused"));
}

}  // namespace
}  // namespace agent::api
