"""Client's cache queries, snapshots and waits, against a real registry and
real member clients."""
import collections
import threading
import time

import msgpack
import pytest

import corvane._corvane as c
from membership_pool import Pool, endpoint_of, packb, wait_until

# ids 7, 3, 5 registered in that order: answers must come back ascending.
MEMBERS = [
    {"id": 7, "incarnation": 3, "slot": 4, "state": {"zone": "a", "rank": 2}, "ready": True},
    {"id": 3, "incarnation": 1, "state": {"zone": "a", "rank": 1}, "ready": False},
    {"id": 5, "incarnation": 2, "slot": 2, "url": "tcp://five", "state": {"zone": "b"}, "ready": True},
]


@pytest.fixture(scope="module")
def pool(registry_mod):
    p = Pool(registry_mod, "queries", MEMBERS, methods=["echo", "add"])
    yield p
    p.close()


def ids_of(encoded):
    return [m["id"] for m in msgpack.unpackb(encoded, raw=False)]


def test_unknown_pool_has_fixed_answers():
    # Never started: the cache is empty and the member counts as admitted.
    client = c.Client("127.0.0.1:1", "self", 1, 1, "open")
    answers = {
        "count": client.count("nope"),
        "lookup": client.lookup("nope"),
        "choose": client.choose("nope"),
        "choose_ref": client.choose_ref("nope"),
        "lookup_slot": client.lookup_slot("nope", 0),
        "lookup_slot_ref": client.lookup_slot_ref("nope", 0),
        "frozen": client.frozen("nope"),
        "field_digest": client.field_digest("nope", ["ready"]),
        "pool_info": client.pool_info("nope"),
        "snapshot_view": client.snapshot_view("nope"),
        "epoch_valid": client.epoch_valid("nope", 123),
        "debug_filter_index_stats": client.debug_filter_index_stats("nope"),
        "debug_filter_index_clear": client.debug_filter_index_clear("nope"),
        "debug_filter_scan_ids": client.debug_filter_scan_ids("nope"),
    }
    assert answers == {
        "count": 0, "lookup": b"\x90", "choose": None, "choose_ref": None, "lookup_slot": None,
        "lookup_slot_ref": None, "frozen": None, "field_digest": None, "pool_info": None,
        "snapshot_view": None, "epoch_valid": True, "debug_filter_index_stats": {},
        "debug_filter_index_clear": None, "debug_filter_scan_ids": [],
    }


@pytest.mark.parametrize("call, exc, text", [
    (lambda cl: cl.count(1), TypeError, "argument 'pool': 'int' object cannot be converted to 'str'"),
    (lambda cl: cl.count("p", "x"), TypeError, "argument 'filter_msgpack'"),
    (lambda cl: cl.count("p", None, None), TypeError, "argument 'require_ready'"),
    (lambda cl: cl.lookup_slot("p", -1), OverflowError, None),
    (lambda cl: cl.lookup_slot("p", 2 ** 64), OverflowError, None),
    (lambda cl: cl.epoch_valid("p", "1"), TypeError, "argument 'roster'"),
    (lambda cl: cl.wait_revision(0, -1), OverflowError, None),
    (lambda cl: cl.field_digest("p", "ready"), TypeError, "argument 'fields'"),
    (lambda cl: cl.count_waiter("p", 2 ** 127), OverflowError, None),
    (lambda cl: cl.count_waiter("p", -2 ** 127 - 1), OverflowError, None),
    (lambda cl: cl.count_waiter("p", 1.0), TypeError, "argument 'count'"),
    (lambda cl: cl.wait_epoch("p", 0, minimum="1"), TypeError, "argument 'minimum'"),
    (lambda cl: cl.replacement_waiter("p", 1, capture=1), TypeError, "argument 'capture'"),
    (lambda cl: cl.replacement_waiter("p", 1, previous=3), TypeError, "argument 'previous'"),
    (lambda cl: cl.count("p", b""), RuntimeError, "cannot decode filter MessagePack: cannot decode MessagePack: "),
    (lambda cl: cl.lookup("p", packb({}) + b"\xc0\xc0"), RuntimeError,
     "cannot decode filter MessagePack: cannot decode MessagePack: 2 trailing byte(s) after the envelope"),
    (lambda cl: cl.count_waiter("p", 1, b"\x91" * 129 + b"\xc0"), RuntimeError,
     "cannot decode filter MessagePack: recursion limit exceeded"),
])
def test_argument_errors(call, exc, text):
    client = c.Client("127.0.0.1:1", "self", 1, 1, "open")
    with pytest.raises(exc) as info:
        call(client)
    if text is not None:
        assert str(info.value).startswith(text)


def test_signed_128_bit_bounds_are_accepted():
    client = c.Client("127.0.0.1:1", "self", 1, 1, "open")
    for count in (2 ** 127 - 1, -2 ** 127, 2 ** 64, -1):
        assert isinstance(client.count_waiter("p", count), c.NativeWait)
    # Unknown pool and no size: the wanted count is echoed back exactly.
    client2 = c.Client("127.0.0.1:1", "self", 1, 1, "open")
    assert client2.wait_epoch("p", 0, minimum=2 ** 127 - 1)[3] == 2 ** 127 - 1
    assert client2.wait_epoch("p", 0, minimum=-2 ** 127)[3] == -2 ** 127


def test_lookup_orders_by_id_and_encodes_members(pool):
    raw = pool.client.lookup("queries")
    members = msgpack.unpackb(raw, raw=False)
    assert [m["id"] for m in members] == [3, 5, 7]
    assert list(members[0]) == ["id", "incarnation", "state", "ready"]
    assert list(members[1]) == ["id", "slot", "incarnation", "url", "state", "ready"]
    assert members[1]["url"] == "tcp://five" and members[1]["slot"] == 2
    assert ids_of(pool.client.lookup("queries", require_ready=True)) == [5, 7]
    assert pool.client.count("queries") == 2
    assert pool.client.count("queries", require_ready=False) == 3


@pytest.mark.parametrize("no_filter", [None, packb({}), packb([1, 2]), packb(5), packb(None), packb("zone")])
def test_values_that_are_not_a_nonempty_object_mean_no_filter(pool, no_filter):
    cl = pool.client
    assert cl.count("queries", no_filter) == 2
    assert cl.count("queries", no_filter, False) == 3
    assert cl.lookup("queries", no_filter) == cl.lookup("queries")
    assert cl.debug_filter_scan_ids("queries", no_filter, False) == [3, 5, 7]
    assert len(cl.snapshot_view("queries", no_filter)) == 3


def test_filters_select_matching_members(pool):
    cl = pool.client
    zone_a = packb({"zone": "a"})
    assert cl.count("queries", zone_a) == 1
    assert cl.count("queries", zone_a, False) == 2
    assert ids_of(cl.lookup("queries", zone_a)) == [3, 7]
    assert ids_of(cl.lookup("queries", zone_a, True)) == [7]
    assert cl.debug_filter_scan_ids("queries", zone_a) == [7]
    assert cl.debug_filter_scan_ids("queries", zone_a, False) == [3, 7]
    assert cl.count("queries", packb({"zone": "nowhere"}), False) == 0
    assert cl.lookup("queries", packb({"zone": "nowhere"})) == b"\x90"
    assert cl.choose("queries", packb({"zone": "nowhere"})) is None
    # The only ready member of zone a is always the one chosen.
    for _ in range(20):
        assert msgpack.unpackb(cl.choose("queries", zone_a), raw=False)["id"] == 7
        assert cl.choose_ref("queries", zone_a).id == 7


def test_choose_spreads_over_qualifying_members(pool):
    cl = pool.client
    draws = 3000
    seen = collections.Counter(msgpack.unpackb(cl.choose("queries", None, False), raw=False)["id"]
                               for _ in range(draws))
    assert set(seen) == {3, 5, 7}
    # Each of three members: expected 1000; 800 is over 8 standard deviations away.
    assert min(seen.values()) > 800
    refs = collections.Counter(cl.choose_ref("queries").id for _ in range(draws))
    assert set(refs) == {5, 7} and min(refs.values()) > 1300


def test_frozen_and_pool_info_come_from_one_cache_state(pool):
    cl = pool.client
    for ready in (True, False):
        encoded, fingerprint, roster, version = cl.frozen("queries", ready)
        assert encoded == cl.lookup("queries", require_ready=ready)
        assert fingerprint == cl.snapshot_view("queries", require_ready=ready).fingerprint
    version, roster, size, methods = cl.pool_info("queries")
    assert (roster, version) == cl.frozen("queries")[2:]
    assert cl.frozen("queries", False)[1] == roster  # all members: their fingerprint is the roster
    assert cl.frozen("queries", True)[1] != roster
    assert size is None and methods == ["echo", "add"]
    assert cl.epoch_valid("queries", roster) is True
    assert cl.epoch_valid("queries", roster ^ 1) is False


def test_lookup_slot_and_refs(pool):
    cl = pool.client
    assert msgpack.unpackb(cl.lookup_slot("queries", 4), raw=False)["id"] == 7
    assert cl.lookup_slot("queries", 9) is None
    ref = cl.lookup_slot_ref("queries", 2, True)
    assert (ref.pool, ref.id, ref.slot, ref.url, ref.ready) == ("queries", 5, 2, "tcp://five", True)
    assert cl.lookup_slot_ref("queries", 9) is None


def test_filter_index_diagnostics(pool):
    cl = pool.client
    cl.debug_filter_index_clear("queries")
    stats = cl.debug_filter_index_stats("queries")
    assert {k: stats[k] for k in ("max_entries", "max_fields", "max_key_bytes", "max_ids_per_entry",
                                  "max_bytes", "entries")} == {
        "max_entries": 32, "max_fields": 8, "max_key_bytes": 4096, "max_ids_per_entry": 8192,
        "max_bytes": 1048576, "entries": 0}
    assert set(stats) == {"entries", "bytes", "hits", "builds", "evictions", "invalidations", "fallbacks",
                          "uncached", "max_entries", "max_fields", "max_key_bytes", "max_ids_per_entry",
                          "max_bytes"}
    zone_b = packb({"zone": "b"})
    assert cl.count("queries", zone_b) == 1
    assert cl.count("queries", zone_b) == 1
    after = cl.debug_filter_index_stats("queries")
    assert after["entries"] >= 1 and after["hits"] > stats["hits"]
    cl.debug_filter_index_clear("queries")
    assert cl.debug_filter_index_stats("queries")["entries"] == 0


def test_wait_revision(pool):
    cl = pool.client
    now = cl.cache_revision()
    started = time.monotonic()
    assert cl.wait_revision(now + 1, 5000) == now
    assert time.monotonic() - started < 1.0

    # Nothing changes in the pool while this runs: only a timeout or our ring.
    started = time.monotonic()
    got = cl.wait_revision(now, 10)
    elapsed = time.monotonic() - started
    if got == now:
        assert 0.009 <= elapsed < 2.0

    now = cl.cache_revision()
    waker = threading.Timer(0.05, cl.wake)
    waker.start()
    started = time.monotonic()
    assert cl.wait_revision(now, 30000) >= now + 1
    assert time.monotonic() - started < 10.0
    waker.join()


def test_wait_epoch(registry_mod):
    sized = Pool(registry_mod, "epochs", [{"id": 1, "incarnation": 1}, {"id": 2, "incarnation": 1}], size=2)
    unsized = Pool(registry_mod, "epochs-nosize", [{"id": 1, "incarnation": 1}])
    try:
        status, snap, ready, wanted, mismatch, known, silence = sized.client.wait_epoch("epochs", 5000)
        assert (status, ready, wanted, mismatch, known) == (c.WAIT_READY, 2, 2, False, True)
        assert isinstance(snap, c.NativeSnapshot) and len(snap) == 2 and snap.size == 2
        assert snap.fingerprint == snap.roster
        assert isinstance(silence, int)

        # 0 is a given minimum: met at once; None falls back to the size.
        assert unsized.client.wait_epoch("epochs-nosize", 5000, 0)[0] == c.WAIT_READY
        result = unsized.client.wait_epoch("epochs-nosize", 5000)
        assert (result[0], result[1], result[3], result[5]) == (c.WAIT_NO_SIZE, None, 0, True)

        # More than there are: times out with what it saw.
        result = sized.client.wait_epoch("epochs", 30, 3)
        assert (result[0], result[1], result[2], result[3]) == (c.WAIT_TIMEOUT, None, 2, 3)
    finally:
        sized.close()
        unsized.close()


def test_fenced_member(registry_mod):
    endpoint = endpoint_of(registry_mod)
    holder = c.Client(endpoint, "fence", 1, 5, "open")
    assert holder.start(5000)
    older = c.Client(endpoint, "fence", 1, 4, "open")
    older.watch(["fence"])
    assert older.start(5000)
    wait_until(older, lambda: older.accepted is False)
    try:
        assert older.wait_epoch("fence", 0, 0)[:2] == (c.WAIT_FENCED, None)
        assert older.epoch_valid("nope", 0) is False
    finally:
        holder.leave()
        older.leave()


def test_views_outlive_the_cache_state(registry_mod):
    p = Pool(registry_mod, "outlive", [{"id": 1, "incarnation": 1}, {"id": 2, "incarnation": 1}])
    try:
        snap = p.client.snapshot_view("outlive")
        ref = p.client.choose_ref("outlive", packb({}), False)
        p.remove(2)
        assert len(p.client.snapshot_view("outlive")) == 1
        assert len(snap) == 2
        assert ref.id in (1, 2)
    finally:
        p.close()
