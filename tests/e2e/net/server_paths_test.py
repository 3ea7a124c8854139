"""halvik-server in its namespace, reached by halvik-probe from the client namespace over both
veth pairs: every transport on both families, 50 MB each way, a path lost mid-transfer, every
path cut for a while, and a flood of garbage at the listeners."""

import hashlib
import json
import os
import random
import sys
import time
import unittest

import testbed
from testbed import PATHS, WEB4, WEB6

MB = 1 << 20
GET = b"GET / HTTP/1.0\r\nHost: web.halvik.test\r\n\r\n"


def events(text):
    return [json.loads(line) for line in text.splitlines() if line.startswith("{")]


class ServerPaths(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bed = testbed.Testbed(os.environ["HALVIK_BIN"]).up()

    @classmethod
    def tearDownClass(cls):
        cls.bed.close()

    def fetch(self, uri, dest, transports=None):
        status, out, err = self.bed.probe(uri, dest=dest, data=GET, transports=transports, timeout=30)
        self.assertEqual(status, 0, err)
        return out

    def test_every_transport_on_every_path_and_family(self):
        for family in (4, 6):
            for path in PATHS:
                for transport in ("udp", "tcp", "reality"):
                    with self.subTest(family=family, path=path, transport=transport):
                        uri = self.bed.uri(pairs=[(path, transport)], family=family)
                        dest = "%s:80" % WEB4 if family == 4 else "[%s]:80" % WEB6
                        out = self.fetch(uri, dest)
                        self.assertTrue(out.startswith(b"HTTP/1.0 200"), out[:100])
                        self.assertIn(testbed.services.PAGE, out)

    def test_names_resolve_on_the_server_side(self):
        # The destination is a name that only the server namespace's DNS service knows.
        out = self.fetch(self.bed.uri(), "web.halvik.test:80")
        self.assertIn(testbed.services.PAGE, out)

    def test_one_session_keeps_every_path_of_the_uri(self):
        t = testbed.Transfer(self.bed, self.bed.uri(), 4 * MB, rate=2 * MB)
        all_up = self.wait_until(lambda: sorted(e["label"] for e in t.events()
                                                if e["event"] == "path_up"),
                                 ["reality", "tcp", "udp", "udp"], 10)
        status, intact, log = t.finish()
        self.assertTrue(all_up, log)
        self.assertEqual(status, 0, log)
        self.assertTrue(intact)

    def test_50_mb_each_way_intact(self):
        for family, host in ((4, WEB4), (6, WEB6)):
            with self.subTest(family=family, direction="down"):
                t = testbed.Transfer(self.bed, self.bed.uri(family=family), 50 * MB, dest_host=host)
                status, intact, log = t.finish()
                self.assertEqual(status, 0, log)
                self.assertTrue(intact, "%d of %d bytes, or corrupted" % (t.received, t.n))
            with self.subTest(family=family, direction="up"):
                data = testbed.pattern(50 * MB)
                dest = "%s:9001" % host if family == 4 else "[%s]:9001" % host
                status, out, err = self.bed.probe(self.bed.uri(family=family), dest=dest, data=data,
                                                  timeout=120)
                self.assertEqual(status, 0, err)
                self.assertEqual(out.decode().strip(), hashlib.sha256(data).hexdigest())

    @staticmethod
    def wait_until(get, want, timeout):
        """Whether get() returns want within timeout seconds."""
        deadline = time.monotonic() + timeout
        while get() != want:
            if time.monotonic() > deadline:
                return False
            time.sleep(0.05)
        return True

    def wait_event(self, t, pred, timeout, after=0):
        """Whether an event past the first after ones meets pred within timeout seconds."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(pred(e) for e in t.events()[after:]):
                return True
            time.sleep(0.05)
        return False

    def test_path_down_mid_transfer_finishes_on_the_other(self):
        # Path a carries UDP and REALITY, path b TCP and UDP. The transfer is paced to outlast
        # the loss of a path and its return (the session ends with the transfer).
        lost_labels = {"a": ("udp", "reality"), "b": ("tcp", "udp")}
        for lost in PATHS:
            with self.subTest(lost=lost):
                t = testbed.Transfer(self.bed, self.bed.uri(), 20 * MB, rate=MB)
                try:
                    self.assertTrue(t.wait_for(MB), "no progress before the cut")
                    self.bed.link(lost, up=False)
                    cut = t.received
                    dead = self.wait_event(t, lambda e: e["event"] == "path_down" and
                                           e["label"] in lost_labels[lost] and
                                           e["err"] != "session closed", 20)
                    self.assertTrue(t.wait_for(cut + MB, 10), "no progress after the cut")
                    seen = len(t.events())
                    self.bed.link(lost, up=True)
                    back = self.wait_event(t, lambda e: e["event"] == "path_up" and
                                           e["label"] in lost_labels[lost], 20, after=seen)
                    status, intact, log = t.finish()
                finally:
                    self.bed.link(lost, up=True)
                self.assertTrue(dead, "the session never dropped the lost path:\n" + log)
                self.assertTrue(back, "the path never came back:\n" + log)
                self.assertEqual(status, 0, log)
                self.assertTrue(intact, "%d of %d bytes, or corrupted" % (t.received, t.n))

    def test_every_path_cut_shorter_than_the_resume_timeout(self):
        t = testbed.Transfer(self.bed, self.bed.uri(), 20 * MB, rate=2 * MB)
        try:
            self.assertTrue(t.wait_for(2 * MB), "no progress before the cut")
            seen = len(t.events())
            for path in PATHS:
                self.bed.link(path, up=False)
            before = t.received
            # Every path of the session is lost, and stays lost for a while.
            lost = self.wait_until(
                lambda: len([e for e in t.events()[seen:] if e["event"] == "path_down" and
                             e["err"] != "session closed"]) >= len(testbed.DIALS), True, 45)
            time.sleep(3)
            stalled = t.received
            for path in PATHS:
                self.bed.link(path, up=True)
            status, intact, log = t.finish()
        finally:
            for path in PATHS:
                self.bed.link(path, up=True)
        self.assertTrue(lost, "the session kept paths over cut links:\n" + log)
        # Whatever was in flight may land just after the cut, little more.
        self.assertLess(stalled - before, 4 * MB, "bytes kept arriving with every path down")
        self.assertEqual(status, 0, log)
        self.assertTrue(intact, "%d of %d bytes, or corrupted" % (t.received, t.n))

    def test_garbage_at_the_listeners_changes_nothing(self):
        t = testbed.Transfer(self.bed, self.bed.uri(), 30 * MB)
        self.assertTrue(t.wait_for(MB), "no progress before the flood")
        script = _FLOOD % (PATHS["a"][1], PATHS["b"][3], testbed.UDP_PORT, testbed.TCP_PORT,
                           testbed.REALITY_PORT, random.randrange(1 << 30))
        # From the client namespace, where clients are.
        sent = testbed.run(self.bed.ns(self.bed.client, [sys.executable, "-c", script]), timeout=60)
        datagrams, connections = map(int, sent.split())
        status, intact, log = t.finish()
        self.assertGreater(datagrams, 1000)
        self.assertGreater(connections, 50)
        self.assertEqual(status, 0, log)
        self.assertTrue(intact, "%d of %d bytes, or corrupted" % (t.received, t.n))
        # The server still takes new sessions on every transport.
        for transport in ("udp", "tcp", "reality"):
            with self.subTest(after_flood=transport):
                out = self.fetch(self.bed.uri(pairs=[("a", transport)]), "%s:80" % WEB4)
                self.assertIn(testbed.services.PAGE, out)


# Random datagrams at the UDP listener and random bytes on fresh connections to the TCP and
# REALITY listeners, over both families, for about four seconds; prints what it sent.
_FLOOD = """
import os, random, socket, time
v4, v6, up, tp, rp, seed = "%s", "%s", %d, %d, %d, %d
rng = random.Random(seed)
u4 = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u6 = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
d = c = 0
end = time.monotonic() + 4
while time.monotonic() < end:
    for _ in range(50):
        (u4 if d %% 2 else u6).sendto(rng.randbytes(rng.randrange(1, 1400)), (v4 if d %% 2 else v6, up))
        d += 1
    fam, host = (socket.AF_INET, v4) if c %% 2 else (socket.AF_INET6, v6)
    s = socket.socket(fam, socket.SOCK_STREAM)
    s.settimeout(1)
    try:
        s.connect((host, tp if c %% 3 else rp))
        s.sendall(rng.randbytes(rng.randrange(1, 4000)))
    except OSError:
        pass
    s.close()
    c += 1
    time.sleep(0.002)
print(d, c)
"""


if __name__ == "__main__":
    unittest.main()
