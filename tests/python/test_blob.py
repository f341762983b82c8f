"""BlobRef, BlobError and blob_close_after_fork, through the module: exact
texts, the exported-buffer rules, real second and third processes opening a
blob through its descriptor, the fork close in a real forked child, and no
descriptor or mapping left behind."""
import array
import gc
import hashlib
import os
import subprocess
import sys
import weakref

import msgpack
import pytest

from corvane import _corvane
from corvane._corvane import BlobError, BlobRef

from conftest import PYTHON_DIR

CLOSED = "BlobRef is closed"


def open_fds():
    """The process's descriptors other than sockets and event descriptors:
    pooled RPC connections and runtimes that earlier tests of this worker
    left behind close on their own schedule, while every file a blob opens
    (its memfd, or whatever a descriptor names) is counted."""
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue  # closed since the listing
        if not target.startswith(("socket:", "anon_inode:")):
            count += 1
    return count


def blob_mappings():
    with open("/proc/self/maps") as f:
        return sum(1 for line in f if "memfd:corvane-blob" in line)


@pytest.fixture
def no_leak():
    """Fails the test if it leaves a descriptor or a blob mapping behind."""
    gc.collect()
    before = (open_fds(), blob_mappings())
    yield
    gc.collect()
    assert (open_fds(), blob_mappings()) == before


def fields(descriptor):
    return msgpack.unpackb(descriptor, raw=False, strict_map_key=False)


def tampered(descriptor, **changes):
    d = fields(descriptor)
    d.update(changes)
    return msgpack.packb(d)


# ---- registration -------------------------------------------------------------

def test_names_constants_and_types():
    names = _corvane.__all__
    blob_names = ["BlobError", "BLOB_EXT_CODE", "BLOB_MAX_BYTES", "BLOB_MAX_REFS_PER_MESSAGE",
                  "BLOB_MAX_MAPPED_BYTES_PER_MESSAGE", "BLOB_MAX_DECODED_HANDLES",
                  "BLOB_MAX_DECODED_MAPPINGS", "BLOB_MAX_DECODED_BYTES", "BlobRef", "blob_close_after_fork"]
    start = names.index("BlobError")
    assert names[start:start + len(blob_names)] == blob_names
    assert names[start + len(blob_names):] == ["serve_registry"]
    assert names.index("WAIT_MISMATCH") < start
    assert [getattr(_corvane, n) for n in blob_names[1:8]] == [
        124, 268435456, 64, 536870912, 128, 64, 536870912]

    assert issubclass(BlobError, RuntimeError)
    assert (BlobError.__module__, BlobError.__qualname__) == ("_corvane", "BlobError")
    assert BlobError.__doc__ == "A BlobRef could not be created, validated, mapped, or accessed."

    assert (BlobRef.__module__, BlobRef.__qualname__) == ("corvane._corvane", "BlobRef")
    assert BlobRef.__doc__ == "A read-only same-host shared-memory payload backed by a sealed Linux memfd."
    with pytest.raises(TypeError, match="^No constructor defined for BlobRef$"):
        BlobRef()
    with pytest.raises(TypeError):
        type("Sub", (BlobRef,), {})
    assert BlobRef.create.__text_signature__ == "($cls, data, max_bytes=...)"
    assert BlobRef.from_descriptor.__text_signature__ == "($cls, descriptor, max_bytes=...)"
    assert BlobRef.__exit__.__text_signature__ == "($self, _type=None, _value=None, _traceback=None)"
    assert _corvane.blob_close_after_fork.__text_signature__ == "()"
    methods = [n for n in BlobRef.__dict__ if n in {
        "create", "from_descriptor", "descriptor", "close", "_after_fork_close", "__bytes__", "view",
        "_clone", "__enter__", "__exit__"}]
    assert methods == ["create", "from_descriptor", "descriptor", "close", "_after_fork_close", "__bytes__",
                       "view", "_clone", "__enter__", "__exit__"]


# ---- create ---------------------------------------------------------------------

@pytest.mark.parametrize("data, expected", [
    (b"", b""),
    (b"hello", b"hello"),
    (bytearray(b"\x00\xffab"), b"\x00\xffab"),
    (memoryview(b"abcdef")[1:4], b"bcd"),
    (array.array("B", [1, 2, 3]), b"\x01\x02\x03"),
    (memoryview(b"abcdef").cast("c"), b"abcdef"),
    (memoryview(b"abcdef").cast("B", (2, 3)), b"abcdef"),  # C-contiguous, two dimensions
])
def test_create_reads_back(data, expected, no_leak):
    with BlobRef.create(data) as b:
        assert (len(b), bytes(b), b.closed) == (len(expected), expected, False)
        assert repr(b) == f"<BlobRef len={len(expected)}>"
        v = b.view()
        assert (v.readonly, v.format, v.nbytes, v.tobytes()) == (True, "B", len(expected), expected)
        v.release()


@pytest.mark.parametrize("data, exc, text", [
    (memoryview(b"abcdef")[::2], BufferError, "^BlobRef input must be a contiguous bytes-like object$"),
    (memoryview(bytes(12))[::-1], BufferError, "^BlobRef input must be a contiguous bytes-like object$"),
    (array.array("b", [1, 2]), BufferError, "not compatible with unsigned bytes"),
    (array.array("H", [1, 2]), BufferError, "not compatible with unsigned bytes"),
    ("text", TypeError, "^a bytes-like object is required, not 'str'$"),
    (5, TypeError, "^a bytes-like object is required, not 'int'$"),
])
def test_create_refuses(data, exc, text, no_leak):
    with pytest.raises(exc, match=text):
        BlobRef.create(data)


def test_max_bytes(no_leak):
    BlobRef.create(b"12345", max_bytes=5).close()
    BlobRef.create(b"12345", 5).close()
    with pytest.raises(BlobError, match=r"^BlobRef size 5 exceeds the 4-byte limit$"):
        BlobRef.create(b"12345", max_bytes=4)
    with pytest.raises(BlobError, match=r"^BlobRef size 1 exceeds the 0-byte limit$"):
        BlobRef.create(b"x", max_bytes=0)
    with pytest.raises(TypeError, match="^argument 'max_bytes': "):
        BlobRef.create(b"x", max_bytes="5")
    with pytest.raises(TypeError, match="^argument 'max_bytes': "):
        BlobRef.create(b"x", max_bytes=None)
    with pytest.raises(OverflowError):
        BlobRef.create(b"x", max_bytes=-1)
    with pytest.raises(OverflowError):
        BlobRef.create(b"x", max_bytes=2**64)
    BlobRef.create(b"x", max_bytes=2**64 - 1).close()


# ---- buffers, close, clone ----------------------------------------------------------

def test_buffer_is_read_only():
    b = BlobRef.create(b"abc")
    v = b.view()
    with pytest.raises(TypeError):
        v[0] = 1
    r, w = os.pipe()
    try:
        with pytest.raises(BufferError, match="^BlobRef is read-only$"):
            os.readv(r, [b])  # asks for a writable buffer and lets the exporter's error through
    finally:
        os.close(r)
        os.close(w)
    assert bytes(b) == b"abc"
    v.release()
    b.close()


def test_close_waits_for_the_last_view(no_leak):
    b = BlobRef.create(b"payload")
    v1 = b.view()
    v2 = memoryview(b)
    for close in (b.close, lambda: b.__exit__(None, None, None)):
        with pytest.raises(BufferError, match="^cannot close BlobRef while a memoryview is exported$"):
            close()
        assert b.closed is False and bytes(v1) == b"payload"
    v1.release()
    with pytest.raises(BufferError):
        b.close()
    v2.release()
    b.close()
    assert b.closed is True
    b.close()  # closing a closed object does nothing
    assert b.closed is True


VIEW_AT_EXIT = """
from corvane._corvane import BlobRef
class Late:
    def __init__(self):
        self.blob = BlobRef.create(b"read at exit")
    def __del__(self):
        with self.blob.view() as view:
            print(type(view).__name__, bytes(view), flush=True)
late = Late()   # released while the interpreter clears the script's globals
"""


def test_view_from_a_finalizer_at_interpreter_exit():
    # The script's globals are released once the interpreter's modules are
    # gone: a finalizer there still gets its view.
    p = python(VIEW_AT_EXIT, stderr=subprocess.PIPE)
    out, err = p.communicate(timeout=60)
    assert (p.returncode, out, err) == (0, "memoryview b'read at exit'\n", "")


def test_closed_object(no_leak):
    b = BlobRef.create(b"abc")
    b.close()
    for op in (len, bytes, BlobRef.descriptor, BlobRef._clone, BlobRef.view, memoryview):
        with pytest.raises(BlobError, match=f"^{CLOSED}$"):
            op(b)
    assert repr(b) == "<BlobRef len=0 closed>"
    with b as entered:
        assert entered is b
    assert b.__exit__(None, None, None) is False


def test_exit_closes_and_lets_the_exception_through(no_leak):
    with pytest.raises(KeyError):
        with BlobRef.create(b"abc") as b:
            raise KeyError("inside")
    assert b.closed


def test_clone_outlives_the_original(no_leak):
    b = BlobRef.create(b"shared bytes")
    c = b._clone()
    assert c is not b
    b.close()
    assert (c.closed, bytes(c)) == (False, b"shared bytes")
    c.close()


def test_weakref_and_release_by_collection(no_leak):
    b = BlobRef.create(b"x" * 100)
    r = weakref.ref(b)
    assert r() is b
    del b
    gc.collect()
    assert r() is None


# ---- descriptors in one process ---------------------------------------------------

def test_from_descriptor_shares_one_mapping(no_leak):
    with BlobRef.create(b"\x01" * 5000) as b:
        d = b.descriptor()
        assert fields(d)["owner_pid"] == os.getpid()
        maps = blob_mappings()
        o1 = BlobRef.from_descriptor(d)
        o2 = BlobRef.from_descriptor(bytearray(d), max_bytes=5000)
        assert blob_mappings() == maps + 1  # both openings share one mapping
        assert bytes(o1) == bytes(o2) == b"\x01" * 5000
        # A re-export names this process and the descriptor it opened.
        assert fields(o1.descriptor())["fd"] != fields(d)["fd"]
        o1.close()
        o2.close()


def tamper_cases():
    return [
        ("malformed", lambda d: b"\xc1", BlobError, "^malformed BlobRef descriptor: "),
        ("trailing byte", lambda d: d + b"\x00", BlobError, "^malformed BlobRef descriptor: "),
        ("missing field", lambda d: msgpack.packb({k: v for k, v in fields(d).items() if k != "token"}),
         BlobError, "^malformed BlobRef descriptor: "),
        ("over 4096 bytes", lambda d: bytes(4097), BlobError, "^BlobRef descriptor exceeds 4096 bytes$"),
        ("size over max_bytes", lambda d: d, BlobError, r"^BlobRef size 10 exceeds the 9-byte limit$", 9),
        ("version", lambda d: tampered(d, version=2), BlobError, "^unsupported BlobRef protocol 2$"),
        ("boot", lambda d: tampered(d, boot=[0] * 32), BlobError,
         "^BlobRef belongs to a different Linux boot/host$"),
        ("pid 0", lambda d: tampered(d, owner_pid=0), BlobError, "^invalid BlobRef pid/fd$"),
        ("negative fd", lambda d: tampered(d, fd=-1), BlobError, "^invalid BlobRef pid/fd$"),
        ("closed fd", lambda d: tampered(d, fd=99999), BlobError, "^cannot open BlobRef owner fd: "),
        ("inode", lambda d: tampered(d, inode=fields(d)["inode"] + 1), BlobError,
         "^BlobRef fd was closed or reused for another object$"),
        ("device", lambda d: tampered(d, device=fields(d)["device"] + 1), BlobError,
         "^BlobRef fd device does not match the descriptor$"),
        ("size", lambda d: tampered(d, size=9), BlobError, "^BlobRef file size is 42, descriptor requires 41$"),
        ("token", lambda d: tampered(d, token=[0] * 16), BlobError,
         "^BlobRef header/token/size verification failed$"),
        ("str", lambda d: d.hex(), TypeError, "^argument 'descriptor': "),
    ]


@pytest.mark.parametrize("case", tamper_cases(), ids=[c[0] for c in tamper_cases()])
def test_from_descriptor_refuses(case, no_leak):
    _, make, exc, text, *max_bytes = case
    with BlobRef.create(b"0123456789") as b:
        with pytest.raises(exc, match=text):
            BlobRef.from_descriptor(make(b.descriptor()), *max_bytes)


def test_decoded_limits_are_reached_and_released(no_leak):
    with BlobRef.create(b"limits") as b:
        d = b.descriptor()
        opened = [BlobRef.from_descriptor(d) for _ in range(127)]
        clones = [o._clone() for o in opened[:4]]  # clones hold no decoded handle
        opened.append(BlobRef.from_descriptor(d))
        with pytest.raises(BlobError, match="^decoded BlobRef count exceeds the process limit of 128$"):
            BlobRef.from_descriptor(d)
        opened.pop().close()
        opened.append(BlobRef.from_descriptor(d))
        for o in opened + clones:
            o.close()

    blobs = [BlobRef.create(bytes([i])) for i in range(65)]
    opened = [BlobRef.from_descriptor(x.descriptor()) for x in blobs[:64]]
    with pytest.raises(BlobError, match="^decoded BlobRef mapping count exceeds the process limit of 64$"):
        BlobRef.from_descriptor(blobs[64].descriptor())
    opened.pop().close()
    opened.append(BlobRef.from_descriptor(blobs[64].descriptor()))
    for x in blobs + opened:
        x.close()


# ---- other processes ----------------------------------------------------------------

def python(code, **kwargs):
    env = dict(os.environ, PYTHONPATH=str(PYTHON_DIR))
    return subprocess.Popen([sys.executable, "-c", code], env=env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True, **kwargs)


CREATOR = """
import hashlib, os, sys
from corvane._corvane import BlobRef
data = os.urandom(3 * 1024 * 1024 + 7)
b = BlobRef.create(data)
print(b.descriptor().hex(), hashlib.sha256(data).hexdigest(), flush=True)
sys.stdin.readline()
"""

READER = """
import hashlib, os, sys
from corvane._corvane import BlobRef
b = BlobRef.from_descriptor(bytes.fromhex(sys.argv[1]))
print(hashlib.sha256(b.view()).hexdigest(), b.descriptor().hex(), os.getpid(), flush=True)
"""


def test_second_and_third_process_read_after_the_creator_exits(no_leak):
    creator = python(CREATOR)
    descriptor_hex, digest = creator.stdout.readline().split()
    descriptor = bytes.fromhex(descriptor_hex)
    assert fields(descriptor)["owner_pid"] == creator.pid

    mine = BlobRef.from_descriptor(descriptor)
    assert hashlib.sha256(mine.view()).hexdigest() == digest
    reexported = mine.descriptor()
    assert fields(reexported)["owner_pid"] == os.getpid()

    creator.communicate("exit\n")
    assert creator.returncode == 0
    # The creator is gone: its descriptor no longer opens, the mapping here still reads.
    with pytest.raises(BlobError, match="^cannot open BlobRef owner fd: "):
        BlobRef.from_descriptor(descriptor)
    assert hashlib.sha256(bytes(mine)).hexdigest() == digest

    third = python(READER.replace("sys.argv[1]", repr(reexported.hex())))
    out, _ = third.communicate()
    assert third.returncode == 0
    third_digest, third_descriptor, third_pid = out.split()
    assert third_digest == digest
    assert fields(bytes.fromhex(third_descriptor))["owner_pid"] == int(third_pid) == third.pid
    mine.close()


def run_forked(child):
    """Runs child() in a forked child; returns what it reported, or raises its failure."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        try:
            report = repr(child())
            code = 0
        except BaseException as e:  # reported to the parent, which fails the test
            report = f"{type(e).__name__}: {e}"
            code = 1
        os.write(w, report.encode())
        os._exit(code)
    os.close(w)
    with os.fdopen(r) as f:
        report = f.read()
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0, report
    return report


def test_blob_close_after_fork_in_a_forked_child(no_leak):
    plain = BlobRef.create(b"plain")
    viewed = BlobRef.create(b"viewed")
    opened = BlobRef.from_descriptor(plain.descriptor())
    view = viewed.view()

    def child():
        # An inherited blob re-exported here names this process.
        assert fields(plain.descriptor())["owner_pid"] == os.getpid()
        fds, maps = open_fds(), blob_mappings()
        _corvane.blob_close_after_fork()
        assert (plain.closed, opened.closed, viewed.closed) == (True, True, False)
        # Two memfds and two mappings given back; the exported one stays readable.
        assert (open_fds(), blob_mappings()) == (fds - 2, maps - 2)
        assert bytes(view) == b"viewed" and bytes(viewed) == b"viewed"
        view.release()
        assert viewed.closed is True
        assert (open_fds(), blob_mappings()) == (fds - 3, maps - 3)
        with pytest.raises(BlobError, match=f"^{CLOSED}$"):
            len(plain)
        fresh = BlobRef.create(b"after")  # objects made after the fork close start open
        assert bytes(fresh) == b"after"
        return "ok"

    assert run_forked(child) == "'ok'"
    # The parent's objects are untouched.
    assert (bytes(plain), bytes(opened), bytes(view)) == (b"plain", b"plain", b"viewed")
    view.release()
    for b in (plain, viewed, opened):
        b.close()


def test_after_fork_close_of_one_object(no_leak):
    b = BlobRef.create(b"one")
    v = b.view()
    b._after_fork_close()  # never raises for exported buffers
    assert b.closed is False and bytes(v) == b"one"
    v2 = b.view()  # exporting ignores the fork-close flag
    v.release()
    assert b.closed is False
    v2.release()
    assert b.closed is True
    other = BlobRef.create(b"two")
    other._after_fork_close()
    assert other.closed is True


def test_many_objects_and_the_fork_close(no_leak):
    # Enough objects that dead entries are swept while new ones register.
    live = [BlobRef.create(b"k") for _ in range(10)]
    for _ in range(300):
        BlobRef.create(b"short-lived")
    _corvane.blob_close_after_fork()
    assert all(b.closed for b in live)


def test_fork_while_another_thread_makes_and_drops_blobs(no_leak):
    # The parent keeps a thread creating, cloning and dropping BlobRefs while
    # it forks; each child closes what it inherited and makes blobs of its own
    # (an alarm turns a hang on an inherited lock into a failure).
    import threading
    stop = threading.Event()

    def churn():
        while not stop.is_set():
            b = BlobRef.create(b"churn")
            c = b._clone()
            b.close()
            del c

    keep = BlobRef.create(b"kept")
    worker = threading.Thread(target=churn)
    worker.start()
    try:
        for _ in range(10):
            def child():
                import signal
                signal.alarm(20)
                _corvane.blob_close_after_fork()
                assert keep.closed
                with BlobRef.create(b"mine") as mine:
                    assert bytes(BlobRef.from_descriptor(mine.descriptor())) == b"mine"
                return "ok"
            assert run_forked(child) == "'ok'"
    finally:
        stop.set()
        worker.join()
    assert bytes(keep) == b"kept"
    keep.close()
