#!/usr/bin/env python3
"""The whole agent over a large synthetic capture against a bare libpcap loop.

Writes a capture of Elasticsearch traffic (>= 2 million frames, 20,000
connections, about 500 open at once) with capgen, then alternates, in one
run, the bare libpcap loop with the agent's capture filter (sniffer_bench's
"--memory bare" mode), the complete agent (tw-es-query in capture-file mode,
dry run, so that no peer is needed) decoding every HTTP exchange into a
query event, and the agent with es-decode-queries=false. Prints the CPU and
wall times (medians), the ratios to the bare loop and the peak memory.

Usage: bench/agent_bench.py BUILD_DIR [frames] [rounds]
(BUILD_DIR: a release build, e.g. build-release)
"""
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time


def run(cmd):
    """Runs cmd; returns (wall seconds, cpu seconds, peak RSS in kB)."""
    t0 = time.monotonic()
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    _, status, ru = os.wait4(p.pid, 0)
    wall = time.monotonic() - t0
    err = p.stderr.read()
    p.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("failed: %s\n%s" % (" ".join(cmd), err[-2000:]))
    return wall, ru.ru_utime + ru.ru_stime, ru.ru_maxrss


def main():
    build = os.path.abspath(sys.argv[1])
    frames = int(sys.argv[2]) if len(sys.argv) > 2 else 2000000
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    base = "/dev/shm" if os.path.isdir("/dev/shm") else None
    d = tempfile.mkdtemp(prefix="agent_bench", dir=base)
    try:
        pcap = os.path.join(d, "traffic.pcap")
        subprocess.run([os.path.join(build, "tools", "capgen", "capgen"), "synth", "--out", pcap,
                        "--packets", str(frames), "--connections", "20000", "--concurrent", "500"],
                       check=True, stderr=sys.stderr)
        bare_cmd = [os.path.join(build, "bench", "sniffer_bench"), "--memory", "bare", pcap]
        agent_cmd = [os.path.join(build, "tw-es-query"), "--dump-file", pcap,
                     "--binding", "10.0.0.5:9200", "--dry-run", "--fetch-config=false",
                     "--api-token", "bench", "--api-uri", "http://127.0.0.1:9/api",
                     "--host-id", "1", "--lock-dir", os.path.join(d, "lock"),
                     "--log-type", "stderr", "--log-level", "3"]
        off_cmd = agent_cmd + ["--es-decode-queries=false"]
        run(bare_cmd)  # warm the page cache
        rows = []  # per round: bare, agent decoding queries, agent without decoding
        for _ in range(rounds):
            rows.append((run(bare_cmd), run(agent_cmd), run(off_cmd)))

        def med(xs):
            xs = sorted(xs)
            return xs[len(xs) // 2]
        # The agent waits one second after the end of the file before it shuts
        # down (so that the last per-second samples go out): not capture work.
        b_cpu = med(r[0][1] for r in rows)
        b_wall = med(r[0][0] for r in rows)
        print("frames: %d, rounds: %d (medians; ratios are medians of per-round ratios)"
              % (frames, rounds))
        print("bare libpcap loop:        cpu %.3fs  wall %.3fs  %.0f packets/s"
              % (b_cpu, b_wall, frames / b_wall))
        for i, name in ((1, "agent, decoding queries"), (2, "agent, es-decode-queries=false")):
            cpu = med(r[i][1] for r in rows)
            wall = med(r[i][0] for r in rows) - 1.0
            print("%-25s cpu %.3fs  wall %.3fs  %.0f packets/s (wall less the 1 s wait)"
                  % (name + ":", cpu, wall, frames / wall))
            print("  ratio to bare:          cpu %.2f  wall %.2f   peak RSS %.1f MB"
                  % (med(r[i][1] / r[0][1] for r in rows),
                     med((r[i][0] - 1.0) / r[0][0] for r in rows),
                     max(r[i][2] for r in rows) / 1024.0))
    finally:
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
