"""Client: construction, lifecycle, publication, wake descriptors and the
beat-based waits, against a real registry (serve_registry in a child
process) with python3-msgpack as the independent observer."""
import math
import _thread
import os
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

import msgpack
import pytest

from conftest import Listener, unlistened_port
from corvane import _corvane

EMPTY_MAP = b"\x80"


def pack(obj):
    return msgpack.packb(obj, use_bin_type=True)


def endpoint(registry):
    return "%s:%d" % registry.address


def unreachable_endpoint():
    """An address where nothing listens."""
    return "127.0.0.1:%d" % unlistened_port()


def observe(registry, pool):
    """The members of `pool` as a fresh watcher beat of the registry sees them."""
    beat = {"pool": "observer", "slot": None, "id": 999, "incarnation": 1, "policy": "fifo", "size": None,
            "url": None, "state": None, "ready": False, "leaving": False, "exclusive": False, "methods": [],
            "watch": [pool], "seen": {}, "hold_ms": 0}
    with registry.connect() as peer:
        peer.send({"request_id": 1, "operation": "beat", "payload": beat})
        pools = peer.read()["payload"]["pools"]
    return pools[pool]["changed"] if pool in pools else []


@pytest.fixture
def client():
    """A client that is never started: nothing it does reaches a registry."""
    return _corvane.Client(unreachable_endpoint(), "p", 1, 1, "fifo")


# ---- construction ------------------------------------------------------------------


def test_new_client_reads_as_untouched(client):
    assert client.registry() == (0, "")
    assert client.accepted is True
    assert client.refused() == "" and client.last_error() == ""
    assert client.publish_versions() == (0, 0)
    assert client.is_ready() is False
    stats = client.stats()
    assert set(stats) == {"beats_ok", "beats_failed", "interval_ms", "coalesce_ms", "effective_coalesce_ms",
                          "silence_ms", "short_polls", "watch_wakeups", "state_bytes", "pool_revision",
                          "watched_pools"}
    assert stats["interval_ms"] == 1000 and stats["pool_revision"] == 0
    assert stats["coalesce_ms"] == 50 and stats["effective_coalesce_ms"] == 50
    assert stats["state_bytes"] == 2  # "{}"
    assert client.debug_registry_fds() == []
    assert client.debug_registry_transport() == {"connections": 0, "reuses": 0}
    assert client.debug_beat_revision() == 0


def test_keyword_construction_and_optional_nones():
    c = _corvane.Client(endpoint="h:1", pool="p", id=2**64 - 1, incarnation=0, policy="x", slot=None,
                        size=None, url=None, methods=None, exclusive=True, coalesce_ms=2**64 - 1)
    assert c.stats()["effective_coalesce_ms"] == 1000
    assert _corvane.Client("h:1", "p", 1, 1, "x", 3, 4, "u", ("a", "b"), False, 0).stats()["coalesce_ms"] == 0


@pytest.mark.parametrize("kwargs, exc, text", [
    ({"exclusive": None}, TypeError, "argument 'exclusive': "),
    ({"exclusive": 1}, TypeError, "argument 'exclusive': "),
    ({"coalesce_ms": None}, TypeError, "argument 'coalesce_ms': "),
    ({"methods": "ab"}, TypeError, "argument 'methods': "),
    ({"methods": ["a", 1]}, TypeError, "argument 'methods': "),
    ({"url": b"u"}, TypeError, "argument 'url': "),
    ({"id": -1}, OverflowError, "can't convert negative int to unsigned"),
    ({"incarnation": 2**64}, OverflowError, ""),
    ({"slot": -1}, OverflowError, ""),
    ({"id": 1.0}, TypeError, "argument 'id': "),
    ({"endpoint": None}, TypeError, "argument 'endpoint': "),
])
def test_constructor_refusals(kwargs, exc, text):
    args = {"endpoint": "h:1", "pool": "p", "id": 1, "incarnation": 1, "policy": "fifo"}
    args.update(kwargs)
    with pytest.raises(exc) as info:
        _corvane.Client(**args)
    assert str(info.value).startswith(text)


# ---- publication ---------------------------------------------------------------------


def test_set_state_publishes_only_changes(client):
    assert client.set_state(EMPTY_MAP, False) is False
    assert client.publish_versions() == (0, 0)
    assert client.set_state(EMPTY_MAP, True) is True
    assert client.publish_versions() == (1, 0) and client.is_ready() is True
    assert client.set_state(EMPTY_MAP, True) is False
    # The double 1.0 and the integer 1 are different values.
    assert client.set_state_only(pack(1.0)) is True
    assert client.set_state_only(pack(1)) is True
    assert client.set_state_only(pack(1)) is False
    assert client.is_ready() is True  # set_state_only leaves ready alone
    assert client.publish_versions() == (3, 0)
    assert client.set_state_only(pack({"b": 1, "a": [1, -1]})) is True
    assert client.set_state_only(pack({"a": [1, -1], "b": 1})) is False  # key order is not a change
    assert client.stats()["state_bytes"] == len('{"a":[1,-1],"b":1}')


def test_set_url_counts_changes_only(client):
    client.set_url(None)
    client.set_url()
    assert client.publish_versions() == (0, 0)
    client.set_url("tcp://a")
    client.set_url("tcp://a")
    assert client.publish_versions() == (1, 0)
    client.set_url(None)
    assert client.publish_versions() == (2, 0)


def nested_arrays(depth, inner=b"\x90"):
    return b"\x91" * (depth - 1) + inner


@pytest.mark.parametrize("data, text", [
    (b"", "cannot decode state MessagePack: cannot decode MessagePack: "),
    (EMPTY_MAP + b"\x01\x02", "cannot decode state MessagePack: cannot decode MessagePack: "
                              "2 trailing byte(s) after the envelope"),
    (pack({"a": b"bin"}), "cannot decode state MessagePack: cannot decode MessagePack: "),
    (b"\x81\x01\x02", "cannot decode state MessagePack: cannot decode MessagePack: "),  # int key
    (b"\xa2\xff\xfe", "cannot decode state MessagePack: cannot decode MessagePack: "),  # bad UTF-8
    (nested_arrays(130), "cannot decode state MessagePack: recursion limit exceeded"),
    (nested_arrays(129, b"\x91\x01"), "cannot decode state MessagePack: recursion limit exceeded"),
    # Too deep and followed by extra bytes: the extra bytes are reported.
    (nested_arrays(130) + b"\x00", "cannot decode state MessagePack: cannot decode MessagePack: "
                                   "1 trailing byte(s) after the envelope"),
])
def test_undecodable_state_changes_nothing(client, data, text):
    for call in (lambda: client.set_state(data, True), lambda: client.set_state_only(data)):
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value).startswith(text)
        if "trailing" in text or "recursion" in text:
            assert str(info.value) == text
    assert client.publish_versions() == (0, 0) and client.is_ready() is False


def test_deepest_accepted_state_and_argument_types(client):
    assert client.set_state_only(nested_arrays(129)) is True  # 129 arrays: the innermost at level 128
    for bad in (bytearray(EMPTY_MAP), memoryview(EMPTY_MAP), {}, None):
        with pytest.raises(TypeError, match="^argument 'state_msgpack': "):
            client.set_state_only(bad)
    with pytest.raises(TypeError, match="^argument 'ready': "):
        client.set_state(EMPTY_MAP, 1)


def test_published_state_reaches_the_registry_by_the_value_rules(registry):
    c = _corvane.Client(endpoint(registry), "p", 1, 7, "fifo", url="tcp://one")
    state = (b"\x85"
             b"\xa1b\xcb" + struct.pack(">d", math.nan) +      # NaN -> null
             b"\xa1a\xca" + struct.pack(">f", 1.5) +           # float32 -> double
             b"\xa1c\xcb" + struct.pack(">d", math.inf) +      # infinity -> null
             b"\xa1d\xcf" + struct.pack(">Q", 2**64 - 1) +
             b"\xa1e\xd3" + struct.pack(">q", -1))
    assert c.set_state(state, True) is True
    assert c.start() is True
    revision, admitted = c.wait_publication(1, 5000)
    assert (revision, admitted) == (1, True)
    assert c.publish_versions() == (1, 1)
    (member,) = observe(registry, "p")
    assert member["url"] == "tcp://one" and member["ready"] is True
    assert list(member["state"].items()) == [("a", 1.5), ("b", None), ("c", None), ("d", 2**64 - 1), ("e", -1)]
    c.leave()


# ---- the watch list -------------------------------------------------------------------


def test_watch_limit_keeps_names_before_the_refusal(client):
    client.watch([])
    client.watch(["p0", "p0"])
    assert client.stats()["watched_pools"] == 1
    client.watch(["p%d" % i for i in range(64)])
    assert client.stats()["watched_pools"] == 64
    client.watch(["p5", "p63"])  # already there: no error at the limit
    with pytest.raises(RuntimeError) as info:
        client.watch(["p1", 'new"\n'])
    assert str(info.value) == (
        'cannot watch "new\\"\\n": already subscribed to 64 pools, the limit is 64 including your own. '
        "Look up fewer pool names, or split the work across processes.")

    other = _corvane.Client("h:1", "p", 1, 1, "fifo")
    other.watch(["q%d" % i for i in range(63)])
    with pytest.raises(RuntimeError, match="^cannot watch \"z\": already subscribed to 64 pools"):
        other.watch(["y", "z", "w"])
    assert other.stats()["watched_pools"] == 64  # "y" stayed
    for bad in ("pool", b"pool", ["ok", 3], None):
        with pytest.raises(TypeError, match="^argument 'pools': "):
            other.watch(bad)


# ---- wake descriptors -------------------------------------------------------------------


def test_wake_writes_one_byte_per_registration(client):
    r, w = os.pipe()
    os.set_blocking(r, False)
    try:
        client.drop_wake_fd(w)  # never added: nothing happens
        client.add_wake_fd(-1)  # the empty-slot marker is kept but never written
        client.add_wake_fd(w)
        client.add_wake_fd(w)
        client.wake()
        assert os.read(r, 16) == b"\x01\x01"
        assert client.stats()["watch_wakeups"] == 1
        client.drop_wake_fd(w)
        client.wake()
        with pytest.raises(BlockingIOError):
            os.read(r, 16)
    finally:
        os.close(r)
        os.close(w)
    with pytest.raises(OverflowError):
        client.add_wake_fd(2**31)
    with pytest.raises(TypeError, match="^argument 'fd': "):
        client.add_wake_fd("3")


# ---- lifecycle ---------------------------------------------------------------------------


def test_start_without_a_registry_fails_within_its_budget():
    c = _corvane.Client(unreachable_endpoint(), "p", 1, 1, "fifo")
    began = time.monotonic()
    assert c.start(0) is False
    assert time.monotonic() - began < 1.0
    assert c.stats()["beats_failed"] >= 1
    assert c.last_error() != ""
    assert c.wait_registered(0) is False
    # No acknowledgement ever: leave sends no final beat and returns at once.
    began = time.monotonic()
    assert c.leave() is None
    assert time.monotonic() - began < 1.0


def test_a_registry_endpoint_with_a_nul_is_not_cut_short(registry):
    # The resolver reads a host name up to its first NUL: this endpoint
    # would reach the registry on 127.0.0.1.
    c = _corvane.Client("127.0.0.1\0.invalid:%d" % registry.address[1], "p", 1, 1, "fifo")
    assert c.start(5000) is False
    assert c.last_error().endswith("the host name contains a NUL character")
    assert observe(registry, "p") == []


def test_leave_without_start_returns_at_once(client):
    assert client.leave() is None
    assert client.leave() is None
    assert client.stats()["beats_ok"] == 0 and client.stats()["beats_failed"] == 0


def test_start_restart_and_leave(registry):
    c = _corvane.Client(endpoint(registry), "p", 4, 9, "fifo", methods=["m"])
    assert c.start() is True
    assert c.accepted is True and c.refused() == ""
    assert c.registry() == (3, "0.18.0")
    assert c.wait_registered(0) is True
    assert c.wait_publication(0, 0) == (0, True)
    assert c.stats()["beats_ok"] >= 1
    assert c.stats()["interval_ms"] == 1250  # a quarter of the registry's 5 s lease
    assert c.silence_ms < 5000
    assert [m["id"] for m in observe(registry, "p")] == [4]

    # A second start: its one-shot beat sends nothing and the runtime is replaced.
    connections = c.debug_registry_transport()["connections"]
    began = time.monotonic()
    assert c.start() is True
    assert time.monotonic() - began < 1.0
    assert c.debug_registry_transport()["connections"] <= connections + 1  # only the new loop's connection

    # A revision other than `since` ends the wait at once. Beats go on
    # meanwhile, so the revision may have moved on between the two reads
    # (only one equal to `since` would wait, for the next beat).
    revision = c.debug_beat_revision()
    seen = c.debug_wait_beat_revision(revision + 1, 60000)
    assert seen >= revision and seen != revision + 1

    c.leave()
    assert observe(registry, "p") == []  # the final beat took the member out at once
    assert c.accepted is True


class HeldRelay:
    """Relays every connection to `target`, holding everything the target
    sends back on connections opened while `holding` is set (from the start
    unless told otherwise) until `released` is set: a registry whose answers
    are late. With `drop_after_release`, what arrives after the release is
    dropped instead: a registry that stops answering."""

    def __init__(self, target, holding=True, drop_after_release=False):
        self.target = target
        self.holding = threading.Event()
        if holding:
            self.holding.set()
        self.held = threading.Event()  # an answer waits for `released`
        self.released = threading.Event()
        self.drop_after_release = drop_after_release
        self.dropped = threading.Event()
        self.counted = threading.Condition()
        self.answers_held = 0
        self.listening = Listener(self._relay)
        self.endpoint = self.listening.endpoint

    def wait_held(self, n):
        """Until `n` answers have been held (at most 60 s): whether they were."""
        with self.counted:
            return self.counted.wait_for(lambda: self.answers_held >= n, 60)

    def _relay(self, near):
        hold = self.holding.is_set()
        try:
            far = socket.create_connection(self.target)
        except OSError:  # the registry is gone (the test is over)
            near.close()
            return
        self.listening.conns.append(far)
        threading.Thread(target=self._pump, args=(near, far, False), daemon=True).start()
        self._pump(far, near, hold)

    def _pump(self, src, dst, hold):
        try:
            while data := src.recv(65536):
                if hold and self.drop_after_release and self.released.is_set():
                    self.dropped.set()
                    continue
                if hold and not self.released.is_set():
                    with self.counted:
                        self.answers_held += 1
                        self.counted.notify_all()
                    self.held.set()
                    self.released.wait()
                dst.sendall(data)
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def close(self):
        self.released.set()
        self.listening.close()


@pytest.mark.parametrize("end", ["leave", "abandon"])
def test_leave_or_abandon_while_start_is_beating_ends_the_heartbeat_it_builds(registry, end):
    # leave() or abandon() finds no heartbeat to end while the first start()
    # waits for its answer; start() then ends the heartbeat it built (a
    # leave's final beat included) rather than keeping it.
    relay = HeldRelay(registry.address)
    try:
        before = runtime_threads()
        c = _corvane.Client(relay.endpoint, "p", 1, 1, "fifo")
        started = []
        starter = threading.Thread(target=lambda: started.append(c.start(600_000)))  # its answer waits for us
        starter.start()
        assert relay.held.wait(60)
        assert [m["id"] for m in observe(registry, "p")] == [1]  # the beat was applied; its answer is held
        assert getattr(c, end)() is None
        relay.released.set()
        released_at = time.monotonic()
        starter.join(60)
        # The answer goes at once: a start() whose beat lost its socket to
        # abandon() would instead wait out its budget.
        assert not starter.is_alive() and time.monotonic() - released_at < 30
        assert started == [True]
        if end == "leave":
            assert observe(registry, "p") == []
        deadline = time.monotonic() + 60
        while runtime_threads() - before and time.monotonic() < deadline:
            time.sleep(0.01)
        assert not runtime_threads() - before, "the heartbeat's threads ended"
    finally:
        relay.close()


@pytest.mark.parametrize("call", ["start", "leave"])
def test_ctrl_c_ends_a_start_or_leave_whose_registry_does_not_answer(registry, call):
    # Ctrl-C (here the interrupt it raises in the main thread) while the
    # beat's answer is held must end the call at once: start() with a budget
    # that would outlast the test, leave() well before its 5-second budget.
    relay = HeldRelay(registry.address, holding=(call == "start"))
    c = _corvane.Client(relay.endpoint, "p", 1, 1, "fifo")
    if call == "leave":
        assert c.start() is True
        relay.holding.set()  # the final beat's new connection is held

    ended = threading.Event()

    def interrupt_once_held():
        if relay.held.wait(60):
            _thread.interrupt_main()
        if not ended.wait(60):
            relay.released.set()  # the call went on regardless: let it end, and the test fail

    threading.Thread(target=interrupt_once_held, daemon=True).start()
    began = time.monotonic()
    try:
        with pytest.raises(KeyboardInterrupt):
            try:
                c.start(2**40) if call == "start" else c.leave()
            finally:
                ended.set()
        assert relay.held.is_set() and not relay.released.is_set(), "ended while the answer was still held"
        assert time.monotonic() - began < 4.0, "ended before the final beat's budget would have"
        if call == "start":
            relay.released.set()
            assert c.wait_registered(60000), "the heartbeat went on after the interrupted start()"
            c.leave()
    finally:
        relay.close()


def test_a_fenced_member_never_beats_again_even_when_started_again(registry):
    # Fenced by a state over the registry's limit, then given a small state
    # and started again: beating again would get the member admitted, listed
    # as ready while it refuses every call as fenced.
    c = _corvane.Client(endpoint(registry), "p", 1, 1, "fifo")
    c.set_state(pack({"blob": "x" * 20000}), True)
    assert c.start() is True
    assert c.accepted is False
    c.set_state(EMPTY_MAP, True)
    assert c.start() is True
    # A loop that beat would do so at once and get the member admitted; one
    # second is many beats' time.
    c.debug_wait_beat_revision(c.debug_beat_revision(), 1000)
    assert c.accepted is False and observe(registry, "p") == []
    c.leave()


def test_ctrl_c_ends_a_start_that_carries_out_a_leave(registry):
    # A leave() during start()'s first beat is carried out by start(), final
    # beat included; Ctrl-C while that beat's answer does not come must end
    # start() at once, not after the final beat's 5-second budget.
    relay = HeldRelay(registry.address, drop_after_release=True)
    c = _corvane.Client(relay.endpoint, "p", 1, 1, "fifo")
    interrupted_at = []

    def leave_then_interrupt():
        # The two first answers (start()'s beat and the heartbeat loop's)
        # are held; the final beat's, sent after the release, is dropped.
        if relay.wait_held(2):
            c.leave()  # start() has stored no heartbeat yet: returns at once
            relay.released.set()
            if relay.dropped.wait(60):
                interrupted_at.append(time.monotonic())
                _thread.interrupt_main()

    threading.Thread(target=leave_then_interrupt, daemon=True).start()
    try:
        with pytest.raises(KeyboardInterrupt):
            c.start(60000)
        assert interrupted_at, "the final beat's answer was never dropped"
        assert time.monotonic() - interrupted_at[0] < 4.0, "ended before the final beat's budget would have"
    finally:
        relay.close()


def test_refusal_is_read_not_raised(registry):
    first = _corvane.Client(endpoint(registry), "p", 1, 1, "fifo")
    second = _corvane.Client(endpoint(registry), "p", 2, 1, "lifo")
    assert first.start() is True
    assert second.start() is True  # answered, though with a refusal
    assert second.accepted is False
    assert second.refused() == 'pool "p" is running as "fifo", this member says "lifo"'
    assert second.wait_publication(5, 60000) == (0, False)  # fenced: returns at once
    second.leave()
    first.leave()


def test_wait_publication_and_beat_revision_follow_the_heartbeat(start_registry):
    registry = start_registry(400)
    c = _corvane.Client(endpoint(registry), "p", 1, 1, "fifo", coalesce_ms=0)
    assert c.start() is True
    revision = c.debug_beat_revision()
    assert c.debug_wait_beat_revision(revision, 5000) > revision
    assert c.set_state_only(pack({"n": 1})) is True
    acked, admitted = c.wait_publication(1, 5000)
    assert acked >= 1 and admitted is True
    assert observe(registry, "p")[0]["state"] == {"n": 1}
    # Nothing more to acknowledge: the wait ends at its timeout with the revision so far.
    began = time.monotonic()
    assert c.wait_publication(2, 50) == (1, True)
    assert 0.04 <= time.monotonic() - began < 1.0
    c.leave()


def test_long_wait_is_interrupted_by_a_signal(client):
    def handler(signum, frame):
        raise KeyboardInterrupt

    old = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.2)
    began = time.monotonic()
    try:
        with pytest.raises(KeyboardInterrupt):
            client.wait_registered(2**64 - 1)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    assert time.monotonic() - began < 2.0


FORK_CHILD = r"""
import os, sys, time
sys.path.insert(0, {python_dir!r})
from corvane import _corvane
c = _corvane.Client({endpoint!r}, "p", 1, 1, "fifo")
assert c.start() is True
deadline = time.monotonic() + 5
while not c.debug_registry_fds() and time.monotonic() < deadline:
    time.sleep(0.01)
parent_fds = c.debug_registry_fds()
assert parent_fds, "the heartbeat keeps a registry connection open"
pid = os.fork()
if pid == 0:
    if {abandon}:
        c.abandon()
        ok = c.debug_registry_fds() == []
        for fd in parent_fds:
            try:
                os.fstat(fd)
                ok = False
            except OSError:
                pass
    else:
        ok = True
    # Dropping the client must neither wait for threads that do not exist
    # here nor take apart the parent's runtime.
    del c
    os._exit(0 if ok else 1)
_, status = os.waitpid(pid, 0)
print(os.waitstatus_to_exitcode(status))
# Whatever the child did, the parent's heartbeat carries on.
assert c.set_state_only(b"\x01") is True
assert c.wait_publication(1, 5000) == (1, True)
c.leave()
"""


@pytest.mark.parametrize("abandon", [True, False])
def test_forked_child_lets_go_of_the_parents_heartbeat(registry, abandon):
    import pathlib
    python_dir = str(pathlib.Path(_corvane.__file__).resolve().parents[1])
    code = FORK_CHILD.format(python_dir=python_dir, endpoint=endpoint(registry), abandon=abandon)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "0"


# ---- member-state values and member records on the way back ------------------------------


def test_values_and_records_read_back_from_the_cache(registry):
    from membership_pool import wait_until
    state = (b"\x86"
             b"\xa1b\xcb" + struct.pack(">d", math.nan) +
             b"\xa1a\xca" + struct.pack(">f", 1.5) +
             b"\xa1c\xcb" + struct.pack(">d", -math.inf) +
             b"\xa1d\xcf" + struct.pack(">Q", 2**64 - 1) +
             b"\xa1e\xd0\xff" +                                  # -1 as int8
             b"\xa1f\x92\xc0\x81\xa1z\xcc\x05")                  # [nil, {"z": 5}] (5 as uint8)
    plain = _corvane.Client(endpoint(registry), "p", 1, 2, "fifo")
    shaped = _corvane.Client(endpoint(registry), "p", 3, 4, "fifo", slot=7, url="tcp://m")
    assert plain.set_state(state, True) and shaped.set_state(EMPTY_MAP, True)
    watcher = _corvane.Client(endpoint(registry), "w", 9, 9, "fifo")
    watcher.watch(["p"])
    for c in (plain, shaped, watcher):
        assert c.start() is True
    wait_until(watcher, lambda: len(watcher.snapshot_view("p")) == 2)

    value = watcher.snapshot_view("p").get("p/1#2", lambda member, _: member).materialize_state()
    assert list(value) == ["a", "b", "c", "d", "e", "f"]
    assert value == {"a": 1.5, "b": None, "c": None, "d": 2**64 - 1, "e": -1, "f": [None, {"z": 5}]}
    assert type(value["a"]) is float and type(value["d"]) is int

    # Member records: slot and url left out when absent, else in field order.
    assert msgpack.unpackb(watcher.lookup_slot("p", 7)) == {
        "id": 3, "slot": 7, "incarnation": 4, "url": "tcp://m", "state": {}, "ready": True}
    assert list(msgpack.unpackb(watcher.lookup_slot("p", 7))) == ["id", "slot", "incarnation", "url", "state",
                                                                   "ready"]
    record = msgpack.unpackb(watcher.choose("p", pack({"e": -1})))
    assert list(record) == ["id", "incarnation", "state", "ready"]
    assert (record["id"], record["incarnation"]) == (1, 2)
    for c in (watcher, shaped, plain):
        c.leave()


# ---- fork and abandon -------------------------------------------------------------------------


def runtime_threads():
    """The ids of this process's threads named as the heartbeat runtime names them."""
    out = set()
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                if f.read().strip() == "corvane":
                    out.add(tid)
        except OSError:
            pass
    return out


def test_abandon_in_the_building_process_stops_the_heartbeat_before_closing(registry):
    # A heartbeat that beats as fast as it can, so a handler of it is likely
    # to be running when abandon() closes the registry sockets.
    before = runtime_threads()
    c = _corvane.Client(endpoint(registry), "p", 1, 1, "fifo", coalesce_ms=0)
    assert c.start() is True
    ours = runtime_threads() - before
    assert ours, "start() built a runtime of its own"
    for n in range(20):
        c.set_state_only(pack({"n": n}))
    fds = c.debug_registry_fds()
    c.abandon()
    # Its threads are gone by the time abandon() returns: nothing of the
    # runtime can close a number after this.
    assert not (runtime_threads() & ours)
    assert c.debug_registry_fds() == []
    # The numbers the heartbeat used are free, and what takes them now keeps
    # them: nobody closes them a second time.
    pipes, taken = [], set()
    while not set(fds) <= taken and len(pipes) < 1024:  # the lowest free numbers come first
        pipes.append(os.pipe())
        taken.update(pipes[-1])
    assert set(fds) <= taken
    for fd in taken:
        os.fstat(fd)
    for r, w in pipes:
        os.close(r)
        os.close(w)


FORKED_CHILD_REFUSAL = r"""
import os, sys, threading, time
sys.path.insert(0, {python_dir!r})
from corvane import _corvane
c = _corvane.Client({endpoint!r}, "p", 1, 1, "fifo", coalesce_ms=0)
assert c.start() is True
c.watch(["p"])
waiter = c.count_waiter("p", 1)
# A parent thread holds the client's locks over and over while the fork
# happens, as a real program's threads would.
stop = False
def churn():
    n = 0
    while not stop:
        c.set_state_only(bytes([0x81, 0xa1, 0x6e, n % 100]))
        c.count("p")
        n += 1
threading.Thread(target=churn, daemon=True).start()
time.sleep(0.05)
pid = os.fork()
if pid == 0:
    results = []
    for name, call in [("count", lambda: c.count("p")), ("lookup", lambda: c.lookup("p")),
                       ("set_state_only", lambda: c.set_state_only(b"\x80")), ("watch", lambda: c.watch(["q"])),
                       ("wake", c.wake), ("stats", c.stats), ("start", c.start), ("leave", c.leave),
                       ("wait_revision", lambda: c.wait_revision(0, 10)), ("refused", c.refused),
                       ("waiter.wait", lambda: waiter.wait(10)), ("waiter.close", waiter.close)]:
        try:
            call()
            results.append(name + ": no error")
        except RuntimeError as e:
            text = str(e)
            ok = ("inherited through fork()" in text and "abandon()" in text and "new Client" in text
                  and (name.startswith("waiter") or str(os.getpid()) in text))
            results.append(name + (": refused" if ok else ": other text " + text))
    # What a child may do: read the atomics, abandon it, build a new one.
    results.append("accepted " + str(c.accepted))
    c.abandon()
    results.append("fds " + str(c.debug_registry_fds()))
    fresh = _corvane.Client({endpoint!r}, "p", 2, 1, "fifo")
    results.append("fresh start " + str(fresh.start()))
    fresh.leave()
    print("\n".join(results), flush=True)
    os._exit(0)
_, status = os.waitpid(pid, 0)
stop = True
print("exit", os.waitstatus_to_exitcode(status), flush=True)
"""


# The parent's thread allocates while it forks, and gcc 12's AddressSanitizer
# does not take its allocator's locks around fork(): the child can inherit
# one held and hang in its first allocation of that size (seen: its new
# runtime thread blocked in the sanitizer's size-class lock). The plain run
# keeps the test.
@pytest.mark.skipif(bool(os.environ.get("CORVANE_SANITIZED")),
                    reason="the sanitizer's allocator is not fork-safe with allocating threads")
def test_a_forked_child_is_refused_the_inherited_client_and_makes_its_own(registry):
    import pathlib
    python_dir = str(pathlib.Path(_corvane.__file__).resolve().parents[1])
    code = FORKED_CHILD_REFUSAL.format(python_dir=python_dir, endpoint=endpoint(registry))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [
        "count: refused", "lookup: refused", "set_state_only: refused", "watch: refused", "wake: refused",
        "stats: refused", "start: refused", "leave: refused", "wait_revision: refused", "refused: refused",
        "waiter.wait: refused", "waiter.close: refused", "accepted True", "fds []", "fresh start True", "exit 0"]


def test_coming_back_with_the_same_incarnation_is_refused_without_text(registry):
    first = _corvane.Client(endpoint(registry), "p", 5, 1, "fifo")
    assert first.start() is True and first.accepted
    first.leave()
    # Within the lease the registry remembers the leave: the same id and
    # incarnation are refused, with no text anywhere (see `accepted`).
    again = _corvane.Client(endpoint(registry), "p", 5, 1, "fifo")
    assert again.start() is True
    assert (again.accepted, again.refused(), again.last_error()) == (False, "", "")
    assert "higher incarnation" in type(again).accepted.__doc__
    again.leave()
    # A higher incarnation is a new membership.
    higher = _corvane.Client(endpoint(registry), "p", 5, 2, "fifo")
    assert higher.start() is True and higher.accepted
    higher.leave()
