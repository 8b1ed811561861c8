#!/usr/bin/env python3
"""Fixed start-up cost of a capture-file run: the whole agent over an empty
capture (a file header and no packets), against the bare libpcap loop over
the same file (sniffer_bench's "--memory bare" mode: a process that opens
the file, compiles the filter and reads nothing).

Each agent run is paired with a bare-loop run just before it; the figures
are the CPU time (user + system, from wait4) as medians over the rounds with
the middle half (25th to 75th percentile). The goal is at most 10 ms of CPU
for the agent run.

Usage: bench/startup_bench.py BUILD_DIR [rounds]
(BUILD_DIR: a release build, e.g. build-release)
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile


def cpu_of(cmd):
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    _, status, ru = os.wait4(p.pid, 0)
    err = p.stderr.read()
    p.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("failed: %s\n%s" % (" ".join(cmd), err[-2000:]))
    return ru.ru_utime + ru.ru_stime


def quantile(xs, q):
    xs = sorted(xs)
    at = q * (len(xs) - 1)
    lo = int(at)
    hi = min(lo + 1, len(xs) - 1)
    return xs[lo] + (xs[hi] - xs[lo]) * (at - lo)


def fig(xs):
    return "%.1f ms (middle half %.1f-%.1f)" % tuple(
        1000 * quantile(xs, q) for q in (0.5, 0.25, 0.75))


def main():
    build = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 21
    d = tempfile.mkdtemp(prefix="startup_bench")
    try:
        pcap = os.path.join(d, "empty.pcap")
        with open(pcap, "wb") as f:  # pcap file header: Ethernet, snap length 65535
            f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        bare = [os.path.join(build, "bench", "sniffer_bench"), "--memory", "bare", pcap]
        agent = [os.path.join(build, "tw-es-query"), "--dump-file", pcap,
                 "--binding", "10.0.0.5:9200", "--dry-run", "--fetch-config=false",
                 "--api-token", "bench", "--api-uri", "http://127.0.0.1:9/api",
                 "--host-id", "1", "--lock-dir", os.path.join(d, "lock"),
                 "--log-type", "stderr", "--log-level", "3"]
        cpu_of(agent)  # page cache
        bares, agents = [], []
        for _ in range(rounds):
            bares.append(cpu_of(bare))
            agents.append(cpu_of(agent))
        print("empty capture, %d rounds, CPU per run (user + system), medians:" % rounds)
        print("  bare libpcap process: %s" % fig(bares))
        print("  agent:                %s" % fig(agents))
        print("  agent less bare:      %s" % fig([a - b for a, b in zip(agents, bares)]))
        m = quantile(agents, 0.5)
        print("goal: agent <= 10 ms -> %s (%.1f ms)" % ("met" if m <= 0.010 else "NOT met", m * 1000))
    finally:
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
