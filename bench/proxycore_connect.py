#!/usr/bin/env python3
"""CPU per short connection of the proxy-core stand-in and of ss-local, with the C client of bench/.

One ss-server, ss-local and the stand-in (`sing-box run`) in front of it, and the client's loopback source
(proxycore_client serve: an 8-byte count in, that many bytes back, then the end). The proxies share the first
CPU given, ss-server, the source and the client the second. Each round runs the client for N connections
through each proxy in turn (the order alternates), and reads the proxy's own CPU time around the run: its
utime+stime from /proc/PID/stat (clock ticks) and the scheduler's nanoseconds of all its threads
(/proc/PID/task/*/schedstat). Prints per proxy and round the microseconds per connection by both counts, the
connections per second and the client's p50, and the stand-in/ss-local ratio of each (median and range over
the rounds).

With --callgrind both proxies run under `valgrind --tool=callgrind` instead (not timed: deterministic), and
the figure is the instructions per connection over N connections after a warm-up, with the calls to the
allocator per connection and the functions that took the most instructions.

    bench/proxycore_connect.py [--singbox build/bench/platform/proxy-core/sing-box]
        [--client build/bench/bench/proxycore_client] [--cpus 12,13] [--rounds 5] [--connections 20000]
        [--method aes-256-gcm] [--mode socks|http] [--bytes 1024] [--callgrind] [--top 30]

Run it in a network namespace of its own, as the bench: unshare -n sh -c 'ip link set lo up; bench/...'.
"""

import argparse
import glob
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
from proxycore_syscalls import free_port, wait_listening  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime (fields 14 and 15)


def sched_ns(pid):
    total = 0
    for path in glob.glob(f"/proc/{pid}/task/*/schedstat"):
        try:
            with open(path) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass  # a thread that just ended
    return total


def run_client(a, port, target, count):
    out = subprocess.run(["taskset", "-c", str(a.cpus[1]), a.client, "connect", str(port), str(target),
                          str(count), str(a.bytes), a.mode], check=True, capture_output=True, text=True)
    rate, p50, p99 = (float(x) for x in out.stdout.split())
    return rate, p50, p99


def configs(work, a, server_port, local_port, standin_port):
    password = "bench-password"
    common = {"password": password, "method": a.method, "mode": "tcp_only", "timeout": 60}
    with open(os.path.join(work, "server.json"), "w") as f:
        json.dump(dict(common, server="127.0.0.1", server_port=server_port), f)
    with open(os.path.join(work, "local.json"), "w") as f:
        json.dump(dict(common, server="127.0.0.1", server_port=server_port, local_address="127.0.0.1",
                       local_port=local_port), f)
    with open(os.path.join(work, "standin.json"), "w") as f:
        json.dump({
            "log": {"level": "warn"},
            "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1",
                          "listen_port": standin_port}],
            "outbounds": [
                {"type": "shadowsocks", "tag": "node-1", "server": "127.0.0.1", "server_port": server_port,
                 "method": a.method, "password": password},
                {"type": "selector", "tag": "proxy", "outbounds": ["node-1"], "default": "node-1"}],
            "route": {"final": "proxy"},
        }, f)


def start(args, cwd, cpu):
    return subprocess.Popen(["taskset", "-c", str(cpu)] + args, cwd=cwd, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def ratio_line(name, ours, theirs):
    ratios = [o / t for o, t in zip(ours, theirs)]
    return (f"{name:<28}{statistics.median(ours):>12.2f}{statistics.median(theirs):>12.2f}"
            f"{statistics.median(ratios):>9.3f}x  ({min(ratios):.3f}-{max(ratios):.3f})")


def timed(a, work, proxies, target):
    results = {name: {"ticks": [], "sched": [], "rate": [], "p50": []} for name, _, _ in proxies}
    for name, _, port in proxies:
        run_client(a, port, target, 500)  # warm-up: first dial, buffers, the allocator's pools
    for r in range(a.rounds):
        order = proxies if r % 2 == 0 else list(reversed(proxies))
        for name, proc, port in order:
            t0, s0 = cpu_ticks(proc.pid), sched_ns(proc.pid)
            rate, p50, _ = run_client(a, port, target, a.connections)
            time.sleep(0.2)  # the last close has been handled
            t1, s1 = cpu_ticks(proc.pid), sched_ns(proc.pid)
            res = results[name]
            res["ticks"].append((t1 - t0) / TICK * 1e6 / a.connections)
            res["sched"].append((s1 - s0) / 1e3 / a.connections)
            res["rate"].append(rate)
            res["p50"].append(p50)
            print(f"round {r + 1} {name:<9} {res['ticks'][-1]:7.2f} us/conn (utime+stime) "
                  f"{res['sched'][-1]:7.2f} us/conn (schedstat) {rate:9.1f} conn/s p50 {p50:.1f} us",
                  flush=True)
    ours, theirs = results["stand-in"], results["ss-local"]
    print(f"\n{a.method}, {a.mode}, {a.bytes}-byte answers, {a.connections} connections x {a.rounds} rounds, "
          f"proxies on CPU {a.cpus[0]}, ss-server/source/client on CPU {a.cpus[1]}")
    print(f"{'figure':<28}{'stand-in':>12}{'ss-local':>12}{'ratio':>10}")
    print(ratio_line("CPU us/conn (utime+stime)", ours["ticks"], theirs["ticks"]))
    print(ratio_line("CPU us/conn (schedstat)", ours["sched"], theirs["sched"]))
    print(ratio_line("connections/s", ours["rate"], theirs["rate"]))
    print(ratio_line("client p50 us", ours["p50"], theirs["p50"]))


def read_callgrind(path):
    """From a callgrind dump: the instructions in all, each function's own and with its callees', and the
    calls each function received."""
    names, own, inclusive, calls = {}, {}, {}, {}
    total, fn, callee = 0, None, None

    def name(line):
        m = re.match(r"c?fn=\((\d+)\)(?: (.*))?", line)
        if m.group(2):
            names[m.group(1)] = m.group(2).strip()
        return names.get(m.group(1), "?")

    with open(path) as f:
        for line in f:
            if line.startswith(("summary:", "totals:")):
                total = int(line.split()[1])
            elif line.startswith("fn="):
                fn = name(line)
            elif line.startswith("cfn="):
                callee = name(line)
            elif line.startswith("calls="):
                calls[callee] = calls.get(callee, 0) + int(line.split("=")[1].split()[0])
                cost = int(next(f).split()[1])  # the call's cost, the callee's inclusive
                inclusive[fn] = inclusive.get(fn, 0) + cost
            elif fn is not None and line[:1] in "0123456789+-*":
                parts = line.split()
                if len(parts) >= 2:
                    own[fn] = own.get(fn, 0) + int(parts[1])
                    inclusive[fn] = inclusive.get(fn, 0) + int(parts[1])
    return total, own, inclusive, calls


def callgrind(a, work, proxies, target):
    rows = []
    for name, proc, port in proxies:
        if a.only and name != a.only:
            continue
        run_client(a, port, target, 300)
        subprocess.run(["callgrind_control", "-z", str(proc.pid)], check=True, capture_output=True)
        run_client(a, port, target, a.connections)
        time.sleep(0.5)
        subprocess.run(["callgrind_control", "-d", str(proc.pid)], check=True, capture_output=True)
        time.sleep(0.5)
        dumps = sorted(glob.glob(os.path.join(work, f"callgrind.out.{name}.*")), key=os.path.getmtime)
        dump = [d for d in dumps if re.search(r"\.\d+$", d)][-1]
        total, own, inclusive, calls = read_callgrind(dump)
        allocations = sum(calls.get(fn, 0) for fn in ("malloc", "calloc", "realloc"))
        rows.append((name, total / a.connections, allocations / a.connections,
                     calls.get("free", 0) / a.connections))
        n = a.connections
        for title, costs in (("own", own), ("with callees", inclusive)):
            print(f"\n{name}: the {a.top} functions with the most instructions ({title}) per connection, "
                  f"and their calls per connection")
            for fn, cost in sorted(costs.items(), key=lambda kv: -kv[1])[:a.top]:
                print(f"{cost / n:>10.0f} {calls.get(fn, 0) / n:>7.2f}  {fn[:150]}")
    print(f"\n{a.method}, {a.mode}, {a.bytes}-byte answers, {a.connections} connections under callgrind")
    print(f"{'proxy':<10}{'instr/conn':>12}{'mallocs/conn':>14}{'frees/conn':>12}")
    for name, ir, allocations, frees in rows:
        print(f"{name:<10}{ir:>12.0f}{allocations:>14.2f}{frees:>12.2f}")
    if len(rows) == 2:
        print(f"ratio     {rows[0][1] / rows[1][1]:>11.3f}x")
    print(f"(dumps in {work})")


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    build = os.path.join(here, "..", "build", "bench")
    p.add_argument("--singbox", default=os.path.join(build, "platform", "proxy-core", "sing-box"))
    p.add_argument("--client", default=os.path.join(build, "bench", "proxycore_client"))
    p.add_argument("--cpus", default="12,13")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--connections", type=int, default=20000)
    p.add_argument("--method", default="aes-256-gcm")
    p.add_argument("--mode", choices=["socks", "http"], default="socks")
    p.add_argument("--bytes", type=int, default=1024)
    p.add_argument("--callgrind", action="store_true")
    p.add_argument("--top", type=int, default=30)
    p.add_argument("--only", choices=["stand-in", "ss-local"], help="under callgrind, this proxy alone")
    a = p.parse_args()
    a.cpus = [int(c) for c in a.cpus.split(",")]
    a.client = os.path.abspath(a.client)

    work = tempfile.mkdtemp(prefix="proxycore-connect-")
    server_port, local_port, standin_port = free_port(), free_port(), free_port()
    configs(work, a, server_port, local_port, standin_port)
    source = subprocess.Popen(["taskset", "-c", str(a.cpus[1]), a.client, "serve"], stdout=subprocess.PIPE,
                              text=True)
    procs = [source]
    try:
        target = int(source.stdout.readline())
        procs.append(start(["ss-server", "-c", "server.json"], work, a.cpus[1]))
        if not wait_listening(server_port):
            sys.exit("ss-server did not start")
        grind = []
        if a.callgrind:
            grind = ["valgrind", "--tool=callgrind", "--callgrind-out-file=callgrind.out.{}.%p"]
        ss_local = "ss-local"
        if a.callgrind:
            # valgrind refuses a program with file capabilities (Debian gives ss-local one); a copy has none.
            ss_local = os.path.join(work, "ss-local")
            shutil.copy(shutil.which("ss-local"), ss_local)
        local = [w.format("ss-local") for w in grind] + [ss_local, "-c", "local.json"]
        standin = [w.format("stand-in") for w in grind] + [os.path.abspath(a.singbox), "run", "-c",
                                                           "standin.json"]
        procs.append(start(standin, work, a.cpus[0]))
        procs.append(start(local, work, a.cpus[0]))
        if not (wait_listening(local_port, 60) and wait_listening(standin_port, 60)):
            sys.exit("a proxy did not start")
        proxies = [("stand-in", procs[2], standin_port), ("ss-local", procs[3], local_port)]
        if a.callgrind:
            callgrind(a, work, proxies, target)
        else:
            timed(a, work, proxies, target)
    finally:
        for proc in reversed(procs):
            proc.terminate()
            proc.wait()


if __name__ == "__main__":
    main()
