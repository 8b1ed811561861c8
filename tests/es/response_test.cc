// Answer summaries: errors, documents examined and changed, failed shards,
// from whole and cut bodies.
#include "es/response.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace agent::es {
namespace {

struct Row {
  const char* name;
  const char* method;
  const char* target;
  int status;
  const char* body;
  const char* error;
  uint64_t examined;
  uint64_t affected;
  uint32_t failed_shards;
};

const Row kRows[] = {
    {"search, total as object", "POST", "/idx/_search", 200,
     R"({"took":3,"timed_out":false,"_shards":{"total":5,"successful":4,"skipped":0,"failed":1},)"
     R"("hits":{"total":{"value":1234,"relation":"eq"},"max_score":1.0,"hits":[)"
     R"({"_index":"idx","_id":"1","_score":1.0,"_source":{"hits":{"total":99},"count":7,"error":{"type":"x"}}}]}})",
     "", 1234, 0, 1},
    {"search, total as number (older servers)", "GET", "/idx/_search", 200,
     R"({"took":1,"_shards":{"total":1,"failed":0},"hits":{"total":42,"hits":[]}})", "", 42, 0, 0},
    {"count", "POST", "/idx/_count", 200,
     R"({"count":981,"_shards":{"total":1,"successful":1,"skipped":0,"failed":0}})", "", 981, 0, 0},
    {"index created", "PUT", "/idx/_doc/1", 201,
     R"({"_index":"idx","_id":"1","_version":1,"result":"created","_shards":{"total":2,"successful":1,"failed":0}})",
     "", 0, 1, 0},
    {"update noop changes nothing", "POST", "/idx/_update/1", 200,
     R"({"_index":"idx","_id":"1","result":"noop"})", "", 0, 0, 0},
    {"delete by query", "POST", "/idx/_delete_by_query", 200,
     R"({"took":147,"timed_out":false,"total":119,"deleted":118,"batches":1,"version_conflicts":1,)"
     R"("noops":0,"failures":[]})",
     "", 119, 118, 0},
    {"reindex", "POST", "/_reindex", 200,
     R"({"took":5,"total":10,"updated":3,"created":7,"deleted":0,"failures":[]})", "", 10, 10, 0},
    {"bulk, all fine", "POST", "/_bulk", 200,
     R"({"took":30,"errors":false,"items":[{"index":{"_index":"a","_id":"1","result":"created","status":201}},)"
     R"({"delete":{"_index":"a","_id":"2","result":"not_found","status":404}},)"
     R"({"update":{"_index":"a","_id":"3","result":"updated","status":200}},)"
     R"({"delete":{"_index":"a","_id":"4","result":"deleted","status":200}}]})",
     "", 0, 3, 0},
    {"bulk with item errors: the first failed item's type", "POST", "/_bulk", 200,
     R"({"took":3,"errors":true,"items":[{"create":{"_index":"a","_id":"1","result":"created","status":201}},)"
     R"({"create":{"_index":"a","_id":"2","status":409,"error":{"type":"version_conflict_engine_exception",)"
     R"("reason":"[2]: version conflict","caused_by":{"type":"inner"}}}},)"
     R"({"index":{"_index":"a","_id":"3","status":400,"error":{"type":"mapper_parsing_exception"}}}]})",
     "version_conflict_engine_exception", 0, 1, 0},
    {"error body", "GET", "/nope/_search", 404,
     R"({"error":{"root_cause":[{"type":"index_not_found_exception","reason":"no such index [nope]"}],)"
     R"("type":"index_not_found_exception","reason":"no such index [nope]","index":"nope"},"status":404})",
     "index_not_found_exception", 0, 0, 0},
    {"error type after a nested caused_by", "POST", "/idx/_search", 400,
     R"({"error":{"root_cause":[{"type":"query_shard_exception"}],"caused_by":{"type":"number_format_exception"},)"
     R"("type":"search_phase_execution_exception"},"status":400})",
     "search_phase_execution_exception", 0, 0, 0},
    {"only root cause kept", "POST", "/idx/_search", 400,
     R"({"error":{"root_cause":[{"type":"parsing_exception","reason":"unknown query [mtch]"}],"rea)",
     "parsing_exception", 0, 0, 0},
    {"error without a body", "HEAD", "/idx/_doc/1", 404, "", "http_404", 0, 0, 0},
    {"error with a plain text body", "GET", "/_cat/indices/x", 500, "boom", "http_500", 0, 0, 0},
    {"legacy string error", "GET", "/x/_search", 503,
     R"({"error":"ClusterBlockException[...]","status":503})", "http_503", 0, 0, 0},
    {"msearch sums responses", "POST", "/_msearch", 200,
     R"({"took":2,"responses":[{"took":1,"_shards":{"failed":2},"hits":{"total":{"value":5},"hits":[{"_id":"x"}]},"status":200},)"
     R"({"error":{"type":"index_not_found_exception"},"status":404},)"
     R"({"_shards":{"failed":0},"hits":{"total":7,"hits":[]},"status":200}]})",
     "index_not_found_exception", 12, 0, 2},
    {"msearch: the first failed search names the error", "POST", "/_msearch", 200,
     R"({"responses":[{"error":{"root_cause":[{"type":"x"}],"type":"parsing_exception"},"status":400},)"
     R"({"error":{"type":"index_not_found_exception"},"status":404}]})",
     "parsing_exception", 0, 0, 0},
    {"msearch template answers like msearch", "POST", "/_msearch/template", 200,
     R"({"responses":[{"hits":{"total":{"value":2}}},{"error":{"type":"script_exception"}}]})",
     "script_exception", 2, 0, 0},
    {"sql: rows returned", "POST", "/_sql?format=json", 200,
     R"({"columns":[{"name":"a","type":"long"}],"rows":[[1,"x"],[2,"y"],[3,["z",[4]]]],"cursor":"sDXF1ZXJ5"})",
     "", 3, 0, 0},
    {"sql cursor page", "POST", "/_sql", 200, R"({"rows":[[7]]})", "", 1, 0, 0},
    {"sql text answer", "POST", "/_sql?format=txt", 200, "a\n---\n1\n", "", 0, 0, 0},
    {"esql: values rows", "POST", "/_query", 200,
     R"({"took":4,"columns":[{"name":"a","type":"long"}],"values":[[1],[2]]})", "", 2, 0, 0},
    {"esql: documents_found wins", "POST", "/_query", 200,
     R"({"took":4,"documents_found":1500,"values_loaded":3000,"columns":[],"values":[[1],[2]]})",
     "", 1500, 0, 0},
    {"rows and values mean nothing elsewhere", "POST", "/i/_search", 200,
     R"({"rows":[[1]],"values":[[1]],"documents_found":9,"hits":{"total":1}})", "", 1, 0, 0},
    {"bulk fields outside _bulk mean nothing", "POST", "/_frob", 200,
     R"({"errors":true,"items":[{"index":{"result":"created","error":{"type":"x"}}}],"responses":[{"hits":{"total":3}}]})",
     "", 0, 0, 0},
    {"cat text answer", "GET", "/_cat/indices", 200, "green open idx 1 1 0 0 208b 208b\n", "", 0, 0,
     0},
};

TEST(SummarizeResponseTest, Answers) {
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.name);
    const Endpoint ep = ClassifyEndpoint(r.method, r.target);
    const ResponseSummary s = SummarizeResponse(ep, r.status, r.body, true);
    EXPECT_EQ(s.error, r.error);
    EXPECT_EQ(s.examined, r.examined);
    EXPECT_EQ(s.affected, r.affected);
    EXPECT_EQ(s.failed_shards, r.failed_shards);
  }
}

// Cut anywhere, an answer yields what its kept prefix holds and never more:
// every figure only grows as the prefix does, and the final ones match.
TEST(SummarizeResponseTest, CutBodiesGiveWhatThePrefixHolds) {
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.name);
    const Endpoint ep = ClassifyEndpoint(r.method, r.target);
    const std::string body = r.body;
    ResponseSummary prev = SummarizeResponse(ep, r.status, "", false);
    for (size_t n = 1; n <= body.size(); ++n) {
      const ResponseSummary s =
          SummarizeResponse(ep, r.status, body.substr(0, n), n == body.size());
      EXPECT_GE(s.examined, prev.examined) << n;
      EXPECT_GE(s.affected, prev.affected) << n;
      EXPECT_GE(s.failed_shards, prev.failed_shards) << n;
      prev = s;
    }
  }
  // A bulk answer cut before its failed item still reports an error.
  const Endpoint bulk = ClassifyEndpoint("POST", "/_bulk");
  const ResponseSummary s = SummarizeResponse(
      bulk, 200, R"({"took":3,"errors":true,"items":[{"index":{"_index":"a","_id":"1","res)",
      false);
  EXPECT_EQ(s.error, kBulkItemError);
  // Only whole rows count.
  const Endpoint sql = ClassifyEndpoint("POST", "/_sql");
  EXPECT_EQ(SummarizeResponse(sql, 200, R"({"rows":[[1,"a"],[2,"b"],[3,"c)", false).examined, 2u);
  // A number cut at the end of the kept bytes is not taken: "12" may be "1234".
  const Endpoint search = ClassifyEndpoint("POST", "/i/_search");
  EXPECT_EQ(SummarizeResponse(search, 200, R"({"hits":{"total":12)", false).examined, 0u);
}

// Wherever a prefix counts as settled, the whole answer summarises as it
// does; a search is settled once its hits begin, a bulk answer only at its
// end, text that is not JSON at once.
TEST(SummarizeResponseTest, SettledPrefixesSummariseAsTheWhole) {
  std::vector<Row> rows(std::begin(kRows), std::end(kRows));
  rows.push_back({"bulk with a failed item", "POST", "/_bulk", 200,
                  R"({"took":3,"errors":true,"items":[{"index":{"result":"created"}},)"
                  R"({"index":{"error":{"type":"mapper_parsing_exception"}}}]})",
                  "mapper_parsing_exception", 0, 1, 0});
  rows.push_back({"error", "GET", "/missing/_search", 404,
                  R"({"error":{"root_cause":[{"type":"index_not_found_exception"}],)"
                  R"("type":"index_not_found_exception"},"status":404})",
                  "index_not_found_exception", 0, 0, 0});
  rows.push_back(
      {"sql rows", "POST", "/_sql", 200, R"({"columns":[],"rows":[[1],[2],[3]]})", "", 3, 0, 0});
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const Endpoint ep = ClassifyEndpoint(r.method, r.target);
    const std::string body = r.body;
    for (size_t n = 0; n <= body.size(); ++n) {
      const std::string_view prefix = std::string_view(body).substr(0, n);
      if (!SummaryIsSettled(ep, prefix)) continue;
      const ResponseSummary s = SummarizeResponse(ep, r.status, prefix, n == body.size());
      EXPECT_EQ(s.error, r.error) << n;
      EXPECT_EQ(s.examined, r.examined) << n;
      EXPECT_EQ(s.affected, r.affected) << n;
      EXPECT_EQ(s.failed_shards, r.failed_shards) << n;
    }
  }
  const std::string search = kRows[0].body;
  const Endpoint ep = ClassifyEndpoint("POST", "/idx/_search");
  const size_t hits = search.find(R"("hits":[)") + 8;
  EXPECT_FALSE(SummaryIsSettled(ep, search.substr(0, hits - 1)));
  EXPECT_TRUE(SummaryIsSettled(ep, search.substr(0, hits)));
  const std::string bulk = rows[4].body;
  const Endpoint bulk_ep = ClassifyEndpoint("POST", "/_bulk");
  EXPECT_FALSE(SummaryIsSettled(bulk_ep, bulk.substr(0, bulk.size() - 1)));
  EXPECT_TRUE(SummaryIsSettled(bulk_ep, bulk));
  EXPECT_TRUE(SummaryIsSettled(ClassifyEndpoint("GET", "/_cat/indices"), "g"));
  EXPECT_FALSE(SummaryIsSettled(ep, ""));
}

TEST(SummarizeResponseTest, HostileBodies) {
  const Endpoint ep = ClassifyEndpoint("POST", "/i/_search");
  const std::string deep = std::string(200000, '[');
  EXPECT_EQ(SummarizeResponse(ep, 200, deep, false).error, "");
  EXPECT_EQ(SummarizeResponse(ep, 500, deep, false).error, "http_500");
  // Deep nesting inside a skipped subtree is only counted.
  const std::string skipped =
      R"({"hits":{"total":3,"hits":)" + std::string(100000, '[') + std::string(100000, ']') + "}}";
  EXPECT_EQ(SummarizeResponse(ep, 200, skipped, true).examined, 3u);
  // Huge totals saturate instead of wrapping.
  EXPECT_EQ(
      SummarizeResponse(ep, 200, R"({"hits":{"total":99999999999999999999999}})", true).examined,
      UINT64_MAX);
  // An error type is cleaned and bounded.
  const ResponseSummary s = SummarizeResponse(
      ep, 400, "{\"error\":{\"type\":\"a\x01\xff" + std::string(1000, 'x') + "\"}}", true);
  EXPECT_EQ(s.error.substr(0, 4), "a??x");
  EXPECT_LE(s.error.size(), 128u);
}

}  // namespace
}  // namespace agent::es
