"""corvane's Python RPC beside the libraries a Python user would otherwise
pick, all measured in one run: pyzmq, grpcio and multiprocessing's
shared_memory, with a blocking socket ping-pong as the floor.

Workloads (every server is a separate process, started by this script):

  sync    one caller, 64 B request echoed back, one call at a time;
          p50 and p99 of the round trip in microseconds.
          corvane  rpc_call_sync to an RpcServer whose handler echoes
          floor    a blocking TCP socket (TCP_NODELAY) against a thread that
                   echoes what it reads
          pyzmq    REQ to a REP socket that echoes
          grpcio   a unary call with raw bytes (generic handler, no protobuf)
                   on a blocking channel
  async   128 calls in flight from one asyncio loop, 64 B echoed; calls/s.
          corvane  rpc_call_async; each completion starts the next call
          pyzmq    DEALER to a ROUTER that echoes: from asyncio
                   (zmq.asyncio), and a plain blocking DEALER keeping 128
                   requests outstanding; the faster of the two is the peer
          grpc.aio 128 tasks, each awaiting one unary call after another
  large   1 MiB and 32 MiB, end to end: the caller starts from a bytes
          object; the round ends when the caller holds the server's short
          answer, which the server sends once it can read the whole payload
          (it checks the length and reads the last byte). Median ms.
          corvane inline   the bytes as the call's body
          corvane BlobRef  BlobRef.create(payload) (one copy into shared
                           memory), its descriptor as the body with the
                           BlobRef in blob_owners; the server opens it with
                           BlobRef.from_descriptor; the caller closes it
          corvane BlobRef reused  the same with one BlobRef created before
                           the clock starts (the transport's part alone;
                           not end to end, so no target is judged on it)
          pyzmq            REQ/REP, send(copy=False), recv(copy=False)
          grpcio           unary call with the bytes (message limits raised
                           to 64 MiB, as any user sending 32 MiB must)
          shared_memory    SharedMemory(create=True) and a copy into it, its
                           name over a socket; the server attaches, reads,
                           detaches and answers; the caller unlinks it

Each workload runs unpinned, then with this process and every server
pinned to one CPU set (sched_setaffinity before the servers start, as
taskset would; default the first four CPUs, `--cpus 0-3`). The table gives
each figure and corvane's advantage over each peer: the peer's time over
corvane's for latencies, corvane's rate over the peer's for throughput (so
above 1.0 means corvane is faster). The same figures are written to
bench/results/bench_peers-<time>.json and a chart beside it (.png).

The corvane rows need the RPC names of corvane._corvane (RpcServer,
rpc_call_sync, rpc_call_async); a module without them prints n/a there.
Peers come from Debian (`scripts/install-deps bench`, run by `make bench`).

Run: PYTHONPATH=python /usr/bin/python3 bench/bench_peers.py [--quick] [--cpus LIST]
"""
import argparse
import asyncio
import datetime
import json
import os
import socket
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
RESULTS = os.path.join(HERE, "results")
SMALL = 64
IN_FLIGHT = 128
LARGE = [1 << 20, 32 << 20]
GRPC_OPTIONS = [("grpc.max_send_message_length", 64 << 20), ("grpc.max_receive_message_length", 64 << 20)]
TIMEOUT_MS = 60_000


def corvane_rpc():
    """The module when it has the RPC layer, else None."""
    try:
        from corvane import _corvane
    except ImportError:
        return None
    names = ("RpcServer", "rpc_call_sync", "rpc_call_async", "BlobRef")
    return _corvane if all(hasattr(_corvane, n) for n in names) else None


# ---------------------------------------------------------------- servers
# Each server runs in its own interpreter (`--serve KIND`), prints its port
# on the first line of its standard output, and exits when its standard
# input closes.

def touch(view, n):
    """What every large-payload server does with what it received."""
    if len(view) != n:
        raise ValueError(f"received {len(view)} bytes, expected {n}")
    return view[-1] if n else 0


def serve_socket_echo():
    ls = socket.socket()
    ls.bind(("127.0.0.1", 0))
    ls.listen(16)

    def conn_loop(c):
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with c:
            while True:
                data = c.recv(65536)
                if not data:
                    return
                c.sendall(data)

    def accept_loop():
        while True:
            c, _ = ls.accept()
            threading.Thread(target=conn_loop, args=(c,), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    return ls.getsockname()[1]


def serve_shm():
    from multiprocessing import resource_tracker, shared_memory
    ls = socket.socket()
    ls.bind(("127.0.0.1", 0))
    ls.listen(16)

    def conn_loop(c):
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with c, c.makefile("rb") as lines:
            for line in lines:
                name, size = line.split()
                size = int(size)
                s = shared_memory.SharedMemory(name=name.decode())
                # Python 3.11's tracker would unlink the creator's segment
                # when this process exits.
                resource_tracker.unregister(s._name, "shared_memory")
                buf = s.buf[:size]
                last = touch(buf, size)
                buf.release()
                s.close()
                c.sendall(b"%d %d\n" % (size, last))

    def accept_loop():
        while True:
            c, _ = ls.accept()
            threading.Thread(target=conn_loop, args=(c,), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    return ls.getsockname()[1]


def serve_zmq(kind):
    import zmq
    ctx = zmq.Context()
    s = ctx.socket(zmq.REP if kind != "router" else zmq.ROUTER)
    s.setsockopt(zmq.LINGER, 0)
    port = s.bind_to_random_port("tcp://127.0.0.1")

    def loop():
        if kind == "echo":
            while True:
                s.send(s.recv(copy=False), copy=False)
        elif kind == "sink":
            while True:
                frame = s.recv(copy=False)
                buf = frame.buffer
                s.send(b"%d %d" % (len(buf), touch(buf, len(buf))))
        else:
            while True:
                s.send_multipart(s.recv_multipart(copy=False), copy=False)

    threading.Thread(target=loop, daemon=True).start()
    return port


def grpc_handlers():
    import grpc

    def echo(request, context):
        return request

    def sink(request, context):
        return b"%d %d" % (len(request), touch(request, len(request)))

    methods = {
        "Echo": grpc.unary_unary_rpc_method_handler(echo),
        "Sink": grpc.unary_unary_rpc_method_handler(sink),
    }
    return grpc.method_handlers_generic_handler("bench.Bench", methods)


def serve_grpc():
    # grpc.aio's server. The thread-pool server (below) is measured too, for
    # one caller: each is a server a grpcio user would write, and the
    # faster of the two is the peer the targets compare against.
    import grpc

    ready = threading.Event()
    port = []

    async def main():
        server = grpc.aio.server(options=GRPC_OPTIONS)
        server.add_generic_rpc_handlers((grpc_handlers(),))
        port.append(server.add_insecure_port("127.0.0.1:0"))
        await server.start()
        ready.set()
        await server.wait_for_termination()

    threading.Thread(target=lambda: asyncio.run(main()), daemon=True).start()
    ready.wait()
    return port[0]


def serve_grpc_threads():
    import concurrent.futures

    import grpc
    server = grpc.server(concurrent.futures.ThreadPoolExecutor(max_workers=16), options=GRPC_OPTIONS)
    server.add_generic_rpc_handlers((grpc_handlers(),))
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    serve_grpc_threads.server = server  # kept alive
    return port


def serve_corvane():
    m = corvane_rpc()
    BlobRef = m.BlobRef

    def handler(operation, method, payload, caller, request_id, batch_len):
        if method == "echo":
            return (0, payload, "", "", "", None, None, ())
        if method == "sink":
            return (0, b"%d %d" % (len(payload), touch(payload, len(payload))), "", "", "", None, None, ())
        if method == "blob":
            with BlobRef.from_descriptor(payload) as blob:
                view = blob.view()
                answer = b"%d %d" % (len(view), touch(view, len(view)))
                view.release()
            return (0, answer, "", "", "", None, None, ())
        return (1, b"", "MethodNotFound", method or "", "", None, None, ())

    server = m.RpcServer("bench", ["echo", "sink", "blob"], handler, lambda: True, host="127.0.0.1")
    serve_corvane.server = server
    return server.port


SERVERS = {
    "socket": serve_socket_echo,
    "shm": serve_shm,
    "zmq-echo": lambda: serve_zmq("echo"),
    "zmq-sink": lambda: serve_zmq("sink"),
    "zmq-router": lambda: serve_zmq("router"),
    "grpc": serve_grpc,
    "grpc-threads": serve_grpc_threads,
    "corvane": serve_corvane,
}


def serve_main(kind):
    port = SERVERS[kind]()
    sys.stdout.write(f"{port}\n")
    sys.stdout.flush()
    sys.stdin.buffer.read()  # until the driver closes our standard input
    os._exit(0)  # leave the servers' threads as they are


class Server:
    """One server process; `with` ends it."""

    def __init__(self, kind):
        self.kind = kind
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--serve", kind],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = self.proc.stdout.readline()
        if not line:
            self.proc.wait()
            raise RuntimeError(f"the {kind} server did not start (exit {self.proc.returncode})")
        self.port = int(line)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


# ------------------------------------------------------------ measurements

def percentiles(samples_ns):
    s = sorted(samples_ns)
    pick = lambda q: s[min(len(s) - 1, int(q * len(s)))] / 1000.0  # noqa: E731
    return {"p50_us": pick(0.50), "p99_us": pick(0.99), "mean_us": statistics.fmean(s) / 1000.0, "n": len(s)}


def timed_rounds(call, rounds, warmup):
    for _ in range(warmup):
        call()
    out = []
    clock = time.perf_counter_ns
    for _ in range(rounds):
        t0 = clock()
        call()
        out.append(clock() - t0)
    return out


def sync_socket(port, payload, rounds, warmup):
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        n = len(payload)
        buf = bytearray(n)
        view = memoryview(buf)

        def call():
            s.sendall(payload)
            got = 0
            while got < n:
                k = s.recv_into(view[got:])
                if not k:
                    raise ConnectionError("echo server closed")
                got += k

        call()
        assert bytes(buf) == payload
        return timed_rounds(call, rounds, warmup)


def sync_zmq(port, payload, rounds, warmup):
    import zmq
    ctx = zmq.Context()
    s = ctx.socket(zmq.REQ)
    s.setsockopt(zmq.LINGER, 0)
    s.connect(f"tcp://127.0.0.1:{port}")
    try:
        def call():
            s.send(payload)
            return s.recv()

        assert call() == payload
        return timed_rounds(call, rounds, warmup)
    finally:
        s.close()
        ctx.term()


def sync_grpc(port, payload, rounds, warmup):
    import grpc
    with grpc.insecure_channel(f"127.0.0.1:{port}", options=GRPC_OPTIONS) as ch:
        echo = ch.unary_unary("/bench.Bench/Echo")
        assert echo(payload) == payload
        return timed_rounds(lambda: echo(payload), rounds, warmup)


class CorvaneCaller:
    def __init__(self, port):
        self.m = corvane_rpc()
        self.endpoint = f"127.0.0.1:{port}"
        self.seq = 0

    def call(self, method, payload, blobs=None):
        self.seq += 1
        out = self.m.rpc_call_sync(self.endpoint, f"r{self.seq}", "bench-client", "bench", payload, TIMEOUT_MS,
                                   method=method, blob_owners=blobs)
        if out.kind != 0 or out.status != 0:
            raise RuntimeError(f"corvane call failed: kind {out.kind} status {out.status}: {out.message}")
        return out.payload


def sync_corvane(port, payload, rounds, warmup):
    c = CorvaneCaller(port)
    assert c.call("echo", payload) == payload
    return timed_rounds(lambda: c.call("echo", payload), rounds, warmup)


def async_corvane(port, payload, total):
    m = corvane_rpc()
    endpoint = f"127.0.0.1:{port}"

    async def run():
        loop = asyncio.get_running_loop()
        finished = loop.create_future()
        tickets = {}
        state = {"started": 0, "done": 0, "failed": None}

        def start():
            state["started"] += 1
            rid = f"a{state['started']}"
            tickets[rid] = m.rpc_call_async(loop, lambda completion: done(rid, completion), endpoint, rid,
                                            "bench-client", "bench", payload, TIMEOUT_MS, method="echo")

        def done(rid, completion):
            out = completion.resolve(False)
            del tickets[rid]
            if out.kind != 0 or out.status != 0:
                state["failed"] = f"kind {out.kind} status {out.status}: {out.message}"
            state["done"] += 1
            if state["done"] == total or state["failed"]:
                if not finished.done():
                    finished.set_result(None)
            elif state["started"] < total:
                start()

        t0 = time.perf_counter()
        for _ in range(min(IN_FLIGHT, total)):
            start()
        await finished
        elapsed = time.perf_counter() - t0
        if state["failed"]:
            raise RuntimeError(f"corvane async call failed: {state['failed']}")
        return elapsed

    return asyncio.run(run())


def async_zmq_asyncio(port, payload, total):
    import zmq
    import zmq.asyncio

    async def run():
        ctx = zmq.asyncio.Context()
        s = ctx.socket(zmq.DEALER)
        s.setsockopt(zmq.LINGER, 0)
        s.connect(f"tcp://127.0.0.1:{port}")
        try:
            await s.send(payload)
            assert await s.recv() == payload
            t0 = time.perf_counter()
            sent = 0
            for _ in range(min(IN_FLIGHT, total)):
                await s.send(payload)
                sent += 1
            for _ in range(total):
                await s.recv()
                if sent < total:
                    await s.send(payload)
                    sent += 1
            return time.perf_counter() - t0
        finally:
            s.close()
            ctx.term()

    return asyncio.run(run())


def async_zmq_blocking(port, payload, total):
    import zmq
    ctx = zmq.Context()
    s = ctx.socket(zmq.DEALER)
    s.setsockopt(zmq.LINGER, 0)
    s.connect(f"tcp://127.0.0.1:{port}")
    try:
        s.send(payload)
        assert s.recv() == payload
        t0 = time.perf_counter()
        sent = 0
        for _ in range(min(IN_FLIGHT, total)):
            s.send(payload)
            sent += 1
        for _ in range(total):
            s.recv()
            if sent < total:
                s.send(payload)
                sent += 1
        return time.perf_counter() - t0
    finally:
        s.close()
        ctx.term()


def async_grpc(port, payload, total):
    import grpc

    async def run():
        async with grpc.aio.insecure_channel(f"127.0.0.1:{port}", options=GRPC_OPTIONS) as ch:
            echo = ch.unary_unary("/bench.Bench/Echo")
            assert await echo(payload) == payload
            left = [total]

            async def worker():
                while left[0] > 0:
                    left[0] -= 1
                    await echo(payload)

            t0 = time.perf_counter()
            await asyncio.gather(*(worker() for _ in range(IN_FLIGHT)))
            return time.perf_counter() - t0

    return asyncio.run(run())


def large_zmq(port, payload, rounds):
    import zmq
    ctx = zmq.Context()
    s = ctx.socket(zmq.REQ)
    s.setsockopt(zmq.LINGER, 0)
    s.connect(f"tcp://127.0.0.1:{port}")
    expect = b"%d %d" % (len(payload), payload[-1])
    try:
        def call():
            s.send(payload, copy=False)
            if s.recv() != expect:
                raise RuntimeError("pyzmq sink answered wrongly")

        return timed_rounds(call, rounds, 2)
    finally:
        s.close()
        ctx.term()


def large_grpc(port, payload, rounds):
    import grpc
    expect = b"%d %d" % (len(payload), payload[-1])
    with grpc.insecure_channel(f"127.0.0.1:{port}", options=GRPC_OPTIONS) as ch:
        sink = ch.unary_unary("/bench.Bench/Sink")

        def call():
            if sink(payload) != expect:
                raise RuntimeError("grpc sink answered wrongly")

        return timed_rounds(call, rounds, 2)


def large_shm(port, payload, rounds):
    from multiprocessing import shared_memory
    n = len(payload)
    expect = b"%d %d\n" % (n, payload[-1])
    with socket.create_connection(("127.0.0.1", port)) as s, s.makefile("rb") as answers:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

        def call():
            shm = shared_memory.SharedMemory(create=True, size=n)
            try:
                shm.buf[:n] = payload
                s.sendall(b"%s %d\n" % (shm.name.encode(), n))
                if answers.readline() != expect:
                    raise RuntimeError("shared_memory server answered wrongly")
            finally:
                shm.close()
                shm.unlink()

        return timed_rounds(call, rounds, 2)


def large_corvane_inline(port, payload, rounds):
    c = CorvaneCaller(port)
    expect = b"%d %d" % (len(payload), payload[-1])

    def call():
        if c.call("sink", payload) != expect:
            raise RuntimeError("corvane sink answered wrongly")

    return timed_rounds(call, rounds, 2)


def large_corvane_blob_reused(port, payload, rounds):
    """The transport's part alone: one BlobRef, created before the clock
    starts, passed in every round (what a caller pays to hand the same
    payload to several workers, or to pass on a blob it was given)."""
    c = CorvaneCaller(port)
    expect = b"%d %d" % (len(payload), payload[-1])
    with c.m.BlobRef.create(payload) as blob:
        descriptor = blob.descriptor()

        def call():
            if c.call("blob", descriptor, [blob]) != expect:
                raise RuntimeError("corvane blob answered wrongly")

        return timed_rounds(call, rounds, 2)


def large_corvane_blob(port, payload, rounds):
    c = CorvaneCaller(port)
    BlobRef = c.m.BlobRef
    expect = b"%d %d" % (len(payload), payload[-1])

    def call():
        with BlobRef.create(payload) as blob:
            if c.call("blob", blob.descriptor(), [blob]) != expect:
                raise RuntimeError("corvane blob answered wrongly")

    return timed_rounds(call, rounds, 2)


# ------------------------------------------------------------------- suite

def measure(label, fn, *args):
    """Runs one measurement; a failure becomes the row's note, not the end
    of the run."""
    try:
        return fn(*args), None
    except Exception as e:  # noqa: BLE001  (reported in the table)
        return None, f"{type(e).__name__}: {e}"


def run_suite(pinning, quick):
    have = corvane_rpc() is not None
    sync_rounds, warm = (2000, 200) if quick else (20000, 2000)
    async_total = 5000 if quick else 50000
    large_rounds = {1 << 20: 20 if quick else 200, 32 << 20: 5 if quick else 30}
    payload = os.urandom(SMALL)
    res = {"pinning": pinning, "sync": {}, "async": {}, "large": {}, "large_parts": {}}

    def sync_row(name, kind, fn):
        if kind is None:
            res["sync"][name] = {"note": "n/a: no RPC in this corvane._corvane"}
            return
        with Server(kind) as srv:
            samples, err = measure(name, fn, srv.port, payload, sync_rounds, warm)
        res["sync"][name] = percentiles(samples) if samples else {"note": err}

    # Alternate corvane and the floor around the peers so both meet the
    # same moments of the machine as nearly as one caller allows.
    sync_row("floor socket", "socket", sync_socket)
    sync_row("corvane", "corvane" if have else None, sync_corvane)
    sync_row("pyzmq REQ/REP", "zmq-echo", sync_zmq)
    sync_row("grpcio", "grpc", sync_grpc)
    sync_row("grpcio threads", "grpc-threads", sync_grpc)

    def async_row(name, kind, fn):
        if kind is None:
            res["async"][name] = {"note": "n/a: no RPC in this corvane._corvane"}
            return
        with Server(kind) as srv:
            fn(srv.port, payload, min(2000, async_total))  # warm-up
            elapsed, err = measure(name, fn, srv.port, payload, async_total)
        res["async"][name] = {"calls_per_s": async_total / elapsed, "n": async_total} if elapsed else {"note": err}

    async_row("corvane", "corvane" if have else None, async_corvane)
    async_row("pyzmq DEALER/ROUTER asyncio", "zmq-router", async_zmq_asyncio)
    async_row("pyzmq DEALER/ROUTER blocking", "zmq-router", async_zmq_blocking)
    async_row("grpc.aio", "grpc", async_grpc)

    for size in LARGE:
        data = os.urandom(size)
        rows = {}

        def large_row(name, kind, fn):
            if kind is None:
                rows[name] = {"note": "n/a: no RPC in this corvane._corvane"}
                return
            with Server(kind) as srv:
                samples, err = measure(name, fn, srv.port, data, large_rounds[size])
            if samples:
                rows[name] = {"median_ms": statistics.median(samples) / 1e6, "n": len(samples)}
            else:
                rows[name] = {"note": err}

        large_row("corvane BlobRef", "corvane" if have else None, large_corvane_blob)
        large_row("corvane BlobRef reused", "corvane" if have else None, large_corvane_blob_reused)
        large_row("corvane inline", "corvane" if have else None, large_corvane_inline)
        large_row("pyzmq", "zmq-sink", large_zmq)
        large_row("grpcio", "grpc", large_grpc)
        large_row("shared_memory", "shm", large_shm)
        res["large"][f"{size >> 20} MiB"] = rows
        res["large_parts"][f"{size >> 20} MiB"] = blob_parts(data, large_rounds[size])
    return res


def blob_parts(payload, rounds):
    """Where a BlobRef round's time goes, on the caller's side: the create
    (the one copy of the payload into a sealed memory file) beside a plain
    copy of the same bytes into fresh memory, its floor. Median ms."""
    try:
        from corvane._corvane import BlobRef
    except ImportError:
        return {}

    def create():
        BlobRef.create(payload).close()

    return {"BlobRef.create+close": statistics.median(timed_rounds(create, rounds, 2)) / 1e6,
            "bytearray copy": statistics.median(timed_rounds(lambda: bytearray(payload), rounds, 2)) / 1e6}


# ------------------------------------------------------------------ report

def fig(row, key):
    return row.get(key) if isinstance(row, dict) else None


def best(rows, names, key, lower_is_better):
    vals = [(fig(rows.get(n, {}), key), n) for n in names]
    vals = [(v, n) for v, n in vals if v is not None]
    if not vals:
        return None, None
    return (min if lower_is_better else max)(vals)


def ratio(ours, theirs, lower_is_better):
    if ours is None or theirs is None or ours == 0 or theirs == 0:
        return None
    return theirs / ours if lower_is_better else ours / theirs


def table_rows(res):
    """(workload, unit, corvane figure, [(peer, figure, ratio)], notes)."""
    out = []
    sync = res["sync"]
    ours = fig(sync["corvane"], "p50_us")
    peers = [(n, fig(sync[n], "p50_us")) for n in ("floor socket", "pyzmq REQ/REP", "grpcio", "grpcio threads")]
    out.append(("sync 64 B p50", "us", ours, [(n, v, ratio(ours, v, True)) for n, v in peers]))
    ours99 = fig(sync["corvane"], "p99_us")
    peers99 = [(n, fig(sync[n], "p99_us")) for n in ("floor socket", "pyzmq REQ/REP", "grpcio", "grpcio threads")]
    out.append(("sync 64 B p99", "us", ours99, [(n, v, ratio(ours99, v, True)) for n, v in peers99]))
    a = res["async"]
    ours = fig(a["corvane"], "calls_per_s")
    peers = [(n, fig(a[n], "calls_per_s")) for n in
             ("pyzmq DEALER/ROUTER asyncio", "pyzmq DEALER/ROUTER blocking", "grpc.aio")]
    out.append(("async 128 in flight", "calls/s", ours, [(n, v, ratio(ours, v, False)) for n, v in peers]))
    for size, rows in res["large"].items():
        for mode in ("corvane BlobRef", "corvane BlobRef reused", "corvane inline"):
            ours = fig(rows[mode], "median_ms")
            peers = [(n, fig(rows[n], "median_ms")) for n in ("pyzmq", "grpcio", "shared_memory")]
            out.append((f"{size} {mode[8:]}", "ms", ours, [(n, v, ratio(ours, v, True)) for n, v in peers]))
    return out


def times(v):
    return "n/a" if v is None else f"{v:.2f}x"


def num(v):
    if v is None:
        return "n/a"
    if v >= 10000:
        return f"{v:,.0f}"
    if v >= 100:
        return f"{v:.0f}"
    if v >= 10:
        return f"{v:.1f}"
    return f"{v:.2f}"


def print_table(results):
    print("corvane Python RPC beside its peers (one run; ratio = corvane's advantage: peer time / corvane time, "
          "or corvane rate / peer rate; above 1.0 corvane is faster)")
    head = f"{'workload':<24} {'pinning':<14} {'unit':<8} {'corvane':>9} | peers: figure (ratio)"
    print(head)
    print("-" * 130)
    for res in results:
        for workload, unit, ours, peers in table_rows(res):
            cells = ", ".join(f"{n} {num(v)} ({times(r)})" for n, v, r in peers)
            print(f"{workload:<24} {res['pinning']:<14} {unit:<8} {num(ours):>9} | {cells}")
    notes = []
    if corvane_rpc() is None:
        notes.append("corvane: n/a everywhere: this corvane._corvane has no RPC layer yet")
    for res in results:
        for section in ("sync", "async"):
            for n, row in res[section].items():
                if "note" in row and not row["note"].startswith("n/a"):
                    notes.append(f"{res['pinning']} {section} {n}: {row['note']}")
        for size, rows in res["large"].items():
            for n, row in rows.items():
                if "note" in row and not row["note"].startswith("n/a"):
                    notes.append(f"{res['pinning']} {size} {n}: {row['note']}")
    for n in dict.fromkeys(notes):
        print("note:", n)
    for res in results:
        for size, parts in res.get("large_parts", {}).items():
            if parts:
                print(f"blob parts [{res['pinning']}] {size}: " +
                      ", ".join(f"{k} {num(v)} ms" for k, v in parts.items()))


def targets(results):
    """The issue's targets, each judged per pinning."""
    out = []
    for res in results:
        p = res["pinning"]
        s = res["sync"]
        ours = fig(s["corvane"], "p50_us")
        zmq = fig(s["pyzmq REQ/REP"], "p50_us")
        grpc_best, grpc_name = best(s, ("grpcio", "grpcio threads"), "p50_us", True)
        r1, r2 = ratio(ours, zmq, True), ratio(ours, grpc_best, True)
        out.append((p, "sync p50 >= pyzmq REQ/REP (1x) and 5x grpcio",
                    None if r1 is None or r2 is None else (r1 >= 1.0 and r2 >= 5.0),
                    f"{times(r1)} pyzmq, {times(r2)} {grpc_name}"))
        a = res["async"]
        ours = fig(a["corvane"], "calls_per_s")
        zbest, zname = best(a, ("pyzmq DEALER/ROUTER asyncio", "pyzmq DEALER/ROUTER blocking"), "calls_per_s", False)
        r1, r2 = ratio(ours, zbest, False), ratio(ours, fig(a["grpc.aio"], "calls_per_s"), False)
        out.append((p, "async >= pyzmq DEALER/ROUTER (1x) and 10x grpc.aio",
                    None if r1 is None or r2 is None else (r1 >= 1.0 and r2 >= 10.0),
                    f"{times(r1)} {zname}, {times(r2)} grpc.aio"))
        rows = res["large"]["32 MiB"]
        ours = fig(rows["corvane BlobRef"], "median_ms")
        ibest, iname = best(rows, ("pyzmq", "grpcio", "corvane inline"), "median_ms", True)
        r = ratio(ours, ibest, True)
        out.append((p, "32 MiB BlobRef 10x the fastest inline peer", None if r is None else r >= 10.0,
                    f"{times(r)} {iname}"))
    return out


def chart_panels(results):
    """[(title, unit, [system names], {pinning: [figures]})], one per workload."""
    panels = []

    def panel(title, unit, pick, key):
        names = list(pick(results[0]).keys())
        panels.append((title, unit, names,
                       {r["pinning"]: [fig(pick(r).get(n, {}), key) for n in names] for r in results}))

    panel("synchronous round trip, 64 B, p50", "us", lambda r: r["sync"], "p50_us")
    panel("asynchronous throughput, 128 in flight", "calls/s", lambda r: r["async"], "calls_per_s")
    for size in results[0]["large"]:
        panel(f"{size} end to end, median", "ms", lambda r, size=size: r["large"][size], "median_ms")
    return panels


def chart(results, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    panels = chart_panels(results)
    fig_, axes = plt.subplots(len(panels), 1, figsize=(11, 2.8 * len(panels)))
    for ax, (title, unit, names, by_pin) in zip(axes, panels):
        width = 0.8 / len(by_pin)
        for k, (pin, vals) in enumerate(by_pin.items()):
            xs = [i + k * width for i in range(len(names))]
            bars = ax.bar(xs, [v or 0 for v in vals], width, label=pin)
            for bar, v in zip(bars, vals):
                ax.annotate(num(v), (bar.get_x() + bar.get_width() / 2, bar.get_height()), ha="center",
                            va="bottom", fontsize=7)
        ax.set_xticks([i + width * (len(by_pin) - 1) / 2 for i in range(len(names))])
        ax.set_xticklabels(names, fontsize=8)
        better = "higher is better" if unit == "calls/s" else "lower is better"
        ax.set_title(f"{title} ({unit}, {better})", fontsize=9)
        ax.legend(fontsize=7)
    fig_.tight_layout()
    fig_.savefig(path, dpi=100)
    plt.close(fig_)


def parse_cpus(text):
    cpus = set()
    for part in text.split(","):
        if "-" in part:
            lo, hi = part.split("-")
            cpus.update(range(int(lo), int(hi) + 1))
        elif part:
            cpus.add(int(part))
    return cpus


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--serve":
        serve_main(sys.argv[2])
        return
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="fewer rounds (a smoke run)")
    ap.add_argument("--cpus", default=None, help="CPU list of the pinned run (default: the first four)")
    ap.add_argument("--no-pinned", action="store_true", help="skip the pinned run")
    ap.add_argument("--out", default=RESULTS, help="directory of the JSON and PNG files")
    args = ap.parse_args()

    cpus = parse_cpus(args.cpus) if args.cpus else set(sorted(os.sched_getaffinity(0))[:4])
    started = datetime.datetime.now()
    load = os.getloadavg()
    print(f"load average at start: {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}; "
          f"corvane RPC {'present' if corvane_rpc() else 'absent (n/a)'}", flush=True)
    results = [run_suite("unpinned", args.quick)]
    if not args.no_pinned:
        os.sched_setaffinity(0, cpus)  # inherited by every server started from here on
        results.append(run_suite("cpus " + ",".join(map(str, sorted(cpus))), args.quick))
    load_end = os.getloadavg()

    print_table(results)
    print()
    for pin, name, met, detail in targets(results):
        verdict = "n/a" if met is None else ("met" if met else "MISSED")
        print(f"target [{pin}] {name}: {verdict} ({detail})")
    print(f"load average at end: {load_end[0]:.2f} {load_end[1]:.2f} {load_end[2]:.2f}")

    os.makedirs(args.out, exist_ok=True)
    stem = os.path.join(args.out, "bench_peers-" + started.strftime("%Y%m%d-%H%M%S"))
    doc = {
        "started": started.isoformat(timespec="seconds"),
        "quick": args.quick,
        "python": sys.version.split()[0],
        "cpus_pinned": sorted(cpus),
        "load_average": {"start": load, "end": load_end},
        "results": results,
        "targets": [{"pinning": p, "target": n, "met": m, "detail": d} for p, n, m, d in targets(results)],
    }
    with open(stem + ".json", "w") as f:
        json.dump(doc, f, indent=1)
    try:
        chart(results, stem + ".png")
        print(f"wrote {stem}.json and {stem}.png")
    except ImportError as e:
        print(f"wrote {stem}.json (no chart: {e}; scripts/install-deps bench installs matplotlib)")


if __name__ == "__main__":
    main()
