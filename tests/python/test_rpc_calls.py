"""rpc_call_sync and rpc_call_async: the checks made before the wire, every
outcome kind against scripted socket peers (python3-msgpack writes their
replies), round trips to a real RpcServer, pooling through rpc_debug_state,
cancellation, an asyncio program with 1,000 calls in flight, blobs across
processes, and calls from a forked child."""
import asyncio
import gc
import hashlib
import os
import socket
import struct
import subprocess
import sys
import threading
import time

import msgpack
import pytest

from corvane import _corvane
from corvane._corvane import (BlobError, BlobRef, RpcServer, rpc_call_async, rpc_call_sync, rpc_debug_state,
                              RPC_OUTCOME_NOT_DELIVERED, RPC_OUTCOME_REPLY, RPC_OUTCOME_UNKNOWN)
from conftest import PYTHON_DIR, Listener, unlistened_port

IDENTITY = "svc/0#1"


def echo_server(**kwargs):
    def callback(op, method, payload, caller, rid, batch_len):
        if method == "fail":
            return (5, b"", "ValueError", "no good", "Traceback: here", None, None, [])
        if op == "batch":
            return (0, payload, "", "", "", batch_len, batch_len, [])
        return (0, payload, "", "", "", None, None, [])
    return RpcServer(IDENTITY, ["echo", "fail"], callback, lambda: True, host="127.0.0.1", **kwargs)


@pytest.fixture(scope="module")
def server():
    s = echo_server()
    yield s
    s.close()


def endpoint_of(server):
    return f"127.0.0.1:{server.port}"


def call(endpoint, rid="r", payload=b"x", timeout_ms=10000, method="echo", **kw):
    return rpc_call_sync(endpoint, rid, "me/0#1", kw.pop("target", IDENTITY), payload, timeout_ms,
                         method=method, **kw)


def eventually(cond, timeout=30.0):
    deadline = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.005)
    return True


# ---- before the wire ----------------------------------------------------------------

@pytest.mark.parametrize("kwargs, text", [
    ({"method": None}, "native RPC needs either a method or a batch length, but never both"),
    ({"method": "echo", "batch_len": 1}, "native RPC needs either a method or a batch length, but never both"),
    ({"rid": ""}, "request id must be 1-200 bytes of printable ASCII"),
    ({"rid": "x" * 201}, "request id must be 1-200 bytes of printable ASCII"),
    ({"rid": "a\tb"}, "request id must be 1-200 bytes of printable ASCII"),
    ({"rid": "caf\u00e9"}, "request id must be 1-200 bytes of printable ASCII"),
    ({"method": "_x"}, "call metadata needs one public ASCII method and no batch length"),
    ({"method": "1x"}, "call metadata needs one public ASCII method and no batch length"),
    ({"method": ""}, "call metadata needs one public ASCII method and no batch length"),
    ({"method": "a-b"}, "call metadata needs one public ASCII method and no batch length"),
    ({"method": None, "batch_len": 129}, "batch metadata needs no method and a length from 0 through 128"),
])
def test_invalid_metadata_raises_value_error(kwargs, text):
    with pytest.raises(ValueError) as info:
        call(kwargs.pop("endpoint", "bad endpoint"), **kwargs)
    assert str(info.value) == text


@pytest.mark.parametrize("endpoint, text", [
    (" 127.0.0.1:1", "the native RPC endpoint must be a non-empty host:port"),
    ("127.0.0.1:1\u3000", "the native RPC endpoint must be a non-empty host:port"),
    ("", "the native RPC endpoint must be a non-empty host:port"),
    ("tcp://h:1", 'the method endpoint "tcp://h:1" is a URL; native method RPC requires host:port'),
    ('a"b\\c', 'the method endpoint "a\\"b\\\\c" has no port; native method RPC requires host:port'),
    ("host\n", "the native RPC endpoint must be a non-empty host:port"),
    ("ho\nst", 'the method endpoint "ho\\nst" has no port; native method RPC requires host:port'),
    # The resolver reads a host name up to its first NUL: this one would
    # reach 127.0.0.1.
    ("127.0.0.1\0.invalid:1", "the host name contains a NUL character"),
    ("127.0.0.1:1\0", "invalid port value"),
])
def test_an_unusable_endpoint_is_a_not_delivered_outcome(endpoint, text):
    o = call(endpoint)
    assert (o.kind, o.message, o.status, o.request_id, o.payload) == (RPC_OUTCOME_NOT_DELIVERED, text, None, "", b"")


def test_accepted_metadata_edges(server):
    ep = endpoint_of(server)
    for kwargs in [{"rid": "x" * 200}, {"rid": " ~ spaces ok "}, {"method": "a1_B"},
                   {"method": None, "batch_len": 0}, {"method": None, "batch_len": 128}]:
        o = call(ep, **kwargs)
        # Sent and answered (the method a1_B is not advertised: status 1).
        assert o.kind == RPC_OUTCOME_REPLY and o.status == (1 if "method" in kwargs and kwargs["method"] else 0), (
            kwargs, o.message)


def test_argument_checks_come_first():
    closed = BlobRef.create(b"c")
    closed.close()
    # BlobRefs are converted before the metadata is checked, the metadata
    # before the endpoint.
    with pytest.raises(BlobError, match="^BlobRef is closed$"):
        call("no port", rid="", blob_owners=[closed])
    with pytest.raises(TypeError, match="blob_owners"):
        call("h:1", blob_owners="not a list")
    with pytest.raises(TypeError, match="payload"):
        call("h:1", payload="text")
    with pytest.raises(OverflowError):
        call("h:1", timeout_ms=-1)
    with pytest.raises(OverflowError):
        call("h:1", method=None, batch_len=65536)
    with pytest.raises(TypeError, match="endpoint"):
        call(b"h:1")


def test_an_async_call_refuses_a_loop_that_could_never_take_its_outcome():
    # The outcome is handed over with loop_.call_soon_threadsafe on a worker
    # thread, where a failure would drop it unseen; any object with that
    # method will do.
    class StandIn:
        def call_soon_threadsafe(self, callback, completion):
            callback(completion)

    class NotCallable:
        call_soon_threadsafe = 1

    for loop in [None, object(), NotCallable()]:
        with pytest.raises(TypeError, match="^argument 'loop_': '%s' object has no callable call_soon_threadsafe$"
                           % type(loop).__name__):
            rpc_call_async(loop, lambda c: None, "h:1", "r", "me", "t", b"x", 1000, "echo")
    got = threading.Event()
    ticket = rpc_call_async(StandIn(), lambda c: got.set(), "no port", "r", "me", "t", b"x", 1000, "echo")
    assert got.wait(30)  # an unusable endpoint's outcome, through the stand-in
    del ticket


# ---- replies from a real server -----------------------------------------------------

def test_reply_outcomes(server):
    ep = endpoint_of(server)
    o = call(ep, rid="ok", payload=bytearray(b"hello"))
    assert (o.kind, o.request_id, o.status, o.payload, o.message, o.error_type, o.traceback,
            o.batch_index, o.completed) == (RPC_OUTCOME_REPLY, "ok", 0, b"hello", "", "", "", None, None)
    o = call(ep, rid="bad", method="fail")
    assert (o.kind, o.status, o.error_type, o.message, o.traceback) == (
        RPC_OUTCOME_REPLY, 5, "ValueError", "no good", "Traceback: here")
    o = call(ep, rid="b", method=None, batch_len=7, payload=b"batch")
    assert (o.status, o.batch_index, o.completed, o.payload) == (0, 7, 7, b"batch")
    o = call(ep, rid="who", target="other/0#1")
    assert (o.status, o.error_type, o.message) == (2, "Fenced", f"{IDENTITY} is served here, not other/0#1")
    o = call(ep, rid="m", method="absent")
    assert (o.status, o.error_type) == (1, "AttributeError")


def test_pooling_is_visible_in_the_debug_state(server):
    ep = endpoint_of(server)
    _corvane.rpc_debug_clear_pools()
    assert eventually(lambda: rpc_debug_state()["connections"] == 0)
    assert call(ep, rid="p1").status == 0
    assert call(ep, rid="p2").status == 0
    s = rpc_debug_state()
    assert s["pools"] == 1 and s["connections"] == 1 and s["connections_opened"] >= 1, s
    assert len(_corvane.rpc_debug_fds()) == 1
    _corvane.rpc_drop_endpoint("nobody:1")
    assert rpc_debug_state()["pools"] == 1
    _corvane.rpc_drop_endpoint(ep)
    assert rpc_debug_state()["pools"] == 0
    assert eventually(lambda: _corvane.rpc_debug_fds() == [])


# ---- scripted peers -----------------------------------------------------------------

def read_frame(conn):
    def exact(n):
        buf = b""
        while len(buf) < n:
            chunk = conn.recv(n - len(buf))
            if not chunk:
                return None
            buf += chunk
        return buf
    prefix = exact(4)
    if prefix is None:
        return None
    return exact(struct.unpack(">I", prefix)[0])


def frame(obj_or_bytes):
    body = obj_or_bytes if isinstance(obj_or_bytes, bytes) else msgpack.packb(obj_or_bytes, use_bin_type=True)
    return struct.pack(">I", len(body)) + body


def reply_to(req, **changes):
    r = {"v": 1, "id": req["id"], "status": "success", "body": req["body"]}
    r.update(changes)
    return r


class ScriptedPeer:
    """A listener on 127.0.0.1 whose every connection runs script(conn, request)
    for each request frame it reads."""

    def __init__(self, script):
        self.script = script
        self.requests = []
        self.stop = threading.Event()
        self.listening = Listener(self._serve)
        self.endpoint = self.listening.endpoint

    def _serve(self, conn):
        try:
            while True:
                body = read_frame(conn)
                if body is None:
                    return
                req = msgpack.unpackb(body, raw=False)
                self.requests.append(req)
                if self.script(conn, req, self) is False:
                    return
        except OSError:
            pass
        finally:
            conn.close()

    def close(self):
        self.stop.set()
        self.listening.close()


def never_answers(conn, req, peer):
    peer.stop.wait(60)
    return False


def close_after_reading(conn, req, peer):
    return False


def raw(make):
    def script(conn, req, peer):
        conn.sendall(make(req))
        peer.stop.wait(60)
        return False
    return script


@pytest.mark.parametrize("script, kind, text", [
    (never_answers, RPC_OUTCOME_UNKNOWN, "{ep} did not answer before the call timeout"),
    (close_after_reading, RPC_OUTCOME_UNKNOWN, "peer closed after delivery"),
    (raw(lambda req: struct.pack(">I", 0)), RPC_OUTCOME_UNKNOWN, "a zero-length frame is not a MessagePack envelope"),
    (raw(lambda req: frame(msgpack.packb(reply_to(req), use_bin_type=True) + b"\xc0")), RPC_OUTCOME_UNKNOWN,
     "cannot decode MessagePack: 1 trailing byte(s) after the envelope"),
    (raw(lambda req: frame(reply_to(req, v=2))), RPC_OUTCOME_UNKNOWN, "reply protocol mismatch"),
    (raw(lambda req: frame(reply_to(req, id="someone-else"))), RPC_OUTCOME_UNKNOWN, "*unknown or duplicate reply id"),
])
def test_peer_faults(script, kind, text):
    peer = ScriptedPeer(script)
    try:
        o = call(peer.endpoint, rid="f", timeout_ms=300 if script is never_answers else 10000)
        assert o.kind == kind and o.status is None and o.payload == b""
        expected = text.format(ep=peer.endpoint)
        if expected.startswith("*"):
            assert expected[1:] in o.message, o.message
        else:
            assert o.message == expected
        assert peer.requests and peer.requests[0]["id"] == "f"
    finally:
        peer.close()


def test_a_refused_connection_is_not_delivered():
    o = call(f"127.0.0.1:{unlistened_port()}")
    assert (o.kind, o.message) == (RPC_OUTCOME_NOT_DELIVERED, "Connection refused (os error 111)")


def test_replies_out_of_order_reach_their_callers():
    """Two calls pipelined on one connection; the peer answers the second first."""
    held = []
    lock = threading.Lock()

    def script(conn, req, peer):
        with lock:
            held.append(req)
            if len(held) == 2:
                conn.sendall(frame(reply_to(held[1])) + frame(reply_to(held[0])))
        return True

    peer = ScriptedPeer(script)
    try:
        results = {}
        threads = [threading.Thread(target=lambda r=r: results.__setitem__(r, call(peer.endpoint, rid=r, payload=r.encode())))
                   for r in ("first", "second")]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        assert {r: (o.request_id, o.payload) for r, o in results.items()} == {
            "first": ("first", b"first"), "second": ("second", b"second")}
    finally:
        peer.close()


# ---- asynchronous calls -------------------------------------------------------------

def run_async(coro):
    return asyncio.run(asyncio.wait_for(coro, 120))


async def acall(loop, endpoint, rid, payload=b"x", timeout_ms=10000, keep=None, **kw):
    fut = loop.create_future()

    def done(completion):
        if not fut.done():
            fut.set_result(completion.resolve(False))

    ticket = rpc_call_async(loop, done, endpoint, rid, "me/0#1", IDENTITY, payload, timeout_ms,
                            method=kw.pop("method", "echo"), **kw)
    if keep is not None:
        keep.append(ticket)
    try:
        return await fut
    finally:
        del ticket


def test_a_thousand_concurrent_async_calls():
    """1,000 calls started at once: more than the client admits to one
    endpoint (256 in flight), so some are refused up front as not delivered
    (safe to retry, and retried here); every call ends with its own reply.
    The handlers hold their requests until the first refusal has come back,
    so the limit is met however fast the first calls would be answered."""
    first_refusal = threading.Event()

    def held_echo(op, method, payload, caller, rid, batch_len):
        first_refusal.wait(60)
        return (0, payload, "", "", "", None, None, [])

    server = RpcServer(IDENTITY, ["echo"], held_echo, lambda: True, host="127.0.0.1")
    ep = endpoint_of(server)
    limit_text = f"{ep} is at the local native RPC in-flight or byte limit"

    async def one(loop, k):
        o = await acall(loop, ep, f"a{k}", str(k).encode(), timeout_ms=60000)
        if o.kind == RPC_OUTCOME_NOT_DELIVERED and o.message == limit_text:
            first_refusal.set()
        return o

    async def main():
        loop = asyncio.get_running_loop()
        pending = list(range(1000))
        done = {}
        refusals = rounds = 0
        while pending:
            rounds += 1
            outcomes = await asyncio.gather(*(one(loop, k) for k in pending))
            retry = []
            for k, o in zip(pending, outcomes):
                if o.kind == RPC_OUTCOME_NOT_DELIVERED and o.message == limit_text:
                    retry.append(k)
                else:
                    done[k] = o
            refusals += len(retry)
            pending = retry
        return done, refusals, rounds

    try:
        done, refusals, rounds = run_async(main())
    finally:
        first_refusal.set()
        server.close()
    assert all(o.kind == RPC_OUTCOME_REPLY and o.status == 0 for o in done.values())
    assert [done[k].payload for k in range(1000)] == [str(k).encode() for k in range(1000)]
    assert refusals > 0 and rounds < 100
    assert eventually(lambda: rpc_debug_state()["in_flight"] == 0)


def test_async_outcome_kinds_and_resolve_once(server):
    async def main():
        loop = asyncio.get_running_loop()
        bad = await acall(loop, "no-port", "e")
        refused = await acall(loop, f"127.0.0.1:{unlistened_port()}", "r")
        completions = []
        got = asyncio.Event()
        ticket = rpc_call_async(loop, lambda c: (completions.append(c), got.set()), endpoint_of(server), "c",
                                "me", IDENTITY, b"z", 10000, method="echo")
        await got.wait()
        return bad, refused, completions[0], ticket

    bad, refused, completion, ticket = run_async(main())
    assert (bad.kind, bad.message) == (RPC_OUTCOME_NOT_DELIVERED,
                                       'the method endpoint "no-port" has no port; native method RPC requires host:port')
    assert (refused.kind, refused.message) == (RPC_OUTCOME_NOT_DELIVERED, "Connection refused (os error 111)")
    with pytest.raises(TypeError):
        completion.resolve(1)
    assert completion.resolve(True).payload == b"z"
    with pytest.raises(RuntimeError, match="^native RPC completion was already resolved$"):
        completion.resolve(False)
    ticket.cancel()
    ticket.cancel()


def test_async_calls_to_a_silent_peer_each_end_at_their_deadline():
    """A peer that reads every request and answers none of them until told:
    200 asynchronous calls each end at their own deadline as "did not
    answer", or "not delivered" for a request still queued then (none lost,
    none early, none twice), and the connections they used still carry a
    call the peer answers."""
    def script(conn, req, peer):
        if req["body"] == b"answer":
            conn.sendall(frame(reply_to(req)))
        return True

    peer = ScriptedPeer(script)
    try:
        async def main():
            loop = asyncio.get_running_loop()
            started = loop.time()
            silent = await asyncio.gather(*(acall(loop, peer.endpoint, f"s{k}", b"hold", timeout_ms=300)
                                            for k in range(200)))
            waited = loop.time() - started
            answered = await acall(loop, peer.endpoint, "after", b"answer")
            return silent, waited, answered

        silent, waited, answered = run_async(main())
        # Each call's request left and went unanswered; on a loaded machine
        # a call may still be waiting for its connection, or its request be
        # still queued, at its deadline, and then it was never delivered.
        allowed = {(RPC_OUTCOME_UNKNOWN, f"{peer.endpoint} did not answer before the call timeout"),
                   (RPC_OUTCOME_NOT_DELIVERED,
                    f"the request was not completely written to {peer.endpoint} before timeout"),
                   (RPC_OUTCOME_NOT_DELIVERED, "connection admission exceeded the call timeout"),
                   (RPC_OUTCOME_NOT_DELIVERED, "connect timed out")}
        assert {(o.kind, o.message) for o in silent} <= allowed
        assert len(silent) == 200
        assert waited >= 0.3
        assert (answered.kind, answered.status, answered.payload) == (RPC_OUTCOME_REPLY, 0, b"answer")
        assert eventually(lambda: rpc_debug_state()["in_flight"] == 0)
    finally:
        peer.close()


def test_cancelled_and_dropped_tickets_never_call_back():
    peer = ScriptedPeer(never_answers)
    try:
        async def main():
            loop = asyncio.get_running_loop()
            called = []
            ticket = rpc_call_async(loop, called.append, peer.endpoint, "c1", "me", IDENTITY, b"", 60000,
                                    method="echo")
            # Dropped at once: nothing keeps the call.
            rpc_call_async(loop, called.append, peer.endpoint, "c2", "me", IDENTITY, b"", 60000, method="echo")
            await asyncio.to_thread(eventually, lambda: len(peer.requests) >= 1)
            ticket.cancel()
            # A call made afterwards on a fresh ticket completes; by then the
            # cancelled ones have had every chance to call back.
            await asyncio.to_thread(eventually, lambda: rpc_debug_state()["in_flight"] == 0)
            return called

        assert run_async(main()) == []
    finally:
        peer.close()


def test_rpc_shutdown_silences_async_outcomes_only(server):
    ep = endpoint_of(server)
    try:
        _corvane.rpc_shutdown()
        assert call(ep, rid="sync").status == 0

        async def main():
            loop = asyncio.get_running_loop()
            called = []
            keep = rpc_call_async(loop, called.append, ep, "quiet", "me", IDENTITY, b"", 10000, method="echo")
            await asyncio.to_thread(eventually, lambda: server.stats()["calls"] >= before + 1)
            await asyncio.to_thread(eventually, lambda: rpc_debug_state()["in_flight"] == 0)
            await asyncio.sleep(0)
            del keep
            return called

        before = server.stats()["calls"]
        assert run_async(main()) == []
    finally:
        # The one switch back on; in the process that built the live state it
        # leaves the state alone.
        _corvane.rpc_reset_after_fork()
    generation = rpc_debug_state()["generation"]

    async def loud():
        return await acall(asyncio.get_running_loop(), ep, "loud")

    assert run_async(loud()).status == 0
    assert rpc_debug_state()["generation"] == generation


# ---- blobs across processes ---------------------------------------------------------

HANDLER_PROCESS = """
import hashlib, sys, threading
from corvane._corvane import BlobRef, RpcServer
made = []
def callback(op, method, payload, caller, rid, batch_len):
    if method == "digest":
        b = BlobRef.from_descriptor(payload)
        digest = hashlib.sha256(b.view()).hexdigest().encode()
        b.close()
        return (0, digest, "", "", "", None, None, [])
    out = BlobRef.create(b"r" * (1 << 20))
    made.append(out)
    return (0, out.descriptor(), "", "", "", None, None, [out])
s = RpcServer("blobs/0#1", ["digest", "give"], callback, lambda: True, host="127.0.0.1")
print(s.port, flush=True)
sys.stdin.readline()
s.close()
"""


def test_a_mebibyte_blob_as_owner_to_another_process_and_reply_blobs_back():
    env = dict(os.environ, PYTHONPATH=str(PYTHON_DIR))
    proc = subprocess.Popen([sys.executable, "-c", HANDLER_PROCESS], env=env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    try:
        ep = f"127.0.0.1:{proc.stdout.readline().strip()}"
        data = os.urandom(1 << 20)
        blob = BlobRef.create(data)
        o = rpc_call_sync(ep, "d", "me", "blobs/0#1", blob.descriptor(), 30000, method="digest", blob_owners=[blob])
        assert (o.status, o.payload) == (0, hashlib.sha256(data).hexdigest().encode())
        blob.close()

        o = rpc_call_sync(ep, "g", "me", "blobs/0#1", b"", 30000, method="give")
        assert o.status == 0, o.message
        got = BlobRef.from_descriptor(o.payload)
        assert bytes(got) == b"r" * (1 << 20)
        got.close()
        del o  # acknowledges the reply's BlobRefs; the id is free again
        gc.collect()
        assert eventually(lambda: rpc_call_sync(ep, "g", "me", "blobs/0#1", b"", 30000,
                                                method="give").status == 0)
    finally:
        proc.communicate("exit\n", timeout=60)


ECHO_PROCESS = f"""
import sys
from corvane._corvane import RpcServer
s = RpcServer({IDENTITY!r}, ["echo"], lambda op, m, payload, *rest: (0, payload, "", "", "", None, None, []),
              lambda: True, host="127.0.0.1")
print(s.port, flush=True)
sys.stdin.readline()
"""


def test_a_call_after_its_server_was_killed_is_not_delivered():
    # The killed server's end is in the pooled connection's socket before
    # the next call; the call must not go out there (it could only end
    # "unknown"), but try a new connection, which is refused.
    env = dict(os.environ, PYTHONPATH=str(PYTHON_DIR))
    for k in range(12):
        proc = subprocess.Popen([sys.executable, "-c", ECHO_PROCESS], env=env, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True)
        try:
            ep = f"127.0.0.1:{proc.stdout.readline().strip()}"
            assert call(ep, rid=f"warm{k}").status == 0
        finally:
            proc.kill()
            proc.wait()
            proc.stdout.close()
            proc.stdin.close()
        if k % 2 == 0:
            o = call(ep, rid=f"after{k}")
        else:
            async def after():
                return await acall(asyncio.get_running_loop(), ep, f"after{k}")
            o = asyncio.run(after())
        assert o.kind == RPC_OUTCOME_NOT_DELIVERED, (k, o.kind, o.message)


# ---- fork -----------------------------------------------------------------------------

# gcc 12's AddressSanitizer does not take its allocator's locks around
# fork(): a child forked while another thread allocates can inherit one
# held, and hangs in its first allocation of that size.
@pytest.mark.skipif(bool(os.environ.get("CORVANE_SANITIZED")),
                    reason="the sanitizer's allocator is not fork-safe with allocating threads")
def test_a_forked_child_calls_on_a_new_generation_while_the_parent_goes_on(server):
    from test_blob import run_forked
    ep = endpoint_of(server)
    assert call(ep, rid="before").status == 0
    parent = rpc_debug_state()
    stop = threading.Event()
    parent_results = []

    def keep_calling():
        k = 0
        while not stop.is_set():
            parent_results.append(call(ep, rid=f"p{k}").status)
            k += 1

    # Asynchronous outcomes keep being handed over while the parent forks:
    # a hand-over under way in the parent must not hold up the child's.
    async def keep_calling_async():
        loop = asyncio.get_running_loop()
        k = 0
        while not stop.is_set():
            outcomes = await asyncio.gather(*(acall(loop, ep, f"q{k}-{j}") for j in range(16)))
            parent_results.extend(o.status for o in outcomes)
            k += 1

    caller = threading.Thread(target=keep_calling)
    async_caller = threading.Thread(target=lambda: run_async(keep_calling_async()))
    caller.start()
    async_caller.start()
    try:
        def child():
            _corvane.rpc_reset_after_fork()
            _corvane.blob_close_after_fork()
            s = rpc_debug_state()
            assert s["pid"] == os.getpid() and s["generation"] == parent["generation"] + 1, s
            statuses = [call(ep, rid=f"c{k}", payload=b"child").status for k in range(20)]
            assert statuses == [0] * 20, statuses

            async def child_async():
                loop = asyncio.get_running_loop()
                return await asyncio.gather(*(acall(loop, ep, f"ca{k}", b"child") for k in range(20)))

            outcomes = run_async(child_async())
            assert [o.status for o in outcomes] == [0] * 20
            return "ok"

        assert run_forked(child) == "'ok'"
    finally:
        stop.set()
        caller.join(60)
        async_caller.join(60)
    assert parent_results and set(parent_results) == {0}
    assert rpc_debug_state()["generation"] == parent["generation"]


@pytest.mark.skipif(bool(os.environ.get("CORVANE_SANITIZED")),
                    reason="the sanitizer's allocator is not fork-safe with allocating threads")
def test_a_child_forked_while_a_thread_reads_its_own_reply_calls_on_a_connection_of_its_own():
    # The parent's thread is blocked in a call whose reply the peer holds
    # back: it has written its request and reads the socket itself. The
    # child inherits that connection with its read role taken; without
    # rpc_reset_after_fork its call must build a new client and connect
    # anew, never write to or wait on the inherited socket.
    from test_blob import run_forked
    release = threading.Event()
    held = threading.Event()
    seen = []

    def script(conn, req, peer):
        seen.append((conn, req["id"]))
        if req["id"] == "held":
            held.set()
            release.wait(60)
        conn.sendall(frame(reply_to(req)))

    peer = ScriptedPeer(script)
    try:
        assert call(peer.endpoint, rid="warm").kind == RPC_OUTCOME_REPLY
        out = []
        caller = threading.Thread(
            target=lambda: out.append(call(peer.endpoint, rid="held", payload=b"held", timeout_ms=60000)))
        caller.start()
        assert held.wait(60)

        def child():
            o = call(peer.endpoint, rid="child", payload=b"child")
            assert (o.kind, o.payload) == (RPC_OUTCOME_REPLY, b"child"), o.message
            assert len(_corvane.rpc_debug_fds()) == 1
            return "ok"

        try:
            assert run_forked(child) == "'ok'"
        finally:
            release.set()
            caller.join(60)
        assert (out[0].kind, out[0].payload) == (RPC_OUTCOME_REPLY, b"held")
        first = seen[0][0]
        assert [rid for conn, rid in seen if conn is first] == ["warm", "held"]
        assert call(peer.endpoint, rid="after").kind == RPC_OUTCOME_REPLY
    finally:
        peer.close()


def test_a_handler_may_make_a_nested_synchronous_call_to_its_own_server():
    holder = {}

    def callback(op, method, payload, caller, rid, batch_len):
        if method == "outer":
            inner = rpc_call_sync(holder["ep"], rid + "-in", IDENTITY, IDENTITY, payload + b"!", 10000,
                                  method="inner")
            return (0, inner.payload, "", "", "", None, None, [])
        return (0, payload.upper(), "", "", "", None, None, [])

    s = RpcServer(IDENTITY, ["outer", "inner"], callback, lambda: True, host="127.0.0.1", max_concurrency=8)
    holder["ep"] = endpoint_of(s)
    try:
        results = []
        threads = [threading.Thread(target=lambda k=k: results.append(
            call(holder["ep"], rid=f"n{k}", payload=b"abc", method="outer").payload)) for k in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        assert results == [b"ABC!"] * 4
    finally:
        s.close()
