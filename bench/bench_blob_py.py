"""Handing a payload to another Python process: corvane's BlobRef against
multiprocessing.shared_memory, the module a Python user would otherwise pick.

One round, corvane:  BlobRef.create(payload) and .descriptor() here; the
descriptor goes to the peer process over a pipe; the peer opens it with
BlobRef.from_descriptor, reads the whole payload (bytes(), one copy),
closes it and answers; then the creator closes its BlobRef.
One round, shared_memory:  SharedMemory(create=True, size=n) and a write of
the payload into it here; the name goes to the peer over the same pipe; the
peer attaches by name, reads the whole payload (bytes(), one copy), closes
it and answers; then the creator closes and unlinks it. (The peer takes its
attachment off the resource tracker's list, as it must in Python 3.11 so that
the tracker does not unlink the creator's segment when the peer exits.)

The peer is one long-lived interpreter, started once, so neither side pays
for a process start. Both sides use the same pipe, the same payload and the
same read. Rounds of the two alternate; each figure is the median. Columns:
the creator's own work (create + descriptor, or create + write), the peer's
own work (open + read, or attach + read) as the peer measures it, and the
whole round trip; the ratio is shared_memory's round trip over corvane's
(1.0 or more: corvane at least as fast). The table runs unpinned, then with
both processes pinned to the same two CPUs (as taskset -c would).

Run: PYTHONPATH=python /usr/bin/python3 bench/bench_blob_py.py [--quick]
"""
import os
import statistics
import subprocess
import sys
import time
from multiprocessing import shared_memory

from corvane._corvane import BlobRef

SIZES = [(1 << 20, 200), (32 << 20, 30)]

PEER = r"""
import os, sys, time
from multiprocessing import resource_tracker, shared_memory
from corvane._corvane import BlobRef

out = sys.stdout.buffer
for line in sys.stdin.buffer:
    kind, arg, size = line.split()
    size = int(size)
    t0 = time.perf_counter_ns()
    if kind == b"blob":
        b = BlobRef.from_descriptor(bytes.fromhex(arg.decode()))
        data = bytes(b)
        b.close()
    elif kind == b"shm":
        s = shared_memory.SharedMemory(name=arg.decode())
        resource_tracker.unregister(s._name, "shared_memory")
        data = bytes(s.buf[:size])
        s.close()
    elif kind == b"pin":
        os.sched_setaffinity(0, {int(c) for c in arg.decode().split(",") if c})
        data = b""
    t1 = time.perf_counter_ns()
    assert len(data) == size
    out.write(b"%d\n" % (t1 - t0))
    out.flush()
"""


class Peer:
    def __init__(self):
        env = dict(os.environ)
        self.proc = subprocess.Popen([sys.executable, "-c", PEER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     env=env)

    def ask(self, kind, arg, size):
        self.proc.stdin.write(b"%s %s %d\n" % (kind, arg, size))
        self.proc.stdin.flush()
        return int(self.proc.stdout.readline()) / 1000.0  # the peer's own microseconds

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def blob_round(peer, payload):
    t0 = time.perf_counter_ns()
    b = BlobRef.create(payload)
    d = b.descriptor()
    t1 = time.perf_counter_ns()
    peer_us = peer.ask(b"blob", d.hex().encode(), len(payload))
    b.close()
    t2 = time.perf_counter_ns()
    return (t1 - t0) / 1000.0, peer_us, (t2 - t0) / 1000.0


def shm_round(peer, payload):
    n = len(payload)
    t0 = time.perf_counter_ns()
    s = shared_memory.SharedMemory(create=True, size=n)
    s.buf[:n] = payload
    t1 = time.perf_counter_ns()
    peer_us = peer.ask(b"shm", s.name.encode(), n)
    s.close()
    s.unlink()
    t2 = time.perf_counter_ns()
    return (t1 - t0) / 1000.0, peer_us, (t2 - t0) / 1000.0


def medians(samples):
    return [statistics.median(col) for col in zip(*samples)]


def run(peer, label, quick):
    rows = []
    for size, rounds in SIZES:
        if quick:
            rounds = max(5, rounds // 10)
        payload = os.urandom(size)
        blob_round(peer, payload)  # warm-up
        shm_round(peer, payload)
        ours, theirs = [], []
        for _ in range(rounds):
            ours.append(blob_round(peer, payload))
            theirs.append(shm_round(peer, payload))
        o, t = medians(ours), medians(theirs)
        rows.append((size, label, o, t, t[2] / o[2]))
    return rows


def main():
    quick = "--quick" in sys.argv
    peer = Peer()
    try:
        rows = run(peer, "unpinned", quick)
        cpus = sorted(os.sched_getaffinity(0))[:2]
        pin = ",".join(map(str, cpus))
        os.sched_setaffinity(0, set(cpus))
        peer.ask(b"pin", pin.encode(), 0)
        rows += run(peer, f"cpus {pin}", quick)
    finally:
        peer.close()

    print("Python handoff to another process: corvane BlobRef vs multiprocessing.shared_memory "
          "(median microseconds; ratio = shared_memory round / corvane round)")
    head = (f"{'size':>7} {'pinning':>9} | {'ours: create+desc':>17} {'peer open+read':>14} {'round':>9} | "
            f"{'shm: create+write':>17} {'peer attach+read':>16} {'round':>9} | {'ratio':>6}")
    print(head)
    print("-" * len(head))
    for size, label, o, t, ratio in rows:
        print(f"{size >> 20:>4}MiB {label:>9} | {o[0]:>17.1f} {o[1]:>14.1f} {o[2]:>9.1f} | "
              f"{t[0]:>17.1f} {t[1]:>16.1f} {t[2]:>9.1f} | {ratio:>6.2f}")


if __name__ == "__main__":
    main()
