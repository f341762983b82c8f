"""The RPC client and server, and the membership client's heartbeat, in a
process that runs out of memory or threads. Each case runs in a child process whose address-space limit is
lowered once it is warm (its threads started), so that a large allocation
or a new thread's stack no longer fits while small allocations still do;
the limits never reach the test process. The child uses one malloc arena,
so that no thread has a reserved heap of its own to grow into."""
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import child_env

# A sanitizer maps terabytes of shadow up front, so a limit set just above
# what the child maps would starve nothing.
pytestmark = pytest.mark.skipif(bool(os.environ.get("CORVANE_SANITIZED")),
                                reason="an address-space limit means little under a sanitizer")

# Sets the child's address-space limit a few MiB above what it maps now.
STARVE = textwrap.dedent("""
    import resource

    def starve(headroom_mib=4):
        for line in open("/proc/self/status"):
            if line.startswith("VmSize:"):
                mapped = int(line.split()[1]) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (mapped + (headroom_mib << 20), resource.RLIM_INFINITY))
""")

# A server in a process of its own (not starved): echo, and big (a 30 MiB reply).
SERVER = textwrap.dedent("""
    import sys, corvane
    def handle(operation, method, payload, caller, request_id, batch_len):
        body = b"z" * (30 << 20) if method == "big" else payload
        return (corvane.RPC_STATUS_SUCCESS, body, "", "", "", None, None, [])
    server = corvane.RpcServer("srv", ["echo", "big"], handle, lambda: True, host="127.0.0.1")
    print(server.port, flush=True)
    sys.stdin.read()
    server.close()
""")


def starved_env():
    return child_env(MALLOC_ARENA_MAX="1")


def run_child(code, *args):
    """Runs `code` (after STARVE) in a child; returns its stdout lines. A hang
    is a failure of the child, bounded here."""
    done = subprocess.run([sys.executable, "-c", STARVE + textwrap.dedent(code), *args], env=starved_env(),
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout.splitlines()


@pytest.fixture
def big_server():
    proc = subprocess.Popen([sys.executable, "-c", SERVER], env=starved_env(), stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    try:
        yield f"127.0.0.1:{int(proc.stdout.readline())}"
    finally:
        proc.stdin.close()
        proc.wait(timeout=60)
        proc.stdout.close()


# A reply too large for the caller's memory ends that call as an outcome
# (the request was delivered) and ends its connection, whichever thread
# read the reply: the caller's own (sync) or the runtime's (async). The
# next call to the endpoint goes out on a new connection and is served,
# rather than landing on a connection whose reader stopped mid-frame.
@pytest.mark.parametrize("how", ["sync", "async"])
def test_a_reply_the_caller_cannot_allocate_ends_its_connection_not_the_next_call(big_server, how):
    lines = run_child("""
        import asyncio, sys
        import corvane
        endpoint, how = sys.argv[1], sys.argv[2]

        def call(request_id, method):
            return corvane.rpc_call_sync(endpoint, request_id, "caller", "srv", b"q", 10_000, method=method)

        async def call_async(request_id, method):
            loop = asyncio.get_running_loop()
            done = loop.create_future()
            ticket = corvane.rpc_call_async(loop, lambda c: done.set_result(c.resolve(False)), endpoint,
                                            request_id, "caller", "srv", b"q", 10_000, method=method)
            outcome = await done
            del ticket
            return outcome

        for i in range(3):
            assert call(f"warm-{i}", "echo").kind == corvane.RPC_OUTCOME_REPLY
        starve()
        big = call("big", "big") if how == "sync" else asyncio.run(call_async("big", "big"))
        print(big.kind, big.message, flush=True)
        for i in range(3):
            after = call(f"after-{i}", "echo")
            print(after.kind, after.payload.decode(), after.message, flush=True)
    """, big_server, how)
    kind, _, message = lines[0].partition(" ")
    assert int(kind) == 2 and message.startswith("out of memory while reading a reply"), lines
    assert lines[1:] == ["0 q "] * 3, lines


# close() hands the wait for running handlers to a thread of its own, so
# that Ctrl-C can end it. When no thread can be started, the close must
# still wait with the interpreter lock released: a handler still running
# needs the lock to return, and a close that kept it would wait for ever.
# (The call itself ends as any call does whose server closes under it.)
@pytest.mark.parametrize("how", ["close", "abandon"])
def test_close_without_a_thread_to_spare_still_lets_running_handlers_finish(how):
    lines = run_child("""
        import sys, threading
        import corvane
        how = sys.argv[1]
        entered, closing, returned = threading.Event(), threading.Event(), threading.Event()

        def handle(operation, method, payload, caller, request_id, batch_len):
            entered.set()
            closing.wait(60)  # the lock released, then taken back to return
            returned.set()
            return (corvane.RPC_STATUS_SUCCESS, payload, "", "", "", None, None, [])

        server = corvane.RpcServer("srv", ["echo"], handle, lambda: True, host="127.0.0.1")
        endpoint = f"127.0.0.1:{server.port}"
        outcomes = []
        caller = threading.Thread(target=lambda: outcomes.append(
            corvane.rpc_call_sync(endpoint, "slow", "caller", "srv", b"q", 60_000, method="echo")))
        caller.start()
        assert entered.wait(60)
        starve()
        try:
            threading.Thread(target=lambda: None).start()
            print("a thread could still start", flush=True)
        except RuntimeError:
            pass
        closing.set()
        getattr(server, how)()
        print("closed", returned.is_set(), flush=True)
        caller.join()
    """, how)
    assert lines == ["closed True"]


# A registry answer too large for the member's memory (a peer may send up to
# 64 MiB) fails that beat, as any failed beat: the heartbeat goes on beating,
# and once memory is back it reads such answers again. Here the stand-in
# registry, in the same starved process and on one thread (a new thread's
# stack would not fit), answers every beat with 40 MiB that are not an
# envelope.
def test_an_answer_the_member_cannot_allocate_fails_the_beat_not_the_heartbeat():
    lines = run_child("""
        import resource, socket, struct, threading, time
        import corvane

        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(16)
        accepted = []

        def registry():
            chunk = bytes(1 << 20)
            while True:
                conn, _ = listener.accept()
                accepted.append(1)
                try:
                    n = struct.unpack(">I", conn.recv(4, socket.MSG_WAITALL))[0]
                    conn.recv(n, socket.MSG_WAITALL)
                    conn.sendall(struct.pack(">I", 40 << 20))
                    for _ in range(40):
                        conn.sendall(chunk)
                    conn.recv(1)  # until the member lets the connection go
                except OSError:
                    pass
                conn.close()

        threading.Thread(target=registry, daemon=True).start()
        client = corvane.Client(f"127.0.0.1:{listener.getsockname()[1]}", "pool", 1, 1, "q")
        client.start(100)

        def until(cond):
            give_up = time.monotonic() + 50
            while not cond():
                assert time.monotonic() < give_up, (len(accepted), client.stats()["beats_failed"], client.last_error())
                time.sleep(0.01)

        until(lambda: client.last_error().startswith("the reply is not a registry envelope"))
        starve()
        until(lambda: client.last_error() == "the exchange ran out of memory")
        seen = len(accepted)
        until(lambda: len(accepted) >= seen + 2)   # it goes on beating
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        until(lambda: client.last_error().startswith("the reply is not a registry envelope"))
        print("beating", flush=True)
    """)
    assert lines == ["beating"]
