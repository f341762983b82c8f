"""The immutable views (NativeMember, NativeSnapshot, NativeStateBatch) and
the cache waiter NativeWait, over a real registry's pools."""
import gc
import signal
import threading
import weakref

import msgpack
import pytest

import corvane._corvane as c
from membership_pool import Pool, endpoint_of, packb, wait_until

VIEW_CLASSES = ["NativeMember", "NativeSnapshot", "NativeStateBatch", "NativeWait"]


@pytest.fixture(scope="module")
def labels(registry_mod):
    p = Pool(registry_mod, "p", [
        {"id": 74565, "incarnation": 6844},
        {"id": 80000, "incarnation": 6844, "slot": 3},
        {"id": 5, "incarnation": 4096},
    ])
    yield p
    p.close()


@pytest.fixture(scope="module")
def roster(registry_mod):
    # Lowest id not ready, so ready members keep their full-roster index.
    p = Pool(registry_mod, "roster", [
        {"id": 10, "incarnation": 1, "state": {"name": "a"}, "ready": False},
        {"id": 20, "incarnation": 2, "slot": 1, "url": "tcp://b", "state": {"name": "b", "n": [1, 2]}},
        {"id": 30, "incarnation": 3, "slot": 2, "state": {"name": "c"}},
    ], methods=["ping", "get"])
    yield p
    p.close()


def record(member, methods):
    return (member.identity, member.materialize_state(), methods)


class States:
    """What a state_factory typically returns: the decoded states array."""

    def __init__(self, batch):
        self.states = msgpack.unpackb(batch.materialize(), raw=False)

    def get(self, index):
        return self.states[index]


@pytest.mark.parametrize("name", VIEW_CLASSES)
def test_classes_cannot_be_built_changed_or_extended(name):
    cls = getattr(c, name)
    with pytest.raises(TypeError, match="^No constructor defined for " + name + "$"):
        cls()
    with pytest.raises(TypeError):
        cls.extra = 1
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_identity_and_label(labels):
    snap = labels.client.snapshot_view("p")
    got = snap.materialize(lambda m, _: (m.id, m.identity, m.label), lambda b: None)
    assert got == (
        (5, "p/5#4096", "p/0005#000"),
        (74565, "p/74565#6844", "p/2345#abc"),
        (80000, "p/3#6844", "p/3#abc"),
    )


def test_member_properties_and_state(roster):
    member = roster.client.lookup_slot_ref("roster", 1)
    assert (member.pool, member.id, member.slot, member.incarnation, member.url, member.ready) == (
        "roster", 20, 1, 2, "tcp://b", True)
    # Made outside a snapshot: it converts its own state.
    assert member.materialize_state() == {"n": [1, 2], "name": "b"}
    unslotted = roster.client.snapshot_view("roster").get("roster/10#1", lambda m, _: m)
    assert (unslotted.slot, unslotted.url, unslotted.ready) == (None, None, False)


def test_snapshot_properties(roster):
    snap = roster.client.snapshot_view("roster")
    version, whole, size, _ = roster.client.pool_info("roster")
    assert (len(snap), snap.revision, snap.roster, snap.size) == (3, version, whole, size)
    assert snap.fingerprint == whole
    ready = roster.client.snapshot_view("roster", None, True)
    assert len(ready) == 2 and ready.fingerprint != whole and ready.roster == whole
    empty = roster.client.snapshot_view("roster", packb({"name": "nobody"}))
    assert len(empty) == 0 and not empty


def test_materialize_through_the_state_batch(roster):
    snap = roster.client.snapshot_view("roster")
    batches = []

    def state_factory(batch):
        batches.append(batch)
        return States(batch)

    result = snap.materialize(record, state_factory)
    assert result == (
        ("roster/10#1", {"name": "a"}, ("ping", "get")),
        ("roster/1#2", {"n": [1, 2], "name": "b"}, ("ping", "get")),
        ("roster/2#3", {"name": "c"}, ("ping", "get")),
    )
    assert len(batches) == 1 and isinstance(batches[0], c.NativeStateBatch)
    assert batches[0].materialize() == batches[0].materialize()
    assert isinstance(snap.materialize(record, States, immutable=False), list)

    # The views hand the member's index to states.get.
    indexes = []

    class Recording:
        def __init__(self, batch):
            pass

        def get(self, index):
            indexes.append(index)
            return index

    assert [m.materialize_state() for m in snap.materialize(lambda m, _: m, Recording)] == [0, 1, 2]
    assert indexes == [0, 1, 2]


def test_materialize_ready_keeps_full_roster_indexes(roster):
    snap = roster.client.snapshot_view("roster")
    calls = []
    result = snap.materialize_ready(lambda m, _: (m.id, m.materialize_state()), States)
    assert result == [(20, {"n": [1, 2], "name": "b"}), (30, {"name": "c"})]

    seen = []
    only_ready = roster.client.snapshot_view("roster", packb({"name": "b"}))
    assert only_ready.materialize_ready(lambda m, _: seen.append(m.materialize_state()),
                                        lambda b: calls.append(b) or States(b)) == [None]
    assert len(calls) == 1 and seen == [{"n": [1, 2], "name": "b"}]


def test_empty_snapshot_calls_state_factory_once_and_factory_never(roster):
    empty = roster.client.snapshot_view("roster", packb({"name": "nobody"}))
    calls = []

    def factory(m, methods):
        raise AssertionError("no member to build")

    assert empty.materialize(factory, lambda b: calls.append(b)) == ()
    assert empty.materialize(factory, lambda b: calls.append(b), False) == []
    assert empty.materialize_ready(factory, lambda b: calls.append(b)) == []
    assert len(calls) == 3


def test_callback_exceptions_propagate_and_release_partial_results(roster):
    snap = roster.client.snapshot_view("roster")

    class Built:
        pass

    built = []

    def factory(member, methods):
        if built:
            raise ValueError("second member refused")
        built.append(weakref.ref(obj := Built()))
        return obj

    for immutable in (True, False):
        built.clear()
        with pytest.raises(ValueError, match="second member refused"):
            snap.materialize(factory, States, immutable)
        gc.collect()
        assert built[0]() is None

    def bad_states(batch):
        raise KeyError("states")

    with pytest.raises(KeyError):
        snap.materialize(lambda m, _: pytest.fail("factory called"), bad_states)

    class Failing:
        def get(self, index):
            raise LookupError(index)

    views = snap.materialize(lambda m, _: m, lambda b: Failing())
    with pytest.raises(LookupError):
        views[0].materialize_state()

    # Callbacks that call back in without end: Python's recursion limit,
    # not the native stack, ends them.
    def again(member, methods):
        return snap.materialize(again, States)

    class Looping:
        def get(self, index):
            return self.view.materialize_state()

    looping = Looping()

    def keep(member, methods):
        looping.view = member
        return member.materialize_state()

    for factory, states in ((again, States), (keep, lambda b: looping)):
        with pytest.raises(RecursionError):
            snap.materialize(factory, states)


def test_views_in_a_cycle_with_their_states_object_are_collected(roster):
    snap = roster.client.snapshot_view("roster")
    made = []

    class Keeping(States):
        def __init__(self, batch):
            super().__init__(batch)
            made.append(weakref.ref(self))

    views = snap.materialize(lambda m, _: m, Keeping)
    made[0]().views = views  # views -> states object -> views
    del views
    gc.collect()
    assert made[0]() is None


def test_callbacks_never_see_a_half_built_result(roster):
    snap = roster.client.snapshot_view("roster")

    def factory(member, methods):
        # Touch every young container, as a debugging tool would.
        for obj in gc.get_objects(0):
            if type(obj) in (list, tuple):
                for item in obj:
                    id(item)
        return member.id

    for immutable in (True, False):
        assert list(snap.materialize(factory, States, immutable)) == [10, 20, 30]


def test_slot_and_get(roster):
    snap = roster.client.snapshot_view("roster")
    found = lambda m, methods: (m.id, methods)
    assert snap.slot(2, found) == (30, ("ping", "get"))
    assert snap.slot(7, found) is None
    assert snap.get("roster/1#2", found) == (20, ("ping", "get"))
    assert snap.get("roster/10#1", found) == (10, ("ping", "get"))
    for missing in ("other/1#2", "roster/1#3", "roster/20#2", "not an identity", "roster/1#"):
        assert snap.get(missing, found) is None, missing
    with pytest.raises(TypeError, match="^argument 'identity'"):
        snap.get(5, found)
    with pytest.raises(OverflowError):
        snap.slot(-1, found)
    with pytest.raises(TypeError, match="^argument 'immutable'"):
        snap.materialize(found, States, 1)


def test_closing_a_waiter(roster):
    cl = roster.client
    waiter = cl.count_waiter("roster", 100)
    before = cl.cache_revision()
    assert waiter.close() is None
    waiter.close()
    assert cl.cache_revision() == before + 1
    assert waiter.check()[:2] == (c.WAIT_CLOSED, None)
    assert waiter.wait()[:2] == (c.WAIT_CLOSED, None)
    assert waiter.wait(0, True)[:2] == (c.WAIT_CLOSED, None)


def test_close_wakes_a_blocked_wait(roster):
    waiter = roster.client.count_waiter("roster", 100)
    results = []
    blocked = threading.Thread(target=lambda: results.append(waiter.wait()))
    blocked.start()
    # The waiter is blocked on the bell; closing rings it.
    waiter.close()
    blocked.join(10)
    assert not blocked.is_alive()
    assert results[0][:2] == (c.WAIT_CLOSED, None)


def test_initial_flag_and_timeouts(roster):
    cl = roster.client
    met = cl.count_waiter("roster", 2)
    unmet = cl.count_waiter("roster", 3)
    version = cl.pool_info("roster")[0]
    # Not observed: no snapshot, observed count 0, but the pool's figures.
    assert met.wait(timeout_ms=0) == (c.WAIT_TIMEOUT, None, 0, 3, version)
    status, snap, observed, members, got_version = met.wait(0, initial=True)
    assert (status, observed, members, got_version) == (c.WAIT_READY, 2, 3, version)
    assert [m.id for m in snap.materialize(lambda m, _: m, lambda b: None)] == [20, 30]
    assert unmet.wait(0, True)[:3] == (c.WAIT_TIMEOUT, None, 0)
    assert met.check()[0] == c.WAIT_READY
    assert unmet.check() == (c.WAIT_PENDING, None, 2, 3, version)
    assert cl.count_waiter("roster", 1, packb({"name": "c"})).check()[:3][::2] == (c.WAIT_READY, 1)
    with pytest.raises(TypeError, match="^argument 'initial'"):
        met.check(None)
    with pytest.raises(OverflowError):
        met.wait(-1)


def test_waiters_follow_the_pool(registry_mod):
    p = Pool(registry_mod, "moving", [{"id": 1, "incarnation": 1, "slot": 0}])
    try:
        cl = p.client
        count = cl.count_waiter("moving", 2)
        departure = cl.departure_waiter("moving", "moving/0#1")
        replacement = cl.replacement_waiter("moving", 0, previous="moving/0#9", capture=True)
        assert departure.check()[:3] == (c.WAIT_PENDING, None, 1)
        # capture records the current holder and ignores the given previous.
        assert replacement.check()[0] == c.WAIT_PENDING
        named = cl.replacement_waiter("moving", 0, previous="moving/0#9")
        assert named.check()[0] == c.WAIT_READY
        assert cl.replacement_waiter("moving", 5).check()[0] == c.WAIT_PENDING

        results = {}
        waits = [threading.Thread(target=lambda n=n, w=w: results.__setitem__(n, w.wait(30000)))
                 for n, w in (("count", count), ("departure", departure), ("replacement", replacement))]
        for t in waits:
            t.start()
        p.add({"id": 2, "incarnation": 1})
        p.remove(1)
        p.add({"id": 3, "incarnation": 7, "slot": 0})
        for t in waits:
            t.join(20)
            assert not t.is_alive()
        assert results["count"][0] == c.WAIT_READY
        assert results["departure"][:3] == (c.WAIT_READY, None, 0)
        status, snap, *_ = results["replacement"]
        assert status == c.WAIT_READY and snap.slot(0, lambda m, _: m.identity) == "moving/0#7"
    finally:
        p.close()


def test_waiter_on_a_fenced_member(registry_mod):
    endpoint = endpoint_of(registry_mod)
    watched = Pool(registry_mod, "fenced-watch", [{"id": 1, "incarnation": 1}])
    # Fill the cache first: a refused member's acknowledgements bring no pools.
    older = c.Client(endpoint, "fenced", 1, 4, "open")
    older.watch(["fenced-watch"])
    assert older.start(5000)
    wait_until(older, lambda: older.count("fenced-watch") == 1)
    newer = c.Client(endpoint, "fenced", 1, 5, "open")
    assert newer.start(5000)
    try:
        wait_until(older, lambda: older.accepted is False)
        holds = older.count_waiter("fenced-watch", 1)
        assert holds.check(initial=False)[:2] == (c.WAIT_FENCED, None)
        assert holds.check()[0] == c.WAIT_READY
        assert holds.wait(0, True)[0] == c.WAIT_READY
        assert holds.wait()[0] == c.WAIT_FENCED
        assert older.count_waiter("fenced-watch", 5).wait()[0] == c.WAIT_FENCED
    finally:
        newer.leave()
        older.leave()
        watched.close()


def test_waiter_keeps_the_client_state_alive(roster):
    client = c.Client(roster.endpoint, "gone", 1, 1, "open")
    waiter = client.count_waiter("roster", 1)
    del client
    gc.collect()
    assert waiter.check()[0] == c.WAIT_PENDING
    waiter.close()
    assert waiter.check()[0] == c.WAIT_CLOSED


class Interrupted(Exception):
    pass


@pytest.mark.parametrize("wait", [
    lambda cl: cl.count_waiter("roster", 100).wait(),
    lambda cl: cl.wait_revision(cl.cache_revision(), 2 ** 64 - 1),
    lambda cl: cl.wait_epoch("roster", 2 ** 64 - 1, 100),
], ids=["NativeWait.wait", "wait_revision", "wait_epoch"])
def test_signal_handlers_end_long_waits(roster, wait):
    def handler(signum, frame):
        raise Interrupted()

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        with pytest.raises(Interrupted):
            while True:  # a change in the cache ends a wait too: wait again
                wait(roster.client)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
