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
each agent run paired with a bare-loop run just before it and one of the
bare loop reading the file the agent's way just after it ("bare-buffered":
the agent reads files through a larger stdio buffer than libpcap's own and
an unlocked stream; this ratio is the one that measures the agent's own
work). Prints the CPU and wall times and the per-pair ratios to the bare
loops as medians with the middle half, and the peak memory.

With --baseline, another agent binary (an older build) runs in every round
too, each of its runs paired with a bare-loop run just before it, and the
new agent's per-round ratio to it is printed. --tracking-only leaves out the
decoding runs.

Usage: bench/agent_bench.py BUILD_DIR [frames] [rounds] [--baseline AGENT_BINARY]
                            [--tracking-only]
(BUILD_DIR: a release build, e.g. build-release)
"""
import argparse
import os
import shutil
import sys
import tempfile

from benchlib import agent_args, quantile, run_split, write_synthetic_capture

# capgen body scales: its usual sizes, and six times them (~60 k exchanges).
SHAPES = ((1.0, "usual bodies"), (6.0, "bodies x6"))
OFF = ["--es-decode-queries=false"]


def fig(xs, fmt):
    xs = list(xs)
    return (fmt + " (middle half " + fmt + "-" + fmt + ")") % (
        quantile(xs, 0.5), quantile(xs, 0.25), quantile(xs, 0.75))


def cpu(r):
    return r[1] + r[2]


def measure(build, d, a, scale, name):
    pcap = os.path.join(d, "traffic.pcap")
    exchanges = write_synthetic_capture(build, pcap, a.frames, scale)
    bare_cmd = [os.path.join(build, "bench", "sniffer_bench"), "--memory", "bare", pcap]
    # The agent reads a capture file through a larger stdio buffer than
    # libpcap's own (and an unlocked stream); the same loop reading that way
    # keeps the ratio a measure of the agent's own work.
    buffered_cmd = bare_cmd[:2] + ["bare-buffered", pcap]
    args = agent_args(pcap, d)
    agents = [("agent", os.path.join(build, "tw-es-query"))]
    if a.baseline:
        agents.append(("baseline", os.path.abspath(a.baseline)))
    variants = []  # (label, command, agent name, decoding)
    for decoding in ((False,) if a.tracking_only else (True, False)):
        for who, binary in agents:
            label = who + (", decoding queries" if decoding else ", es-decode-queries=false")
            variants.append((label, [binary] + args + ([] if decoding else OFF), who, decoding))
    run_split(bare_cmd)  # warm the page cache
    # The host is shared: each agent run is paired with a bare-loop run just
    # before it, and the figures are medians over the rounds with the middle
    # half (25th to 75th percentile) as the spread, so that a neighbour's
    # burst moves one pair, not the verdict.
    rows = []  # per round, per variant: (bare run, agent run, buffered bare run)
    for _ in range(a.rounds):
        rows.append([(run_split(bare_cmd), run_split(cmd), run_split(buffered_cmd))
                     for _, cmd, _, _ in variants])
    os.remove(pcap)

    # The agent waits one second after the end of the file before it shuts
    # down (so that the last per-second samples go out): not capture work,
    # taken off its wall time.
    bares = [p[0] for r in rows for p in r]
    buffered = [p[2] for r in rows for p in r]
    print("%s: %d frames, %d exchanges, rounds: %d; medians of paired runs, each agent run"
          " against the bare loop just before it" % (name, a.frames, exchanges, a.rounds))
    print("bare libpcap loop:    cpu %s  wall %s" % (fig((cpu(b) for b in bares), "%.3fs"),
                                                   fig((b[0] for b in bares), "%.3fs")))
    print("  user %s  sys %s" % (fig((b[1] for b in bares), "%.3fs"),
                                 fig((b[2] for b in bares), "%.3fs")))
    print("bare loop reading the agent's way: cpu %s" % fig((cpu(b) for b in buffered), "%.3fs"))
    for i, (label, _, who, decoding) in enumerate(variants):
        pairs = [r[i][:2] for r in rows]
        print("%s:" % label)
        print("  cpu   %s  (user %s, sys %s)" % (fig((cpu(x) for _, x in pairs), "%.3fs"),
                                                 fig((x[1] for _, x in pairs), "%.3fs"),
                                                 fig((x[2] for _, x in pairs), "%.3fs")))
        print("  wall  %s less the 1 s wait, %.0f packets/s"
              % (fig((x[0] - 1.0 for _, x in pairs), "%.3fs"),
                 a.frames / max(1e-9, quantile([x[0] - 1.0 for _, x in pairs], 0.5))))
        print("  ratio to bare: cpu %s  wall %s" % (
            fig((cpu(x) / cpu(b) for b, x in pairs), "%.2f"),
            fig(((x[0] - 1.0) / b[0] for b, x in pairs), "%.2f")))
        print("  ratio to the bare loop reading the agent's way: cpu %s" % fig(
            (cpu(r[i][1]) / cpu(r[i][2]) for r in rows), "%.2f"))
        print("  peak RSS %.1f MB (largest)" % (max(x[3] for _, x in pairs) / 1024.0))
        if who == "baseline":
            # The same round's new-agent run of the same mode.
            j = next(k for k, v in enumerate(variants) if v[2] == "agent" and v[3] == decoding)
            print("  agent / baseline, same round: cpu %s" % fig(
                (cpu(r[j][1]) / cpu(r[i][1]) for r in rows), "%.3f"))
    sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("frames", nargs="?", type=int, default=2000000)
    ap.add_argument("rounds", nargs="?", type=int, default=9)
    ap.add_argument("--baseline", help="another agent binary, run in every round")
    ap.add_argument("--tracking-only", action="store_true",
                    help="only the runs with es-decode-queries=false")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    base = "/dev/shm" if os.path.isdir("/dev/shm") else None
    d = tempfile.mkdtemp(prefix="agent_bench", dir=base)
    try:
        for scale, name in SHAPES:
            measure(build, d, a, scale, name)
    finally:
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
