"""What a caller waits for beside peers that flood an RpcServer.

An RpcServer in this process answers "work" with a fixed amount of pure
Python work (the interpreter lock held throughout, as a CPU-bound handler
does; 'sleep' mode: time.sleep instead, the lock released) and "echo" at
once. Flooding peers (each a child process with one raw socket) keep as
many "work" requests pipelined as the server takes (they send 50 at a time
and read every reply, refusals included). A good caller in this process
calls "echo" once a 100 ms, 5 s timeout, and the table shows how its calls
ended and how long they took, beside the server's counters.

Measures, asserts nothing: the handler queue is one queue for the server
(first come, first served), the server's refusals ("Busy") start at 128
requests per connection and 512 per process, and a caller's wait behind
CPU-bound handlers is what the interpreter's switching between the threads
that run them gives it.

Usage: bench_rpc_flood_fairness.py [work|sleep, default work] [flooding connections, default 1]
       [seconds, default 10] [work per request in loop steps, default 200000]
"""
import os
import subprocess
import sys
import time

from corvane import _corvane
from corvane._corvane import RpcServer

IDENTITY = "fair/1#1"
PEER = f"import sys\nsys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})\n" + r"""
import socket
from raw_rpc_peer import call_frame, drain_in_background
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
def call(rid):
    return call_frame(rid, "flood/0#1", sys.argv[2], "work")
drain_in_background(s)
k = 0
try:
    while True:
        s.sendall(b"".join(call(f"w{k + i}") for i in range(50)))
        k += 50
except OSError:
    pass
"""


def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else "work"
    flooders = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 10.0
    steps = int(sys.argv[4]) if len(sys.argv) > 4 else 200_000

    def handler(op, method, payload, caller, rid, batch):
        if method == "work":
            if mode == "sleep":
                time.sleep(0.02)
            else:
                n = 0
                for i in range(steps):
                    n += i
        return (0, payload, "", "", "", None, None, [])

    server = RpcServer(IDENTITY, ["work", "echo"], handler, lambda: True, host="127.0.0.1")
    t0 = time.perf_counter()
    handler(None, "work", b"", None, None, None)
    one = time.perf_counter() - t0
    peers = [subprocess.Popen([sys.executable, "-c", PEER, str(server.port), IDENTITY]) for _ in range(flooders)]
    endpoint = f"127.0.0.1:{server.port}"
    ends, waits = {}, []
    try:
        stop = time.monotonic() + seconds
        k = 0
        while time.monotonic() < stop:
            started = time.monotonic()
            o = _corvane.rpc_call_sync(endpoint, f"g{k}", "good/0#1", IDENTITY, b"hi", 5_000, "echo")
            waits.append(time.monotonic() - started)
            key = "reply " + ("ok" if o.status == 0 else f"status {o.status} {o.message}") if o.kind == 0 else \
                f"kind {o.kind}"
            ends[key] = ends.get(key, 0) + 1
            k += 1
            time.sleep(0.1)
        stats = server.stats()
    finally:
        for p in peers:
            p.kill()
            p.wait()
        server.close()
    waits.sort()
    print(f"mode {mode}, {flooders} flooding connection(s), one work request alone {one * 1e3:.1f} ms")
    print(f"{'good calls':<22}{len(waits)}")
    for key, n in sorted(ends.items()):
        print(f"  {key:<40}{n}")
    for q in (0.5, 0.9, 1.0):
        print(f"{'wait p' + str(int(q * 100)):<22}{waits[min(len(waits) - 1, int(q * len(waits)))] * 1e3:.1f} ms")
    print(f"{'server calls':<22}{stats['calls']}")
    print(f"{'server refused':<22}{stats['refused']}")
    print(f"{'peak in flight':<22}{stats['peak_in_flight']}")
    print(f"{'threads now':<22}{len(os.listdir('/proc/self/task'))}")


if __name__ == "__main__":
    main()
