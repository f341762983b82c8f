"""What a new user reads: every public callable documents itself (keeping
the texts and signatures the module fixes), the package re-exports the
module's names, and the code of docs/python.md runs as written and leaves
no registry behind when a reader's script fails after starting one."""
import json
import os
import pathlib
import re
import signal
import subprocess
import sys
import tempfile
import textwrap
import time

import corvane
from corvane import _corvane
from conftest import child_env, process_alive, read_child_output

ROOT = pathlib.Path(__file__).resolve().parents[2]
GUIDE = ROOT / "docs" / "python.md"

# Texts that are the module's own and stay empty: the view classes carry no
# docstring, and each RPC function's whole documentation is its signature.
EMPTY_CLASS_DOCS = {"NativeMember", "NativeSnapshot", "NativeStateBatch", "NativeWait"}


def _fixed_empty(name):
    return name.startswith("rpc_")


def _public_members(cls):
    """(name, descriptor) of a class's methods and properties that a user
    calls: not private, dunders only where they are the class's own protocol."""
    for name, value in vars(cls).items():
        if name.startswith("__") and name not in ("__bytes__", "__enter__", "__exit__"):
            continue
        if name.startswith("_") and not name.startswith("__"):
            continue
        if callable(value) or hasattr(value, "__get__"):
            yield name, value


def test_every_public_callable_has_a_docstring():
    missing = []
    for name in _corvane.__all__:
        obj = getattr(_corvane, name)
        if not callable(obj):
            continue
        if isinstance(obj, type):
            if name not in EMPTY_CLASS_DOCS and not (obj.__doc__ or "").strip():
                missing.append(name)
            for member, value in _public_members(obj):
                if not (getattr(value, "__doc__", None) or "").strip():
                    missing.append(f"{name}.{member}")
        elif not _fixed_empty(name) and not (obj.__doc__ or "").strip():
            missing.append(name)
    assert missing == []


def test_fixed_texts_stay():
    for name in EMPTY_CLASS_DOCS:
        assert getattr(_corvane, name).__doc__ is None
    assert _corvane.__doc__ == ""
    assert _corvane.BlobRef.__doc__ == "A read-only same-host shared-memory payload backed by a sealed Linux memfd."
    assert _corvane.serve_registry.__doc__.startswith("Run the registry in this process.")
    for name in _corvane.__all__:
        if _fixed_empty(name) and callable(getattr(_corvane, name)):
            assert getattr(_corvane, name).__doc__ is None, name


# The text signatures as the module publishes them; documenting a method must
# not change its signature.
SIGNATURES = {
    "Client": "(endpoint, pool, id, incarnation, policy, slot=None, size=None, url=None, methods=None, "
              "exclusive=False, coalesce_ms=50)",
    "Client.start": "($self, /, budget_ms=5000)",
    "Client.leave": "($self, /)",
    "Client.abandon": "($self, /)",
    "Client.watch": "($self, /, pools)",
    "Client.set_state": "($self, /, state_msgpack, ready)",
    "Client.set_state_only": "($self, /, state_msgpack)",
    "Client.set_url": "($self, /, url=None)",
    "Client.publish_versions": "($self, /)",
    "Client.is_ready": "($self, /)",
    "Client.registry": "($self, /)",
    "Client.add_wake_fd": "($self, /, fd)",
    "Client.drop_wake_fd": "($self, /, fd)",
    "Client.wake": "($self, /)",
    "Client.refused": "($self, /)",
    "Client.last_error": "($self, /)",
    "Client.stats": "($self, /)",
    "Client.wait_registered": "($self, /, timeout_ms)",
    "Client.wait_publication": "($self, /, wanted, timeout_ms)",
    "Client.debug_registry_fds": "($self, /)",
    "Client.debug_registry_transport": "($self, /)",
    "Client.debug_beat_revision": "($self, /)",
    "Client.debug_wait_beat_revision": "($self, /, since, timeout_ms)",
    "Client.count": "($self, pool, filter_msgpack=None, require_ready=True)",
    "Client.choose": "($self, pool, filter_msgpack=None, require_ready=True)",
    "Client.choose_ref": "($self, pool, filter_msgpack=None, require_ready=True)",
    "Client.lookup": "($self, pool, filter_msgpack=None, require_ready=False)",
    "Client.lookup_slot": "($self, pool, slot, require_ready=False)",
    "Client.lookup_slot_ref": "($self, pool, slot, require_ready=False)",
    "Client.frozen": "($self, pool, require_ready=True)",
    "Client.field_digest": "($self, pool, fields)",
    "Client.pool_info": "($self, pool)",
    "Client.snapshot_view": "($self, pool, filter_msgpack=None, require_ready=False)",
    "Client.epoch_valid": "($self, pool, roster)",
    "Client.cache_revision": "($self)",
    "Client.wait_revision": "($self, since, timeout_ms)",
    "Client.wait_epoch": "($self, pool, timeout_ms, minimum=None)",
    "Client.count_waiter": "($self, pool, count, filter_msgpack=None)",
    "Client.departure_waiter": "($self, pool, identity)",
    "Client.replacement_waiter": "($self, pool, slot, previous=None, capture=False)",
    "Client.debug_filter_index_stats": "($self, pool)",
    "Client.debug_filter_index_clear": "($self, pool)",
    "Client.debug_filter_scan_ids": "($self, pool, filter_msgpack=None, require_ready=True)",
    "NativeMember.materialize_state": "($self)",
    "NativeSnapshot.materialize": "($self, factory, state_factory, immutable=True)",
    "NativeSnapshot.materialize_ready": "($self, factory, state_factory)",
    "NativeSnapshot.slot": "($self, slot, factory)",
    "NativeSnapshot.get": "($self, identity, factory)",
    "NativeStateBatch.materialize": "($self)",
    "NativeWait.check": "($self, initial=True)",
    "NativeWait.wait": "($self, timeout_ms=None, initial=False)",
    "NativeWait.close": "($self)",
    "BlobRef.create": "($cls, data, max_bytes=...)",
    "BlobRef.from_descriptor": "($cls, descriptor, max_bytes=...)",
    "BlobRef.descriptor": "($self)",
    "BlobRef.close": "($self)",
    "BlobRef._after_fork_close": "($self)",
    "BlobRef.__bytes__": "($self)",
    "BlobRef.view": "($self)",
    "BlobRef._clone": "($self)",
    "BlobRef.__enter__": "($self)",
    "BlobRef.__exit__": "($self, _type=None, _value=None, _traceback=None)",
    "blob_close_after_fork": "()",
    "serve_registry": "(listen, ttl_ms)",
}


def test_text_signatures_stay():
    got = {}
    for path in SIGNATURES:
        obj = _corvane
        for part in path.split("."):
            obj = getattr(obj, part)
        got[path] = obj.__text_signature__
    assert got == SIGNATURES


def test_package_reexports_the_module():
    assert corvane.__version__ == _corvane.version == "0.18.0"
    assert corvane.__all__ == _corvane.__all__
    for name in _corvane.__all__:
        assert getattr(corvane, name) is getattr(_corvane, name), name
    namespace = {}
    exec("from corvane import *", namespace)
    assert set(_corvane.__all__) <= set(namespace)


# ---- the guide's code ---------------------------------------------------------------------------

RPC_NAMES = re.compile(r"\b(rpc_\w+|RpcServer|RpcOutcome|RpcCompletion|RpcCallTicket|RPC_\w+)\b")


def guide_blocks():
    """(first line number, code) of each ```python block of the guide."""
    blocks, current, start = [], None, 0
    for number, line in enumerate(GUIDE.read_text().splitlines(), 1):
        if current is None:
            if line.strip() == "```python":
                current, start = [], number + 1
        elif line.strip() == "```":
            blocks.append((start, "\n".join(current) + "\n"))
            current = None
        else:
            current.append(line)
    assert current is None, "a ```python block is not closed"
    return blocks


# Runs the blocks in order in one namespace, as a reader would paste them,
# each compiled under its place in the guide so a failure names it.
DRIVER = textwrap.dedent("""
    import json, sys
    namespace = {"__name__": "__main__"}
    for start, code in json.load(sys.stdin):
        exec(compile("\\n" * (start - 1) + code, "docs/python.md", "exec"), namespace)
    print("guide ran")
""")


def test_guide_code_runs_as_written():
    blocks = guide_blocks()
    assert len(blocks) >= 5
    for start, code in blocks:  # those that cannot run yet still parse
        compile("\n" * (start - 1) + code, "docs/python.md", "exec")
    have_rpc = hasattr(_corvane, "rpc_call_sync")
    runnable = [(start, code) for start, code in blocks if have_rpc or not RPC_NAMES.search(code)]
    assert len(runnable) >= 5
    env = child_env()
    # Output goes to files, not pipes: a process the guide started (its
    # registry) would hold a pipe open after a failing block. A session of
    # its own: whatever the guide started ends with the test.
    with tempfile.TemporaryFile() as blocks, tempfile.TemporaryFile() as out:
        blocks.write(json.dumps(runnable).encode())
        blocks.seek(0)
        proc = subprocess.Popen([sys.executable, "-c", DRIVER], stdin=blocks, stdout=out, stderr=subprocess.STDOUT,
                                env=env, cwd=ROOT, start_new_session=True)
        try:
            proc.wait(timeout=120)
        finally:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait()
        output = read_child_output(out)
    assert proc.returncode == 0, output
    assert output.rstrip().endswith("guide ran"), output


# The guide's blocks up to the one that starts its registry, then the
# script fails: the registry must end with it.
FAILING_READER = textwrap.dedent("""
    import json, os, sys
    namespace = {"__name__": "__main__"}
    for start, code in json.load(sys.stdin):
        exec(compile("\\n" * (start - 1) + code, "docs/python.md", "exec"), namespace)
    with open(f"/proc/self/task/{os.getpid()}/children") as f:
        print("children", f.read().split(), flush=True)
    raise RuntimeError("the reader's script fails here")
""")


def test_a_script_that_fails_after_starting_the_registry_leaves_none_behind():
    blocks = guide_blocks()
    upto = next(i for i, (_, code) in enumerate(blocks) if re.search(r"^endpoint = ", code, re.M))
    env = child_env()
    with tempfile.TemporaryFile() as out:
        # Not a session of its own: nothing here ends what the script started.
        done = subprocess.run([sys.executable, "-c", FAILING_READER], input=json.dumps(blocks[:upto + 1]).encode(),
                              stdout=out, stderr=subprocess.STDOUT, env=env, cwd=ROOT, timeout=60)
        output = read_child_output(out)
    assert done.returncode != 0 and "the reader's script fails here" in output, output
    children = [int(p) for p in re.search(r"children \[(.*)\]", output)[1].replace("'", "").split(",") if p]
    assert children, output  # the registry
    deadline = time.monotonic() + 30
    while any(process_alive(p) for p in children):
        if time.monotonic() > deadline:
            for p in children:
                os.kill(p, signal.SIGKILL)
            raise AssertionError(f"the registry outlived the script: {children}")
        time.sleep(0.05)
