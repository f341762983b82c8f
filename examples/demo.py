"""Runs a corvane membership registry on loopback until interrupted.

    make demo                      # 127.0.0.1:7400, 5000 ms leases
    CORVANE_LISTEN=127.0.0.1:0 make demo

The registry prints its bound address as its first line. The demo then asks
it for its health over the registry protocol and prints the answer.
"""
import os
import socket
import struct
import sys
import threading
import time

import msgpack

from corvane import _corvane

LISTEN = os.environ.get("CORVANE_LISTEN", "127.0.0.1:7400")
TTL_MS = int(os.environ.get("CORVANE_TTL_MS", "5000"))


def serve(failure):
    try:
        _corvane.serve_registry(LISTEN, TTL_MS)
    except RuntimeError as e:  # only setup failures come back
        failure.append(str(e))


def health(host, port):
    request = msgpack.packb({"request_id": 1, "operation": "health", "payload": None})
    with socket.create_connection((host, port), timeout=5) as s:
        s.sendall(struct.pack(">I", len(request)) + request)
        header = s.recv(4, socket.MSG_WAITALL)
        (length,) = struct.unpack(">I", header)
        body = s.recv(length, socket.MSG_WAITALL)
    return msgpack.unpackb(body)


def main():
    failure = []
    # serve_registry never returns once bound; a daemon thread lets Ctrl-C end
    # the process at once.
    threading.Thread(target=serve, args=(failure,), daemon=True).start()
    host, port = LISTEN.rsplit(":", 1)
    if port == "0":
        print("(port 0: see the address line above)")
    else:
        for _ in range(100):
            if failure:
                sys.exit(f"registry failed to start: {failure[0]}")
            try:
                print("health:", health(host.strip("[]"), int(port))["payload"], flush=True)
                break
            except OSError:
                time.sleep(0.05)
    print("registry running; Ctrl-C stops it", flush=True)
    try:
        while not failure:
            time.sleep(0.2)
    except KeyboardInterrupt:
        pass
    if failure:
        sys.exit(f"registry failed: {failure[0]}")
    # Leave without finalising the interpreter under the registry's threads.
    os._exit(0)


if __name__ == "__main__":
    main()
