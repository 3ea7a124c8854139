"""The arithmetic and the report of the peers benchmark: parsing what iperf3, ping and /proc
print, medians over runs, CPU-seconds per GB, and the Markdown tables. No I/O beyond the
text handed in, so that it is tested on its own."""

import json
import math

GB = 1e9
# The throughput cases of every peer: (name, parallel streams, reverse).
CASES = (("1-up", 1, False), ("1-down", 1, True), ("4-up", 4, False), ("4-down", 4, True))


def median(values):
    """The median of the numbers that are not None; None when there are none."""
    xs = sorted(v for v in values if v is not None)
    if not xs:
        return None
    mid = len(xs) // 2
    return xs[mid] if len(xs) % 2 else (xs[mid - 1] + xs[mid]) / 2


def percentile(values, p):
    """The p-th percentile (0..100) with linear interpolation between ranks; None when empty."""
    xs = sorted(values)
    if not xs:
        return None
    rank = (len(xs) - 1) * p / 100
    lo, hi = math.floor(rank), math.ceil(rank)
    return xs[lo] + (xs[hi] - xs[lo]) * (rank - lo)


def ping_times(text):
    """The round-trip times (ms) of the replies in ping's output."""
    out = []
    for line in text.splitlines():
        at = line.find(" time=")
        if at < 0 or "bytes from" not in line:
            continue
        out.append(float(line[at + 6:].split()[0]))
    return out


def rtt(text):
    """{"median", "p90", "count"} of ping's replies, in ms; None when none came back."""
    times = ping_times(text)
    if not times:
        return None
    return {"median": median(times), "p90": percentile(times, 90), "count": len(times)}


def iperf(text):
    """(bits per second, bytes, seconds) that iperf3 -J reports as received; raises ValueError
    with iperf3's own error when the run failed."""
    try:
        doc = json.loads(text)
    except json.JSONDecodeError as e:
        raise ValueError("iperf3 printed no JSON: %s" % e) from None
    if doc.get("error"):
        raise ValueError("iperf3: %s" % doc["error"])
    got = doc.get("end", {}).get("sum_received")
    if not got or not got.get("seconds"):
        raise ValueError("iperf3 reported nothing received")
    return got["bits_per_second"], int(got["bytes"]), got["seconds"]


def perf_shares(text):
    """[[key, percent], ...] from perf report --stdio of one sort order, largest first; the key
    is the line's columns after the percentage, joined by one space, without the privilege
    marks ([k], [.]) and the empty IPC columns."""
    out = []
    for line in text.splitlines():
        fields = line.split()
        if len(fields) < 2 or not fields[0].endswith("%") or line.lstrip().startswith("#"):
            continue
        try:
            pct = float(fields[0][:-1])
        except ValueError:
            continue
        out.append([" ".join(f for f in fields[1:] if f not in ("-", "[k]", "[.]")), pct])
    return sorted(out, key=lambda r: -r[1])


def cpu_ticks(stat):
    """utime + stime, in clock ticks, from the text of /proc/<pid>/stat or .../task/<tid>/stat."""
    # The command name in parentheses may hold spaces and parentheses; the fields follow the last.
    fields = stat.rpartition(")")[2].split()
    return int(fields[11]) + int(fields[12])


def cpu_per_gb(ticks, hz, nbytes):
    """CPU-seconds per GB (10^9 bytes) moved; None when nothing moved."""
    if nbytes <= 0:
        return None
    return ticks / hz / (nbytes / GB)


def thread_shares(before, after, hz, seconds):
    """Per thread, the share of one core it used and its context switches per second between
    two samples {tid: (name, ticks, switches)}, busiest first. A thread born in between counts
    from zero."""
    rows = []
    for tid, (name, ticks, switches) in after.items():
        _, t0, s0 = before.get(tid, (name, 0, 0))
        rows.append({"tid": tid, "name": name, "core": (ticks - t0) / hz / seconds,
                     "switches_per_s": (switches - s0) / seconds})
    return sorted(rows, key=lambda r: (-r["core"], r["tid"]))


def summarize(runs, key):
    """The median over runs of run[key] (a number or None), skipping failed runs."""
    return median(r.get(key) for r in runs if "error" not in r)


def summarize_case(runs):
    """The medians of one throughput case over its runs: Mbit/s, CPU-s/GB per endpoint, and the
    loaded RTT's median and p90 where ping ran."""
    ok = [r for r in runs if "error" not in r]
    out = {"runs": len(runs), "failed": len(runs) - len(ok), "mbps": summarize(ok, "mbps")}
    names = sorted({n for r in ok for n in r.get("cpu_per_gb", {})})
    out["cpu_per_gb"] = {n: median(r["cpu_per_gb"].get(n) for r in ok) for n in names}
    loaded = [r["rtt"] for r in ok if r.get("rtt")]
    if loaded:
        out["rtt"] = {"median": median(x["median"] for x in loaded),
                      "p90": median(x["p90"] for x in loaded)}
    return out


def summarize_rtt(samples):
    """The medians of per-run RTT summaries; None when no run had replies."""
    got = [s for s in samples if s]
    if not got:
        return None
    return {"median": median(s["median"] for s in got), "p90": median(s["p90"] for s in got)}


# -- the Markdown report ---------------------------------------------------------------------

def fmt(value, digits=0):
    return "—" if value is None else "%.*f" % (digits, value)


def fmt_rtt(r):
    return "—" if not r else "%s / %s" % (fmt(r["median"], 2), fmt(r["p90"], 2))


def table(header, rows):
    """A Markdown table; the first column left-aligned, the others right-aligned."""
    lines = ["| " + " | ".join(header) + " |",
             "|" + "|".join([" --- "] + [" ---: "] * (len(header) - 1)) + "|"]
    lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(lines)


def label(peer):
    return (peer["peer"] + (" " + peer["transport"] if peer.get("transport") else "") +
            (" (%s)" % peer["build"] if peer.get("build") else ""))


def ratio(mine, theirs):
    """Ours over theirs for one case: the median of the per-round ratios when both ran the same
    rounds (each round measures every peer in turn, so a pair shares the machine's load), else
    the ratio of the medians; None without figures."""
    a, b = mine.get("each") or [], theirs.get("each") or []
    if a and len(a) == len(b):
        return median(x["mbps"] / y["mbps"] for x, y in zip(a, b)
                      if x.get("mbps") and y.get("mbps"))
    if mine.get("mbps") and theirs.get("mbps"):
        return mine["mbps"] / theirs["mbps"]
    return None


def ratios(peers, case):
    """For each of our transports, ratio() in case over each other peer."""
    ours = [p for p in peers if p["peer"] == "halvik"]
    others = [p for p in peers if p["peer"] != "halvik"]
    rows = []
    for p in ours:
        row = [label(p)]
        for o in others:
            r = ratio(p["cases"].get(case, {}), o["cases"].get(case, {}))
            row.append(fmt(r, 2) + "×" if r else "—")
        rows.append(row)
    return [label(o) for o in others], rows


def render(report):
    """The Markdown text of a report as bench.py writes it to JSON."""
    meta, peers = report["meta"], report["peers"]
    out = ["# Whole-tunnel benchmark", "",
           "%s, commit %s, endpoints pinned to cores %s, %d s per iperf3 run, median of %d runs; "
           "machine load %s at the start, %s at the end." %
           (meta["date"], meta["commit"], meta["cores"], meta["seconds"], meta["runs"],
            meta.get("load", "?"), meta.get("load_at_end", "?")), ""]
    names = [c[0] for c in CASES]
    if peers:
        out += peer_tables(peers, names)
    out += memory_table(peers) + multipath_table(report.get("multipath")) + thread_lines(peers)
    out += profile_lines(peers)
    return "\n".join(out)


def memory_table(peers):
    mem = [p for p in peers if p.get("memory")]
    if not mem:
        return []
    rows = []
    for p in mem:
        m = p["memory"]
        held = m.get("held") or {}
        if "rss_kib" not in held:
            held = {}
        rows.append([label(p), fmt(m["idle"]["rss_kib"] / 1024, 1), m["idle"]["threads"],
                     fmt(held["rss_kib"] / 1024, 1) if held else "—", held.get("threads", "—"),
                     "%d / %d" % (held["answered"], held["wanted"]) if held else "—",
                     fmt(per_connection_kib(m), 1)])
    return ["## The helper's memory", "",
            table(["tunnel", "idle RSS (MB)", "idle threads", "held RSS (MB)", "held threads",
                   "answered", "KiB per connection"], rows), ""]


def multipath_table(mp):
    if not mp:
        return []
    out = ["## Two paths, each shaped to %s" % mp["shape"], "",
           table(["case", "Mbit/s"], [[k, fmt(v.get("mbps"))] for k, v in mp["cases"].items()]),
           ""]
    if mp.get("error"):
        out += ["Failed: " + mp["error"].splitlines()[0], ""]
    if mp.get("link_bytes"):
        out += ["Sent on each link during the tunnel's runs (MB): " +
                ", ".join("%s %s" % (d, fmt(n / 1e6)) for d, n in sorted(mp["link_bytes"].items())),
                ""]
    return out


def profile_lines(peers):
    profiled = [p for p in peers if p.get("profile")]
    if not profiled:
        return []
    out = ["## Where the time goes (perf, one more single stream up)", ""]
    for p in profiled:
        for end, prof in p["profile"].items():
            for key, n in (("threads", 6), ("objects", 6), ("functions", 10)):
                top = ", ".join("%s %.1f%%" % (name, pct) for name, pct in prof.get(key, [])[:n])
                out.append("- %s, %s, by %s: %s" % (label(p), end, key[:-1], top or "—"))
    return out + [""]


def thread_lines(peers):
    threads = [p for p in peers if p.get("threads")]
    if not threads:
        return []
    out = ["## Busiest threads, single stream (share of a core, switches/s)", ""]
    for p in threads:
        for case, ends in p["threads"].items():
            for end, rows in ends.items():
                top = ", ".join("%s %d%% %d/s" % (r["name"], round(100 * r["core"]),
                                                  r["switches_per_s"]) for r in rows[:6])
                out.append("- %s %s, %s: %s" % (label(p), case, end, top))
    return out + [""]


def peer_tables(peers, names):
    """Throughput, ratios, RTT and CPU of every peer."""
    out = ["## Throughput through the tunnel (Mbit/s)", "",
            table(["peer"] + ["%d stream%s %s" % (n, "s" if n > 1 else "", "down" if rev else "up")
                              for _, n, rev in CASES],
                  [[label(p)] + [fmt(p["cases"].get(c, {}).get("mbps")) for c in names]
                   for p in peers]), ""]
    for case in ("1-up", "1-down"):
        head, rows = ratios(peers, case)
        if head and rows:
            out += ["Single stream %s, ours over the others (median of the rounds' ratios):" %
                    case[2:], "",
                    table(["ours"] + head, rows), ""]
    out += ["## Round-trip time across the tunnel (ms, median / p90)", "",
            table(["peer", "idle", "loaded, 1 stream up", "loaded, 1 stream down"],
                  [[label(p), fmt_rtt(p.get("idle_rtt")),
                    fmt_rtt(p["cases"].get("1-up", {}).get("rtt")),
                    fmt_rtt(p["cases"].get("1-down", {}).get("rtt"))] for p in peers]), ""]
    out += ["## CPU-seconds per GB, client / server endpoint", "",
            table(["peer"] + names,
                  [[label(p)] + [cpu_pair(p, c) for c in names] for p in peers]), ""]
    return out


def cpu_pair(peer, case):
    cpu = peer["cases"].get(case, {}).get("cpu_per_gb", {})
    ends = peer.get("endpoints", ())
    if not ends or not all(e in cpu for e in ends):
        return "—"
    return " / ".join(fmt(cpu[e], 1) for e in ends)


def per_connection_kib(memory):
    """The helper's resident growth per held connection, in KiB; None without a held sample."""
    held = memory.get("held")
    if not held or not held.get("open"):
        return None
    return (held["rss_kib"] - memory["idle"]["rss_kib"]) / held["open"]
