"""The RPC binding at the interpreter's edges: exit with work in flight,
the interpreter lock on the runtime's and the handler pool's threads,
closing a server from its own handler, Ctrl-C in blocking calls, and
servers inherited through fork(). Most cases run in fresh processes, since
what they exercise is a process's exit or its signals."""
import os
import signal
import subprocess
import sys
import textwrap

import pytest

from corvane import _corvane
from conftest import PYTHON_DIR

RUNS = 20


def child_env(**extra):
    env = dict(os.environ)
    env["PYTHONPATH"] = str(PYTHON_DIR) + os.pathsep + env.get("PYTHONPATH", "")
    env.update(extra)
    return env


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


@pytest.mark.parametrize("code", [
    ASYNC_CALL_THEN_EXIT.format(shutdown=False),
    ASYNC_CALL_THEN_EXIT.format(shutdown=True),
    DAEMON_CALLERS_THEN_EXIT,
], ids=["async-call", "async-call-rpc_shutdown-at-exit", "daemon-callers"])
def test_exit_with_calls_in_flight_ends_cleanly(code):
    assert_all_clean(run_many(code))


# ---- references dropped on runtime threads ----------------------------------------

def test_references_dropped_after_a_subinterpreter_existed():
    # Once a subinterpreter has existed CPython's own "do I hold the lock"
    # check always says yes; the callback's last reference is dropped on a
    # runtime thread, which must not free it there.
    code = """
        import threading
        import _xxsubinterpreters as interpreters
        import corvane._corvane as c
        interpreters.destroy(interpreters.create())
        delivered = threading.Event()
        freed = threading.Event()
        class Loop:
            def call_soon_threadsafe(self, callback, completion):
                delivered.set()
        class Callback:
            def __call__(self, outcome):
                pass
            def __del__(self):
                freed.set()
        ticket = c.rpc_call_async(Loop(), Callback(), "127.0.0.1:1", "r1", "me", "t", b"x", 5000, "m")
        assert delivered.wait(60)
        while not freed.is_set():
            freed.wait(0.01)   # the deferred release runs on this thread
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
