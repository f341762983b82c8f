"""Shared fixtures: a real registry in a child process, started the way a
deployment starts it (serve_registry), and a plain-socket peer speaking the
frame format with python3-msgpack, which shares no code with the module."""
import os
import pathlib
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading

import msgpack
import pytest

import corvane

# The tests of Ctrl-C send SIGINT to child processes, which keep an ignored
# SIGINT across exec (a caught one goes back to the default): run with SIGINT
# ignored, as a background job of a shell without job control is, every such
# child would ignore it too and the tests would wait for nothing. Catching it
# here gives the children the disposition a user's program starts with.
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

# The package directory the tests import from (PYTHONPATH): the source tree's,
# or a sanitizer build's copy. Child processes import from the same place.
PYTHON_DIR = pathlib.Path(corvane.__file__).resolve().parents[1]


def child_env(**extra):
    """This process's environment for a child Python, which imports the
    package from PYTHON_DIR, with `extra` variables set."""
    env = dict(os.environ)
    env["PYTHONPATH"] = str(PYTHON_DIR) + os.pathsep + env.get("PYTHONPATH", "")
    env.update(extra)
    return env


def read_child_output(file):
    """All a running child has written to `file` (a file it shares with the
    test as its stdout or stderr). Read by offset: the child and the test share
    one file offset, and a seek back to the start would make the child's next
    write land there, over what it wrote before."""
    chunks, offset = [], 0
    while chunk := os.pread(file.fileno(), 1 << 16, offset):
        chunks.append(chunk)
        offset += len(chunk)
    return b"".join(chunks).decode(errors="replace")


class Registry:
    """One serve_registry process: its address and what it wrote to stderr."""

    def __init__(self, ttl_ms):
        self.ttl_ms = ttl_ms
        self._stderr = tempfile.TemporaryFile()
        env = child_env()
        code = f"import corvane._corvane as c; c.serve_registry('127.0.0.1:0', {ttl_ms})"
        self.proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                                     stderr=self._stderr, env=env)
        line = self.proc.stdout.readline().decode()
        if not line.endswith("\n"):
            self.stop()
            raise RuntimeError(f"registry did not announce its address: {self.stderr()!r}")
        host, port = line.strip().rsplit(":", 1)
        self.address = (host, int(port))

    def connect(self, timeout=10.0):
        return Peer(socket.create_connection(self.address, timeout=timeout))

    def stderr(self):
        """What the registry wrote to stderr after starting: the start-up notice
        about an open-file limit below its connection count (one line whenever
        the machine's hard limit is lower; test_process checks it) left out."""
        text = read_child_output(self._stderr)
        return "".join(line for line in text.splitlines(keepends=True)
                       if not line.startswith("corvane registry: the open-file limit is "))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


class Peer:
    """A blocking socket that writes and reads length-prefixed frames."""

    def __init__(self, sock):
        self.sock = sock

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.sock.close()

    def send_raw(self, data):
        self.sock.sendall(data)

    def send_frame(self, body):
        self.sock.sendall(struct.pack(">I", len(body)) + body)

    def send(self, obj):
        self.send_frame(msgpack.packb(obj, use_bin_type=True))

    def _read_exact(self, n):
        chunks = []
        while n:
            chunk = self.sock.recv(n)
            if not chunk:
                return None
            chunks.append(chunk)
            n -= len(chunk)
        return b"".join(chunks)

    def read_body(self):
        """The next frame's body, or None at the end of the stream."""
        prefix = self._read_exact(4)
        if prefix is None:
            return None
        (length,) = struct.unpack(">I", prefix)
        return self._read_exact(length)

    def read(self):
        body = self.read_body()
        assert body is not None, "the registry closed the connection without a reply"
        return msgpack.unpackb(body, raw=False, strict_map_key=False)

    def closed_by_peer(self):
        """True when the registry has closed: the next read sees the end."""
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True


_UNLISTENED = []  # kept bound for the whole run: no other test takes the ports


def unlistened_port():
    """A port of 127.0.0.1 where nothing listens: bound, never listening, so
    a connect to it is refused and no test running beside takes it."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    _UNLISTENED.append(s)
    return s.getsockname()[1]


class Listener:
    """A listener on 127.0.0.1 that hands each connection it accepts to
    serve(conn), on a thread of its own; close() stops accepting and shuts
    every connection down."""

    def __init__(self, serve):
        self._serve = serve
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.endpoint = "127.0.0.1:%d" % self.listener.getsockname()[1]
        self.conns = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.conns.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def close(self):
        self.listener.close()
        for c in self.conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def process_alive(pid):
    """Whether `pid` is a process that still runs (a zombie has ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


@pytest.fixture
def registry():
    """A registry with a 5-second lease; start_registry makes others."""
    reg = Registry(5000)
    yield reg
    reg.stop()


@pytest.fixture(scope="module")
def registry_mod():
    """One registry (2-second lease) shared by a module's tests, each on pools of its own."""
    reg = Registry(2000)
    yield reg
    reg.stop()


@pytest.fixture
def start_registry():
    started = []

    def start(ttl_ms):
        reg = Registry(ttl_ms)
        started.append(reg)
        return reg

    yield start
    for reg in started:
        reg.stop()
