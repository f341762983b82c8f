"""What a new user runs first: the README's Python example, and the demo
(`make demo`) in a process of its own: run to its end, stopped by SIGINT
mid-run (also by a Ctrl-C in a terminal, through make), refused on an
address another registry holds or with settings it cannot use. Each checks
that no process the demo started is left behind."""
import importlib.util
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import pytest

from conftest import PYTHON_DIR, child_env, process_alive, read_child_output

ROOT = pathlib.Path(__file__).resolve().parents[2]
DEMO = ROOT / "examples" / "demo.py"


class Run:
    """One process with its output in a file (not a pipe, which a stray
    grandchild could hold open), in a session of its own so that the test
    can end everything it started, whatever happens."""

    def __init__(self, args, env):
        self.out = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=self.out, stderr=subprocess.STDOUT,
                                     env=env, cwd=ROOT, start_new_session=True)

    def output(self):
        return read_child_output(self.out)

    def wait_for_output(self, text, timeout=120):
        deadline = time.monotonic() + timeout
        while text not in self.output():
            assert self.proc.poll() is None, self.output()
            assert time.monotonic() < deadline, f"no {text!r} in:\n{self.output()}"
            time.sleep(0.05)

    def finish(self, timeout=180):
        try:
            self.proc.wait(timeout=timeout)
        finally:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait()
        return self.proc.returncode, self.output()


def readme_blocks():
    blocks, current = [], None
    for line in (ROOT / "README.md").read_text().splitlines():
        if current is None:
            if line.strip() == "```python":
                current = []
        elif line.strip() == "```":
            blocks.append("\n".join(current) + "\n")
            current = None
        else:
            current.append(line)
    return blocks


def test_readme_python_example_runs_as_written():
    blocks = readme_blocks()
    assert len(blocks) == 1
    run = Run([sys.executable, "-c", blocks[0]], child_env())
    code, output = run.finish(timeout=120)
    assert code == 0, output
    assert re.search(r"hashers/[01]#1 answered [0-9a-f]{64}", output), output


def started_pids(output):
    pids = [int(p) for p in re.findall(r"\bpid (\d+)", output)]
    assert len(pids) >= 4, output  # the registry and three workers
    return pids


DEMO_ENV = dict(CORVANE_LISTEN="127.0.0.1:0", CORVANE_TTL_MS="1500", CORVANE_DEMO_PHASE_S="1")


def test_demo_runs_to_its_end_and_stops_what_it_started():
    run = Run([sys.executable, str(DEMO)], child_env(**DEMO_ENV))
    code, output = run.finish()
    assert code == 0, output
    for step in ("registry    listening on 127.0.0.1:", "epoch       3 of 3 ready", "1. synchronous calls",
                 "2. asynchronous calls", "3. one 32 MiB payload as a BlobRef", "sha256 matches",
                 "4. worker workers/2#1", "crashes (SIGKILL)", "summary after", "stopped all 4 processes"):
        assert step in output, f"{step!r} missing from:\n{output}"
    # The call to the crashed worker: refused by its closed port (not
    # delivered), or lost on a pooled connection it reset (outcome unknown).
    assert re.search(r"a call to workers/2#1 at 127\.0\.0\.1:\d+: (not delivered|outcome unknown)", output), output
    assert re.search(r"shrunk after \d+ ms: 2 members", output), output
    # Calls that chose the crashed worker while the cache still listed it
    # were not delivered; each retry went to another worker and was answered.
    retried = re.search(r"([\d,]+) calls? (?:was|were) retried on another worker, ([\d,]+) repl", output)
    assert retried, output
    assert retried[1] == retried[2], output
    assert "Traceback" not in output, output
    assert [p for p in started_pids(output) if process_alive(p)] == []


@pytest.mark.parametrize("after", ["epoch       3 of 3 ready", "\n1. "])
def test_sigint_mid_run_stops_every_process(after):
    run = Run([sys.executable, str(DEMO)], child_env(**{**DEMO_ENV, "CORVANE_DEMO_PHASE_S": "30"}))
    try:
        run.wait_for_output(after)
        pids = started_pids(run.output())
        os.kill(run.proc.pid, signal.SIGINT)
        code, output = run.finish(timeout=60)
    finally:
        run.finish(timeout=0)  # a failed wait above must not leave the demo running
    assert code == 0, output
    assert "interrupted: stopping every process the demo started" in output, output
    assert "Traceback" not in output, output
    assert [p for p in pids if process_alive(p)] == [], output


def test_demo_refuses_an_address_another_registry_holds(registry):
    host, port = registry.address
    run = Run([sys.executable, str(DEMO)], child_env(CORVANE_LISTEN=f"{host}:{port}"))
    code, output = run.finish(timeout=60)
    assert code != 0, output
    assert f"another corvane registry already listens on {host}:{port}" in output, output
    assert "health" not in output and "payload" not in output, output
    assert "processes started" not in output, output  # no worker was started


@pytest.mark.parametrize("setting, says", [
    ("CORVANE_TTL_MS=abc", "CORVANE_TTL_MS='abc' is not a lease in whole milliseconds"),
    ("CORVANE_TTL_MS=100", "CORVANE_TTL_MS=100 is too short a lease: the registry needs at least 200 ms"),
    ("CORVANE_LISTEN=localhost", "CORVANE_LISTEN='localhost' is not host:port"),
    ("CORVANE_LISTEN=127.0.0.1:http", "CORVANE_LISTEN='127.0.0.1:http' is not host:port"),
    ("CORVANE_DEMO_PHASE_S=0", "CORVANE_DEMO_PHASE_S='0' is not a number of seconds above 0"),
])
def test_a_setting_the_demo_cannot_use_is_named_in_one_line(setting, says):
    name, value = setting.split("=", 1)
    run = Run([sys.executable, str(DEMO)], child_env(**{**DEMO_ENV, name: value}))
    code, output = run.finish(timeout=60)
    assert code == 2, output
    lines = output.splitlines()
    assert len(lines) == 1 and lines[0].startswith(f"demo: {says}"), output
    assert "cannot listen" not in output, output  # a short lease is not a port problem


def load_demo():
    found = importlib.util.spec_from_file_location("corvane_demo", DEMO)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def test_process_counts_read_right():
    demo = load_demo()
    assert [demo.stopped_text(n) for n in (1, 2, 4)] == [
        "stopped the 1 process the demo started",
        "stopped all 2 processes the demo started",
        "stopped all 4 processes the demo started",
    ]


# A stand-in for a shell's job: the command in a session of its own with a
# pseudo-terminal as its controlling terminal, so the terminal's foreground
# process group is the command's, as when a user types it.
AS_JOB = ("import fcntl, os, sys, termios; os.setsid(); fcntl.ioctl(0, termios.TIOCSCTTY, 0); "
          "os.execvp(sys.argv[1], sys.argv[1:])")


@pytest.mark.skipif(shutil.which("make") is None, reason="make is not installed")
@pytest.mark.skipif(PYTHON_DIR != ROOT / "python", reason="`make demo` runs the module in python/corvane")
def test_ctrl_c_in_a_terminal_ends_make_demo_with_status_0():
    # -o module: the module the tests run against is already built.
    master, slave = os.openpty()
    proc = subprocess.Popen([sys.executable, "-c", AS_JOB, "make", "--no-print-directory", "-o", "module", "demo"],
                            stdin=slave, stdout=slave, stderr=slave, cwd=ROOT,
                            env=child_env(**{**DEMO_ENV, "CORVANE_DEMO_PHASE_S": "30"}))
    os.close(slave)
    seen = bytearray()

    def read_terminal():  # until every writer is gone (EIO on Linux)
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                return
            if not chunk:
                return
            seen.extend(chunk)

    reader = threading.Thread(target=read_terminal, daemon=True)
    reader.start()
    try:
        deadline = time.monotonic() + 120
        while b"\n1. " not in seen:
            assert proc.poll() is None and time.monotonic() < deadline, seen.decode(errors="replace")
            time.sleep(0.05)
        pids = started_pids(seen.decode(errors="replace"))
        os.write(master, b"\x03")  # the terminal's interrupt character: SIGINT to its foreground group
        code = proc.wait(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        reader.join(timeout=10)
        os.close(master)
    output = seen.decode(errors="replace")
    assert code == 0, output
    assert "interrupted: stopping every process the demo started" in output, output
    assert "Interrupt" not in output, output  # make's "*** [demo] Interrupt"
    assert [p for p in pids if process_alive(p)] == [], output
