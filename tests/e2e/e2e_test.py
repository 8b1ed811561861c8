#!/usr/bin/env python3
"""End-to-end tests of the tw-es-query binary with real processes and sockets.

The agent runs against a local aggregator listener (tools/agglisten) and a
local API server (api_server.py); what they receive is compared with what the
capture holds (counted independently with tshark) and with the texts the
service expects.

Usage: e2e_test.py BUILD_DIR [unittest args]
"""
import base64
import gzip
import http.server
import json
import os
import pwd
import re
import shutil
import signal
import socket
import socketserver
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
BUILD = None
SAMPLE_GZ = os.path.join(ROOT, "samples", "es-sample.pcap.gz")
CLIENT_GZ = os.path.join(ROOT, "samples", "es-client.pcap.gz")  # real client traffic, 127.0.0.1:9200
SERVER = "10.0.0.5:9200"  # the server in the sample capture
PREFIX = "agents.tw_es_query.connections."


def read_port(proc, word):
    """Reads the 'listening on ...' line a helper prints on stderr."""
    deadline = time.time() + 20
    while time.time() < deadline:
        line = proc.stderr.readline()
        if not line:
            break
        if "listening on" in line and word in line:
            return line.strip().rsplit(" ", 1)[1]
    raise RuntimeError("helper did not report its address")


class Env:
    """Temporary directory, listener and API server for one agent run."""

    def __init__(self, unix=False, api_args=()):
        self.dir = tempfile.mkdtemp(prefix="e2e")
        self.procs = []
        self.logs = []
        self.obs_path = os.path.join(self.dir, "obs.jsonl")
        self.api_log = os.path.join(self.dir, "api.jsonl")
        listen = ["--unix", os.path.join(self.dir, "agg.sock")] if unix else ["--udp", "127.0.0.1:0"]
        self.obs_file = open(self.obs_path, "w")
        self.listener = subprocess.Popen(
            [os.path.join(BUILD, "tools", "agglisten", "agglisten"), "--format", "json"] + listen,
            stdout=self.obs_file, stderr=subprocess.PIPE, text=True)
        self.procs.append(self.listener)
        addr = read_port(self.listener, "unix" if unix else "udp")
        self.aggr_uri = addr
        self.api = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "api_server.py"), "--log", self.api_log]
            + list(api_args), stderr=subprocess.PIPE, text=True)
        self.procs.append(self.api)
        self.api_uri = "http://127.0.0.1:%s/api" % read_port(self.api, "")

    def agent_args(self, host_id=1):
        return [
            "--api-token", "e2e-secret-token",
            "--api-uri", self.api_uri,
            "--aggr-uri", self.aggr_uri,
            "--host-id", str(host_id),
            "--lock-dir", os.path.join(self.dir, "lock"),
            "--run-dir", os.path.join(self.dir, "run"),
            "--log-type", "stderr",
        ]

    def observations(self):
        self.obs_file.flush()
        out = []
        with open(self.obs_path) as f:
            for line in f:
                line = line.strip()
                if line:
                    out.append(json.loads(line))
        return out

    def last_values(self):
        vals = {}
        for o in self.observations():
            vals[o["name"]] = o["value"]
        return vals

    def api_requests(self):
        if not os.path.exists(self.api_log):
            return []
        with open(self.api_log) as f:
            return [json.loads(l) for l in f if l.strip()]

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.obs_file.close()
        for f in self.logs:
            f.close()
        for p in self.procs:
            if p.stderr:
                p.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def agent_bin():
    return os.path.join(BUILD, "tw-es-query")


def sample_pcap(dirname):
    path = os.path.join(dirname, "es-sample.pcap")
    with gzip.open(SAMPLE_GZ) as src, open(path, "wb") as dst:
        shutil.copyfileobj(src, dst)
    return path


def tshark_counts(path):
    """Connections the capture opens with a SYN, and those closed by FIN / RST."""
    def count(flt):
        out = subprocess.run(
            ["tshark", "-r", path, "-Y", flt, "-T", "fields", "-e", "tcp.stream"],
            capture_output=True, text=True, check=True).stdout.split()
        return len(set(out))
    return {
        "syn": count("tcp.flags.syn==1 && tcp.flags.ack==0 && tcp.dstport==9200"),
        "streams": count("tcp"),
    }


def tshark_count(path, flt, *extra):
    out = subprocess.run(["tshark", "-r", path] + list(extra) + ["-Y", flt],
                         capture_output=True, text=True, check=True).stdout
    return len(out.splitlines())


SUMMARY = re.compile(r"\[INFO\] .*capture file (\S+): (\d+) packets read, (\d+) captured, "
                     r"(\d+) decode errors; connections: (\d+) opened, (\d+) closed, (\d+) "
                     r"tracked at the end; (\d+) requests decoded")


def file_summary(stderr):
    """The agent's one-line summary at the end of a capture file, as numbers."""
    m = SUMMARY.search(stderr)
    if not m:
        return None
    keys = ("read", "captured", "decode_errors", "opened", "closed", "tracked", "requests")
    return dict(file=m.group(1), **{k: int(v) for k, v in zip(keys, m.groups()[1:])})


def run_agent(args, timeout=60, env=None):
    e = dict(os.environ)
    e.pop("__TW_SUPERVISOR", None)
    if env:
        e.update(env)
    return subprocess.run([agent_bin()] + args, capture_output=True, text=True, timeout=timeout,
                          env=e)


def rewrite_pcap(src, dst, linktype=None, frame=lambda f: f, keep_bytes=None):
    """Copies a little-endian pcap file, changing its link type, each frame, or cutting it."""
    import struct
    with open(src, "rb") as f:
        data = f.read()
    head = bytearray(data[:24])
    if linktype is not None:
        struct.pack_into("<I", head, 20, linktype)
    out = bytearray(head)
    off = 24
    while off + 16 <= len(data):
        sec, usec, caplen, wirelen = struct.unpack_from("<IIII", data, off)
        body = frame(data[off + 16:off + 16 + caplen])
        out += struct.pack("<IIII", sec, usec, len(body), wirelen - caplen + len(body)) + body
        off += 16 + caplen
    if keep_bytes is not None:
        out = out[:keep_bytes(len(out))]
    with open(dst, "wb") as f:
        f.write(out)
    return dst


class CaptureFileTest(unittest.TestCase):
    def run_file(self, unix, transform=None):
        env = Env(unix=unix)
        self.addCleanup(env.close)
        pcap = sample_pcap(env.dir)
        if transform:
            pcap = transform(pcap)
        want = tshark_counts(pcap)
        r = run_agent(env.agent_args() + ["--dump-file", pcap, "--binding", SERVER])
        self.assertEqual(r.returncode, 0, r.stderr[-3000:])
        lines = [l for l in r.stderr.splitlines() if l.strip()]
        self.assertIn("tw-es-query version 1.7.914 exiting main", lines[-1])
        self.assertIn("creating tw-es-query sniffer agent for file: " + pcap, r.stderr)
        # The listener may still be reading the last datagrams.
        wait_for(lambda: env.last_values().get(PREFIX + "open.syn.tput") == want["syn"], 30)
        vals = env.last_values()
        self.assertEqual(vals.get(PREFIX + "open.syn.tput"), want["syn"], vals)
        opened = sum(vals.get(PREFIX + k, 0) for k in
                     ("open.syn.tput", "open.nosyn.tput", "open.hint.tput"))
        self.assertEqual(opened, want["streams"])
        closed = sum(vals.get(PREFIX + k, 0) for k in
                     ("close.fin.tput", "close.rst.tput", "close.lru.tput", "close.hint.tput",
                      "close.decoder.tput"))
        self.assertEqual(vals.get(PREFIX + "tracked.count"), opened - closed)
        # The summary line says what the file held, counted apart by tshark.
        summary = file_summary(r.stderr)
        self.assertIsNotNone(summary, r.stderr[-3000:])
        self.assertEqual(summary["file"], pcap)
        frames = tshark_count(pcap, "ip.addr==10.0.0.5 && tcp.port==9200")
        self.assertEqual((summary["read"], summary["captured"], summary["decode_errors"]),
                         (frames, frames, 0))
        self.assertEqual(summary["opened"], want["streams"])
        self.assertEqual(summary["closed"] + summary["tracked"], summary["opened"])
        self.assertEqual(summary["requests"],
                         tshark_count(pcap, "http.request", "-d", "tcp.port==9200,http"))
        self.assertIn("agents.tw_es_query.metrics_sent.count",
                      {o["name"] for o in env.observations()})
        for o in env.observations():
            self.assertEqual(o["host"], 1)
        return env

    def test_udp_counts_and_api_reports(self):
        env = self.run_file(unix=False)
        reqs = env.api_requests()
        paths = [(q["method"], q["path"]) for q in reqs]
        self.assertIn(("GET", "/api/v2/hosts/1/agents/tw-es-query/config"), paths)
        self.assertIn(("PUT", "/api/v2/hosts/1/agents/tw-es-query/config/current"), paths)
        self.assertIn(("POST", "/api/v2/hosts/1/agents/tw-es-query/checkin"), paths)
        events = [q["body"] for q in reqs if q["path"] == "/api/v2/events"]
        self.assertTrue(any("tw-es-query" in json.dumps(e) and "1.7.914" in json.dumps(e)
                            for e in events), events)
        # Each check-in names the commit the binary was built from, as
        # --build-version prints it.
        build = run_agent(["--build-version"]).stdout
        commit = re.search(r"^commit: (\S+)$", build, re.M).group(1)
        checkins = [q["body"] for q in reqs if q["path"].endswith("/checkin")]
        self.assertTrue(checkins)
        for c in checkins:
            self.assertEqual(c["sha"], commit)
        report = [q for q in reqs if q["path"].endswith("/config/current")][0]
        text = json.dumps(report["body"])
        self.assertIn("dump-file", text)
        # The token travels only as the bearer credential, never in a body.
        for q in reqs:
            self.assertNotIn("e2e-secret-token", json.dumps(q["body"]))
            self.assertEqual(q["authorization"], "Bearer e2e-secret-token")

    def test_unix_socket(self):
        self.run_file(unix=True)

    def test_raw_ip_capture_counts_like_ethernet(self):
        # Captures from tunnels and traffic mirroring carry no link header
        # (link type 101); every frame of them used to be refused.
        def raw(pcap):
            return rewrite_pcap(pcap, pcap + ".raw", linktype=101, frame=lambda f: f[14:])
        self.run_file(unix=False, transform=raw)

    def test_capture_file_that_breaks_off_exits_1(self):
        env = Env()
        self.addCleanup(env.close)
        pcap = sample_pcap(env.dir)
        # Cut inside a record, about half way through.
        cut = rewrite_pcap(pcap, pcap + ".cut", keep_bytes=lambda n: n // 2)
        r = run_agent(env.agent_args() + ["--dump-file", cut, "--binding", SERVER])
        self.assertEqual(r.returncode, 1, r.stderr[-3000:])
        self.assertRegex(r.stderr, r"\[ERROR\] .*capture file " + cut +
                         r" ended after \d+ packets: truncated dump file; tried to read")
        # What was read before the cut is still reported, and the shutdown is orderly.
        self.assertIn("tw-es-query version 1.7.914 exiting main", r.stderr)
        self.assertIsNone(file_summary(r.stderr), "a broken file is no normal end")
        wait_for(lambda: env.last_values().get(PREFIX + "open.syn.tput", 0) > 0, 30)

    def test_capture_file_of_an_undecodable_link_type_exits_1(self):
        env = Env()
        self.addCleanup(env.close)
        pcap = sample_pcap(env.dir)
        ppp = rewrite_pcap(pcap, pcap + ".ppp", linktype=9)
        r = run_agent(env.agent_args() + ["--dump-file", ppp, "--binding", SERVER])
        self.assertEqual(r.returncode, 1, r.stderr[-3000:])
        self.assertIn("link type 9 (PPP, PPP) on TWtestDEV cannot be decoded", r.stderr)


class ExitStatusTest(unittest.TestCase):
    def test_unknown_option_is_1(self):
        r = run_agent(["--no-such-option"])
        self.assertEqual(r.returncode, 1)
        self.assertIn("no-such-option", r.stderr + r.stdout)

    def test_no_token_is_3(self):
        d = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, d, True)
        r = run_agent(["--dump-file", "/nonexistent.pcap", "--log-type", "stderr", "--host-id", "1",
                       "--lock-dir", d, "--api-token", ""], env={"TW_API_TOKEN": ""})
        self.assertEqual(r.returncode, 3, r.stderr)

    @unittest.skipUnless(os.geteuid() == 0, "needs root to run as another user")
    def test_live_capture_unprivileged_is_9(self):
        d = tempfile.mkdtemp()
        os.chmod(d, 0o777)
        self.addCleanup(shutil.rmtree, d, True)
        nobody = pwd.getpwnam("nobody")

        def demote():
            os.setgid(nobody.pw_gid)
            os.setuid(nobody.pw_uid)
        r = subprocess.run([agent_bin(), "--api-token", "t", "--log-type", "stderr", "--host-id", "1",
                            "--lock-dir", d, "--binding", "127.0.0.1:9200", "--dry-run"],
                           capture_output=True, text=True, timeout=30, preexec_fn=demote)
        self.assertEqual(r.returncode, 9, r.stderr)


class StartupFailureTest(unittest.TestCase):
    """A start-up that fails on this host is never reported to the API as
    started: neither the start-up check-in nor the start-up event goes out."""

    def test_api_is_not_told_started(self):
        def missing(env):
            return ["--dump-file", os.path.join(env.dir, "none.pcap")]

        def ppp(env):
            return ["--dump-file", rewrite_pcap(sample_pcap(env.dir),
                                                os.path.join(env.dir, "ppp.pcap"), linktype=9)]

        def lock_under_a_file(env):
            f = os.path.join(env.dir, "file")
            open(f, "w").close()
            return ["--dump-file", sample_pcap(env.dir), "--lock-dir", os.path.join(f, "lock")]
        cases = [
            ("capture file missing", missing, "error creating sniffer: OpenOffline("),
            ("link type not decoded", ppp, "link type 9 (PPP, PPP) on TWtestDEV cannot be decoded"),
            ("lock directory cannot be made", lock_under_a_file,
             "error creating locking directory"),
        ]
        for name, args, message in cases:
            with self.subTest(name):
                env = Env()
                self.addCleanup(env.close)
                r = run_agent(env.agent_args() + ["--binding", SERVER] + args(env))
                self.assertEqual(r.returncode, 1, r.stderr[-3000:])
                self.assertIn(message, r.stderr)
                # Whatever the agent sent is logged before this request is.
                urllib.request.urlopen(env.api_uri + "/sentinel", timeout=10).read()
                self.assertTrue(wait_for(lambda: any(q["path"] == "/api/sentinel"
                                                     for q in env.api_requests()), 10))
                self.assertNotStarted(env.api_requests())

    def assertNotStarted(self, reqs):
        self.assertFalse([q for q in reqs if q["path"].endswith("/checkin")], reqs)
        self.assertNotIn("Agent Startup", json.dumps(reqs))

    def test_api_is_not_told_started_before_the_capture_file_opens(self):
        # A FIFO holds the agent in opening its capture file for as long as
        # the test likes; the start-up messages used to go out meanwhile (at
        # once: they do not wait for the API to answer anything else).
        env = Env()
        self.addCleanup(env.close)
        fifo = os.path.join(env.dir, "capture.fifo")
        os.mkfifo(fifo)
        log = open(os.path.join(env.dir, "agent.log"), "w+")
        env.logs.append(log)
        e = dict(os.environ)
        e.pop("__TW_SUPERVISOR", None)
        agent = subprocess.Popen([agent_bin()] + env.agent_args() +
                                 ["--binding", SERVER, "--dump-file", fifo],
                                 stdout=log, stderr=subprocess.STDOUT, env=e)
        env.procs.append(agent)
        self.assertTrue(wait_for(lambda: "sniffer agent for file" in read_log(log), 30),
                        read_log(log)[-3000:])
        wait_for(lambda: any(q["path"].endswith("/checkin") for q in env.api_requests()), 5)
        with open(fifo, "wb") as w:
            w.write(b"this is no capture file")
        self.assertEqual(agent.wait(30), 1, read_log(log)[-3000:])
        self.assertIn("error creating sniffer", read_log(log))
        self.assertNotStarted(env.api_requests())


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


class HttpTarget:
    """A small HTTP server on 127.0.0.1 standing in for Elasticsearch."""

    def __init__(self, port):
        class H(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def do_GET(self):
                body = json.dumps({"hits": {"total": 1, "hits": [{"_id": "1"}]}}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        class S(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True
            allow_reuse_address = True

        self.port = port
        self.srv = S(("127.0.0.1", port), H)
        self.thread = threading.Thread(target=self.srv.serve_forever, daemon=True)
        self.thread.start()
        self.stop_clients = threading.Event()
        self.clients = threading.Thread(target=self.drive, daemon=True)

    def drive(self):
        # Bounded: stops when told or after two minutes at most.
        end = time.time() + 120
        while not self.stop_clients.is_set() and time.time() < end:
            try:
                urllib.request.urlopen("http://127.0.0.1:%d/idx/_search" % self.port,
                                       timeout=2).read()
            except OSError:
                pass
            time.sleep(0.05)

    def close(self):
        self.stop_clients.set()
        if self.clients.is_alive():
            self.clients.join(5)
        self.srv.shutdown()
        self.srv.server_close()


def start_live_agent(env, port, host_id=1, extra_env=None, extra_args=()):
    e = dict(os.environ)
    e.pop("__TW_SUPERVISOR", None)
    if extra_env:
        e.update(extra_env)
    log = open(os.path.join(env.dir, "agent%d.log" % len(env.procs)), "w+")
    p = subprocess.Popen([agent_bin()] + env.agent_args(host_id) +
                         ["--binding", "127.0.0.1:%d" % port, "--capture-device", "lo"] +
                         list(extra_args),
                         stdout=log, stderr=subprocess.STDOUT, text=True, env=e)
    env.procs.append(p)
    env.logs.append(log)
    return p, log


def read_log(log):
    log.flush()
    log.seek(0)
    return log.read()


def wait_capturing(log, device="lo", timeout=60):
    """Waits until the agent's capture on `device` is open and filtered (the
    filter line comes once the handle is active), from when on every packet
    is either captured or counted as dropped. The "creating ... sniffer"
    line comes before the handle opens: what passes before the open is lost
    without a trace, and on a loaded machine that can be the first requests."""
    return wait_for(lambda: "[%s] Applying filter" % device in read_log(log), timeout)


def wait_for(pred, timeout):
    end = time.time() + timeout
    while time.time() < end:
        v = pred()
        if v:
            return v
        time.sleep(0.2)
    return pred()


class BulkSink:
    """A TCP server on 127.0.0.1 that reads and discards whatever it gets."""

    def __init__(self, port):
        self.srv = socket.socket()
        self.srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.srv.bind(("127.0.0.1", port))
        self.srv.listen(16)
        self.srv.settimeout(1)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while not self.stop.is_set():
            try:
                c, _ = self.srv.accept()
            except OSError:
                continue
            threading.Thread(target=self.drain, args=(c,), daemon=True).start()

    def drain(self, c):
        c.settimeout(5)
        try:
            while c.recv(1 << 20):
                pass
        except OSError:
            pass
        c.close()

    def burst(self, port, segments=2000):
        c = socket.create_connection(("127.0.0.1", port))
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        buf = b"x" * 1400
        for _ in range(segments):
            c.send(buf)
        c.close()

    def close(self):
        self.stop.set()
        self.thread.join(5)
        self.srv.close()


@unittest.skipUnless(os.geteuid() == 0, "live capture needs root")
class LiveLoopbackTest(unittest.TestCase):
    def test_kernel_drops_are_warned_in_the_log(self):
        port = free_port()
        sink = BulkSink(port)
        self.addCleanup(sink.close)
        env = Env()
        self.addCleanup(env.close)
        # The smallest capture buffer cannot hold a burst of loopback traffic.
        agent, log = start_live_agent(env, port, extra_args=["--capture-buflen", "1"])
        self.assertTrue(wait_capturing(log), read_log(log)[-3000:])
        end = time.time() + 60
        while time.time() < end and "capture on lo dropped" not in read_log(log):
            sink.burst(port)
        text = read_log(log)
        self.assertRegex(text, r"\[WARN\] .*capture on lo dropped \d+ packets \(\d+ by the kernel")
        self.assertIsNone(agent.poll(), text[-3000:])
        agent.send_signal(signal.SIGINT)
        self.assertEqual(agent.wait(20), 0)

    def test_live_metrics_features_and_sigterm(self):
        port = 9200
        try:
            target = HttpTarget(port)
        except OSError:
            port = free_port()
            target = HttpTarget(port)
        self.addCleanup(target.close)
        env = Env()
        self.addCleanup(env.close)
        # The network watchdog checks every second instead of every minute.
        agent, log = start_live_agent(env, port, extra_env={"__TW_WATCHDOG_MINUTE": "1s"},
                                      extra_args=["--profiling", "goroutine/1s"])
        target.clients.start()
        pkt = "agents.all.libpcap.lo.packets_received.tput"

        def seconds_with(name):
            return {o["ts"] for o in env.observations() if o["name"] == name}
        self.assertTrue(wait_for(lambda: len(seconds_with(pkt)) >= 3, 20), read_log(log)[-3000:])
        self.assertTrue(wait_for(
            lambda: env.last_values().get(PREFIX + "open.syn.tput", 0) > 3, 10))
        # Features are published 15 s after start at the earliest.
        def features():
            return [q for q in env.api_requests() if q["path"].endswith("/features")]
        self.assertTrue(wait_for(features, 30), read_log(log)[-3000:])
        text = json.dumps(features()[-1]["body"])
        self.assertIn("Query Metrics", text)
        self.assertIn("Query Samples", text)

        # Traffic both ways moves the capture's check-in to OK, and with it
        # the feature it mirrors (changes go out within 15 s).
        def query_metrics_states():
            return [f.get("state") for q in features() for f in q["body"]
                    if f.get("name") == "Query Metrics"]
        self.assertTrue(wait_for(lambda: "Ok" in query_metrics_states(), 60),
                        (query_metrics_states(), read_log(log)[-3000:]))

        # The profiling hook uploads a dump of the agent's threads each second.
        def dumps():
            return [base64.b64decode(q["body"]).decode() for q in env.api_requests()
                    if q["path"] == "/api/v2/hosts/1/agents/tw-es-query/profiles/goroutine"]
        self.assertTrue(wait_for(dumps, 10), read_log(log)[-3000:])
        self.assertIn("[NetworkWatchdog]", dumps()[0])
        self.assertIn("[SendLoop]", dumps()[0])
        self.assertRegex(dumps()[0], r"#0 0x[0-9a-f]+ \S+ \(tw-es-query\+0x[0-9a-f]+\)")

        # A second instance on the same lock directory and host id.
        second = run_agent(env.agent_args() + ["--binding", "127.0.0.1:%d" % port], timeout=30)
        self.assertEqual(second.returncode, 5)
        self.assertIn("another instance appears to be running", second.stderr)

        agent.send_signal(signal.SIGTERM)
        self.assertEqual(agent.wait(10), 0)
        last = [l for l in read_log(log).splitlines() if l.strip()][-1]
        self.assertRegex(last, r"exiting on terminated \[event:(sent|timeout)\] $")
        shutdowns = [q for q in env.api_requests() if q["path"] == "/api/v2/events"
                     and "signal received" in json.dumps(q["body"])]
        self.assertTrue(shutdowns)

    def test_supervisor_child_skips_lock_and_sigint_exits_0(self):
        port = free_port()
        target = HttpTarget(port)
        self.addCleanup(target.close)
        env = Env()
        self.addCleanup(env.close)
        first, log1 = start_live_agent(env, port)
        second, log2 = start_live_agent(env, port, extra_env={"__TW_SUPERVISOR": "1"})
        self.assertTrue(wait_for(lambda: "starting, binding to" in read_log(log2), 20))
        time.sleep(1)
        self.assertIsNone(second.poll(), read_log(log2)[-2000:])
        for p in (first, second):
            p.send_signal(signal.SIGINT)
        self.assertEqual(first.wait(10), 0)
        self.assertEqual(second.wait(10), 0)
        self.assertIn("exiting on interrupt [event:", read_log(log1))


class CompanionLinkTest(unittest.TestCase):
    """The agent's link to its companion, with Go's encoding/gob as the companion."""

    def test_samples_reach_the_companion_and_the_link_closes_cleanly(self):
        peer = os.path.join(BUILD, "tests", "link", "gobpeer")
        if not os.path.exists(peer):
            self.skipTest("the Go peer is not built")
        env = Env()
        self.addCleanup(env.close)
        sock = os.path.join(env.dir, "run", "tw-es-metrics_1", "ipc")
        os.makedirs(os.path.dirname(sock), mode=0o750)
        data = os.path.join(env.dir, "data.json")
        with open(data, "w") as f:
            f.write('{"Type":1,"Name":"version","Value":"8.13.2"}\n{"Type":0}\n')
        out_path = os.path.join(env.dir, "companion.out")

        def companion_output():
            with open(out_path) as f:
                return f.read()

        out = open(out_path, "w")
        env.logs.append(out)
        companion = subprocess.Popen([peer, "listen", sock, data], stdout=out,
                                     stderr=subprocess.STDOUT)
        env.procs.append(companion)
        self.assertTrue(wait_for(lambda: "listening" in companion_output(), 20))
        # Real client traffic: the decoder emits query events, the sampler
        # turns some into samples, the link carries them to the companion.
        pcap = os.path.join(env.dir, "es-client.pcap")
        with gzip.open(os.path.join(ROOT, "samples", "es-client.pcap.gz")) as src, \
                open(pcap, "wb") as dst:
            shutil.copyfileobj(src, dst)
        r = run_agent(env.agent_args() + ["--dump-file", pcap, "--binding", "127.0.0.1:9200"])
        self.assertEqual(r.returncode, 0, r.stderr[-3000:])
        self.assertIn("exiting main", r.stderr.splitlines()[-1])
        # The agent read the companion's records without complaint and ended
        # its stream at a record boundary when it shut down.
        self.assertNotIn("error reading server vars", r.stderr)
        self.assertNotIn("error encoding sample", r.stderr)
        self.assertTrue(wait_for(lambda: "1 end EOF" in companion_output(), 20),
                        companion_output())
        self.assertIn("1 connected", companion_output())
        samples = [json.loads(l.split(" ", 1)[1]) for l in companion_output().splitlines()
                   if l.startswith("1 {")]
        self.assertTrue(samples, companion_output())
        for s in samples:
            self.assertEqual(s["Host"], 1)
            self.assertNotEqual(s["Query"], 0)
            self.assertTrue(s["Text"])
            self.assertTrue(s["Origin"].startswith("127.0.0.1:"), s)
            self.assertGreater(s["Latency"], 0)


class QueryMetricsTest(unittest.TestCase):
    """Real client traffic through the decoder: families, totals and the latency
    histogram at the aggregator, the digests at the API, the rows in the query log,
    each checked against the others."""

    BANDS = ["0000000us_0000100us", "0000100us_0000500us", "0000500us_0001000us",
             "0001000us_0005000us", "0005000us_0010000us", "0010000us_0020000us",
             "0020000us_0040000us", "0040000us_0080000us", "0080000us_0160000us",
             "0160000us_0320000us", "0320000us_0640000us", "0640000us_1000000us",
             "1000000us_inf"]

    def test_families_histogram_digests_and_query_log(self):
        import csv
        import re
        env = Env()
        self.addCleanup(env.close)
        pcap = os.path.join(env.dir, "es-client.pcap")
        with gzip.open(CLIENT_GZ) as src, open(pcap, "wb") as dst:
            shutil.copyfileobj(src, dst)
        qlog = os.path.join(env.dir, "queries.csv")
        r = run_agent(env.agent_args() + ["--dump-file", pcap, "--binding", "127.0.0.1:9200",
                                          "--query-log", qlog])
        self.assertEqual(r.returncode, 0, r.stderr[-3000:])

        band_names = ["host.totals.queries.latency.band_%s.count" % b for b in self.BANDS]

        def totals():
            obs = env.observations()
            names = {o["name"] for o in obs}
            if "host.totals.queries.tput" not in names or not set(band_names) <= names:
                return None
            return obs
        obs = wait_for(totals, 30)
        self.assertTrue(obs, "no host.totals.queries or histogram at the aggregator")
        family = re.compile(r"^host\.queries\.([cefpq])\.([0-9a-f]{16})\.tput$")
        matched = [m for m in (family.match(o["name"]) for o in obs) if m]
        ids = {int(m.group(2), 16) for m in matched}
        self.assertIn("q", {m.group(1) for m in matched}, "no host.queries.q.<16 hex> families")
        for o in obs:
            if o["name"].startswith("host.queries.") or o["name"].startswith("host.totals."):
                self.assertEqual(o["host"], 1)
        # Every counted query lands in exactly one band (these all take over 1 us),
        # and the counts of the action families (q, e, ...) add up to the host total.
        total = sum(o["value"] for o in obs if o["name"] == "host.totals.queries.tput")
        in_bands = sum(o["value"] for o in obs if o["name"] in band_names)
        per_family = sum(o["value"] for o in obs if family.match(o["name"]))
        self.assertGreater(total, 0)
        self.assertEqual(in_bands, total)
        self.assertEqual(per_family, total)
        # Every request of the real client is decoded; cursor continuations
        # are decoded too but not counted in the host total.
        requests = file_summary(r.stderr)["requests"]
        self.assertEqual(requests, tshark_count(pcap, "http.request", "-d", "tcp.port==9200,http"))
        self.assertGreaterEqual(requests, total)

        # The digests reach the API in batches; every family seen has its digest there.
        registered = {}
        for q in env.api_requests():
            if q["method"] == "PUT" and q["path"] == "/api/v2/queries":
                for d in q["body"]:
                    self.assertNotIn(int(d["id"]), registered, "digest registered twice")
                    registered[int(d["id"])] = d["digest"]
        self.assertTrue(ids <= set(registered), (ids - set(registered), sorted(registered)))

        # One query-log row per newly registered digest: time stamp, id, digest, text.
        with open(qlog, newline="") as f:
            rows = list(csv.reader(f))
        self.assertEqual(len(rows), len(registered))
        stamp = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)? [+-]\d{4} \S+$")
        for row in rows:
            self.assertEqual(len(row), 4, row)
            self.assertRegex(row[0], stamp)
            self.assertEqual(registered.get(int(row[1])), row[2])
        self.assertTrue(any("\n" in row[3] for row in rows),
                        "a multi-line request text survives the CSV quoting")


if __name__ == "__main__":
    BUILD = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
