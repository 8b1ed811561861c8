#!/usr/bin/env python3
"""The whole agent over large synthetic captures against a bare libpcap loop.

Writes two captures of Elasticsearch traffic with capgen, both of >= 2
million frames over 20,000 connections (about 500 open at once): one with
capgen's usual body sizes (about 170,000 exchanges) and one whose bodies are
six times larger, the shape of "2 M frames, 60 k exchanges". For each, it
alternates, in one run, the bare libpcap loop with the agent's capture filter
(sniffer_bench's "--memory bare" mode), the complete agent (tw-es-query in
capture-file mode, dry run, so that no peer is needed) decoding every HTTP
exchange into a query event, and the agent with es-decode-queries=false,
each agent run paired with a bare-loop run just before it. Prints the CPU and
wall times and the per-pair ratios to the bare loop as medians with the
middle half, and the peak memory.

Usage: bench/agent_bench.py BUILD_DIR [frames] [rounds]
(BUILD_DIR: a release build, e.g. build-release)
"""
import os
import shutil
import sys
import tempfile

from benchlib import agent_args, quantile, run, write_synthetic_capture

# capgen body scales: its usual sizes, and six times them (~60 k exchanges).
SHAPES = ((1.0, "usual bodies"), (6.0, "bodies x6"))


def fig(xs, fmt):
    xs = list(xs)
    return (fmt + " (middle half " + fmt + "-" + fmt + ")") % (
        quantile(xs, 0.5), quantile(xs, 0.25), quantile(xs, 0.75))


def measure(build, d, frames, rounds, scale, name):
    pcap = os.path.join(d, "traffic.pcap")
    exchanges = write_synthetic_capture(build, pcap, frames, scale)
    bare_cmd = [os.path.join(build, "bench", "sniffer_bench"), "--memory", "bare", pcap]
    agent_cmd = [os.path.join(build, "tw-es-query")] + agent_args(pcap, d)
    off_cmd = agent_cmd + ["--es-decode-queries=false"]
    run(bare_cmd)  # warm the page cache
    # The host is shared: each agent run is paired with a bare-loop run just
    # before it, and the figures are medians over the rounds with the middle
    # half (25th to 75th percentile) as the spread, so that a neighbour's
    # burst moves one pair, not the verdict.
    rows = []  # per round: (bare, agent decoding), (bare, agent without decoding)
    for _ in range(rounds):
        rows.append(((run(bare_cmd), run(agent_cmd)), (run(bare_cmd), run(off_cmd))))
    os.remove(pcap)

    # The agent waits one second after the end of the file before it shuts
    # down (so that the last per-second samples go out): not capture work,
    # taken off its wall time.
    bares = [p[0] for r in rows for p in r]
    print("%s: %d frames, %d exchanges, rounds: %d; medians of paired runs, each agent run"
          " against the bare loop just before it" % (name, frames, exchanges, rounds))
    print("bare libpcap loop:    cpu %s  wall %s" % (fig((b[1] for b in bares), "%.3fs"),
                                                   fig((b[0] for b in bares), "%.3fs")))
    for i, label in ((0, "agent, decoding queries"), (1, "agent, es-decode-queries=false")):
        pairs = [r[i] for r in rows]
        print("%s:" % label)
        print("  cpu   %s" % fig((a[1] for _, a in pairs), "%.3fs"))
        print("  wall  %s less the 1 s wait, %.0f packets/s"
              % (fig((a[0] - 1.0 for _, a in pairs), "%.3fs"),
                 frames / max(1e-9, quantile([a[0] - 1.0 for _, a in pairs], 0.5))))
        print("  ratio to bare: cpu %s  wall %s" % (
            fig((a[1] / b[1] for b, a in pairs), "%.2f"),
            fig(((a[0] - 1.0) / b[0] for b, a in pairs), "%.2f")))
        print("  peak RSS %.1f MB (largest)" % (max(a[2] for _, a in pairs) / 1024.0))
    sys.stdout.flush()


def main():
    build = os.path.abspath(sys.argv[1])
    frames = int(sys.argv[2]) if len(sys.argv) > 2 else 2000000
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 9
    base = "/dev/shm" if os.path.isdir("/dev/shm") else None
    d = tempfile.mkdtemp(prefix="agent_bench", dir=base)
    try:
        for scale, name in SHAPES:
            measure(build, d, frames, rounds, scale, name)
    finally:
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
