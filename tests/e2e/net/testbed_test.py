"""The testbed itself: it brings up what the cases rely on and leaves nothing behind, whether
it is closed or interrupted."""

import os
import signal
import subprocess
import sys
import time
import unittest

import testbed

HERE = os.path.dirname(os.path.abspath(__file__))


def machine():
    """What a run may leave behind: namespaces, links and /etc/netns entries named like the
    testbed's (other users of the machine may make their own meanwhile)."""
    ours = lambda names: [n for n in names if n.startswith(testbed.PREFIX)]  # noqa: E731
    etc = os.listdir("/etc/netns") if os.path.isdir("/etc/netns") else []
    return ours(testbed.namespaces()), ours(testbed.links()), sorted(ours(etc))


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


# Brings a testbed up, prints its namespaces, folder and process ids, then waits for a signal.
_CHILD = """
import sys, time
sys.path.insert(0, %r)
import testbed
bed = testbed.Testbed(%r).up()
print(bed.client, bed.server, bed.tmp, *[p.pid for _, p, _ in bed.procs], flush=True)
time.sleep(120)
"""


class Testbed(unittest.TestCase):
    def test_up_then_close_leaves_the_machine_as_before(self):
        before = machine()
        bed = testbed.Testbed(os.environ["HALVIK_BIN"])
        try:
            bed.up()
            self.assertIn(bed.client, testbed.namespaces())
            self.assertIn(bed.server, testbed.namespaces())
            # The public addresses are on the server side, reached through the default route.
            for addr in testbed.PUBLIC:
                out = bed.sh(bed.client, "ip route get %s" % addr)
                self.assertIn("dev %s " % bed.veth["a"][0], out, addr)
                self.assertIn("dev lo", bed.sh(bed.server, "ip route get %s" % addr), addr)
            for path, (c4, s4, c6, s6) in testbed.PATHS.items():
                for dest in (s4, s6):
                    with self.subTest(path=path, dest=dest):
                        bed.sh(bed.client, "ping -c 1 -W 2 %s" % dest)
            pids = [p.pid for _, p, _ in bed.procs]
            self.assertEqual([p.poll() for _, p, _ in bed.procs], [None] * len(pids))
        finally:
            bed.close()
        self.assertEqual(machine(), before)
        self.assertFalse(os.path.exists(bed.tmp))
        self.assertEqual([pid for pid in pids if alive(pid)], [])

    def test_interrupted_run_removes_everything(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                before = machine()
                child = subprocess.Popen(
                    [sys.executable, "-c", _CHILD % (HERE, os.environ["HALVIK_BIN"])],
                    stdout=subprocess.PIPE, text=True)
                try:
                    fields = child.stdout.readline().split()
                    self.assertGreater(len(fields), 3, "the child's testbed did not come up")
                    client, server, tmp = fields[:3]
                    pids = [int(p) for p in fields[3:]]
                    self.assertIn(client, testbed.namespaces())
                    child.send_signal(sig)
                    child.wait(30)
                finally:
                    if child.poll() is None:
                        child.kill()
                        child.wait()
                self.assertEqual(child.returncode, -sig)
                self.assertEqual(machine(), before)
                self.assertFalse(os.path.exists(tmp))
                deadline = time.monotonic() + 5
                while any(alive(p) for p in pids) and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertEqual([p for p in pids if alive(p)], [])

    def test_bridged_client_sends_each_path_over_its_own_link(self):
        # As the helper binds its sockets to the default interface, so does ping -I here.
        bed = testbed.Testbed(os.environ["HALVIK_BIN"], bridge=True)
        try:
            bed.up()

            def sent():
                return {p: int(bed.sh(bed.client, "cat /sys/class/net/%s/statistics/tx_bytes" %
                                      bed.veth[p][0])) for p in testbed.PATHS}
            for path, (_, s4, _, s6) in testbed.PATHS.items():
                other = "b" if path == "a" else "a"
                for dest in (s4, s6):
                    with self.subTest(path=path, dest=dest):
                        before = sent()
                        bed.sh(bed.client, "ping -c 10 -i 0.05 -s 1200 -W 2 -I %s %s" %
                               (bed.bridge, dest))
                        after = sent()
                        self.assertGreater(after[path] - before[path], 10 * 1200)
                        # Neighbour discovery and multicast reports, never the pings.
                        self.assertLess(after[other] - before[other], 1200)
        finally:
            bed.close()


if __name__ == "__main__":
    unittest.main()
