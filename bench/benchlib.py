"""What the whole-agent benchmarks share: running a process for its times,
the synthetic capture they read, the agent's dry-run arguments and the
quantiles their figures are."""
import os
import re
import subprocess
import sys
import time


def run(cmd):
    """Runs cmd; returns (wall seconds, cpu seconds, peak RSS in kB)."""
    wall, user, system, rss = run_split(cmd)
    return wall, user + system, rss


def run_split(cmd):
    """Runs cmd; returns (wall seconds, user cpu seconds, system cpu seconds,
    peak RSS in kB)."""
    t0 = time.monotonic()
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    _, status, ru = os.wait4(p.pid, 0)
    wall = time.monotonic() - t0
    err = p.stderr.read()
    p.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("failed: %s\n%s" % (" ".join(cmd), err[-2000:]))
    return wall, ru.ru_utime, ru.ru_stime, ru.ru_maxrss


def write_synthetic_capture(build, pcap, frames, body_scale=1.0):
    """Elasticsearch traffic: `frames` frames, 20,000 connections, about 500
    open at once, server 10.0.0.5:9200, bodies body_scale times capgen's
    usual sizes. Returns the number of request/response exchanges."""
    out = subprocess.run([os.path.join(build, "tools", "capgen", "capgen"), "synth", "--out",
                          pcap, "--packets", str(frames), "--connections", "20000",
                          "--concurrent", "500", "--body-scale", str(body_scale)],
                         check=True, stderr=sys.stderr, stdout=subprocess.PIPE, text=True).stdout
    sys.stdout.write(out)
    m = re.search(r"(\d+) exchanges", out)
    return int(m.group(1)) if m else 0


def agent_args(pcap, workdir):
    """The agent over pcap in capture-file mode, dry run: no peer needed."""
    return ["--dump-file", pcap, "--binding", "10.0.0.5:9200", "--dry-run",
            "--fetch-config=false", "--api-token", "bench", "--api-uri",
            "http://127.0.0.1:9/api", "--host-id", "1", "--lock-dir",
            os.path.join(workdir, "lock"), "--log-type", "stderr", "--log-level", "3"]


def quantile(xs, q):
    """The q-quantile of xs, interpolated between neighbours."""
    xs = sorted(xs)
    at = q * (len(xs) - 1)
    lo = int(at)
    hi = min(lo + 1, len(xs) - 1)
    return xs[lo] + (xs[hi] - xs[lo]) * (at - lo)
