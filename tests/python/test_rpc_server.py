"""RpcServer from Python, seen from the wire: python3-msgpack plays the caller
over a plain socket on 127.0.0.1 against a real server whose handlers are
Python functions. Also the process-wide RPC state: built lazily, one per
process, rebuilt with a new generation in a forked child."""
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
from corvane._corvane import BlobError, BlobRef, RpcServer
from conftest import PYTHON_DIR, Peer

IDENTITY = "pool/1#7"


class Handlers:
    """The server's callback: a per-method Python function, and a record of
    every call it received."""

    def __init__(self):
        self.calls = []
        self.owned = lambda: True
        self.by_method = {"echo": lambda op, m, p, c, r, b: (0, p, "", "", "", None, None, [])}

    def callback(self, op, method, payload, caller, request_id, batch_len):
        self.calls.append((op, method, payload, caller, request_id, batch_len))
        return self.by_method[method or "batch"](op, method, payload, caller, request_id, batch_len)


@pytest.fixture
def served():
    """(handlers, server, connect) with methods echo, block, work, blobs, fail."""
    h = Handlers()
    server = RpcServer(IDENTITY, ["echo", "block", "work", "blobs", "fail"], h.callback, lambda: h.owned(),
                       host="127.0.0.1")
    conns = []

    def connect():
        peer = Peer(socket.create_connection(("127.0.0.1", server.port), timeout=30))
        conns.append(peer)
        return peer

    yield h, server, connect
    for c in conns:
        c.sock.close()
    server.close()


def request(rid, method="echo", body=b"", to=IDENTITY, op="call", batch=None, caller="caller/0#1"):
    r = {"v": 1, "id": rid, "from": caller, "to": to, "op": op}
    if method is not None:
        r["method"] = method
    if batch is not None:
        r["batch"] = batch
    r["body"] = body
    return r


def read_pairs(peer):
    """The next reply as a list of (key, value) in wire order."""
    body = peer.read_body()
    assert body is not None, "the server closed the connection without a reply"
    return msgpack.unpackb(body, raw=False, object_pairs_hook=lambda ps: [list(p) for p in ps])


def read_reply(peer):
    pairs = read_pairs(peer)
    reply = dict(pairs)
    if isinstance(reply.get("error"), list):
        reply["error"] = dict(reply["error"])
    return reply


def error_reply(rid, status, type_, message):
    return {"v": 1, "id": rid, "status": status, "error": {"type": type_, "message": message}, "body": b""}


def eventually(cond, timeout=30.0):
    deadline = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.005)
    return True


# ---- replies ------------------------------------------------------------------------

def test_success_and_batch_replies_in_key_order(served):
    h, server, connect = served
    h.by_method["batch"] = lambda op, m, p, c, r, b: (0, p[::-1], "", "", "", b - 1, b, [])
    with connect() as peer:
        peer.send(request("r1", body=b"ping"))
        assert read_pairs(peer) == [["v", 1], ["id", "r1"], ["status", "success"], ["body", b"ping"]]
        peer.send(request("r2", method=None, op="batch", batch=3, body=b"abc"))
        assert read_pairs(peer) == [["v", 1], ["id", "r2"], ["status", "success"], ["batch_index", 2],
                                    ["completed", 3], ["body", b"cba"]]
    assert h.calls == [("call", "echo", b"ping", "caller/0#1", "r1", None),
                       ("batch", None, b"abc", "caller/0#1", "r2", 3)]
    assert server.stats()["calls"] == 2


@pytest.mark.parametrize("result, expected", [
    # status 0 with texts: no error record at all
    ((0, b"x", "T", "m", "tb", None, None, []),
     [["v", 1], ["id", "q"], ["status", "success"], ["body", b"x"]]),
    # status 5 with empty texts: an error map holding only the message
    ((5, b"", "", "", "", None, None, []),
     [["v", 1], ["id", "q"], ["status", "remote_error"], ["error", [["message", ""]]], ["body", b""]]),
    ((5, bytearray(b"p"), "ValueError", "bad", "Traceback...", 1, 2, ()),
     [["v", 1], ["id", "q"], ["status", "remote_error"], ["batch_index", 1], ["completed", 2],
      ["error", [["type", "ValueError"], ["message", "bad"], ["traceback", "Traceback..."]]], ["body", b"p"]]),
])
def test_handler_statuses_on_the_wire(served, result, expected):
    h, _, connect = served
    h.by_method["work"] = lambda *a: result
    with connect() as peer:
        peer.send(request("q", method="work"))
        assert read_pairs(peer) == expected


class Odd(Exception):
    pass


def _raise(exc):
    raise exc


def test_handler_failures_are_replies_on_an_open_connection(served):
    h, server, connect = served
    closed = BlobRef.create(b"gone")
    closed.close()
    cases = [
        (lambda *a: _raise(ValueError("bad input")), "ValueError: bad input"),
        (lambda *a: _raise(Odd()), "Odd: "),
        (lambda *a: (0, b"", "", "", "", None, None), None),  # 7 items
        (lambda *a: [0, b"", "", "", "", None, None, []], None),  # a list, not a tuple
        (lambda *a: (0, "text", "", "", "", None, None, []), None),  # payload as str
        (lambda *a: (256, b"", "", "", "", None, None, []), None),
        (lambda *a: (0, b"", "", "", "", 70000, None, []), None),
        (lambda *a: (0, b"", "", "", "", None, None, "ab"), None),  # blobs as a str
        (lambda *a: (0, b"", "", "", "", None, None, [closed]), "BlobError: BlobRef is closed"),
        (lambda *a: (9, b"x", "", "", "", None, None, []), "Python returned unknown RPC status 9"),
    ]
    with connect() as peer:
        for k, (handler, message) in enumerate(cases):
            h.by_method["work"] = handler
            peer.send(request(f"f{k}", method="work"))
            reply = read_reply(peer)
            assert reply["status"] == "internal", k
            assert reply["error"]["type"] == "RuntimeError", k
            assert reply["body"] == b"" and "batch_index" not in reply, k
            if message is not None:
                assert reply["error"]["message"] == message, k
            else:
                assert reply["error"]["message"].split(":")[0] in ("TypeError", "OverflowError"), (
                    k, reply["error"]["message"])
        # The connection is still served.
        peer.send(request("after", body=b"ok"))
        assert read_reply(peer)["body"] == b"ok"
    assert server.stats()["failed"] == len(cases)


def test_a_reply_over_the_frame_limit_fails_its_call_only(served):
    """A handler whose reply cannot be one frame (its payload, or its error
    message, pushes it past RPC_MAX_FRAME_BYTES) gets an internal error
    under its id; the connection goes on, and a reply just under the limit
    still leaves whole."""
    h, _, connect = served
    limit = _corvane.RPC_MAX_FRAME_BYTES
    results = {
        "payload": (0, b"p" * limit, "", "", "", None, None, []),
        "message": (5, b"", "T", "m" * limit, "", None, None, []),
        "under": (0, b"u" * (limit - 64), "", "", "", None, None, []),
    }
    h.by_method["work"] = lambda op, m, payload, *a: results[payload.decode()]
    with connect() as peer:
        for what in ("payload", "message"):
            peer.send(request(what, method="work", body=what.encode()))
            reply = read_reply(peer)
            assert (reply["id"], reply["status"], reply["error"]["type"], reply["body"]) == (
                what, "internal", "ProtocolError", b"")
            assert reply["error"]["message"].startswith("reply is too large: "), reply["error"]
            assert reply["error"]["message"].endswith(f"over the {limit}-byte frame limit")
        peer.send(request("under", method="work", body=b"under"))
        reply = read_reply(peer)
        assert (reply["status"], len(reply["body"])) == ("success", limit - 64)


def test_the_ownership_check(served):
    h, _, connect = served
    cases = [
        (lambda: False, "fenced", "Fenced", "the member is held by a later tenure"),
        (lambda: 1, "internal", "RuntimeError", "the ownership check failed: TypeError: owned() must return a bool, "
                                                "not int"),
        (lambda: _raise(KeyError("k")), "internal", "RuntimeError", "the ownership check failed: KeyError: 'k'"),
    ]
    with connect() as peer:
        for k, (owned, status, type_, message) in enumerate(cases):
            h.owned = owned
            peer.send(request(f"o{k}"))
            assert read_reply(peer) == error_reply(f"o{k}", status, type_, message)
        h.owned = lambda: True
        peer.send(request("yes", body=b"1"))
        assert read_reply(peer)["body"] == b"1"
    # The callback ran only for the request whose check said True.
    assert [c[4] for c in h.calls] == ["yes"]


# ---- refusals and faults -------------------------------------------------------------

def test_refusals_keep_the_connection(served):
    _, _, connect = served
    with connect() as peer:
        peer.send(request("a", to="pool/2#7"))
        assert read_reply(peer) == error_reply("a", "fenced", "Fenced", f"{IDENTITY} is served here, not pool/2#7")
        peer.send(request("b", method="missing"))
        assert read_reply(peer) == error_reply("b", "method_not_found", "AttributeError", "method is not advertised")
        peer.send(request("c", body=b"still here"))
        assert read_reply(peer)["body"] == b"still here"


def _frame(obj):
    body = msgpack.packb(obj, use_bin_type=True)
    return struct.pack(">I", len(body)) + body


@pytest.mark.parametrize("raw, rid, message", [
    (struct.pack(">I", 0), "", "a zero-length frame is not a MessagePack envelope"),
    (struct.pack(">I", 33554433), "", "frame declares 33554433 bytes, over the 33554432-byte limit"),
    (_frame(["x", "a", "b", "call", "echo", None, b""]), None, None),  # the array form
    (_frame({**request("bad\tid")}), None, "request id must be 1-200 bytes of printable ASCII"),
    (_frame(request("v2") | {"v": 2}), "v2", None),
    (_frame(request("m", method="_private")), "m", "call metadata needs one public ASCII method and no batch length"),
    (struct.pack(">I", 3) + b"\xc1\xc1\xc1", "", None),  # not MessagePack
])
def test_faults_close_the_connection(served, raw, rid, message):
    _, server, connect = served
    with connect() as peer:
        peer.send_raw(raw)
        reply = read_reply(peer)
        assert reply["status"] == "malformed_protocol"
        assert reply["error"]["type"] == "ProtocolError"
        if rid is not None:
            assert reply["id"] == rid
        if message is not None:
            assert reply["error"]["message"] == message
        assert peer.closed_by_peer()
    # The server goes on with other connections.
    with connect() as peer:
        peer.send(request("next"))
        assert read_reply(peer)["status"] == "success"


def test_a_duplicate_id_in_flight_closes_the_connection(served):
    h, _, connect = served
    release = threading.Event()
    h.by_method["block"] = lambda *a: (release.wait(30), (0, b"", "", "", "", None, None, []))[1]
    with connect() as peer:
        peer.send(request("same", method="block"))
        assert eventually(lambda: len(h.calls) == 1)
        peer.send(request("same", method="block"))
        assert read_reply(peer) == error_reply("same", "malformed_protocol", "ProtocolError",
                                               "request id is already in flight")
        assert peer.closed_by_peer()
    release.set()


# ---- concurrency -------------------------------------------------------------------

def test_handlers_blocked_on_an_event_do_not_starve_the_request_that_sets_it(served):
    """More blocked handlers than the runtime has threads; a later request
    overtakes them, and the last one releases them all."""
    h, server, connect = served
    release = threading.Event()
    blocked = 12

    def block(op, m, payload, c, rid, b):
        assert release.wait(30)
        return (0, payload, "", "", "", None, None, [])

    def work(op, m, payload, c, rid, b):
        release.set()
        return (0, b"released", "", "", "", None, None, [])

    h.by_method["block"] = block
    h.by_method["work"] = work
    with connect() as peer:
        for k in range(blocked):
            peer.send(request(f"b{k}", method="block", body=str(k).encode()))
        assert eventually(lambda: server.stats()["in_flight"] == blocked)
        # Pipelined behind the blocked ones, answered before them.
        peer.send(request("quick", body=b"q"))
        assert read_reply(peer)["id"] == "quick"
        peer.send(request("go", method="work"))
        replies = {r["id"]: r["body"] for r in (read_reply(peer) for _ in range(blocked + 1))}
    assert replies == {"go": b"released", **{f"b{k}": str(k).encode() for k in range(blocked)}}
    assert server.stats()["peak_in_flight"] >= blocked + 1


def test_requests_ready_together_share_a_take_of_the_interpreter_lock(served):
    """Pipelined requests to a handler that never lets the lock go run one
    after another on a few threads, not on a thread each that wakes to take
    the lock in turn."""
    h, _, connect = served
    threads = []

    def work(op, m, payload, c, rid, b):
        threads.append(threading.get_ident())
        return (0, payload, "", "", "", None, None, [])

    h.by_method["work"] = work
    count = 64
    with connect() as peer:
        peer.send_raw(b"".join(_frame(request(f"w{k}", method="work", body=b"x")) for k in range(count)))
        replies = [read_reply(peer) for _ in range(count)]
    assert sorted(r["id"] for r in replies) == sorted(f"w{k}" for k in range(count))
    assert len(set(threads)) <= count // 4, len(set(threads))


def test_the_concurrency_limit_refuses_and_keeps_the_connection():
    release = threading.Event()
    started = threading.Event()

    def callback(op, method, payload, caller, rid, b):
        if method == "block":
            started.set()
            release.wait(30)
        return (0, payload, "", "", "", None, None, [])

    server = RpcServer(IDENTITY, ["block", "echo"], callback, lambda: True, host="127.0.0.1", max_concurrency=1)
    try:
        with Peer(socket.create_connection(("127.0.0.1", server.port), timeout=30)) as peer:
            peer.send(request("slow", method="block"))
            assert started.wait(30)
            peer.send(request("fast"))
            assert read_reply(peer) == error_reply("fast", "concurrency_refused", "Busy", "at the concurrency limit")
            release.set()
            assert read_reply(peer)["id"] == "slow"
            peer.send(request("again"))
            assert read_reply(peer)["status"] == "success"
        assert server.stats()["refused"] == 1
    finally:
        release.set()
        server.close()


# ---- reply blobs --------------------------------------------------------------------

def test_reply_blobs_are_leased_until_blob_ack(served):
    h, server, connect = served
    blob = BlobRef.create(b"z" * 1000)
    h.by_method["blobs"] = lambda *a: (0, blob.descriptor(), "", "", "", None, None, [blob, blob])
    with connect() as peer:
        peer.send(request("b1", method="blobs"))
        pairs = read_pairs(peer)
        assert [k for k, _ in pairs] == ["v", "id", "status", "blobs", "body"]
        assert dict(pairs)["blobs"] is True
        stats = server.stats()
        assert (stats["unacked_blob_refs"], stats["unacked_blob_bytes"]) == (1, 1000 + 32)
        # The lease outlives the Python object: the server holds its own handle.
        blob.close()
        peer.send({"v": 1, "id": "b1", "from": "", "to": "", "op": "blob_ack", "body": b""})
        assert eventually(lambda: server.stats()["unacked_blob_refs"] == 0)
        peer.send(request("b1"))  # the id is free again
        assert read_reply(peer)["status"] == "success"


def test_reusing_an_id_with_a_live_lease_closes_the_connection(served):
    h, _, connect = served
    blob = BlobRef.create(b"lease")
    h.by_method["blobs"] = lambda *a: (0, b"", "", "", "", None, None, [blob])
    with connect() as peer:
        peer.send(request("l", method="blobs"))
        assert read_reply(peer)["blobs"] is True
        peer.send(request("l"))
        assert read_reply(peer) == error_reply("l", "malformed_protocol", "ProtocolError",
                                               "request id still owns an unacknowledged BlobRef response")
        assert peer.closed_by_peer()
    blob.close()


def test_too_many_reply_blobs_is_a_blob_error(served):
    h, server, connect = served
    blobs = [BlobRef.create(bytes([k])) for k in range(65)]
    h.by_method["blobs"] = lambda *a: (0, b"body", "", "", "", 1, 2, blobs)
    with connect() as peer:
        peer.send(request("many", method="blobs"))
        assert read_reply(peer) == error_reply("many", "internal", "BlobError",
                                               "reply contains 65 unique BlobRefs, above the limit of 64")
    assert server.stats()["unacked_blob_refs"] == 0
    for b in blobs:
        b.close()


# ---- the object ---------------------------------------------------------------------

def test_construction_and_lifecycle():
    with pytest.raises(TypeError, match="methods"):
        RpcServer(IDENTITY, "echo", print, print)
    with pytest.raises(TypeError, match="host"):
        RpcServer(IDENTITY, [], print, print, host=None)
    with pytest.raises(RuntimeError, match="^not delivered: max_concurrency must be positive$"):
        RpcServer(IDENTITY, [], print, print, host="127.0.0.1", max_concurrency=0)
    with pytest.raises(OverflowError):
        RpcServer(IDENTITY, [], print, print, max_concurrency=-1)
    with pytest.raises(RuntimeError, match="^not delivered: "):
        RpcServer(IDENTITY, [], print, print, host="256.1.1.1")

    server = RpcServer(IDENTITY, ["echo"], print, print, "127.0.0.1")
    assert server.identity == IDENTITY and 0 < server.port < 65536
    assert len(server.stats()) == 13
    server.close()
    assert server.stats() == {}
    server.close()
    server.abandon()
    assert server.identity == IDENTITY
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", server.port), timeout=5).close()


def test_a_bare_ipv6_host_is_bracketed():
    try:
        server = RpcServer(IDENTITY, ["echo"], print, print, host="::1")
    except RuntimeError as e:  # no IPv6 loopback on this machine
        pytest.skip(str(e))
    with socket.create_connection(("::1", server.port), timeout=5):
        pass
    server.close()


# abandon() is for a forked child; in the process that started the server
# it closes it, as close() does (closing its sockets under its running loops
# and handlers would hand their numbers to whatever the program opens next).
@pytest.mark.parametrize("end", ["close", "abandon"])
def test_close_waits_for_running_handlers_with_the_lock_released(served, end):
    h, server, connect = served
    release = threading.Event()
    finished = []

    def block(*a):
        release.wait(30)
        finished.append(True)
        return (0, b"", "", "", "", None, None, [])

    h.by_method["block"] = block
    peer = connect()
    peer.send(request("x", method="block"))
    assert eventually(lambda: server.stats()["in_flight"] == 1)
    closer = threading.Thread(target=getattr(server, end))
    closer.start()
    # stats() from this thread waits for close's mutex without holding the
    # interpreter lock, so the handler can still finish.
    threading.Timer(0.05, release.set).start()
    assert server.stats() == {}
    closer.join(30)
    assert not closer.is_alive()
    assert finished == [True]


def test_a_handler_may_close_its_own_server():
    holder = {}

    def callback(*a):
        holder["server"].close()
        return (0, b"bye", "", "", "", None, None, [])

    server = RpcServer(IDENTITY, ["echo"], callback, lambda: True, host="127.0.0.1")
    holder["server"] = server
    with Peer(socket.create_connection(("127.0.0.1", server.port), timeout=30)) as peer:
        peer.send(request("c"))
        # Either the reply or the close wins the race; it must not hang.
        body = peer.read_body()
        assert body is None or msgpack.unpackb(body)["body"] == b"bye"
    assert server.stats() == {}


# ---- the process-wide state ---------------------------------------------------------

FRESH = """
import os
from corvane import _corvane as c
assert c.rpc_shutdown() is None and c.rpc_debug_clear_pools() is None and c.rpc_drop_endpoint("nowhere") is None
assert c.rpc_reset_after_fork() is None
s = c.rpc_debug_state()
assert s["generation"] == 1 and s["pid"] == os.getpid(), s
assert len(s) == 13 and all(type(v) is int and v >= 0 for v in s.values())
assert c.rpc_debug_state()["generation"] == 1
assert c.rpc_debug_fds() == []
threads = [open(f"/proc/self/task/{t}/comm").read().strip() for t in os.listdir("/proc/self/task")]
assert threads.count("corvane-rpc") >= 4, threads
print("ok")
"""


def test_the_state_is_built_on_first_use_only():
    env = dict(os.environ, PYTHONPATH=str(PYTHON_DIR))
    out = subprocess.run([sys.executable, "-c", FRESH], env=env, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"
    code = "import os\nfrom corvane import _corvane as c\nc.rpc_shutdown()\nprint(len(os.listdir('/proc/self/task')))"
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
    assert out.stdout.strip() == "1", "rpc_shutdown in a fresh process started threads"


def test_a_forked_child_builds_its_own_state_and_server(served):
    from test_blob import run_forked
    h, server, connect = served
    parent = _corvane.rpc_debug_state()

    def child():
        _corvane.rpc_reset_after_fork()
        _corvane.blob_close_after_fork()
        server.abandon()
        s = _corvane.rpc_debug_state()
        assert s["pid"] == os.getpid() and s["generation"] == parent["generation"] + 1, s
        own = RpcServer("child/1#1", ["echo"], lambda *a: (0, b"child", "", "", "", None, None, []),
                        lambda: True, host="127.0.0.1")
        with Peer(socket.create_connection(("127.0.0.1", own.port), timeout=30)) as peer:
            peer.send(request("c", to="child/1#1"))
            assert read_reply(peer)["body"] == b"child"
        own.close()
        return "ok"

    assert run_forked(child) == "'ok'"
    # The parent's server is undisturbed by the child's abandon.
    with connect() as peer:
        peer.send(request("p", body=b"parent"))
        assert read_reply(peer)["body"] == b"parent"
    assert _corvane.rpc_debug_state()["generation"] == parent["generation"]


def test_the_handlers_are_released_after_close():
    """The callables live in native holders that runtime threads drop without
    the interpreter lock; the deferred release gives them back."""
    import weakref

    class Callback:
        def __call__(self, *a):
            return (0, b"", "", "", "", None, None, [])

    cb = Callback()
    gone = weakref.ref(cb)
    server = RpcServer(IDENTITY, ["echo"], cb, lambda: True, host="127.0.0.1")
    with Peer(socket.create_connection(("127.0.0.1", server.port), timeout=30)) as peer:
        peer.send(request("r"))
        assert read_reply(peer)["status"] == "success"
    del cb
    server.close()
    del server
    assert eventually(lambda: gone() is None)


def test_the_rpc_names_in_registration_order():
    expected = (["version", "Client", "NativeMember", "NativeSnapshot", "NativeStateBatch", "NativeWait",
                 "WAIT_PENDING", "WAIT_READY", "WAIT_TIMEOUT", "WAIT_FENCED", "WAIT_CLOSED", "WAIT_STALE",
                 "WAIT_NO_SIZE", "WAIT_MISMATCH",
                 "RPC_OUTCOME_REPLY", "RPC_OUTCOME_NOT_DELIVERED", "RPC_OUTCOME_UNKNOWN", "RPC_OUTCOME_CANCELLED",
                 "RPC_STATUS_SUCCESS", "RPC_STATUS_METHOD_NOT_FOUND", "RPC_STATUS_FENCED", "RPC_STATUS_CALLER_FAULT",
                 "RPC_STATUS_CONCURRENCY_REFUSED", "RPC_STATUS_REMOTE_ERROR", "RPC_STATUS_MALFORMED_PROTOCOL",
                 "RPC_STATUS_INTERNAL", "RPC_PROTOCOL", "RPC_MAX_FRAME_BYTES"]
                + ["RpcOutcome", "RpcCompletion", "RpcCallTicket", "RpcServer", "rpc_call_sync", "rpc_call_async",
                   "rpc_reset_after_fork", "rpc_shutdown", "rpc_drop_endpoint", "rpc_debug_clear_pools",
                   "rpc_debug_state", "rpc_debug_fds",
                   "BlobError", "BLOB_EXT_CODE", "BLOB_MAX_BYTES", "BLOB_MAX_REFS_PER_MESSAGE",
                   "BLOB_MAX_MAPPED_BYTES_PER_MESSAGE", "BLOB_MAX_DECODED_HANDLES", "BLOB_MAX_DECODED_MAPPINGS",
                   "BLOB_MAX_DECODED_BYTES", "BlobRef", "blob_close_after_fork", "serve_registry"])
    assert _corvane.__all__ == expected
    values = [getattr(_corvane, n) for n in expected[14:28]]
    assert values == [0, 1, 2, 3, 0, 1, 2, 3, 4, 5, 6, 7, 1, 33554432]
    for name in ("rpc_shutdown", "rpc_reset_after_fork", "rpc_debug_clear_pools", "rpc_debug_state",
                 "rpc_debug_fds"):
        fn = getattr(_corvane, name)
        assert fn.__text_signature__ == "()" and fn.__doc__ is None
        with pytest.raises(TypeError):
            fn(1)
    assert _corvane.rpc_drop_endpoint.__text_signature__ == "(endpoint)"
    with pytest.raises(TypeError, match="endpoint"):
        _corvane.rpc_drop_endpoint(endpoint=5)
    assert _corvane.rpc_call_sync.__text_signature__ == (
        "(endpoint, request_id, caller, target, payload, timeout_ms, method=None, batch_len=None, "
        "blob_owners=None)")
    assert _corvane.rpc_call_async.__text_signature__ == (
        "(loop_, callback, endpoint, request_id, caller, target, payload, timeout_ms, method=None, "
        "batch_len=None, blob_owners=None)")
    for cls in (_corvane.RpcOutcome, _corvane.RpcCompletion, _corvane.RpcCallTicket):
        with pytest.raises(TypeError, match=f"^No constructor defined for {cls.__name__}$"):
            cls()


@pytest.mark.parametrize("action", ["abandon", "close"])
def test_a_forked_child_lets_go_of_a_server_whose_lock_a_parent_thread_held(action):
    """A parent thread inside stats() (holding the server's lock, parked in a
    collection that stats()'s own allocation started) when the main thread
    forks: the child's abandon() or close() must not wait for it."""
    import gc
    server = RpcServer(IDENTITY, ["echo"], print, lambda: True, host="127.0.0.1")
    inside, release = threading.Event(), threading.Event()
    state = {"armed": False, "ident": None}

    def park(phase, info):
        if phase == "start" and state["armed"] and threading.get_ident() == state["ident"] and not inside.is_set():
            inside.set()
            release.wait()

    def holder():
        state["ident"] = threading.get_ident()
        hold = [{} for _ in range(1000)]  # empties the dict free list: stats()'s dict is a new allocation
        stats = server.stats              # bound before: the method object is an allocation too
        threshold = gc.get_threshold()
        gc.set_threshold(1)
        state["armed"] = True             # nothing allocates from here to stats()'s dict
        try:
            stats()
        finally:
            gc.set_threshold(*threshold)
        del hold

    gc.callbacks.append(park)
    t = threading.Thread(target=holder)
    try:
        t.start()
        assert inside.wait(30)
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                getattr(server, action)()
                code = 0
            finally:
                os._exit(code)
        deadline = time.monotonic() + 30
        while (done := os.waitpid(pid, os.WNOHANG))[0] != pid and time.monotonic() < deadline:
            time.sleep(0.01)
        if done[0] != pid:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
        assert done[0] == pid and os.waitstatus_to_exitcode(done[1]) == 0, "the child hung"
    finally:
        release.set()
        t.join()
        gc.callbacks.remove(park)
        server.close()
