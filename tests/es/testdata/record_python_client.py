#!/usr/bin/python3
"""Records the requests the Debian python3-elasticsearch client really sends.

Runs a small HTTP server on an ephemeral loopback port that answers like an
Elasticsearch server just enough for the client to go on, drives the client
through the calls applications make most, and writes one JSON line per
request (method, target, body) to python_client_requests.jsonl beside this
script. The request-model tests read that file. Run with Debian's python:
    /usr/bin/python3 tests/es/testdata/record_python_client.py
"""
import gzip
import json
import os
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import elasticsearch
from elasticsearch import Elasticsearch, helpers

RECORDED = []

INFO = {"name": "n1", "cluster_name": "c", "cluster_uuid": "u",
        "version": {"number": "7.17.6", "build_flavor": "default"},
        "tagline": "You Know, for Search"}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _answer(self, status, obj):
        data = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("X-Elastic-Product", "Elasticsearch")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def _handle(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n else b""
        if self.headers.get("Content-Encoding") == "gzip":
            body = gzip.decompress(body)
        RECORDED.append({"method": self.command, "target": self.path,
                         "body": body.decode("utf-8", "replace")})
        path = self.path.split("?")[0]
        if path == "/":
            return self._answer(200, INFO)
        if "_search/scroll" in path and self.command != "DELETE":
            return self._answer(200, {"_scroll_id": "s2", "hits": {"total": {"value": 0}, "hits": []}})
        if path.endswith("_search"):
            return self._answer(200, {"_scroll_id": "s1", "hits": {"total": {"value": 1},
                                "hits": [{"_index": "i", "_id": "1", "_source": {}}]}})
        if path.endswith("_bulk"):
            return self._answer(200, {"took": 1, "errors": False, "items": [
                {"index": {"_index": "i", "_id": "1", "status": 201, "result": "created"}}] * 3})
        if path.endswith("_msearch"):
            return self._answer(200, {"responses": [{"hits": {"total": 0, "hits": []}}] * 2})
        if path.endswith("_pit"):
            return self._answer(200, {"id": "pit1"})
        return self._answer(200, {"acknowledged": True, "result": "created", "count": 0})

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = _handle


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    es = Elasticsearch([f"http://127.0.0.1:{server.server_port}"])
    es.info()
    es.search(index="logs-2026.12.15", body={
        "query": {"bool": {"must": [{"match": {"message": "disk full"}}],
                           "filter": [{"range": {"@timestamp": {"gte": "now-1h"}}}]}},
        "size": 10}, params={"request_cache": "true"})
    es.count(index="logs-*", body={"query": {"term": {"level": "error"}}})
    es.get(index="users", id="u-1042")
    es.exists(index="users", id="u-1042")
    es.index(index="users", id="u-1042", body={"name": "Alice", "age": 31}, refresh=True)
    es.index(index="events", body={"kind": "login", "user": "alice"})
    es.update(index="users", id="u-1042", body={"doc": {"age": 32}})
    es.delete(index="users", id="u-1042")
    helpers.bulk(es, [{"_index": "logs-2026.12.15", "_id": str(i), "msg": f"line {i}"}
                      for i in range(3)])
    es.msearch(body=[{"index": "logs-1"}, {"query": {"match_all": {}}},
                     {"index": "logs-2"}, {"query": {"term": {"a": "b"}}}])
    es.search(index="logs", body={"query": {"match_all": {}}}, scroll="1m")
    es.scroll(scroll_id="s1", scroll="1m")
    es.clear_scroll(scroll_id="s1")
    es.open_point_in_time(index="logs", keep_alive="1m")
    es.sql.query(body={"query": "SELECT host, COUNT(*) FROM \"logs-2026\" WHERE status = 500 "
                                "GROUP BY host LIMIT 10"}, params={"format": "json"})
    es.eql.search(index="logs", body={"query": "process where process.name == \"cmd.exe\""})
    es.delete_by_query(index="logs", body={"query": {"range": {"age": {"lt": 30}}}})
    es.indices.create(index="logs-2026.12.16", body={"settings": {"number_of_shards": 1}})
    es.indices.refresh(index="logs-2026.12.16")
    es.indices.delete(index="logs-2026.12.16")
    es.cluster.health(wait_for_status="yellow")
    es.cat.indices(format="json")
    es.security.put_user(username="jdoe", body={"password": "s3cret-pw", "roles": ["viewer"]})
    server.shutdown()
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "python_client_requests.jsonl")
    with open(out, "w") as f:
        f.write(f"# requests of python3-elasticsearch {elasticsearch.__versionstr__}\n")
        for r in RECORDED:
            f.write(json.dumps(r, sort_keys=True) + "\n")
    print(f"{len(RECORDED)} requests written to {out}")


if __name__ == "__main__":
    main()
