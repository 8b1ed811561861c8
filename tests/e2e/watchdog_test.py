#!/usr/bin/env python3
"""The network watchdog of the real binary against real interface changes.

Creates a network namespace with a veth pair, runs the agent in it under a
small supervisor loop (restart whenever it exits, as systemd's
Restart=always does), and changes the interface while the agent runs: an
address added, an address removed, the interface renamed. Each change must
end the running agent with status 0 and the next one must capture with the
new bindings. The watchdog's minute is shortened to one second through
__TW_WATCHDOG_MINUTE, so the test waits seconds, not minutes.

Skips (with the reason) where network namespaces cannot be made.

Usage: watchdog_test.py BUILD_DIR [unittest args]
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BUILD = None
BINDING = "0.0.0.0:9200"


def ip(*args, ns=None, check=True):
    cmd = ["ip"] + (["netns", "exec", ns, "ip"] if ns else []) + list(args)
    return subprocess.run(cmd, capture_output=True, text=True, check=check)


def wait_for(pred, timeout):
    end = time.time() + timeout
    while time.time() < end:
        v = pred()
        if v:
            return v
        time.sleep(0.1)
    return pred()


class Supervisor:
    """Runs the agent again each time it exits, until stopped."""

    MAX_RUNS = 8  # a watchdog that exits in a loop must not run forever here

    def __init__(self, ns, workdir):
        self.ns = ns
        self.dir = workdir
        self.lock = threading.Lock()
        self.runs = []  # (log path, exit status or None)
        self.proc = None
        self.stopping = False
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def command(self):
        return ["ip", "netns", "exec", self.ns, os.path.join(BUILD, "tw-es-query"),
                "--binding", BINDING, "--dry-run", "--fetch-config=false",
                "--api-token", "t", "--api-uri", "http://127.0.0.1:9/api", "--host-id", "1",
                "--lock-dir", os.path.join(self.dir, "lock"), "--log-type", "stderr"]

    def loop(self):
        env = dict(os.environ)
        env.pop("__TW_SUPERVISOR", None)
        env["__TW_WATCHDOG_MINUTE"] = "1s"
        while True:
            with self.lock:
                if self.stopping or len(self.runs) >= self.MAX_RUNS:
                    return
                path = os.path.join(self.dir, "run%d.log" % len(self.runs))
                out = open(path, "w")
                self.proc = subprocess.Popen(self.command(), stdout=out, stderr=subprocess.STDOUT,
                                             env=env)
                self.runs.append([path, None])
                index = len(self.runs) - 1
            status = self.proc.wait()
            out.close()
            with self.lock:
                self.runs[index][1] = status

    def log(self, i):
        with self.lock:
            if i >= len(self.runs):
                return ""
            path = self.runs[i][0]
        with open(path) as f:
            return f.read()

    def status(self, i):
        with self.lock:
            return self.runs[i][1] if i < len(self.runs) else None

    def count(self):
        with self.lock:
            return len(self.runs)

    def stop(self):
        with self.lock:
            self.stopping = True
            p = self.proc
        if p and p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
        self.thread.join(20)


def capture_lines(text):
    return [l for l in text.splitlines() if "sniffer agent for device" in l]


class WatchdogNamespaceTest(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("network namespaces need root")
        self.ns = "twwd%d" % os.getpid()
        r = ip("netns", "add", self.ns, check=False)
        if r.returncode != 0:
            self.skipTest("cannot create a network namespace: " + r.stderr.strip())
        self.addCleanup(ip, "netns", "del", self.ns, check=False)
        r = ip("link", "add", "v0", "type", "veth", "peer", "name", "v1", ns=self.ns, check=False)
        if r.returncode != 0:
            self.skipTest("cannot create a veth pair in a namespace: " + r.stderr.strip())
        for dev in ("lo", "v0", "v1"):
            ip("link", "set", dev, "up", ns=self.ns)
        ip("addr", "add", "10.77.0.1/24", "dev", "v0", ns=self.ns)
        self.dir = tempfile.mkdtemp(prefix="wdns")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def wait_run(self, sup, i, want, absent=()):
        """Waits until run i has started capturing with the wanted bindings."""
        def ready():
            lines = capture_lines(sup.log(i))
            text = "\n".join(lines)
            # The last device's line is written just before its capture starts,
            # and the watchdog is already running by then.
            done = any("of %d:" % len(lines) in l and l.count(" of ") for l in lines[-1:])
            return done and all(w in text for w in want)
        self.assertTrue(wait_for(ready, 30), "run %d:\n%s" % (i, sup.log(i)[-3000:]))
        for a in absent:
            self.assertNotIn(a, "\n".join(capture_lines(sup.log(i))))

    def wait_restart(self, sup, i, by_watchdog=True):
        """Run i must end by itself with status 0 (with the watchdog's warning
        when it is the one that saw the change), and the next run start."""
        self.assertTrue(wait_for(lambda: sup.status(i) is not None, 30),
                        "run %d did not end:\n%s" % (i, sup.log(i)[-3000:]))
        self.assertEqual(sup.status(i), 0, sup.log(i)[-3000:])
        if by_watchdog:
            self.assertIn("Bindings ([]/%s/false) changed from {" % BINDING, sup.log(i))
        self.assertTrue(wait_for(lambda: sup.count() > i + 1, 30))

    def test_interface_changes_restart_the_agent(self):
        sup = Supervisor(self.ns, self.dir)
        self.addCleanup(sup.stop)

        self.wait_run(sup, 0, ["10.77.0.1:9200"])
        # Nothing changes: the agent keeps running over several checks.
        time.sleep(3)
        self.assertIsNone(sup.status(0), sup.log(0)[-3000:])

        # A new address widens the wildcard binding.
        ip("addr", "add", "10.78.0.2/24", "dev", "v0", ns=self.ns)
        self.wait_restart(sup, 0)
        self.assertIn("10.78.0.2:9200", sup.log(0).split("changed from {")[1])
        self.wait_run(sup, 1, ["10.77.0.1:9200", "10.78.0.2:9200"])

        # An address removed.
        ip("addr", "del", "10.77.0.1/24", "dev", "v0", ns=self.ns)
        self.wait_restart(sup, 1)
        self.wait_run(sup, 2, ["10.78.0.2:9200"], absent=["10.77.0.1:9200"])

        # The interface renamed (only a device that is down can be): capture
        # on it fails at once, which ends the agent as well.
        ip("link", "set", "v0", "down", ns=self.ns)
        ip("link", "set", "v0", "name", "w0", ns=self.ns)
        ip("link", "set", "w0", "up", ns=self.ns)
        self.wait_restart(sup, 2, by_watchdog=False)
        self.wait_run(sup, 3, ["w0(", "10.78.0.2:9200"])

        # The interface goes down: the next agent leaves it out (instead of
        # failing to open it and exiting in a loop) and keeps running...
        ip("link", "set", "w0", "down", ns=self.ns)
        self.wait_restart(sup, 3, by_watchdog=False)
        self.wait_run(sup, 4, ["lo("], absent=["w0(", "10.78.0.2:9200"])
        self.assertIn("iface w0 is down", sup.log(4))
        time.sleep(3)
        self.assertIsNone(sup.status(4), sup.log(4)[-3000:])
        # ...and only its watchdog can see it come back up.
        ip("link", "set", "w0", "up", ns=self.ns)
        self.wait_restart(sup, 4)
        self.wait_run(sup, 5, ["w0(", "10.78.0.2:9200"])

        sup.stop()
        self.assertEqual(sup.count(), 6)


if __name__ == "__main__":
    BUILD = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
