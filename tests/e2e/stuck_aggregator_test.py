#!/usr/bin/env python3
"""The whole agent, capturing live on lo, against an aggregator that never
reads: a Unix-socket one that accepts one connection and then neither reads
nor accepts again, and a UDP one.

Every buffer between the capture thread and the aggregator socket fills long
before the traffic ends; capture must go on regardless, every connection must
be accounted for once the aggregator reads again, and what was lost on the way
must be counted and logged.

Runs on its own (it mostly waits) so that it does not lengthen the serial
end-to-end run. Usage: stuck_aggregator_test.py BUILD_DIR [unittest args]
"""
import fcntl
import http.client
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import termios
import threading
import time
import unittest

import e2e_test as e2e

# What the path from the capture thread to the aggregator socket can hold
# (src/agent/run.cc, src/aggregator/client.cc). Without a reader every one of
# them fills; the traffic below lasts longer than all of them together take.
STATS_CAPACITY = 400  # samples between the samplers and the aggregator sender
SAMPLES_PER_SECOND = 6  # at least: one per one-second sampler with data
QUERY_EVENT_CAPACITY = 2 * 1024  # decoder -> fan-out, fan-out -> family metrics
WRITE_TIMEOUT = 2  # seconds a write or a dial to the aggregator may wait


def letters(n):
    """A parameter name per n: digits in names are folded into one family."""
    s = ""
    while True:
        s += chr(ord("a") + n % 26)
        n //= 26
        if n == 0:
            return s


class StuckAggregator:
    """Accepts connections until one carries data (the agent's first probe
    only connects), then never reads and never accepts again. With the
    smallest backlog one more connection can wait in the queue, and any
    after that cannot connect."""

    def __init__(self, path):
        self.path = path
        self.srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.srv.bind(path)
        self.srv.listen(0)
        self.conns = []
        self.thread = threading.Thread(target=self.accept_one, daemon=True)
        self.thread.start()

    def accept_one(self):
        self.srv.settimeout(0.2)
        while self.queued() == 0:
            try:
                c, _ = self.srv.accept()
                self.conns.append(c)
            except socket.timeout:
                continue
            except OSError:
                return

    def queued(self):
        """Bytes written to the accepted connection and never read."""
        total = 0
        for c in list(self.conns):
            try:
                total += struct.unpack("i", fcntl.ioctl(c.fileno(), termios.FIONREAD, b"\0" * 4))[0]
            except OSError:
                pass
        return total

    def close(self):
        self.srv.close()
        for c in self.conns:
            c.close()
        if os.path.exists(self.path):
            os.unlink(self.path)


class Traffic:
    """Clients of a local HTTP server: short keep-alive connections, each a
    few requests whose parameter names give many distinct query families
    (so that each second's metrics fill many records). Each request carries
    its own X-Opaque-Id, so that the answered ones can be told apart in the
    agent's events."""

    FAMILIES = 300
    PER_CONNECTION = 5

    def __init__(self, port, threads=4):
        self.port = port
        self.lock = threading.Lock()
        self.connections = 0
        self.requests = 0
        self.answered = []  # opaque ids of the requests whose answer was read
        self.seq = 0
        self.stop = threading.Event()
        self.threads = [threading.Thread(target=self.run, daemon=True) for _ in range(threads)]
        for t in self.threads:
            t.start()

    def run(self):
        while not self.stop.is_set():
            c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
            done = []
            try:
                for _ in range(self.PER_CONNECTION):
                    with self.lock:
                        self.seq += 1
                        n = self.seq
                    c.request("GET", "/idx/_search?%s=1" % letters(n % self.FAMILIES),
                              headers={"X-Opaque-Id": "t%d" % n})
                    c.getresponse().read()
                    done.append("t%d" % n)
            except OSError:
                pass
            finally:
                c.close()
                with self.lock:
                    self.requests += len(done)
                    self.answered.extend(done)
                    self.connections += 1
            time.sleep(0.01)

    def close(self):
        self.stop.set()
        for t in self.threads:
            t.join(20)


class StuckUdpAggregator:
    """A UDP socket on the aggregator's port that is never read: once its
    receive buffer is full the kernel drops what the agent sends (a UDP
    send never waits)."""

    def __init__(self, address):
        host, port = address.rsplit(":", 1)
        self.port = int(port)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((host, self.port))

    def full(self):
        """True once the kernel dropped datagrams for want of room."""
        with open("/proc/net/udp") as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[1].endswith(":%04X" % self.port) and int(fields[-1]) > 0:
                    return True
        return False

    def close(self):
        self.sock.close()


@unittest.skipUnless(os.geteuid() == 0, "live capture needs root")
class StuckAggregatorTest(unittest.TestCase):
    def replace_listener(self, env, make):
        """Stops the env's aggregator listener and puts a stuck one at its address."""
        env.listener.send_signal(signal.SIGTERM)
        env.listener.wait(10)
        if env.aggr_uri.startswith("/") and os.path.exists(env.aggr_uri):
            os.unlink(env.aggr_uri)
        stuck = make(env.aggr_uri)
        self.addCleanup(stuck.close)
        return stuck

    def start_agglisten(self, env):
        listen = ["--unix", env.aggr_uri] if env.aggr_uri.startswith("/") else \
            ["--udp", env.aggr_uri]
        p = subprocess.Popen(
            [os.path.join(e2e.BUILD, "tools", "agglisten", "agglisten"), "--format", "json"] +
            listen, stdout=env.obs_file, stderr=subprocess.PIPE, text=True)
        env.procs.append(p)
        e2e.read_port(p, listen[0][2:])
        return p

    def start(self, env):
        port = e2e.free_port()
        target = e2e.HttpTarget(port)
        self.addCleanup(target.close)
        # DEBUG: the decoder logs each query event from the capture thread,
        # a witness of capture that needs nothing downstream.
        agent, log = e2e.start_live_agent(env, port, extra_args=["--log-level", "6"])
        self.assertTrue(e2e.wait_capturing(log), e2e.read_log(log)[-3000:])
        traffic = Traffic(port)
        self.addCleanup(traffic.close)
        return agent, log, traffic

    @staticmethod
    def undecoded(log, made):
        """The requests of `made` (opaque ids) with no query event yet, and
        the packets the capture has counted as dropped so far (the last drop
        warning carries the totals)."""
        text = e2e.read_log(log)
        missing = set(made) - set(re.findall(r'"x-opaque-id":"(t\d+)"', text))
        totals = re.findall(r"capture on lo dropped \d+ packets \((\d+) by the kernel, (\d+) by "
                            r"the interface", text)
        return missing, sum(map(int, totals[-1])) if totals else 0

    def assert_caught_up(self, log, made, what):
        """Every request of `made` is decoded, but for as many as the capture
        counted dropped packets (a lost request takes at least one packet
        with it; on lo the kernel also counts the outgoing copies, which
        libpcap discards anyway). Drops are warned about at most once a
        minute, so a drop may show only that long after the loss. A capture
        that stopped falls behind by thousands within the hold."""
        def caught_up():
            missing, dropped = self.undecoded(log, made)
            return len(missing) <= dropped
        if e2e.wait_for(caught_up, 75):
            return
        missing, dropped = self.undecoded(log, made)
        self.fail("%s: %d requests made, %d not decoded (%s), %d packets counted dropped; %s" % (
            what, len(made), len(missing), sorted(missing, key=lambda t: int(t[1:]))[:20],
            dropped, re.findall(r"\[WARN\].*", e2e.read_log(log))))

    def keep_capturing(self, log, traffic, hold):
        """Traffic for `hold` seconds; every request made so far must be
        decoded within a few seconds, all along. Returns what was made."""
        start = time.time()
        while time.time() < start + hold:
            time.sleep(5)
            with traffic.lock:
                made = list(traffic.answered)
            self.assert_caught_up(log, made, "capture stopped after %.0f s stuck" %
                                  (time.time() - start))
        traffic.close()
        self.assert_caught_up(log, traffic.answered, "after the traffic")
        return traffic.requests, traffic.connections

    def assert_accounted(self, env, connections):
        """Once the aggregator reads again the running totals account for
        every connection made (an event that could not be queued is counted
        among the dropped ones). A connection whose SYN and first request,
        or both FINs, the capture dropped lacks an event: the shortfall must
        not exceed the packets counted dropped."""
        prefix = e2e.PREFIX

        def accounted():
            v = env.last_values()
            if prefix + "open.syn.tput" not in v or \
                    "agents.all.libpcap.lo.packets_dropped.tput" not in v:
                return None  # nothing read yet
            events = sum(v.get(prefix + k, 0) for k in (
                "open.syn.tput", "open.nosyn.tput", "open.hint.tput", "close.fin.tput",
                "close.rst.tput", "close.lru.tput", "close.hint.tput", "close.decoder.tput"))
            dropped = v.get(prefix + "events_dropped.tput", 0)
            packets = sum(v.get("agents.all.libpcap.lo.packets_%s.tput" % k, 0)
                          for k in ("dropped", "ifdropped"))
            return (events + dropped, events, dropped, packets) \
                if events + dropped >= 2 * connections - packets else None
        got = e2e.wait_for(accounted, 60)
        self.assertTrue(got, (connections, env.last_values()))
        self.assertLessEqual(got[0], 2 * connections, got)
        self.assertLessEqual(2 * connections - got[0], got[3], got)

    def test_unix_socket_aggregator_that_never_reads(self):
        env = e2e.Env(unix=True)
        self.addCleanup(env.close)
        stuck = self.replace_listener(env, StuckAggregator)
        agent, log, traffic = self.start(env)
        started = time.time()

        # The aggregator socket fills first: its queue stops growing and the
        # agent's writes time out.
        def socket_full():
            before = stuck.queued()
            time.sleep(3 * WRITE_TIMEOUT)
            return before > 0 and stuck.queued() == before and \
                "error sending gob" in e2e.read_log(log)
        self.assertTrue(e2e.wait_for(socket_full, 180), (stuck.queued(), e2e.read_log(log)[-3000:]))
        full_at = time.time()

        # Then `stats` would fill at SAMPLES_PER_SECOND if the sender
        # managed one record per WRITE_TIMEOUT, then the query events behind
        # family metrics at the request rate. Keep the traffic going for
        # longer than both together, with a margin.
        rate = max(traffic.requests / (full_at - started), 1.0)
        fill = STATS_CAPACITY / (SAMPLES_PER_SECOND - 1.0 / WRITE_TIMEOUT) + \
            QUERY_EVENT_CAPACITY / rate
        hold = fill + 20
        print("\nsocket full after %.0f s (%d bytes queued); %.0f requests/s; holding %.0f s" %
              (full_at - started, stuck.queued(), rate, hold), file=sys.stderr)
        _, connections = self.keep_capturing(log, traffic, hold)
        self.assertIsNone(agent.poll())

        # What could not be written is logged (at most once a minute, so a
        # few times at most in this run) ...
        errors = re.findall(r"error sending gob .* to aggregator", e2e.read_log(log))
        self.assertGreaterEqual(len(errors), 1)
        self.assertLessEqual(len(errors), int((time.time() - started) / 60) + 1, errors)

        stuck.close()
        self.start_agglisten(env)
        self.assert_accounted(env, connections)
        # ... and counted: the aggregator learns how many records it missed.
        self.assertTrue(e2e.wait_for(
            lambda: env.last_values().get("agents.tw_es_query.aggregator.records_dropped.tput",
                                          0) > 0, 30), env.last_values())
        agent.send_signal(signal.SIGTERM)
        self.assertEqual(agent.wait(20), 0)

    def test_udp_aggregator_that_never_reads(self):
        # A UDP send never waits: once the receive buffer is full the kernel
        # drops. Nothing behind the sender can fill, so capture goes on for
        # as long as the traffic lasts; hold a while past the first drop.
        env = e2e.Env(unix=False)
        self.addCleanup(env.close)
        stuck = self.replace_listener(env, StuckUdpAggregator)
        agent, log, traffic = self.start(env)
        self.assertTrue(e2e.wait_for(stuck.full, 180), e2e.read_log(log)[-3000:])
        _, connections = self.keep_capturing(log, traffic, 20)
        self.assertIsNone(agent.poll())
        stuck.close()
        self.start_agglisten(env)
        self.assert_accounted(env, connections)
        agent.send_signal(signal.SIGTERM)
        self.assertEqual(agent.wait(20), 0)


if __name__ == "__main__":
    e2e.BUILD = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
