"""What one hostile connection makes an RpcServer hold, and how a close
goes beside flooding peers.

held-bytes: one raw connection sends N requests of S bytes each to a
handler that waits (an Event); printed: the server's small-frame bytes in
use (a running request keeps its frame's bytes until its reply is written),
and how a good caller's calls of 100 bytes and of 100 kB end meanwhile (a
frame the byte budget cannot admit is refused "Busy" with its connection
ended: not delivered).

close: four flooding peers (child processes; two read their replies, two
never do), each with 60 requests whose handlers wait and echo requests
sent back to back; printed: how long close() waits once the handlers are
let go, and how the peers ended.

Measures, asserts nothing.
Usage: bench_rpc_server_held.py [held-bytes|close|both, default both]
"""
import os
import subprocess
import sys
import threading
import time

from corvane import _corvane
from corvane._corvane import RpcServer

IDENTITY = "held/1#1"
PEER = f"import sys\nsys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})\n" + r"""
import socket, threading
from raw_rpc_peer import call_frame, drain_in_background
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
def call(rid, method, size):
    return call_frame(rid, "peer/0#1", sys.argv[2], method, b"x" * size)
mode, n, size = sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
if mode == "read":
    drain_in_background(s)
s.sendall(b"".join(call(f"b{k}", "block", size) for k in range(n)))
try:
    k = 0
    while mode != "hold":
        s.sendall(b"".join(call(f"e{k + i}", "echo", 1000) for i in range(50)))
        k += 50
except OSError:
    pass
threading.Event().wait()
"""


class Served:
    def __init__(self):
        self.release = threading.Event()
        self.blocked = 0
        self.server = RpcServer(IDENTITY, ["block", "echo"], self.handler, lambda: True, host="127.0.0.1")
        self.endpoint = f"127.0.0.1:{self.server.port}"

    def handler(self, op, method, payload, caller, rid, batch):
        if method == "block":
            self.blocked += 1
            self.release.wait(120)
        return (0, payload, "", "", "", None, None, [])

    def peer(self, mode, n, size):
        return subprocess.Popen([sys.executable, "-c", PEER, str(self.server.port), IDENTITY, mode, str(n), str(size)],
                                stderr=subprocess.DEVNULL)

    def until_blocked(self, n):
        give_up = time.monotonic() + 60
        while self.blocked < n:
            if time.monotonic() > give_up:
                raise SystemExit(f"only {self.blocked} of {n} handlers started")
            time.sleep(0.01)


def held_bytes():
    print(f"{'requests x bytes':<22}{'small bytes held':>18}  good 100 B / good 100 kB")
    for n, size in ((8, 1_040_000), (128, 65_000), (128, 8_000)):
        s = Served()
        peer = s.peer("hold", n, size)
        try:
            s.until_blocked(n)
            held = s.server.stats()["small_frame_bytes"]
            ends = []
            for body in (b"g" * 100, b"g" * 100_000):
                o = _corvane.rpc_call_sync(s.endpoint, f"g{len(body)}", "good/0#1", IDENTITY, body, 5_000, "echo")
                ends.append("ok" if o.kind == 0 and o.status == 0 else f"kind {o.kind} status {o.status}")
            print(f"{f'{n} x {size}':<22}{held:>18}  {ends[0]} / {ends[1]}")
        finally:
            s.release.set()
            peer.kill()
            peer.wait()
            s.server.close()


def close_under_flood():
    s = Served()
    peers = [s.peer("read" if i % 2 else "ignore", 60, 1000) for i in range(4)]
    try:
        s.until_blocked(240)
        done = threading.Event()
        took = []

        def closer():
            started = time.monotonic()
            s.server.close()
            took.append(time.monotonic() - started)
            done.set()

        threading.Thread(target=closer, daemon=True).start()
        time.sleep(0.5)
        waited = not done.is_set()
        let_go = time.monotonic()
        s.release.set()
        done.wait(60)
        print(f"close waited for the blocked handlers: {waited}; "
              f"returned {time.monotonic() - let_go:.2f} s after they were let go")
        print(f"threads left now: {len(os.listdir('/proc/self/task'))}")
    finally:
        for p in peers:
            p.kill()
            p.wait()


def main():
    what = sys.argv[1] if len(sys.argv) > 1 else "both"
    if what in ("held-bytes", "both"):
        held_bytes()
    if what in ("close", "both"):
        close_under_flood()


if __name__ == "__main__":
    main()
