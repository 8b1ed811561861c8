#!/usr/bin/env python3
"""A small stand-in for the AWS Systems Manager endpoint, for tests.

It answers AmazonSSM.GetParametersByPath with pages of parameters taken from a
JSON file, and accepts a request only when its AWS Signature Version 4 checks
out: the signature is recomputed with botocore's own signer from the received
method, headers and body. Prints the port it listens on (127.0.0.1, chosen by
the system) as its first line, then serves until killed or --max-seconds pass.

GET /stats answers {"requests": n, "rejected": n, "pages": n}.
"""
import argparse
import base64
import datetime
import hmac
import json
import re
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

AUTH_RE = re.compile(
    r"^AWS4-HMAC-SHA256 Credential=([^/]+)/(\d{8})/([^/]+)/([^/]+)/aws4_request, "
    r"SignedHeaders=([a-z0-9;-]+), Signature=([0-9a-f]{64})$")
REQUIRED_SIGNED = {"host", "x-amz-date", "x-amz-target", "content-type"}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--access-key", required=True)
    ap.add_argument("--secret-key", required=True)
    ap.add_argument("--session-token", default="")
    ap.add_argument("--region", required=True)
    ap.add_argument("--params", required=True, help="JSON file: list of {Name, Value, Type}")
    ap.add_argument("--page-size", type=int, default=2)
    ap.add_argument("--max-seconds", type=float, default=120)
    args = ap.parse_args()

    with open(args.params) as f:
        params = json.load(f)
    stats = {"requests": 0, "rejected": 0, "pages": 0}
    lock = threading.Lock()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *a):  # keep test output quiet
            pass

        def reply(self, code, obj):
            body = json.dumps(obj).encode()
            self.send_response(code)
            self.send_header("Content-Type", "application/x-amz-json-1.1")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def reject(self, code, kind, message):
            with lock:
                stats["rejected"] += 1
            sys.stderr.write("ssm_server: rejected: %s: %s\n" % (kind, message))
            self.reply(code, {"__type": "com.amazonaws.ssm#" + kind, "message": message})

        def do_GET(self):
            if self.path == "/stats":
                with lock:
                    self.reply(200, dict(stats))
            else:
                self.reply(404, {"message": "not found"})

        def check_signature(self, body):
            auth = self.headers.get("Authorization", "")
            m = AUTH_RE.match(auth)
            if not m:
                return "malformed Authorization header: %r" % auth
            key, day, region, service, signed, signature = m.groups()
            if key != args.access_key:
                return "unknown access key"
            if region != args.region or service != "ssm":
                return "wrong scope %s/%s" % (region, service)
            signed_list = signed.split(";")
            missing = (REQUIRED_SIGNED | ({"x-amz-security-token"} if args.session_token else set())) - set(signed_list)
            if missing:
                return "headers not signed: %s" % sorted(missing)
            if args.session_token and self.headers.get("X-Amz-Security-Token") != args.session_token:
                return "wrong session token"
            amz_date = self.headers.get("X-Amz-Date", "")
            try:
                when = datetime.datetime.strptime(amz_date, "%Y%m%dT%H%M%SZ")
            except ValueError:
                return "bad X-Amz-Date %r" % amz_date
            if amz_date[:8] != day:
                return "credential date does not match X-Amz-Date"
            if abs((datetime.datetime.utcnow() - when).total_seconds()) > 900:
                return "request time too far from now"
            headers = {}
            for h in signed_list:
                v = self.headers.get(h)
                if v is None:
                    return "signed header %s absent" % h
                headers[h] = v
            url = "http://%s%s" % (headers["host"], self.path)
            req = AWSRequest(method=self.command, url=url, data=body, headers=headers)
            req.context["timestamp"] = amz_date
            signer = SigV4Auth(Credentials(args.access_key, args.secret_key,
                                           args.session_token or None), "ssm", args.region)
            canonical = signer.canonical_request(req)
            expected = signer.signature(signer.string_to_sign(req, canonical), req)
            if not hmac.compare_digest(expected, signature):
                return "signature mismatch; canonical request was:\n" + canonical
            return None

        def do_POST(self):
            with lock:
                stats["requests"] += 1
            n = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(n)
            err = self.check_signature(body)
            if err:
                return self.reject(403, "InvalidSignatureException", err)
            if self.headers.get("X-Amz-Target") != "AmazonSSM.GetParametersByPath":
                return self.reject(400, "UnknownOperationException", "unexpected target")
            try:
                req = json.loads(body)
            except ValueError:
                return self.reject(400, "SerializationException", "body is not JSON")
            path = req.get("Path", "")
            if path.startswith("/denied"):
                return self.reject(400, "AccessDeniedException", "not allowed to read " + path)
            decrypt = bool(req.get("WithDecryption"))
            recursive = bool(req.get("Recursive"))
            matches = []
            for p in params:
                name = p["Name"]
                if not name.startswith(path):
                    continue
                if not recursive and "/" in name[len(path):]:
                    continue
                value = p["Value"]
                if p.get("Type") == "SecureString" and not decrypt:
                    value = "ENCRYPTED:" + base64.b64encode(value.encode()).decode()
                matches.append({"Name": name, "Value": value, "Type": p.get("Type", "String")})
            start = 0
            token = req.get("NextToken")
            if token:
                try:
                    start = int(base64.b64decode(token).decode().split(":")[1])
                except Exception:
                    return self.reject(400, "InvalidNextToken", "bad token")
            page = matches[start:start + args.page_size]
            out = {"Parameters": page}
            if start + args.page_size < len(matches):
                out["NextToken"] = base64.b64encode(("offset:%d" % (start + args.page_size)).encode()).decode()
            with lock:
                stats["pages"] += 1
            self.reply(200, out)

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    timer = threading.Timer(args.max_seconds, server.shutdown)
    timer.daemon = True
    timer.start()
    server.serve_forever()


if __name__ == "__main__":
    main()
