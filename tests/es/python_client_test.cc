// The request model over the bytes the Debian python3-elasticsearch client
// really sends (recorded by testdata/record_python_client.py).
#include <fstream>
#include <string>
#include <vector>

#include "es/digest.h"
#include "es/endpoint.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"

namespace agent::es {
namespace {

struct Request {
  std::string method, target, body;
};

std::vector<Request> Recorded() {
  std::ifstream in(AGENT_SOURCE_DIR "/tests/es/testdata/python_client_requests.jsonl");
  std::vector<Request> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto j = nlohmann::json::parse(line);
    out.push_back({j.at("method"), j.at("target"), j.at("body")});
  }
  return out;
}

struct Expected {
  const char* api;
  const char* action;
  const char* index;
  const char* digest;
};

// In the order the recording script makes the calls.
const Expected kExpected[] = {
    {"info", "query", "", "GET /"},
    {"info", "query", "", "GET /"},
    {"search", "query", "logs-2026.12.15",
     R"(POST /logs-?.?.?/_search?request_cache {"query":{"bool":{"must":[{"match":{"message":?}}],"filter":[{"range":{"@timestamp":{"gte":?}}}]}},"size":?})"},
    {"count", "query", "logs-*", R"(POST /logs-*/_count {"query":{"term":{"level":?}}})"},
    {"get", "query", "users", "GET /users/_doc/?"},
    {"exists", "query", "users", "HEAD /users/_doc/?"},
    {"index", "execute", "users", "PUT /users/_doc/??refresh"},
    {"index", "execute", "events", "POST /events/_doc"},
    {"update", "execute", "users", "POST /users/_update/?"},
    {"delete", "execute", "users", "DELETE /users/_doc/?"},
    {"bulk", "execute", "", "POST /_bulk index(logs-?.?.?)"},
    {"msearch", "query", "", "POST /_msearch search(logs-?)"},
    {"search", "query", "logs", R"(POST /logs/_search?scroll {"query":{"match_all":{}}})"},
    {"scroll", "query", "", R"(POST /_search/scroll {"scroll":?,"scroll_id":?})"},
    {"clear_scroll", "query", "", R"(DELETE /_search/scroll {"scroll_id":?})"},
    {"open_point_in_time", "query", "logs", "POST /logs/_pit?keep_alive"},
    {"sql.query", "query", "",
     R"(POST /_sql?format {"query":"SELECT host, COUNT(*) FROM \"logs-?\" WHERE status = ? GROUP BY host LIMIT ?"})"},
    {"eql.search", "query", "logs",
     R"(POST /logs/_eql/search {"query":"process where process.name == ?"})"},
    {"delete_by_query", "execute", "logs",
     R"(POST /logs/_delete_by_query {"query":{"range":{"age":{"lt":?}}}})"},
    {"indices.create", "execute", "logs-2026.12.16",
     R"(PUT /logs-?.?.? {"settings":{"number_of_shards":?}})"},
    {"indices.refresh", "execute", "logs-2026.12.16", "POST /logs-?.?.?/_refresh"},
    {"indices.delete", "execute", "logs-2026.12.16", "DELETE /logs-?.?.?"},
    {"cluster.health", "query", "", "GET /_cluster/health?wait_for_status"},
    {"cat.indices", "query", "", "GET /_cat/indices?format"},
    {"security.put_user", "execute", "", "PUT /_security/user/?"},
};

TEST(PythonClientTest, RecordedRequests) {
  const std::vector<Request> reqs = Recorded();
  ASSERT_EQ(reqs.size(), std::size(kExpected));
  for (size_t i = 0; i < reqs.size(); ++i) {
    const Request& r = reqs[i];
    const Expected& e = kExpected[i];
    SCOPED_TRACE(r.method + " " + r.target);
    const Endpoint ep = ClassifyEndpoint(r.method, r.target);
    EXPECT_EQ(ep.api, e.api);
    EXPECT_EQ(ep.execute ? "execute" : "query", std::string(e.action));
    EXPECT_EQ(ep.index, e.index);
    const Digest d = MakeDigest(r.method, r.target, ep, r.body, true);
    EXPECT_EQ(d.text, e.digest);
    EXPECT_FALSE(d.truncated);
  }
}

}  // namespace
}  // namespace agent::es
