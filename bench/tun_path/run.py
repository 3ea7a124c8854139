"""iperf3 through the whole tunnel (halvik-helper with its TUN device and stack in the client
namespace, halvik-server in the server namespace), every endpoint pinned to the same two cores.

    sudo python3 bench/tun_path/run.py --bin build/release/bin [--bin other/bin ...]

Each round runs every build given, alternating, over each transport and in both directions:
throughput, CPU-seconds per GB of the helper and of the server, the round trip of pings across
the tunnel while the stream runs, and the helper's busiest threads. The namespaces are the
end-to-end tier's testbed under the prefix "tsp", removed at the end.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e", "net"))
import testbed  # noqa: E402
from testbed import WEB4, WEB6  # noqa: E402

CLK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User and system time of every thread of pid, in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK


def thread_seconds(pid):
    """Thread id -> (name, CPU seconds)."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                text = f.read()
        except OSError:
            continue
        name = text[text.index("(") + 1:text.rindex(")")]
        fields = text.rsplit(")", 1)[1].split()
        out[tid] = (name, (int(fields[11]) + int(fields[12])) / CLK)
    return out


def busiest(before, after, seconds):
    """Share of a core per thread name between two thread_seconds, for threads alive at the
    end (one that started in between counts from zero); the six busiest."""
    by_name = {}
    for tid, (name, cpu) in after.items():
        by_name[name] = by_name.get(name, 0) + cpu - before.get(tid, (name, 0))[1]
    top = sorted(by_name.items(), key=lambda kv: -kv[1])[:6]
    return {name: round(cpu / seconds, 3) for name, cpu in top}


def switches(pid):
    """Voluntary context switches of every thread of pid (live threads only)."""
    n = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches"):
                        n += int(line.split()[1])
        except OSError:
            pass
    return n


def rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS"):
                return int(line.split()[1]) / 1024
    return 0


def pin(pid, cores):
    subprocess.run(["taskset", "-a", "-p", "-c", cores, str(pid)], check=True,
                   stdout=subprocess.DEVNULL)


def pid_of(bed, label):
    for name, p, _ in reversed(bed.procs):
        if name == label and p.poll() is None:
            return p.pid
    raise KeyError(label)


def one(bed, transport, reverse, seconds, cores, perf=None, target=WEB4):
    """One iperf3 run through an up tunnel; its figures. perf: a file for a profile of the
    helper during the run."""
    helper, server = pid_of(bed, "helper"), pid_of(bed, "server")
    prof = None
    if perf:
        prof = subprocess.Popen(["perf", "record", "-g", "-o", perf, "-p", str(helper), "--",
                                 "sleep", str(seconds)], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
    ping = subprocess.Popen(bed.ns(bed.client, ["ping", "-i", "0.2", "-w", str(seconds), WEB4]),
                            stdout=subprocess.PIPE, text=True)
    h0, s0 = cpu_seconds(helper), cpu_seconds(server)
    w0 = switches(helper)
    argv = ["taskset", "-c", cores, "iperf3", "-c", target, "-t", str(seconds), "-J"]
    if reverse:
        argv.append("-R")
    run = subprocess.Popen(bed.ns(bed.client, argv), stdout=subprocess.PIPE, text=True)
    # The threads are looked at while the stream runs: a connection's relays end with it.
    time.sleep(1)
    t0 = thread_seconds(helper)
    time.sleep(seconds - 2)
    t1 = thread_seconds(helper)
    out = run.communicate(timeout=seconds + 30)[0]
    if run.returncode != 0:
        raise testbed.Failure("iperf3: exit %d" % run.returncode)
    h1, s1 = cpu_seconds(helper), cpu_seconds(server)
    w1 = switches(helper)
    if prof:
        prof.wait()
    rtts = [float(line.split("time=")[1].split()[0]) for line in ping.communicate()[0].splitlines()
            if "time=" in line]
    res = json.loads(out)
    nbytes = res["end"]["sum_received"]["bytes"]
    gb = nbytes / 1e9
    return {
        "transport": transport, "dir": "down" if reverse else "up",
        "mbit": res["end"]["sum_received"]["bits_per_second"] / 1e6,
        "helper_cpu_s_per_gb": (h1 - h0) / gb if gb else None,
        "server_cpu_s_per_gb": (s1 - s0) / gb if gb else None,
        "rtt_ms": statistics.median(rtts) if rtts else None,
        "helper_switches_per_mb": (w1 - w0) / (nbytes / 1e6) if nbytes else None,
        "threads": busiest(t0, t1, seconds - 2),
    }


def tunnel(bed, transport, cores):
    bed.start_helper()
    pin(pid_of(bed, "helper"), cores)
    answer = bed.ctl({"op": "start", "uri": bed.uri(pairs=(("a", transport),))})
    if "err" in answer:
        raise testbed.Failure("start: %s" % answer)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        st = bed.ctl({"op": "status"})["status"]
        if st["state"] == "on" and st.get("paths"):
            time.sleep(1)
            print("%-24s %-4s helper resident %.1f MB idle with the tunnel up" % (
                bed.bin[-24:], transport, rss_mb(pid_of(bed, "helper"))), flush=True)
            return
        time.sleep(0.25)
    raise testbed.Failure("tunnel over %s did not come up" % transport)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", action="append", required=True, help="a build's bin folder")
    ap.add_argument("--transports", default="udp,tcp")
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--seconds", type=int, default=8, help="of each stream, at least 3")
    ap.add_argument("--cores", default="2,3")
    ap.add_argument("--json", help="write every run here")
    ap.add_argument("--perf", help="a folder for a perf profile of the helper in each run")
    ap.add_argument("--ipv6", action="store_true", help="the stream to the server's IPv6 address")
    args = ap.parse_args()
    bins = [os.path.abspath(b) for b in args.bin]
    results = []
    with testbed.Testbed(bins[0], prefix="tsp") as bed:
        pin(pid_of(bed, "server"), args.cores)
        target = WEB6 if args.ipv6 else WEB4
        bed.spawn("iperf", bed.server, ["taskset", "-c", args.cores, "iperf3", "-s", "-B", target,
                                        "--forceflush"],
                  ready=lambda t: "listening" in t)
        for rnd in range(args.rounds):
            for b in bins:
                bed.bin = b
                for transport in args.transports.split(","):
                    tunnel(bed, transport, args.cores)
                    for reverse in (False, True):
                        perf = None
                        if args.perf:
                            os.makedirs(args.perf, exist_ok=True)
                            perf = os.path.join(args.perf, "%d-%d-%s-%s.data" % (
                                rnd, bins.index(b), transport, "down" if reverse else "up"))
                        r = one(bed, transport, reverse, args.seconds, args.cores, perf, target)
                        r["bin"], r["round"] = b, rnd
                        results.append(r)
                        print("%-24s %-4s %-4s %6.0f Mbit/s  helper %5.2f  server %5.2f CPU-s/GB"
                              "  rtt %.2f ms  %5.0f switches/MB  %s" % (
                                  b[-24:], transport, r["dir"], r["mbit"],
                                  r["helper_cpu_s_per_gb"], r["server_cpu_s_per_gb"],
                                  r["rtt_ms"] or -1, r["helper_switches_per_mb"], r["threads"]),
                              flush=True)
                    bed.ctl({"op": "stop"})
                    bed.stop("helper")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
