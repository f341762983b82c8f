"""The binding layer itself: one module object per process, the exception
barrier in front of every kind of entry point, and heartbeat runtimes that
are never finished with the interpreter lock held. Each case runs in a fresh
interpreter, since what it checks (imports, armed faults, a preloaded
resolver) is process-wide."""
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

from conftest import PYTHON_DIR, child_env
from membership_pool import endpoint_of

HERE = pathlib.Path(__file__).resolve().parent


def run_python(code, env_extra=None, timeout=60):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(PYTHON_DIR), str(HERE), env.get("PYTHONPATH", "")])
    env.update(env_extra or {})
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                         env=env, timeout=timeout)
    assert out.returncode == 0, out.stdout + out.stderr
    return out.stdout


def test_reimport_returns_the_same_module_without_running_it_again():
    out = run_python("""
        import sys
        import corvane._corvane as first
        first.marker = "kept"               # a fresh module function run would not have it
        client_type = first.Client
        del sys.modules["corvane._corvane"]
        import importlib
        second = importlib.import_module("corvane._corvane")
        assert second is first
        assert second.marker == "kept"
        assert second.Client is client_type
        assert sys.modules["corvane._corvane"] is first
        print("ok")
    """)
    assert out.strip() == "ok"


def test_import_in_a_second_interpreter_fails():
    # run_in_subinterp prints the subinterpreter's traceback to stderr and
    # returns -1 when its code raised; the code records the exception type.
    out = run_python("""
        import os, tempfile, _testcapi
        import corvane._corvane
        fd, path = tempfile.mkstemp()
        os.close(fd)
        code = (
            "try:\\n"
            "    import corvane._corvane\\n"
            "    result = 'imported'\\n"
            "except ImportError as e:\\n"
            "    result = 'ImportError: ' + str(e)\\n"
            f"open({path!r}, 'w').write(result)\\n"
        )
        assert _testcapi.run_in_subinterp(code) == 0
        print(open(path).read())
        os.unlink(path)
        print(corvane._corvane.version)
    """)
    lines = out.strip().splitlines()
    assert lines[0].startswith("ImportError: ")
    assert lines[1] == "0.18.0"


# Each fault is armed once; the second call of the same entry point then
# works, which shows the interpreter (and the lock the throw unwound) intact.
BARRIER_CASES = [
    ("query", "logic", "cl.count(POOL)", SystemError, "corvane: impossible state: injected fault at query"),
    ("query", "bad_alloc", "cl.choose_ref(POOL)", MemoryError, ""),
    ("view", "logic", "snap.slot(0, lambda v, m: v)", SystemError, "corvane: impossible state: injected fault at view"),
    ("view", "bad_alloc", "snap.materialize(lambda v, m: v, lambda b: None)", MemoryError, ""),
    ("wait", "logic", "cl.wait_revision(cl.cache_revision(), 50)", SystemError,
     "corvane: impossible state: injected fault at wait"),
    ("wait", "bad_alloc", "waiter.wait(50)", MemoryError, ""),
]


@pytest.mark.parametrize("point, kind, call, exc, text", BARRIER_CASES)
def test_a_cpp_exception_becomes_the_python_exception(registry_mod, point, kind, call, exc, text):
    out = run_python(f"""
        import time
        import corvane._corvane as c
        POOL = "barrier-{point}-{kind}"
        cl = c.Client({endpoint_of(registry_mod)!r}, POOL, 7, 1, "open")
        cl.set_state(b"\\x80", True)
        cl.watch([POOL])
        assert cl.start(5000)
        # Set up without passing the armed point: a waiter's check() reads
        # the cache through neither a query nor a sliced wait.
        waiter = cl.count_waiter(POOL, 1)
        status, snap = waiter.check()[:2]
        deadline = time.monotonic() + 30
        while status != c.WAIT_READY:
            assert time.monotonic() < deadline, "the pool never reached the cache"
            time.sleep(0.01)
            status, snap = waiter.check()[:2]
        assert len(snap) == 1
        waiter = cl.count_waiter(POOL, 5)
        try:
            {call}
        except BaseException as e:
            print(type(e).__name__)
            print(str(e))
        else:
            print("no exception")
            print()
        # The same entry point again, and the rest of the client, still work.
        {call}
        assert cl.count(POOL) == 1
        assert cl.wait_revision(cl.cache_revision(), 0) == cl.cache_revision()
        cl.leave()
        print("usable")
    """, env_extra={"CORVANE_DEBUG_FAULTS": f"{point}:{kind}"})
    name, message, usable = out.split("\n")[:3]
    assert (name, message, usable) == (exc.__name__, text, "usable")


def test_faults_stay_disarmed_without_the_variable(registry_mod):
    # The hook's names in the variable of another process do not leak here.
    assert "CORVANE_DEBUG_FAULTS" not in os.environ
    import corvane._corvane as c
    cl = c.Client("127.0.0.1:1", "self", 1, 1, "open")
    assert cl.count("p") == 0


@pytest.fixture(scope="module")
def slow_resolver(tmp_path_factory):
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler for the resolver stub")
    lib = tmp_path_factory.mktemp("resolver") / "libslow_resolver.so"
    subprocess.run([cc, "-shared", "-fPIC", "-o", str(lib), str(HERE / "slow_resolver.c"), "-ldl"], check=True)
    return lib


def test_finishing_a_runtime_stuck_in_a_lookup_releases_the_interpreter(slow_resolver, tmp_path):
    # The heartbeat's lookup of the registry's host name blocks in the stub
    # while the gate file exists. Releasing the Client finishes its runtime,
    # which waits for that lookup; the only thread that can open the gate is
    # another Python thread, which does so once the main thread is inside
    # the release. Were the interpreter lock held there, it could never run
    # and the child would hang (and time out). start() replacing a stuck
    # runtime takes the same path.
    gate = tmp_path / "gate"
    entered = tmp_path / "entered"
    out = run_python(f"""
        import os, sys, threading, time
        import corvane._corvane as c
        gate, entered = {str(gate)!r}, {str(entered)!r}
        main = threading.main_thread().ident
        waiting_at = []                         # the main thread's line to wait for

        def opener():
            while True:
                # Only the line number is kept: holding the frame would keep
                # the main thread's locals (the Client) alive.
                line = getattr(sys._current_frames().get(main), "f_lineno", None)
                if waiting_at and line == waiting_at[0]:
                    waiting_at.clear()
                    os.unlink(gate)
                time.sleep(0.001)

        threading.Thread(target=opener, daemon=True).start()

        def stuck_client():
            cl = c.Client("slow-resolver.invalid:9", "p", 1, 1, "open")
            assert cl.start(100) is False       # the gate is open: the lookup fails at once
            open(gate, "w").close()
            while not os.path.exists(entered):  # the heartbeat's next lookup is blocked
                time.sleep(0.001)
            os.unlink(entered)
            return cl

        def line_after():
            return sys._getframe(1).f_lineno + 1

        cl = stuck_client()
        waiting_at.append(line_after())
        del cl
        assert not os.path.exists(gate)

        cl = stuck_client()
        waiting_at.append(line_after())
        assert cl.start(100) is False
        assert not os.path.exists(gate)
        del cl
        print("done")
    """, env_extra={"LD_PRELOAD": ":".join(filter(None, [os.environ.get("LD_PRELOAD"), str(slow_resolver)])),
                    "SLOW_RESOLVER_GATE": str(gate),
                    "SLOW_RESOLVER_ENTERED": str(entered)}, timeout=60)
    assert out.strip() == "done"


def test_concurrent_lifecycle_calls_do_not_deadlock(registry_mod):
    # start() replacing the runtime, leave(), abandon(), stats() and the
    # release of clients, from several threads at once on shared clients.
    out = run_python(f"""
        import threading
        import corvane._corvane as c
        endpoint = {endpoint_of(registry_mod)!r}
        shared = [c.Client(endpoint, "lifecycle", i, 1, "open") for i in range(1, 4)]
        errors = []

        def worker(k):
            try:
                for i in range(6):
                    cl = shared[(k + i) % len(shared)]
                    cl.start(2000)
                    cl.stats()
                    if i % 3 == 2:
                        cl.leave()
                    own = c.Client(endpoint, "lifecycle", 100 + k, i + 1, "open")
                    own.start(2000)
                    del own
            except BaseException as e:
                errors.append(e)

        threads = [threading.Thread(target=worker, args=(k,)) for k in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for cl in shared:
            cl.abandon()
        assert not errors, errors
        print("done")
    """, timeout=120)
    assert out.strip() == "done"


class _Key(str):
    """A keyword that is a str subclass: CPython's binder matches it by value."""


# The argument table's rules at their edges; the binding texts are CPython's.
# Well-formed calls are bound without CPython's binder, every other one by
# it: keywords in any order or standing for required parameters, a keyword
# of a str subclass, and each way a binding fails must come out as CPython
# binds them.
ARGUMENT_CASES = [
    (lambda cl: cl.wait_revision(2**64 - 1, 0), None, None),
    (lambda cl: cl.lookup_slot(pool="p", slot=2**64 - 1, require_ready=True), None, None),
    (lambda cl: cl.set_url(None), None, None),
    (lambda cl: cl.replacement_waiter("p", 1, previous=None).close(), None, None),
    (lambda cl: cl.start(budget_ms=None), TypeError, "argument 'budget_ms': "),
    (lambda cl: cl.count("p", bytearray(b"\x80")), TypeError, "argument 'filter_msgpack': "),
    (lambda cl: cl.frozen("p", require_ready=0), TypeError, "argument 'require_ready': "),
    (lambda cl: cl.count(), TypeError, "count() missing required argument 'pool' (pos 1)"),
    (lambda cl: cl.count("p", bogus=1), TypeError, "'bogus' is an invalid keyword argument for count()"),
    (lambda cl: cl.count("p", None, True, 4), TypeError, "count() takes at most 3 arguments (4 given)"),
    (lambda cl: cl.count(require_ready=False, pool="p"), None, None),
    (lambda cl: cl.count(require_ready=0, pool="p"), TypeError, "argument 'require_ready': "),
    (lambda cl: cl.count(**{_Key("pool"): "p"}), None, None),
    (lambda cl: cl.count(pool="p", **{_Key("require_ready"): 0}), TypeError, "argument 'require_ready': "),
    (lambda cl: cl.count(require_ready=True), TypeError, "count() missing required argument 'pool' (pos 1)"),
    (lambda cl: cl.count("p", pool="p"), TypeError, "argument for count() given by name ('pool') and position (1)"),
    (lambda cl: cl.count("p", **{"\u00e9": 1}), TypeError, "'\u00e9' is an invalid keyword argument for count()"),
]


@pytest.mark.parametrize("call, exc, text", ARGUMENT_CASES)
def test_argument_table_edges(call, exc, text):
    import corvane._corvane as c
    cl = c.Client("127.0.0.1:1", "self", 1, 1, "open")
    if exc is None:
        call(cl)
        return
    with pytest.raises(exc) as info:
        call(cl)
    assert str(info.value).startswith(text)
    assert cl.publish_versions() == (0, 0)


def test_state_conversion_never_shows_the_collector_an_unfilled_list(registry_mod):
    # With a collection at almost every tracked allocation, a callback walks
    # every list the collector knows; converting a state of nested arrays
    # allocates tracked objects while the outer lists are being built.
    out = run_python(f"""
        import gc, time
        import msgpack
        import corvane._corvane as c
        state = {{"rows": [[{{"k": [i, [i]]}} for i in range(4)] for _ in range(6)]}}
        cl = c.Client({endpoint_of(registry_mod)!r}, "gc-walk", 3, 1, "open")
        cl.set_state(msgpack.packb(state), True)
        cl.watch(["gc-walk"])
        assert cl.start(5000)
        deadline = time.monotonic() + 30
        while (member := cl.choose_ref("gc-walk")) is None:
            assert time.monotonic() < deadline, "the pool never reached the cache"
            time.sleep(0.01)

        def walk(phase, info):
            for o in gc.get_objects():
                if type(o) is list:
                    for item in o:
                        type(item)

        gc.callbacks.append(walk)
        gc.set_threshold(1)
        got = member.materialize_state()
        gc.callbacks.remove(walk)
        assert got == state, got
        cl.leave()
        print("ok")
    """)
    assert out.strip() == "ok"


UNBRACKETED = "an IPv6 address needs square brackets: [address]:port"


def _serve_registry_child(listen):
    """What a serve_registry child announced on its first line ("" when it
    announced nothing) and its standard error, once it has ended."""
    child = subprocess.Popen(
        [sys.executable, "-c", "import sys, corvane._corvane as c; c.serve_registry(sys.argv[1], 1000)", listen],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=child_env())
    announced = child.stdout.readline()
    if announced:
        child.kill()  # it is serving; the announced line is the finding
    err = child.communicate(timeout=60)[1]
    return announced.strip(), err


# "::1:P" is a complete IPv6 address of its own (no port given), not [::1]
# port P. Each entry point that takes "host:port" refuses it before any
# connect or bind, rather than split at the last colon and reach a listener
# the text does not name.
UNBRACKETED_CASES = [
    ("rpc_call_sync",
     lambda c, ep: (lambda o: (o.kind, o.message))(c.rpc_call_sync(ep, "r", "a", "b", b"", 300, "m")),
     (1, UNBRACKETED)),
    ("Client.start", lambda c, ep: c.Client(ep, "p", 1, 1, "q").start(budget_ms=300), False),
]


@pytest.mark.parametrize("name, call, expected", UNBRACKETED_CASES, ids=[c[0] for c in UNBRACKETED_CASES])
def test_an_unbracketed_ipv6_endpoint_reaches_nothing(name, call, expected):
    import socket
    import corvane._corvane as c
    try:
        listener = socket.create_server(("::1", 0), family=socket.AF_INET6)
    except OSError as e:  # no IPv6 loopback on this machine
        pytest.skip(str(e))
    with listener:
        assert call(c, f"::1:{listener.getsockname()[1]}") == expected
        # A connect to the listener completes in the kernel before the
        # call returns, so it would be waiting here.
        listener.setblocking(False)
        with pytest.raises(BlockingIOError):
            listener.accept()[0].close()


def test_serve_registry_refuses_an_unbracketed_ipv6_listen_address():
    announced, err = _serve_registry_child("::1:0")
    assert announced == ""
    assert "RuntimeError: " + UNBRACKETED in err
