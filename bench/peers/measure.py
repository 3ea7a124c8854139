"""What one benchmark case does on a testbed: an iperf3 run with the endpoints' CPU counted
from /proc and ping beside it, idle pings, and the resident memory of a process."""

import os
import subprocess
import sys
import threading
import time

import summary

HZ = os.sysconf("SC_CLK_TCK")
IPERF_PORT = 5201


def read(path):
    with open(path) as f:
        return f.read()


def ticks(pid):
    """The CPU ticks that process pid and all its threads, living or ended, have used."""
    return summary.cpu_ticks(read("/proc/%d/stat" % pid))


def threads(pid):
    """{tid: (name, CPU ticks, context switches)} of the living threads of pid."""
    out = {}
    base = "/proc/%d/task" % pid
    for tid in os.listdir(base):
        try:
            stat = read("%s/%s/stat" % (base, tid))
            status = read("%s/%s/status" % (base, tid))
        except (FileNotFoundError, ProcessLookupError):
            continue  # ended between the listing and the read
        switches = sum(int(line.split()[1]) for line in status.splitlines()
                       if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")))
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        out[int(tid)] = (name, summary.cpu_ticks(stat), switches)
    return out


def memory(pid):
    """{"rss_kib", "threads", "fds"} of process pid from /proc/<pid>."""
    fields = dict(line.split(":", 1) for line in read("/proc/%d/status" % pid).splitlines()
                  if ":" in line)
    return {"rss_kib": int(fields["VmRSS"].split()[0]), "threads": int(fields["Threads"]),
            "fds": len(os.listdir("/proc/%d/fd" % pid))}


class Pinger:
    """ping in the client namespace at a fixed interval until stopped; rtt() summarizes it."""

    def __init__(self, bed, target, interval=0.05, count=None, delay=0):
        argv = ["ping", "-n", "-i", str(interval), "-W", "2"] + \
            (["-c", str(count)] if count else []) + [target]
        if delay:  # past the start of a transfer, into its steady state
            argv = ["sh", "-c", 'sleep %s; exec "$@"' % delay, "sh"] + argv
        self.p = subprocess.Popen(bed.ns(bed.client, argv), stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True, start_new_session=True)
        self.text = ""
        self._task = threading.Thread(target=self._read, daemon=True)
        self._task.start()

    def _read(self):
        self.text = self.p.stdout.read()

    def stop(self):
        if self.p.poll() is None:
            self.p.terminate()
        self.p.wait(10)
        self._task.join(10)
        return summary.rtt(self.text)

    def wait(self, timeout):
        try:
            self.p.wait(timeout)
        except subprocess.TimeoutExpired:
            pass
        return self.stop()


def idle_rtt(bed, target, count=40):
    """Pings across an idle tunnel: their median and p90."""
    return Pinger(bed, target, interval=0.05, count=count).wait(count * 0.05 + 10)


def iperf_server(bed):
    """iperf3's server in the server namespace on the testbed's cores; its process."""
    return bed.spawn("iperf3-server", bed.server,
                     bed.pinned(["iperf3", "-s", "--forceflush", "-p", str(IPERF_PORT)]),
                     ready=lambda t: "Server listening" in t)


def iperf_run(bed, target, streams, reverse, seconds, endpoints, ping=False, watch=()):
    """One iperf3 run from the client namespace to target on the testbed's cores.
    endpoints: {name: pid} whose CPU is counted; watch: names among them whose threads are
    sampled too. Returns {"mbps", "bytes", "seconds", "cpu_per_gb": {name: ...}, "rtt",
    "threads": {name: [...]}} or {"error": text}."""
    argv = bed.pinned(["iperf3", "-c", target, "-p", str(IPERF_PORT), "-t", str(seconds),
                       "-P", str(streams), "-J"] + (["-R"] if reverse else []))
    before = {n: ticks(pid) for n, pid in endpoints.items()}
    per_thread = {n: threads(endpoints[n]) for n in watch}
    t0 = time.monotonic()
    pinger = Pinger(bed, target, delay=1) if ping else None
    try:
        p = subprocess.run(bed.ns(bed.client, argv), stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True, timeout=seconds + 40)
        text = p.stdout
    except subprocess.TimeoutExpired as e:
        text = '{"error": "timed out after %d s"}' % e.timeout
    loaded = pinger.stop() if pinger else None
    elapsed = time.monotonic() - t0
    try:
        after = {n: ticks(pid) for n, pid in endpoints.items()}
        sampled = {n: threads(endpoints[n]) for n in watch}
        bps, nbytes, secs = summary.iperf(text)
    except (ValueError, FileNotFoundError, ProcessLookupError) as e:
        return {"error": str(e)}
    out = {"mbps": bps / 1e6, "bytes": nbytes, "seconds": secs,
           "cpu_per_gb": {n: summary.cpu_per_gb(after[n] - before[n], HZ, nbytes)
                          for n in endpoints}}
    if loaded:
        out["rtt"] = loaded
    if watch:
        out["threads"] = {n: summary.thread_shares(per_thread[n], sampled[n], HZ, elapsed)
                          for n in watch}
    return out


def say(text):
    print(text, file=sys.stderr, flush=True)
