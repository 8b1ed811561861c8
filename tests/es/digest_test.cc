// Request digests: the family text of real requests, equal digests for
// requests that differ only in values, no value ever in a digest, cut and
// hostile bodies, and the query id.
#include "es/digest.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "query/crc64.h"

namespace agent::es {
namespace {

Digest Of(std::string_view method, std::string_view target, std::string_view body,
          bool complete = true, size_t max_len = 4096) {
  return MakeDigest(method, target, ClassifyEndpoint(method, target), body, complete, max_len);
}

struct Row {
  const char* name;
  const char* method;
  const char* target;
  const char* body;
  const char* digest;
};

const Row kRows[] = {
    {"match query", "POST", "/logs-2026.12.15/_search?size=10&from=20",
     R"({"query":{"match":{"message":"disk full"}},"size":10})",
     R"(POST /logs-?.?.?/_search?from&size {"query":{"match":{"message":?}},"size":?})"},
    {"bool with arrays", "POST", "/idx/_search",
     R"({"query":{"bool":{"filter":[{"terms":{"user.id":["kimchy","elk",42]}},)"
     R"({"range":{"ts":{"gte":"now-1d","lt":"now"}}}],"must_not":[]}},)"
     R"("sort":["_score",{"ts":"desc"}],"_source":false})",
     R"(POST /idx/_search {"query":{"bool":{"filter":[{"terms":{"user.id":[?]}},)"
     R"({"range":{"ts":{"gte":?,"lt":?}}}],"must_not":[]}},"sort":[?,{"ts":?}],"_source":?})"},
    {"equal array neighbours collapse", "POST", "/idx/_search",
     R"({"query":{"bool":{"should":[{"term":{"tag":"a"}},{"term":{"tag":"b"}},{"term":{"tag":"c"}}]}}})",
     R"(POST /idx/_search {"query":{"bool":{"should":[{"term":{"tag":?}}]}}})"},
    {"nested arrays of numbers", "POST", "/geo/_search",
     R"({"query":{"geo_polygon":{"loc":{"points":[[1.5,2],[3,4e10],[-5,6]]}}}})",
     R"(POST /geo/_search {"query":{"geo_polygon":{"loc":{"points":[[?]]}}}})"},
    {"white space and null", "POST", "/idx/_search", "{ \"a\" : null ,\n \"b\" : [ ] , \"c\":{} }",
     R"(POST /idx/_search {"a":?,"b":[],"c":{}})"},
    {"get has no body", "GET", "/users/_doc/17?_source_includes=name", "",
     "GET /users/_doc/??_source_includes"},
    {"param names sorted and distinct, values dropped", "GET", "/_cat/indices?v&s=index&h=a,b&v=1",
     "", "GET /_cat/indices?h&s&v"},
    {"digits in parameter names fold", "GET", "/_search?1702312345&_=1702312999", "",
     "GET /_search??&_"},
    {"scroll", "POST", "/_search/scroll?scroll=1m",
     R"({"scroll":"1m","scroll_id":"DXF1ZXJ5QW5kRmV0Y2gBAAAAAAAAAD4W"})",
     R"(POST /_search/scroll?scroll {"scroll":?,"scroll_id":?})"},
    {"bulk lists distinct kinds and targets", "POST", "/_bulk?refresh=true",
     "{\"index\":{\"_index\":\"logs-1\",\"_id\":\"1\"}}\n{\"msg\":\"a\",\"n\":1}\n"
     "{\"index\":{\"_index\":\"logs-2\"}}\n{\"msg\":\"b\"}\n"
     "{\"delete\":{\"_index\":\"old\",\"_id\":\"9\"}}\n"
     "{\"update\":{\"_id\":\"3\",\"_index\":\"users\"}}\n{\"doc\":{\"index\":\"x\"}}\n"
     "{\"create\":{\"_index\":\"logs-3\"}}\n{\"delete\":{}}\n{\"delete\":{}}\n",
     "POST /_bulk?refresh index(logs-?) delete(old) update(users) create(logs-?) delete()"},
    {"bulk target from the path", "POST", "/metrics-7/_bulk",
     "{\"index\":{}}\n{\"v\":1}\n{\"index\":{\"_id\":\"x\"}}\n{\"v\":2}\n",
     "POST /metrics-?/_bulk index(metrics-?)"},
    {"msearch", "POST", "/_msearch",
     "{\"index\":\"a\"}\n{\"query\":{\"match_all\":{}}}\n{}\n{\"size\":0}\n"
     "{\"index\":[\"b-1\",\"c\"]}\n{\"query\":{\"term\":{\"x\":\"index\"}}}\n",
     "POST /_msearch search(a) search() search(b-?,c)"},
    {"sql", "POST", "/_sql?format=json",
     R"({"query":"SELECT name, \"first-name\" FROM \"logs-2026\" WHERE age > 30 AND city = 'Paris' AND x IN (1, 2, 3) -- why\n LIMIT 10","fetch_size":5})",
     R"(POST /_sql?format {"query":"SELECT name, \"first-name\" FROM \"logs-?\" WHERE age > ? AND city = ? AND x IN (?) LIMIT ?","fetch_size":?})"},
    {"sql doubled quote and params", "POST", "/_sql",
     R"({"query":"SELECT * FROM t WHERE a = 'it''s' AND b = ? /* c = 5 */ AND c=TRUE","params":[5,"x"]})",
     R"(POST /_sql {"query":"SELECT * FROM t WHERE a = ? AND b = ? AND c=?","params":[?]})"},
    {"eql", "POST", "/logs/_eql/search",
     R"({"query":"process where process.name == \"cmd.exe\" and pid == 4 // x\n","size":3})",
     R"(POST /logs/_eql/search {"query":"process where process.name == ? and pid == ?","size":?})"},
    {"esql", "POST", "/_query",
     R"({"query":"FROM logs-2026.12 | WHERE host == \"\"\"a\"b\"\"\" AND bytes > 1.5e3 | LIMIT 10","locale":"en"})",
     R"(POST /_query {"query":"FROM logs-? | WHERE host == ? AND bytes > ? | LIMIT ?","locale":?})"},
    {"redacted body", "PUT", "/_security/user/jdoe", R"({"password":"s3cret","roles":["admin"]})",
     "PUT /_security/user/?"},
    {"not json", "POST", "/idx/_search", "hello=world", "POST /idx/_search ?"},
    {"json then garbage keeps the shape", "POST", "/idx/_search", R"({"a":1} trailing)",
     R"(POST /idx/_search {"a":?})"},
    {"odd method", "get", "/idx/_search", "", "? /idx/_search"},
    {"documents are data, not shape", "PUT", "/users/_doc/1",
     R"({"prefs":{"u-1001":{"theme":"dark"},"u-1002":{}}})", "PUT /users/_doc/?"},
    {"partial documents too", "POST", "/users/_update/1", R"({"doc":{"a":{"b":1}}})",
     "POST /users/_update/?"},
    {"a shape as long as its body", "POST", "/idx/_search", R"({"a":1,"b":{"c":2}})",
     R"(POST /idx/_search {"a":?,"b":{"c":?}})"},
    {"keys of 16, 17 and over 128 bytes", "POST", "/idx/_search",
     R"({"abcdefghijklmnop":1,"abcdefghijklmnopq":{"x":[1,1]},)"
     R"("k0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef)"
     R"(0123456789abcdef0123456789abcdef0123456789abcdef":true,"short":"v"})",
     R"(POST /idx/_search {"abcdefghijklmnop":?,"abcdefghijklmnopq":{"x":[?]},)"
     R"("k0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef)"
     R"(0123456789abcdef0123456789abcdef0123456789abcde":?,"short":?})"},
};

TEST(MakeDigestTest, RealRequests) {
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.name);
    const Digest d = Of(r.method, r.target, r.body);
    EXPECT_EQ(d.text, r.digest);
    EXPECT_FALSE(d.truncated);
  }
}

// Every bound from one byte short of the digest to room for the whole body:
// a digest that is not cut is the whole digest, whether the shape had room to
// spare (no byte checked against the bound) or had to check each; more room
// never cuts it (collapsed arrays need room for what they collapse first).
TEST(MakeDigestTest, EveryBoundGivesTheWholeDigestOrACutOne) {
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.name);
    const size_t len = std::string_view(r.digest).size();
    const size_t most = len + std::string_view(r.body).size();
    bool whole_before = false;
    for (size_t max_len = len - 1; max_len <= most; ++max_len) {
      const Digest d = Of(r.method, r.target, r.body, true, max_len);
      if (!d.truncated) {
        EXPECT_EQ(d.text, r.digest) << max_len;
      }
      EXPECT_LE(d.text.size(), max_len);
      if (whole_before) {
        EXPECT_FALSE(d.truncated) << max_len;
      }
      whole_before = !d.truncated;
    }
    EXPECT_TRUE(Of(r.method, r.target, r.body, true, len - 1).truncated);
    EXPECT_TRUE(whole_before);
  }
}

// Cut bodies too stay within any bound, and at the bounds around the body's
// own length in particular: a cut right after a key has its colon written
// before it is read.
TEST(MakeDigestTest, CutBodiesStayWithinEveryBound) {
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.name);
    const std::string_view body(r.body);
    const size_t head = Of(r.method, r.target, "").text.size() + 1;  // and the blank
    for (size_t cut = 1; cut < body.size(); ++cut) {
      for (size_t max_len = head + cut - 1; max_len <= head + cut + 1; ++max_len) {
        const Digest d = Of(r.method, r.target, body.substr(0, cut), false, max_len);
        EXPECT_LE(d.text.size(), max_len) << cut << " " << max_len;
      }
    }
  }
  EXPECT_LE(Of("POST", "/v_srch?", R"({"")", false, 16).text.size(), 16u);
}

// Each pair differs only in values; the digests must be equal.
TEST(MakeDigestTest, RequestsDifferingInValuesShareTheDigest) {
  const struct {
    const char* method;
    const char* a_target;
    const char* a_body;
    const char* b_target;
    const char* b_body;
  } pairs[] = {
      {"POST", "/logs-2026.12.15/_search?size=10", R"({"query":{"term":{"u":"alice"}},"size":10})",
       "/logs-2027.01.02/_search?size=500", R"({"query":{"term":{"u":"bob"}},"size":500})"},
      {"GET", "/users/_doc/1", "", "/users/_doc/zz-top%2F9", ""},
      {"POST", "/idx/_search", R"({"ids":[1,2,3,4,5,6]})", "/idx/_search", R"({"ids":[7]})"},
      {"POST", "/_sql", R"j({"query":"SELECT a FROM t WHERE b = 'x' AND c IN (1,2)"})j", "/_sql",
       R"j({"query":"SELECT a FROM t WHERE b = 'yy' AND c IN (3, 4, 5, 6)"})j"},
      {"POST", "/_bulk", "{\"index\":{\"_index\":\"a-1\",\"_id\":\"1\"}}\n{\"f\":1}\n", "/_bulk",
       "{\"index\":{\"_index\":\"a-2\",\"_id\":\"7\"}}\n{\"f\":2}\n"
       "{\"index\":{\"_index\":\"a-3\"}}\n{\"f\":3,\"g\":[1]}\n"},
      {"GET", "/_search/scroll/abc", "", "/_search/scroll/defgh", ""},
  };
  for (const auto& p : pairs) {
    SCOPED_TRACE(p.a_body);
    const Digest a = Of(p.method, p.a_target, p.a_body);
    const Digest b = Of(p.method, p.b_target, p.b_body);
    EXPECT_EQ(a.text, b.text);
    EXPECT_EQ(QueryIdOf(a.text), QueryIdOf(b.text));
  }
  // And a different shape is a different family.
  EXPECT_NE(Of("POST", "/i/_search", R"({"query":{"term":{"a":1}}})").text,
            Of("POST", "/i/_search", R"({"query":{"match":{"a":1}}})").text);
}

// Requests carrying recognisable values in every place a value can hide;
// none may appear in the digest, whole or cut anywhere.
TEST(MakeDigestTest, NoValueLeaksEvenFromCutBodies) {
  const struct {
    const char* method;
    const char* target;
    const char* body;
  } reqs[] = {
      {"POST", "/logs/_search?q=zqsecret&routing=zqroute",
       R"({"query":{"bool":{"must":[{"match":{"msg":"zqmessage text"}},{"term":{"n":987654}}],)"
       R"("filter":{"terms":{"t":["zqa","zqb",true,null,-12.5e3]}}}},"search_after":["zqafter",4242])"
       R"(,"pit":{"id":"zqpitid","keep_alive":"1m"}})"},
      {"GET", "/users/_doc/zqdocid?routing=zqroute", ""},
      {"POST", "/_search/scroll/zqscrollid", R"({"scroll_id":"zqscrollid2"})"},
      {"POST", "/_bulk",
       "{\"index\":{\"_index\":\"logs\",\"_id\":\"zqid1\"}}\n{\"user\":\"zquser\",\"n\":987654}\n"
       "{\"update\":{\"_index\":\"logs\",\"_id\":\"zqid2\"}}\n{\"doc\":{\"x\":\"zqdoc\"}}\n"},
      {"POST", "/_msearch",
       "{\"index\":\"logs\",\"preference\":\"zqpref\"}\n"
       "{\"query\":{\"term\":{\"a\":\"zqterm\"}}}\n"},
      {"POST", "/_sql",
       R"({"query":"SELECT * FROM t WHERE a = 'zqstr' AND b = 987654 AND c = \"zqident\" -- zqcomment\n","cursor":"zqcursor"})"},
      {"POST", "/_query",
       R"({"query":"FROM logs | WHERE a == \"zqesql\" AND b > 987654 /* zqc */ | LIMIT 4242"})"},
      {"POST", "/x/_eql/search", R"({"query":"any where a == 'zqe1' or b == \"zqe2\""})"},
      {"PUT", "/_security/user/zquser", R"({"password":"zqpassword"})"},
      {"POST", "/_security/api_key", R"({"name":"zqkeyname"})"},
      {"POST", "/idx/_search", "{\"a\":\"zq\\\"escaped\\\\\",\"b\":\"zq\\u00e9t\xC3\xA9\"}"},
  };
  // "zqident" is a quoted SQL identifier, a name rather than a value.
  auto leaks = [](const std::string& text) {
    for (size_t at = text.find("zq"); at != std::string::npos; at = text.find("zq", at + 1)) {
      if (text.compare(at, 7, "zqident") != 0) return true;
    }
    return text.find("987654") != std::string::npos || text.find("4242") != std::string::npos;
  };
  for (const auto& r : reqs) {
    SCOPED_TRACE(std::string(r.target) + " " + r.body);
    const std::string body = r.body;
    const Digest full = Of(r.method, r.target, body);
    EXPECT_FALSE(leaks(full.text)) << full.text;
    for (size_t n = 0; n < body.size(); ++n) {
      const Digest cut = Of(r.method, r.target, body.substr(0, n), false);
      EXPECT_FALSE(leaks(cut.text)) << n << ": " << cut.text;
      const Endpoint ep = ClassifyEndpoint(r.method, r.target);
      if (!ep.redact_body) {
        EXPECT_TRUE(cut.truncated) << n;
      }
    }
  }
}

TEST(MakeDigestTest, BoundedOutput) {
  std::string body = "{";
  for (int i = 0; i < 2000; ++i) body += "\"field" + std::to_string(i) + "\":1,";
  body += "\"last\":2}";
  Digest d = Of("POST", "/idx/_search", body, true, 300);
  EXPECT_TRUE(d.truncated);
  EXPECT_LE(d.text.size(), 300u);
  EXPECT_TRUE(d.text.starts_with("POST /idx/_search {\"field0\":?,\"field1\":?"));

  // The cut never splits a UTF-8 character.
  const std::string name = "/caf\xC3\xA9/_search";
  const Digest full = Of("GET", name, "");
  for (size_t n = 0; n <= full.text.size(); ++n) {
    const Digest c = Of("GET", name, "", true, n);
    EXPECT_LE(c.text.size(), n);
    EXPECT_EQ(c.truncated, n < full.text.size());
    EXPECT_EQ(c.text.find('?'), std::string::npos) << n;  // no repaired half character
    EXPECT_TRUE(full.text.starts_with(c.text));
  }

  // Too many distinct parameters or bulk targets: kept bounded, flagged.
  std::string target = "/_search?";
  for (char a = 'a'; a <= 'z'; ++a) {
    for (char b = 'a'; b <= 'c'; ++b) target += std::string(1, a) + b + "=1&";
  }
  d = Of("GET", target, "");
  EXPECT_TRUE(d.truncated);
  EXPECT_LT(d.text.size(), 32u * 4 + 32);

  std::string bulk;
  for (int i = 0; i < 100; ++i)
    bulk += "{\"index\":{\"_index\":\"i" + std::string(1, 'a' + i % 26) +
            std::string(1, 'a' + i / 26) + "\"}}\n{}\n";
  d = Of("POST", "/_bulk", bulk);
  EXPECT_TRUE(d.truncated);
  EXPECT_LT(d.text.size(), 16u * 16 + 32);
}

// Hostile nesting: a bounded stack, no recursion, no crash.
TEST(MakeDigestTest, DeepNestingIsCutNotFollowed) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const Digest d = Of("POST", "/idx/_search", deep);
  EXPECT_LE(d.text.size(), 4096u);
  EXPECT_TRUE(d.text.starts_with("POST /idx/_search [[[["));

  const std::string objs = [] {
    std::string s;
    for (int i = 0; i < 10000; ++i) s += "{\"a\":";
    return s;
  }();
  EXPECT_LE(Of("POST", "/idx/_search", objs, false).text.size(), 4096u);
  EXPECT_TRUE(Of("POST", "/idx/_bulk", "{\"index\":" + objs + "\n{}\n")
                  .text.starts_with("POST /idx/_bulk index("));
}

// The digest tells continuations from their bodies as IsContinuationBody
// does, also when the digest fills up before the deciding key.
TEST(MakeDigestTest, ContinuationFoundWhileWritingTheShape) {
  const std::string long_query =
      R"({"query":{"bool":{"must":[)" + std::string(300, ' ') + R"({"match_all":{}}]}},)";
  const struct {
    const char* target;
    std::string body;
    size_t max_len;
  } rows[] = {
      {"/_sql", R"({"cursor":"sDXF1ZXJ5QW5k"})", 4096},
      {"/_sql", R"({"query":"SELECT 1","filter":{"term":{"cursor":"x"}}})", 4096},
      {"/_search", R"({"pit":{"id":"46To"},"search_after":[1765,"x"],"size":10})", 4096},
      {"/_search", R"({"search_after":[1],"size":10})", 4096},
      {"/_search", R"({"pit":{"id":"46To"},"search_after":[1]})", 30},
      {"/_search", long_query + R"("pit":{"id":"46To"},"search_after":[1]})", 40},
      {"/_search", long_query + R"("pit":{"id":"46To"}})", 40},
      {"/i/_count", R"({"pit":{"id":"46To"},"search_after":[1]})", 4096},
      {"/_sql", R"({"query":"SELECT", "cursor":"x)", 4096},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.target) + " " + r.body + " " + std::to_string(r.max_len));
    const Endpoint ep = ClassifyEndpoint("POST", r.target);
    EXPECT_EQ(MakeDigest("POST", r.target, ep, r.body, true, r.max_len).continuation,
              IsContinuationBody(ep, r.body));
  }
  EXPECT_TRUE(Of("POST", "/_sql", R"({"cursor":"x"})").continuation);
}

TEST(QueryIdOfTest, PublishedCrc64) {
  // The CRC-64/XZ check value pins the function for every other implementation.
  EXPECT_EQ(QueryIdOf("123456789"), 0x995DC9BBDF1939FAULL);
  EXPECT_EQ(QueryIdOf("GET /_cat/indices?v"), query::Crc64("GET /_cat/indices?v"));
  EXPECT_NE(QueryIdOf(""), 0u);
}

// CRC forcing: eight bytes appended to any text can steer the CRC to any
// value, so a digest whose CRC is 0 exists; its id must still not be 0.
TEST(QueryIdOfTest, NeverZero) {
  std::array<uint64_t, 256> table{};
  for (uint64_t i = 0; i < 256; ++i) {
    uint64_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ query::kCrc64EcmaReflected : c >> 1;
    table[i] = c;
  }
  const std::string prefix = "POST /idx/_search {\"a\":?}";
  // Register after the prefix, and the register wanted at the end (final XOR
  // of all ones makes a register of all ones read as CRC 0).
  uint64_t reg = ~query::Crc64(prefix);
  uint64_t want = ~uint64_t{0};
  std::array<int, 8> idx{};
  for (int k = 7; k >= 0; --k) {
    for (int i = 0; i < 256; ++i) {
      if ((table[i] >> 56) == (want >> 56)) {
        idx[k] = i;
        want = (want ^ table[i]) << 8;
        break;
      }
    }
  }
  std::string forced = prefix;
  for (int k = 0; k < 8; ++k) {
    const auto b = static_cast<unsigned char>((reg & 0xff) ^ idx[k]);
    forced.push_back(static_cast<char>(b));
    reg = table[(reg ^ b) & 0xff] ^ (reg >> 8);
  }
  ASSERT_EQ(query::Crc64(forced), 0u);
  EXPECT_EQ(QueryIdOf(forced), 1u);
}

}  // namespace
}  // namespace agent::es
