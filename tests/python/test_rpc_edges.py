"""The RPC binding at the interpreter's edges: exit with work in flight,
the interpreter lock on the runtime's and the handler pool's threads,
closing a server from its own handler, Ctrl-C in blocking calls, and
servers inherited through fork(). Most cases run in fresh processes, since
what they exercise is a process's exit or its signals."""
import json
import os
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from corvane import _corvane
from conftest import child_env

RUNS = 20


def run_many(code, runs=RUNS, timeout=120, **extra):
    """Runs `code` in `runs` fresh interpreters at once; [(returncode, stderr)]."""
    procs = [subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], env=child_env(**extra),
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE) for _ in range(runs)]
    results = []
    for p in procs:
        try:
            _, err = p.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            _, err = p.communicate()
            err += b"\n(no exit within the time limit)"
        results.append((p.returncode, err.decode(errors="replace")))
    return results


def assert_all_clean(results):
    bad = [(rc, err) for rc, err in results if rc != 0]
    assert not bad, f"{len(bad)} of {len(results)} runs ended abnormally; first: {bad[0]}"


# ---- exit with work in flight ----------------------------------------------------

ASYNC_CALL_THEN_EXIT = """
    import asyncio, atexit
    import corvane._corvane as c
    if {shutdown}:
        atexit.register(c.rpc_shutdown)
    async def main():
        loop = asyncio.get_running_loop()
        fut = loop.create_future()
        ticket = c.rpc_call_async(loop, lambda o: fut.done() or fut.set_result(o), "localhost:1", "r1", "me",
                                  "t", b"x", 5000, "m")
        await fut
        del ticket
    asyncio.run(main())
"""

# Daemon threads keep calling a server in the same process while the main
# thread returns: its handler threads are mid-call when finalization starts.
DAEMON_CALLERS_THEN_EXIT = """
    import itertools, threading, time
    import corvane._corvane as c
    started = threading.Event()
    def handler(op, method, payload, caller, rid, batch):
        started.set()
        time.sleep(0.01)
        return (0, payload, "", "", "", None, None, [])
    server = c.RpcServer("srv", ["m"], handler, lambda: True, "127.0.0.1")
    ids = itertools.count()
    def caller():
        while True:
            c.rpc_call_sync(f"127.0.0.1:{server.port}", f"r{next(ids)}", "me", "srv", b"x", 5000, "m")
    for _ in range(4):
        threading.Thread(target=caller, daemon=True).start()
    started.wait()
"""


# A peer that accepts, reads everything and never answers, at `ep`; `seen`
# is released at every read.
SILENT_PEER = """
    import asyncio, socket, threading
    import corvane._corvane as c
    silent = socket.create_server(("127.0.0.1", 0))
    seen = threading.Semaphore(0)
    def sink():
        while True:
            conn, _ = silent.accept()
            threading.Thread(target=drain, args=(conn,), daemon=True).start()
    def drain(conn):
        while conn.recv(65536):
            seen.release()
    threading.Thread(target=sink, daemon=True).start()
    ep = f"127.0.0.1:{silent.getsockname()[1]}"
"""

# Many calls to the silent peer are still in flight when the interpreter
# exits: their outcomes would come long after the asyncio loop is gone.
# Some were cancelled through their tickets, the others are merely
# forgotten.
SILENT_PEER_CALLS_THEN_EXIT = SILENT_PEER + """
    async def main():
        loop = asyncio.get_running_loop()
        tickets = [c.rpc_call_async(loop, lambda o: None, ep, f"r{k}", "me", "t", b"x" * (k % 300), 600_000, "m")
                   for k in range(200)]
        for t in tickets[::3]:
            t.cancel()
        while not seen.acquire(blocking=False):
            await asyncio.sleep(0.01)
        return tickets
    kept = asyncio.run(main())
"""


# A raw peer's requests hold handlers that never return (one waits on an
# Event that is never set, one sleeps for an hour), and a daemon thread is
# in an unbounded synchronous call to the same server, when the main thread
# returns without closing the server.
HANDLERS_NEVER_RETURN_THEN_EXIT = """
    import socket, struct, threading, time
    import msgpack
    import corvane._corvane as c
    never = threading.Event()
    entered = threading.Semaphore(0)
    def handler(op, method, payload, caller, rid, batch):
        entered.release()
        if method == "sleep":
            time.sleep(3600)
        never.wait()
        return (0, payload, "", "", "", None, None, [])
    server = c.RpcServer("srv", ["wait", "sleep"], handler, lambda: True, "127.0.0.1")
    peer = socket.create_connection(("127.0.0.1", server.port))
    for rid, method in (("h1", "wait"), ("h2", "sleep")):
        doc = msgpack.packb({"v": 1, "id": rid, "from": "peer", "to": "srv", "op": "call", "method": method,
                             "body": b""})
        peer.sendall(struct.pack(">I", len(doc)) + doc)
    threading.Thread(target=c.rpc_call_sync, args=(f"127.0.0.1:{server.port}", "r1", "me", "srv", b"x",
                                                   2**64 - 1, "wait"), daemon=True).start()
    for _ in range(3):
        entered.acquire()
"""


# Daemon threads blocked in rpc_call_sync on a warm connection to a peer
# that answered once and then went silent: each reads the socket itself and
# takes the interpreter lock back between slices of its wait to look for
# signals, while the interpreter finalizes.
SYNC_CALLERS_READING_THEN_EXIT = """
    import os, socket, struct, threading, time
    import msgpack
    import corvane._corvane as c
    peer = socket.create_server(("127.0.0.1", 0))
    seen = threading.Semaphore(0)
    def serve():
        conn, _ = peer.accept()
        body = conn.recv(struct.unpack(">I", conn.recv(4, socket.MSG_WAITALL))[0], socket.MSG_WAITALL)
        req = msgpack.unpackb(body, raw=False)
        reply = msgpack.packb({"v": 1, "id": req["id"], "status": "success", "body": req["body"]})
        conn.sendall(struct.pack(">I", len(reply)) + reply)
        while conn.recv(65536):
            seen.release()
    threading.Thread(target=serve, daemon=True).start()
    ep = f"127.0.0.1:{peer.getsockname()[1]}"
    assert c.rpc_call_sync(ep, "warm", "me", "t", b"x", 30000, "m").kind == c.RPC_OUTCOME_REPLY
    for k in range(4):
        threading.Thread(target=c.rpc_call_sync, args=(ep, f"r{k}", "me", "t", b"x", 600_000, "m"),
                         daemon=True).start()
    seen.acquire()
    # Not a wait: the runs end at points spread over two interrupt slices,
    # so that some end while a caller has the interpreter lock back.
    time.sleep(0.01 * (os.getpid() % 20))
"""


@pytest.mark.parametrize("code", [
    ASYNC_CALL_THEN_EXIT.format(shutdown=False),
    ASYNC_CALL_THEN_EXIT.format(shutdown=True),
    DAEMON_CALLERS_THEN_EXIT,
    SILENT_PEER_CALLS_THEN_EXIT,
    HANDLERS_NEVER_RETURN_THEN_EXIT,
    SYNC_CALLERS_READING_THEN_EXIT,
], ids=["async-call", "async-call-rpc_shutdown-at-exit", "daemon-callers", "silent-peer-calls-in-flight",
        "handlers-never-return", "sync-callers-reading-a-silent-peer"])
def test_exit_with_calls_in_flight_ends_cleanly(code):
    assert_all_clean(run_many(code))


# The same, with the handler in a module of its own: nothing the server
# holds reaches the script's globals, so the server is released while the
# interpreter finalizes them, with its handlers still blocked.
UNCLOSED_SERVER_HANDLER_ELSEWHERE_THEN_EXIT = """
    import socket, struct, types
    import msgpack
    import corvane._corvane as c
    handlers = types.ModuleType("handlers")
    exec('''if True:
        import threading
        never = threading.Event()
        entered = threading.Event()
        def handler(op, method, payload, caller, rid, batch):
            entered.set()
            never.wait()
        def owned():
            return True
    ''', handlers.__dict__)
    server = c.RpcServer("srv", ["wait"], handlers.handler, handlers.owned, "127.0.0.1")
    peer = socket.create_connection(("127.0.0.1", server.port))
    doc = msgpack.packb({"v": 1, "id": "h1", "from": "peer", "to": "srv", "op": "call", "method": "wait",
                         "body": b""})
    peer.sendall(struct.pack(">I", len(doc)) + doc)
    handlers.entered.wait()
"""


def test_an_unclosed_server_whose_handler_never_returns_lets_the_process_exit():
    # Deterministic: a few runs, each either exits or waits for ever.
    assert_all_clean(run_many(UNCLOSED_SERVER_HANDLER_ELSEWHERE_THEN_EXIT, runs=3, timeout=60))


@pytest.mark.parametrize("stuck", ["threading.Event().wait()", "while True: pass"])
def test_an_outcome_hand_over_that_never_returns_lets_the_process_exit(stuck):
    # A stand-in loop whose call_soon_threadsafe never returns (a full queue
    # nobody drains any more, with the lock released, or a spin holding it)
    # when the script ends: exit must not wait for it.
    code = f"""
        import threading
        import corvane._corvane as c
        entered = threading.Event()
        class Loop:
            def call_soon_threadsafe(self, callback, completion):
                entered.set()
                {stuck}
        server = c.RpcServer("srv", ["m"], lambda *a: (0, b"", "", "", "", None, None, []), lambda: True,
                             "127.0.0.1")
        ticket = c.rpc_call_async(Loop(), print, f"127.0.0.1:{{server.port}}", "r1", "me", "srv", b"", 60_000, "m")
        entered.wait()
        server.close()
    """
    # Deterministic: a few runs, each either exits or waits for ever.
    assert_all_clean(run_many(code, runs=3, timeout=60))


# ---- references dropped on runtime threads ----------------------------------------

@pytest.mark.parametrize("close", ["close()", "atexit.register(server.close)"])
def test_a_closed_server_lets_the_script_be_finalized_at_exit(tmp_path, close):
    # The server gives up its callback when closed; a callback it kept (the
    # script's lambda, whose globals hold the server) would keep every
    # global of the script alive at exit, and the file below would never be
    # flushed.
    out = tmp_path / "log"
    code = f"""
        import atexit
        import corvane._corvane as c
        log = open({str(out)!r}, "w")
        log.write("written, not flushed")
        server = c.RpcServer("srv", ["m"], lambda *a: (0, a[2], "", "", "", None, None, []), lambda: True,
                             "127.0.0.1")
        {"server." + close if close == "close()" else close}
    """
    assert_all_clean(run_many(code, runs=1))
    assert out.read_text() == "written, not flushed"


def test_references_dropped_after_a_subinterpreter_existed():
    # Once a subinterpreter has existed CPython's own "do I hold the lock"
    # check always says yes. A cancelled call drops the callback's last
    # reference on a runtime thread, without the lock: it must not be freed
    # there, but handed to this thread.
    code = """
        import socket
        import threading
        import _xxsubinterpreters as interpreters
        import corvane._corvane as c
        interpreters.destroy(interpreters.create())
        silent = socket.create_server(("127.0.0.1", 0))   # accepts, never answers
        freed = threading.Event()
        where = []
        class Loop:
            def call_soon_threadsafe(self, callback, completion):
                pass
        class Callback:
            def __call__(self, outcome):
                pass
            def __del__(self):
                where.append(threading.get_ident())
                freed.set()
        ticket = c.rpc_call_async(Loop(), Callback(), f"127.0.0.1:{silent.getsockname()[1]}", "r1", "me", "t", b"x",
                                  60000, "m")
        ticket.cancel()
        while not freed.is_set():
            freed.wait(0.01)   # the deferred release runs on this thread
        assert where == [threading.get_ident()], where
    """
    assert_all_clean(run_many(code, runs=4))


# ---- a handler job that throws with the lock taken ---------------------------------

@pytest.mark.parametrize("kind", ["bad_alloc", "logic"])
def test_a_handler_job_that_throws_is_answered_and_gives_the_lock_back(kind):
    code = """
        import corvane._corvane as c
        def handler(op, method, payload, caller, rid, batch):
            return (0, payload, "", "", "", None, None, [])
        server = c.RpcServer("srv", ["m"], handler, lambda: True, "127.0.0.1")
        ep = f"127.0.0.1:{server.port}"
        first = c.rpc_call_sync(ep, "r1", "me", "srv", b"one", 30000, "m")
        print(first.kind, first.status, first.message)
        second = c.rpc_call_sync(ep, "r2", "me", "srv", b"two", 30000, "m")
        print(second.kind, second.status, second.payload)
        server.close()
    """
    p = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=child_env(
        CORVANE_DEBUG_FAULTS=f"handler:{kind}"), capture_output=True, text=True, timeout=120)
    assert p.returncode == 0, p.stderr
    first, second = p.stdout.splitlines()
    expected = ("the Python handler ran out of memory" if kind == "bad_alloc"
                else "the Python handler failed: injected fault at handler")
    assert first == f"0 7 {expected}"
    assert second == "0 0 b'two'"


# ---- a handler that uses its own server while close() waits for it ------------------

@pytest.mark.parametrize("use", ["stats", "close", "abandon"])
def test_a_handler_may_use_its_server_while_close_waits_for_it(use):
    code = f"""
        import socket, threading
        import corvane._corvane as c
        started = threading.Event()
        used = []
        def handler(op, method, payload, caller, rid, batch):
            started.set()
            # close() has begun once the listener refuses connections (a
            # connection it accepted may be reset meanwhile: look again).
            while True:
                try:
                    socket.create_connection(("127.0.0.1", server.port), timeout=5).close()
                except ConnectionRefusedError:
                    break
                except OSError:
                    pass
            used.append(server.{use}())
            return (0, payload, "", "", "", None, None, [])
        server = c.RpcServer("srv", ["m"], handler, lambda: True, "127.0.0.1")
        ep = f"127.0.0.1:{{server.port}}"
        outcome = []
        t = threading.Thread(target=lambda: outcome.append(c.rpc_call_sync(ep, "r1", "me", "srv", b"x", 60000, "m")))
        t.start()
        started.wait()
        server.close()
        t.join()
        print(repr(used) if used else outcome[0].message)
    """
    p = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=child_env(), capture_output=True,
                       text=True, timeout=60)
    assert p.returncode == 0, p.stderr
    assert p.stdout.strip() == ("[{}]" if use == "stats" else "[None]")


# ---- Ctrl-C in a blocking call ---------------------------------------------------------

def interrupted_child(code, ready):
    """Runs `code` in a child and sends it SIGINT once it is ready: once it
    printed the line `ready`, or, when `ready` is a function, once that
    returned (it is given the child, to read and write its pipes). Gives
    the child's exit code, its output from then on, its error output, and
    the seconds from the signal to its exit."""
    p = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], env=child_env(), stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        if callable(ready):
            ready(p)
        else:
            assert p.stdout.readline() == ready
        signalled = time.monotonic()
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=60)
        took = time.monotonic() - signalled
    finally:
        p.kill()
    return p.returncode, out, err, took


@pytest.mark.parametrize("blocked_in", ["rpc_call_sync", "rpc_call_sync_warm", "close"])
def test_ctrl_c_ends_a_blocking_call_at_once(blocked_in):
    # The handler blocks until the test ends it; the main thread is blocked
    # in a call to it (or in close(), which waits for it) with an unbounded
    # timeout when SIGINT arrives. On a warm connection the calling thread
    # writes its request and reads its reply itself; on a new one the
    # connect runs on the RPC runtime while the caller waits.
    code = f"""
        import sys, threading
        import corvane._corvane as c
        release = threading.Event()
        def handler(op, method, payload, caller, rid, batch):
            if method == "m":
                print("started", server.port, flush=True)
                release.wait()
            return (0, payload, "", "", "", None, None, [])
        server = c.RpcServer("srv", ["m", "w"], handler, lambda: True, "127.0.0.1")
        ep = f"127.0.0.1:{{server.port}}"
        if "{blocked_in}" == "rpc_call_sync_warm":
            assert c.rpc_call_sync(ep, "r0", "me", "srv", b"x", 60_000, "w").kind == c.RPC_OUTCOME_REPLY
        if "{blocked_in}" == "close":
            threading.Thread(target=c.rpc_call_sync, args=(ep, "r0", "me", "srv", b"x", 2**64 - 1, "m"),
                             daemon=True).start()
        try:
            if "{blocked_in}" == "close":
                sys.stdin.readline()   # the handler has started
                print("closing", flush=True)
                server.close()
            else:
                c.rpc_call_sync(ep, "r1", "me", "srv", b"x", 2**64 - 1, "m")
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        release.set()
    """
    def ready(p):
        word, port = p.stdout.readline().split()
        assert word == "started"
        if blocked_in == "close":
            p.stdin.write("go\n")
            p.stdin.flush()
            assert p.stdout.readline() == "closing\n"
            # close() is under way once the listener refuses connections.
            give_up = time.monotonic() + 60
            while True:
                try:
                    socket.create_connection(("127.0.0.1", int(port)), timeout=5).close()
                except ConnectionRefusedError:
                    break
                except OSError:
                    pass
                assert time.monotonic() < give_up, "close() never stopped the listener"

    code, out, err, took = interrupted_child(code, ready)
    assert code == 0, err
    assert out == "interrupted\n"
    # A bound, not a wait (the interrupt, then the process's exit): below
    # the 15 s after which the server would drop the idle-looking
    # connection and so end the call by itself.
    assert took < 10.0


@pytest.mark.parametrize("handler", ["waits", "spins"])
def test_ctrl_c_reaches_a_main_thread_waiting_while_a_handler_runs(handler):
    # A raw peer's request runs a handler that never returns: it waits with
    # the interpreter lock released, or spins holding it (let go only at
    # the switch interval). The main thread waits on an Event of its own
    # when SIGINT arrives: the KeyboardInterrupt is its, and the process
    # then exits with the handler still running and the server not closed.
    code = f"""
        import socket, struct, sys, threading
        import msgpack
        import corvane._corvane as c
        entered = threading.Event()
        def handler(op, method, payload, caller, rid, batch):
            entered.set()
            if "{handler}" == "spins":
                while True:
                    pass
            threading.Event().wait()
        server = c.RpcServer("srv", ["m"], handler, lambda: True, "127.0.0.1")
        peer = socket.create_connection(("127.0.0.1", server.port))
        doc = msgpack.packb({{"v": 1, "id": "h1", "from": "peer", "to": "srv", "op": "call", "method": "m",
                             "body": b""}})
        peer.sendall(struct.pack(">I", len(doc)) + doc)
        entered.wait()
        try:
            print("waiting", flush=True)
            threading.Event().wait()
        except KeyboardInterrupt:
            print("interrupted", flush=True)
    """
    code, out, err, took = interrupted_child(code, "waiting\n")
    assert code == 0, err
    assert out == "interrupted\n"
    assert took < 10.0  # a bound, not a wait: the interrupt, then the exit


def test_a_signal_sent_to_the_process_goes_to_the_applications_threads(registry):
    # Every kind of thread the module starts is running (the RPC runtime's
    # loops, the server's handler pool, the host-name lookups, the
    # membership client's runtime) when the main thread blocks SIGTERM and
    # the process is sent one: it must stay pending for the main thread's
    # sigtimedwait, not be taken by one of the module's threads, where its
    # default action would end the process.
    code = f"""
        import os, signal
        import corvane._corvane as c
        server = c.RpcServer("srv", ["m"], lambda *a: (0, b"ok", "", "", "", None, None, ()), lambda: True,
                             "127.0.0.1")
        out = c.rpc_call_sync(f"localhost:{{server.port}}", "r1", "me", "srv", b"", 10000, method="m")
        assert out.payload == b"ok", out.message
        member = c.Client("%s:%d", "signals", 1, 1, "open")
        signal.pthread_sigmask(signal.SIG_BLOCK, {{signal.SIGTERM}})
        os.kill(os.getpid(), signal.SIGTERM)
        got = signal.sigtimedwait({{signal.SIGTERM}}, 30)
        print("taken" if got is not None else "not seen", flush=True)
    """ % registry.address
    p = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=child_env(), capture_output=True,
                       text=True, timeout=60)
    assert (p.returncode, p.stdout) == (0, "taken\n"), p.stderr


def test_a_process_started_by_a_handler_has_the_applications_signal_mask():
    # The handler's thread takes no signal while it waits for work, but a
    # process the handler starts must not inherit that: with every signal
    # blocked it could not be stopped by SIGTERM or Ctrl-C. It gets the
    # mask of the application (here, nothing blocked).
    def handler(op, method, payload, caller, rid, batch):
        status = subprocess.run(["cat", "/proc/self/status"], capture_output=True, text=True).stdout
        blocked = next(line.split()[1] for line in status.splitlines() if line.startswith("SigBlk:"))
        return (0, blocked.encode(), "", "", "", None, None, ())

    server = _corvane.RpcServer("srv", ["m"], handler, lambda: True, "127.0.0.1")
    try:
        out = _corvane.rpc_call_sync(f"127.0.0.1:{server.port}", "mask", "me", "srv", b"", 30000, method="m")
        assert out.status == 0, out.message
        assert int(out.payload, 16) == 0
    finally:
        server.close()


def test_ctrl_c_with_half_a_reply_read_leaves_the_stream_whole():
    # The peer sends half of the blocked call's reply and stops; Ctrl-C
    # ends the call while its thread holds those bytes as the socket's
    # reader. The rest of that reply comes later, and the next call on the
    # same connection must find its own reply whole behind it.
    code = """
        import fcntl, socket, struct, termios, threading, time
        import msgpack
        import corvane._corvane as c
        peer = socket.create_server(("127.0.0.1", 0))
        go_on = threading.Event()
        def serve():
            conn, _ = peer.accept()
            def reply_to_next():
                n = struct.unpack(">I", conn.recv(4, socket.MSG_WAITALL))[0]
                req = msgpack.unpackb(conn.recv(n, socket.MSG_WAITALL), raw=False)
                body = msgpack.packb({"v": 1, "id": req["id"], "status": "success", "body": req["body"]})
                return struct.pack(">I", len(body)) + body
            conn.sendall(reply_to_next())
            cut = reply_to_next()
            conn.sendall(cut[:len(cut) // 2])
            # Ctrl-C only once the half is out of the client's socket, held
            # by whoever reads it (the blocked thread).
            fd = c.rpc_debug_fds()[0]
            while struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\\0" * 4))[0]:
                time.sleep(0.001)
            print("cut", flush=True)
            go_on.wait()
            conn.sendall(cut[len(cut) // 2:])
            while True:
                conn.sendall(reply_to_next())
        threading.Thread(target=serve, daemon=True).start()
        ep = f"127.0.0.1:{peer.getsockname()[1]}"
        assert c.rpc_call_sync(ep, "warm", "me", "t", b"w", 60_000, "m").kind == c.RPC_OUTCOME_REPLY
        try:
            c.rpc_call_sync(ep, "r1", "me", "t", b"x" * 10_000, 2**64 - 1, "m")
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        go_on.set()
        o = c.rpc_call_sync(ep, "r2", "me", "t", b"after", 60_000, "m")
        print(o.kind == c.RPC_OUTCOME_REPLY, o.payload, c.rpc_debug_state()["connections_opened"], flush=True)
    """
    code, out, err, _ = interrupted_child(code, "cut\n")
    assert code == 0, err
    assert out == "interrupted\nTrue b'after' 1\n", (out, err)


def test_ctrl_c_ends_an_asyncio_loop_with_calls_in_flight():
    # asyncio.run is awaiting 64 calls to a peer that never answers (no
    # deadline to speak of) when SIGINT arrives: the loop's tasks are
    # cancelled, their calls with them, and the process exits at once.
    code = SILENT_PEER + """
    async def one(loop, k):
        fut = loop.create_future()
        ticket = c.rpc_call_async(loop, lambda o: fut.done() or fut.set_result(o), ep, f"r{k}", "me", "t",
                                  b"x", 2**64 - 1, "m")
        try:
            return await fut
        finally:
            ticket.cancel()
    async def tick():
        # asyncio.run takes SIGINT by a Python handler, which runs only when
        # the main thread next runs Python code, and sets no wake-up
        # descriptor for it. A SIGINT that lands just before the loop
        # sleeps in epoll would leave it asleep for good (plain asyncio
        # does this too, with no corvane in the process), so the loop
        # wakes now and then to run it.
        while True:
            await asyncio.sleep(0.05)
    async def main():
        loop = asyncio.get_running_loop()
        calls = asyncio.gather(*(one(loop, k) for k in range(64)))
        ticker = asyncio.create_task(tick())
        await loop.run_in_executor(None, seen.acquire)
        print("in flight", flush=True)
        await calls
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    """
    code, out, err, _ = interrupted_child(code, "in flight\n")
    assert code == 0, err
    assert out == "interrupted\n", (out, err)


# ---- servers inherited through fork() --------------------------------------------------

@pytest.mark.parametrize("release", ["close", "drop"])
def test_a_forked_child_that_releases_the_server_leaves_the_parent_serving(release):
    def handler(op, method, payload, caller, rid, batch):
        return (0, payload, "", "", "", None, None, [])

    server = _corvane.RpcServer("srv", ["m"], handler, lambda: True, "127.0.0.1")
    ep = f"127.0.0.1:{server.port}"
    try:
        assert _corvane.rpc_call_sync(ep, "before", "me", "srv", b"a", 30000, "m").payload == b"a"
        pid = os.fork()
        if pid == 0:
            try:
                if release == "close":
                    server.close()
                else:
                    del server
            finally:
                os._exit(0)
        _, status = os.waitpid(pid, 0)
        assert status == 0
        for k in range(3):
            # New connections as well as the pooled one.
            _corvane.rpc_debug_clear_pools()
            outcome = _corvane.rpc_call_sync(ep, f"after{k}", "me", "srv", b"b", 30000, "m")
            assert (outcome.kind, outcome.payload) == (_corvane.RPC_OUTCOME_REPLY, b"b")
    finally:
        server.close()


@pytest.mark.parametrize("child_ends", ["returns", "raises"])
def test_a_child_forked_by_a_handler_ends_without_answering_the_parents_caller(child_ends):
    # The handler forks and the child goes back out of it, by a return or an
    # exception. The request and its connection are the parent's: the
    # caller must get the parent's answer, and the child, whose only thread
    # has nothing left to run, must end (as a Python thread's child does
    # when that thread returns) rather than wait for ever.
    code = f"""
        import json, os, time
        import corvane._corvane as c
        report = {{}}
        def handler(op, method, payload, caller, rid, batch):
            if method != "fork":
                return (0, payload, "", "", "", None, None, [])
            pid = os.fork()
            if pid == 0:
                if "{child_ends}" == "raises":
                    raise RuntimeError("raised in the child")
                return (0, b"child", "", "", "", None, None, [])
            give_up = time.monotonic() + 20
            while time.monotonic() < give_up:
                done, status = os.waitpid(pid, os.WNOHANG)
                if done:
                    report["child"] = os.waitstatus_to_exitcode(status)
                    break
                time.sleep(0.01)
            else:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                report["child"] = "still running"
            return (0, b"parent", "", "", "", None, None, [])
        server = c.RpcServer("srv", ["fork", "echo"], handler, lambda: True, "127.0.0.1")
        ep = f"127.0.0.1:{{server.port}}"
        first = c.rpc_call_sync(ep, "r1", "me", "srv", b"", 60_000, "fork")
        after = c.rpc_call_sync(ep, "r2", "me", "srv", b"after", 60_000, "echo")
        report["first"] = [first.kind, first.payload.decode()]
        report["after"] = [after.kind, after.payload.decode()]
        report["connections"] = c.rpc_debug_state()["connections_opened"]
        server.close()
        print(json.dumps(report), flush=True)
    """
    p = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=child_env(), capture_output=True,
                       text=True, timeout=120)
    assert p.returncode == 0, p.stderr
    assert json.loads(p.stdout.splitlines()[-1]) == {"child": 0, "first": [0, "parent"], "after": [0, "after"],
                                                     "connections": 1}, p.stderr


# ---- blob_owners: every item is converted before any is cloned -------------------------

def closed_blob():
    b = _corvane.BlobRef.create(b"x")
    b.close()
    return b


@pytest.mark.parametrize("owners, error, text", [
    (lambda: [closed_blob(), 1], TypeError, "argument 'blob_owners': 'int' object is not a BlobRef"),
    (lambda: [1, closed_blob()], TypeError, "argument 'blob_owners': 'int' object is not a BlobRef"),
    (lambda: [closed_blob()], _corvane.BlobError, None),
], ids=["closed-then-int", "int-then-closed", "closed-only"])
def test_blob_owners_are_all_converted_before_any_is_cloned(owners, error, text):
    with pytest.raises(error) as caught:
        _corvane.rpc_call_sync("127.0.0.1:1", "r1", "me", "t", b"x", 1000, "m", blob_owners=owners())
    if text is not None:
        assert str(caught.value) == text


# ---- a bytearray payload resized by Python code the call itself runs ----------------

# Python code that runs after the payload was taken and before the call
# copies it: it empties a 16 MiB bytearray, which frees (unmaps) its buffer.
RESIZED_PAYLOAD = {
    "sync, blob_owners sequence": """
        class Owners:
            def __len__(self): return 0
            def __getitem__(self, i):
                payload.clear()
                raise IndexError
        out = c.rpc_call_sync(ep, "r1", "me", "srv", payload, 30000, "m", blob_owners=Owners())
        assert (out.kind, len(out.payload), out.payload[:1]) == (0, SIZE, b"A"), (out.kind, len(out.payload))
    """,
    "async, loop_ attribute": """
        import asyncio
        async def main():
            loop = asyncio.get_running_loop()
            done = loop.create_future()
            class Loop:
                def __getattr__(self, name):
                    payload.clear()
                    return loop.call_soon_threadsafe
            ticket = c.rpc_call_async(Loop(), lambda comp: done.set_result(comp.resolve(False)), ep, "r2",
                                      "me", "srv", payload, 30000, "m")
            out = await asyncio.wait_for(done, 30)
            assert (out.kind, len(out.payload)) == (0, SIZE), (out.kind, len(out.payload))
        asyncio.run(main())
    """,
}


@pytest.mark.parametrize("case", list(RESIZED_PAYLOAD))
def test_a_payload_resized_during_the_call_is_sent_as_it_was_passed(case):
    code = textwrap.dedent("""
        import corvane._corvane as c
        SIZE = 16 << 20
        server = c.RpcServer("srv", ["m"], lambda *a: (0, a[2], "", "", "", None, None, []),
                             lambda: True, "127.0.0.1")
        ep = f"127.0.0.1:{server.port}"
        payload = bytearray(b"A" * SIZE)
    """) + textwrap.dedent(RESIZED_PAYLOAD[case]) + "server.close()\n"
    assert_all_clean(run_many(code, runs=1))


# ---- one thread state per handler thread ---------------------------------------------

def test_a_handler_thread_keeps_its_thread_state_between_calls():
    # Python's thread-local data lives in the thread state: a thread that
    # made a new one for every call would forget it between calls. A fresh
    # process, so that the pool holds no idle threads from other tests.
    code = """
        import threading
        import corvane._corvane as c
        local = threading.local()
        def handler(op, method, payload, caller, rid, batch):
            local.calls = getattr(local, "calls", 0) + 1
            return (0, f"{threading.get_ident()} {local.calls}".encode(), "", "", "", None, None, [])
        server = c.RpcServer("srv", ["m"], handler, lambda: True, "127.0.0.1")
        for k in range(20):
            # One call at a time: mostly the pool's one idle thread takes the next.
            print(c.rpc_call_sync(f"127.0.0.1:{server.port}", f"r{k}", "me", "srv", b"", 30000, "m").payload.decode())
        server.close()
    """
    p = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=child_env(), capture_output=True,
                       text=True, timeout=120)
    assert p.returncode == 0, p.stderr
    seen = {}
    for line in p.stdout.splitlines():
        ident, calls = line.split()
        seen.setdefault(ident, []).append(int(calls))
    assert max(len(v) for v in seen.values()) > 1
    for counts in seen.values():
        assert counts == list(range(1, len(counts) + 1))
