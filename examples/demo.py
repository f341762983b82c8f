"""corvane in about twenty seconds, on loopback, with nothing to set up.

    make demo                              # registry on 127.0.0.1:7400
    CORVANE_LISTEN=127.0.0.1:0 make demo   # any free port

What it runs, each in a process of its own: a membership registry; three
workers that join the pool "workers" with their RPC server's address and
ready state; and this driver, which waits for the pool's epoch, picks
workers from its local cache (`choose`, `lookup_slot`), calls them
synchronously and from asyncio, sends one 32 MiB payload as a BlobRef, then
crashes one worker and shows the pool shrink and a call to it come back as
not delivered. It prints a live view while it runs and a summary at the end.

Ctrl-C at any moment stops every process it started; the demo then exits 0,
and so does `make demo` (see Terminal). Environment: CORVANE_LISTEN
(host:port of the registry), CORVANE_TTL_MS (the lease, default 5000, at
least 200), CORVANE_DEMO_PHASE_S (seconds of each call phase, default 6).
A value it cannot use is named in one line on stderr, and the demo exits 2
without starting anything.
"""
import asyncio
import hashlib
import os
import random
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import msgpack

import corvane

POOL = "workers"
WORKERS = 3
METHODS = ["echo", "digest"]
CALL_TIMEOUT_MS = 2000      # short: Ctrl-C is seen between calls
BLOB_BYTES = 32 << 20
IN_FLIGHT = 32
# serve_registry refuses a shorter lease: members beat every quarter of it,
# and no faster than every 50 ms.
MIN_TTL_MS = 200


class SettingsError(Exception):
    """An environment value the demo cannot use, said in one line."""


class Settings:
    """The driver's environment, checked before anything starts."""

    def __init__(self, environ):
        self.listen = environ.get("CORVANE_LISTEN", "127.0.0.1:7400")
        host, colon, port = self.listen.rpartition(":")
        if not colon or not host or not re.fullmatch(r"[0-9]+", port) or int(port) > 65535:
            raise SettingsError(f"CORVANE_LISTEN={self.listen!r} is not host:port (for example 127.0.0.1:7400, "
                                f"or 127.0.0.1:0 for a free port)")
        self.host, self.port = host.strip("[]"), int(port)

        text = environ.get("CORVANE_TTL_MS", "5000")
        if not re.fullmatch(r"[0-9]+", text.strip()) or int(text) >= 1 << 64:
            raise SettingsError(f"CORVANE_TTL_MS={text!r} is not a lease in whole milliseconds (default 5000)")
        self.ttl_ms = int(text)
        if self.ttl_ms < MIN_TTL_MS:
            raise SettingsError(f"CORVANE_TTL_MS={self.ttl_ms} is too short a lease: the registry needs at least "
                                f"{MIN_TTL_MS} ms (members beat every quarter of it, and no faster than every 50 ms)")

        text = environ.get("CORVANE_DEMO_PHASE_S", "6")
        try:
            self.phase_s = float(text)
        except ValueError:
            self.phase_s = float("nan")
        if not 0 < self.phase_s < float("inf"):
            raise SettingsError(f"CORVANE_DEMO_PHASE_S={text!r} is not a number of seconds above 0 (default 6)")


# ------------------------------------------------------------ child roles

def stop_on_term_or_orphan():
    """A child stops on SIGTERM (as on Ctrl-C) and when the driver goes away:
    its standard input is a pipe from the driver, which closes when the
    driver ends, however it ends."""
    def on_term(signum, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, on_term)

    def watch_stdin():
        # os.read, not sys.stdin: a daemon thread inside a buffered read
        # would hold its lock while the interpreter shuts down.
        try:
            while os.read(0, 4096):
                pass
        except OSError:
            pass
        os.kill(os.getpid(), signal.SIGTERM)

    threading.Thread(target=watch_stdin, daemon=True).start()


def registry_main(listen, ttl_ms):
    stop_on_term_or_orphan()
    try:
        corvane.serve_registry(listen, ttl_ms)  # prints its bound address first
    except KeyboardInterrupt:
        pass
    except RuntimeError as e:
        print(e, file=sys.stderr, flush=True)
        sys.exit(3)


def digest_of(descriptor):
    """The sha256 of a BlobRef's bytes, read where its creator put them, in
    shared memory: only the descriptor travelled."""
    with corvane.BlobRef.from_descriptor(descriptor) as blob:
        view = blob.view()
        digest = hashlib.sha256(view).hexdigest()
        view.release()
    return digest


def worker_main(registry, slot, incarnation):
    stop_on_term_or_orphan()
    identity = f"{POOL}/{slot}#{incarnation}"
    served = [0]

    def handle(operation, method, payload, caller, request_id, batch_len):
        served[0] += 1
        if method == "echo":
            return (corvane.RPC_STATUS_SUCCESS, payload, "", "", "", None, None, [])
        return (corvane.RPC_STATUS_SUCCESS, digest_of(payload).encode(), "", "", "", None, None, [])

    client = corvane.Client(registry, POOL, slot, incarnation, "demo", slot=slot, size=WORKERS, methods=METHODS)
    server = None
    state = {"pid": os.getpid(), "served": 0}
    try:
        server = corvane.RpcServer(identity, METHODS, handle, lambda: client.accepted, host="127.0.0.1")
        client.set_url(f"127.0.0.1:{server.port}")
        client.set_state(msgpack.packb(state), True)
        if not client.start() or not client.accepted:
            print(f"worker {identity}: not admitted: {client.refused() or client.last_error()}", file=sys.stderr)
            sys.exit(3)
        while True:
            time.sleep(0.5)
            state["served"] = served[0]
            client.set_state_only(msgpack.packb(state))
    except KeyboardInterrupt:
        pass
    finally:
        if server is not None:
            server.close()
        client.leave()


# ---------------------------------------------------------------- driver

class Children:
    """Every process the driver starts, so that all of them end with it."""

    def __init__(self):
        self.procs = []

    def start(self, name, *args, stdout=None, stderr=None):
        # A session of its own: a Ctrl-C in the terminal reaches the driver
        # only, and the driver stops the children in its order.
        proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), *args], stdin=subprocess.PIPE,
                                stdout=stdout, stderr=stderr, start_new_session=True)
        proc.demo_name = name
        self.procs.append(proc)
        return proc

    def stop(self, procs=None, grace_s=5.0):
        """Stops the running ones of `procs` (default all): SIGTERM, then
        SIGKILL after `grace_s`. Returns how many were running."""
        procs = [p for p in (self.procs if procs is None else procs) if p.poll() is None]
        for p in procs:
            try:
                p.send_signal(signal.SIGTERM)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + grace_s
        for p in procs:
            try:
                p.wait(max(0.0, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        return len(procs)

    def close(self):
        self.stop()
        for p in self.procs:
            p.wait()
            for f in (p.stdin, p.stdout, p.stderr):
                if f is not None:
                    f.close()


class View:
    """The live view: permanent lines, and on a terminal one progress line
    redrawn in place under them."""

    def __init__(self):
        self.tty = sys.stdout.isatty()
        self.t0 = time.monotonic()
        self.progress_shown = False

    def elapsed(self):
        return time.monotonic() - self.t0

    def line(self, text=""):
        if self.progress_shown:
            sys.stdout.write("\r\x1b[K")
            self.progress_shown = False
        print(text, flush=True)

    def progress(self, text):
        if self.tty:
            sys.stdout.write("\r\x1b[K" + text)
            sys.stdout.flush()
            self.progress_shown = True


def percentile(sorted_values, q):
    if not sorted_values:
        return float("nan")
    return sorted_values[min(len(sorted_values) - 1, int(q * len(sorted_values)))]


def latency_text(samples_s):
    s = sorted(samples_s)
    return (f"p50 {percentile(s, 0.5) * 1e3:.2f} ms  p90 {percentile(s, 0.9) * 1e3:.2f} ms  "
            f"p99 {percentile(s, 0.99) * 1e3:.2f} ms")


def count(n, one, many):
    """`n` with the word for that many: "1 process", "2 processes"."""
    return f"{n:,} {one if n == 1 else many}"


def stopped_text(n):
    return f"stopped {'the' if n == 1 else 'all'} {count(n, 'process', 'processes')} the demo started"


def bar(fraction, width=20):
    done = int(max(0.0, min(1.0, fraction)) * width)
    return "[" + "#" * done + "." * (width - done) + "]"


def registry_health(host, port):
    """The answer of a registry at host:port to "health", or None when what
    listens there does not speak the registry protocol."""
    request = msgpack.packb({"request_id": 1, "operation": "health", "payload": None})
    try:
        with socket.create_connection((host, port), timeout=2) as s:
            s.sendall(struct.pack(">I", len(request)) + request)
            header = s.recv(4, socket.MSG_WAITALL)
            (length,) = struct.unpack(">I", header)
            body = msgpack.unpackb(s.recv(length, socket.MSG_WAITALL))
        return body if isinstance(body, dict) and "payload" in body else None
    except (OSError, ValueError, struct.error, msgpack.UnpackException):
        return None


class DemoError(Exception):
    """A reason to stop the demo early, said in one line."""


class Driver:
    def __init__(self, view, children, settings):
        self.view = view
        self.children = children
        self.settings = settings
        self.registry = None
        self.workers = {}
        self.client = None
        self.seq = 0
        self.me = None
        self.outcomes = {"reply": 0, "not delivered": 0, "outcome unknown": 0}
        self.retried = 0
        self.retry_outcomes = dict.fromkeys(self.outcomes, 0)
        self.per_slot = {}
        self.sync_lat = []
        self.async_rate = None
        self.async_lat = []
        self.blob_line = None
        self.crash_line = None
        self.steps = 0

    def step(self, text):
        self.steps += 1
        self.view.line()
        self.view.line(f"{self.steps}. {text}")

    # -- the processes

    def start_registry(self):
        # The registry's own output goes to a file: its address line is read
        # here, and its error is shown only when it has something to add.
        self.registry_err = tempfile.TemporaryFile()
        listen, ttl_ms = self.settings.listen, self.settings.ttl_ms
        self.registry = self.children.start("registry", "--registry", listen, str(ttl_ms), stdout=subprocess.PIPE,
                                            stderr=self.registry_err)
        line = self.registry.stdout.readline().decode().strip()
        if not line:
            self.registry.wait()
            self.registry_err.seek(0)
            error = self.registry_err.read().decode(errors="replace").strip() or f"exit {self.registry.returncode}"
            if self.settings.port != 0 and registry_health(self.settings.host, self.settings.port) is not None:
                raise DemoError(f"another corvane registry already listens on {listen}; stop it, or run the "
                                f"demo on a free port: CORVANE_LISTEN=127.0.0.1:0 make demo")
            raise DemoError(f"the registry cannot listen on {listen}: {error}; CORVANE_LISTEN=127.0.0.1:0 "
                            f"make demo picks a free port")
        self.endpoint = line
        chosen = " (port 0: the system chose this port)" if self.settings.port == 0 else ""
        self.view.line(f"registry    listening on {line}{chosen}, lease {ttl_ms} ms, pid {self.registry.pid}")

    def start_workers(self):
        for slot in range(WORKERS):
            self.workers[slot] = self.children.start(f"worker {slot}", "--worker", self.endpoint, str(slot), "1")
        pids = ", ".join(f"slot {s} pid {p.pid}" for s, p in self.workers.items())
        self.view.line(f"workers     {count(WORKERS, 'process', 'processes')} started ({pids}); each runs an "
                       f"RpcServer and joins pool '{POOL}' with its server's address as url and ready")

    def join(self):
        incarnation = int(time.time() * 1000)
        self.client = corvane.Client(self.endpoint, "drivers", 1, incarnation, "demo-driver")
        self.me = f"drivers/1#{incarnation}"
        self.client.watch([POOL])
        if not self.client.start() or not self.client.accepted:
            raise DemoError(f"the driver was not admitted: {self.client.refused() or self.client.last_error()}")

    # -- what the driver shows

    def members_text(self):
        members = msgpack.unpackb(self.client.lookup(POOL))
        parts = []
        for m in sorted(members, key=lambda m: m.get("slot", m["id"])):
            state = m.get("state") or {}
            parts.append(f"{m.get('slot', m['id'])}:{'ready' if m['ready'] else 'not ready'}"
                         f"/served {state.get('served', 0)}")
        return f"{len(members)} members [{', '.join(parts)}]"

    def wait_epoch(self):
        t0 = time.monotonic()
        while True:
            status, epoch, ready, wanted, *_ = self.client.wait_epoch(POOL, 500)
            if status == corvane.WAIT_READY:
                break
            if status not in (corvane.WAIT_TIMEOUT, corvane.WAIT_NO_SIZE):
                raise DemoError(f"waiting for the epoch failed with status {status}")
            for slot, p in self.workers.items():
                if p.poll() is not None:
                    raise DemoError(f"worker {slot} exited with status {p.returncode}")
            if time.monotonic() - t0 > 30:
                raise DemoError("the workers did not form an epoch within 30 s")
        self.epoch = epoch
        took = (time.monotonic() - t0) * 1e3
        self.view.line(f"epoch       {len(epoch)} of {epoch.size} ready after {took:.0f} ms, roster "
                       f"{epoch.roster:016x}: {self.members_text()}")

    # -- calls

    def next_id(self):
        self.seq += 1
        return f"demo-{self.seq}"

    def record(self, out, slot, latency=None, lat=None):
        kind = {corvane.RPC_OUTCOME_REPLY: "reply", corvane.RPC_OUTCOME_NOT_DELIVERED: "not delivered"}.get(
            out.kind, "outcome unknown")
        self.outcomes[kind] += 1
        if kind == "reply":
            self.per_slot[slot] = self.per_slot.get(slot, 0) + 1
            if lat is not None:
                lat.append(latency)
        return kind

    def call(self, member, payload, lat):
        target = f"{POOL}/{member['slot']}#{member['incarnation']}"
        t0 = time.perf_counter()
        out = corvane.rpc_call_sync(member["url"], self.next_id(), self.me, target, payload, CALL_TIMEOUT_MS,
                                    method="echo")
        return out, self.record(out, member["slot"], time.perf_counter() - t0, lat)

    def call_chosen(self, payload, lat):
        """One synchronous call to a worker chosen from the local cache. A
        call that was not delivered is retried once, on a ready worker other
        than the one that failed (safe: the handler did not run); the cache
        may still list the failed one, so choose() could pick it again."""
        member = msgpack.unpackb(self.client.choose(POOL))
        out, kind = self.call(member, payload, lat)
        if kind != "not delivered":
            return out
        others = [m for m in msgpack.unpackb(self.client.lookup(POOL, None, True)) if m["id"] != member["id"]]
        if not others:
            return out
        self.retried += 1
        out, kind = self.call(random.choice(others), payload, lat)
        self.retry_outcomes[kind] += 1
        return out

    def tick_line(self, phase, t_phase, calls, lat, window_s):
        rate = calls / window_s if window_s > 0 else 0.0
        return (f"{self.view.elapsed():5.1f}s  {phase:<6} {rate:8,.0f} calls/s  {latency_text(lat)}  "
                f"{self.members_text()}")

    def sync_phase(self):
        phase_s = self.settings.phase_s
        self.step(f"synchronous calls for {phase_s:g} s: rpc_call_sync to a worker picked by "
                       f"choose() from the local cache, no registry round trip")
        payload = b"x" * 64
        t_end = time.monotonic() + phase_s
        t_tick, calls, lat = time.monotonic(), 0, []
        t_start = t_tick
        while time.monotonic() < t_end:
            self.call_chosen(payload, lat)
            calls += 1
            now = time.monotonic()
            if calls % 64 == 0:
                self.view.progress(f"{bar((now - t_start) / phase_s)} sync {calls} calls this second")
            if now - t_tick >= 1.0:
                self.view.line(self.tick_line("sync", now - t_start, calls, lat, now - t_tick))
                self.sync_lat += lat
                t_tick, calls, lat = now, 0, []
        self.sync_lat += lat

    def async_phase(self):
        self.step(f"asynchronous calls for {self.settings.phase_s:g} s: rpc_call_async from asyncio, {IN_FLIGHT} "
                       f"in flight, each completion starts the next call")
        asyncio.run(self._async_calls())

    async def _async_calls(self):
        loop = asyncio.get_running_loop()
        payload = b"y" * 64
        tickets = {}
        state = {"calls": 0, "total": 0, "lat": [], "stop": False}
        finished = loop.create_future()
        t_start = time.monotonic()

        def start():
            member = self.client.choose_ref(POOL)
            rid = self.next_id()
            t0 = time.perf_counter()

            def done(completion):
                out = completion.resolve(False)
                tickets.pop(rid, None)
                if self.record(out, member.slot, time.perf_counter() - t0, state["lat"]) == "reply":
                    state["calls"] += 1
                    state["total"] += 1
                if not state["stop"]:
                    start()
                elif not tickets and not finished.done():
                    finished.set_result(None)

            tickets[rid] = corvane.rpc_call_async(loop, done, member.url, rid, self.me, member.identity, payload,
                                                  CALL_TIMEOUT_MS, method="echo")

        for _ in range(IN_FLIGHT):
            start()
        t_tick = time.monotonic()
        phase_s = self.settings.phase_s
        while time.monotonic() - t_start < phase_s:
            await asyncio.sleep(0.1)
            now = time.monotonic()
            self.view.progress(f"{bar((now - t_start) / phase_s)} async {len(tickets)} in flight")
            if now - t_tick >= 1.0:
                self.view.line(self.tick_line("async", now - t_start, state["calls"], state["lat"], now - t_tick))
                self.async_lat += state["lat"]
                t_tick, state["calls"], state["lat"] = now, 0, []
        state["stop"] = True
        elapsed = time.monotonic() - t_start
        if not tickets and not finished.done():
            finished.set_result(None)
        await asyncio.wait_for(finished, CALL_TIMEOUT_MS / 1000 + 5)
        self.async_lat += state["lat"]
        self.async_rate = state["total"] / elapsed

    def blob_phase(self):
        self.step(f"one {BLOB_BYTES >> 20} MiB payload as a BlobRef to the worker in slot 0 "
                       f"(lookup_slot): the call carries its descriptor, the worker maps the bytes")
        payload = os.urandom(BLOB_BYTES)
        member = msgpack.unpackb(self.client.lookup_slot(POOL, 0, True))
        target = f"{POOL}/0#{member['incarnation']}"
        t0 = time.perf_counter()
        with corvane.BlobRef.create(payload) as blob:
            t1 = time.perf_counter()
            descriptor = blob.descriptor()
            out = corvane.rpc_call_sync(member["url"], self.next_id(), self.me, target, descriptor, 30_000,
                                        method="digest", blob_owners=[blob])
        t2 = time.perf_counter()
        self.record(out, 0)
        expected = hashlib.sha256(payload).hexdigest()
        if out.kind != corvane.RPC_OUTCOME_REPLY or out.payload.decode() != expected:
            raise DemoError(f"the BlobRef call failed: kind {out.kind}, {out.message}")
        self.blob_line = (f"{BLOB_BYTES >> 20} MiB as a {len(descriptor)}-byte descriptor: create "
                          f"{(t1 - t0) * 1e3:.1f} ms, call (worker hashes it in place) {(t2 - t1) * 1e3:.1f} ms, "
                          f"sha256 matches")
        self.view.line(f"{self.view.elapsed():5.1f}s  blob   {self.blob_line}")

    def crash_phase(self):
        slot = WORKERS - 1
        victim = msgpack.unpackb(self.client.lookup_slot(POOL, slot))
        identity = f"{POOL}/{slot}#{victim['incarnation']}"
        self.step(f"worker {identity} (pid {self.workers[slot].pid}) crashes (SIGKILL): no leave, so the "
                  f"registry drops it when its lease ({self.settings.ttl_ms} ms) runs out; calls go on meanwhile")
        gone = self.client.departure_waiter(POOL, identity)
        try:
            self.workers[slot].kill()
            self.workers[slot].wait()
            t_crash = time.monotonic()
            out = corvane.rpc_call_sync(victim["url"], self.next_id(), self.me, identity, b"are you there?",
                                        CALL_TIMEOUT_MS, method="echo")
            kind = self.record(out, slot)
            self.crash_line = f"a call to {identity} at {victim['url']}: {kind}: {out.message}"
            self.view.line(f"{self.view.elapsed():5.1f}s  crash  {self.crash_line}")
            self.view.line(f"{self.view.elapsed():5.1f}s  crash  still in the cache: {self.members_text()}")
            payload = b"z" * 64
            t_tick, calls, lat = time.monotonic(), 0, []
            ttl_ms = self.settings.ttl_ms
            deadline = t_crash + ttl_ms / 1000 + 10
            while time.monotonic() < deadline:
                if gone.check()[0] == corvane.WAIT_READY:
                    break
                self.call_chosen(payload, lat)
                calls += 1
                now = time.monotonic()
                if calls % 64 == 0:
                    self.view.progress(f"{bar((now - t_crash) * 1000 / ttl_ms)} waiting for the lease to run out")
                if now - t_tick >= 1.0:
                    self.view.line(self.tick_line("calls", now - t_crash, calls, lat, now - t_tick))
                    self.sync_lat += lat
                    t_tick, calls, lat = now, 0, []
            self.sync_lat += lat
            shrank = (time.monotonic() - t_crash) * 1e3
        finally:
            gone.close()
        valid = self.client.epoch_valid(POOL, self.epoch.roster)
        self.view.line(f"{self.view.elapsed():5.1f}s  shrunk after {shrank:.0f} ms: {self.members_text()}; "
                       f"the epoch {self.epoch.roster:016x} is {'still valid' if valid else 'over'}")
        self.shrink_ms = shrank

    def summary(self):
        total = sum(self.outcomes.values())
        self.view.line()
        self.view.line(f"summary after {self.view.elapsed():.1f} s")
        self.view.line(f"  calls       {total:,}: " + ", ".join(f"{k} {v:,}" for k, v in self.outcomes.items()))
        if self.retried:
            answered = self.retry_outcomes["reply"]
            self.view.line(f"              (not delivered: calls to the crashed worker while the cache still listed "
                           f"it; {count(self.retried, 'call was', 'calls were')} retried on another worker, "
                           f"{count(answered, 'reply', 'replies')})")
        self.view.line("  per worker  " + ", ".join(f"slot {s}: {n:,}" for s, n in sorted(self.per_slot.items())))
        self.view.line(f"  sync        {latency_text(self.sync_lat)} (one caller)")
        self.view.line(f"  async       {self.async_rate:,.0f} calls/s, {IN_FLIGHT} in flight, "
                       f"{latency_text(self.async_lat)}")
        self.view.line(f"  blob        {self.blob_line}")
        self.view.line(f"  crash       {self.crash_line}; the pool shrank after {self.shrink_ms:.0f} ms")

    def finish(self):
        """The orderly end: workers close their servers and leave, then the
        driver leaves, then the registry stops."""
        self.children.stop([p for p in self.workers.values()])
        if self.client is not None:
            self.client.leave()
            self.client = None
        if self.children.stop() or self.workers:
            self.view.line(stopped_text(len(self.children.procs)))


class Terminal:
    """Ctrl-C in the terminal for the demo alone.

    A Ctrl-C sends SIGINT to the terminal's whole foreground process group.
    Under `make demo` that is make's group, with the demo in it: make would
    get the SIGINT too and, however cleanly the demo stopped, report
    "Interrupt" and exit with 130 itself. So while it runs, the demo moves
    into a process group of its own and makes that group the terminal's
    foreground, as a shell does for a job, and gives the terminal back on
    its way out. Meanwhile Ctrl-Z is ignored: the shell would see make still
    running, not stopped, and could not resume the demo. Nothing changes
    when the demo does not own the terminal (no terminal, a background job,
    a process group that is its own already)."""

    def __init__(self):
        self.fd = None
        self.home = None
        self.tstp = None

    def take(self):
        try:
            fd = os.open("/dev/tty", os.O_RDWR | os.O_NOCTTY | os.O_CLOEXEC)
        except OSError:
            return  # no controlling terminal
        home = os.getpgrp()
        try:
            if os.tcgetpgrp(fd) != home or os.getpid() == home:
                raise OSError("not make's child in the terminal's foreground")
            os.setpgid(0, 0)
            with ignoring(signal.SIGTTOU):  # a background group may not set the foreground otherwise
                os.tcsetpgrp(fd, os.getpgrp())
        except OSError:
            try:
                os.setpgid(0, home)
            except OSError:
                pass
            os.close(fd)
            return
        self.fd, self.home = fd, home
        self.tstp = signal.signal(signal.SIGTSTP, signal.SIG_IGN)

    def give_back(self):
        if self.fd is None:
            return
        with ignoring(signal.SIGTTOU):
            for step in (lambda: os.tcsetpgrp(self.fd, self.home), lambda: os.setpgid(0, self.home)):
                try:
                    step()
                except OSError:
                    pass  # make's group is gone: nobody to give it back to
        signal.signal(signal.SIGTSTP, self.tstp)
        os.close(self.fd)
        self.fd = None


class ignoring:
    """Ignores one signal inside a `with` block."""

    def __init__(self, signum):
        self.signum = signum

    def __enter__(self):
        self.previous = signal.signal(self.signum, signal.SIG_IGN)

    def __exit__(self, *exc):
        signal.signal(self.signum, self.previous)


def driver_main():
    try:
        settings = Settings(os.environ)
    except SettingsError as e:
        print(f"demo: {e}", file=sys.stderr, flush=True)
        sys.exit(2)
    terminal = Terminal()
    terminal.take()
    try:
        drive(settings)
    finally:
        terminal.give_back()


def drive(settings):
    view = View()
    children = Children()
    driver = Driver(view, children, settings)
    interrupted = False
    failure = None
    try:
        view.line("corvane demo: a registry, three workers in one pool, and this driver calling them")
        driver.start_registry()
        driver.start_workers()
        driver.join()
        driver.wait_epoch()
        driver.sync_phase()
        driver.async_phase()
        driver.blob_phase()
        driver.crash_phase()
        driver.summary()
    except KeyboardInterrupt:
        interrupted = True
    except DemoError as e:
        failure = e
        view.line()
        print(f"demo: {e}", file=sys.stderr, flush=True)
    finally:
        # A second Ctrl-C must not cut the clean-up short.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        corvane.rpc_shutdown()  # closes idle connections, so workers' servers close at once
        if interrupted:
            view.line()
            view.line("interrupted: stopping every process the demo started")
        try:
            driver.finish()
        finally:
            children.close()
    if failure is not None:
        sys.exit(1)


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "--registry":
        registry_main(sys.argv[2], int(sys.argv[3]))
    elif len(sys.argv) >= 2 and sys.argv[1] == "--worker":
        worker_main(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    else:
        driver_main()


if __name__ == "__main__":
    main()
