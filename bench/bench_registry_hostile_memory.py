"""What small requests from hostile peers make a registry hold: its
resident memory (and peak) before and after each attack, each against a
serve_registry child of its own, so a row's floor is the same process's
memory before the attack.

  refused state   30 connections each send one beat whose member state is
                  520,000 empty maps (a 520 KB frame; its decoded tree is
                  some 53 MB, and the state is refused for size), then
                  stay open, idle;
  held seen       40 connections each send a held beat (hold 25 s) whose
                  `seen` carries revisions of 80,000 pools it does not
                  watch (a 500 KB frame);
  reply limit     4 connections each send one beat watching 64 pools whose
                  full deltas add up past the 64 MiB reply limit (the
                  answer is a "response_too_large" error).

Measured on this project's 8-vCPU machine: the first row grows by about
450 MB whatever the number of connections (freed decodes the allocator
keeps), where a registry that kept each refused tree grew by some 53 MB per
connection (10 connections: 530 MB); the second by about 55 MB, where holds
that kept the whole `seen` map grew by about 6 MB each (40: 250 MB); the
third peaks some 450 MB higher, at most a limit's worth per beat, where
building each whole reply before refusing it peaked higher still.

Usage: PYTHONPATH=python /usr/bin/python3 bench/bench_registry_hostile_memory.py
"""
import os
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from raw_registry_peer import Registry, beat_fields, frame, memory_mb, read  # noqa: E402


def refused_state(registry, _):
    n = 520_000
    state = b"\xdd" + struct.pack(">I", n) + b"\x80" * n  # array 32 of n empty maps
    socks = []
    for k in range(30):
        s = registry.connect()
        s.sendall(frame(1, beat_fields("mem", k + 1), raw_state=state))
        assert read(s)["payload"]["accepted"] is False
        socks.append(s)
    return socks


def held_seen_setup(registry):
    s = registry.connect()
    s.sendall(frame(1, beat_fields("p", 1)))
    read(s)
    seen = {"p": 1}
    seen.update((format(k, "x"), 0) for k in range(80_000))
    return seen, s


def held_seen(registry, setup):
    seen, s = setup
    socks = []
    for k in range(40):
        c = registry.connect()
        c.sendall(frame(1, beat_fields("w", 10 + k, watch=["p"], seen=seen, hold_ms=25_000)))
        socks.append(c)
    time.sleep(2)  # every hold parked (a benchmark, not a test: a settled moment will do)
    return socks + [s]


def reply_limit_setup(registry):
    filler = registry.connect()
    state = "x" * 16_000
    for p in range(64):
        for i in range(70):
            filler.sendall(frame(i, beat_fields(f"pool{p}", i + 1, state=state)))
            assert read(filler)["payload"]["accepted"]
    return filler


def reply_limit(registry, filler):
    names = [f"pool{p}" for p in range(64)]
    answers = []

    def ask(k):
        s = registry.connect()
        s.sendall(frame(5, beat_fields("w", 1000 + k, watch=names)))
        answers.append(read(s)["payload"].get("code"))
        s.close()

    threads = [threading.Thread(target=ask, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert answers == ["response_too_large"] * 4, answers
    return [filler]


def main():
    print(f"{'attack':<16} {'before MB':>10} {'after MB':>9} {'grown MB':>9} {'peak grown MB':>14}")
    # Each floor is the registry after the attack's setup (a member, the
    # filled pools), so a row shows what the attack itself cost.
    for name, setup, attack, ttl in (("refused state", None, refused_state, 5000),
                                     ("held seen", held_seen_setup, held_seen, 60000),
                                     ("reply limit", reply_limit_setup, reply_limit, 60000)):
        registry = Registry(ttl)
        try:
            prepared = setup(registry) if setup else None
            before, before_peak = memory_mb(registry.proc.pid)
            held = attack(registry, prepared)
            after, peak = memory_mb(registry.proc.pid)
            print(f"{name:<16} {before:>10} {after:>9} {after - before:>9} {peak - before_peak:>14}")
            for s in held:
                s.close()
        finally:
            registry.close()


if __name__ == "__main__":
    main()
