// The endpoint table: API names, actions, index expressions and path
// templates for the requests real clients send.
#include "es/endpoint.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace agent::es {
namespace {

struct Row {
  const char* method;
  const char* target;
  const char* api;
  bool execute;
  const char* index;
  const char* tmpl;
};

// Requests as the Debian python3-elasticsearch client (7.17) and curl users
// write them, plus the admin APIs operators run.
const Row kRows[] = {
    {"GET", "/", "info", false, "", "/"},
    {"HEAD", "/", "ping", false, "", "/"},
    {"POST", "/logs-2026.12.15/_search", "search", false, "logs-2026.12.15", "/logs-?.?.?/_search"},
    {"GET", "/_search?q=title:foo&size=5", "search", false, "", "/_search"},
    {"POST", "/a,b/_search", "search", false, "a,b", "/a,b/_search"},
    {"POST", "/logs-%2A/_search", "search", false, "logs-*", "/logs-*/_search"},
    {"POST", "/_all/_search", "search", false, "_all", "/_all/_search"},
    {"POST", "/idx/doc/_search", "search", false, "idx", "/idx/?/_search"},
    {"POST", "/idx/_count", "count", false, "idx", "/idx/_count"},
    {"POST", "/_msearch", "msearch", false, "", "/_msearch"},
    {"POST", "/idx/_msearch/template", "msearch_template", false, "idx", "/idx/_msearch/template"},
    {"POST", "/_search/scroll?scroll=1m", "scroll", false, "", "/_search/scroll"},
    {"GET", "/_search/scroll/DXF1ZXJ5QW5kRmV0Y2gBAAAAAAAAAD4W", "scroll", false, "",
     "/_search/scroll/?"},
    {"DELETE", "/_search/scroll", "clear_scroll", false, "", "/_search/scroll"},
    {"POST", "/idx/_pit?keep_alive=1m", "open_point_in_time", false, "idx", "/idx/_pit"},
    {"DELETE", "/_pit", "close_point_in_time", false, "", "/_pit"},
    {"GET", "/idx/_explain/7", "explain", false, "idx", "/idx/_explain/?"},
    {"POST", "/idx/_field_caps?fields=*", "field_caps", false, "idx", "/idx/_field_caps"},
    {"POST", "/idx/_mget", "mget", false, "idx", "/idx/_mget"},
    {"GET", "/users/_doc/u-1042", "get", false, "users", "/users/_doc/?"},
    {"HEAD", "/users/_doc/1", "exists", false, "users", "/users/_doc/?"},
    {"PUT", "/users/_doc/1?refresh=true", "index", true, "users", "/users/_doc/?"},
    {"POST", "/users/_doc", "index", true, "users", "/users/_doc"},
    {"PUT", "/users/_create/1", "create", true, "users", "/users/_create/?"},
    {"POST", "/users/_update/1", "update", true, "users", "/users/_update/?"},
    {"DELETE", "/users/_doc/1", "delete", true, "users", "/users/_doc/?"},
    {"GET", "/users/_source/1", "get_source", false, "users", "/users/_source/?"},
    {"GET", "/users/user/1", "get", false, "users", "/users/?/?"},
    {"PUT", "/users/user/1", "index", true, "users", "/users/?/?"},
    {"POST", "/users/user/1/_update", "update", true, "users", "/users/?/?/_update"},
    {"POST", "/_bulk", "bulk", true, "", "/_bulk"},
    {"PUT", "/logs-7/_bulk?refresh=wait_for", "bulk", true, "logs-7", "/logs-?/_bulk"},
    {"POST", "/idx/_update_by_query?conflicts=proceed", "update_by_query", true, "idx",
     "/idx/_update_by_query"},
    {"POST", "/idx/_delete_by_query", "delete_by_query", true, "idx", "/idx/_delete_by_query"},
    {"POST", "/_reindex", "reindex", true, "", "/_reindex"},
    {"POST", "/_sql?format=json", "sql.query", false, "", "/_sql"},
    {"POST", "/_sql/close", "sql.clear_cursor", false, "", "/_sql/close"},
    {"POST", "/logs/_eql/search", "eql.search", false, "logs", "/logs/_eql/search"},
    {"POST", "/_query", "esql.query", false, "", "/_query"},
    {"GET", "/_async_search/FmRldE8zREVE", "async_search.get", false, "", "/_async_search/?"},
    {"PUT", "/logs-2026", "indices.create", true, "logs-2026", "/logs-?"},
    {"DELETE", "/logs-2026", "indices.delete", true, "logs-2026", "/logs-?"},
    {"GET", "/logs", "indices.get", false, "logs", "/logs"},
    {"HEAD", "/logs", "indices.exists", false, "logs", "/logs"},
    {"POST", "/logs/_refresh", "indices.refresh", true, "logs", "/logs/_refresh"},
    {"POST", "/_refresh", "indices.refresh", true, "", "/_refresh"},
    {"POST", "/logs/_flush", "indices.flush", true, "logs", "/logs/_flush"},
    {"POST", "/logs/_forcemerge?max_num_segments=1", "indices.forcemerge", true, "logs",
     "/logs/_forcemerge"},
    {"PUT", "/logs/_mapping", "indices.put_mapping", true, "logs", "/logs/_mapping"},
    {"GET", "/logs/_mapping", "indices.get_mapping", false, "logs", "/logs/_mapping"},
    {"GET", "/logs/_mapping/field/user.id", "indices.get_field_mapping", false, "logs",
     "/logs/_mapping/field/?"},
    {"PUT", "/logs/_settings", "indices.put_settings", true, "logs", "/logs/_settings"},
    {"GET", "/_settings", "indices.get_settings", false, "", "/_settings"},
    {"GET", "/_alias/current", "indices.get_alias", false, "", "/_alias/?"},
    {"PUT", "/logs-3/_alias/current", "indices.put_alias", true, "logs-3", "/logs-?/_alias/?"},
    {"POST", "/_aliases", "indices.update_aliases", true, "", "/_aliases"},
    {"PUT", "/_index_template/logs", "indices.put_index_template", true, "", "/_index_template/?"},
    {"GET", "/_cat/indices?v", "cat.indices", false, "", "/_cat/indices"},
    {"GET", "/_cat/indices/logs-*?format=json", "cat.indices", false, "logs-*",
     "/_cat/indices/logs-*"},
    {"GET", "/_cat/thread_pool", "cat.thread_pool", false, "", "/_cat/thread_pool"},
    {"GET", "/_cat", "cat.help", false, "", "/_cat"},
    {"GET", "/_cluster/health", "cluster.health", false, "", "/_cluster/health"},
    {"GET", "/_cluster/health/logs-1?wait_for_status=yellow", "cluster.health", false, "logs-1",
     "/_cluster/health/logs-?"},
    {"GET", "/_cluster/state/metadata/logs", "cluster.state", false, "logs",
     "/_cluster/state/?/logs"},
    {"PUT", "/_cluster/settings", "cluster.put_settings", true, "", "/_cluster/settings"},
    {"GET", "/_nodes/stats", "nodes.stats", false, "", "/_nodes/stats"},
    {"GET", "/_nodes/n1/stats/jvm", "nodes.stats", false, "", "/_nodes/?/stats/?"},
    {"GET", "/_nodes/_local", "nodes.info", false, "", "/_nodes/?"},
    {"GET", "/_nodes/hot_threads", "nodes.hot_threads", false, "", "/_nodes/hot_threads"},
    {"GET", "/_tasks/oTUltX4IQMOUUVeiohTt8A:124", "tasks.get", false, "", "/_tasks/?"},
    {"POST", "/_tasks/_cancel", "tasks.cancel", true, "", "/_tasks/_cancel"},
    {"PUT", "/_ingest/pipeline/geoip", "ingest.put_pipeline", true, "", "/_ingest/pipeline/?"},
    {"POST", "/_ingest/pipeline/_simulate", "ingest.simulate", false, "",
     "/_ingest/pipeline/_simulate"},
    {"PUT", "/_snapshot/backup/snap-2026.12.15", "snapshot.create", true, "", "/_snapshot/?/?"},
    {"POST", "/_snapshot/backup/snap-1/_restore", "snapshot.restore", true, "",
     "/_snapshot/?/?/_restore"},
    {"GET", "/_snapshot/_status", "snapshot.status", false, "", "/_snapshot/_status"},
    {"GET", "/_security/_authenticate", "security.authenticate", false, "",
     "/_security/_authenticate"},
    {"PUT", "/_security/user/jdoe", "security.put_user", true, "", "/_security/user/?"},
    {"POST", "/_security/user/jdoe/_password", "security.change_password", true, "",
     "/_security/user/?/_password"},
    {"POST", "/_security/api_key", "security.create_api_key", true, "", "/_security/api_key"},
    {"POST", "/_security/oauth2/token", "security.get_token", true, "", "/_security/oauth2/token"},
    // Absolute form, double slashes and a trailing slash.
    {"GET", "http://es.local:9200/logs/_doc/5", "get", false, "logs", "/logs/_doc/?"},
    {"POST", "//logs//_search/", "search", false, "logs", "/logs/_search"},
};

TEST(ClassifyEndpointTest, KnownEndpoints) {
  for (const Row& r : kRows) {
    SCOPED_TRACE(std::string(r.method) + " " + r.target);
    const Endpoint ep = ClassifyEndpoint(r.method, r.target);
    EXPECT_EQ(ep.api, r.api);
    EXPECT_EQ(ep.execute, r.execute);
    EXPECT_EQ(ep.index, r.index);
    EXPECT_EQ(ep.path_template, r.tmpl);
  }
}

TEST(ClassifyEndpointTest, FlagsAndBodyKinds) {
  struct Flags {
    const char* method;
    const char* target;
    bool cursor;
    bool redact;
    BodyKind body;
  };
  const Flags rows[] = {
      {"POST", "/idx/_search", false, false, BodyKind::kJson},
      {"POST", "/_search/scroll", true, false, BodyKind::kJson},
      {"DELETE", "/_search/scroll", true, false, BodyKind::kJson},
      {"DELETE", "/_pit", true, false, BodyKind::kJson},
      {"GET", "/_sql/async/abc", true, false, BodyKind::kNone},
      {"POST", "/_bulk", false, false, BodyKind::kNdjson},
      {"POST", "/_msearch", false, false, BodyKind::kNdjson},
      {"POST", "/_sql", false, false, BodyKind::kQueryText},
      {"POST", "/x/_eql/search", false, false, BodyKind::kQueryText},
      {"POST", "/_query", false, false, BodyKind::kQueryText},
      {"PUT", "/_security/user/jdoe", false, true, BodyKind::kJson},
      {"POST", "/_security/api_key/grant", false, true, BodyKind::kJson},
      {"DELETE", "/_security/oauth2/token", false, true, BodyKind::kJson},
      // Not in the table, but under _security: still redacted.
      {"POST", "/_security/saml/authenticate", false, true, BodyKind::kJson},
      {"PUT", "/_xpack/security/user/jdoe", false, true, BodyKind::kJson},
      {"PUT", "/_snapshot/s3repo", false, true, BodyKind::kJson},
      {"POST", "/_nodes/reload_secure_settings", false, true, BodyKind::kJson},
      {"GET", "/_cat/indices", false, false, BodyKind::kNone},
  };
  for (const Flags& r : rows) {
    SCOPED_TRACE(std::string(r.method) + " " + r.target);
    const Endpoint ep = ClassifyEndpoint(r.method, r.target);
    EXPECT_EQ(ep.cursor, r.cursor);
    EXPECT_EQ(ep.redact_body, r.redact);
    EXPECT_EQ(ep.body, r.body);
  }
}

// Unknown endpoints get one stable name, keep only their API words, and the
// action follows the method.
TEST(ClassifyEndpointTest, UnknownEndpointsFallBack) {
  const struct {
    const char* method;
    const char* target;
    bool execute;
    const char* index;
    const char* tmpl;
  } rows[] = {
      {"GET", "/_ml/anomaly_detectors/job-42/_stats", false, "", "/_ml/?/?/_stats"},
      {"POST", "/_ml/anomaly_detectors/job-42/_open", true, "", "/_ml/?/?/_open"},
      {"POST", "/logs/_frobnicate/x17", true, "logs", "/logs/_frobnicate/?"},
      {"POST", "/_weird123", true, "", "/_weird?"},
      {"PATCH", "/logs/_doc/1", true, "logs", "/logs/_doc/?"},
      {"OPTIONS", "/", false, "", "/"},
      {"GET", "*", false, "", "/?"},
      {"BREW", "", true, "", "/"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.method) + " " + r.target);
    const Endpoint ep = ClassifyEndpoint(r.method, r.target);
    EXPECT_EQ(ep.api, kUnknownApi);
    EXPECT_EQ(ep.execute, r.execute);
    EXPECT_EQ(ep.index, r.index);
    EXPECT_EQ(ep.path_template, r.tmpl);
  }
}

TEST(ClassifyEndpointTest, IndexFromOutsideBytesIsCleanedAndBounded) {
  // Control bytes and broken UTF-8 become '?'; valid UTF-8 stays.
  Endpoint ep = ClassifyEndpoint("GET", "/caf%C3%A9%00%FF/_search");
  EXPECT_EQ(ep.index, "caf\xC3\xA9??");
  EXPECT_EQ(ep.path_template,
            "/caf\xC3\xA9?"
            "?/_search");
  // A broken escape is kept as written.
  ep = ClassifyEndpoint("GET", "/a%2/_search");
  EXPECT_EQ(ep.index, "a%2");

  const std::string huge(5000, 'x');
  ep = ClassifyEndpoint("POST", "/" + huge + "/_search");
  EXPECT_EQ(ep.api, "search");
  EXPECT_EQ(ep.index.size(), kMaxIndexLen);

  // Many segments: no table row, the template stays bounded.
  std::string deep;
  for (int i = 0; i < 1000; ++i) deep += "/_a";
  ep = ClassifyEndpoint("GET", deep);
  EXPECT_EQ(ep.api, kUnknownApi);
  EXPECT_LT(ep.path_template.size(), 64u);
}

TEST(IsContinuationBodyTest, CursorsInBodies) {
  const struct {
    const char* target;
    const char* body;
    bool want;
  } rows[] = {
      {"/_sql", R"({"cursor":"sDXF1ZXJ5QW5k"})", true},
      {"/_sql", R"({"query":"SELECT 1","fetch_size":5})", false},
      // A nested "cursor" is not the request's own.
      {"/_sql", R"({"query":"SELECT 1","filter":{"term":{"cursor":"x"}}})", false},
      {"/_search", R"({"pit":{"id":"46To","keep_alive":"1m"},"search_after":[1765,"x"],"size":10})",
       true},
      {"/_search", R"({"size":10,"search_after":[1765],"pit":{"id":"46To"}})", true},
      // The first page of a point-in-time search is not a continuation.
      {"/_search", R"({"pit":{"id":"46To"},"size":10})", false},
      {"/idx/_search", R"({"search_after":[1]})", false},
      // Only these APIs.
      {"/_sql/translate", R"({"cursor":"x"})", false},
      {"/_count", R"({"pit":{},"search_after":[]})", false},
      // Cut or broken bodies.
      {"/_sql", R"({"query":"SELECT", "cur)", false},
      {"/_search", R"({"pit":{"id":"x"},"search_aft)", false},
      {"/_sql", "not json", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.target) + " " + r.body);
    EXPECT_EQ(IsContinuationBody(ClassifyEndpoint("POST", r.target), r.body), r.want);
  }
}

TEST(FoldDigitsTest, RunsBecomeOneMark) {
  EXPECT_EQ(FoldDigits("logs-2026.12.15"), "logs-?.?.?");
  EXPECT_EQ(FoldDigits("a1b22c333"), "a?b?c?");
  EXPECT_EQ(FoldDigits(""), "");
  EXPECT_EQ(FoldDigits("plain"), "plain");
}

}  // namespace
}  // namespace agent::es
