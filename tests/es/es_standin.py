#!/usr/bin/python3
"""A small stand-in for an Elasticsearch node, for tests that drive a real client.

It answers like Elasticsearch over HTTP/1.1 keep-alive: the product header,
`GET /` info, search/count/get/index/bulk/msearch/scroll/sql answers, error
bodies with the right status, gzip both ways when asked. Scripting:

- `X-Opaque-Id` containing `delay-N` makes it wait N ms before answering;
- answers carry numbers derived from the request number in the opaque id
  (`tN`), so a test can tell which request an answer belongs to: a search
  reports `hits.total.value` = 1000 + N;
- a document id `conflict` gives 409 version_conflict_engine_exception, an
  index named `missing*` 404 index_not_found_exception, a bulk item with
  `_id` `bad` a failed item (mapper_parsing_exception).

For every answer it records (in the file given by --log, one JSON line each)
the opaque id and the time in ms from having read the whole request to
starting the answer.

Run: es_standin.py [--port P] [--log FILE]; prints "listening on PORT".
"""

import argparse
import gzip
import http.server
import json
import re
import sys
import threading
import time
import urllib.parse

LOG_LOCK = threading.Lock()


def req_number(opaque):
    m = re.search(r"\bt(\d+)", opaque or "")
    return int(m.group(1)) if m else 0


def error_body(status, etype, reason):
    return status, {"error": {"root_cause": [{"type": etype, "reason": reason}], "type": etype,
                              "reason": reason}, "status": status}


def shards(failed=0):
    return {"total": 1 + failed, "successful": 1, "skipped": 0, "failed": failed}


def answer(method, path, query, body, n):
    """(status, JSON value or None) for one request."""
    parts = [urllib.parse.unquote(p) for p in path.split("/") if p]
    if not parts:
        if method == "HEAD":
            return 200, None
        return 200, {"name": "standin-1", "cluster_name": "standin", "cluster_uuid": "x1",
                     "version": {"number": "7.17.6", "build_flavor": "default",
                                 "lucene_version": "8.11.1"},
                     "tagline": "You Know, for Search"}
    index = parts[0] if not parts[0].startswith("_") else ""
    if index.startswith("missing"):
        return error_body(404, "index_not_found_exception", "no such index [%s]" % index)
    api = next((p for p in parts if p.startswith("_")), "")
    if api == "_search" and len(parts) >= 2 and parts[-1] == "scroll":
        if method == "DELETE":
            return 200, {"succeeded": True, "num_freed": 1}
        return 200, {"_scroll_id": "c2Nyb2xsLTI=", "took": 1, "timed_out": False,
                     "_shards": shards(), "hits": {"total": {"value": 1000 + n, "relation": "eq"},
                                                   "hits": []}}
    if api == "_search":
        out = {"took": 2, "timed_out": False, "_shards": shards(1 if "shardfail" in path else 0),
               "hits": {"total": {"value": 1000 + n, "relation": "eq"}, "max_score": 1.0,
                        "hits": [{"_index": index or "logs", "_id": "1", "_score": 1.0,
                                  "_source": {"msg": "hello"}}]}}
        if "scroll" in query:
            out["_scroll_id"] = "c2Nyb2xsLTE="
        return 200, out
    if api == "_count":
        return 200, {"count": 1000 + n, "_shards": shards()}
    if api == "_msearch":
        lines = [l for l in body.split(b"\n") if l.strip()]
        return 200, {"took": 3, "responses": [
            {"took": 1, "_shards": shards(), "status": 200,
             "hits": {"total": {"value": 1000 + n, "relation": "eq"}, "hits": []}}
            for _ in range(len(lines) // 2)]}
    if api == "_bulk":
        items, errors = [], False
        lines = [l for l in body.split(b"\n") if l.strip()]
        i = 0
        while i < len(lines):
            action = json.loads(lines[i])
            op = next(iter(action))
            meta = action[op]
            i += 1 if op == "delete" else 2
            if meta.get("_id") == "bad":
                errors = True
                items.append({op: {"_index": meta.get("_index", index), "_id": "bad", "status": 400,
                                   "error": {"type": "mapper_parsing_exception",
                                             "reason": "failed to parse"}}})
            else:
                items.append({op: {"_index": meta.get("_index", index), "_id": meta.get("_id", "x"),
                                   "_version": 1, "result": "created", "_shards": shards(),
                                   "status": 201}})
        return 200, {"took": 5, "errors": errors, "items": items}
    if api == "_sql":
        return 200, {"columns": [{"name": "msg", "type": "text"}],
                     "rows": [["a"], ["b"], ["c"]]}
    if api == "_security":
        return 200, {}
    if api in ("_doc", "_create", "_update"):
        doc_id = parts[2] if len(parts) > 2 else "auto"
        if method == "GET":
            return 200, {"_index": index, "_id": doc_id, "_version": 1, "found": True,
                         "_source": {"n": n}}
        if method == "DELETE":
            return 200, {"_index": index, "_id": doc_id, "result": "deleted", "_shards": shards()}
        if doc_id == "conflict":
            return error_body(409, "version_conflict_engine_exception",
                              "[%s]: version conflict, document already exists" % doc_id)
        return 201, {"_index": index, "_id": doc_id, "_version": 1, "result": "created",
                     "_shards": shards(), "_seq_no": n, "_primary_term": 1}
    if method == "HEAD":
        return 200, None
    if not api:
        return 200, {index: {"aliases": {}, "mappings": {}, "settings": {}}}
    return 200, {"acknowledged": True}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    log_path = None

    def log_message(self, *a):
        pass

    def handle_one(self):
        length = int(self.headers.get("Content-Length") or 0)
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    break
                body += self.rfile.read(size)
                self.rfile.readline()
        else:
            body = self.rfile.read(length) if length else b""
        read_at = time.monotonic()
        if self.headers.get("Content-Encoding", "").lower() == "gzip" and body:
            body = gzip.decompress(body)
        opaque = self.headers.get("X-Opaque-Id", "")
        m = re.search(r"delay-(\d+)", opaque)
        if m:
            time.sleep(int(m.group(1)) / 1000.0)
        url = urllib.parse.urlsplit(self.path)
        status, value = answer(self.command, url.path, url.query, body, req_number(opaque))
        payload = b"" if value is None else json.dumps(value).encode()
        headers = [("X-elastic-product", "Elasticsearch"),
                   ("content-type", "application/json; charset=UTF-8")]
        if "deprecated" in url.query:
            headers.append(("Warning", '299 Elasticsearch-7.17.6 "this request is deprecated"'))
        if payload and "gzip" in self.headers.get("Accept-Encoding", "") and self.command != "HEAD":
            payload = gzip.compress(payload)
            headers.append(("content-encoding", "gzip"))
        # Status line and headers go out in one write, the body in the next.
        out = ["HTTP/1.1 %d %s\r\n" % (status, self.responses.get(status, ("X",))[0])]
        out += ["%s: %s\r\n" % h for h in headers]
        out.append("content-length: %d\r\n\r\n" % len(payload))
        started = time.monotonic()
        self.wfile.write("".join(out).encode())
        if self.command != "HEAD" and payload:
            self.wfile.write(payload)
        if self.log_path:
            with LOG_LOCK, open(self.log_path, "a") as f:
                f.write(json.dumps({"opaque": opaque, "method": self.command, "path": self.path,
                                    "status": status,
                                    "server_ms": (started - read_at) * 1000.0}) + "\n")

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = handle_one


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--log")
    a = ap.parse_args()
    Handler.log_path = a.log
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", a.port), Handler)
    srv.daemon_threads = True
    print("listening on %d" % srv.server_address[1], file=sys.stderr, flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    main()
