"""The registry protocol on the wire: a serve_registry process and
python3-msgpack as the independent peer, byte for byte where the protocol
fixes the bytes."""
import os
import re
import resource
import socket
import struct
import time

import msgpack
import pytest


def fingerprint(member_id, incarnation):
    """FNV-1a 64 over id then incarnation, from the protocol's own basis."""
    h = 1469598103934665603
    for byte in struct.pack("<QQ", member_id, incarnation):
        h = ((h ^ byte) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def beat(pool, member_id, incarnation=1, **fields):
    """A Beat in field order, with every field written."""
    b = {"pool": pool, "slot": None, "id": member_id, "incarnation": incarnation, "policy": "fifo",
         "size": None, "url": None, "state": None, "ready": True, "leaving": False, "exclusive": False,
         "methods": [], "watch": [], "seen": {}, "hold_ms": 0}
    b.update(fields)
    return b


def request(request_id, operation, payload=None):
    return {"request_id": request_id, "operation": operation, "payload": payload}


def pack(obj):
    return msgpack.packb(obj, use_bin_type=True)


def framed(body):
    return struct.pack(">I", len(body)) + body


def beat_once(registry, b, request_id=1):
    with registry.connect() as peer:
        peer.send(request(request_id, "beat", b))
        return peer.read()


def debug_pools(registry):
    with registry.connect() as peer:
        peer.send(request(1, "debug_pools"))
        return peer.read()["payload"]["pools"]


def frames_received(registry):
    """The registry's count of frames read, this health request's included."""
    with registry.connect() as peer:
        peer.send(request(1, "health"))
        return peer.read()["payload"]["frames_received"]


def read_by_registry(registry, since, frames=1, timeout=10.0):
    """True once the registry has read `frames` frames besides the health
    requests asked here, counting from `since` (a frames_received reading)."""
    deadline = time.monotonic() + timeout
    polls = 0
    while time.monotonic() < deadline:
        polls += 1
        if frames_received(registry) >= since + polls + frames:
            return True
        time.sleep(0.005)
    return False


def settled(registry, timeout=5.0):
    """True once only the asking connection is active: every earlier one has
    ended (asked again and again, since ending takes the registry a moment)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with registry.connect() as peer:
            peer.send(request(1, "health"))
            if peer.read()["payload"]["connections_active"] == 1:
                return True
        time.sleep(0.01)
    return False


# ---- acknowledgements ------------------------------------------------------------


def test_acknowledgement_is_byte_exact(registry):
    with registry.connect() as peer:
        peer.send(request(7, "beat", beat("p", 1)))
        body = peer.read_body()
        epoch = msgpack.unpackb(body)["payload"]["epoch"]
        assert epoch % 2 == 1 and epoch > 2**32
        assert body == (b"\x83\xaarequest_id\x07\xa9operation\xa8beat_ack\xa7payload\x86"
                        b"\xa5epoch\xcf" + struct.pack(">Q", epoch) +
                        b"\xa8protocol\x03\xa7version\xa60.18.0\xa6ttl_ms\xcd\x13\x88"
                        b"\xa8accepted\xc3\xa5pools\x80")

        # A shape refusal carries its text between accepted and pools.
        peer.send(request(8, "beat", beat("p", 2, policy="lifo")))
        refused = "pool \"p\" is running as \"fifo\", this member says \"lifo\""
        assert peer.read_body() == pack(request(8, "beat_ack", {
            "epoch": epoch, "protocol": 3, "version": "0.18.0", "ttl_ms": 5000, "accepted": False,
            "refused": refused, "pools": {}}))

        # The connection carries on after a refusal.
        peer.send(request(9, "beat", beat("p", 1)))
        assert peer.read()["payload"]["accepted"] is True


def test_full_then_incremental_deltas(registry):
    member_1 = {"id": 1, "incarnation": 1, "url": "tcp://h:1", "state": {"k": 1}, "ready": True}
    member_2 = {"id": 2, "slot": 0, "incarnation": 3, "state": None, "ready": False}
    with registry.connect() as peer:
        first = beat("p", 1, url="tcp://h:1", state={"k": 1}, watch=["p"], methods=["run"])
        peer.send(request(1, "beat", first))
        body = peer.read_body()
        epoch = msgpack.unpackb(body)["payload"]["epoch"]
        # The full delta, written in place from the shared copy.
        assert body == pack(request(1, "beat_ack", {
            "epoch": epoch, "protocol": 3, "version": "0.18.0", "ttl_ms": 5000, "accepted": True,
            "pools": {"p": {"version": 1, "roster": fingerprint(1, 1), "policy": "fifo", "methods": ["run"],
                            "size": None, "changed": [member_1], "removed": [], "full": True}}}))
        assert fingerprint(1, 1) == 0x731AD8610DCB5E23

        beat_once(registry, beat("p", 2, 3, slot=0, ready=False))
        peer.send(request(2, "beat", dict(first, seen={"p": 1})))
        delta = peer.read()["payload"]["pools"]["p"]
        assert delta == {"version": 2, "roster": fingerprint(1, 1) ^ fingerprint(2, 3), "policy": "fifo",
                         "methods": ["run"], "size": None, "changed": [member_2], "removed": [], "full": False}

        beat_once(registry, beat("p", 2, 3, slot=0, leaving=True))
        peer.send(request(3, "beat", dict(first, seen={"p": 2})))
        delta = peer.read()["payload"]["pools"]["p"]
        assert (delta["version"], delta["changed"], delta["removed"], delta["full"]) == (3, [], [2], False)
        assert delta["roster"] == fingerprint(1, 1)

        # Nothing new: no entry for the pool.
        peer.send(request(4, "beat", dict(first, seen={"p": 3})))
        assert peer.read()["payload"]["pools"] == {}


def test_silent_member_expires(start_registry):
    registry = start_registry(200)  # sweeps every 50 ms
    beat_once(registry, beat("e", 5))
    with registry.connect() as watcher:
        # hold = min(1000, 200 / 2) = 100 ms: the watcher's own lease stays fresh.
        deadline = time.monotonic() + 3
        removed = []
        while not removed and time.monotonic() < deadline:
            watcher.send(request(1, "beat", beat("w", 6, watch=["e"], seen={"e": 1}, hold_ms=1000)))
            pools = watcher.read()["payload"]["pools"]
            removed = pools.get("e", {}).get("removed", [])
        assert removed == [5]
    assert debug_pools(registry)["e"] == {"version": 2, "roster": 0, "members": 0}


def test_held_beat_is_released_by_a_join(registry):
    beat_once(registry, beat("p", 1))
    since = frames_received(registry)
    with registry.connect() as watcher:
        watcher.send(request(40, "beat", beat("watchers", 10, watch=["p"], seen={"p": 1}, hold_ms=2500)))
        assert read_by_registry(registry, since)  # read, admitted and held from here on
        watcher.sock.settimeout(0.3)
        with pytest.raises(TimeoutError):
            watcher.sock.recv(1, 0x40 | 0x2)  # MSG_DONTWAIT | MSG_PEEK: nothing yet
        watcher.sock.settimeout(10)
        joined = time.monotonic()
        beat_once(registry, beat("p", 2))
        ack = watcher.read()
        assert time.monotonic() - joined < 1.0  # long before the 2.5-second hold ends
    assert ack["request_id"] == 40
    delta = ack["payload"]["pools"]["p"]
    assert (delta["version"], [m["id"] for m in delta["changed"]], delta["full"]) == (2, [2], False)


def test_one_join_answers_a_herd_of_held_beats(start_registry):
    """Hundreds of beats held on one pool, some of their peers not reading:
    one join answers every one with the same one-member delta, the member's
    own renewal gets through meanwhile, and the woken connections carry on."""
    registry = start_registry(20000)  # holds of up to 10 s: the join, not a deadline, answers
    beat_once(registry, beat("p", 1))
    since = frames_received(registry)
    readers, stalled = 400, 40
    peers = []
    try:
        for k in range(readers + stalled):
            peer = registry.connect()
            peers.append(peer)
            if k >= readers:
                peer.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            peer.send(request(1000 + k, "beat",
                              beat("w", 100 + k, watch=["p"], seen={"p": 1}, hold_ms=9000)))
        assert read_by_registry(registry, since, frames=readers + stalled)
        beat_once(registry, beat("p", 2, state={"blob": "x" * 16000}))
        assert beat_once(registry, beat("p", 1))["payload"]["accepted"] is True
        for k, peer in enumerate(peers[:readers]):
            ack = peer.read()
            delta = ack["payload"]["pools"]["p"]
            assert (ack["request_id"], delta["version"], delta["full"]) == (1000 + k, 2, False)
            assert [m["id"] for m in delta["changed"]] == [2] and delta["removed"] == []
        peers[0].send(request(2, "beat", beat("w", 100, watch=["p"], seen={"p": 2})))
        assert peers[0].read()["payload"]["pools"] == {}
    finally:
        for peer in peers:
            peer.sock.close()
    assert debug_pools(registry)["p"]["version"] == 2


def test_hold_ends_at_its_deadline_without_pools(start_registry):
    registry = start_registry(400)  # hold = min(5000, 200) = 200 ms; id 25 adds 25 mod 26
    beat_once(registry, beat("p", 1))
    with registry.connect() as watcher:
        start = time.monotonic()
        watcher.send(request(3, "beat", beat("watchers", 25, watch=["p"], seen={"p": 1}, hold_ms=5000)))
        ack = watcher.read()
        assert time.monotonic() - start >= 0.225
    assert ack["payload"]["accepted"] is True and ack["payload"]["pools"] == {}


def test_second_request_during_a_hold(registry):
    beat_once(registry, beat("p", 1))
    since = frames_received(registry)
    with registry.connect() as peer:
        peer.send(request(70, "beat", beat("watchers", 10, watch=["p"], seen={"p": 1}, hold_ms=2500)))
        assert read_by_registry(registry, since)
        peer.send(request(71, "beat", beat("second", 2)))
        assert peer.read() == request(70, "error", {
            "code": "multiple_requests", "message": "registry connections carry one request at a time"})
        assert peer.closed_by_peer()
    assert "second" not in debug_pools(registry)


def test_peer_leaving_a_hold_is_let_go_quietly(registry):
    beat_once(registry, beat("p", 1))
    since = frames_received(registry)
    with registry.connect() as peer:
        peer.send(request(80, "beat", beat("watchers", 10, watch=["p"], seen={"p": 1}, hold_ms=2500)))
        assert read_by_registry(registry, since)
    assert settled(registry)
    assert registry.stderr() == ""


def test_health_and_debug_pools(registry):
    beat_once(registry, beat("p", 1))
    # The registry may not have seen the beat's connection close yet; ask
    # again until it has (each asking is one more connection and frame).
    for extra in range(100):
        with registry.connect() as peer:
            peer.send(request(5, "health"))
            reply = peer.read()
            assert peer.closed_by_peer()
        if reply["payload"]["connections_active"] == 1:
            break
        time.sleep(0.01)
    assert reply == request(5, "health_ack", {
        "status": "ok", "version": "0.18.0", "protocol": 3, "connections_accepted": 2 + extra,
        "connections_active": 1, "frames_received": 2 + extra})
    with registry.connect() as peer:
        peer.send(request(6, "debug_pools"))
        assert peer.read() == request(6, "debug_pools_ack", {
            "pools": {"p": {"version": 1, "roster": fingerprint(1, 1), "members": 1}}})
        assert peer.closed_by_peer()


def test_vacant_pools_are_reclaimed_and_old_revisions_get_full_deltas(start_registry):
    # Lease 200 ms: a pool that only parked connections held goes 200 ms
    # after them, one whose last member left goes 4 leases after that
    # (sweeps every 50 ms).
    registry = start_registry(200)
    with registry.connect() as peer:
        peer.send(request(1, "beat", beat("watchers", 10, watch=["gone"], hold_ms=100)))
        peer.read()  # a full delta of the parked-on pool: it exists now
    beat_once(registry, beat("p", 1))
    beat_once(registry, beat("p", 1, leaving=True))  # revision 2
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and {"gone", "p"} & set(debug_pools(registry)):
        time.sleep(0.02)
    assert not {"gone", "p"} & set(debug_pools(registry))

    # A member that saw the old pool learns, once, that it is empty now, at
    # the revision the next pool of the name starts at.
    ack = beat_once(registry, beat("watchers", 11, watch=["p"], seen={"p": 2}))
    assert ack["payload"]["pools"] == {"p": {"version": 3, "roster": 0, "policy": "", "methods": [], "size": None,
                                             "changed": [], "removed": [], "full": True}}
    ack = beat_once(registry, beat("watchers", 11, watch=["p"], seen={"p": 3}))
    assert ack["payload"]["pools"] == {}

    # A new pool of the name starts above the old one's revisions: a member
    # that saw revision 1 or 2 of the old pool gets the whole new pool.
    beat_once(registry, beat("p", 2, 2))
    assert debug_pools(registry)["p"]["version"] == 4
    for seen in (1, 2):
        delta = beat_once(registry, beat("watchers", 11, watch=["p"], seen={"p": seen}))["payload"]["pools"]["p"]
        assert (delta["version"], delta["full"], [m["id"] for m in delta["changed"]]) == (4, True, [2])


def test_reclaimed_quiet_pools_leave_no_trace(start_registry):
    """A registry that reclaimed pools which never changed answers byte for
    byte as a fresh one: a hostile peer parking on many missing pools moves
    no revision of anyone else's."""
    fresh, reclaimed = start_registry(2000), start_registry(2000)
    # The hostile peer: a leaving beat for no member (a leave record, no
    # revision) that holds revision 0 of 64 pools that do not exist. The
    # hold parks on them, creating them; none changes, so the hold runs to
    # its deadline. Then they are reclaimed, its own pool too.
    parked = [f"parked{k}" for k in range(64)]
    hostile = beat("hostile", 77, leaving=True, watch=parked, seen={name: 0 for name in parked}, hold_ms=50)
    assert beat_once(reclaimed, hostile)["payload"]["pools"] == {}
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and debug_pools(reclaimed):
        time.sleep(0.02)
    assert debug_pools(reclaimed) == {}

    def same_reply(b):
        bodies = []
        for registry in (fresh, reclaimed):
            with registry.connect() as peer:
                peer.send(request(1, "beat", b))
                body = peer.read_body()
            epoch = msgpack.unpackb(body)["payload"]["epoch"]
            bodies.append(body.replace(struct.pack(">Q", epoch), b"\0" * 8))
        assert bodies[0] == bodies[1], b
        return msgpack.unpackb(bodies[0])["payload"]

    same_reply(beat("jobs", 1, watch=["jobs"]))
    same_reply(beat("jobs", 2))
    assert same_reply(beat("jobs", 2, leaving=True, watch=["jobs"], seen={"jobs": 1}))["pools"]["jobs"]["version"] == 3
    for registry in (fresh, reclaimed):
        assert debug_pools(registry)["jobs"] == {"version": 3, "roster": fingerprint(1, 1), "members": 1}
    for seen in ({}, {"jobs": 0}, {"jobs": 2}, {"jobs": 3}):
        same_reply(beat("watchers", 10, watch=["jobs"], seen=seen))
    for seen in ({}, {"nowhere": 0}, {"nowhere": 5}):
        assert same_reply(beat("watchers", 10, watch=["nowhere"], seen=seen))["pools"] == {}

    # Revision 0 of a pool that does not exist is current once the hold has
    # created it: the beat is held to its deadline, 300 + 25 mod 38 ms.
    for registry in (fresh, reclaimed):
        start = time.monotonic()
        ack = beat_once(registry, beat("watchers", 25, watch=["held"], seen={"held": 0}, hold_ms=300))
        assert time.monotonic() - start >= 0.325
        assert ack["payload"]["pools"] == {}


# ---- error replies -----------------------------------------------------------------

DEEP_STATE = 1
for _ in range(129):
    DEEP_STATE = [DEEP_STATE]

ERROR_CASES = [
    # name, bytes sent, shut the sending side after them, request_id, code, message (or its start + "...")
    ("empty frame", b"\0\0\0\0", False, 0, "empty_frame",
     "a zero-length frame is not a MessagePack envelope"),
    ("over the limit", struct.pack(">I", 524289), False, 0, "frame_too_large",
     "frame declares 524289 bytes, over the 524288-byte limit"),
    ("prefix cut short", b"\0\0", True, 0, "truncated_frame", "length prefix ended after 2 of 4 bytes"),
    ("body cut short", struct.pack(">I", 100) + b"\xc0" * 10, True, 0, "truncated_frame",
     "frame body ended after 10 of 100 bytes"),
    ("trailing bytes", framed(pack(request(7, "health")) + b"\xc0\xc0"), False, 0, "malformed_frame",
     "cannot decode MessagePack: 2 trailing byte(s) after the envelope"),
    ("array-form envelope", framed(pack([7, "health", None])), False, 0, "malformed_frame",
     "cannot decode MessagePack: ..."),
    ("array-form beat", framed(pack([7, "beat", beat("p", 1)])), False, 0, "malformed_frame",
     "cannot decode MessagePack: ..."),
    ("operation not a string", framed(pack({"request_id": 9, "operation": 5, "payload": None})), False, 9,
     "malformed_request", "cannot decode MessagePack: invalid type: ..."),
    ("unknown operation", framed(pack(request(11, "Health"))), False, 11, "unknown_operation",
     "unknown registry operation \"Health\""),
    ("escaped operation", framed(pack(request(12, "a\"b\\\n\u0007"))), False, 12, "unknown_operation",
     "unknown registry operation \"a\\\"b\\\\\\n\\u{7}\""),
    ("health with a map", framed(pack(request(13, "health", {}))), False, 13, "malformed_request",
     "health: cannot decode MessagePack: ..."),
    ("beat without pool", framed(pack(request(14, "beat", {"id": 1, "incarnation": 1}))), False, 14,
     "malformed_request", "beat: cannot decode MessagePack: missing field `pool`"),
    ("beat state too deep", framed(pack(request(15, "beat", beat("deep", 1, state=DEEP_STATE)))), False, 15,
     "malformed_request", "beat state exceeds the recursion limit"),
]


@pytest.mark.parametrize("name, sent, shut, request_id, code, message", ERROR_CASES,
                         ids=[case[0] for case in ERROR_CASES])
def test_error_reply_then_close(registry, name, sent, shut, request_id, code, message):
    with registry.connect() as peer:
        peer.send_raw(sent)
        if shut:
            peer.sock.shutdown(1)  # SHUT_WR
        reply = peer.read()
        assert (reply["request_id"], reply["operation"], reply["payload"]["code"]) == (request_id, "error", code)
        if message.endswith("..."):
            assert reply["payload"]["message"].startswith(message[:-3])
        else:
            assert reply["payload"]["message"] == message
        assert peer.closed_by_peer()
    assert "deep" not in debug_pools(registry)
    assert registry.stderr() == ""


def test_peer_gone_before_its_error_reply_leaves_no_line(registry):
    # The reply to a frame that could not be read may meet a closed socket;
    # that failure is not the registry's to report.
    for _ in range(20):
        with registry.connect() as peer:
            peer.send_raw(b"\0\0\0\0")
    assert settled(registry)
    assert registry.stderr() == ""


def test_error_reply_is_byte_exact(registry):
    with registry.connect() as peer:
        peer.send_raw(b"\0\0\0\0")
        assert peer.read_body() == (b"\x83\xaarequest_id\x00\xa9operation\xa5error\xa7payload\x82"
                                    b"\xa4code\xabempty_frame\xa7message\xd9\x31"
                                    b"a zero-length frame is not a MessagePack envelope")


def test_silent_peer_gets_the_request_timeout(registry):
    with registry.connect() as peer:
        start = time.monotonic()
        assert peer.read() == request(0, "error", {
            "code": "request_timeout", "message": "request frame was not complete within 5000ms"})
        assert 4.9 <= time.monotonic() - start < 9
        assert peer.closed_by_peer()


# A sanitizer runtime opens descriptors of its own and misreports when the
# process has none left: UBSan's vptr check makes sure a vtable is readable
# by writing it through a pipe, and with no descriptor free it reports any
# object whose type it has not cached as having an "invalid vptr" (a plain
# shared_ptr copy does it). This test leaves the registry no descriptor by
# design, so under the sanitizers it would report the accept loop's permit
# copy; the object is valid (AddressSanitizer sees no use after free).
# Under the sanitizers the rest of the registry's tests still run.
@pytest.mark.skipif(bool(os.environ.get("CORVANE_SANITIZED")),
                    reason="takes every descriptor the sanitizer runtime needs")
def test_accept_failure_is_reported_and_survived(registry):
    # Leave the registry two spare descriptors: the third connection waits in
    # the kernel's queue while accept(2) fails, every 10 ms, until one frees.
    pid = registry.proc.pid
    spare = len(os.listdir(f"/proc/{pid}/fd")) + 2
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (spare, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
    start = time.monotonic()
    first, second, waiting = registry.connect(), registry.connect(), registry.connect()
    deadline = start + 10
    # The first failure is written at once; repeats within a second are
    # collapsed into one line that counts them.
    while len(registry.stderr().splitlines()) < 2 and time.monotonic() < deadline:
        time.sleep(0.01)
    lines = registry.stderr().splitlines()
    took = time.monotonic() - start
    text = "corvane registry accept failed: Too many open files (os error 24)"
    repeats = re.compile(re.escape(text) + r" \(repeated (\d+) more times within a second\)")
    assert len(lines) >= 2 and lines[0] == text
    failures = 0
    for line in lines:
        counted = repeats.fullmatch(line)
        assert line == text or counted, line
        failures += 1 + (int(counted.group(1)) if counted else 0)
    assert failures <= took / 0.010 + 5  # paced, not spinning
    first.sock.close()  # its connection ends at the end of its stream, freeing a descriptor
    waiting.send(request(1, "health"))
    assert waiting.read()["operation"] == "health_ack"
    second.sock.close()
    waiting.sock.close()
