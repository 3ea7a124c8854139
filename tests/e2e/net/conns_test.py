"""Thousands of TCP connections through one tunnel: halvik-helper carries them all at once, each
keeps answering while they are held open, the helper's resident memory grows by a bounded
amount per connection, and neither the helper's threads nor the server's grow with them.

HALVIK_CONNS sets the number of connections (default 10000, or as many as the descriptor limit
lets each process hold, at least 1000); the figures of each run are printed as one JSON line
beginning with "conns:".
"""

import json
import os
import resource
import subprocess
import sys
import time
import unittest

import testbed
from testbed import WEB4

HERE = os.path.dirname(os.path.abspath(__file__))
ECHO_PORT = 9500
N = int(os.environ.get("HALVIK_CONNS", "10000"))
FEWEST = 1000
# Generous bounds (about 3 KiB and no thread per connection are usual) that still catch two
# threads with their stacks, or a fixed buffer of 16 KiB, per connection (about 30 KiB).
MAX_RSS_PER_CONN = 16 * 1024
MAX_THREADS_PER_CONN = 0.1
# The server holds the destination's socket of each relay and nothing else (one thread with
# its stacks, or a wake descriptor or two per relay, would pass this).
MAX_SERVER_FDS_PER_CONN = 1.5


def proc(pid):
    """Resident bytes, threads and open descriptors of a process."""
    rss = threads = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1]) * 1024
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    return {"rss": rss, "threads": threads, "fds": len(os.listdir("/proc/%d/fd" % pid))}


def raise_fd_limit():
    """Raises this process's descriptor limit to its ceiling; the ceiling."""
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


class ManyConnections(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Every process started from here inherits the limit. Each of halvik-server, the echo
        # server and the client holds one descriptor per connection.
        global N
        limit = raise_fd_limit()
        if N + 1024 > limit and "HALVIK_CONNS" not in os.environ and limit - 1024 >= FEWEST:
            N = limit - 1024
        if N + 1024 > limit:
            raise unittest.SkipTest("%d connections need about %d descriptors, the limit is %d"
                                    % (N, N + 1024, limit))
        cls.bed = testbed.Testbed(os.environ["HALVIK_BIN"], prefix="cnx").up()
        bed = cls.bed
        bed.server_config["max_streams"] = N + 1024
        bed.config_path = bed._write_config(bed.server_config, "server.json")
        bed.stop("server")
        bed.start_server()
        bed.spawn("echo", bed.server, [sys.executable, os.path.join(HERE, "many_conns.py"), "echo",
                                       WEB4, str(ECHO_PORT)], ready=lambda t: "ready" in t)
        bed.start_helper()

    @classmethod
    def tearDownClass(cls):
        cls.bed.close()

    def pid(self, label):
        for name, p, _ in reversed(self.bed.procs):
            if name == label:
                return p.pid
        raise KeyError(label)

    def start_tunnel(self):
        answer = self.bed.ctl({"op": "start", "uri": self.bed.uri()})
        self.assertNotIn("err", answer)
        deadline = time.monotonic() + 20
        while self.bed.ctl({"op": "status"})["status"]["state"] != "on":
            self.assertLess(time.monotonic(), deadline, "the tunnel has not come up")
            time.sleep(0.25)

    def test_connections_held_open_each_answer(self):
        self.start_tunnel()
        time.sleep(2)  # the paths settle
        helper, server = self.pid("helper"), self.pid("server")
        idle = {"helper": proc(helper), "server": proc(server)}
        argv = [sys.executable, os.path.join(HERE, "many_conns.py"), "client", WEB4,
                str(ECHO_PORT), str(N)]
        err_path = os.path.join(self.bed.tmp, "many-conns.log")
        with open(err_path, "wb") as err:
            c = subprocess.Popen(self.bed.ns(self.bed.client, argv), stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=err, start_new_session=True)
        self.bed.procs.append(("many", c, err_path))
        rounds = []
        line = c.stdout.readline()
        self.assertTrue(line, "the client ended early:\n" + self.bed.log("many") +
                        self.bed.log("helper")[-4000:])
        rounds.append(json.loads(line))
        print("round: " + line.decode().strip(), flush=True)
        held = {"helper": proc(helper), "server": proc(server)}
        time.sleep(5)  # held open, idle, before every connection is asked again
        c.stdin.write(b"\n")
        c.stdin.flush()
        line = c.stdout.readline()
        self.assertTrue(line, "the client ended early:\n" + self.bed.log("many"))
        rounds.append(json.loads(line))
        c.stdin.close()
        c.wait(60)

        figures = {"n": N, "rounds": rounds, "idle": idle, "held": held}
        for side in ("helper", "server"):
            figures[side] = {
                "rss_per_conn": (held[side]["rss"] - idle[side]["rss"]) / N,
                "threads_per_conn": (held[side]["threads"] - idle[side]["threads"]) / N,
                "fds_per_conn": (held[side]["fds"] - idle[side]["fds"]) / N,
            }
        print("conns: " + json.dumps(figures), flush=True)
        if any(r["answered"] != N for r in rounds):
            for label in ("many", "helper", "server"):
                print("%s log, last lines:\n%s" % (label, "\n".join(
                    self.bed.log(label).splitlines()[:20])), flush=True)

        for r in rounds:
            with self.subTest(round=r["round"]):
                self.assertEqual(r["open"], N)
                self.assertEqual(r["answered"], N, r)
                self.assertEqual(r["wrong"], 0, r)
        self.assertLess(figures["helper"]["rss_per_conn"], MAX_RSS_PER_CONN, figures)
        self.assertLess(figures["helper"]["threads_per_conn"], MAX_THREADS_PER_CONN, figures)
        self.assertLess(figures["server"]["threads_per_conn"], MAX_THREADS_PER_CONN, figures)
        self.assertLess(figures["server"]["fds_per_conn"], MAX_SERVER_FDS_PER_CONN, figures)
        # Once the connections have closed, the helper's threads are back near their idle count.
        deadline = time.monotonic() + 30
        while proc(helper)["threads"] > idle["helper"]["threads"] + 16:
            self.assertLess(time.monotonic(), deadline, "threads left: %s" % proc(helper))
            time.sleep(0.5)


if __name__ == "__main__":
    unittest.main()
