"""Peers that ask a registry for a large reply and never read it.

A registry (a child process, `serve_registry`) holds a pool of 400 members
with 15 KB of state each, so one full delta is about 6 MB. A burst of peers
each sends one beat watching that pool (about 150 bytes) and never reads:
the registry holds each peer's reply until its 5-second write deadline.
Printed: the registry's resident memory before the burst (the floor), at
the burst's peak, and two seconds after every peer has closed (the
sweeper's trim has run by then), each as a ratio to the floor. Two rounds,
so that memory kept by the first shows in the second.

Usage: bench_registry_reply_burst.py [peers, default 40]
"""
import os
import socket
import struct
import subprocess
import sys
import time

import msgpack

MEMBERS = 400
STATE_BYTES = 15000


def framed(message):
    body = msgpack.packb(message, use_bin_type=True)
    return struct.pack(">I", len(body)) + body


def beat_request(request_id, member, **fields):
    payload = {"pool": "w", "slot": None, "id": member, "incarnation": 1, "policy": "fifo", "size": None,
               "url": None, "state": None, "ready": True, "leaving": False, "exclusive": False, "methods": [],
               "watch": [], "seen": {}, "hold_ms": 0}
    payload.update(fields)
    return framed({"request_id": request_id, "operation": "beat", "payload": payload})


def read_frame(sock):
    length = struct.unpack(">I", sock.recv(4, socket.MSG_WAITALL))[0]
    return sock.recv(length, socket.MSG_WAITALL)


def resident_mb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS"):
                return int(line.split()[1]) / 1024
    return 0.0


def main():
    peers = int(sys.argv[1]) if len(sys.argv) > 1 else 40
    registry = subprocess.Popen(
        [sys.executable, "-c", "import corvane._corvane as c; c.serve_registry('127.0.0.1:0', 60000)"],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        host, port = registry.stdout.readline().decode().strip().rsplit(":", 1)
        address = (host, int(port))
        with socket.create_connection(address) as member:
            for k in range(MEMBERS):
                member.sendall(beat_request(k + 1, k, pool="big", state={"p": "x" * STATE_BYTES}))
                read_frame(member)
        with socket.create_connection(address) as probe:
            probe.sendall(beat_request(1, 1, watch=["big"]))
            full = len(read_frame(probe))
        floor = resident_mb(registry.pid)
        print(f"one full delta: {full / 1e6:.1f} MB; {peers} peers per burst")
        print(f"{'':28} {'registry RSS':>12} {'floor':>8} {'ratio':>7}")
        print(f"{'before the bursts':28} {floor:10.0f}MB {floor:6.0f}MB {1:7.2f}")
        for burst in range(2):
            sockets = []
            for k in range(peers):
                s = socket.socket()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.connect(address)
                s.sendall(beat_request(1, 1000 + k, watch=["big"]))
                sockets.append(s)
            peak = 0.0
            until = time.monotonic() + 4
            while time.monotonic() < until:
                peak = max(peak, resident_mb(registry.pid))
                time.sleep(0.05)
            for s in sockets:
                s.close()
            time.sleep(2)
            after = resident_mb(registry.pid)
            print(f"{f'burst {burst + 1}, peak':28} {peak:10.0f}MB {floor:6.0f}MB {peak / floor:7.2f}")
            print(f"{f'burst {burst + 1}, 2 s after':28} {after:10.0f}MB {floor:6.0f}MB {after / floor:7.2f}")
    finally:
        registry.kill()
        registry.wait()


if __name__ == "__main__":
    main()
