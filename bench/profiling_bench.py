#!/usr/bin/env python3
"""What the profiling hook costs the agent when the `profiling` option is unset.

The agent links gperftools for the hook: its CPU profiler and tcmalloc (the
allocator that takes heap profiles). With the option unset no profiler runs,
so the only possible cost is the library code itself, above all the other
allocator. This benchmark runs, alternately in one run, the agent
(tw-es-query) and the same agent built without the hook and gperftools
(bench/tw-es-query-noprof), both in capture-file mode (dry run) over one
synthetic capture, and prints the medians of their CPU and wall times, the
ratio of each round's pair, and their peak memory. For scale it also runs
the agent with `--profiling cpu/1s`.

Usage: bench/profiling_bench.py BUILD_DIR [frames] [rounds]
(BUILD_DIR: a release build, e.g. build-release)
"""
import os
import shutil
import statistics
import sys
import tempfile

from benchlib import agent_args, run, write_synthetic_capture


def main():
    build = os.path.abspath(sys.argv[1])
    frames = int(sys.argv[2]) if len(sys.argv) > 2 else 2000000
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    base = "/dev/shm" if os.path.isdir("/dev/shm") else None
    d = tempfile.mkdtemp(prefix="profiling_bench", dir=base)
    try:
        pcap = os.path.join(d, "traffic.pcap")
        write_synthetic_capture(build, pcap, frames)
        args = agent_args(pcap, d)
        variants = [
            ("no profiler linked", [os.path.join(build, "bench", "tw-es-query-noprof")] + args),
            ("agent, unset", [os.path.join(build, "tw-es-query")] + args),
            ("agent, cpu/1s", [os.path.join(build, "tw-es-query")] + args +
             ["--profiling", "cpu/1s"]),
        ]
        run(variants[0][1])  # warm the page cache
        results = {name: [] for name, _ in variants}
        for i in range(rounds):
            # A different variant goes first each round: the order must not
            # favour one (page cache, CPU frequency, other tenants).
            for name, cmd in variants[i % len(variants):] + variants[:i % len(variants)]:
                results[name].append(run(cmd))
        print("frames: %d, rounds: %d (medians; the agents wait 1 s after the file)"
              % (frames, rounds))
        base_name = variants[0][0]
        for name, _ in variants:
            r = results[name]
            cpu = statistics.median(x[1] for x in r)
            wall = statistics.median(x[0] for x in r)
            rss = statistics.median(x[2] for x in r) / 1024.0
            # Each round's pair, so that a busy spell of the machine weighs on both.
            ratios = [a[1] / b[1] for a, b in zip(r, results[base_name])]
            print("%-20s cpu %.3fs  wall %.3fs  peak RSS %.1f MB  cpu ratio to baseline %.3f"
                  % (name + ":", cpu, wall, rss, statistics.median(ratios)))
    finally:
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
