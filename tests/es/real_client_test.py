#!/usr/bin/python3
"""Query events from real client traffic.

The Debian Elasticsearch client (python3-elasticsearch) talks to a stand-in
Elasticsearch node (es_standin.py) over loopback while the agent captures
live and tcpdump writes a capture file. The agent's query events (its DEBUG
line per event) are checked one by one against what each request was: API
name, action, index, error, rows, user, digest, and the duration against the
delay the node scripted and measured. The capture file is then decoded again,
whole and with segments removed; with loss, events may be missing but none
may be paired with the wrong request.

Run: real_client_test.py BUILD_DIR (needs root for live capture and tcpdump).
"""

import json
import os
import random
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import e2e_test  # noqa: E402  (Env, the aggregator listener and API server)

try:
    import elasticsearch  # noqa: E402
    from elasticsearch import Elasticsearch  # noqa: E402
except ImportError:  # run with Debian's /usr/bin/python3
    elasticsearch = None

DEBUG = "6"
EVENT = re.compile(r"es query event (\{.*\})\s*$")
# Literal values sent in requests that must never reach a digest.
LITERALS = ["kimchy", "error-42", "s3cr3t-Passw0rd", "changeme", "ui2lp2axTNmsyakw9tvNnw",
            "SELECT msg FROM logs WHERE level = 'error'", "17", "18"]
API_KEY = ("VuaCfGcBCdbkQm", "ui2lp2axTNmsyakw9tvNnw")


def opaque(n):
    # Distinct delays: an answer paired with the wrong request shows the
    # wrong duration.
    return "t%d-delay-%d" % (n, 3 * n)


def run_workload(port):
    """Drives the real client; returns the expectations by opaque id."""
    url = "http://127.0.0.1:%d" % port
    es = Elasticsearch([url], http_auth=("elastic", "changeme"), max_retries=0)
    esz = Elasticsearch([url], http_auth=("elastic", "changeme"), http_compress=True,
                        max_retries=0)
    esk = Elasticsearch([url], api_key=API_KEY, max_retries=0)
    want = {}
    rtt = {}

    def expect(n, verb, action, index="", error="", examined=None, affected=None,
               user="elastic", cursor=None, redacted=False, same_digest_as=None):
        want[opaque(n)] = dict(n=n, rtt_ms=rtt[opaque(n)], verb=verb, action=action, index=index, error=error,
                               examined=examined, affected=affected, user=user, cursor=cursor,
                               redacted=redacted, same_digest_as=same_digest_as)

    def call(fn, *a, **kw):
        # The client's round trip bounds the request's true duration from above.
        t0 = time.monotonic()
        try:
            return fn(*a, **kw)
        except elasticsearch.TransportError:
            return None
        finally:
            rtt[kw["opaque_id"]] = (time.monotonic() - t0) * 1000.0

    q = {"query": {"bool": {"must": [{"match": {"msg": "error-42"}}],
                            "filter": [{"term": {"user": "kimchy"}}]}}, "size": 10}
    call(es.search, index="logs-2026.12.15", body=q, opaque_id=opaque(1))
    expect(1, "search", "query", "logs-2026.12.15", examined=1001)
    call(es.count, index="logs-2026.12.15", body={"query": {"term": {"level": "warn"}}},
             opaque_id=opaque(2))
    expect(2, "count", "query", "logs-2026.12.15")
    call(es.get, index="products", id="17", opaque_id=opaque(3))
    expect(3, "get", "query", "products")
    call(es.get, index="missing-index", id="1", opaque_id=opaque(4))
    expect(4, "get", "query", "missing-index", error="index_not_found_exception")
    call(es.index, index="products", id="18", body={"name": "kimchy", "price": 17},
             opaque_id=opaque(5))
    expect(5, "index", "execute", "products", affected=1)
    call(es.create, index="products", id="conflict", body={"name": "x"}, opaque_id=opaque(6))
    expect(6, "create", "execute", "products", error="version_conflict_engine_exception")
    bulk = [{"index": {"_index": "products", "_id": "1"}}, {"name": "a"},
            {"index": {"_index": "products", "_id": "bad"}}, {"name": "b"},
            {"create": {"_index": "orders", "_id": "2"}}, {"name": "c"}]
    call(es.bulk, body=bulk, opaque_id=opaque(7))
    expect(7, "bulk", "execute", "", error="mapper_parsing_exception", affected=2)
    call(es.msearch, body=[{"index": "logs-a"}, {"query": {"match_all": {}}},
                     {"index": "logs-b"}, {"query": {"term": {"user": "kimchy"}}}],
               opaque_id=opaque(8))
    expect(8, "msearch", "query", "")
    r = call(es.search, index="logs-2026.12.15", body={"query": {"match_all": {}}}, scroll="1m",
                  size=2, opaque_id=opaque(9))
    expect(9, "search", "query", "logs-2026.12.15", examined=1009)
    call(es.scroll, scroll_id=r["_scroll_id"], scroll="1m", opaque_id=opaque(10))
    expect(10, "scroll", "query", "", examined=1010, cursor=True)
    call(es.clear_scroll, scroll_id=r["_scroll_id"], opaque_id=opaque(11))
    expect(11, "clear_scroll", "query", "")
    call(es.sql.query, body={"query": "SELECT msg FROM logs WHERE level = 'error'"},
                 opaque_id=opaque(12))
    expect(12, "sql.query", "query", "")
    call(es.security.change_password, username="jacknich", body={"password": "s3cr3t-Passw0rd"},
                                opaque_id=opaque(13))
    expect(13, "security.change_password", "execute", "", redacted=True)
    call(es.indices.exists, index="products", opaque_id=opaque(14))
    expect(14, "indices.exists", "query", "products")
    call(esz.search, index="logs-2026.12.16", body=q, opaque_id=opaque(15))
    expect(15, "search", "query", "logs-2026.12.16", examined=1015, same_digest_as=opaque(1))
    call(esk.search, index="logs-2026.12.15", body=q, opaque_id=opaque(16))
    expect(16, "search", "query", "logs-2026.12.15", examined=1016, user=API_KEY[0],
           same_digest_as=opaque(1))
    q2 = {"query": {"bool": {"must": [{"match": {"msg": "timeout"}}],
                             "filter": [{"term": {"user": "alice"}}]}}, "size": 50}
    call(es.search, index="logs-2026.12.17", body=q2, opaque_id=opaque(17))
    expect(17, "search", "query", "logs-2026.12.17", examined=1017, same_digest_as=opaque(1))
    call(es.delete, index="products", id="18", opaque_id=opaque(18))
    expect(18, "delete", "execute", "products")
    for c in (es, esz, esk):
        c.transport.close()
    return want


def read_server_log(path):
    out = {}
    with open(path) as f:
        for line in f:
            r = json.loads(line)
            if r["opaque"]:
                out[r["opaque"]] = r
    return out


def events_of(text):
    out = []
    for line in text.splitlines():
        m = EVENT.search(line)
        if m:
            out.append(json.loads(m.group(1)))
    return out


def by_opaque(events):
    """Events by opaque id. The client's product check (GET /) before its
    first request carries that request's headers, opaque id included: it is
    kept apart."""
    out = {}
    for e in events:
        o = e.get("tags", {}).get("x-opaque-id")
        if o and e["verb"] != "info":
            out.setdefault(o, []).append(e)
    return out


def tcp_segments(data):
    """(source port, destination port, flags, payload) of each IPv4 TCP
    segment in a capture; a record cut short by a writer still running ends
    the list."""
    if len(data) < 24:
        return
    magic = struct.unpack("<I", data[:4])[0]
    endian = "<" if magic in (0xa1b2c3d4, 0xa1b23c4d) else ">"
    link = struct.unpack(endian + "I", data[20:24])[0]
    l2 = {1: 14, 113: 16, 276: 20}[link]
    pos = 24
    while pos + 16 <= len(data):
        incl = struct.unpack(endian + "I", data[pos + 8:pos + 12])[0]
        if pos + 16 + incl > len(data):
            return
        ip = data[pos + 16 + l2:pos + 16 + incl]
        pos += 16 + incl
        if len(ip) >= 20 and ip[0] >> 4 == 4 and ip[9] == 6:
            ihl = (ip[0] & 15) * 4
            total = struct.unpack(">H", ip[2:4])[0]
            tcp = ip[ihl:total]
            if len(tcp) < 20:
                continue
            sport, dport = struct.unpack(">HH", tcp[:4])
            yield sport, dport, tcp[13], tcp[(tcp[12] >> 4) * 4:]


def last_connection_closed(data, marker):
    """Whether a capture holds a FIN on the connection of the request that
    carries `marker`, after that request."""
    client = None
    for sport, dport, flags, payload in tcp_segments(data):
        if client is None:
            if marker in payload:
                client = sport
        elif flags & 0x01 and client in (sport, dport):
            return True
    return False


def drop_segments(src, dst, seed, p):
    """Copies a capture, leaving out each TCP segment with payload with
    probability p (a seeded choice, the same on every run)."""
    rng = random.Random(seed)
    with open(src, "rb") as f:
        data = f.read()
    magic = struct.unpack("<I", data[:4])[0]
    endian = "<" if magic in (0xa1b2c3d4, 0xa1b23c4d) else ">"
    link = struct.unpack(endian + "I", data[20:24])[0]
    l2 = {1: 14, 113: 16, 276: 20}[link]
    out = [data[:24]]
    pos, dropped = 24, 0
    while pos + 16 <= len(data):
        incl = struct.unpack(endian + "I", data[pos + 8:pos + 12])[0]
        frame = data[pos + 16:pos + 16 + incl]
        rec = data[pos:pos + 16 + incl]
        pos += 16 + incl
        ip = frame[l2:]
        payload = 0
        if len(ip) >= 20 and ip[0] >> 4 == 4 and ip[9] == 6:
            ihl = (ip[0] & 15) * 4
            total = struct.unpack(">H", ip[2:4])[0]
            thl = (ip[ihl + 12] >> 4) * 4
            payload = total - ihl - thl
        if payload > 0 and rng.random() < p:
            dropped += 1
            continue
        out.append(rec)
    with open(dst, "wb") as f:
        f.write(b"".join(out))
    return dropped


@unittest.skipUnless(elasticsearch is not None, "needs Debian's python3-elasticsearch")
@unittest.skipUnless(os.geteuid() == 0, "live capture needs root")
@unittest.skipUnless(shutil.which("tcpdump"), "needs tcpdump")
class RealClientTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # tearDownClass does not run when this fails: without the clean-up the
        # helpers would hold ctest's output pipe open until its time-out.
        cls.addClassCleanup(cls.stop_helpers)
        cls.dir = tempfile.mkdtemp(prefix="esreal")
        cls.server_log = os.path.join(cls.dir, "server.jsonl")
        cls.server = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(HERE, "es_standin.py"), "--log", cls.server_log],
            stderr=subprocess.PIPE, text=True)
        cls.port = int(e2e_test.read_port(cls.server, ""))
        cls.pcap = os.path.join(cls.dir, "real.pcap")
        cls.tcpdump = subprocess.Popen(
            ["tcpdump", "-i", "lo", "-U", "-s", "0", "-w", cls.pcap,
             "tcp port %d" % cls.port], stderr=subprocess.PIPE, text=True)
        deadline = time.time() + 20
        while time.time() < deadline:
            line = cls.tcpdump.stderr.readline()
            if "listening on" in line or not line:
                break
        cls.env = e2e_test.Env()
        log_path = os.path.join(cls.dir, "agent.log")
        cls.agent_log = open(log_path, "w+")
        env = dict(os.environ)
        env.pop("__TW_SUPERVISOR", None)
        cls.agent = subprocess.Popen(
            [e2e_test.agent_bin()] + cls.env.agent_args() +
            ["--binding", "127.0.0.1:%d" % cls.port, "--capture-device", "lo",
             "--log-level", DEBUG],
            stdout=cls.agent_log, stderr=subprocess.STDOUT, text=True, env=env)
        # The capture is open once the agent reports capture statistics.
        pkt = "agents.all.libpcap.lo.packets_received.tput"
        ok = e2e_test.wait_for(lambda: any(o["name"] == pkt for o in cls.env.observations()), 30)
        if not ok:
            raise RuntimeError("agent did not start capturing:\n" + e2e_test.read_log(cls.agent_log)[-3000:])
        cls.want = run_workload(cls.port)
        e2e_test.wait_for(lambda: len(by_opaque(events_of(e2e_test.read_log(cls.agent_log))))
                          >= len(cls.want), 120)
        cls.live_log = e2e_test.read_log(cls.agent_log)
        cls.agent.send_signal(signal.SIGTERM)
        try:
            cls.agent.wait(15)
        except subprocess.TimeoutExpired:
            cls.agent.kill()
        # tcpdump writes each packet as it reads it (-U) but drops what it has
        # not read when stopped, and a loaded machine can hold it back for
        # long. It reads in the kernel's order, so once the file holds a FIN
        # of the last request's connection (the client closes only after
        # reading the answer) it holds that exchange whole.
        last = max(cls.want, key=lambda o: cls.want[o]["n"]).encode()

        def settled():
            with open(cls.pcap, "rb") as f:
                return last_connection_closed(f.read(), last)
        e2e_test.wait_for(settled, 120)
        cls.tcpdump.send_signal(signal.SIGINT)
        cls.tcpdump.wait(10)
        cls.server.terminate()
        cls.server.wait(5)
        cls.server_rows = read_server_log(cls.server_log)

    @classmethod
    def stop_helpers(cls):
        for name in ("agent", "tcpdump", "server"):
            p = getattr(cls, name, None)
            if p is not None and p.poll() is None:
                p.kill()
                p.wait()
        for f in (getattr(cls, "agent_log", None),
                  getattr(getattr(cls, "server", None), "stderr", None),
                  getattr(getattr(cls, "tcpdump", None), "stderr", None)):
            if f is not None:
                f.close()
        if getattr(cls, "env", None) is not None:
            cls.env.close()
        if os.environ.get("KEEP_ESREAL"):
            print("kept", cls.dir, file=sys.stderr)
        else:
            shutil.rmtree(cls.dir, ignore_errors=True)

    def decode_file(self, path):
        r = e2e_test.run_agent(self.env.agent_args() +
                               ["--dump-file", path, "--binding", "127.0.0.1:%d" % self.port,
                                "--log-level", DEBUG], timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr[-3000:])
        return events_of(r.stderr + r.stdout)

    def check_event(self, o, e):
        """One event against the request that caused it."""
        w = self.want[o]
        srv = self.server_rows[o]
        where = "%s: %s" % (o, json.dumps(e))
        self.assertEqual(e["verb"], w["verb"], where)
        self.assertEqual(e["action"], w["action"], where)
        self.assertEqual(e["index"], w["index"], where)
        self.assertEqual(e["error"], w["error"], where)
        self.assertEqual(e["status"], srv["status"], where)
        if w["examined"] is not None:
            self.assertEqual(e["examined"], w["examined"], where)
        if w["affected"] is not None:
            self.assertEqual(e["affected"], w["affected"], where)
        if w["cursor"] is not None:
            self.assertEqual(e["cursor"], w["cursor"], where)
        self.assertEqual(e["user"], w["user"], where)
        self.assertTrue(e["application"].startswith("elasticsearch-py/"), where)
        self.assertTrue(e["digest"], where)
        self.assertNotEqual(e["query_id"], 0, where)
        for lit in LITERALS:
            self.assertNotIn(lit, e["digest"], where)
        if w["redacted"]:
            self.assertEqual(e["text_empty_reason"], "redacted", where)
        # From the request's last byte to the answer's first: at least the
        # node's scripted delay, at most the client's own round trip. An
        # answer paired with another request (each has its own delay) falls
        # outside.
        dur_ms = e["duration_us"] / 1000.0
        self.assertGreaterEqual(dur_ms, 3 * w["n"] - 0.5, where)
        self.assertLessEqual(dur_ms, w["rtt_ms"], where)
        self.deviation.append(dur_ms - srv["server_ms"])

    deviation = []

    def check_all(self, events, complete):
        got = by_opaque(events)
        for o, es in got.items():
            self.assertIn(o, self.want, "event for a request never sent: %s" % o)
            self.assertEqual(len(es), 1, "%s decoded %d times" % (o, len(es)))
            self.check_event(o, es[0])
        if complete:
            self.assertEqual(sorted(got), sorted(self.want))
            for o, w in self.want.items():
                if w["same_digest_as"]:
                    self.assertEqual(got[o][0]["digest"], got[w["same_digest_as"]][0]["digest"])
                    self.assertEqual(got[o][0]["query_id"],
                                     got[w["same_digest_as"]][0]["query_id"])
            self.assertNotEqual(got[self.opaque_of("count")][0]["digest"],
                                got[self.opaque_of("search")][0]["digest"])
        # Nothing of a secret anywhere in the events.
        blob = json.dumps(events)
        for secret in ("changeme", API_KEY[1], "s3cr3t-Passw0rd", "ZWxhc3RpYzpjaGFuZ2VtZQ"):
            self.assertNotIn(secret, blob)
        return got

    def opaque_of(self, verb):
        return next(o for o, w in sorted(self.want.items(), key=lambda x: x[1]["n"])
                    if w["verb"] == verb)

    def test_live_capture(self):
        events = events_of(self.live_log)
        self.check_all(events, complete=True)
        # The client's product check (GET /) is an exchange too.
        self.assertIn("info", [e["verb"] for e in events])
        dev = sorted(self.deviation)
        print("duration minus the node's own measure: median %.2f ms, max %.2f ms" %
              (dev[len(dev) // 2], dev[-1]), file=sys.stderr)

    def test_capture_file(self):
        self.check_all(self.decode_file(self.pcap), complete=True)

    def test_capture_file_with_lost_segments(self):
        total = 0
        for seed in range(1, 7):
            lossy = os.path.join(self.dir, "lossy%d.pcap" % seed)
            dropped = drop_segments(self.pcap, lossy, seed, 0.12)
            self.assertGreater(dropped, 0)
            got = self.check_all(self.decode_file(lossy), complete=False)
            print("seed %d: %d segments lost, %d of %d exchanges decoded" %
                  (seed, dropped, len(got), len(self.want)), file=sys.stderr)
            total += len(got)
        # Loss costs the exchanges it touched, not everything after it.
        self.assertGreater(total, 6 * len(self.want) // 3)


if __name__ == "__main__":
    e2e_test.BUILD = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
