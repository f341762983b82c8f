#!/usr/bin/python3
"""Writes the seed corpora under fuzz/corpus/ and the dictionary fuzz/corvane.dict
(with Debian's python3-msgpack).

The seeds are the protocol's own examples and test vectors: a few documents
of each message in the forms readers must take (map, array, integer keys,
bin keys, unknown keys), plus the value and frame edge cases. Run it again
after changing it; the files it writes are committed.
"""
import hashlib
import os
import struct

import msgpack

HERE = os.path.dirname(os.path.abspath(__file__))


def pack(obj):
    return msgpack.packb(obj, use_bin_type=True)


def write(target, blobs):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    for old in os.listdir(d):
        os.remove(os.path.join(d, old))
    for b in blobs:
        name = hashlib.sha1(b).hexdigest()[:16]
        with open(os.path.join(d, name), "wb") as f:
            f.write(b)


def beat(**over):
    b = {
        "pool": "workers", "slot": 3, "id": 42, "incarnation": 7, "publication": 2,
        "policy": "any", "size": 4, "url": "tcp://127.0.0.1:9000",
        "state": {"zone": "a", "gpu": True, "load": 0.5, "n": -3},
        "ready": True, "leaving": False, "exclusive": False,
        "methods": ["run", "stop"], "watch": ["workers", "clients"],
        "seen": {"workers": 12}, "hold_ms": 5000,
    }
    b.update(over)
    return b


MEMBER = {"id": 7, "slot": 1, "incarnation": 2, "url": "tcp://h:1", "state": {"k": [1, 2.5, None]}, "ready": True}
DELTA = {"version": 12, "roster": 0x9E3779B97F4A7C15, "policy": "any", "methods": ["run"], "size": None,
         "changed": [MEMBER, {"id": 8, "incarnation": 1, "ready": False}], "removed": [3, 5], "full": False}
ACK = {"epoch": 0x1847A5B2C3D4E5F7, "protocol": 3, "version": "0.18.0", "ttl_ms": 5000, "accepted": True,
       "pools": {"workers": DELTA}}


def env(op, payload, rid=7):
    return {"request_id": rid, "operation": op, "payload": payload}


def envelope_seeds():
    beat_array = list(beat().values())
    return [
        pack(env("beat", beat())),
        pack(env("beat", {k: v for k, v in beat().items() if k != "publication"})),
        pack([7, "beat", beat_array]),
        pack({0: 9, 1: "beat", 2: {0: "p", 2: 1, 3: 1, 5: "any"}}),
        pack({b"request_id": 1, b"operation": b"health", b"payload": None}),
        pack(env("health", None)),
        pack(env("debug_pools", None, rid=0)),
        pack(env("health", {})),
        pack({"operation": 5, "request_id": 11, "extra": {"nested": [1, {"x": None}]}}),
        pack(env("beat_ack", ACK)),
        pack(env("beat_ack", {"ttl_ms": 1000, "accepted": False, "refused": "policy mismatch", "pools": {}})),
        pack(env("error", {"code": "unknown_operation", "message": "unknown operation `x`"})),
        pack(env("health_ack", {"status": "ok", "version": "0.18.0", "protocol": 3, "connections_accepted": 0,
                                "connections_active": 0, "frames_received": 0})),
        pack(env("debug_pools_ack", {"pools": {"workers": {"version": 3, "roster": 77, "members": 2}}})),
        pack(env("beat", beat())) + b"\xc0\xc0\xc0",
    ]


def records_seeds():
    member_example = bytes.fromhex(
        "84 a2 69 64 07 ab 69 6e 63 61 72 6e 61 74 69 6f 6e 01 a5 73 74 61 74 65 c0 a5 72 65 61 64 79 c3")
    return [
        pack(beat()),
        pack(list(beat().values())),
        pack({"pool": "p", "id": 1, "incarnation": 1, "policy": "any"}),
        pack(ACK),
        pack({"ttl_ms": 5000, "accepted": True}),
        pack([1, 3, "0.18.0", 5000, True]),
        pack(DELTA),
        pack([1, 2, "any"]),
        pack(MEMBER),
        member_example,
        pack([7, None, 1, None, None, True]),
        pack({3: "x", 0: 5, 2: 1, 5: False}),
        pack({"v": 1, "id": "r1", "from": "a/0#1", "to": "b/1#2", "op": "call", "method": "run", "batch": 300,
              "body": b"\x01\x02"}),
        pack({"v": 1, "id": "r2", "from": "", "to": "", "op": "blob_ack", "body": b""}),
        pack({"v": 1, "id": "r1", "status": "remote_error", "error": {"type": "ValueError", "message": "bad"},
              "body": b""}),
        pack({"v": 1, "id": "r1", "status": 0, "batch_index": 2, "completed": 3, "blobs": True, "body": [1, 2]}),
        pack({"v": 1, "id": "r1", "status": {"fenced": None}, "body": "text"}),
        pack([1, "r1", "success", None, None, None, False, b""]),
    ]


def rpc_request_seeds():
    call = {"v": 1, "id": "r1", "from": "pool/1#2", "to": "svc", "op": "call", "method": "echo", "body": b"xyz"}
    return [
        pack(call),
        pack(dict(reversed(list(call.items())))),
        pack({**call, "extra": {"nested": [1, None]}, 9: "nine"}),
        pack({0: 1, 1: "r1", 2: "a", 3: "svc", 4: 0, 5: "run", 7: b""}),
        pack({"v": 1, "id": "b7", "from": "a", "to": "svc", "op": "batch", "method": None, "batch": 128,
              "body": b"\x00" * 16}),
        pack({"v": 1, "id": "b8", "from": "a", "to": "svc", "op": 1, "batch": 129, "body": b""}),
        pack({"v": 1, "id": "k", "from": "", "to": "", "op": {"blob_ack": None}, "body": b""}),
        pack({"v": 1, "id": "k", "from": "x", "to": "", "op": "blob_ack", "body": b""}),
        pack({**call, "v": 2}),
        pack({**call, "v": 70000}),
        pack({**call, "id": ""}),
        pack({**call, "id": " " * 200}),
        pack({**call, "id": "a\x7f"}),
        pack({**call, "method": "_x"}),
        pack({**call, "method": "get-value"}),
        pack({**call, "batch": 3}),
        pack({**call, "body": "as text"}),
        pack({**call, "body": [1, 2, 3]}),
        pack({**call, "to": "other"}),
        pack({k: v for k, v in call.items() if k != "body"}),
        pack(call) + b"\xc0",
        pack(list(call.values())[:5] + ["echo", None, b"b"]),
        pack(["r1"]),
        pack(b"\x01\x02"),
        b"\x82\xa2id\xa1a\xa2id\xa1b",
    ]


def nested(depth, inner=None):
    v = inner
    for _ in range(depth):
        v = [v]
    return v


def value_seeds():
    return [
        pack(None), pack(True), pack(127), pack(128), pack(65536), pack(-1), pack(-33),
        pack(18446744073709551615), pack(-9223372036854775808), pack(1.0), pack(-0.0),
        b"\xd1\x01\x2c",                      # int 16 holding 300
        b"\xca\x7f\xc0\x00\x00",              # float 32 NaN
        b"\xcb\x7f\xf0\x00\x00\x00\x00\x00\x00",  # float 64 infinity
        pack({"b": 1, "a": 2}),
        b"\x82\xa1a\x01\xa1a\x02",             # the key a twice
        b"\x81\x01\x02",                       # integer key
        pack(b"bin"),
        pack(msgpack.ExtType(5, b"x")),
        pack("caf\u00e9 \u2603"),
        b"\xa2\xc3\x28",                       # invalid UTF-8
        pack(nested(128, 1)), pack(nested(129, 1)), pack(nested(130)),
        b"\x91" * 1022 + b"\x90", b"\x91" * 1023 + b"\x90",  # the decoder's nesting limit
        pack({"cfg": {"a": 1, "b": [1, 2.0, -3]}, "zone": "a\n\"x\""}),
        pack([1, {"x": 2}]) + pack([1.0, {"x": 2.0}]),
        pack({"zone": "a"}) + pack({"zone": "a", "gpu": True}),
        pack(18446744073709551615) + pack(18446744073709551616.0),
        pack(9223372036854775808) + pack(9223372036854775808.0),
    ]


def frames(*bodies):
    return b"".join(struct.pack(">I", len(b)) + b for b in bodies)


def frame_seeds():
    env_bytes = pack(env("health", None))
    # [limit hi][limit lo][read script][fault] stream...
    return [
        b"\x00\x64\x00\x00" + frames(b"\xc0", b"\xc3\xc2"),
        b"\x00\x64\x01\x00" + frames(env_bytes),
        b"\x00\x64\x03\x00" + frames(b"\x93\x01\x02\x03", b"\xc0") + b"\x00\x00",
        b"\x00\x03\x00\x00" + frames(b"\x93\x01\x02") + frames(b"\x94\x01\x02\x03"),
        b"\x00\x64\x00\x00" + b"\x00\x00\x00\x00\xc0",
        b"\x04\x00\x02\x00" + b"\xff\xff\xff\xff",
        b"\x03\xe8\x00\x00" + b"\x00\x00\x00\x64" + bytes(range(1, 11)),
        b"\x00\x64\x02\x07" + frames(b"\xc0", b"\xc3\xc2"),
        b"\x00\x64\x00\x01" + b"",
    ]


def command(body, advance=0, sweep=False, seen_from_model=False, back=0):
    control = advance | (8 if sweep else 0) | (16 if seen_from_model else 0) | (back << 5)
    return bytes([control]) + struct.pack(">H", len(body)) + body


def member_beat(rid, pool, mid, inc, **over):
    b = {"pool": pool, "slot": None, "id": mid, "incarnation": inc, "publication": 1, "policy": "any",
         "size": None, "url": None, "state": None, "ready": True, "leaving": False, "exclusive": False,
         "methods": [], "watch": [pool], "seen": {}, "hold_ms": 0}
    b.update(over)
    return pack(env("beat", b, rid=rid))


def registry_seeds():
    # [ttl in 100 ms] then commands [control][length][body]
    join_leave = bytes([10]) + b"".join([
        command(member_beat(1, "w", 1, 5, slot=0, state={"zone": "a"})),
        command(member_beat(2, "w", 2, 5, slot=1, url="tcp://h:2"), seen_from_model=True),
        command(member_beat(3, "w", 1, 5, slot=0, publication=2, state={"zone": "b"}), seen_from_model=True),
        command(member_beat(4, "w", 2, 5, leaving=True), seen_from_model=True, back=1),
        command(member_beat(5, "w", 1, 6, slot=0, watch=["w", "other"]), advance=3, seen_from_model=True),
        command(b"", advance=7, sweep=True),
        command(member_beat(6, "w", 3, 1, seen={"w": 1}), seen_from_model=False),
        command(pack(env("debug_pools", None, rid=7))),
        command(pack(env("health", None, rid=8))),
    ])
    shapes = bytes([50]) + b"".join([
        command(member_beat(1, "p", 1, 1, policy="fifo", size=2, methods=["run"])),
        command(member_beat(2, "p", 2, 1, policy="any")),
        command(member_beat(3, "p", 2, 1, policy="fifo", size=3)),
        command(member_beat(4, "p", 1, 1, policy="fifo", exclusive=True, incarnation=2)),
        command(member_beat(5, "p", 1, 0, policy="fifo")),
    ])
    errors = bytes([1]) + b"".join([
        command(pack(env("nope", None))),
        command(pack(env("health", {}))),
        command(pack([7, "health", None])),
        command(pack({"request_id": 1, "operation": "beat", "payload": 5})),
        command(member_beat(1, "d", 1, 1, state=nested(129, 0))),
        command(b"\xc1"),
    ])
    holds = bytes([20]) + b"".join([
        command(member_beat(1, "h", 1, 1)),
        command(member_beat(2, "h", 1, 1, hold_ms=1000), seen_from_model=True),
        command(member_beat(3, "h", 2, 1, watch=["h", "quiet"], hold_ms=1000), seen_from_model=True),
        command(member_beat(4, "h", 3, 1)),
        command(b"", advance=7, sweep=True),
    ])
    return [join_leave, shapes, errors, holds]


DICT_WORDS = [
    "request_id", "operation", "payload", "beat", "health", "debug_pools", "beat_ack", "health_ack",
    "debug_pools_ack", "error", "code", "message", "status", "version", "protocol", "connections_accepted",
    "connections_active", "frames_received", "pools", "roster", "members",
    "pool", "slot", "id", "incarnation", "publication", "policy", "size", "url", "state", "ready", "leaving",
    "exclusive", "methods", "watch", "seen", "hold_ms", "epoch", "ttl_ms", "accepted", "refused", "changed",
    "removed", "full", "v", "from", "to", "op", "method", "batch", "body", "batch_index", "completed", "blobs",
    "type", "traceback", "call", "blob_ack", "success", "fenced", "remote_error", "0.18.0",
]


BLOB_FIELDS = ["version", "boot", "owner_pid", "fd", "size", "device", "inode", "token"]


def blob_descriptor(**over):
    d = {"version": 1, "boot": list(range(100, 132)), "owner_pid": 4242, "fd": 7, "size": 1048576,
         "device": 29, "inode": 0x123456789, "token": [200 + k for k in range(16)]}
    d.update(over)
    return d


def blob_descriptor_seeds():
    d = blob_descriptor()
    values = list(d.values())
    dup_fd = b"\x89" + b"".join(pack(k) + pack(v) for k, v in d.items()) + pack("fd") + pack(3)
    return [
        pack(d),
        pack(values),
        pack({k: d[k] for k in reversed(BLOB_FIELDS)}),
        pack({i: v for i, v in enumerate(values)}),
        pack({k.encode(): v for k, v in d.items()}),
        pack(blob_descriptor(boot=bytes(range(40)), token=bytes(16))),
        pack(dict(d, note={"any": [None, 1.5, "x"]})),
        pack(values[:7]),
        pack(values + [0]),
        pack({k: v for k, v in d.items() if k != "token"}),
        dup_fd,
        pack(d) + b"\x00",
        pack(bytes([1, 2, 3])),
        pack(blob_descriptor(version=2, owner_pid=0, fd=-1)),
        pack(blob_descriptor(owner_pid=2**32 - 1, fd=2**31 - 1, size=2**64 - 1, device=2**64 - 1, inode=2**64 - 1,
                             boot=[255] * 32, token=[128] * 16)),
    ]


def dictionary():
    lines = []
    for w in DICT_WORDS + [f for f in BLOB_FIELDS if f not in DICT_WORDS]:
        b = pack(w)
        lines.append('"' + "".join("\\x%02x" % c for c in b) + '"')
    for raw in [b"\xdc\x00\x10", b"\xdd\x00\x00\x10\x00", b"\xde\x00\x10", b"\xcf", b"\xd3", b"\xca", b"\xcb",
                b"\xc4\x00", b"\xd9\x20", b"\xd4\x01\x00", b"\xc7\x00\x05", b"\xc1"]:
        lines.append('"' + "".join("\\x%02x" % c for c in raw) + '"')
    with open(os.path.join(HERE, "corvane.dict"), "w") as f:
        f.write("# MessagePack field names, operations and markers of the registry and RPC protocols.\n")
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    write("fuzz_envelope", envelope_seeds())
    write("fuzz_records", records_seeds())
    write("fuzz_value", value_seeds())
    write("fuzz_frame", frame_seeds())
    write("fuzz_registry", registry_seeds())
    write("fuzz_blob_descriptor", blob_descriptor_seeds())
    write("fuzz_rpc_request", rpc_request_seeds())
    dictionary()
