"""UDP flows through the whole tunnel (halvik-helper with its TUN device and stack in the
client namespace, halvik-server in the server namespace) while low-priority busy loops keep the
helper's two cores busy, as a desktop's other programs keep its cores: queries that each come
from a new source port, so that each is a new UDP flow, against queries that all travel in one
flow; the same for small datagrams to an echo service on a port that the helper sends past the
tunnel (through its direct sockets, so that the server's part drops out); and the helper's threads and resident memory with the tunnel idle and with 2,000 UDP
flows under way at once (one datagram each to the echo service, answered).

    sudo python3 bench/tun_dns/run.py --bin build/release/bin [--bin other/bin ...] [--rounds 3]

Each round runs every build given, alternating, over a UDP path. Prints, per build, the medians
over the rounds of each kind's median, p90 and p99 round trip in ms and of the helper's figures,
then the rounds as JSON.
The namespaces are the end-to-end tier's testbed under the prefix "tdn", removed at the end. The
server is not pinned: what it spends on a new flow shows in both builds alike.
"""

import argparse
import contextlib
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e", "net"))
import testbed  # noqa: E402
from testbed import DNS4, WEB4  # noqa: E402

FLOWS = 2000
DIRECT_PORT = 5228  # every flow to this port leaves the helper directly
ECHO = """import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((%r, %d))
while True:
    d, a = s.recvfrom(65535)
    s.sendto(d, a)
"""
KINDS = ("fresh", "same", "direct_fresh", "direct_same")


def quantile(values, q):
    v = sorted(values)
    return v[min(len(v) - 1, int(q * len(v)))] if v else 0.0


def summary(times):
    return {"n": len(times), "median": statistics.median(times) if times else 0.0,
            "p90": quantile(times, 0.9), "p99": quantile(times, 0.99)}


@contextlib.contextmanager
def tunnel(bed):
    """A helper with the tunnel up over a UDP path, stopped at the end."""
    bed.start_helper()
    try:
        start(bed)
        yield
    finally:
        bed.ctl({"op": "stop"})
        bed.stop("helper")


def start(bed):
    answer = bed.ctl({"op": "start", "uri": bed.uri(pairs=(("a", "udp"),))})
    if "err" in answer:
        raise testbed.Failure("start: %s" % answer)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        st = bed.ctl({"op": "status"})["status"]
        if st["state"] == "on" and st.get("paths"):
            return
        time.sleep(0.25)
    raise testbed.Failure("the tunnel has not come up: %s" % st)


def client(bed, args, timeout):
    out = bed.sh(bed.client, "%s %s %s" % (sys.executable, os.path.join(HERE, "clients.py"), args),
                 timeout=timeout)
    return json.loads(out.strip().splitlines()[-1])


def queries(bed, mode, count, interval):
    return client(bed, "dns %s %d %s %s" % (DNS4, count, interval, mode),
                  count * (interval + 1) + 30)["rtt_ms"]


def direct_echoes(bed, mode, count, interval):
    return client(bed, "echo %s %d %d %s %s" % (WEB4, DIRECT_PORT, count, interval, mode),
                  count * (interval + 1) + 30)["rtt_ms"]


def helper_figures(bed):
    """Threads and resident memory (MB) of the running helper."""
    pid = next(p.pid for name, p, _ in reversed(bed.procs) if name == "helper" and p.poll() is None)
    figures = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                figures["threads"] = int(line.split()[1])
            elif line.startswith("VmRSS:"):
                figures["rss_mb"] = int(line.split()[1]) / 1024
    return figures


def many_flows(bed):
    idle = helper_figures(bed)
    answered = client(bed, "flows %s %d" % (WEB4, FLOWS), 60)["answered"]
    return {"idle": idle, "flows": helper_figures(bed), "answered": answered}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", action="append", required=True, help="a build's bin folder")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--count", type=int, default=150)
    ap.add_argument("--interval", type=float, default=0.04)
    ap.add_argument("--cores", help="the helper's two cores (default: the last two, never 0 or 1)")
    args = ap.parse_args()
    why = testbed.unavailable()
    if why:
        sys.exit("cannot run: " + why)
    cores = args.cores or ",".join(map(str, sorted(os.sched_getaffinity(0) - {0, 1})[-2:]))
    bins = [os.path.abspath(b) for b in args.bin]
    rounds = []
    with testbed.Testbed(bins[0], prefix="tdn") as bed:
        bed.spawn("direct-echo", bed.server, [sys.executable, "-c", ECHO % (WEB4, DIRECT_PORT)])
        # The server resets a client's streams past its limit (1,024 by default): room for the
        # held flows.
        bed.server_config["max_streams"] = 2 * FLOWS
        bed.config_path = bed._write_config(bed.server_config, "server.json")
        bed.stop("server")
        bed.start_server()
        bed.pin = cores
        spinners = [subprocess.Popen(["taskset", "-c", c, "nice", "-n", "19", sys.executable,
                                      "-c", "while True: pass"]) for c in cores.split(",")]
        try:
            for rnd in range(args.rounds):
                for b in bins:
                    bed.bin = b
                    r = {"bin": b, "round": rnd}
                    # A helper of its own for the held flows, so that no flow of the round trips
                    # is still under way in either count.
                    with tunnel(bed):
                        r["held"] = many_flows(bed)
                    with tunnel(bed):
                        queries(bed, "same", 20, args.interval)  # paths and resolver warm up
                        r["same"] = summary(queries(bed, "same", args.count, args.interval))
                        r["fresh"] = summary(queries(bed, "fresh", args.count, args.interval))
                        r["direct_same"] = summary(direct_echoes(bed, "same", args.count,
                                                                 args.interval))
                        r["direct_fresh"] = summary(direct_echoes(bed, "fresh", args.count,
                                                                  args.interval))
                    rounds.append(r)
                    print("round %d %s: %s" % (rnd, b, {k: r[k] for k in KINDS + ("held",)}),
                          file=sys.stderr, flush=True)
        finally:
            for s in spinners:
                s.kill()
                s.wait()
    for b in bins:
        mine = [r for r in rounds if r["bin"] == b]
        line = [b]
        for kind in KINDS:
            line.append("%s median %.3f p90 %.3f p99 %.3f ms" % (kind, *(
                statistics.median(r[kind][k] for r in mine) for k in ("median", "p90", "p99"))))
        held = [r["held"] for r in mine]
        line.append("threads idle %d, with %d flows %d; resident idle %.1f MB, with the flows %.1f "
                    "MB; answered %d" % (
                        statistics.median(h["idle"]["threads"] for h in held), FLOWS,
                        statistics.median(h["flows"]["threads"] for h in held),
                        statistics.median(h["idle"]["rss_mb"] for h in held),
                        statistics.median(h["flows"]["rss_mb"] for h in held),
                        statistics.median(h["answered"] for h in held)))
        print("; ".join(line))
    print(json.dumps(rounds))


if __name__ == "__main__":
    main()
