"""Peers that ask a server for a large reply and never read it.

Two servers, each in a child process:
- a registry (`serve_registry`) holding a pool of 400 members with 15 KB of
  state each, so that one full delta is about 6 MB; each peer sends one beat
  watching that pool (about 150 bytes);
- an RPC server (`RpcServer`) whose Python handler answers "big" with
  8 MiB; each peer sends one small "big" request.
A burst of peers (receive buffers shrunk, so the replies stay with the
server) asks and never reads; after 4 seconds they all close. Printed: the
server's resident memory before the bursts (the floor), at a burst's peak,
and 2 seconds after its peers closed, each as a ratio to the floor. Two
bursts per server, so that memory kept by the first shows in the second.

Usage: bench_reply_burst.py [peers per burst, default 40]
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
RPC_SERVER = """
import sys, corvane._corvane as c
big = b"B" * (8 << 20)
def handler(op, method, payload, caller, rid, batch):
    return (0, big, "", "", "", None, None, [])
server = c.RpcServer("srv", ["big"], handler, lambda: True, "127.0.0.1")
print("127.0.0.1:%d" % server.port, flush=True)
sys.stdin.read()
"""


def framed(message):
    body = msgpack.packb(message, use_bin_type=True)
    return struct.pack(">I", len(body)) + body


def beat_request(request_id, member, **fields):
    payload = {"pool": "w", "slot": None, "id": member, "incarnation": 1, "policy": "fifo", "size": None,
               "url": None, "state": None, "ready": True, "leaving": False, "exclusive": False, "methods": [],
               "watch": [], "seen": {}, "hold_ms": 0}
    payload.update(fields)
    return framed({"request_id": request_id, "operation": "beat", "payload": payload})


def rpc_request(request_id):
    return framed({"v": 1, "id": request_id, "from": "bench", "to": "srv", "op": "call", "method": "big",
                   "body": b""})


def read_frame(sock):
    length = struct.unpack(">I", sock.recv(4, socket.MSG_WAITALL))[0]
    return sock.recv(length, socket.MSG_WAITALL)


def resident_mb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS"):
                return int(line.split()[1]) / 1024
    return 0.0


def start(argv):
    child = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             start_new_session=True)
    host, port = child.stdout.readline().decode().strip().rsplit(":", 1)
    return child, (host, int(port))


def bursts(name, child, address, peers, request):
    floor = resident_mb(child.pid)
    print(f"{name + ', before the bursts':44} {floor:10.0f}MB {floor:6.0f}MB {1:7.2f}")
    for burst in range(2):
        sockets = []
        for k in range(peers):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.connect(address)
            s.sendall(request(k))
            sockets.append(s)
        peak = 0.0
        until = time.monotonic() + 4
        while time.monotonic() < until:
            peak = max(peak, resident_mb(child.pid))
            time.sleep(0.05)
        for s in sockets:
            s.close()
        time.sleep(2)
        after = resident_mb(child.pid)
        print(f"{f'{name}, burst {burst + 1}, peak':44} {peak:10.0f}MB {floor:6.0f}MB {peak / floor:7.2f}")
        print(f"{f'{name}, burst {burst + 1}, 2 s after':44} {after:10.0f}MB {floor:6.0f}MB {after / floor:7.2f}")


def main():
    peers = int(sys.argv[1]) if len(sys.argv) > 1 else 40
    print(f"{peers} peers per burst; resident memory of the server, and its ratio to the floor")
    print(f"{'':44} {'RSS':>12} {'floor':>8} {'ratio':>7}")

    registry, address = start(
        [sys.executable, "-c", "import corvane._corvane as c; c.serve_registry('127.0.0.1:0', 60000)"])
    try:
        with socket.create_connection(address) as member:
            for k in range(MEMBERS):
                member.sendall(beat_request(k + 1, k, pool="big", state={"p": "x" * STATE_BYTES}))
                read_frame(member)
        bursts("registry, 6 MB delta", registry, address, peers,
               lambda k: beat_request(1, 1000 + k, watch=["big"]))
    finally:
        registry.kill()
        registry.wait()

    server, address = start([sys.executable, "-c", RPC_SERVER])
    try:
        bursts("RPC server, 8 MiB reply", server, address, peers, lambda k: rpc_request(f"b{k}"))
    finally:
        server.kill()
        server.wait()


if __name__ == "__main__":
    main()
