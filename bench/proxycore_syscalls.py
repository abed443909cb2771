#!/usr/bin/env python3
"""System calls per connection of the proxy-core stand-in and of ss-local, counted, not timed.

Starts one ss-server, ss-local and the stand-in (`sing-box run`) in front of it, and a loopback data source
(an 8-byte little-endian count in, that many bytes back). Then, for each proxy in turn, attaches
`strace -f -c` to it, makes N sequential SOCKS5 requests of 1 KiB (the short-request run of
proxycore_bench), detaches and prints the calls per connection by name, and their total. Counts do not
depend on how loaded the machine is, which timings do.

    bench/proxycore_syscalls.py [--singbox build/rel/platform/proxy-core/sing-box] [--requests 2000]
                                [--method aes-256-gcm] [--bytes 1024] [--at-speed]
"""

import argparse
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, seconds=10.0):
    end = time.time() + seconds
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return True
        except OSError:
            time.sleep(0.02)
    return False


def source(listener, kept=False):
    """Serves each connection on a thread: an 8-byte count in, that many bytes back, then the end; with
    `kept`, every count that comes until the client ends the connection."""
    block = b"x" * (256 * 1024)

    def serve(conn):
        with conn:
            if kept:  # as a web server that keeps connections sends its answers
                conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            while True:
                head = b""
                while len(head) < 8:
                    got = conn.recv(8 - len(head))
                    if not got:
                        return
                    head += got
                (count,) = struct.unpack("<Q", head)
                while count > 0:
                    count -= conn.send(block[:min(count, len(block))])
                if not kept:
                    return

    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


def tunnel(proxy_port, source_port, host="127.0.0.1"):
    """A SOCKS5 tunnel through the proxy at `host` to the source on the loopback address of the node."""
    s = socket.create_connection((host, proxy_port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.sendall(b"\x05\x01\x00")
    assert s.recv(2) == b"\x05\x00"
    s.sendall(b"\x05\x01\x00\x01\x7f\x00\x00\x01" + struct.pack(">H", source_port))
    reply = b""
    while len(reply) < 10:
        reply += s.recv(10 - len(reply))
    assert reply[1] == 0, reply
    return s


def round_trip(s, count):
    """Asks the source for `count` bytes on the tunnel `s` and reads them."""
    s.sendall(struct.pack("<Q", count))
    got = 0
    while got < count:
        chunk = s.recv(min(262144, count - got))
        if not chunk:
            break
        got += len(chunk)
    assert got == count, (got, count)


def fetch(proxy_port, source_port, count):
    with tunnel(proxy_port, source_port) as s:
        round_trip(s, count)


def write_configs(work, method, server_port, local_port, standins, api_port=None):
    """Writes server.json (ss-server), local.json (ss-local) and NAME.json for each stand-in of `standins`
    ({NAME: its mixed port}), all with one method and password, the stand-ins through a selector to the
    node; with `api_port`, the stand-ins serve the Clash API there (secret "bench")."""
    common = {"password": "bench-password", "method": method, "mode": "tcp_only", "timeout": 60}
    with open(os.path.join(work, "server.json"), "w") as f:
        json.dump(dict(common, server="127.0.0.1", server_port=server_port), f)
    with open(os.path.join(work, "local.json"), "w") as f:
        json.dump(dict(common, server="127.0.0.1", server_port=server_port, local_address="127.0.0.1",
                       local_port=local_port), f)
    for name, port in standins.items():
        doc = {
            "log": {"level": "warn"},
            "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": port}],
            "outbounds": [
                {"type": "shadowsocks", "tag": "node-1", "server": "127.0.0.1", "server_port": server_port,
                 "method": method, "password": common["password"]},
                {"type": "selector", "tag": "proxy", "outbounds": ["node-1"], "default": "node-1"}],
            "route": {"final": "proxy"},
        }
        if api_port:
            doc["experimental"] = {"clash_api": {"external_controller": f"127.0.0.1:{api_port}",
                                                 "secret": "bench"}}
        with open(os.path.join(work, f"{name}.json"), "w") as f:
            json.dump(doc, f)


def start(args, cwd):
    return subprocess.Popen(args, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def count_at_speed(pid, run):
    """Runs `run` while `perf stat` counts each system call `pid` enters; {name: (calls, 0)}."""
    out = tempfile.NamedTemporaryFile(suffix=".perf", delete=False)
    out.close()
    tracer = subprocess.Popen(["perf", "stat", "-x", ",", "-o", out.name, "-e", "syscalls:sys_enter_*",
                               "-p", str(pid)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1.0)  # attached
    run()
    time.sleep(0.5)  # the last close has been seen
    tracer.send_signal(signal.SIGINT)
    tracer.wait()
    calls = {}
    with open(out.name) as f:
        for line in f:
            parts = line.strip().split(",")
            # count,unit,event,...
            if len(parts) < 3 or not parts[0].isdigit() or not parts[2].startswith("syscalls:sys_enter_"):
                continue
            if int(parts[0]) > 0:
                calls[parts[2][len("syscalls:sys_enter_"):]] = (int(parts[0]), 0)
    os.unlink(out.name)
    return calls


def count_calls(pid, run, log=None, perf=None):
    """Runs `run` with strace counting the calls of `pid` (all threads); {name: (calls, errors)}. With
    `log`, writes the calls one by one to that file instead; with `perf`, records a CPU profile there
    (`perf report -i FILE`); both return nothing."""
    out = tempfile.NamedTemporaryFile(suffix=".strace", delete=False)
    out.close()
    command = ["strace", "-f", "-o", log or out.name, "-p", str(pid)] + ([] if log else ["-c"])
    if perf:
        command = ["perf", "record", "-g", "-o", perf, "-p", str(pid)]
    tracer = subprocess.Popen(command,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1.0)  # attached
    run()
    time.sleep(0.5)  # the last close has been seen
    tracer.send_signal(signal.SIGINT)
    tracer.wait()
    if log or perf:
        return {}
    calls = {}
    with open(out.name) as f:
        for line in f:
            parts = line.split()
            # % time, seconds, usecs/call, calls, [errors,] syscall
            if len(parts) < 5 or not parts[3].isdigit() or parts[-1] == "total":
                continue
            errors = int(parts[4]) if len(parts) == 6 else 0
            calls[parts[-1]] = (int(parts[3]), errors)
    os.unlink(out.name)
    return calls


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--singbox", default=os.path.join(here, "..", "build", "rel", "platform", "proxy-core",
                                                     "sing-box"))
    p.add_argument("--requests", type=int, default=2000)
    p.add_argument("--bytes", type=int, default=1024)
    p.add_argument("--method", default="aes-256-gcm")
    p.add_argument("--log", help="write each call of each proxy to FILE.stand-in and FILE.ss-local (use a few "
                                 "requests)")
    p.add_argument("--at-speed", action="store_true",
                   help="count with perf's system call tracepoints, at the proxy's own pace (needs perf)")
    p.add_argument("--perf", help="record a CPU profile of the stand-in to this file instead of counting")
    a = p.parse_args()

    work = tempfile.mkdtemp(prefix="proxycore-syscalls-")
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(128)
    source_port = listener.getsockname()[1]
    threading.Thread(target=source, args=(listener,), daemon=True).start()

    server_port, local_port, standin_port, api_port = free_port(), free_port(), free_port(), free_port()
    write_configs(work, a.method, server_port, local_port, {"standin": standin_port}, api_port)

    procs = [start(["ss-server", "-c", "server.json"], work)]
    try:
        if not wait_listening(server_port):
            sys.exit("ss-server did not start")
        procs.append(start(["ss-local", "-c", "local.json"], work))
        procs.append(start([os.path.abspath(a.singbox), "run", "-c", "standin.json"], work))
        if not (wait_listening(local_port) and wait_listening(standin_port)):
            sys.exit("a proxy did not start")
        proxies = [("stand-in", procs[2].pid, standin_port), ("ss-local", procs[1].pid, local_port)]
        results = {}
        for name, pid, port in proxies:
            for _ in range(50):  # warm-up: first dial, buffers, the allocator's pools
                fetch(port, source_port, a.bytes)
            requests = lambda: [fetch(port, source_port, a.bytes) for _ in range(a.requests)]
            if a.at_speed:
                results[name] = count_at_speed(pid, requests)
                continue
            results[name] = count_calls(pid, requests, f"{a.log}.{name}" if a.log else None,
                                        a.perf if name == "stand-in" else None)
        if a.log or a.perf:
            return
    finally:
        for proc in procs:
            proc.terminate()
            proc.wait()

    names = sorted(set().union(*[r.keys() for r in results.values()]),
                   key=lambda n: -max(r.get(n, (0, 0))[0] for r in results.values()))
    n = a.requests
    print(f"system calls per connection, {n} sequential SOCKS5 requests of {a.bytes} bytes, {a.method}")
    print(f"{'call':<18}" + "".join(f"{name:>22}" for name, _, _ in proxies))
    for call in names:
        row = f"{call:<18}"
        for name, _, _ in proxies:
            calls, errors = results[name].get(call, (0, 0))
            cell = f"{calls / n:.2f}" + (f" ({errors / n:.2f} err)" if errors else "")
            row += f"{cell:>22}"
        print(row)
    row = f"{'total':<18}"
    for name, _, _ in proxies:
        row += f"{sum(c for c, _ in results[name].values()) / n:>22.2f}"
    print(row)


if __name__ == "__main__":
    main()
