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
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
from proxycore_syscalls import count_at_speed, free_port, wait_listening, write_configs  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime (fields 14 and 15)


def schedstat(pid, field):
    """A field of the scheduler's counts summed over the threads: 0 the nanoseconds run, 2 the times it was
    scheduled in (its wake-ups, for a process that sleeps whenever it waits)."""
    total = 0
    for path in glob.glob(f"/proc/{pid}/task/*/schedstat"):
        try:
            with open(path) as f:
                total += int(f.read().split()[field])
        except OSError:
            pass  # a thread that just ended
    return total


def switches(pid):
    """The voluntary context switches of all the process's threads: the times it slept."""
    total = 0
    for path in glob.glob(f"/proc/{pid}/task/*/status"):
        try:
            with open(path) as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def sched_ns(pid):
    return schedstat(pid, 0)


def run_client(a, port, target, count):
    # ss-local speaks SOCKS5 alone: with --mode http it is still measured over SOCKS5.
    mode = "socks" if port == a.local_port else a.mode
    out = subprocess.run(["taskset", "-c", str(a.cpus[1]), a.client, "connect", str(port), str(target),
                          str(count), str(a.bytes), mode], check=True, capture_output=True, text=True)
    rate, p50, p99 = (float(x) for x in out.stdout.split())
    return rate, p50, p99


def start(args, cwd, cpu):
    return subprocess.Popen(["taskset", "-c", str(cpu)] + args, cwd=cwd, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def ratio_line(name, ours, theirs):
    ratios = [o / t for o, t in zip(ours, theirs)]
    return (f"{name:<28}{statistics.median(ours):>12.2f}{statistics.median(theirs):>12.2f}"
            f"{statistics.median(ratios):>9.3f}x  ({min(ratios):.3f}-{max(ratios):.3f})")


def record_events(work, name, proc):
    """With TOLM_RECORD_EVENTS (perf's event list), records those events of the proxy (with
    TOLM_RECORD_CPUS, of everything on those CPUs) into WORK/events.NAME while a run goes on (`perf script
    -i` reads them)."""
    if not os.environ.get("TOLM_RECORD_EVENTS"):
        return None
    where = ["-a", "-C", os.environ["TOLM_RECORD_CPUS"]] if os.environ.get("TOLM_RECORD_CPUS") else [
        "-p", str(proc.pid)]
    recorder = subprocess.Popen(["perf", "record", "-e", os.environ["TOLM_RECORD_EVENTS"], "-o",
                                 os.path.join(work, f"events.{name}")] + where,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1.0)
    return recorder


def stop_recording(recorder):
    if recorder:
        recorder.send_signal(signal.SIGINT)
        recorder.wait()


def summary(title, results, proxies, rows):
    """Each stand-in's figures beside ss-local's, round by round paired: `rows` lists (label, key)."""
    print(f"\n{title}")
    theirs = results["ss-local"]
    for name, _, _ in proxies:
        if name == "ss-local":
            continue
        print(f"{'figure':<28}{name:>12}{'ss-local':>12}{'ratio':>10}")
        for label, key in rows:
            print(ratio_line(label, results[name][key], theirs[key]))


def timed(a, work, proxies, target):
    results = {name: {"ticks": [], "sched": [], "rate": [], "p50": []} for name, _, _ in proxies}
    for name, _, port in proxies:
        run_client(a, port, target, 500)  # warm-up: first dial, buffers, the allocator's pools
    for r in range(a.rounds):
        order = proxies if r % 2 == 0 else list(reversed(proxies))
        for name, proc, port in order:
            recorder = record_events(work, name, proc) if r == 0 else None
            t0, s0 = cpu_ticks(proc.pid), sched_ns(proc.pid)
            rate, p50, _ = run_client(a, port, target, a.connections)
            time.sleep(0.2)  # the last close has been handled
            stop_recording(recorder)
            t1, s1 = cpu_ticks(proc.pid), sched_ns(proc.pid)
            res = results[name]
            res["ticks"].append((t1 - t0) / TICK * 1e6 / a.connections)
            res["sched"].append((s1 - s0) / 1e3 / a.connections)
            res["rate"].append(rate)
            res["p50"].append(p50)
            print(f"round {r + 1} {name:<9} {res['ticks'][-1]:7.2f} us/conn (utime+stime) "
                  f"{res['sched'][-1]:7.2f} us/conn (schedstat) {rate:9.1f} conn/s p50 {p50:.1f} us",
                  flush=True)
    summary(f"{a.method}, {a.mode}, {a.bytes}-byte answers, {a.connections} connections x {a.rounds} rounds, "
            f"proxies on CPU {a.cpus[0]}, ss-server/source/client on CPU {a.cpus[1]}", results, proxies,
            [("CPU us/conn (utime+stime)", "ticks"), ("CPU us/conn (schedstat)", "sched"),
             ("connections/s", "rate"), ("client p50 us", "p50")])


def read_callgrind(path):
    """From a callgrind dump: the instructions in all, each function's own and with its callees', and the
    calls each function received."""
    names, own, inclusive, calls, events = {}, {}, {}, {}, {}
    total, fn, callee, columns = 0, None, None, []

    def name(line):
        m = re.match(r"c?fn=\((\d+)\)(?: (.*))?", line)
        if m.group(2):
            names[m.group(1)] = m.group(2).strip()
        return names.get(m.group(1), "?")

    with open(path) as f:
        for line in f:
            if line.startswith("events:"):
                columns = line.split()[1:]
            if line.startswith(("summary:", "totals:")):
                values = [int(v) for v in line.split()[1:]]
                total = values[0]
                events = dict(zip(columns, values + [0] * (len(columns) - len(values))))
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
    return total, own, inclusive, calls, events


def kept(a, work, proxies, target):
    """Answers of --bytes right after one of --big on a kept connection: the client's p50 and p99, and the
    proxy's wake-ups and CPU per pair of answers."""
    results = {name: {"p50": [], "p99": [], "wakes": [], "sleeps": [], "cpu": []} for name, _, _ in proxies}
    pairs = a.connections
    for r in range(a.rounds):
        order = proxies if r % 2 == 0 else list(reversed(proxies))
        for name, proc, port in order:
            recorder = record_events(work, name, proc) if r == 0 else None
            w0, s0, v0 = schedstat(proc.pid, 2), sched_ns(proc.pid), switches(proc.pid)
            out = subprocess.run(["taskset", "-c", str(a.cpus[1]), a.client, "kept", str(port), str(target),
                                  str(pairs), str(a.big), str(a.bytes)], check=True, capture_output=True,
                                 text=True)
            time.sleep(0.2)
            p50, p99 = (float(x) for x in out.stdout.split())
            stop_recording(recorder)
            res = results[name]
            res["p50"].append(p50)
            res["p99"].append(p99)
            res["wakes"].append((schedstat(proc.pid, 2) - w0) / pairs)
            res["sleeps"].append((switches(proc.pid) - v0) / pairs)
            res["cpu"].append((sched_ns(proc.pid) - s0) / 1e3 / pairs)
            print(f"round {r + 1} {name:<9} p50 {p50:7.1f} us p99 {p99:7.1f} us, {res['wakes'][-1]:6.2f} "
                  f"times run ({res['sleeps'][-1]:6.2f} after a sleep) and {res['cpu'][-1]:7.1f} us CPU per pair",
                  flush=True)
    summary(f"{a.method}, {a.bytes}-byte answers right after {a.big}-byte ones on a kept connection, {pairs} "
            f"pairs x {a.rounds} rounds", results, proxies,
            [("p50 us", "p50"), ("p99 us", "p99"), ("times run per pair", "wakes"),
             ("sleeps per pair", "sleeps"), ("CPU us per pair", "cpu")])


def profile(a, work, proxies, target):
    """Samples each proxy with `perf record` over N connections: where its CPU time per connection goes,
    user space and kernel, function by function."""
    for name, proc, port in proxies:
        run_client(a, port, target, 500)
        data = os.path.join(work, f"perf.{name}.data")
        recorder = subprocess.Popen(["perf", "record", "-F", "10000", "-e", "cpu-clock", "-o", data, "-p",
                                     str(proc.pid)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1.0)
        s0 = sched_ns(proc.pid)
        run_client(a, port, target, a.connections)
        time.sleep(0.2)
        per_conn = (sched_ns(proc.pid) - s0) / 1e3 / a.connections
        recorder.send_signal(signal.SIGINT)
        recorder.wait()
        report = subprocess.run(["perf", "report", "-i", data, "--stdio", "--no-children", "--sort", "sym",
                                 "--percent-limit", "0.3"], capture_output=True, text=True).stdout
        user = kernel = 0.0
        rows = []
        for line in report.splitlines():
            m = re.match(r"\s*([\d.]+)%\s+\[([k.])\]\s+(.*)", line)
            if not m:
                continue
            share = float(m.group(1)) / 100
            rows.append((share * per_conn, m.group(2), m.group(3)))
        total = subprocess.run(["perf", "report", "-i", data, "--stdio", "--no-children", "--sort", "dso"],
                               capture_output=True, text=True).stdout
        for line in total.splitlines():
            m = re.match(r"\s*([\d.]+)%\s+(\S+)", line)
            if m:
                if "kernel" in m.group(2):
                    kernel += float(m.group(1)) / 100 * per_conn
                else:
                    user += float(m.group(1)) / 100 * per_conn
        print(f"\n{name}: {per_conn:.1f} us per connection, user space {user:.1f}, kernel {kernel:.1f}")
        for us, where, fn in rows[:a.top]:
            print(f"{us:>8.2f}  [{where}] {fn[:120]}")


def syscalls(a, work, proxies, target):
    """Counts each proxy's system calls (strace -f -c) over N connections."""
    counts = {}
    for name, proc, port in proxies:
        run_client(a, port, target, 500)
        if a.at_speed:
            def run():
                if a.kept:
                    subprocess.run(["taskset", "-c", str(a.cpus[1]), a.client, "kept", str(port), str(target),
                                    str(a.connections), str(a.big), str(a.bytes)], check=True,
                                   capture_output=True)
                else:
                    run_client(a, port, target, a.connections)
            counts[name] = {call: n for call, (n, _) in count_at_speed(proc.pid, run).items()}
            continue
        out = os.path.join(work, f"strace.{name}")
        tracer = subprocess.Popen(["strace", "-f"] + ([] if os.environ.get("STRACE_LOG") else ["-c"]) +
                                  ["-o", out, "-p", str(proc.pid)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1.0)
        if a.kept:
            subprocess.run(["taskset", "-c", str(a.cpus[1]), a.client, "kept", str(port), str(target),
                            str(a.connections), str(a.big), str(a.bytes)], check=True, capture_output=True)
        else:
            run_client(a, port, target, a.connections)
        time.sleep(0.5)
        tracer.send_signal(signal.SIGINT)
        tracer.wait()
        counts[name] = {}
        with open(out) as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 5 and parts[3].isdigit() and parts[-1] != "total":
                    counts[name][parts[-1]] = int(parts[3])
    calls = sorted(set().union(*[c.keys() for c in counts.values()]),
                   key=lambda c: -max(v.get(c, 0) for v in counts.values()))
    print(f"\nsystem calls per {'pair of answers' if a.kept else 'connection'}, {a.connections} of them"
          f"{' at speed (perf)' if a.at_speed else ''}")
    print(f"{'call':<16}" + "".join(f"{name:>12}" for name, _, _ in proxies))
    for call in calls + ["total"]:
        print(f"{call:<16}" + "".join(
            f"{(sum(counts[n].values()) if call == 'total' else counts[n].get(call, 0)) / a.connections:>12.2f}"
            for n, _, _ in proxies))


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
        total, own, inclusive, calls, events = read_callgrind(dump)
        allocations = sum(calls.get(fn, 0) for fn in ("malloc", "calloc", "realloc"))
        rows.append((name, total / a.connections, allocations / a.connections,
                     calls.get("free", 0) / a.connections, events.get("I1mr", 0) / a.connections,
                     (events.get("D1mr", 0) + events.get("D1mw", 0)) / a.connections))
        n = a.connections
        for title, costs in (("own", own), ("with callees", inclusive)):
            print(f"\n{name}: the {a.top} functions with the most instructions ({title}) per connection, "
                  f"and their calls per connection")
            for fn, cost in sorted(costs.items(), key=lambda kv: -kv[1])[:a.top]:
                print(f"{cost / n:>10.0f} {calls.get(fn, 0) / n:>7.2f}  {fn[:150]}")
    print(f"\n{a.method}, {a.mode}, {a.bytes}-byte answers, {a.connections} connections under callgrind")
    print(f"{'proxy':<10}{'instr/conn':>12}{'mallocs/conn':>14}{'frees/conn':>12}{'I1 misses':>11}"
          f"{'D1 misses':>11}")
    for name, ir, allocations, frees, i1, d1 in rows:
        print(f"{name:<10}{ir:>12.0f}{allocations:>14.2f}{frees:>12.2f}{i1:>11.0f}{d1:>11.0f}")
    local = [row for row in rows if row[0] == "ss-local"]
    for row in rows:
        if local and row[0] != "ss-local":
            print(f"{row[0]:<10}{row[1] / local[0][1]:>11.3f}x ss-local's instructions")
    print(f"(dumps in {work})")


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    build = os.path.join(here, "..", "build", "bench")
    p.add_argument("--singbox", default=os.path.join(build, "platform", "proxy-core", "sing-box"))
    p.add_argument("--before", help="another sing-box (an earlier build) measured beside the first, as "
                   "\"before\"")
    p.add_argument("--client", default=os.path.join(build, "bench", "proxycore_client"))
    p.add_argument("--cpus", default="12,13")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--connections", type=int, default=20000)
    p.add_argument("--method", default="aes-256-gcm")
    p.add_argument("--mode", choices=["socks", "http"], default="socks",
                   help="how the stand-ins are asked for a tunnel (ss-local, SOCKS5 only, always by SOCKS5)")
    p.add_argument("--bytes", type=int, default=1024)
    p.add_argument("--callgrind", action="store_true")
    p.add_argument("--perf", action="store_true", help="sample both proxies with perf record instead")
    p.add_argument("--strace", action="store_true", help="count both proxies' system calls instead")
    p.add_argument("--at-speed", action="store_true", help="with --strace: count with perf's system call "
                   "tracepoints, at the proxies' own pace")
    p.add_argument("--kept", action="store_true", help="small answers right after a large one on a kept "
                   "connection instead (--connections pairs); node and ss-local send with --no-delay")
    p.add_argument("--big", type=int, default=1 << 20)
    p.add_argument("--top", type=int, default=30)
    p.add_argument("--only", choices=["stand-in", "ss-local"], help="under callgrind, this proxy alone")
    a = p.parse_args()
    a.cpus = [int(c) for c in a.cpus.split(",")]
    a.client = os.path.abspath(a.client)

    work = tempfile.mkdtemp(prefix="proxycore-connect-")
    server_port, local_port = free_port(), free_port()
    a.local_port = local_port
    standin_ports = {"stand-in": free_port()}
    if a.before:
        standin_ports["before"] = free_port()
    write_configs(work, a.method, server_port, local_port, standin_ports)
    source = subprocess.Popen(["taskset", "-c", str(a.cpus[1]), a.client, "serve"], stdout=subprocess.PIPE,
                              text=True)
    procs = [source]
    try:
        target = int(source.stdout.readline())
        no_delay = ["--no-delay"] if a.kept else []
        procs.append(start(["ss-server", "-c", "server.json"] + no_delay, work, a.cpus[1]))
        if not wait_listening(server_port):
            sys.exit("ss-server did not start")
        grind = []
        if a.callgrind:
            grind = ["valgrind", "--tool=callgrind", "--cache-sim=yes", "--callgrind-out-file=callgrind.out.{}.%p"]
        ss_local = "ss-local"
        if a.callgrind:
            # valgrind refuses a program with file capabilities (Debian gives ss-local one); a copy has none.
            ss_local = os.path.join(work, "ss-local")
            shutil.copy(shutil.which("ss-local"), ss_local)
        local = [w.format("ss-local") for w in grind] + [ss_local, "-c", "local.json"] + no_delay
        programs = {"stand-in": a.singbox, "before": a.before}
        proxies = []
        for name, port in standin_ports.items():
            command = [w.format(name) for w in grind] + [os.path.abspath(programs[name]), "run", "-c",
                                                         f"{name}.json"]
            procs.append(start(command, work, a.cpus[0]))
            proxies.append((name, procs[-1], port))
        procs.append(start(local, work, a.cpus[0]))
        proxies.append(("ss-local", procs[-1], local_port))
        if not all(wait_listening(port, 60) for _, _, port in proxies):
            sys.exit("a proxy did not start")
        if a.callgrind:
            callgrind(a, work, proxies, target)
        elif a.perf:
            profile(a, work, proxies, target)
        elif a.strace:
            syscalls(a, work, proxies, target)
        elif a.kept and not a.strace:
            kept(a, work, proxies, target)
        else:
            timed(a, work, proxies, target)
    finally:
        for proc in reversed(procs):
            proc.terminate()
            proc.wait()


if __name__ == "__main__":
    main()
