"""RPC from Python: corvane's rpc_call_sync and rpc_call_async against a
Python echo handler in another process, beside a Python blocking-socket
ping-pong of the same bytes in the same run.

Synchronous: one caller thread makes rpc_call_sync calls of 64 B to an
RpcServer whose handler returns the payload; the floor is the same caller
process writing a length-prefixed 64 B frame on a blocking socket to a
thread of the same server process that reads it and writes it back (Python
code on both ends, as the handler is). Rounds of the two alternate in
blocks; p50 and p99 of each, and the ratio corvane / floor (target: p50
within 2x).

Asynchronous: an asyncio program keeps 128 rpc_call_async calls in flight
for a fixed number of calls; calls/s, the event loop thread's CPU time per
call (what the calls take from the user's own event loop), and the main
thread's context switches per call (each time a runtime thread hands the interpreter lock
back and forth with the event loop's thread, the loop's thread usually
sleeps and wakes: the measurable trace of a lock hand-off). By
construction a call costs one interpreter-lock acquisition on a runtime
thread of the caller and one in a handler thread of the server.

Each mode runs in a fresh process (the RPC runtime's threads take the
affinity of the process at their start): unpinned, then with the caller and
the server pinned to the same two CPUs (as taskset -c would).

Run: PYTHONPATH=python /usr/bin/python3 bench/bench_rpc_py.py [--quick]
"""
import asyncio
import json
import os
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time

PAYLOAD = b"p" * 64

SERVER = r"""
import os, socket, struct, sys, threading
from corvane._corvane import RpcServer

def echo(op, method, payload, caller, rid, batch_len):
    return (0, payload, "", "", "", None, None, [])

srv = RpcServer("bench/0#1", ["echo"], echo, lambda: True, host="127.0.0.1")
listener = socket.create_server(("127.0.0.1", 0))

def pingpong(conn):
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    f = conn.makefile("rb", buffering=0)
    while True:
        head = conn.recv(4, socket.MSG_WAITALL)
        if len(head) < 4:
            return
        n = struct.unpack(">I", head)[0]
        body = conn.recv(n, socket.MSG_WAITALL)
        conn.sendall(head + body)

def accept():
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=pingpong, args=(conn,), daemon=True).start()

threading.Thread(target=accept, daemon=True).start()
print(srv.port, listener.getsockname()[1], flush=True)
sys.stdin.readline()
srv.close()
"""


def percentile(xs, q):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(q * len(xs)))]


def main_ctxt_switches():
    with open(f"/proc/self/task/{threading.get_native_id()}/status") as f:
        fields = dict(line.split(":", 1) for line in f)
    return int(fields["voluntary_ctxt_switches"]) + int(fields["nonvoluntary_ctxt_switches"])


def run_mode(quick):
    from corvane import _corvane

    env = dict(os.environ)
    server = subprocess.Popen([sys.executable, "-c", SERVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True, env=env)
    rpc_port, pp_port = map(int, server.stdout.readline().split())
    endpoint = f"127.0.0.1:{rpc_port}"
    sock = socket.create_connection(("127.0.0.1", pp_port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    frame = struct.pack(">I", len(PAYLOAD)) + PAYLOAD

    def one_rpc(k):
        t0 = time.perf_counter_ns()
        o = _corvane.rpc_call_sync(endpoint, f"s{k}", "bench/1#1", "bench/0#1", PAYLOAD, 10000, method="echo")
        t1 = time.perf_counter_ns()
        assert o.status == 0 and o.payload == PAYLOAD, o.message
        return (t1 - t0) / 1000

    def one_pingpong(_):
        t0 = time.perf_counter_ns()
        sock.sendall(frame)
        got = sock.recv(len(frame), socket.MSG_WAITALL)
        t1 = time.perf_counter_ns()
        assert got == frame
        return (t1 - t0) / 1000

    blocks, per_block = (10, 200) if quick else (20, 1000)
    for k in range(200):  # warm both paths: connections, threads, caches
        one_rpc(k)
        one_pingpong(k)
    rpc, pp = [], []
    for b in range(blocks):
        rpc += [one_rpc(b * per_block + k) for k in range(per_block)]
        pp += [one_pingpong(k) for k in range(per_block)]

    total = 2000 if quick else 20000
    in_flight = 128

    async def async_run():
        loop = asyncio.get_running_loop()
        done = asyncio.Event()
        state = {"started": 0, "finished": 0}
        tickets = {}

        def start():
            k = state["started"]
            state["started"] += 1
            tickets[k] = _corvane.rpc_call_async(loop, lambda c, k=k: finish(k, c), endpoint, f"a{k}", "bench/1#1",
                                                 "bench/0#1", PAYLOAD, 10000, method="echo")

        def finish(k, completion):
            o = completion.resolve(False)
            assert o.status == 0, o.message
            del tickets[k]
            state["finished"] += 1
            if state["finished"] == total:
                done.set()
            elif state["started"] < total:
                start()

        for _ in range(in_flight):
            start()
        await done.wait()

    asyncio.run(async_run())  # warm-up run of the same shape
    switches0 = main_ctxt_switches()
    cpu0 = time.thread_time()
    t0 = time.perf_counter()
    asyncio.run(async_run())
    elapsed = time.perf_counter() - t0
    cpu = time.thread_time() - cpu0
    switches = main_ctxt_switches() - switches0

    sock.close()
    server.communicate("exit\n")
    return {
        "rpc_p50": percentile(rpc, 0.5), "rpc_p99": percentile(rpc, 0.99),
        "pp_p50": percentile(pp, 0.5), "pp_p99": percentile(pp, 0.99),
        "async_calls_per_s": total / elapsed, "switches_per_call": switches / total,
        "loop_cpu_us_per_call": cpu / total * 1e6,
    }


def spawn_mode(cpus, quick):
    def pin():
        if cpus:
            os.sched_setaffinity(0, cpus)
    args = [sys.executable, __file__, "--mode"] + (["--quick"] if quick else [])
    out = subprocess.run(args, capture_output=True, text=True, preexec_fn=pin, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    quick = "--quick" in sys.argv
    if "--mode" in sys.argv:
        print(json.dumps(run_mode(quick)))
        return
    available = sorted(os.sched_getaffinity(0))
    pinned = set(available[-2:]) if len(available) >= 2 else set(available)
    rows = [("unpinned", spawn_mode(None, quick)),
            (f"cpus {','.join(map(str, sorted(pinned)))}", spawn_mode(pinned, quick))]
    print("RPC from Python, 64 B echo to a Python handler in another process")
    print("sync: rpc_call_sync vs a Python blocking-socket ping-pong (same bytes, same processes), us")
    head = f"{'run':>10} | {'corvane p50':>11} {'p99':>8} | {'socket p50':>10} {'p99':>8} | {'p50 ratio':>9} {'p99 ratio':>9}"
    print(head)
    print("-" * len(head))
    for label, r in rows:
        print(f"{label:>10} | {r['rpc_p50']:>11.1f} {r['rpc_p99']:>8.1f} | {r['pp_p50']:>10.1f} {r['pp_p99']:>8.1f} | "
              f"{r['rpc_p50'] / r['pp_p50']:>9.2f} {r['rpc_p99'] / r['pp_p99']:>9.2f}")
    print("async: rpc_call_async, 128 in flight")
    head = f"{'run':>10} | {'calls/s':>9} | {'loop CPU us/call':>16} | {'main-thread switches/call':>25}"
    print(head)
    print("-" * len(head))
    for label, r in rows:
        print(f"{label:>10} | {r['async_calls_per_s']:>9.0f} | {r['loop_cpu_us_per_call']:>16.1f} | "
              f"{r['switches_per_call']:>25.2f}")


if __name__ == "__main__":
    main()
