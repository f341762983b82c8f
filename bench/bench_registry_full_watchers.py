"""A registry's well-behaved member while other connections ask, back to
back, for the full delta of a big pool (watch beats without a seen
revision), beside the same member's beats with nobody asking, in the same
run.

A serve_registry child (lease 5 s) holds the pool "big": 800 members whose
states are 5,000 empty maps each (15 KB of JSON, within the state limit), so
the pool's full delta is far over the delta cache's 2 MiB bound. A refiller
renews every member every 1.5 s (each renewal round must end within the lease).
The good member beats its own pool once
every 50 ms; printed: its beat round trip (p50 and max), first alone, then
with 4 connections asking for the full delta back to back, the ratio of the
two, the registry's resident memory and the longest renewal round.

When that full delta was rebuilt for every beat that asked (a copy of the
whole pool under the registry's lock each time), the good member's beats
took up to 4 s and the pool's members lost their 5 s leases; the registry
now builds it once per change of the pool. What is left is each
connection encoding its own reply of the delta: on this project's 8-vCPU
machine the crowded p50 was still 30 to 270 ms and the max under 1 s, the
renewal rounds under 1 s.

Usage: PYTHONPATH=python /usr/bin/python3 bench/bench_registry_full_watchers.py [members, default 800]
"""
import os
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time

import msgpack


def exactly(sock, n):
    """n bytes from `sock` (a socket with a timeout may return fewer per call)."""
    out = bytearray()
    while len(out) < n:
        chunk = sock.recv(min(n - len(out), 1 << 20))
        if not chunk:
            raise ConnectionError("the registry closed the connection")
        out += chunk
    return bytes(out)

MAPS = 5000
ASKERS = 4
SECONDS = 6


def beat(pool, member_id, **fields):
    b = {"pool": pool, "slot": None, "id": member_id, "incarnation": 1, "policy": "fifo", "size": None, "url": None,
         "state": None, "ready": True, "leaving": False, "exclusive": False, "methods": [], "watch": [], "seen": {},
         "hold_ms": 0}
    b.update(fields)
    return b


class Peer:
    def __init__(self, address):
        self.sock = socket.create_connection(address, timeout=60)
        self.next_id = 1

    def ask(self, payload):
        doc = msgpack.packb({"request_id": self.next_id, "operation": "beat", "payload": payload}, use_bin_type=True)
        self.next_id += 1
        self.sock.sendall(struct.pack(">I", len(doc)) + doc)
        body = exactly(self.sock, struct.unpack(">I", exactly(self.sock, 4))[0])
        return msgpack.unpackb(body, raw=False, strict_map_key=False)


def resident_mb(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) // 1024
    return 0


def good_beats(address, stop_at):
    good = Peer(address)
    times = []
    while time.monotonic() < stop_at:
        t0 = time.monotonic()
        assert good.ask(beat("small", 1))["payload"]["accepted"]
        times.append(time.monotonic() - t0)
        time.sleep(0.05)
    return times


def main():
    members = int(sys.argv[1]) if len(sys.argv) > 1 else 800
    registry = subprocess.Popen([sys.executable, "-c", "import corvane._corvane as c; c.serve_registry('127.0.0.1:0', 5000)"],
                                stdout=subprocess.PIPE, env=dict(os.environ))
    try:
        host, port = registry.stdout.readline().decode().strip().rsplit(":", 1)
        address = (host, int(port))
        state = [{}] * MAPS
        filler = Peer(address)
        rounds = []  # how long each renewal of every member took

        def fill():
            t0 = time.monotonic()
            for k in range(members):
                assert filler.ask(beat("big", k + 1, state=state))["payload"]["accepted"]
            rounds.append(time.monotonic() - t0)

        fill()
        stop = threading.Event()

        def refill():
            try:
                while not stop.wait(1.5):
                    fill()
            except (OSError, AssertionError):  # the registry is gone: the run is over
                pass

        threading.Thread(target=refill, daemon=True).start()
        alone = good_beats(address, time.monotonic() + SECONDS)

        def ask_full(k):
            asker = Peer(address)
            while not stop.is_set():
                asker.ask(beat("w", 100000 + k, watch=["big"]))

        askers = [threading.Thread(target=ask_full, args=(k,), daemon=True) for k in range(ASKERS)]
        for t in askers:
            t.start()
        crowded = good_beats(address, time.monotonic() + SECONDS)
        memory = resident_mb(registry.pid)
        stop.set()
        for t in askers:
            t.join()

        p50_alone, p50_crowded = statistics.median(alone), statistics.median(crowded)
        print(f"registry, pool of {members} members with {MAPS}-map states, {ASKERS} connections asking for its "
              f"full delta back to back")
        print(f"good member's beat, alone:   p50 {p50_alone * 1e3:8.2f} ms  max {max(alone) * 1e3:8.2f} ms")
        print(f"good member's beat, crowded: p50 {p50_crowded * 1e3:8.2f} ms  max {max(crowded) * 1e3:8.2f} ms  "
              f"(p50 {p50_crowded / p50_alone:.1f}x alone)")
        print(f"registry resident memory {memory} MB; longest renewal round "
              f"{max(rounds):.2f} s (members whose round passes the 5 s lease expire)")
    finally:
        registry.kill()
        registry.wait()


if __name__ == "__main__":
    main()
