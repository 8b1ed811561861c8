#!/usr/bin/env python3
"""Peak memory of the agent with many connections each in the middle of a
large request body.

Writes a capture in which N clients (default 8,000) each open a connection to
the server, send the head of a bulk request announcing a 10 MB body and then
K segments of it (default 40, about 58 KB), and never finish: at the end of
the file every connection holds a partial large body. Runs the whole agent
over it (capture-file mode, dry run) with query decoding on and off, in
paired rounds, and prints the peak resident memory of each (medians) and the
decoder's bound on what it keeps.

Usage: bench/es_memory_bench.py BUILD_DIR [connections] [segments] [rounds]
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

MSS = 1448


def frame(src, sport, dst, dport, seq, ack, flags, payload=b""):
    tcp = struct.pack(">HHIIBBHHH", sport, dport, seq & 0xffffffff, ack & 0xffffffff, 5 << 4,
                      flags, 502, 0, 0)
    ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp) + len(payload), 0, 0x4000, 64, 6, 0,
                     bytes(src), bytes(dst))
    eth = b"\x02\x00\x00\x00\x00\x02\x02\x00\x00\x00\x00\x01\x08\x00"
    return eth + ip + tcp + payload


def write_capture(path, conns, segs):
    server = (10, 0, 0, 5)
    body = (b'{"index":{"_index":"logs-2026.12.15"}}\n{"message":"a log line of some length",'
            b'"level":"info","@timestamp":"2026-12-15T12:00:00Z"}\n') * 200
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
        t = 1765800000 * 1000000

        def put(fr):
            nonlocal t
            t += 3
            f.write(struct.pack("<IIII", t // 1000000, t % 1000000, len(fr), len(fr)) + fr)
        for n in range(conns):
            client = (10, 1 + (n >> 16) % 250, (n >> 8) & 0xff, 1 + n % 250)
            port = 1024 + n % 60000
            cs, ss = 1000 + n * 7, 5000 + n * 11
            put(frame(client, port, server, 9200, cs, 0, 0x02))
            put(frame(server, 9200, client, port, ss, cs + 1, 0x12))
            cs += 1
            ss += 1
            put(frame(client, port, server, 9200, cs, ss, 0x10))
            head = (b"POST /_bulk HTTP/1.1\r\nHost: es:9200\r\nContent-Type: application/x-ndjson"
                    b"\r\nContent-Length: 10000000\r\n\r\n")
            put(frame(client, port, server, 9200, cs, ss, 0x18, head))
            cs += len(head)
            for k in range(segs):
                off = (k * MSS) % (len(body) - MSS)
                put(frame(client, port, server, 9200, cs, ss, 0x10, body[off:off + MSS]))
                cs += MSS


def run(cmd):
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    _, status, ru = os.wait4(p.pid, 0)
    err = p.stderr.read()
    p.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("failed: %s\n%s" % (" ".join(cmd), err[-2000:]))
    return ru.ru_maxrss / 1024.0, ru.ru_utime + ru.ru_stime


def main():
    build = os.path.abspath(sys.argv[1])
    conns = int(sys.argv[2]) if len(sys.argv) > 2 else 8000
    segs = int(sys.argv[3]) if len(sys.argv) > 3 else 40
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 3
    base = "/dev/shm" if os.path.isdir("/dev/shm") else None
    d = tempfile.mkdtemp(prefix="es_memory_bench", dir=base)
    try:
        pcap = os.path.join(d, "partial.pcap")
        write_capture(pcap, conns, segs)
        cmd = [os.path.join(build, "tw-es-query"), "--dump-file", pcap,
               "--binding", "10.0.0.5:9200", "--dry-run", "--fetch-config=false",
               "--api-token", "bench", "--api-uri", "http://127.0.0.1:9/api",
               "--host-id", "1", "--lock-dir", os.path.join(d, "lock"),
               "--log-type", "stderr", "--log-level", "3", "--max-conn", str(conns + 100)]
        on, off = [], []
        for _ in range(rounds):
            on.append(run(cmd))
            off.append(run(cmd + ["--es-decode-queries=false"]))

        def med(xs):
            xs = sorted(xs)
            return xs[len(xs) // 2]
        print("%d connections, each holding %d segments (%d KB) of a 10 MB request body; "
              "capture %.1f MB, %d rounds (medians)"
              % (conns, segs, segs * MSS // 1024, os.path.getsize(pcap) / 1e6, rounds))
        print("peak RSS, decoding queries:        %.1f MB  (cpu %.2fs)"
              % (med(r[0] for r in on), med(r[1] for r in on)))
        print("peak RSS, es-decode-queries=false: %.1f MB  (cpu %.2fs)"
              % (med(r[0] for r in off), med(r[1] for r in off)))
        print("difference: %.1f MB; the decoders keep at most 24 MiB of bodies in all, plus "
              "per connection its heads and bookkeeping" % (med(r[0] for r in on) -
                                                            med(r[0] for r in off)))
    finally:
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
