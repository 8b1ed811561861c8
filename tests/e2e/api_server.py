#!/usr/bin/env python3
"""A local stand-in for the monitoring service's HTTP API.

Records every request (method, path, query, headers that matter, and the
JSON body after gunzip) as one JSON line, and answers as the service does:
an empty JSON object for the configuration calls, an empty 200 for the rest. With
--config FILE the configuration GET answers that file's JSON object (read
at every request); with
--fail-config it answers 500.

Prints "api_server: listening on PORT" once ready. Used by the end-to-end
tests and by scripts/demo.
"""
import argparse
import gzip
import http.server
import json
import socketserver
import sys
import threading


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--log", required=True, help="JSON-lines file of requests")
    ap.add_argument("--config", help="JSON object served as the agent's configuration")
    ap.add_argument("--fail-config", action="store_true")
    args = ap.parse_args()

    def load_config():
        # Read at every request, so that a test can change what is served.
        if not args.config:
            return {}
        with open(args.config) as f:
            return json.load(f)
    lock = threading.Lock()
    out = open(args.log, "a", buffering=1)

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def _body(self):
            n = int(self.headers.get("Content-Length") or 0)
            raw = self.rfile.read(n) if n else b""
            if self.headers.get("Content-Encoding") == "gzip" and raw:
                raw = gzip.decompress(raw)
            if not raw:
                return None
            try:
                return json.loads(raw)
            except ValueError:
                return {"_undecodable": raw.decode("latin-1")}

        def _handle(self):
            body = self._body()
            path, _, query = self.path.partition("?")
            rec = {
                "method": self.command,
                "path": path,
                "query": query,
                "authorization": self.headers.get("Authorization", ""),
                "user_agent": self.headers.get("User-Agent", ""),
                "body": body,
            }
            with lock:
                out.write(json.dumps(rec) + "\n")
            if path.endswith("/config") and self.command == "GET":
                if args.fail_config:
                    return self._send(500, b'{"error":"config unavailable"}')
                return self._send(200, json.dumps(load_config()).encode())
            if path.endswith("/config/current"):
                return self._send(200, b"{}")
            self._send(200, b"")

        def _send(self, code, data):
            self.send_response(code)
            if data:
                self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            if data:
                self.wfile.write(data)

        do_GET = do_POST = do_PUT = do_DELETE = _handle

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True
        allow_reuse_address = True

    srv = Server(("127.0.0.1", args.port), Handler)
    print("api_server: listening on %d" % srv.server_address[1], file=sys.stderr, flush=True)
    try:
        srv.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
