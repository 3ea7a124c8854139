"""The whole-tunnel benchmark: ours over UDP, TCP and REALITY, wireguard-go and OpenVPN between
the end-to-end tier's two namespaces, every endpoint on the same cores; then our session over two
shaped paths. bench/peers/run builds the programs and runs this as root:

    bench.py BIN_DIR [--quick] [--cores LIST] [--seconds S] [--runs N] [--only NAME,...]
                     [--out DIR] [--profile]

NAME is one of udp, tcp, reality, wireguard-go, openvpn, multipath. It writes DIR/peers.json
and DIR/peers.md and prints the Markdown table; progress goes to standard error.
"""

import argparse
import datetime
import json
import os
import platform
import resource
import select
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e", "net"))
sys.path.insert(0, HERE)
import measure  # noqa: E402
import summary  # noqa: E402
import testbed  # noqa: E402
import tunnels  # noqa: E402
from measure import say  # noqa: E402

NAMES = ("udp", "tcp", "reality", "wireguard-go", "openvpn", "multipath")
HELD_PORT = 9100
SHAPE = "100mbit"


def options(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("bin")
    ap.add_argument("--quick", action="store_true", help="one run, single streams only")
    ap.add_argument("--cores", default=os.environ.get("HALVIK_BENCH_CORES", "2,3"))
    ap.add_argument("--seconds", type=int, default=8)
    ap.add_argument("--runs", type=int)
    ap.add_argument("--only", default=",".join(NAMES))
    ap.add_argument("--connections", type=int, default=1000)
    ap.add_argument("--out", default=os.path.join(HERE, "results"))
    ap.add_argument("--profile", action="store_true",
                    help="perf record our endpoints during one more UDP single stream up")
    a = ap.parse_args(argv)
    a.runs = a.runs or (1 if a.quick else 3)
    a.only = [n for n in a.only.split(",") if n]
    unknown = set(a.only) - set(NAMES)
    if unknown:
        ap.error("unknown case %s; choose from %s" % (", ".join(sorted(unknown)), ", ".join(NAMES)))
    a.cases = [c for c in summary.CASES if not a.quick or c[1] == 1]
    return a


def version(argv):
    try:
        return subprocess.run(argv, capture_output=True, text=True).stdout.strip().splitlines()[0]
    except (OSError, IndexError):
        return "unknown"


def load():
    """The machine's load averages: other users' work shares the cores."""
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def meta(a):
    commit = subprocess.run(["git", "-C", ROOT, "describe", "--always", "--dirty"],
                            capture_output=True, text=True).stdout.strip()
    return {"date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
            "commit": commit or "unknown", "cores": a.cores, "seconds": a.seconds, "runs": a.runs,
            "kernel": platform.release(), "load": load(),
            "versions": {"iperf3": version(["iperf3", "--version"]),
                         "wireguard-go": version(["wireguard-go", "--version"]),
                         "openvpn": version(["openvpn", "--version"])}}


def write(a, report):
    os.makedirs(a.out, exist_ok=True)
    with open(os.path.join(a.out, "peers.json"), "w") as f:
        json.dump(report, f, indent=1)
    text = summary.render(report)
    with open(os.path.join(a.out, "peers.md"), "w") as f:
        f.write(text + "\n")
    return text


# -- the cases -------------------------------------------------------------------------------

def throughput(bed, a, tunnel, cases, watch=()):
    """Every case in cases a.runs times through tunnel: {case: summary with each run}, and the
    busiest threads of watch's endpoints from the first single-stream run of each direction."""
    out, threads = {}, {}
    for name, streams, reverse in cases:
        runs = []
        for i in range(a.runs):
            r = measure.iperf_run(bed, tunnel.target, streams, reverse, a.seconds,
                                  tunnel.endpoints, ping=streams == 1,
                                  watch=watch if streams == 1 and i == 0 else ())
            if "threads" in r:
                threads[name] = {n: rows[:8] for n, rows in r.pop("threads").items()}
            runs.append(r)
            say("  %s run %d: %s" % (name, i + 1, r.get("error") or "%.0f Mbit/s" % r["mbps"]))
            if "error" in r:  # the server may still be held by the failed test
                bed.stop("iperf3-server")
                measure.iperf_server(bed)
        out[name] = dict(summary.summarize_case(runs), each=runs)
    return out, threads


def held(bed, tunnel, n):
    """The helper's memory and threads with n TCP connections through the tunnel held open."""
    helper = tunnel.endpoints["helper"]
    py = [sys.executable, os.path.join(HERE, "held.py")]
    bed.spawn("held-server", bed.server, py + ["serve", tunnel.target, str(HELD_PORT)],
              ready=lambda t: "ready" in t)
    p = subprocess.Popen(bed.ns(bed.client, py + ["hold", tunnel.target, str(HELD_PORT), str(n)]),
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True, start_new_session=True)
    bed.procs.append(("held-client", p, os.devnull))
    try:
        ready, _, _ = select.select([p.stdout], [], [], 300)
        line = p.stdout.readline() if ready else ""
        if not line:
            return {"error": "no answer from the connections' client: %s" % p.stderr.read(2000)
                    if p.poll() is not None else "timed out"}
        got = json.loads(line)
        got.update(measure.memory(helper))
        got["server"] = measure.memory(tunnel.endpoints["server"])
        return got
    finally:
        p.stdin.close()
        try:
            p.wait(60)
        except subprocess.TimeoutExpired:
            pass
        bed.stop("held-client")
        bed.stop("held-server")


def profile(bed, a, tunnel):
    """perf's flat profile of our two endpoints during one UDP single stream up."""
    out = {}
    recs = {}
    for end, pid in tunnel.endpoints.items():
        data = os.path.join(a.out, "perf-%s-%s.data" % (tunnel.transport, end))
        recs[end] = (data, subprocess.Popen(
            ["perf", "record", "-q", "-F", "999", "-g", "-p", str(pid), "-o", data, "--",
             "sleep", str(a.seconds)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    measure.iperf_run(bed, tunnel.target, 1, False, a.seconds, tunnel.endpoints)
    for end, (data, p) in recs.items():
        p.wait(a.seconds + 30)
        text = subprocess.run(["perf", "report", "-i", data, "--stdio", "--no-children",
                               "--percent-limit", "0.7", "--sort", "dso,symbol", "-g", "none"],
                              capture_output=True, text=True).stdout
        path = os.path.join(a.out, "perf-%s-%s.txt" % (tunnel.transport, end))
        with open(path, "w") as f:
            f.write(text)
        out[end] = path
    return out


def peer(bed, a, tunnel):
    """Every measurement of one tunnel: memory (ours), RTT idle and loaded, throughput, CPU."""
    say("%s: up" % summary.label({"peer": tunnel.peer, "transport": tunnel.transport}))
    tunnel.up()
    try:
        rec = {"peer": tunnel.peer, "transport": tunnel.transport,
               "endpoints": list(tunnel.endpoints)}
        if getattr(tunnel, "cipher", None):
            rec["cipher"] = tunnel.cipher
        time.sleep(1)
        if isinstance(tunnel, tunnels.Halvik) and a.connections and (
                not a.quick or tunnel.transport == "udp"):
            time.sleep(1)
            rec["memory"] = {"idle": measure.memory(tunnel.endpoints["helper"])}
            say("  memory idle: %s" % rec["memory"]["idle"])
            rec["memory"]["held"] = held(bed, tunnel, a.connections)
            say("  memory held: %s" % rec["memory"]["held"])
            time.sleep(2)  # the connections' threads wind down before the throughput runs
        rec["idle_rtt"] = summary.summarize_rtt(
            [measure.idle_rtt(bed, tunnel.target) for _ in range(a.runs)])
        say("  idle rtt: %s" % rec["idle_rtt"])
        watch = tuple(tunnel.endpoints) if isinstance(tunnel, tunnels.Halvik) else ()
        rec["cases"], threads = throughput(bed, a, tunnel, a.cases, watch)
        if threads:
            rec["threads"] = threads
        if a.profile and isinstance(tunnel, tunnels.Halvik) and tunnel.transport == "udp":
            rec["profile"] = profile(bed, a, tunnel)
        return rec
    finally:
        tunnel.down()


def link_bytes(bed):
    """Bytes sent so far on each path's two veth ends."""
    out = {}
    for path, (cend, send) in bed.veth.items():
        for ns, dev, end in ((bed.client, cend, "client"), (bed.server, send, "server")):
            out["path %s from the %s" % (path, end)] = int(
                bed.sh(ns, "cat /sys/class/net/%s/statistics/tx_bytes" % dev))
    return out


def multipath(a):
    """Our session over two paths, each veth pair shaped with tbf in both directions."""
    with testbed.Testbed(a.bin, prefix="hpm", pin=a.cores, bridge=True) as bed:
        for path, ends in bed.veth.items():
            for ns, dev in zip((bed.client, bed.server), ends):
                bed.sh(ns, "tc qdisc replace dev %s root tbf rate %s burst 256kb latency 50ms" %
                       (dev, SHAPE))
        measure.iperf_server(bed)
        out = {"shape": "%s (tc tbf)" % SHAPE, "cases": {}}
        single = [c for c in a.cases if c[1] == 1]
        bare = type("Bare", (), {"target": testbed.PATHS["a"][1], "endpoints": {}})()
        say("multipath: one shaped path without a tunnel")
        got, _ = throughput(bed, a, bare, single)
        for name, r in got.items():
            out["cases"]["one path, no tunnel, %s" % name] = {"mbps": r["mbps"]}
        tunnel = tunnels.Halvik(bed, "udp", pairs=(("a", "udp"), ("b", "udp")))
        say("multipath: halvik over udp on paths a and b")
        tunnel.up()
        try:
            before = link_bytes(bed)
            got, _ = throughput(bed, a, tunnel, a.cases)
            after = link_bytes(bed)
        finally:
            tunnel.down()
        for name, r in got.items():
            out["cases"]["halvik udp, paths a+b, %s" % name] = {
                "mbps": r["mbps"], "cpu_per_gb": r["cpu_per_gb"], "each": r["each"]}
        out["link_bytes"] = {dev: after[dev] - before[dev] for dev in after}
        return out


def main(argv):
    a = options(argv)
    a.bin = os.path.abspath(a.bin)
    why = testbed.unavailable()
    if why:
        print("bench/peers: " + why, file=sys.stderr)
        return 2
    # A thousand held connections need as many sockets on the server and on the client.
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    report = {"meta": meta(a), "peers": []}
    t0 = time.monotonic()
    try:
        tunnel_names = [n for n in a.only if n != "multipath"]
        if tunnel_names:
            with testbed.Testbed(a.bin, prefix="hpb", pin=a.cores) as bed:
                measure.iperf_server(bed)
                for name in tunnel_names:
                    if name == "wireguard-go":
                        t = tunnels.WireguardGo(bed)
                    elif name == "openvpn":
                        t = tunnels.OpenVPN(bed)
                    else:
                        t = tunnels.Halvik(bed, name)
                    try:
                        report["peers"].append(peer(bed, a, t))
                    except testbed.Failure as e:
                        say("%s failed: %s" % (name, e))
                        report["peers"].append({"peer": t.peer, "transport": t.transport,
                                                "error": str(e), "cases": {}})
                    write(a, report)
        if "multipath" in a.only:
            try:
                report["multipath"] = multipath(a)
            except testbed.Failure as e:
                say("multipath failed: %s" % e)
                report["multipath"] = {"error": str(e), "shape": SHAPE, "cases": {}}
    finally:
        report["meta"]["minutes"] = round((time.monotonic() - t0) / 60, 1)
        report["meta"]["load_at_end"] = load()
        text = write(a, report)
    print(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
