"""How long a reply's BlobRefs stay leased to a peer that never acknowledges
them, beside the 60-second lease deadline.

An RpcServer in this process answers "blobs" with 64 BlobRefs of 4 KiB and
then closes its own handles, so the lease is the only holder of their
memfds. A peer in a child process (raw socket, msgpack) asks for them once,
reads every reply and never sends the acknowledgement. A "busy" peer then
keeps calling "echo", 20 requests a send, back to back (each echo hashes
200 KB, as an ordinary handler does some work, so that the server takes
requests in slower than the peer sends them); a "quiet" one sends nothing
more. Printed: when the server gave the lease back (its
unacked_blob_refs at 0), and the memfds still open then.

A peer that always has a request waiting kept its lease for as long as it
kept calling while the server acted on the deadline only when it found
nothing to read; both kinds of peer now lose it at the deadline.

Usage: bench_lease_busy_peer.py [busy|quiet|both, default both] [seconds to watch, default 120]
"""
import hashlib
import os
import subprocess
import sys
import time

from corvane._corvane import BlobRef, RpcServer

IDENTITY = "lease/1#1"
WORK = b"w" * 200_000
PEER = f"import sys\nsys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})\n" + r"""
import socket, threading
from raw_rpc_peer import call_frame, drain_in_background
port, mode = int(sys.argv[1]), sys.argv[2]
def call(rid, method):
    return call_frame(rid, "peer/0#1", sys.argv[3], method)
s = socket.create_connection(("127.0.0.1", port))
s.sendall(call("blobs", "blobs"))
drain_in_background(s)
k = 0
try:
    while mode == "busy":
        s.sendall(b"".join(call(f"e{k + i}", "echo") for i in range(20)))
        k += 20
except OSError:
    pass
threading.Event().wait()
"""


def memfds():
    n = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            n += "memfd:corvane-blob" in os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            pass
    return n


def wait_until(cond, seconds):
    until = time.monotonic() + seconds
    while not cond():
        if time.monotonic() > until:
            return False
        time.sleep(0.05)
    return True


def run(mode, watch):
    blobs = [BlobRef.create(bytes([i]) * 4096) for i in range(64)]

    def handler(op, method, payload, caller, rid, batch):
        if method == "blobs":
            return (0, b"", "", "", "", None, None, blobs)
        hashlib.sha256(WORK).digest()
        return (0, payload, "", "", "", None, None, [])

    server = RpcServer(IDENTITY, ["echo", "blobs"], handler, lambda: True, host="127.0.0.1")
    peer = subprocess.Popen([sys.executable, "-c", PEER, str(server.port), mode, IDENTITY])
    try:
        if not wait_until(lambda: server.stats()["unacked_blob_refs"] == 64, 30):
            print(f"{mode}: the peer never got its reply")
            return
        leased = time.monotonic()
        for b in blobs:
            b.close()
        released = wait_until(lambda: server.stats()["unacked_blob_refs"] == 0, watch)
        held = time.monotonic() - leased
        print(f"{mode:5} peer: lease {'given back' if released else 'STILL HELD'} after {held:.1f} s "
              f"(deadline 60 s); memfds open then: {memfds()}", flush=True)
    finally:
        peer.kill()
        peer.wait()
        server.close()


def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else "both"
    watch = float(sys.argv[2]) if len(sys.argv) > 2 else 120
    for m in (["busy", "quiet"] if mode == "both" else [mode]):
        run(m, watch)


if __name__ == "__main__":
    main()
