"""What the benchmarks' scripted RPC peers share: a request frame built by
hand (a 4-byte big-endian length, then the MessagePack request), and a
thread that reads and drops whatever the server answers. The peers run as
child processes (`python -c` with this directory on sys.path) so that
their traffic costs the measured process nothing."""
import struct
import threading

import msgpack


def call_frame(rid, caller, target, method, body=b""):
    doc = msgpack.packb({"v": 1, "id": rid, "from": caller, "to": target, "op": "call", "method": method,
                         "body": body}, use_bin_type=True)
    return struct.pack(">I", len(doc)) + doc


def drain_in_background(sock):
    """Reads the socket until it ends, on a daemon thread."""
    def drain():
        try:
            while sock.recv(1 << 16):
                pass
        except OSError:
            pass
    threading.Thread(target=drain, daemon=True).start()
