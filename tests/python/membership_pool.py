"""A real pool for the cache tests: member Clients that publish known
states to a real registry, and an observer Client that watches the pool and
waits (through the bell, not by sleeping) until its cache shows them all."""
import time

import msgpack

import corvane._corvane as c

SETTLE_S = 10.0


def packb(value):
    return msgpack.packb(value, use_bin_type=True)


def endpoint_of(registry):
    return "%s:%d" % registry.address


def wait_until(client, predicate, timeout_s=SETTLE_S):
    """Blocks on the client's bell until predicate() holds; fails the test
    when it has not held within timeout_s."""
    deadline = time.monotonic() + timeout_s
    revision = client.cache_revision()
    while not predicate():
        left = deadline - time.monotonic()
        assert left > 0, "the cache never reached the expected state"
        revision = client.wait_revision(revision, int(left * 1000) + 1)


class Pool:
    """Members given as dicts with id, incarnation and optional slot, url,
    state, ready; an observer (`self.client`) whose cache holds them."""

    def __init__(self, registry, name, members, size=None, methods=None):
        self.name = name
        self.endpoint = endpoint_of(registry)
        self.size = size
        self.methods = methods
        self.members = {}  # id -> (Client, what it published)
        for spec in members:
            self.add(spec, settle=False)
        self.client = c.Client(self.endpoint, name + "-observers", 1, 1, "open")
        self.client.watch([name])
        assert self.client.start(5000)
        self.settle()

    def add(self, spec, settle=True):
        spec = dict(spec, state=spec.get("state", {}), ready=spec.get("ready", True))
        member = c.Client(self.endpoint, self.name, spec["id"], spec["incarnation"], "open",
                          slot=spec.get("slot"), size=self.size, url=spec.get("url"), methods=self.methods)
        member.set_state(packb(spec["state"]), spec["ready"])
        assert member.start(5000)
        self.members[spec["id"]] = (member, spec)
        if settle:
            self.settle()
        return member

    def publish(self, member_id, state, ready):
        member, spec = self.members[member_id]
        spec.update(state=state, ready=ready)
        member.set_state(packb(state), ready)
        self.settle()

    def remove(self, member_id):
        member, _ = self.members.pop(member_id)
        member.leave()
        self.settle()

    def settle(self):
        """Until the observer's cache holds exactly the current members with
        what each of them published last."""
        want = sorted((i, spec["ready"], spec["state"]) for i, (_, spec) in self.members.items())

        def seen():
            got = msgpack.unpackb(self.client.lookup(self.name), raw=False)
            return [(m["id"], m["ready"], m["state"]) for m in got] == want

        wait_until(self.client, seen)

    def close(self):
        for member, _ in self.members.values():
            member.leave()
        self.client.leave()
