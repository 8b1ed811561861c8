#!/usr/bin/env python3
"""Wake-ups of an idle agent: live capture on lo with no traffic.

Starts the agent (dry run, so that no peer is needed) capturing on the
loopback device for a port nobody uses, lets it settle, then reads every
thread's context switches from /proc/<pid>/task/*/status over a window and
prints wake-ups per second per thread and in all. With two binaries the runs
alternate (paired, in one run) and the medians are printed side by side.
With --peers BUILD_DIR the agent runs for real instead: it sends to a local
aggregator listener (BUILD_DIR/tools/agglisten) and talks to the stand-in
API server of the end-to-end tests, as in production.

Usage: bench/idle_bench.py AGENT [BASELINE_AGENT] [--seconds N] [--rounds N]
                           [--peers BUILD_DIR]
(needs root or CAP_NET_RAW for the capture)
"""
import argparse
import collections
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time


def switches(pid):
    """{thread name: voluntary context switches} of a process (a thread that
    sleeps and is woken; preemptions by other processes are not counted)."""
    out = collections.Counter()
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                fields = dict(line.split(":", 1) for line in f if ":" in line)
        except OSError:
            continue  # the thread ended
        name = fields["Name"].strip()
        out[name] += int(fields["voluntary_ctxt_switches"])
    return out


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def listening_on(proc):
    """The address a helper reports on stderr as "... listening on ADDR"."""
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        line = proc.stderr.readline()
        if not line:
            break
        if "listening on" in line:
            return line.strip().rsplit(" ", 1)[1]
    sys.exit("a peer did not start")


class Peers:
    """An aggregator listener and the stand-in API server."""

    def __init__(self, build, d):
        here = os.path.dirname(os.path.abspath(__file__))
        self.procs = []
        agg = subprocess.Popen([os.path.join(build, "tools", "agglisten", "agglisten"),
                                "--udp", "127.0.0.1:0"], stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True)
        self.procs.append(agg)
        self.aggr_uri = listening_on(agg)
        api = subprocess.Popen([sys.executable, os.path.join(here, "..", "tests", "e2e",
                                                             "api_server.py"),
                                "--log", os.path.join(d, "api.jsonl")],
                               stderr=subprocess.PIPE, text=True)
        self.procs.append(api)
        self.api_uri = "http://127.0.0.1:%s/api" % listening_on(api)

    def close(self):
        for p in self.procs:
            p.terminate()
            p.wait()
            p.stderr.close()


def measure(agent, seconds, settle, d, peers):
    cmd = [agent, "--capture-device", "lo", "--binding", "127.0.0.1:%d" % free_port(),
           "--api-token", "bench", "--host-id", "1", "--lock-dir", os.path.join(d, "lock"),
           "--run-dir", os.path.join(d, "run"), "--log-type", "stderr", "--log-level", "3"]
    if peers:
        cmd += ["--api-uri", peers.api_uri, "--aggr-uri", peers.aggr_uri]
    else:
        cmd += ["--dry-run", "--fetch-config=false", "--api-uri", "http://127.0.0.1:9/api"]
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        time.sleep(settle)
        if p.poll() is not None:
            sys.exit("agent ended: %s" % p.stderr.read().decode(errors="replace")[-2000:])
        before = switches(p.pid)
        t0 = time.monotonic()
        time.sleep(seconds)
        after = switches(p.pid)
        dt = time.monotonic() - t0
    finally:
        p.terminate()
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
    per = {k: (after[k] - before.get(k, 0)) / dt for k in after}
    return sum(per.values()), per


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("agent")
    ap.add_argument("baseline", nargs="?")
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--settle", type=float, default=3)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--peers", metavar="BUILD_DIR", help="run for real against local peers")
    a = ap.parse_args()
    agents = [("agent", a.agent)] + ([("baseline", a.baseline)] if a.baseline else [])
    d = tempfile.mkdtemp(prefix="idle_bench")
    peers = Peers(os.path.abspath(a.peers), d) if a.peers else None
    try:
        totals = collections.defaultdict(list)
        threads = collections.defaultdict(lambda: collections.defaultdict(list))
        for _ in range(a.rounds):
            for name, path in agents:
                total, per = measure(path, a.seconds, a.settle, d, peers)
                totals[name].append(total)
                for k, v in per.items():
                    threads[name][k].append(v)
        print("idle on lo, %s, %.0f s windows, %d rounds; wake-ups per second (median, min-max)"
              % ("against local peers" if peers else "dry run", a.seconds, a.rounds))
        for name, _ in agents:
            xs = totals[name]
            print("%-9s total %6.1f (%.1f-%.1f)" % (name, statistics.median(xs), min(xs), max(xs)))
            for k, vs in sorted(threads[name].items(), key=lambda kv: -statistics.median(kv[1])):
                m = statistics.median(vs)
                if m >= 0.05:
                    print("    %-16s %6.1f" % (k, m))
    finally:
        if peers:
            peers.close()
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
