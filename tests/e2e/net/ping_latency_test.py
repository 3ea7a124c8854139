"""Echo requests through an idle tunnel are as quick as the datagrams of a UDP flow beside them:
nothing on a ping's way waits for a timer tick or for a thread to be created and scheduled.

The helper runs on two cores that low-priority spinners keep busy, as a desktop's other programs
keep its cores; a thread that must be started, or that waits for the next scheduler tick, then
shows in the round-trip times, while threads that are only woken do not."""

import json
import os
import re
import statistics
import subprocess
import sys
import time
import unittest

import testbed
from testbed import WEB4

HERE = os.path.dirname(os.path.abspath(__file__))
COUNT, INTERVAL = 100, 0.05
# Bounds over the UDP flow's times in ms. The two ways differ by a thread hop or so, while a
# wait for a tick (4 ms at 250 Hz) lifts every round trip that meets it by up to a whole tick,
# and with the spinners that is most of them. The spinners also delay some wake-ups of either
# way, so the tail gets a wider bound than the middle.
MEDIAN_SLACK = 1.0
P90_FACTOR, P90_SLACK = 2.0, 2.0


def helper_cores():
    """Two cores of this process's set, never 0 or 1 (kept for timing runs), or None."""
    usable = sorted(os.sched_getaffinity(0) - {0, 1})
    return usable[-2:] if len(usable) >= 2 else None


def p90(values):
    v = sorted(values)
    return v[min(len(v) - 1, int(0.9 * len(v)))]


class PingLatency(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cores = helper_cores()
        if cls.cores is None:
            raise unittest.SkipTest("needs two cores besides 0 and 1")
        cls.bed = testbed.Testbed(os.environ["HALVIK_BIN"]).up()
        cls.spinners = []
        try:
            # Only the helper is pinned: the server and the services stay where the kernel puts
            # them.
            cls.bed.pin = ",".join(str(c) for c in cls.cores)
            cls.bed.start_helper()
            for c in cls.cores:
                cls.spinners.append(subprocess.Popen(
                    ["taskset", "-c", str(c), "nice", "-n", "19", sys.executable, "-c",
                     "while True: pass"]))
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for s in cls.spinners:
            s.kill()
            s.wait()
        cls.bed.close()

    def start(self, pairs):
        answer = self.bed.ctl({"op": "start", "uri": self.bed.uri(pairs=pairs)})
        self.assertNotIn("err", answer)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            st = self.bed.ctl({"op": "status"})["status"]
            if st["state"] == "on" and len(st.get("paths") or []) == len(pairs):
                return
            time.sleep(0.25)
        self.fail("the tunnel has not come up: %s" % st)

    def ping_times(self):
        out = self.bed.sh(self.bed.client, "ping -c %d -i %s -W 1 %s" % (COUNT, INTERVAL, WEB4),
                          check=False, timeout=COUNT * INTERVAL + 30)
        return [float(t) for t in re.findall(r"time=([\d.]+) ms", out)]

    def udp_times(self):
        out = self.bed.sh(self.bed.client, "%s %s rtt %s %d %s" % (
            sys.executable, os.path.join(HERE, "clients.py"), WEB4, COUNT, INTERVAL),
            timeout=COUNT * (INTERVAL + 1) + 30)
        return json.loads(out.strip().splitlines()[-1])["rtt_ms"]

    def test_pings_keep_pace_with_udp_datagrams(self):
        for path, transport in (("a", "udp"), ("b", "tcp"), ("a", "reality")):
            with self.subTest(transport=transport):
                self.start(((path, transport),))
                try:
                    self.bed.sh(self.bed.client, "ping -c 3 -i 0.2 -W 2 %s" % WEB4, check=False)
                    udp, ping = self.udp_times(), self.ping_times()
                finally:
                    self.bed.ctl({"op": "stop"})
                shown = "ping median %.3f p90 %.3f ms, udp median %.3f p90 %.3f ms" % (
                    statistics.median(ping or [0]), p90(ping or [0]),
                    statistics.median(udp or [0]), p90(udp or [0]))
                print("%s: %s" % (transport, shown), file=sys.stderr)
                self.assertGreaterEqual(len(ping), COUNT * 95 // 100, shown)
                self.assertGreaterEqual(len(udp), COUNT * 95 // 100, shown)
                self.assertLessEqual(statistics.median(ping), statistics.median(udp) + MEDIAN_SLACK,
                                     shown)
                self.assertLessEqual(p90(ping), P90_FACTOR * p90(udp) + P90_SLACK, shown)


if __name__ == "__main__":
    unittest.main()
