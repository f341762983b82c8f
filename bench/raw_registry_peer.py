"""What the registry probes share: a registry server in a child process,
beat request frames built by hand (optionally with a state's bytes given
raw, which the encoder here would not make small), and replies read whole
from a plain socket."""
import os
import socket
import struct
import subprocess
import sys

import msgpack


def exactly(sock, n):
    """n bytes from `sock` (a socket with a timeout may return fewer per call)."""
    out = bytearray()
    while len(out) < n:
        chunk = sock.recv(min(n - len(out), 1 << 20))
        if not chunk:
            raise ConnectionError("the registry closed the connection")
        out += chunk
    return bytes(out)


def beat_fields(pool, member_id, **fields):
    b = {"pool": pool, "slot": None, "id": member_id, "incarnation": 1, "policy": "fifo", "size": None, "url": None,
         "state": None, "ready": True, "leaving": False, "exclusive": False, "methods": [], "watch": [], "seen": {},
         "hold_ms": 0}
    b.update(fields)
    return b


def frame(request_id, payload, raw_state=None):
    """A beat request frame; `raw_state` replaces the state's encoding."""
    if raw_state is None:
        doc = msgpack.packb({"request_id": request_id, "operation": "beat", "payload": payload}, use_bin_type=True)
    else:
        fields = b"".join(msgpack.packb(k) + (raw_state if k == "state" else msgpack.packb(v, use_bin_type=True))
                          for k, v in payload.items())
        doc = (b"\x83" + msgpack.packb("request_id") + msgpack.packb(request_id) + msgpack.packb("operation") +
               msgpack.packb("beat") + msgpack.packb("payload") + bytes([0x80 | len(payload)]) + fields)
    return struct.pack(">I", len(doc)) + doc


def read(sock):
    """One reply, decoded."""
    body = exactly(sock, struct.unpack(">I", exactly(sock, 4))[0])
    return msgpack.unpackb(body, raw=False, strict_map_key=False)


def memory_mb(pid):
    """The process's resident and peak resident megabytes."""
    out = {}
    for line in open(f"/proc/{pid}/status"):
        key = line.split(":")[0]
        if key in ("VmRSS", "VmHWM"):
            out[key] = int(line.split()[1]) // 1024
    return out["VmRSS"], out["VmHWM"]


class Registry:
    """serve_registry in a child process."""

    def __init__(self, ttl_ms):
        self.proc = subprocess.Popen(
            [sys.executable, "-c", f"import corvane._corvane as c; c.serve_registry('127.0.0.1:0', {ttl_ms})"],
            stdout=subprocess.PIPE, env=dict(os.environ))
        host, port = self.proc.stdout.readline().decode().strip().rsplit(":", 1)
        self.address = (host, int(port))

    def connect(self):
        return socket.create_connection(self.address, timeout=60)

    def close(self):
        self.proc.kill()
        self.proc.wait()
