/*
 * Turns a request's method and target into an Endpoint: an API name, flags, a body kind, the
 * decoded index and a path template in which values are "?". The route table is split and sorted
 * once, on first use, into groups that share a literal key. A classification splits the path the
 * same way, derives a key by the same rule, and takes the first row of that group whose method and
 * segments fit. A path that fits no row still gets a template, built from its underscores alone.
 * The check for continuation bodies reads the API name, so it needs an Endpoint that has been
 * classified first.
 */
#include "es/endpoint.h"

#include <algorithm>
#include <array>
#include <vector>

#include "es/json_scan.h"

namespace agent::es {
namespace {

using detail::PercentDecode;
using detail::SanitizeUtf8;

// Method bits.
constexpr uint8_t G = 1;   // GET
constexpr uint8_t H = 2;   // HEAD
constexpr uint8_t P = 4;   // POST
constexpr uint8_t U = 8;   // PUT
constexpr uint8_t D = 16;  // DELETE
// Rows that accept several methods OR their bits together, while MethodBit gives a request a
// single bit, so one AND in Matches decides. The highest bit in use is 16, which leaves three free
// in a uint8_t.
constexpr uint8_t GP = G | P;
constexpr uint8_t PU = P | U;

// Flags of a route.
constexpr uint8_t kExec = 1;    // a write or administration
constexpr uint8_t kCursor = 2;  // a continuation
// The flags are independent and may be combined: a row with kExec | kRedact holds 5, and
// ClassifyEndpoint tests each bit on its own.
constexpr uint8_t kRedact = 4;  // body never kept

// Short aliases that keep a table row on one line; ClassifyEndpoint copies the kind to the
// Endpoint as it is.
constexpr BodyKind N = BodyKind::kNone;
constexpr BodyKind J = BodyKind::kJson;
constexpr BodyKind L = BodyKind::kNdjson;
constexpr BodyKind T = BodyKind::kQueryText;

// One row of the table. The views refer to string literals, so they stay valid for the life of the
// program.
struct Route {
  uint8_t methods;
  // The name inside the braces matters for "{index}" alone, and there at any position, as in
  // "/_cluster/state/{metric}/{index}". "{new_index}" or "{target}" is an ordinary value: it
  // accepts any segment and appears as "?" in the template.
  std::string_view pattern;  // "/"-separated; "{index}" an index expression, "{...}" any value
  // Several rows may share a name, such as the forms with and without an index. IsContinuationBody
  // compares the names "sql.query" and "search" as text, so renaming them here without changing it
  // there would stop continuations from being recognised.
  std::string_view api;
  uint8_t flags;
  BodyKind body;
};

// Every known endpoint. Within one group (same first literal segment, or
// same segment after an index) the first matching row wins, so specific rows
// come before the ones with a value in the same place.
constexpr Route kRoutes[] = {
    // Root.
    {G, "/", "info", 0, N},
    {H, "/", "ping", 0, N},
    // Search family.
    {GP, "/_search", "search", 0, J},
    {GP, "/{index}/_search", "search", 0, J},
    {GP, "/{index}/{type}/_search", "search", 0, J},
    {GP, "/_search/scroll", "scroll", kCursor, J},
    {GP, "/_search/scroll/{id}", "scroll", kCursor, J},
    {D, "/_search/scroll", "clear_scroll", kCursor, J},
    {D, "/_search/scroll/{id}", "clear_scroll", kCursor, J},
    {GP, "/_search/template", "search_template", 0, J},
    {GP, "/{index}/_search/template", "search_template", 0, J},
    {GP, "/{index}/{type}/_search/template", "search_template", 0, J},
    {GP, "/_msearch", "msearch", 0, L},
    {GP, "/{index}/_msearch", "msearch", 0, L},
    {GP, "/{index}/{type}/_msearch", "msearch", 0, L},
    {GP, "/_msearch/template", "msearch_template", 0, L},
    {GP, "/{index}/_msearch/template", "msearch_template", 0, L},
    {GP, "/_count", "count", 0, J},
    {GP, "/{index}/_count", "count", 0, J},
    {GP, "/{index}/{type}/_count", "count", 0, J},
    {GP, "/{index}/_explain/{id}", "explain", 0, J},
    {GP, "/_field_caps", "field_caps", 0, J},
    {GP, "/{index}/_field_caps", "field_caps", 0, J},
    {P, "/{index}/_pit", "open_point_in_time", 0, J},
    {D, "/_pit", "close_point_in_time", kCursor, J},
    {GP, "/_render/template", "render_search_template", 0, J},
    {GP, "/_render/template/{id}", "render_search_template", 0, J},
    {GP, "/{index}/_termvectors", "termvectors", 0, J},
    {GP, "/{index}/_termvectors/{id}", "termvectors", 0, J},
    {GP, "/_mtermvectors", "mtermvectors", 0, J},
    {GP, "/{index}/_mtermvectors", "mtermvectors", 0, J},
    {GP, "/_mget", "mget", 0, J},
    {GP, "/{index}/_mget", "mget", 0, J},
    {GP, "/{index}/{type}/_mget", "mget", 0, J},
    {GP, "/_search_shards", "search_shards", 0, N},
    {GP, "/{index}/_search_shards", "search_shards", 0, N},
    {GP, "/{index}/_terms_enum", "terms_enum", 0, J},
    {GP, "/_validate/query", "indices.validate_query", 0, J},
    {GP, "/{index}/_validate/query", "indices.validate_query", 0, J},
    {GP, "/_analyze", "indices.analyze", 0, J},
    {GP, "/{index}/_analyze", "indices.analyze", 0, J},
    {GP, "/_rank_eval", "rank_eval", 0, J},
    {GP, "/{index}/_rank_eval", "rank_eval", 0, J},
    {GP, "/{index}/_mvt/{field}/{zoom}/{x}/{y}", "search_mvt", 0, J},
    {P, "/_async_search", "async_search.submit", 0, J},
    {P, "/{index}/_async_search", "async_search.submit", 0, J},
    {G, "/_async_search/status/{id}", "async_search.status", kCursor, N},
    {G, "/_async_search/{id}", "async_search.get", kCursor, N},
    {D, "/_async_search/{id}", "async_search.delete", kCursor, N},
    // Query languages.
    {GP, "/_sql", "sql.query", 0, T},
    {GP, "/_sql/translate", "sql.translate", 0, T},
    {P, "/_sql/close", "sql.clear_cursor", kCursor, J},
    {G, "/_sql/async/status/{id}", "sql.get_async_status", kCursor, N},
    {G, "/_sql/async/{id}", "sql.get_async", kCursor, N},
    {D, "/_sql/async/delete/{id}", "sql.delete_async", kCursor, N},
    {GP, "/{index}/_eql/search", "eql.search", 0, T},
    {G, "/_eql/search/status/{id}", "eql.get_status", kCursor, N},
    {G, "/_eql/search/{id}", "eql.get", kCursor, N},
    {D, "/_eql/search/{id}", "eql.delete", kCursor, N},
    {P, "/_query", "esql.query", 0, T},
    {P, "/_query/async", "esql.async_query", 0, T},
    {G, "/_query/async/{id}", "esql.async_query_get", kCursor, N},
    {D, "/_query/async/{id}", "esql.async_query_delete", kCursor, N},
    // Documents.
    {G, "/{index}/_doc/{id}", "get", 0, N},
    {H, "/{index}/_doc/{id}", "exists", 0, N},
    {PU, "/{index}/_doc/{id}", "index", kExec, J},
    {D, "/{index}/_doc/{id}", "delete", kExec, N},
    {P, "/{index}/_doc", "index", kExec, J},
    {PU, "/{index}/_create/{id}", "create", kExec, J},
    {P, "/{index}/_update/{id}", "update", kExec, J},
    {G, "/{index}/_source/{id}", "get_source", 0, N},
    {H, "/{index}/_source/{id}", "exists_source", 0, N},
    {PU, "/_bulk", "bulk", kExec, L},
    {PU, "/{index}/_bulk", "bulk", kExec, L},
    {PU, "/{index}/{type}/_bulk", "bulk", kExec, L},
    {P, "/_update_by_query/{task}/_rethrottle", "update_by_query_rethrottle", kExec, N},
    {P, "/{index}/_update_by_query", "update_by_query", kExec, J},
    {P, "/_delete_by_query/{task}/_rethrottle", "delete_by_query_rethrottle", kExec, N},
    {P, "/{index}/_delete_by_query", "delete_by_query", kExec, J},
    {P, "/_reindex", "reindex", kExec, J},
    {P, "/_reindex/{task}/_rethrottle", "reindex_rethrottle", kExec, N},
    {G, "/_scripts/{id}", "get_script", 0, N},
    {PU, "/_scripts/{id}", "put_script", kExec, J},
    {PU, "/_scripts/{id}/{context}", "put_script", kExec, J},
    {D, "/_scripts/{id}", "delete_script", kExec, N},
    // Documents by type, as clients of older servers write them.
    {P, "/{index}/{type}/{id}/_update", "update", kExec, J},
    {PU, "/{index}/{type}/{id}/_create", "create", kExec, J},
    {G, "/{index}/{type}/{id}/_source", "get_source", 0, N},
    {G, "/{index}/{type}/{id}", "get", 0, N},
    {H, "/{index}/{type}/{id}", "exists", 0, N},
    {PU, "/{index}/{type}/{id}", "index", kExec, J},
    {D, "/{index}/{type}/{id}", "delete", kExec, N},
    {P, "/{index}/{type}", "index", kExec, J},
    // Indices.
    {U, "/{index}", "indices.create", kExec, J},
    {G, "/{index}", "indices.get", 0, N},
    {H, "/{index}", "indices.exists", 0, N},
    {D, "/{index}", "indices.delete", kExec, N},
    {GP, "/_refresh", "indices.refresh", kExec, N},
    {GP, "/{index}/_refresh", "indices.refresh", kExec, N},
    {GP, "/_flush", "indices.flush", kExec, N},
    {GP, "/{index}/_flush", "indices.flush", kExec, N},
    {P, "/_forcemerge", "indices.forcemerge", kExec, N},
    {P, "/{index}/_forcemerge", "indices.forcemerge", kExec, N},
    {P, "/{index}/_open", "indices.open", kExec, N},
    {P, "/{index}/_close", "indices.close", kExec, N},
    {G, "/_mapping/field/{fields}", "indices.get_field_mapping", 0, N},
    {G, "/{index}/_mapping/field/{fields}", "indices.get_field_mapping", 0, N},
    {G, "/_mapping", "indices.get_mapping", 0, N},
    {G, "/{index}/_mapping", "indices.get_mapping", 0, N},
    {PU, "/{index}/_mapping", "indices.put_mapping", kExec, J},
    {G, "/_settings", "indices.get_settings", 0, N},
    {G, "/_settings/{name}", "indices.get_settings", 0, N},
    {G, "/{index}/_settings", "indices.get_settings", 0, N},
    {G, "/{index}/_settings/{name}", "indices.get_settings", 0, N},
    {U, "/_settings", "indices.put_settings", kExec, J},
    {U, "/{index}/_settings", "indices.put_settings", kExec, J},
    {G, "/_stats", "indices.stats", 0, N},
    {G, "/_stats/{metric}", "indices.stats", 0, N},
    {G, "/{index}/_stats", "indices.stats", 0, N},
    {G, "/{index}/_stats/{metric}", "indices.stats", 0, N},
    {G, "/_alias", "indices.get_alias", 0, N},
    {G, "/_alias/{name}", "indices.get_alias", 0, N},
    {G, "/{index}/_alias", "indices.get_alias", 0, N},
    {G, "/{index}/_alias/{name}", "indices.get_alias", 0, N},
    {H, "/_alias/{name}", "indices.exists_alias", 0, N},
    {H, "/{index}/_alias/{name}", "indices.exists_alias", 0, N},
    {PU, "/{index}/_alias/{name}", "indices.put_alias", kExec, J},
    {PU, "/{index}/_aliases/{name}", "indices.put_alias", kExec, J},
    {D, "/{index}/_alias/{name}", "indices.delete_alias", kExec, N},
    {D, "/{index}/_aliases/{name}", "indices.delete_alias", kExec, N},
    {G, "/_aliases", "indices.get_alias", 0, N},
    {P, "/_aliases", "indices.update_aliases", kExec, J},
    {P, "/_cache/clear", "indices.clear_cache", kExec, N},
    {P, "/{index}/_cache/clear", "indices.clear_cache", kExec, N},
    {P, "/{index}/_rollover", "indices.rollover", kExec, J},
    {P, "/{index}/_rollover/{new_index}", "indices.rollover", kExec, J},
    {PU, "/{index}/_shrink/{target}", "indices.shrink", kExec, J},
    {PU, "/{index}/_split/{target}", "indices.split", kExec, J},
    {PU, "/{index}/_clone/{target}", "indices.clone", kExec, J},
    {U, "/{index}/_block/{block}", "indices.add_block", kExec, N},
    {G, "/_recovery", "indices.recovery", 0, N},
    {G, "/{index}/_recovery", "indices.recovery", 0, N},
    {G, "/_segments", "indices.segments", 0, N},
    {G, "/{index}/_segments", "indices.segments", 0, N},
    {P, "/{index}/_disk_usage", "indices.disk_usage", 0, N},
    {G, "/_resolve/index/{name}", "indices.resolve_index", 0, N},
    {G, "/_template", "indices.get_template", 0, N},
    {G, "/_template/{name}", "indices.get_template", 0, N},
    {H, "/_template/{name}", "indices.exists_template", 0, N},
    {PU, "/_template/{name}", "indices.put_template", kExec, J},
    {D, "/_template/{name}", "indices.delete_template", kExec, N},
    {P, "/_index_template/_simulate_index/{name}", "indices.simulate_index_template", 0, J},
    {P, "/_index_template/_simulate", "indices.simulate_template", 0, J},
    {P, "/_index_template/_simulate/{name}", "indices.simulate_template", 0, J},
    {G, "/_index_template", "indices.get_index_template", 0, N},
    {G, "/_index_template/{name}", "indices.get_index_template", 0, N},
    {H, "/_index_template/{name}", "indices.exists_index_template", 0, N},
    {PU, "/_index_template/{name}", "indices.put_index_template", kExec, J},
    {D, "/_index_template/{name}", "indices.delete_index_template", kExec, N},
    {G, "/_component_template", "cluster.get_component_template", 0, N},
    {G, "/_component_template/{name}", "cluster.get_component_template", 0, N},
    {H, "/_component_template/{name}", "cluster.exists_component_template", 0, N},
    {PU, "/_component_template/{name}", "cluster.put_component_template", kExec, J},
    {D, "/_component_template/{name}", "cluster.delete_component_template", kExec, N},
    {G, "/_data_stream", "indices.get_data_stream", 0, N},
    {G, "/_data_stream/{name}", "indices.get_data_stream", 0, N},
    {U, "/_data_stream/{name}", "indices.create_data_stream", kExec, N},
    {D, "/_data_stream/{name}", "indices.delete_data_stream", kExec, N},
    {G, "/_ilm/policy", "ilm.get_lifecycle", 0, N},
    {G, "/_ilm/policy/{policy}", "ilm.get_lifecycle", 0, N},
    {U, "/_ilm/policy/{policy}", "ilm.put_lifecycle", kExec, J},
    {D, "/_ilm/policy/{policy}", "ilm.delete_lifecycle", kExec, N},
    {G, "/{index}/_ilm/explain", "ilm.explain_lifecycle", 0, N},
    // Cluster and nodes.
    {G, "/_cluster/health", "cluster.health", 0, N},
    {G, "/_cluster/health/{index}", "cluster.health", 0, N},
    {G, "/_cluster/state", "cluster.state", 0, N},
    {G, "/_cluster/state/{metric}", "cluster.state", 0, N},
    {G, "/_cluster/state/{metric}/{index}", "cluster.state", 0, N},
    {G, "/_cluster/stats", "cluster.stats", 0, N},
    {G, "/_cluster/stats/nodes/{node_id}", "cluster.stats", 0, N},
    {G, "/_cluster/settings", "cluster.get_settings", 0, N},
    {U, "/_cluster/settings", "cluster.put_settings", kExec, J},
    {G, "/_cluster/pending_tasks", "cluster.pending_tasks", 0, N},
    {GP, "/_cluster/allocation/explain", "cluster.allocation_explain", 0, J},
    {P, "/_cluster/reroute", "cluster.reroute", kExec, J},
    {G, "/_remote/info", "cluster.remote_info", 0, N},
    {G, "/_health_report", "health_report", 0, N},
    {G, "/_nodes/stats", "nodes.stats", 0, N},
    {G, "/_nodes/stats/{metric}", "nodes.stats", 0, N},
    {G, "/_nodes/stats/{metric}/{index_metric}", "nodes.stats", 0, N},
    {G, "/_nodes/hot_threads", "nodes.hot_threads", 0, N},
    {G, "/_nodes/usage", "nodes.usage", 0, N},
    {G, "/_nodes/usage/{metric}", "nodes.usage", 0, N},
    {P, "/_nodes/reload_secure_settings", "nodes.reload_secure_settings", kExec | kRedact, J},
    {G, "/_nodes/{node_id}/stats", "nodes.stats", 0, N},
    {G, "/_nodes/{node_id}/stats/{metric}", "nodes.stats", 0, N},
    {G, "/_nodes/{node_id}/stats/{metric}/{index_metric}", "nodes.stats", 0, N},
    {G, "/_nodes/{node_id}/hot_threads", "nodes.hot_threads", 0, N},
    {G, "/_nodes/{node_id}/usage", "nodes.usage", 0, N},
    {G, "/_nodes/{node_id}/usage/{metric}", "nodes.usage", 0, N},
    {P, "/_nodes/{node_id}/reload_secure_settings", "nodes.reload_secure_settings", kExec | kRedact,
     J},
    {G, "/_nodes", "nodes.info", 0, N},
    {G, "/_nodes/{node_id}", "nodes.info", 0, N},
    {G, "/_nodes/{node_id}/{metric}", "nodes.info", 0, N},
    {G, "/_tasks", "tasks.list", 0, N},
    {P, "/_tasks/_cancel", "tasks.cancel", kExec, N},
    {P, "/_tasks/{task_id}/_cancel", "tasks.cancel", kExec, N},
    {G, "/_tasks/{task_id}", "tasks.get", 0, N},
    {G, "/_license", "license.get", 0, N},
    {PU, "/_license", "license.post", kExec | kRedact, J},
    {G, "/_xpack", "xpack.info", 0, N},
    {G, "/_xpack/usage", "xpack.usage", 0, N},
    // cat.
    {G, "/_cat", "cat.help", 0, N},
    {G, "/_cat/aliases", "cat.aliases", 0, N},
    {G, "/_cat/aliases/{name}", "cat.aliases", 0, N},
    {G, "/_cat/allocation", "cat.allocation", 0, N},
    {G, "/_cat/allocation/{node_id}", "cat.allocation", 0, N},
    {G, "/_cat/component_templates", "cat.component_templates", 0, N},
    {G, "/_cat/component_templates/{name}", "cat.component_templates", 0, N},
    {G, "/_cat/count", "cat.count", 0, N},
    {G, "/_cat/count/{index}", "cat.count", 0, N},
    {G, "/_cat/fielddata", "cat.fielddata", 0, N},
    {G, "/_cat/fielddata/{fields}", "cat.fielddata", 0, N},
    {G, "/_cat/health", "cat.health", 0, N},
    {G, "/_cat/indices", "cat.indices", 0, N},
    {G, "/_cat/indices/{index}", "cat.indices", 0, N},
    {G, "/_cat/master", "cat.master", 0, N},
    {G, "/_cat/nodeattrs", "cat.nodeattrs", 0, N},
    {G, "/_cat/nodes", "cat.nodes", 0, N},
    {G, "/_cat/pending_tasks", "cat.pending_tasks", 0, N},
    {G, "/_cat/plugins", "cat.plugins", 0, N},
    {G, "/_cat/recovery", "cat.recovery", 0, N},
    {G, "/_cat/recovery/{index}", "cat.recovery", 0, N},
    {G, "/_cat/repositories", "cat.repositories", 0, N},
    {G, "/_cat/segments", "cat.segments", 0, N},
    {G, "/_cat/segments/{index}", "cat.segments", 0, N},
    {G, "/_cat/shards", "cat.shards", 0, N},
    {G, "/_cat/shards/{index}", "cat.shards", 0, N},
    {G, "/_cat/snapshots", "cat.snapshots", 0, N},
    {G, "/_cat/snapshots/{repository}", "cat.snapshots", 0, N},
    {G, "/_cat/tasks", "cat.tasks", 0, N},
    {G, "/_cat/templates", "cat.templates", 0, N},
    {G, "/_cat/templates/{name}", "cat.templates", 0, N},
    {G, "/_cat/thread_pool", "cat.thread_pool", 0, N},
    {G, "/_cat/thread_pool/{thread_pool_patterns}", "cat.thread_pool", 0, N},
    // Ingest.
    {GP, "/_ingest/pipeline/_simulate", "ingest.simulate", 0, J},
    {GP, "/_ingest/pipeline/{id}/_simulate", "ingest.simulate", 0, J},
    {G, "/_ingest/pipeline", "ingest.get_pipeline", 0, N},
    {G, "/_ingest/pipeline/{id}", "ingest.get_pipeline", 0, N},
    {U, "/_ingest/pipeline/{id}", "ingest.put_pipeline", kExec, J},
    {D, "/_ingest/pipeline/{id}", "ingest.delete_pipeline", kExec, N},
    {G, "/_ingest/processor/grok", "ingest.processor_grok", 0, N},
    // Snapshots. A repository's settings may carry storage credentials.
    {G, "/_snapshot", "snapshot.get_repository", 0, N},
    {G, "/_snapshot/_status", "snapshot.status", 0, N},
    {G, "/_snapshot/{repository}", "snapshot.get_repository", 0, N},
    {PU, "/_snapshot/{repository}", "snapshot.create_repository", kExec | kRedact, J},
    {D, "/_snapshot/{repository}", "snapshot.delete_repository", kExec, N},
    {P, "/_snapshot/{repository}/_verify", "snapshot.verify_repository", kExec, N},
    {P, "/_snapshot/{repository}/_cleanup", "snapshot.cleanup_repository", kExec, N},
    {G, "/_snapshot/{repository}/_status", "snapshot.status", 0, N},
    {G, "/_snapshot/{repository}/{snapshot}/_status", "snapshot.status", 0, N},
    {P, "/_snapshot/{repository}/{snapshot}/_restore", "snapshot.restore", kExec, J},
    {U, "/_snapshot/{repository}/{snapshot}/_clone/{target}", "snapshot.clone", kExec, J},
    {G, "/_snapshot/{repository}/{snapshot}", "snapshot.get", 0, N},
    {PU, "/_snapshot/{repository}/{snapshot}", "snapshot.create", kExec, J},
    {D, "/_snapshot/{repository}/{snapshot}", "snapshot.delete", kExec, N},
    // Security: every body under _security is redacted (also for rows not
    // listed here, see ClassifyEndpoint).
    {G, "/_security/_authenticate", "security.authenticate", kRedact, N},
    {PU, "/_security/user/_password", "security.change_password", kExec | kRedact, J},
    {GP, "/_security/user/_has_privileges", "security.has_privileges", kRedact, J},
    {G, "/_security/user/_privileges", "security.get_user_privileges", kRedact, N},
    {G, "/_security/user", "security.get_user", kRedact, N},
    {G, "/_security/user/{username}", "security.get_user", kRedact, N},
    {PU, "/_security/user/{username}", "security.put_user", kExec | kRedact, J},
    {D, "/_security/user/{username}", "security.delete_user", kExec | kRedact, N},
    {PU, "/_security/user/{username}/_password", "security.change_password", kExec | kRedact, J},
    {PU, "/_security/user/{username}/_enable", "security.enable_user", kExec | kRedact, N},
    {PU, "/_security/user/{username}/_disable", "security.disable_user", kExec | kRedact, N},
    {GP, "/_security/user/{username}/_has_privileges", "security.has_privileges", kRedact, J},
    {P, "/_security/api_key/grant", "security.grant_api_key", kExec | kRedact, J},
    {G, "/_security/api_key", "security.get_api_key", kRedact, N},
    {PU, "/_security/api_key", "security.create_api_key", kExec | kRedact, J},
    {D, "/_security/api_key", "security.invalidate_api_key", kExec | kRedact, J},
    {U, "/_security/api_key/{id}", "security.update_api_key", kExec | kRedact, J},
    {GP, "/_security/_query/api_key", "security.query_api_keys", kRedact, J},
    {P, "/_security/oauth2/token", "security.get_token", kExec | kRedact, J},
    {D, "/_security/oauth2/token", "security.invalidate_token", kExec | kRedact, J},
    {G, "/_security/role", "security.get_role", kRedact, N},
    {G, "/_security/role/{name}", "security.get_role", kRedact, N},
    {PU, "/_security/role/{name}", "security.put_role", kExec | kRedact, J},
    {D, "/_security/role/{name}", "security.delete_role", kExec | kRedact, N},
    {G, "/_security/role_mapping", "security.get_role_mapping", kRedact, N},
    {G, "/_security/role_mapping/{name}", "security.get_role_mapping", kRedact, N},
    {PU, "/_security/role_mapping/{name}", "security.put_role_mapping", kExec | kRedact, J},
    {D, "/_security/role_mapping/{name}", "security.delete_role_mapping", kExec | kRedact, N},
};

// Path segments considered; deeper paths are unknown endpoints.
constexpr size_t kMaxSegments = 12;
// A segment kept in an unknown endpoint's template is cut to this length.
constexpr size_t kMaxKeptSegment = 48;

// The views point into the text given to Split, so that text has to outlive them. Entries at n and
// beyond are empty views and carry no meaning.
struct Segments {
  std::array<std::string_view, kMaxSegments> raw;
  size_t n = 0;
  // Set when a path has a thirteenth segment; the first twelve are still in raw. ClassifyEndpoint
  // then skips the table and uses them for the template of an unknown endpoint.
  bool overflow = false;
};

// "{index}" also satisfies IsValuePattern, so callers that treat the two differently have to ask
// this question first.
bool IsIndexPattern(std::string_view p) { return p == "{index}"; }
bool IsValuePattern(std::string_view p) { return !p.empty() && p.front() == '{'; }

// Runs of slashes count as one separator, and leading and trailing slashes add nothing:
// "//logs///_search/" gives "logs" and "_search", while "" and "/" both give n = 0. A stored
// segment is therefore never empty, and later code relies on that when it reads a segment's first
// byte without a check.
Segments Split(std::string_view path) {
  Segments s;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    // Reached after trailing slashes. Without this exit "/logs/" would get an empty second segment
    // and no longer match the pattern "/{index}".
    if (i >= path.size()) break;
    size_t j = i;
    while (j < path.size() && path[j] != '/') ++j;
    // The test comes after a further segment has been found, so a path of exactly twelve segments
    // with a trailing slash does not overflow. It also keeps the write below within the array.
    if (s.n == kMaxSegments) {
      s.overflow = true;
      break;
    }
    s.raw[s.n++] = path.substr(i, j - i);
    i = j;
  }
  return s;
}

// A route's pattern split once, and the key of the group it belongs to: its
// first segment when that is literal (after_index false); else its second
// segment when that starts with "_", or "" (after_index true).
struct Compiled {
  // Points into kRoutes, which has static storage, so sorting or copying a Compiled leaves it
  // valid.
  const Route* route;
  Segments segs;
  bool after_index = false;
  // Stays "" for patterns such as "/{index}", "/{index}/{type}/{id}" and
  // "/{index}/{type}/_search", whose second segment is absent or a value. They form one group,
  // told apart by segment count, literals and method.
  std::string_view key;
};

// Orders groups with a literal first segment before those that start with an index, then by key
// text. The sort in Routes and the binary search in Find both use it; if they ordered differently,
// lower_bound could miss a group that exists.
bool KeyLess(bool a_after, std::string_view a, bool b_after, std::string_view b) {
  return a_after != b_after ? b_after : a < b;
}

struct Table {
  std::vector<Compiled> rows;  // sorted by key, table order within a key
};

// Builds the table on the first call. Initialisation of a function's static variable is
// thread-safe in C++, and nothing changes the rows afterwards, so threads can read them without a
// lock. The table is never deleted, so it can still be used while other static objects are being
// destroyed at exit.
const Table& Routes() {
  static const Table* table = [] {
    auto* t = new Table;
    for (const Route& r : kRoutes) {
      Compiled c;
      c.route = &r;
      c.segs = Split(r.pattern);
      if (c.segs.n == 0) {
        // The root has no segment to serve as key. "/" cannot clash with a real one, since Split
        // removes slashes, and ClassifyEndpoint looks the root up under the same text.
        c.key = "/";
      } else if (!IsValuePattern(c.segs.raw[0])) {
        c.key = c.segs.raw[0];
      } else {
        c.after_index = true;
        // ClassifyEndpoint repeats this rule for the request's second segment, so the two have to
        // change together or rows would be filed under a key that is never asked for.
        if (c.segs.n > 1 && c.segs.raw[1][0] == '_') c.key = c.segs.raw[1];
      }
      t->rows.push_back(c);
    }
    // The sort has to be stable, because the first fitting row of a group wins. GET
    // "/_nodes/stats" fits both "/_nodes/stats" and "/_nodes/{node_id}", which share the key
    // "_nodes"; keeping table order makes it nodes.stats instead of nodes.info.
    std::stable_sort(t->rows.begin(), t->rows.end(), [](const Compiled& a, const Compiled& b) {
      return KeyLess(a.after_index, a.key, b.after_index, b.key);
    });
    return t;
  }();
  return *table;
}

// The comparison is exact and case-sensitive. Other methods, OPTIONS among them, give 0, which
// ClassifyEndpoint takes as a reason not to search the table.
uint8_t MethodBit(std::string_view m) {
  if (m == "GET") return G;
  if (m == "HEAD") return H;
  if (m == "POST") return P;
  if (m == "PUT") return U;
  if (m == "DELETE") return D;
  return 0;
}

// *out is empty.
void AppendDecodedIndex(std::string_view raw, std::string* out) {
  // Decoding comes first, since an escape such as %FF stands for a byte that is not valid UTF-8
  // and would go unnoticed in the raw text.
  PercentDecode(raw, out, kMaxIndexLen);
  SanitizeUtf8(out);
}

// An index expression: a name, pattern or list, or "_all"; never another
// underscore segment, which names an API.
bool IndexLike(std::string_view seg) { return !seg.empty() && (seg[0] != '_' || seg == "_all"); }

// Compares pattern and path position by position, with no wildcard that spans several segments.
// Literals are compared with the raw segment, byte for byte. For GET "/logs-1/_doc/7" the row
// "/{index}/_doc/{id}" fits: "logs-1" is index-like, "_doc" is equal and "7" is any value.
bool Matches(const Compiled& c, const Segments& s, uint8_t method) {
  // The equal count also makes the loop's index valid for both arrays.
  if ((c.route->methods & method) == 0 || c.segs.n != s.n) return false;
  for (size_t i = 0; i < s.n; ++i) {
    const std::string_view p = c.segs.raw[i];
    if (IsIndexPattern(p)) {
      // Keeps an unlisted API word from passing as an index: "/_cat/indices/_foo" does not fit
      // "/_cat/indices/{index}", whereas "_all" in that place does.
      if (!IndexLike(s.raw[i])) return false;
    } else if (IsValuePattern(p)) {
      // A value: any segment.
    } else if (p != s.raw[i]) {
      return false;
    }
  }
  return true;
}

// Returns the first row of the group that fits, or nullptr when the group does not exist or has no
// fitting row. The pointer refers to the permanent table and can be kept.
const Compiled* Find(bool after_index, std::string_view key, const Segments& s, uint8_t method) {
  const Table& t = Routes();
  // Lands on the first row of the group, so the scan below sees the rows in table order. For an
  // unknown key it lands on a row of another group or on the end, and the loop does not run.
  auto it = std::lower_bound(t.rows.begin(), t.rows.end(), key,
                             [after_index](const Compiled& c, std::string_view k) {
                               return KeyLess(c.after_index, c.key, after_index, k);
                             });
  for (; it != t.rows.end() && it->after_index == after_index && it->key == key; ++it) {
    if (Matches(*it, s, method)) return &*it;
  }
  return nullptr;
}

}  // namespace

// Replaces each run of ASCII digits with one "?", so names that differ by date or number become
// equal: "logs-2024.05.01" gives "logs-?.?.?". Bytes of multi-byte UTF-8 characters lie outside
// '0' to '9' and pass unchanged. The text is appended, and runs are tracked within one call, so a
// run split over two calls would give two marks.
void AppendFoldedDigits(std::string_view s, std::string* out) {
  bool in_digits = false;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      if (!in_digits) out->push_back('?');
      in_digits = true;
    } else {
      out->push_back(c);
      in_digits = false;
    }
  }
}

std::string FoldDigits(std::string_view s) {
  std::string out;
  // Folding never lengthens the text, so the input's size is enough for the whole result.
  out.reserve(s.size());
  AppendFoldedDigits(s, &out);
  return out;
}

// Looks at the top-level keys of the body: "cursor" marks an SQL continuation, and "pit" together
// with "search_after", in either order, a search one.
// {"pit":{"id":"x"},"size":10,"search_after":[5]} gives true on reaching its third key. The keys
// alone decide, not their values. The scan stops at the first token that is not a key where one is
// due, so in a body that was cut the keys before the cut still count.
bool IsContinuationBody(const Endpoint& ep, std::string_view body) {
  const bool sql = ep.api == "sql.query";
  const bool search = ep.api == "search";
  if (!sql && !search) return false;
  detail::JsonLexer lx(body);
  if (lx.Next() != detail::JsonTok::kBeginObject) return false;
  bool pit = false;
  bool after = false;
  for (detail::JsonTok t = lx.Next(); t == detail::JsonTok::kKey; t = lx.Next()) {
    const std::string_view key = lx.text();
    if (sql && key == "cursor") return true;
    pit = pit || key == "pit";
    after = after || key == "search_after";
    if (pit && after) return true;
    // Moves from the key to its value. A scalar is used up by this step, but an object or array
    // has to be skipped as a whole; otherwise the "pit" in {"query":{"term":{"pit":1}}} would be
    // read as a top-level key.
    t = lx.Next();
    if (t == detail::JsonTok::kBeginObject || t == detail::JsonTok::kBeginArray) {
      lx.SkipContainer();
    }
  }
  return false;
}

// Fills *out from the request line alone. The fields are reset first, so one Endpoint can serve
// many requests without keeping anything from the previous one, and its strings can reuse their
// storage. The steps build on each other: reduce the target to its path, split it, search the
// table, write the fields, and last apply the redaction rule for security paths.
void ClassifyEndpoint(std::string_view method, std::string_view target, Endpoint* out) {
  Endpoint& ep = *out;
  ep.api = {};
  ep.execute = false;
  ep.index.clear();
  ep.path_template.clear();
  ep.cursor = false;
  ep.redact_body = false;
  ep.body = BodyKind::kNone;
  // Absolute form, as sent through a proxy: drop scheme and authority.
  if (const size_t scheme =
          target.empty() || target[0] == '/' ? std::string_view::npos : target.find("://");
      scheme != std::string_view::npos && scheme < target.find_first_of("/?")) {
    // The search starts past the three bytes of "://", so the separator's own slashes are not
    // taken for the path: with "http" the separator is at 4 and the search begins at 7. An
    // authority with nothing after it stands for the root.
    const size_t path = target.find_first_of("/?", scheme + 3);
    target = path == std::string_view::npos ? std::string_view("/") : target.substr(path);
  }
  // Without a "?" or "#" find_first_of returns npos, which the minimum turns into the full length.
  // An empty target gives an empty path, which is handled as the root.
  std::string_view path = target.substr(0, std::min(target.find_first_of("?#"), target.size()));
  if (!path.empty() && path[0] != '/') {
    // Not origin form ("*", garbage): nothing in it is trusted as a name.
    ep.api = kUnknownApi;
    // With no row to say what the request does, the method decides: anything but GET, HEAD and
    // OPTIONS counts as a write, including methods MethodBit does not know.
    ep.execute = !(method == "GET" || method == "HEAD" || method == "OPTIONS");
    ep.body = BodyKind::kJson;
    // A fixed template, so no part of the target can appear in it.
    ep.path_template = "/?";
    return;
  }
  const Segments s = Split(path);
  const uint8_t m = MethodBit(method);

  const Compiled* hit = nullptr;
  if (m != 0 && !s.overflow) {
    if (s.n == 0) {
      hit = Find(false, "/", s, m);
    } else {
      // An underscore word is looked up among the literal first segments. An ordinary name skips
      // that search, as the table has no literal first segment without an underscore. "_all" may
      // be either, so it is tried here first and then as an index below.
      if (!IndexLike(s.raw[0]) || s.raw[0] == "_all") hit = Find(false, s.raw[0], s, m);
      if (hit == nullptr && IndexLike(s.raw[0])) {
        const bool api_next = s.n > 1 && s.raw[1][0] == '_';
        // GET "/logs/_search" searches the group "_search"; GET "/logs" and "/logs/doc/_search"
        // search the group "". An unlisted word, as in "/logs/_foo/5", finds no group and is not
        // retried under "", where "/{index}/{type}/{id}" would take "_foo" for a type and report a
        // document read.
        hit = Find(true, api_next ? s.raw[1] : std::string_view(), s, m);
      }
    }
  }

  if (hit != nullptr) {
    const Route& r = *hit->route;
    ep.api = r.api;
    ep.execute = (r.flags & kExec) != 0;
    ep.cursor = (r.flags & kCursor) != 0;
    ep.redact_body = (r.flags & kRedact) != 0;
    ep.body = r.body;
    // Walks pattern and path together, which works because Matches required equal counts. PUT
    // "/logs-7/_doc/42" gives the template "/logs-?/_doc/?" and the index "logs-7".
    for (size_t i = 0; i < s.n; ++i) {
      ep.path_template.push_back('/');
      const std::string_view p = hit->segs.raw[i];
      if (IsIndexPattern(p)) {
        // The first "{index}" segment fills ep.index with its digits intact, and the template gets
        // the folded copy made from it, so the decoding has to come first. A further "{index}" in
        // a pattern would reach the template but leave ep.index alone.
        if (ep.index.empty()) {
          AppendDecodedIndex(s.raw[i], &ep.index);
          AppendFoldedDigits(ep.index, &ep.path_template);
        } else {
          std::string other;
          AppendDecodedIndex(s.raw[i], &other);
          AppendFoldedDigits(other, &ep.path_template);
        }
      } else if (IsValuePattern(p)) {
        ep.path_template.push_back('?');
      } else {
        ep.path_template.append(p);
      }
    }
    // The loop adds nothing for the root, and a template should not be empty.
    if (s.n == 0) ep.path_template = "/";
  } else {
    // No row fits: an unlisted path, a known path with another method, an unknown method, or too
    // many segments. The fields then follow from the method and the shape of the path.
    ep.api = kUnknownApi;
    ep.execute = !(method == "GET" || method == "HEAD" || method == "OPTIONS");
    ep.body = BodyKind::kJson;
    // Keep the API words ("_" segments, digits folded) and the leading index;
    // every other segment is a value.
    for (size_t i = 0; i < s.n; ++i) {
      // POST "/logs-1/_foo2/abc" becomes "/logs-?/_foo?/?": the first segment is taken as an
      // index, the underscore word is kept with its digits folded, and "abc" is hidden as a value.
      ep.path_template.push_back('/');
      const std::string_view seg = s.raw[i];
      if (i == 0 && IndexLike(seg)) {
        AppendDecodedIndex(seg, &ep.index);
        AppendFoldedDigits(ep.index, &ep.path_template);
      } else if (seg[0] == '_') {
        std::string kept;
        // The raw segment is cut before it is decoded, so a very long one costs no more than 48
        // bytes of work. Sanitising follows for the same reason as in AppendDecodedIndex.
        PercentDecode(seg.substr(0, kMaxKeptSegment), &kept, kMaxKeptSegment);
        SanitizeUtf8(&kept);
        AppendFoldedDigits(kept, &ep.path_template);
      } else {
        ep.path_template.push_back('?');
      }
    }
    // Everything past the twelfth segment becomes a single "/?", so paths of 13 and 20 segments
    // with the same first twelve share one template and its length stays bounded.
    if (s.overflow) ep.path_template.append("/?");
    // Happens for the root with a method the table does not list there, such as POST "/".
    if (ep.path_template.empty()) ep.path_template = "/";
  }
  // Everything under _security can carry credentials, known row or not.
  if (s.n > 0 &&
      (s.raw[0] == "_security" || (s.raw[0] == "_xpack" && s.n > 1 && s.raw[1] == "security"))) {
    // Placed after both branches so that it holds whatever the search found, and it can add
    // redaction but never remove it. Paths under "/_xpack/security" have no row in the table and
    // depend on this line.
    ep.redact_body = true;
  }
}

// Convenience form that builds a new Endpoint on each call; code that classifies many requests can
// pass its own object to the other overload and reuse its strings.
Endpoint ClassifyEndpoint(std::string_view method, std::string_view target) {
  Endpoint ep;
  ClassifyEndpoint(method, target, &ep);
  return ep;
}

}  // namespace agent::es
