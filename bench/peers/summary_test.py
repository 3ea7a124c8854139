"""The peers benchmark's arithmetic and report, on small fixtures of what iperf3, ping and /proc
print."""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import summary  # noqa: E402

PING = """PING 203.0.113.80 (203.0.113.80) 56(84) bytes of data.
64 bytes from 203.0.113.80: icmp_seq=1 ttl=64 time=0.512 ms
From 10.231.1.1 icmp_seq=2 Destination Host Unreachable
64 bytes from 203.0.113.80: icmp_seq=3 ttl=64 time=12.0 ms
64 bytes from 203.0.113.80: icmp_seq=3 ttl=64 time=12.5 ms (DUP!)
64 bytes from 203.0.113.80: icmp_seq=4 ttl=64 time=1.25 ms

--- 203.0.113.80 ping statistics ---
4 packets transmitted, 3 received, +1 duplicates, 25% packet loss, time 3004ms
rtt min/avg/max/mdev = 0.512/6.565/12.500/5.800 ms
"""

# The part of iperf3 -J's output that the benchmark reads.
IPERF = {"start": {}, "intervals": [],
         "end": {"sum_sent": {"bytes": 600000000, "seconds": 8.0, "bits_per_second": 6e8},
                 "sum_received": {"bytes": 590000000, "seconds": 8.01,
                                  "bits_per_second": 589262000.0}}}


# perf report --stdio, sorted by thread name and by object and symbol.
PERF = """# To display the perf.data header info, please use --header/--header-only options.
#
# Samples: 3K of event 'cpu-clock:ppp'
# Event count (approx.): 3188188185
#
# Overhead  Command
# ........  ........................
#
    15.13%  halvik-recv
    42.64%  halvik-send
    42.17%  halvik-helper


#
# Overhead  Shared Object             Symbol                          IPC   [IPC Coverage]
# ........  ........................  ..............................  ....................
#
     5.87%  [kernel.kallsyms]         [k] _raw_spin_unlock_irqrestore -      -
     2.89%  libc.so.6                 [.] __memmove_avx_unaligned_erms -      -
     0.66%  halvik-helper             [.] halvik::session::Session::onAck -      -
#
# (Tip: Add -I to perf record to sample register values, which will be visible in perf report sample context.)
#
"""


def stat(comm, utime, stime):
    """A /proc/<pid>/stat line with the given command name and CPU ticks."""
    rest = ["S", "1", "1", "1", "0", "-1", "4194560", "100", "0", "0", "0", str(utime), str(stime),
            "0", "0", "20", "0", "4", "0", "12345"]
    return "4321 (%s) %s\n" % (comm, " ".join(rest))


class Arithmetic(unittest.TestCase):
    def test_median_and_percentile(self):
        cases = [  # values, median, p90
            ([], None, None),
            ([5.0], 5.0, 5.0),
            ([3.0, 1.0, 2.0], 2.0, 2.8),
            ([4.0, 1.0, 3.0, 2.0], 2.5, 3.7),
            ([1.0] * 9 + [100.0], 1.0, 10.9),
        ]
        for values, med, p90 in cases:
            with self.subTest(values=values):
                self.assertEqual(summary.median(values), med)
                got = summary.percentile(values, 90)
                if p90 is None:
                    self.assertIsNone(got)
                else:
                    self.assertAlmostEqual(got, p90)
        # A failed run's missing figure does not count as a value.
        self.assertEqual(summary.median([None, 7.0, None, 9.0]), 8.0)
        self.assertIsNone(summary.median([None, None]))

    def test_cpu_per_gb(self):
        cases = [  # ticks, hz, bytes, CPU-s/GB
            (250, 100, 500_000_000, 5.0),
            (0, 100, 10**9, 0.0),
            (1000, 250, 2 * 10**9, 2.0),
            (50, 100, 0, None),
        ]
        for ticks, hz, nbytes, want in cases:
            with self.subTest(ticks=ticks, hz=hz, nbytes=nbytes):
                got = summary.cpu_per_gb(ticks, hz, nbytes)
                if want is None:
                    self.assertIsNone(got)
                else:
                    self.assertAlmostEqual(got, want)

    def test_cpu_ticks_reads_past_any_command_name(self):
        for comm in ("halvik-helper", "a b", "x) S 9 9 (y", ")"):
            with self.subTest(comm=comm):
                self.assertEqual(summary.cpu_ticks(stat(comm, 1234, 56)), 1290)

    def test_thread_shares(self):
        before = {10: ("send", 100, 1000), 11: ("recv", 50, 10), 12: ("gone", 7, 7)}
        after = {10: ("send", 150, 3000), 11: ("recv", 60, 30), 13: ("new", 30, 500)}
        rows = summary.thread_shares(before, after, 100, 2.0)
        self.assertEqual([(r["tid"], r["name"]) for r in rows],
                         [(10, "send"), (13, "new"), (11, "recv")])
        self.assertEqual([round(r["core"], 3) for r in rows], [0.25, 0.15, 0.05])
        self.assertEqual([r["switches_per_s"] for r in rows], [1000, 250, 10])


class Parsers(unittest.TestCase):
    def test_ping(self):
        self.assertEqual(summary.ping_times(PING), [0.512, 12.0, 12.5, 1.25])
        got = summary.rtt(PING)
        self.assertEqual((got["median"], got["count"]), (6.625, 4))
        self.assertAlmostEqual(got["p90"], 12.35)
        for text in ("", "ping: connect: Network is unreachable\n",
                     PING.split("\n", 1)[0] + "\nFrom 10.231.1.1 icmp_seq=1 Destination Host "
                     "Unreachable\n"):
            with self.subTest(text=text[:30]):
                self.assertIsNone(summary.rtt(text))

    def test_perf(self):
        by_thread, by_symbol = PERF.split("\n\n\n")
        self.assertEqual(summary.perf_shares(by_thread),
                         [["halvik-send", 42.64], ["halvik-helper", 42.17], ["halvik-recv", 15.13]])
        self.assertEqual(summary.perf_shares(by_symbol),
                         [["[kernel.kallsyms] _raw_spin_unlock_irqrestore", 5.87],
                          ["libc.so.6 __memmove_avx_unaligned_erms", 2.89],
                          ["halvik-helper halvik::session::Session::onAck", 0.66]])
        self.assertEqual(summary.perf_shares(""), [])

    def test_iperf(self):
        self.assertEqual(summary.iperf(json.dumps(IPERF)), (589262000.0, 590000000, 8.01))
        bad = [
            ("", "no JSON"),
            ("iperf3: error - unable to connect to server\n", "no JSON"),
            (json.dumps({"start": {}, "intervals": [], "end": {},
                         "error": "unable to connect to server: Connection refused"}),
             "iperf3: unable to connect to server: Connection refused"),
            (json.dumps({"end": {}}), "nothing received"),
            (json.dumps({"end": {"sum_received": {"bytes": 0, "seconds": 0,
                                                  "bits_per_second": 0}}}), "nothing received"),
        ]
        for text, why in bad:
            with self.subTest(text=text[:40]):
                with self.assertRaises(ValueError) as caught:
                    summary.iperf(text)
                self.assertIn(why, str(caught.exception))


def run(mbps, client, server, rtt=None, ends=("helper", "server")):
    r = {"mbps": mbps, "bytes": 1, "seconds": 8, "cpu_per_gb": dict(zip(ends, (client, server)))}
    if rtt:
        r["rtt"] = rtt
    return r


class Report(unittest.TestCase):
    def test_a_case_takes_medians_of_the_runs_that_worked(self):
        runs = [run(900, 4.0, 3.0, {"median": 1.0, "p90": 2.0}), {"error": "iperf3: timed out"},
                run(1100, 6.0, 5.0, {"median": 3.0, "p90": 6.0}),
                run(1000, 5.0, None, {"median": 2.0, "p90": 4.0})]
        got = summary.summarize_case(runs)
        self.assertEqual((got["runs"], got["failed"], got["mbps"]), (4, 1, 1000))
        self.assertEqual(got["cpu_per_gb"], {"helper": 5.0, "server": 4.0})
        self.assertEqual(got["rtt"], {"median": 2.0, "p90": 4.0})
        failed = summary.summarize_case([{"error": "x"}])
        self.assertEqual((failed["mbps"], failed["cpu_per_gb"]), (None, {}))
        self.assertNotIn("rtt", failed)

    def test_ratios_pair_the_runs_of_one_round(self):
        # The machine got busier in the third round: both peers slowed down.
        mine = summary.summarize_case([run(900, 1, 1), run(1000, 1, 1), run(300, 1, 1)])
        theirs = summary.summarize_case([run(300, 1, 1), run(500, 1, 1), run(150, 1, 1)])
        cases = [  # ours, theirs, ratio
            (dict(mine, each=[run(900, 1, 1), run(1000, 1, 1), run(300, 1, 1)]),
             dict(theirs, each=[run(300, 1, 1), run(500, 1, 1), run(150, 1, 1)]), 2.0),
            # A failed round drops out of the pairs.
            (dict(mine, each=[run(900, 1, 1), {"error": "x"}, run(300, 1, 1)]),
             dict(theirs, each=[run(300, 1, 1), run(500, 1, 1), run(100, 1, 1)]), 3.0),
            # Rounds that do not pair up: the medians' ratio.
            (dict(mine, each=[run(900, 1, 1)]), theirs, 900 / 300),
            ({"mbps": 100.0}, {"mbps": None}, None),
            ({}, {}, None),
        ]
        for ours, others, want in cases:
            with self.subTest(ours=[r.get("mbps") for r in ours.get("each", [])]):
                got = summary.ratio(ours, others)
                if want is None:
                    self.assertIsNone(got)
                else:
                    self.assertAlmostEqual(got, want)

    def report(self):
        ours = {"peer": "halvik", "transport": "udp", "endpoints": ["helper", "server"],
                "idle_rtt": {"median": 0.5, "p90": 0.75},
                "cases": {"1-up": summary.summarize_case([run(1200, 5.0, 4.0,
                                                              {"median": 1.5, "p90": 3.0})]),
                          "1-down": summary.summarize_case([run(900, 6.0, 3.5)])},
                "profile": {"helper": {"threads": [["halvik-send", 42.6], ["halvik-recv", 15.1]],
                                       "objects": [], "functions": [["libc.so.6 read", 1.9]]}},
                "memory": {"idle": {"rss_kib": 20480, "threads": 13},
                           "held": {"wanted": 1000, "open": 1000, "answered": 998,
                                    "rss_kib": 20480 + 40000, "threads": 2013}}}
        wg = {"peer": "wireguard-go", "transport": None, "endpoints": ["client", "server"],
              "idle_rtt": None,
              "cases": {"1-up": summary.summarize_case([run(600, 12.0, 11.0,
                                                               ends=("client", "server"))]),
                        "1-down": summary.summarize_case([{"error": "iperf3: timed out"}])}}
        meta = {"date": "2026-12-30 20:00 UTC", "commit": "abc1234", "cores": "2,3", "seconds": 8,
                "runs": 1, "load": "1.0 1.0 1.0", "load_at_end": "2.0 2.0 2.0"}
        return {"meta": meta, "peers": [ours, wg],
                "multipath": {"shape": "100mbit (tc tbf)",
                              "cases": {"halvik udp, paths a+b, 1-up": {"mbps": 185.4}},
                              "link_bytes": {"path b from the client": 96_400_000,
                                             "path a from the client": 101_000_000}}}

    def test_tables(self):
        text = summary.render(self.report())
        lines = text.splitlines()
        self.assertIn("| halvik udp | 1200 | 900 | — | — |", lines)
        self.assertIn("| wireguard-go | 600 | — | — | — |", lines)
        # Ours over each other peer, where both have a figure.
        self.assertIn("| halvik udp | 2.00× |", lines)
        down = text.split("Single stream down")[1].split("##")[0]
        self.assertIn("| halvik udp | — |", down.splitlines())  # wireguard-go has no figure down
        self.assertIn("| halvik udp | 0.50 / 0.75 | 1.50 / 3.00 | — |", lines)
        self.assertIn("| wireguard-go | — | — | — |", lines)
        self.assertIn("| halvik udp | 5.0 / 4.0 | 6.0 / 3.5 | — | — |", lines)
        self.assertIn("| wireguard-go | 12.0 / 11.0 | — | — | — |", lines)
        # 40000 KiB more over 1000 connections.
        self.assertIn("| halvik udp | 20.0 | 13 | 59.1 | 2013 | 998 / 1000 | 40.0 |", lines)
        self.assertIn("| halvik udp, paths a+b, 1-up | 185 |", lines)
        self.assertIn("Sent on each link during the tunnel's runs (MB): path a from the client "
                      "101, path b from the client 96", lines)
        self.assertIn("- halvik udp, helper, by thread: halvik-send 42.6%, halvik-recv 15.1%",
                      lines)
        self.assertIn("- halvik udp, helper, by object: —", lines)
        self.assertIn("- halvik udp, helper, by function: libc.so.6 read 1.9%", lines)
        # Every table row has as many cells as its header.
        for block in text.split("\n\n"):
            rows = [ln for ln in block.splitlines() if ln.startswith("|")]
            with self.subTest(table=rows[:1]):
                self.assertEqual(len({ln.count("|") for ln in rows} or {0}), 1)

    def test_a_peer_that_failed_to_come_up_still_renders(self):
        report = self.report()
        report["peers"].append({"peer": "openvpn", "transport": None, "error": "not ready",
                                "cases": {}})
        lines = summary.render(report).splitlines()
        self.assertIn("| openvpn | — | — | — | — |", lines)
        self.assertIn("| halvik udp | 2.00× | — |", lines)


if __name__ == "__main__":
    unittest.main()
