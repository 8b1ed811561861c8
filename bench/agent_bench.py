#!/usr/bin/env python3
"""The whole agent over a large synthetic capture against a bare libpcap loop.

Writes a capture of Elasticsearch traffic (>= 2 million frames, 20,000
connections, about 500 open at once) with capgen, then alternates, in one
run, the bare libpcap loop with the agent's capture filter (sniffer_bench's
"--memory bare" mode) and the complete agent (tw-es-query in capture-file
mode, dry run, so that no peer is needed). Prints the CPU and wall times of
both, their ratio, and the agent's peak resident memory.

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
        run(bare_cmd)  # warm the page cache
        bare, agent = [], []
        for _ in range(rounds):
            bare.append(run(bare_cmd))
            agent.append(run(agent_cmd))
        b_cpu = min(r[1] for r in bare)
        a_cpu = min(r[1] for r in agent)
        b_wall = min(r[0] for r in bare)
        # The agent waits one second after the end of the file before it shuts
        # down (so that the last per-second samples go out): not capture work.
        a_wall = min(r[0] for r in agent) - 1.0
        rss = max(r[2] for r in agent)
        print("frames: %d, rounds: %d (best of each)" % (frames, rounds))
        print("bare libpcap loop: cpu %.3fs  wall %.3fs  %.0f packets/s"
              % (b_cpu, b_wall, frames / b_wall))
        print("whole agent:       cpu %.3fs  wall %.3fs  %.0f packets/s (wall less the 1 s wait)"
              % (a_cpu, a_wall, frames / a_wall))
        print("ratio agent/bare:  cpu %.2f  wall %.2f" % (a_cpu / b_cpu, a_wall / b_wall))
        print("agent peak RSS: %.1f MB" % (rss / 1024.0))
    finally:
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
