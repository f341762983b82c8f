"""Hostile callers against an RpcServer whose handlers are Python functions:
a peer that never reads its replies, peers that vanish while their
requests run, and peers that stop mid-frame. A raw socket plays the
hostile peer; a good caller uses rpc_call_sync on its own connection, and
must be served throughout."""
import asyncio
import fcntl
import socket
import struct
import termios
import threading
import time

import msgpack
import pytest

from corvane import _corvane
from corvane._corvane import BlobRef, RpcServer

IDENTITY = "srv"
# A bound, not a wait: every loop below ends on its own condition.
GIVE_UP = 60.0


def frame(rid, method, body=b""):
    doc = msgpack.packb({"v": 1, "id": rid, "from": "hostile", "to": IDENTITY, "op": "call", "method": method,
                         "body": body}, use_bin_type=True)
    return struct.pack(">I", len(doc)) + doc


def until(cond, what, server=None):
    give_up = time.monotonic() + GIVE_UP
    while not cond():
        assert time.monotonic() < give_up, f"never: {what}" + (f"; {server.stats()}" if server else "")
        time.sleep(0.005)


def settled(server, connections=0):
    """Nothing of a gone peer left: no request running, no frame bytes held,
    no reply BlobRef leased."""
    s = server.stats()
    return (s["in_flight"] == 0 and s["connections"] == connections and s["frames_in_flight"] == 0
            and s["small_frame_bytes"] == 0 and s["bulk_frame_bytes"] == 0 and s["unacked_blob_refs"] == 0
            and s["unacked_blob_bytes"] == 0)


def received(sock):
    """Bytes waiting in the socket's receive queue."""
    return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.FIONREAD, b"\0" * 4))[0]


def reset(sock):
    """Closes with a reset (RST) instead of an orderly end."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


class Served:
    """A server whose methods are: echo; block (until `release` is set);
    big (an 8 MiB reply); leased (a reply holding a BlobRef, leased until
    the caller acknowledges it)."""

    def __init__(self):
        self.release = threading.Event()
        self.blocked = 0  # handlers that entered "block"
        self.blob = BlobRef.create(b"lease" * 200)
        self.server = RpcServer(IDENTITY, ["echo", "block", "big", "leased"], self.handler, lambda: True,
                                host="127.0.0.1")
        self.endpoint = f"127.0.0.1:{self.server.port}"

    def handler(self, op, method, payload, caller, rid, batch):
        if method == "block":
            self.blocked += 1
            assert self.release.wait(GIVE_UP)
        elif method == "big":
            payload = b"B" * (8 << 20)
        elif method == "leased":
            return (0, b"", "", "", "", None, None, [self.blob])
        return (0, payload, "", "", "", None, None, [])

    def connect(self, **opts):
        sock = socket.socket()
        for opt, value in opts.items():
            sock.setsockopt(socket.SOL_SOCKET, getattr(socket, opt), value)
        sock.connect(("127.0.0.1", self.server.port))
        return sock

    def good_call(self, rid, body=b"good"):
        """A call from a well-behaved caller; its failure text, or None."""
        o = _corvane.rpc_call_sync(self.endpoint, rid, "caller", IDENTITY, body, 20_000, "echo")
        if o.kind != _corvane.RPC_OUTCOME_REPLY or o.status != 0 or o.payload != body:
            return f"{rid}: kind {o.kind} status {o.status} {o.message!r}"
        return None


@pytest.fixture
def served():
    s = Served()
    yield s
    s.release.set()
    s.server.close()
    s.blob.close()


@pytest.mark.parametrize("end", ["write-deadline", "close"])
def test_a_peer_that_never_reads_its_replies_holds_no_one_elses_budget(served, end):
    """A peer that pipelines requests and never reads: once its replies can
    no longer leave, nothing more of what it sends is read, so it holds a
    few frames' bytes, not the server's whole frame budget, and a good
    caller's near-1 MiB requests are admitted until the stalled connection
    is dropped at its write deadline (15 s: that case's length), or until
    close(), which does not wait for that deadline."""
    stalled = served.connect(SO_RCVBUF=4096)
    # An 8 MiB reply fills every buffer between the server and the peer:
    # once its first bytes reach the peer the server's send has met a full
    # socket, and the rest waits.
    stalled.sendall(frame("big", "big"))
    until(lambda: received(stalled) > 0, "the big reply starts")
    dropped = threading.Event()

    def flood():
        # Requests until the connection is dropped: more than the server's
        # 8 MiB frame budget and than the socket buffers on the way can hold
        # (240 MiB is only reached if the server reads everything). The
        # sends block once the server stops reading, and fail when it drops
        # the connection.
        try:
            for k in range(4000):
                stalled.sendall(frame(f"f{k}", "echo", b"f" * 60_000))
        except OSError:
            dropped.set()

    flooding = threading.Thread(target=flood, daemon=True)
    flooding.start()
    body = b"g" * 900_000
    failures, k, held = [], 0, 0
    give_up = time.monotonic() + GIVE_UP
    while not dropped.is_set() and not (end == "close" and k == 100):
        assert time.monotonic() < give_up, "the stalled connection was never dropped"
        assert flooding.is_alive() or dropped.is_set(), "the server read every request of a peer that reads nothing"
        failure = served.good_call(f"g{k}", body)
        if failure:
            failures.append(failure)
        # The stalled peer's frames, and at most the good caller's last.
        held = max(held, served.server.stats()["small_frame_bytes"])
        k += 1
    assert not failures, f"{len(failures)} of {k} good calls failed; first: {failures[0]}"
    # A few frames, and the good caller's: what the server read before its
    # reply writer found the socket full, never the whole 8 MiB.
    assert held < 6 << 20, f"{held} frame bytes held, of the server's 8 MiB"
    if end == "close":
        started = time.monotonic()
        served.server.close()
        assert time.monotonic() - started < 10.0  # a bound, below the 15 s write deadline
        assert dropped.wait(GIVE_UP)
        stalled.close()
        return
    until(lambda: settled(served.server, connections=1), "the stalled connection's requests are gone", served.server)
    stalled.close()
    assert served.good_call("after") is None


def vanish_with_resets_while_handlers_block(s):
    """Ten connections, each with twenty requests whose handlers block and
    ten answered with leased BlobRefs never acknowledged, are reset; then
    the handlers finish and their replies have nowhere to go."""
    peers = []
    for c in range(10):
        sock = s.connect()
        sock.sendall(b"".join(frame(f"b{c}.{k}", "block", b"x" * 1000) for k in range(20)))
        sock.sendall(b"".join(frame(f"l{c}.{k}", "leased") for k in range(10)))
        peers.append(sock)
    until(lambda: (lambda st: st["in_flight"] == 200 and st["unacked_blob_refs"] == 100)(s.server.stats()),
          "every handler runs and every lease is made", s.server)
    for sock in peers:
        reset(sock)
    assert s.good_call("meanwhile") is None
    s.release.set()


def vanish_in_a_burst_past_the_handler_capacity(s):
    """1200 connections, each sending one request whose handler blocks and
    closing at once: more than the server's 512 connections and the handler
    pool's 512 threads."""
    def burst(n):
        for k in range(n):
            with s.connect() as sock:
                sock.sendall(frame(f"r{k}", "block"))

    threads = [threading.Thread(target=burst, args=(150,)) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    until(lambda: s.server.stats()["in_flight"] == 512, "the handler pool is full", s.server)
    s.release.set()


def vanish_with_resets_racing_fast_handlers(s):
    """Resets that land while fifty pipelined requests are being read,
    answered and written, two hundred times over."""
    for c in range(200):
        sock = s.connect()
        sock.sendall(b"".join(frame(f"e{k}", "echo", b"x" * 1000) for k in range(50)))
        reset(sock)


def vanish_with_resets_while_large_replies_leave(s):
    """Resets that land while 8 MiB replies are being sent by the threads
    that ran their handlers (with the interpreter lock let go), or by the
    loop that took over from them at a full socket."""
    for c in range(40):
        sock = s.connect(SO_RCVBUF=4096) if c % 2 else s.connect()
        sock.sendall(b"".join(frame(f"b{k}", "big" if k % 3 == 0 else "echo", b"x" * 70_000) for k in range(6)))
        if c % 4 == 0:
            until(lambda: received(sock) > 0, "a reply starts")
        reset(sock)


@pytest.mark.parametrize("vanish", [
    vanish_with_resets_while_handlers_block,
    vanish_in_a_burst_past_the_handler_capacity,
    vanish_with_resets_racing_fast_handlers,
    vanish_with_resets_while_large_replies_leave,
], ids=["resets-while-handlers-block", "burst-past-the-handler-capacity", "resets-racing-fast-handlers",
        "resets-while-large-replies-leave"])
def test_peers_that_vanish_mid_request_leave_nothing_behind(served, vanish):
    vanish(served)
    until(lambda: settled(served.server), "every connection and request is gone", served.server)
    assert served.good_call("after") is None
    started = time.monotonic()
    served.server.close()
    assert time.monotonic() - started < 10.0  # a bound: close() has nothing left to wait for


def test_peers_stalled_mid_frame_do_not_hold_up_a_good_caller_and_close_ends_them(served):
    """Four hundred and fifty connections stopped inside a frame: two bytes
    of a prefix, a whole prefix declaring 900 kB, or half of a 4 kB frame.
    A good caller is served meanwhile, and close() ends them at once."""
    big = frame("h", "echo", b"z" * 900_000)
    small = frame("h", "echo", b"z" * 4_000)
    stops = [big[:2], big[:4], small[:len(small) // 2]]
    peers = []
    for k in range(450):
        sock = served.connect()
        sock.sendall(stops[k % 3])
        peers.append(sock)
    until(lambda: served.server.stats()["connections"] == 450, "every peer is admitted", served.server)
    for k in range(20):
        assert served.good_call(f"g{k}", b"g" * 500_000) is None
    started = time.monotonic()
    served.server.close()
    assert time.monotonic() - started < 10.0  # a bound, far below the 15 s read deadline
    for sock in peers:
        sock.settimeout(GIVE_UP)
        try:
            assert sock.recv(1) == b""
        except ConnectionResetError:
            pass
        sock.close()


def test_handlers_blocked_at_the_pool_capacity_leave_room_for_asynchronous_outcomes(served):
    """As many handlers as the process runs at once (512, over four
    connections) wait for ever: further requests are refused "Busy", and an
    asynchronous call made meanwhile in the same process still gets its
    outcome, whose hand-over to the event loop needs a thread of the same
    pool. (A handler waiting for such an outcome would otherwise wait for
    good.)"""
    peers = []
    for c in range(4):
        sock = served.connect()
        sock.sendall(b"".join(frame(f"b{c}.{k}", "block") for k in range(128)))
        peers.append(sock)
    until(lambda: served.blocked == 512, "every handler blocks", served.server)

    async def call():
        loop = asyncio.get_running_loop()
        done = loop.create_future()
        ticket = _corvane.rpc_call_async(loop, done.set_result, served.endpoint, "async", "caller", IDENTITY,
                                         b"a", 2_000, "echo")
        try:
            # A bound far past the call's timeout: the outcome must come.
            return (await asyncio.wait_for(done, GIVE_UP / 2)).resolve(False)
        finally:
            ticket.cancel()

    try:
        o = asyncio.run(call())
        assert (o.kind, o.status, o.message) == (_corvane.RPC_OUTCOME_REPLY, _corvane.RPC_STATUS_CONCURRENCY_REFUSED,
                                                 "at the handler pool's capacity")
    finally:
        served.release.set()
        for sock in peers:
            sock.close()
    _corvane.rpc_drop_endpoint(served.endpoint)  # the asynchronous call's pooled connection
    until(lambda: settled(served.server), "every blocked request is gone", served.server)
