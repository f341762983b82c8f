"""Where one synchronous Python call's time goes: a timeline of
rpc_call_sync to a Python echo handler in another process, step by step,
from the system calls both processes make (perf's syscall tracepoints, one
clock for both processes), beside the whole round trip.

Steps of each call, p50 over the calls traced:
  1. request out -> server has it: the caller's sendmsg starts, the
     server's first read of it returns (the wire, and the server loop's
     wake-up if it slept);
  2. server: read -> reply out: intake, the handler queue, the interpreter
     lock, owned() and the handler, the reply's encoding, up to the
     handler thread's sendmsg;
  3. reply out -> caller has it: until the caller's read of the reply
     returns (the wire, and the caller's wake-up if it slept);
  4. caller: reply read -> next request out: the outcome to Python, the
     benchmark's own loop, the next call's checks and encoding.
Also per call: how often each side slept (sched_switch with the thread
asleep), the hand-offs actually paid.

Tracing costs each system call a little (about a microsecond here), so
the steps add up to somewhat more than an untraced round trip, which is
printed first (same processes, just before).

Needs perf (Debian's linux-perf) with tracepoint access (root); without
them it says so and skips.
Run: PYTHONPATH=python /usr/bin/python3 bench/bench_call_timeline.py
"""
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_rpc_py  # noqa: E402  (the echo server script and payload)

from corvane import _corvane  # noqa: E402

SENDMSG, RECVFROM = 46, 45


def percentile(xs, q):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(q * len(xs)))] if xs else float("nan")


def parse(script_text):
    """perf script lines -> [(time_s, tid, kind, nr, ret)] in time order;
    kind is 'enter', 'exit' or 'sleep'."""
    events = []
    for line in script_text.splitlines():
        parts = line.split()
        if len(parts) < 4:
            continue
        try:
            tid = int(parts[0])
            t = float(parts[1].rstrip(":"))
        except ValueError:
            continue
        name = parts[2].rstrip(":")
        rest = " ".join(parts[3:])
        if name == "raw_syscalls:sys_enter":
            events.append((t, tid, "enter", int(rest.split()[1]), 0))
        elif name == "raw_syscalls:sys_exit":
            f = rest.split()
            events.append((t, tid, "exit", int(f[1]), int(f[3])))
        elif name == "sched:sched_switch":
            fields = dict(kv.split("=", 1) for kv in rest.split() if "=" in kv)
            if fields.get("prev_state", "").startswith(("S", "D")):
                events.append((t, int(fields["prev_pid"]), "sleep", 0, 0))
    events.sort()
    return events


def steps(events, caller, server_tids):
    # The caller's sendmsg starts; a server read returns bytes; a server
    # sendmsg starts; a caller read returns bytes; the caller's next sendmsg.
    out = {k: [] for k in ("out", "server", "back", "caller", "round trip")}
    sleeps = {"caller": 0, "server": 0}
    starts = [e[0] for e in events if e[1] == caller and e[2] == "enter" and e[3] == SENDMSG]
    i = 0
    calls = 0
    for a, b in zip(starts, starts[1:]):
        window = []
        while i < len(events) and events[i][0] < b:
            if events[i][0] >= a:
                window.append(events[i])
            i += 1
        read = next((e[0] for e in window if e[1] in server_tids and e[2] == "exit" and e[3] == RECVFROM
                     and e[4] > 0), None)
        if read is None:
            continue
        reply = next((e[0] for e in window if e[0] > read and e[1] in server_tids and e[2] == "enter"
                      and e[3] == SENDMSG), None)
        if reply is None:
            continue
        got = next((e[0] for e in window if e[0] > reply and e[1] == caller and e[2] == "exit"
                    and e[3] == RECVFROM and e[4] > 0), None)
        if got is None:
            continue
        calls += 1
        out["out"].append(read - a)
        out["server"].append(reply - read)
        out["back"].append(got - reply)
        out["caller"].append(b - got)
        out["round trip"].append(b - a)
        sleeps["caller"] += sum(1 for e in window if e[2] == "sleep" and e[1] == caller)
        sleeps["server"] += sum(1 for e in window if e[2] == "sleep" and e[1] in server_tids)
    return out, sleeps, calls


def skip(server, why):
    """No timeline on this machine (perf missing, or no access to its
    tracepoints): said, and not a failure of the benchmarks."""
    server.communicate("exit\n")
    print(f"call timeline skipped: {why}")


def main():
    server = subprocess.Popen([sys.executable, "-c", bench_rpc_py.SERVER], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    rpc_port, _ = map(int, server.stdout.readline().split())
    endpoint = f"127.0.0.1:{rpc_port}"
    payload = bench_rpc_py.PAYLOAD
    k = 0

    def call():
        nonlocal k
        k += 1
        o = _corvane.rpc_call_sync(endpoint, f"t{k}", "bench/1#1", "bench/0#1", payload, 10000, method="echo")
        assert o.status == 0, o.message

    for _ in range(2000):
        call()
    untraced = []
    for _ in range(5000):
        t0 = time.perf_counter_ns()
        call()
        untraced.append((time.perf_counter_ns() - t0) / 1000)

    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "perf.data")
        try:
            perf = subprocess.Popen(["perf", "record", "-q", "-o", data, "-e", "raw_syscalls:sys_enter",
                                     "-e", "raw_syscalls:sys_exit", "-e", "sched:sched_switch", "-a",
                                     "--", "sleep", "0.5"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        except OSError as e:
            return skip(server, f"perf cannot be run ({e})")
        time.sleep(0.1)  # perf is recording by now; calls before its window are dropped below
        while perf.poll() is None:
            call()
        if perf.returncode != 0:
            return skip(server, "perf record failed: " + perf.stderr.read().decode().strip())
        script = subprocess.run(["perf", "script", "-i", data, "-F", "tid,time,event,trace", "--ns"],
                                capture_output=True, text=True, check=True).stdout
    server_tids = {int(t) for t in os.listdir(f"/proc/{server.pid}/task")}
    server.communicate("exit\n")

    out, sleeps, calls = steps(parse(script), os.getpid(), server_tids)
    load = os.getloadavg()
    print(f"load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")
    print(f"untraced round trip p50 {percentile(untraced, 0.5):.1f} us (5,000 calls)")
    print(f"traced calls: {calls}; per call, the caller slept {sleeps['caller'] / max(calls, 1):.2f} times, "
          f"the server's threads {sleeps['server'] / max(calls, 1):.2f} times")
    print(f"{'step':<44} {'p50 us':>8} {'p90 us':>8}")
    names = {"out": "1. request out -> server has it",
             "server": "2. server: read -> reply out",
             "back": "3. reply out -> caller has it",
             "caller": "4. caller: reply read -> next request out",
             "round trip": "round trip (traced)"}
    for key, label in names.items():
        xs = [x * 1e6 for x in out[key]]
        print(f"{label:<44} {percentile(xs, 0.5):>8.1f} {percentile(xs, 0.9):>8.1f}")
    if calls == 0:
        sys.exit("no call could be followed through the trace")


if __name__ == "__main__":
    main()
