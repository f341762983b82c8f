"""What a process hosting the module sees of it: every descriptor it opens
or accepts is close-on-exec, serve_registry stops on Ctrl-C and closes what
it held, and the registry raises its open-file limit."""
import json
import os
import resource
import signal
import socket
import subprocess
import sys
import time

import pytest

from conftest import child_env


# One process with a registry (serve_registry on a thread), a started
# client, a plain socket the registry accepted, and a blob reopened through
# its descriptor; it reports every descriptor above 2 that an exec would
# keep, and the kinds of descriptors it holds.
CLOEXEC_SCRIPT = r"""
import fcntl, json, os, socket, threading, time
from corvane import _corvane

r, w = os.pipe()
saved = os.dup(1)
os.dup2(w, 1)
threading.Thread(target=_corvane.serve_registry, args=("127.0.0.1:0", 2000), daemon=True).start()
line = b""
while not line.endswith(b"\n"):
    line += os.read(r, 1)
os.dup2(saved, 1)
host, port = line.decode().strip().rsplit(":", 1)

client = _corvane.Client(f"{host}:{port}", "p", 1, 1, "fifo")
assert client.start() is True
plain = socket.create_connection((host, int(port)))
blob = _corvane.BlobRef.create(b"x" * 4096)
reopened = _corvane.BlobRef.from_descriptor(blob.descriptor())
def look():
    kept, kinds = [], {}
    for name in os.listdir("/proc/self/fd"):
        fd = int(name)
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
            flags = fcntl.fcntl(fd, fcntl.F_GETFD)
        except OSError:
            continue  # the listing's own descriptor, closed by now
        kind = target.split(":")[0] if ":" in target else "file"
        kinds[kind] = kinds.get(kind, 0) + 1
        if fd > 2 and not flags & fcntl.FD_CLOEXEC:
            kept.append(f"{fd} -> {target}")
    return kept, kinds

# Until the registry has accepted both connections (the listener, the
# client's and the plain socket, and their accepted ends: five sockets).
deadline = time.monotonic() + 30
kept, kinds = look()
while (kinds.get("socket", 0) < 5 or not client.debug_registry_fds()) and time.monotonic() < deadline:
    time.sleep(0.01)
    kept, kinds = look()
print(json.dumps({"kept": kept, "kinds": kinds, "registry_fds": client.debug_registry_fds()}), flush=True)
os._exit(0)
"""


def test_every_descriptor_of_registry_client_and_blob_is_close_on_exec():
    out = subprocess.run([sys.executable, "-c", CLOEXEC_SCRIPT], capture_output=True, text=True, timeout=60,
                         env=child_env())
    assert out.returncode == 0, out.stderr
    report = json.loads(out.stdout.strip().splitlines()[-1])
    assert report["kept"] == []
    assert report["registry_fds"], "the client holds a registry connection"
    # listener, the client's connection and the plain socket, and the
    # registry's accepted end of both: five sockets at least.
    assert report["kinds"].get("socket", 0) >= 5, report["kinds"]
    assert report["kinds"].get("anon_inode", 0) >= 1, report["kinds"]  # the loops' epoll sets
    assert report["kinds"].get("/memfd", 0) >= 1, report["kinds"]


SIGINT_SCRIPT = r"""
import sys
from corvane import _corvane
try:
    _corvane.serve_registry("127.0.0.1:0", 2000)
except KeyboardInterrupt:
    print("interrupted", flush=True)
    raise
"""


def test_serve_registry_stops_on_sigint_and_closes_what_it_held():
    proc = subprocess.Popen([sys.executable, "-c", SIGINT_SCRIPT], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=child_env())
    try:
        host, port = proc.stdout.readline().decode().strip().rsplit(":", 1)
        held = socket.create_connection((host, int(port)), timeout=10)
        # A request in progress keeps the connection with the registry.
        held.sendall(b"\x00\x00\x00\x10")
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    # An uncaught KeyboardInterrupt ends the interpreter by SIGINT.
    assert proc.returncode == -signal.SIGINT, err
    assert out.decode().strip() == "interrupted"
    assert "KeyboardInterrupt" in err.decode()
    # The registry closed the connection it held (end of stream, not a hang)...
    held.settimeout(10)
    try:
        assert held.recv(1) == b""
    except ConnectionResetError:
        pass  # closed with the prefix still unread
    held.close()
    # ...and its listener: the port is free to bind again.
    with socket.socket() as again:
        again.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        again.bind((host, int(port)))


def open_files_limits(pid):
    with open(f"/proc/{pid}/limits") as f:
        for line in f:
            if line.startswith("Max open files"):
                soft, hard = line.split()[3:5]
                return int(soft), int(hard)
    raise AssertionError("no open-files line")


@pytest.mark.parametrize("hard", ["inherited", 4096])
def test_registry_raises_its_soft_open_file_limit_to_the_hard_one(hard):
    _, inherited_hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if inherited_hard == resource.RLIM_INFINITY:
        pytest.skip("no finite hard limit to raise to")
    hard_limit = inherited_hard if hard == "inherited" else min(hard, inherited_hard)
    soft_limit = min(256, hard_limit)

    def lower():
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft_limit, hard_limit))

    proc = subprocess.Popen([sys.executable, "-c", "from corvane import _corvane; "
                             "_corvane.serve_registry('127.0.0.1:0', 2000)"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=child_env(), preexec_fn=lower)
    try:
        assert proc.stdout.readline().decode().endswith("\n")
        assert open_files_limits(proc.pid) == (hard_limit, hard_limit)
    finally:
        proc.kill()
        _, err = proc.communicate(timeout=30)
    notice = [line for line in err.decode().splitlines() if "open-file limit" in line]
    if hard_limit < 131072:
        assert notice == [f"corvane registry: the open-file limit is {hard_limit} (hard limit {hard_limit}), "
                          "below the 131072 connections the registry admits; raise the hard limit (ulimit -Hn, "
                          "limits.conf nofile, systemd LimitNOFILE) to serve more members"]
    else:
        assert notice == []



# Threads parked in every kind of wait of a client (and inside snapshot
# callbacks, and in start() toward a registry that never answers) when the
# script ends: the interpreter ends them as it exits, and the process exits
# 0 with nothing on stderr.
EXIT_WITH_WAITS_SCRIPT = r"""
import socket, sys, threading, time
from corvane import _corvane as c

endpoint = sys.argv[1]
silent = socket.socket()
silent.bind(("127.0.0.1", 0))
silent.listen(8)  # never accepts: a beat sent there is never answered

member = c.Client(endpoint, "p", 1, 1, "open", size=1)
member.set_state(b"\x80", True)
assert member.start()
client = c.Client(endpoint, "watcher", 1, 1, "open")
client.watch(["p"])
assert client.start()
assert client.wait_epoch("p", 30000)[0] == c.WAIT_READY
snapshot = client.snapshot_view("p")
never = threading.Event()
unanswered = c.Client("127.0.0.1:%d" % silent.getsockname()[1], "q", 2, 1, "open")
unregistered = c.Client("127.0.0.1:%d" % silent.getsockname()[1], "r", 3, 1, "open")

def revision():
    while True:
        client.wait_revision(client.cache_revision(), 2**64 - 1)

def beat_revision():
    while True:
        client.debug_wait_beat_revision(client.debug_beat_revision(), 2**64 - 1)

waits = [
    lambda: client.count_waiter("p", 100).wait(),
    lambda: client.wait_epoch("p", 2**64 - 1, 100),
    revision,
    lambda: unregistered.wait_registered(2**64 - 1),
    lambda: client.wait_publication(2**63, 2**64 - 1),
    beat_revision,
    lambda: snapshot.materialize(lambda m, methods: never.wait(), lambda batch: None),
    lambda: snapshot.materialize(lambda m, methods: m, lambda batch: never.wait()),
    lambda: unanswered.start(2**40),
]

def park(wait):
    wait()

def inside(frame):  # past park, into its wait: park is below the innermost frame
    frame = frame.f_back
    while frame is not None and frame.f_code is not park.__code__:
        frame = frame.f_back
    return frame is not None

threads = [threading.Thread(target=park, args=(wait,), daemon=True) for wait in waits]
for t in threads:
    t.start()
deadline = time.monotonic() + 30
while time.monotonic() < deadline:
    frames = sys._current_frames()
    if all(t.ident in frames and inside(frames[t.ident]) for t in threads):
        break
    time.sleep(0.01)
else:
    sys.exit("the threads never reached their waits")
print("parked", len(threads), flush=True)
"""


# Under UBSan a runtime thread still running at exit may compare an error
# code with one of Asio's error categories (function-local statics) after
# exit has destroyed it: a vptr report on stderr, though the exit is clean.
@pytest.mark.skipif(bool(os.environ.get("CORVANE_SANITIZED")),
                    reason="UBSan reports Asio's error categories used by a runtime thread after exit destroyed them")
def test_interpreter_exit_with_waits_in_flight(registry):
    host, port = registry.address
    for _ in range(2):
        done = subprocess.run([sys.executable, "-c", EXIT_WITH_WAITS_SCRIPT, f"{host}:{port}"], env=child_env(),
                              capture_output=True, text=True, timeout=120)
        assert (done.returncode, done.stdout, done.stderr) == (0, "parked 9\n", "")
