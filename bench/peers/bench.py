"""The whole-tunnel benchmark: ours over UDP, TCP and REALITY, wireguard-go and OpenVPN between
the end-to-end tier's two namespaces, every endpoint on the same cores; then our session over two
shaped paths. bench/peers/run builds the programs and runs this as root:

    bench.py BIN_DIR [--quick] [--cores LIST] [--seconds S] [--runs N] [--only NAME,...]
                     [--out DIR] [--profile] [--also LABEL=BIN_DIR ...]

NAME is one of udp, tcp, reality, wireguard-go, openvpn, multipath. --also measures our
programs from another build in the same rounds (before and after a change, under the same
load). It writes DIR/peers.json and DIR/peers.md and prints the Markdown table; progress goes
to standard error.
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
    ap.add_argument("--connections", default="1000,10000",
                    help="counts of held TCP connections, comma-separated (0: none)")
    ap.add_argument("--out", default=os.path.join(HERE, "results"))
    ap.add_argument("--label", help="BIN_DIR's name in the report beside --also builds")
    ap.add_argument("--profile", action="store_true",
                    help="perf record our endpoints during one more UDP single stream up")
    ap.add_argument("--also", action="append", default=[], metavar="LABEL=BIN_DIR",
                    help="our programs from another build, measured beside BIN_DIR's")
    a = ap.parse_args(argv)
    a.runs = a.runs or (1 if a.quick else 3)
    a.connections = [int(n) for n in a.connections.split(",") if int(n) > 0]
    a.only = [n for n in a.only.split(",") if n]
    unknown = set(a.only) - set(NAMES)
    if unknown:
        ap.error("unknown case %s; choose from %s" % (", ".join(sorted(unknown)), ", ".join(NAMES)))
    a.cases = [c for c in summary.CASES if not a.quick or c[1] == 1]
    a.builds = [("", os.path.abspath(a.bin))]
    for also in a.also:
        name, sep, path = also.partition("=")
        if not sep or not name or not os.path.isfile(os.path.join(path, "halvik-helper")):
            ap.error("--also wants LABEL=BIN_DIR with halvik-helper in BIN_DIR, not %r" % also)
        a.builds.append((name, os.path.abspath(path)))
    if len(a.builds) > 1:
        a.builds[0] = (a.label or "this build", a.builds[0][1])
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

def case_round(bed, a, tunnel, cases, runs, watch=(), threads=None):
    """One iperf3 run of every case in cases through tunnel, each appended to runs[case];
    with watch, the busiest threads of those endpoints in single streams go to threads."""
    for name, streams, reverse in cases:
        r = measure.iperf_run(bed, tunnel.target, streams, reverse, a.seconds, tunnel.endpoints,
                              ping=streams == 1, watch=watch if streams == 1 else ())
        if "threads" in r:
            threads[name] = {n: rows[:8] for n, rows in r.pop("threads").items()}
        runs.setdefault(name, []).append(r)
        say("  %s run %d: %s" % (name, len(runs[name]),
                                 r.get("error") or "%.0f Mbit/s" % r["mbps"]))
        if "error" in r:  # the server may still be held by the failed test
            bed.stop("iperf3-server")
            measure.iperf_server(bed)


def case_summaries(runs):
    return {name: dict(summary.summarize_case(each), each=each) for name, each in runs.items()}


def held(bed, a, tunnel, n):
    """The helper's memory and threads with n TCP connections through the tunnel held open, each
    having answered once. When some did not, both endpoints' logs are kept in the results
    folder."""
    helper = tunnel.endpoints["helper"]
    py = [sys.executable, os.path.join(ROOT, "tests", "e2e", "net", "many_conns.py")]
    bed.spawn("held-server", bed.server, py + ["echo", tunnel.target, str(HELD_PORT)],
              ready=lambda t: "ready" in t)
    p = subprocess.Popen(bed.ns(bed.client, py + ["client", tunnel.target, str(HELD_PORT), str(n)]),
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True, start_new_session=True)
    bed.procs.append(("held-client", p, os.devnull))
    try:
        ready, _, _ = select.select([p.stdout], [], [], 300)
        line = p.stdout.readline() if ready else ""
        if not line:
            why = "timed out" if p.poll() is None else p.stderr.read(2000)
            return {"error": "no answer from the connections' client: " + why}
        got = json.loads(line)
        got.update(measure.memory(helper))
        got["server"] = measure.memory(tunnel.endpoints["server"])
        if got["answered"] < got["wanted"]:
            got["logs"] = keep_logs(bed, a, "held-%s" % tunnel.transport, ("helper", "server"))
        return got
    finally:
        p.stdin.close()
        try:
            p.wait(60)
        except subprocess.TimeoutExpired:
            pass
        bed.stop("held-client")
        bed.stop("held-server")


def keep_logs(bed, a, stem, labels):
    """Copies the logs of labels into the results folder; their paths."""
    paths = []
    for label in labels:
        path = os.path.join(a.out, "%s-%s.log" % (stem, label))
        with open(path, "w") as f:
            f.write(bed.log(label))
        paths.append(path)
    return paths


def profile(bed, a, tunnel):
    """perf's flat profile of our two endpoints during one more single stream up: {endpoint:
    {"threads", "objects", "functions": [[name, percent], ...], "text": path of the report}}."""
    out, recs = {}, {}
    stem = "perf-" + tunnel.transport + ("-" + tunnel.build if tunnel.build else "")
    for end, pid in tunnel.endpoints.items():
        data = os.path.join(a.out, "%s-%s.data" % (stem, end))
        recs[end] = (data, subprocess.Popen(
            ["perf", "record", "-q", "-F", "999", "-p", str(pid), "-o", data, "--",
             "sleep", str(a.seconds)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    measure.iperf_run(bed, tunnel.target, 1, False, a.seconds, tunnel.endpoints)
    for end, (data, p) in recs.items():
        p.wait(a.seconds + 30)
        path = os.path.join(a.out, "%s-%s.txt" % (stem, end))
        got = {"text": path}
        with open(path, "w") as f:
            for key, sort in (("threads", "comm"), ("objects", "dso"), ("functions", "dso,symbol")):
                text = subprocess.run(
                    ["perf", "report", "-i", data, "--stdio", "--no-children", "--percent-limit",
                     "0.5", "--sort", sort, "--column-widths", "8,24,100"],
                    capture_output=True, text=True).stdout
                f.write(text)
                got[key] = summary.perf_shares(text)
        out[end] = got
    return out


def make(bed, name, build=("", None)):
    if name == "wireguard-go":
        return tunnels.WireguardGo(bed)
    if name == "openvpn":
        return tunnels.OpenVPN(bed)
    return tunnels.Halvik(bed, name, build=build)


def runs_of(a, names):
    """(name, build) of every tunnel that a round measures: ours once per build."""
    out = []
    for name in names:
        builds = a.builds if name in tunnels.TRANSPORTS else a.builds[:1]
        out += [(name, b) for b in builds]
    return out


def peer_round(bed, a, tunnel, rec, first, last):
    """One round of a tunnel's measurements into rec: it comes up, is measured and goes down,
    so that every peer's runs spread over the same stretch of the machine's load. The first
    round also takes our helper's memory and the busiest threads, the last its profile."""
    say("%s: up" % summary.label(rec))
    tunnel.up()
    try:
        rec["endpoints"] = list(tunnel.endpoints)
        if getattr(tunnel, "cipher", None):
            rec["cipher"] = tunnel.cipher
        time.sleep(1)
        ours = isinstance(tunnel, tunnels.Halvik)
        if first and ours and a.connections and (not a.quick or tunnel.transport == "udp"):
            time.sleep(1)
            rec["memory"] = {"idle": measure.memory(tunnel.endpoints["helper"])}
            say("  memory idle: %s" % rec["memory"]["idle"])
            # The first count is the table's "held"; each further one is also kept, by count.
            for n in a.connections:
                got = held(bed, a, tunnel, n)
                rec["memory"].setdefault("held", got)
                rec["memory"].setdefault("held_at", {})[str(n)] = got
                say("  memory held (%d): %s" % (n, got))
                time.sleep(2)
        rec["idle"].append(measure.idle_rtt(bed, tunnel.target))
        say("  idle rtt: %s" % rec["idle"][-1])
        threads = {}
        case_round(bed, a, tunnel, a.cases, rec["runs"],
                   watch=tuple(tunnel.endpoints) if first and ours else (), threads=threads)
        if threads:
            rec["threads"] = threads
        if last and a.profile and ours and tunnel.transport == "udp":
            rec["profile"] = profile(bed, a, tunnel)
    finally:
        tunnel.down()


def peers(a, names, report):
    """Every round of every tunnel in names on one testbed; report["peers"] as they go."""
    with testbed.Testbed(a.bin, prefix="hpb", pin=a.cores) as bed:
        if a.connections and max(a.connections) + 1024 > bed.server_config.get("max_streams", 0):
            # Every held connection is a stream of the one session.
            bed.server_config["max_streams"] = max(a.connections) + 1024
            bed.config_path = bed._write_config(bed.server_config, "server.json")
            bed.stop("server")
            bed.start_server()
        measure.iperf_server(bed)
        todo = runs_of(a, names)
        recs = []
        for name, build in todo:
            t = make(bed, name, build)
            recs.append({"peer": t.peer, "transport": t.transport, "idle": [], "runs": {}})
            if build[0] and isinstance(t, tunnels.Halvik):
                recs[-1]["build"] = build[0]
        for rnd in range(a.runs):
            for (name, build), rec in zip(todo, recs):
                if rec.get("error"):
                    continue
                try:
                    peer_round(bed, a, make(bed, name, build), rec, rnd == 0,
                               rnd == a.runs - 1)
                except testbed.Failure as e:
                    say("%s failed: %s" % (name, e))
                    rec["error"] = str(e)
                report["peers"] = [finished(r) for r in recs]
                write(a, report)


def finished(rec):
    """A tunnel's record as reported: medians beside the runs they came from."""
    out = {k: v for k, v in rec.items() if k not in ("idle", "runs")}
    out["idle_rtt"] = summary.summarize_rtt(rec["idle"])
    out["idle_each"] = rec["idle"]
    out["cases"] = case_summaries(rec["runs"])
    return out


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
        runs = {}
        for _ in range(a.runs):
            case_round(bed, a, bare, single, runs)
        for name, r in case_summaries(runs).items():
            out["cases"]["one path, no tunnel, %s" % name] = {"mbps": r["mbps"]}
        for build in a.builds:
            tunnel = tunnels.Halvik(bed, "udp", pairs=(("a", "udp"), ("b", "udp")), build=build)
            who = "halvik udp" + (" (%s)" % build[0] if build[0] else "")
            say("multipath: %s on paths a and b" % who)
            tunnel.up()
            runs = {}
            try:
                before = link_bytes(bed)
                for _ in range(a.runs):
                    case_round(bed, a, tunnel, a.cases, runs)
                after = link_bytes(bed)
            finally:
                tunnel.down()
            for name, r in case_summaries(runs).items():
                out["cases"]["%s, paths a+b, %s" % (who, name)] = {
                    "mbps": r["mbps"], "cpu_per_gb": r["cpu_per_gb"], "each": r["each"]}
            if build == a.builds[0]:
                out["link_bytes"] = {dev: after[dev] - before[dev] for dev in after}
        return out


def main(argv):
    a = options(argv)
    a.bin = os.path.abspath(a.bin)
    why = testbed.unavailable()
    if why:
        print("bench/peers: " + why, file=sys.stderr)
        return 2
    # Held connections need as many sockets on the server and on the client.
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    os.makedirs(a.out, exist_ok=True)
    report = {"meta": meta(a), "peers": []}
    t0 = time.monotonic()
    try:
        names = [n for n in a.only if n != "multipath"]
        if names:
            peers(a, names, report)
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
