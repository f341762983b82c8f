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
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from raw_registry_peer import Registry, beat_fields, frame, memory_mb, read  # noqa: E402


MAPS = 5000
ASKERS = 4
SECONDS = 6


class Peer:
    def __init__(self, address):
        self.sock = socket.create_connection(address, timeout=60)
        self.next_id = 1

    def ask(self, payload):
        self.sock.sendall(frame(self.next_id, payload))
        self.next_id += 1
        return read(self.sock)


def good_beats(address, stop_at):
    good = Peer(address)
    times = []
    while time.monotonic() < stop_at:
        t0 = time.monotonic()
        assert good.ask(beat_fields("small", 1))["payload"]["accepted"]
        times.append(time.monotonic() - t0)
        time.sleep(0.05)
    return times


def main():
    members = int(sys.argv[1]) if len(sys.argv) > 1 else 800
    registry = Registry(5000)
    try:
        address = registry.address
        state = [{}] * MAPS
        filler = Peer(address)
        rounds = []  # how long each renewal of every member took

        def fill():
            t0 = time.monotonic()
            for k in range(members):
                assert filler.ask(beat_fields("big", k + 1, state=state))["payload"]["accepted"]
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
                asker.ask(beat_fields("w", 100000 + k, watch=["big"]))

        askers = [threading.Thread(target=ask_full, args=(k,), daemon=True) for k in range(ASKERS)]
        for t in askers:
            t.start()
        crowded = good_beats(address, time.monotonic() + SECONDS)
        memory, _ = memory_mb(registry.proc.pid)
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
        registry.close()


if __name__ == "__main__":
    main()
