"""The module root and serve_registry's argument and set-up failures."""
import os
import socket
import subprocess
import sys

import pytest

from corvane import _corvane


def test_exports_in_registration_order():
    assert _corvane.version == "0.18.0"
    assert _corvane.__all__[0] == "version"
    assert _corvane.__all__[-1] == "serve_registry"
    statuses = [n for n in _corvane.__all__ if n.startswith("WAIT_")]
    assert statuses == ["WAIT_PENDING", "WAIT_READY", "WAIT_TIMEOUT", "WAIT_FENCED",
                        "WAIT_CLOSED", "WAIT_STALE", "WAIT_NO_SIZE", "WAIT_MISMATCH"]
    assert [getattr(_corvane, n) for n in statuses] == list(range(8))
    for name in _corvane.__all__:
        assert hasattr(_corvane, name)


def test_serve_registry_signature():
    assert _corvane.serve_registry.__text_signature__ == "(listen, ttl_ms)"
    assert _corvane.serve_registry.__doc__.startswith("Run the registry in this process.")


@pytest.mark.parametrize("args, kwargs, exc, text", [
    ((5, 1000), {}, TypeError, "argument 'listen': "),
    (("127.0.0.1:0", "1000"), {}, TypeError, "argument 'ttl_ms': "),
    (("127.0.0.1:0", -1), {}, OverflowError, "can't convert negative int to unsigned"),
    (("127.0.0.1:0", 2**64), {}, OverflowError, ""),
    (("127.0.0.1:0", 199), {}, RuntimeError,
     "--ttl-ms 199 is below the 200ms floor: clients beat at ttl/4 and no faster than every 50ms, "
     "so members would expire between heartbeats and the roster would flap"),
    ((), {"listen": "127.0.0.1:0", "ttl_ms": 0}, RuntimeError, "--ttl-ms 0 is below the 200ms floor"),
    (("no-port-here", 1000), {}, RuntimeError, ""),
])
def test_serve_registry_refusals(args, kwargs, exc, text):
    with pytest.raises(exc) as info:
        _corvane.serve_registry(*args, **kwargs)
    assert str(info.value).startswith(text)


def test_address_in_use_is_the_os_error():
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        port = holder.getsockname()[1]
        with pytest.raises(RuntimeError) as info:
            _corvane.serve_registry(f"127.0.0.1:{port}", 1000)
    assert str(info.value).endswith(" (os error 98)")


def test_floor_refusal_starts_no_thread():
    # A fresh interpreter: the refused call must leave only the main thread.
    code = (
        "import threading, os, corvane._corvane as c\n"
        "try:\n    c.serve_registry('127.0.0.1:0', 199)\nexcept RuntimeError:\n    pass\n"
        "print(len(os.listdir('/proc/self/task')))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                         env={**os.environ, "PYTHONPATH": _corvane.__file__.rsplit("/corvane/", 1)[0]})
    assert out.stdout.strip() == "1"
