#!/usr/bin/env python3
"""Fixed start-up cost of a capture-file run: the whole agent over an empty
capture (a file header and no packets), against the bare libpcap loop over
the same file (sniffer_bench's "--memory bare" mode: a process that opens
the file, compiles the filter and reads nothing).

Each agent run is paired with a bare-loop run just before it (and, with
--baseline, with a run of the baseline agent binary in the same round); the
figures are the CPU time (user + system, from wait4) as medians over the
rounds with the middle half (25th to 75th percentile). The goal is at most
10 ms of CPU for the agent run.

Usage: bench/startup_bench.py BUILD_DIR [rounds] [--baseline AGENT_BINARY]
(BUILD_DIR: a release build, e.g. build-release)
"""
import argparse
import os
import shutil
import struct
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402


def cpu_of(cmd):
    return benchlib.run(cmd)[1]


def fig(xs):
    return "%.1f ms (middle half %.1f-%.1f)" % tuple(
        1000 * benchlib.quantile(xs, q) for q in (0.5, 0.25, 0.75))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("rounds", nargs="?", type=int, default=21)
    ap.add_argument("--baseline", help="another agent binary, run in every round")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    d = tempfile.mkdtemp(prefix="startup_bench")
    try:
        pcap = os.path.join(d, "empty.pcap")
        with open(pcap, "wb") as f:  # pcap file header: Ethernet, snap length 65535
            f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        bare = [os.path.join(build, "bench", "sniffer_bench"), "--memory", "bare", pcap]
        args = benchlib.agent_args(pcap, d)
        agent = [os.path.join(build, "tw-es-query")] + args
        base = [os.path.abspath(a.baseline)] + args if a.baseline else None
        cpu_of(agent)  # page cache
        if base:
            cpu_of(base)
        bares, agents, bases = [], [], []
        for _ in range(a.rounds):
            bares.append(cpu_of(bare))
            if base:
                bases.append(cpu_of(base))
            agents.append(cpu_of(agent))
        print("empty capture, %d rounds, CPU per run (user + system), medians:" % a.rounds)
        print("  bare libpcap process: %s" % fig(bares))
        if base:
            print("  baseline agent:       %s" % fig(bases))
        print("  agent:                %s" % fig(agents))
        print("  agent less bare:      %s" % fig([x - b for x, b in zip(agents, bares)]))
        if base:
            print("  agent less baseline:  %s" % fig([x - b for x, b in zip(agents, bases)]))
        m = benchlib.quantile(agents, 0.5)
        print("goal: agent <= 10 ms -> %s (%.1f ms)" % ("met" if m <= 0.010 else "NOT met", m * 1000))
    finally:
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
