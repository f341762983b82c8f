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

import msgpack

from corvane import _corvane

LISTEN = os.environ.get("CORVANE_LISTEN", "127.0.0.1:7400")
TTL_MS = int(os.environ.get("CORVANE_TTL_MS", "5000"))


def health(host, port):
    request = msgpack.packb({"request_id": 1, "operation": "health", "payload": None})
    with socket.create_connection((host, port), timeout=5) as s:
        s.sendall(struct.pack(">I", len(request)) + request)
        header = s.recv(4, socket.MSG_WAITALL)
        (length,) = struct.unpack(">I", header)
        body = s.recv(length, socket.MSG_WAITALL)
    return msgpack.unpackb(body)


def report_health(stop):
    """Asks the registry for its health once it answers, then says how to stop it."""
    host, port = LISTEN.rsplit(":", 1)
    if port == "0":
        print("(port 0: see the address line above)", flush=True)
    else:
        for _ in range(100):
            if stop.is_set():
                return
            try:
                print("health:", health(host.strip("[]"), int(port))["payload"], flush=True)
                break
            except OSError:
                stop.wait(0.05)
    print("registry running; Ctrl-C stops it", flush=True)


def main():
    # serve_registry runs on the main thread, where Python runs its signal
    # handlers: Ctrl-C raises KeyboardInterrupt out of it once the registry
    # has closed its listener and connections.
    stop = threading.Event()
    reporter = threading.Thread(target=report_health, args=(stop,))
    reporter.start()
    try:
        _corvane.serve_registry(LISTEN, TTL_MS)
    except RuntimeError as e:  # only setup failures come back
        sys.exit(f"registry failed to start: {e}")
    except KeyboardInterrupt:
        print("registry stopped", flush=True)
    finally:
        stop.set()
        reporter.join()


if __name__ == "__main__":
    main()
