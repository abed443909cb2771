#!/usr/bin/env python3
"""Segments on each leg of a connection through the proxy-core stand-in and through ss-local, counted.

The client, the proxies and the node each get a network namespace of their own, joined by veth pairs, so that
the proxies' namespace sees its two legs on two interfaces: the packets each interface sent and received are
exactly the segments of that leg in each direction, whatever else the machine does (as on loopback, a large
segment the kernel hands on in one piece counts once). The node's namespace holds
ss-server and the data source (an 8-byte little-endian count in, that many bytes back, on a kept connection
as many times as asked). For each proxy in turn it makes N sequential SOCKS5 requests of --bytes (a fresh
connection each, the short-request run of proxycore_bench), or with --kept SIZE N round trips of SIZE bytes on
one connection, and prints per connection (or round trip): the segments of each leg and direction, the
proxies' namespace's TCP counters that moved (delayed ACKs, pure ACKs, TIME-WAIT...), the proxy's CPU time
(the scheduler's nanoseconds: over veth, not loopback, so only to compare the two) and how often it slept.
Needs root (ip netns).

    bench/proxycore_segments.py [--singbox build/rel/platform/proxy-core/sing-box] [--requests 2000]
                                [--method aes-256-gcm] [--bytes 1024] [--kept SIZE] [--no-delay]
                                [--proxy-cpu 13] [--other-cpu 14]
"""

import argparse
import json
import os
import socket
import subprocess
import sys
import tempfile
import time

import proxycore_syscalls

NAMESPACES = ("pc-client", "pc-proxy", "pc-node")
# Documentation addresses, inside namespaces of this run only.
CLIENT, PROXY_TO_CLIENT, PROXY_TO_NODE, NODE = "192.0.2.1", "192.0.2.2", "198.51.100.2", "198.51.100.1"


def sh(*args, check=True):
    return subprocess.run(list(args), check=check, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def in_ns(ns, *args):
    return ["ip", "netns", "exec", ns] + list(args)


def make_namespaces(tag):
    names = [f"{n}-{tag}" for n in NAMESPACES]
    client, proxy, node = names
    for n in names:
        sh("ip", "netns", "add", n)
        sh("ip", "-n", n, "link", "set", "lo", "up")
    sh("ip", "link", "add", "pc-c", "netns", client, "type", "veth", "peer", "name", "pc-pc", "netns", proxy)
    sh("ip", "link", "add", "pc-pn", "netns", proxy, "type", "veth", "peer", "name", "pc-n", "netns", node)
    for ns, dev, addr in ((client, "pc-c", CLIENT), (proxy, "pc-pc", PROXY_TO_CLIENT),
                          (proxy, "pc-pn", PROXY_TO_NODE), (node, "pc-n", NODE)):
        sh("ip", "-n", ns, "addr", "add", f"{addr}/24", "dev", dev)
        sh("ip", "-n", ns, "link", "set", dev, "up")
    return names


def drop_namespaces(names):
    for n in names:
        sh("ip", "netns", "del", n, check=False)


def link_packets(ns, dev):
    """(tx, rx) packets of `dev` in `ns`."""
    info = json.loads(sh("ip", "-n", ns, "-s", "-j", "link", "show", "dev", dev).stdout)[0]["stats64"]
    return info["tx"]["packets"], info["rx"]["packets"]


def tcp_counters(ns):
    out = sh(*in_ns(ns, "nstat", "-asz", "--json")).stdout
    return {k: v for table in json.loads(out).values() for k, v in table.items()}


def proc_figures(pid):
    with open(f"/proc/{pid}/schedstat") as f:
        cpu_ns = int(f.read().split()[0])
    sleeps = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("voluntary_ctxt_switches"):
                sleeps = int(line.split()[1])
    return cpu_ns, sleeps


# --- the roles run inside the namespaces (this script started again with --role)

def serve_source(port, kept):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(1024)
    print("ready", flush=True)
    proxycore_syscalls.source(listener, kept)


def run_client(proxy_port, source_port, count, requests, kept):
    if kept:
        s = proxycore_syscalls.tunnel(proxy_port, source_port, PROXY_TO_CLIENT)
        proxycore_syscalls.round_trip(s, count)
        print("ready", flush=True)
        sys.stdin.readline()
        for _ in range(requests):
            proxycore_syscalls.round_trip(s, count)
        print("done", flush=True)
        sys.stdin.readline()
        s.close()
        return
    def once():
        with proxycore_syscalls.tunnel(proxy_port, source_port, PROXY_TO_CLIENT) as s:
            proxycore_syscalls.round_trip(s, count)

    for _ in range(50):  # warm-up
        once()
    print("ready", flush=True)
    sys.stdin.readline()
    for _ in range(requests):
        once()
    print("done", flush=True)
    sys.stdin.readline()


# --- the run

def wait_listening(ns, host, port, seconds=10.0):
    end = time.time() + seconds
    while time.time() < end:
        if sh(*in_ns(ns, "python3", "-c", f"import socket; socket.create_connection(('{host}', {port}), 1)"),
              check=False).returncode == 0:
            return True
        time.sleep(0.05)
    return False


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--role", help=argparse.SUPPRESS)
    p.add_argument("--port", type=int, help=argparse.SUPPRESS)
    p.add_argument("--source-port", type=int, help=argparse.SUPPRESS)
    p.add_argument("--singbox", default=os.path.join(here, "..", "build", "rel", "platform", "proxy-core",
                                                     "sing-box"))
    p.add_argument("--requests", type=int, default=2000)
    p.add_argument("--bytes", type=int, default=1024)
    p.add_argument("--kept", type=int, default=0, help="round trips of this many bytes on one kept connection")
    p.add_argument("--method", default="aes-256-gcm")
    p.add_argument("--no-delay", action="store_true", help="ss-server and ss-local with --no-delay")
    p.add_argument("--proxy-cpu", type=int, default=13)
    p.add_argument("--other-cpu", type=int, default=14)
    a = p.parse_args()
    if a.role == "source":
        serve_source(a.port, a.kept > 0)
        return
    if a.role == "client":
        run_client(a.port, a.source_port, a.kept or a.bytes, a.requests, a.kept > 0)
        return

    names = make_namespaces(str(os.getpid()))
    client_ns, proxy_ns, node_ns = names
    work = tempfile.mkdtemp(prefix="proxycore-segments-")
    password = "bench-password"
    server_port, local_port, standin_port, api_port, source_port = 8388, 1080, 2080, 9090, 5000
    common = {"password": password, "method": a.method, "mode": "tcp_only", "timeout": 60}
    with open(os.path.join(work, "server.json"), "w") as f:
        json.dump(dict(common, server=NODE, server_port=server_port), f)
    with open(os.path.join(work, "local.json"), "w") as f:
        json.dump(dict(common, server=NODE, server_port=server_port, local_address=PROXY_TO_CLIENT,
                       local_port=local_port), f)
    with open(os.path.join(work, "standin.json"), "w") as f:
        json.dump({
            "log": {"level": "warn"},
            "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": PROXY_TO_CLIENT,
                          "listen_port": standin_port}],
            "outbounds": [
                {"type": "shadowsocks", "tag": "node-1", "server": NODE, "server_port": server_port,
                 "method": a.method, "password": password},
                {"type": "selector", "tag": "proxy", "outbounds": ["node-1"], "default": "node-1"}],
            "route": {"final": "proxy"},
            "experimental": {"clash_api": {"external_controller": f"127.0.0.1:{api_port}", "secret": "bench"}},
        }, f)
    nodelay = ["--no-delay"] if a.no_delay else []
    other, proxy_cpu = str(a.other_cpu), str(a.proxy_cpu)
    procs = []

    def start(ns, cpu, args, **kw):
        proc = subprocess.Popen(in_ns(ns, "taskset", "-c", cpu, *args), cwd=work, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, stdin=subprocess.PIPE, text=True, **kw)
        procs.append(proc)
        return proc

    try:
        start(node_ns, other, ["ss-server", "-c", "server.json"] + nodelay)
        src = start(node_ns, other, [sys.executable, __file__, "--role", "source", "--port", str(source_port),
                                     "--kept", str(a.kept)])
        src.stdout.readline()
        if not wait_listening(proxy_ns, NODE, server_port):
            sys.exit("ss-server did not start")
        local = start(proxy_ns, proxy_cpu, ["ss-local", "-c", "local.json"] + nodelay)
        standin = start(proxy_ns, proxy_cpu, [os.path.abspath(a.singbox), "run", "-c", "standin.json"])
        if not (wait_listening(client_ns, PROXY_TO_CLIENT, local_port)
                and wait_listening(client_ns, PROXY_TO_CLIENT, standin_port)):
            sys.exit("a proxy did not start")
        # `ip netns exec` runs the program itself (exec), so the pid is the proxy's.
        proxies = [("stand-in", standin.pid, standin_port), ("ss-local", local.pid, local_port)]
        results = {}
        for name, pid, port in proxies:
            client = start(client_ns, other, [sys.executable, __file__, "--role", "client", "--port", str(port),
                                              "--source-port", str(source_port), "--requests",
                                              str(a.requests), "--bytes", str(a.bytes), "--kept", str(a.kept)])
            assert client.stdout.readline().strip() == "ready"
            time.sleep(0.3)
            before = (link_packets(proxy_ns, "pc-pc"), link_packets(proxy_ns, "pc-pn"), tcp_counters(proxy_ns),
                      proc_figures(pid))
            client.stdin.write("go\n")
            client.stdin.flush()
            assert client.stdout.readline().strip() == "done"
            time.sleep(0.5)  # the last connection's close has been seen
            after = (link_packets(proxy_ns, "pc-pc"), link_packets(proxy_ns, "pc-pn"), tcp_counters(proxy_ns),
                     proc_figures(pid))
            client.stdin.write("end\n")
            client.stdin.flush()
            client.wait()
            results[name] = (before, after)
    finally:
        for proc in procs:
            proc.terminate()
        for proc in procs:
            proc.wait()
        drop_namespaces(names)

    n = a.requests
    what = (f"{n} round trips of {a.kept} bytes on one kept connection" if a.kept
            else f"{n} sequential SOCKS5 requests of {a.bytes} bytes")
    unit = "round trip" if a.kept else "connection"
    print(f"segments per {unit}, {what}, {a.method}{' (--no-delay)' if a.no_delay else ''}")
    print(f"{'':<34}" + "".join(f"{name:>14}" for name, _, _ in proxies))
    rows = [("proxy -> client", lambda b, e: e[0][0] - b[0][0]),
            ("client -> proxy", lambda b, e: e[0][1] - b[0][1]),
            ("proxy -> node", lambda b, e: e[1][0] - b[1][0]),
            ("node -> proxy", lambda b, e: e[1][1] - b[1][1]),
            ("proxy CPU (us, over veth)", lambda b, e: (e[3][0] - b[3][0]) / 1e3),
            ("proxy sleeps", lambda b, e: e[3][1] - b[3][1])]
    for label, value in rows:
        print(f"{label:<34}" + "".join(f"{value(*results[name]) / n:>14.2f}" for name, _, _ in proxies))
    keys = sorted(set().union(*[set(r[1][2]) for r in results.values()]))
    print("TCP counters of the proxies' namespace that moved:")
    for key in keys:
        deltas = [results[name][1][2].get(key, 0) - results[name][0][2].get(key, 0) for name, _, _ in proxies]
        if any(deltas) and key.startswith("Tcp"):
            print(f"  {key:<32}" + "".join(f"{d / n:>14.2f}" for d in deltas))


if __name__ == "__main__":
    main()
