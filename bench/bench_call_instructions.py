"""Instructions per synchronous Python call, on each side: the caller's
process (rpc_call_sync, the runtime's threads, the benchmark's own loop)
and the server's process (the loop that takes the request in, the handler
thread that runs a Python echo handler and writes the reply).

Counted by valgrind's callgrind, which counts user-space instructions
exactly: unlike a wall-clock figure on a shared virtual machine, the count
does not move between runs, so it shows a change to the work of a call
that timing noise would hide. System calls count only their user-space
side. Each side runs under callgrind twice, with a short and a long series
of calls; the difference divided by the difference in calls leaves out
start-up and shut-down. The side under callgrind is confined to one CPU,
where the runtime's threads do not spin (they would count their looks),
and the other side runs natively.

Needs valgrind (Debian's valgrind package; `scripts/install-deps bench`).
Run: PYTHONPATH=python /usr/bin/python3 bench/bench_call_instructions.py
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_rpc_py  # noqa: E402  (the echo server script and payload)

SHORT, LONG = 2000, 12000

CALLER = r"""
import subprocess, sys
from corvane import _corvane
calls, payload, server_cmd = int(sys.argv[1]), sys.argv[2].encode(), sys.argv[3:]
server = subprocess.Popen(server_cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
endpoint = "127.0.0.1:%s" % server.stdout.readline().split()[0]
for k in range(calls):
    o = _corvane.rpc_call_sync(endpoint, "c%d" % k, "bench/1#1", "bench/0#1", payload, 10000, method="echo")
    assert o.status == 0 and o.payload == payload, o.message
server.communicate("exit\n")
"""


def callgrind(cmd, out_dir, tag):
    out = os.path.join(out_dir, tag + ".%p")
    return ["taskset", "-c", "0", "valgrind", "--tool=callgrind", "--callgrind-out-file=" + out] + cmd


def total_instructions(out_dir, tag):
    (name,) = [n for n in os.listdir(out_dir) if n.startswith(tag + ".")]
    with open(os.path.join(out_dir, name)) as f:
        for line in f:
            m = re.match(r"(?:summary|totals): (\d+)", line)
            if m:
                return int(m.group(1))
    raise RuntimeError("no instruction total in " + name)


def run(side, calls, out_dir):
    server = [sys.executable, "-c", bench_rpc_py.SERVER]
    caller = [sys.executable, "-c", CALLER, str(calls), bench_rpc_py.PAYLOAD.decode()]
    tag = "%s-%d" % (side, calls)
    if side == "caller":
        cmd = callgrind(caller + server, out_dir, tag)
    else:
        cmd = caller + callgrind(server, out_dir, tag)
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return total_instructions(out_dir, tag)


def main():
    if shutil.which("valgrind") is None:
        print("valgrind is not installed (scripts/install-deps bench); skipped")
        return
    print("instructions per 64 B rpc_call_sync to a Python echo handler (callgrind, %d - %d calls)" % (LONG, SHORT))
    with tempfile.TemporaryDirectory() as out_dir:
        for side in ("caller", "server"):
            per_call = (run(side, LONG, out_dir) - run(side, SHORT, out_dir)) / (LONG - SHORT)
            print("%-8s %8.0f" % (side, per_call), flush=True)


if __name__ == "__main__":
    main()
