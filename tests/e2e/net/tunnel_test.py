"""The whole tunnel: halvik-helper in the client namespace brings a tunnel up to halvik-server
over the control socket, and real programs (curl, dig, ping, socket clients) use it."""

import json
import os
import random
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

import testbed
from testbed import DIRECT4, DIRECT6, DNS4, DNS6, PATHS, WEB4, WEB6, bracket

HERE = os.path.dirname(os.path.abspath(__file__))
MB = 1 << 20
SERVER_PORTS = {testbed.UDP_PORT, testbed.TCP_PORT, testbed.REALITY_PORT}


class Tunnel(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bed = testbed.Testbed(os.environ["HALVIK_BIN"]).up()
        cls.before = cls.bed.host_state()
        cls.bed.start_helper()

    @classmethod
    def tearDownClass(cls):
        cls.bed.close()

    def tearDown(self):
        if self.bed.procs and self.helper_alive():
            self.bed.ctl({"op": "stop"})
        if not self.server_alive():
            self.bed.start_server()

    # -- helpers ----------------------------------------------------------------------------

    def helper_alive(self):
        return any(n == "helper" and p.poll() is None for n, p, _ in self.bed.procs)

    def server_alive(self):
        return any(n == "server" and p.poll() is None for n, p, _ in self.bed.procs)

    def status(self):
        return self.bed.ctl({"op": "status"})["status"]

    def wait_status(self, pred, timeout):
        """The first status that meets pred within timeout seconds, else None."""
        deadline = time.monotonic() + timeout
        while True:
            st = self.status()
            if pred(st):
                return st
            if time.monotonic() > deadline:
                return None
            time.sleep(0.25)

    def start(self, family=4, **options):
        """A tunnel over a URI of family with every path up; its status."""
        answer = self.bed.ctl(dict({"op": "start", "uri": self.bed.uri(family=family)}, **options))
        self.assertNotIn("err", answer)
        st = self.wait_status(lambda s: s["state"] == "on" and
                              len(s["paths"] or []) == len(testbed.DIALS), 20)
        self.assertIsNotNone(st, "the tunnel has not come up with every path: %s" % self.status())
        return st

    def client(self, *args, timeout=120):
        out = self.bed.sh(self.bed.client, " ".join([sys.executable, os.path.join(HERE, "clients.py")]
                                                    + [str(a) for a in args]), timeout=timeout)
        return json.loads(out.strip().splitlines()[-1])

    def curl(self, url, timeout=10):
        return self.bed.sh(self.bed.client, "curl -sS -g --max-time %d '%s'" % (timeout, url),
                           check=False)

    def tunnel_link_exists(self):
        return "tun" in self.bed.sh(self.bed.client, "ip -d -o link show type tun", check=False)

    def paced_download(self, n, rate, host=WEB4):
        """clients.py down in the background; returns (process, function that waits for a byte
        count)."""
        argv = self.bed.ns(self.bed.client, [sys.executable, os.path.join(HERE, "clients.py"),
                                             "down", host, str(n), str(rate)])
        p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             start_new_session=True)
        self.bed.procs.append(("download", p, os.devnull))
        progress = [0]

        def read():
            for line in p.stderr:
                counts = re.findall(r"progress (\d+)", line)
                if counts:
                    progress[0] = int(counts[-1])
        threading.Thread(target=read, daemon=True).start()

        def wait_for(nbytes, timeout=30):
            deadline = time.monotonic() + timeout
            while progress[0] < nbytes and time.monotonic() < deadline and p.poll() is None:
                time.sleep(0.02)
            return progress[0] >= nbytes
        return p, wait_for

    def finish(self, p, timeout=120):
        out, _ = p.communicate(timeout=timeout)
        self.assertEqual(p.returncode, 0, out)
        return json.loads(out.strip().splitlines()[-1])

    # -- traffic ----------------------------------------------------------------------------

    def test_tcp_udp_dns_and_ping_through_the_tunnel(self):
        client_addrs = [a for p in PATHS.values() for a in (p[0], p[2])]
        for outer in (4, 6):
            self.start(family=outer)
            for web, dns in ((WEB4, DNS4), (WEB6, DNS6)):
                with self.subTest(paths="IPv%d" % outer, to=web):
                    # The request reached the web service from the server, not from the client.
                    peer = self.curl("http://%s/peer" % bracket(web)).strip()
                    self.assertTrue(peer and peer not in client_addrs, peer)
                    self.assertEqual(self.client("down", web, 50 * MB, 0),
                                     {"bytes": 50 * MB, "intact": True})
                    self.assertEqual(self.client("up", web, 50 * MB),
                                     {"bytes": 50 * MB, "intact": True})
                    udp = self.client("udp", web, 200)
                    self.assertEqual(udp["back"], udp["sent"])
                    qtype = "A" if web == WEB4 else "AAAA"
                    got = self.bed.sh(self.bed.client, "dig +short +time=3 +tries=2 @%s "
                                      "web.halvik.test %s" % (dns, qtype), check=False).strip()
                    self.assertEqual(got, web)
            with self.subTest(paths="IPv%d" % outer, what="resolver and ping"):
                # The namespace's resolver now points into the tunnel.
                hosts = self.bed.sh(self.bed.client, "getent ahosts web.halvik.test", check=False)
                self.assertIn(WEB4, hosts)
                out = self.bed.sh(self.bed.client, "ping -c 5 -i 0.2 -W 3 %s" % DNS4, check=False)
                self.assertIn(" 0% packet loss", out)
            self.bed.ctl({"op": "stop"})

    # -- paths ------------------------------------------------------------------------------

    def test_one_path_down_mid_transfer(self):
        for lost in PATHS:
            with self.subTest(lost=lost):
                self.start()
                p, wait_for = self.paced_download(24 * MB, 2 * MB)
                try:
                    self.assertTrue(wait_for(2 * MB), "no progress before the cut")
                    self.bed.link(lost, up=False)
                    self.assertTrue(wait_for(8 * MB, 20), "no progress after the cut")
                finally:
                    self.bed.link(lost, up=True)
                self.assertEqual(self.finish(p), {"bytes": 24 * MB, "intact": True})
                st = self.wait_status(lambda s: len(s["paths"] or []) == len(testbed.DIALS), 30)
                self.assertIsNotNone(st, "the lost paths never came back: %s" % self.status())
                self.bed.ctl({"op": "stop"})

    def test_every_path_cut_shorter_than_the_resume_timeout(self):
        self.start()
        p, wait_for = self.paced_download(16 * MB, 2 * MB)
        try:
            self.assertTrue(wait_for(2 * MB), "no progress before the cut")
            for path in PATHS:
                self.bed.link(path, up=False)
            # The session is left without a path for a while, far less than the resume time-out.
            pathless = self.wait_status(lambda s: not s["paths"], 20)
            time.sleep(3)
        finally:
            for path in PATHS:
                self.bed.link(path, up=True)
        self.assertIsNotNone(pathless, "the session kept paths over cut links")
        self.assertEqual(self.finish(p), {"bytes": 16 * MB, "intact": True})
        self.assertEqual(self.status()["state"], "on")

    # -- kill switch ------------------------------------------------------------------------

    def test_kill_switch_on_blocks_traffic_and_keeps_the_tunnel(self):
        self.start(kill=True)
        self.bed.stop("server")
        time.sleep(36)  # past the 30 s grace and the watchdog's next wake
        self.assertTrue(self.tunnel_link_exists(), "the tunnel went down")
        self.assertNotEqual(self.bed.host_state(), self.before, "the host routes were undone")
        self.assertNotEqual(self.status()["state"], "on")
        # The routes still lead into the tunnel, where nothing gets through.
        self.assertNotIn(testbed.services.PAGE.decode(), self.curl("http://%s/" % WEB4, 5))
        self.assertTrue(self.bed.ctl({"op": "status"})["kill"])
        self.bed.start_server()
        st = self.wait_status(lambda s: s["state"] == "on", 30)
        self.assertIsNotNone(st, "no session after the server came back")
        self.assertIn(testbed.services.PAGE.decode(), self.curl("http://%s/" % WEB4))

    def test_kill_switch_off_takes_the_tunnel_down_after_the_grace(self):
        self.start(kill=False)
        self.bed.stop("server")
        time.sleep(20)
        self.assertTrue(self.tunnel_link_exists(), "the tunnel went down before the grace")
        st = self.wait_status(lambda s: s["state"] == "off", 25)
        self.assertIsNotNone(st, "the tunnel is still up: %s" % self.status())
        # "off" shows as soon as the engine is taken; the host changes are undone after it stops.
        deadline = time.monotonic() + 10
        while self.bed.host_state() != self.before and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertFalse(self.tunnel_link_exists())
        self.assertEqual(self.bed.host_state(), self.before)
        # Traffic flows outside the tunnel again: the client itself reaches the web service.
        self.assertIn(self.curl("http://%s/peer" % WEB4).strip(), (PATHS["a"][0],))
        self.assertIn("down (no session for 30 s, kill switch off)", self.bed.log("helper"))

    # -- host changes -----------------------------------------------------------------------

    def test_stop_restores_routes_and_dns_exactly(self):
        for direct in (False, True):
            with self.subTest(iran_direct=direct):
                self.start(iran_direct=direct)
                during = self.bed.host_state()
                self.assertNotEqual(during, self.before)
                self.assertIn("nameserver %s" % DNS4, self.bed.sh(self.bed.client, "cat /etc/resolv.conf"))
                self.assertNotIn("err", self.bed.ctl({"op": "stop"}))
                self.assertEqual(self.bed.host_state(), self.before)

    def test_kill_9_with_the_tunnel_up_then_the_next_start_cleans_up(self):
        self.start(iran_direct=True)
        self.assertIn("dev " + self.bed.veth["a"][0],
                      self.bed.sh(self.bed.client, "ip route get %s" % DIRECT4))
        for name, p, _ in self.bed.procs:
            if name == "helper" and p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
        self.assertNotEqual(self.bed.host_state(), self.before, "nothing was left to clean up")
        self.bed.start_helper()
        st = self.wait_status(lambda s: True, 5)
        self.assertEqual(st["state"], "off")
        self.assertEqual(self.bed.host_state(), self.before)
        self.start()

    # -- outside input ----------------------------------------------------------------------

    def test_malformed_requests_and_garbage_datagrams_change_nothing(self):
        self.start()
        since = self.status()["since"]
        p, wait_for = self.paced_download(16 * MB, 2 * MB)
        self.assertTrue(wait_for(MB), "no progress before the flood")
        sock = os.path.join(self.bed.data, "helper.sock")
        rng = random.Random(11)
        bad = [b"", b"\n", b"{", b"}\n", b"null\n", b"[]\n", b'"start"\n', b'{"op":1}\n',
               b'{"op":"start","uri":"halvik://not-a-config"}\n', b'{"op":"start","uri":7}\n',
               b'{"op":"start","kill":"yes"}\n', b'{"op":"nope"}\n', b'{"op":"update","uri":""}\n',
               b"\xff\xfe\x00\n", b'{"op":"' + b"x" * 100000 + b'"}\n', b"x" * (1 << 20)]
        answered = 0
        for i in range(300):
            c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            c.settimeout(5)
            c.connect(sock)
            try:
                c.sendall(bad[i % len(bad)] if i < 2 * len(bad) else rng.randbytes(rng.randrange(1, 3000)))
                c.shutdown(socket.SHUT_WR)
                if c.recv(1 << 16):
                    answered += 1
            except OSError:
                pass
            c.close()
        flood = testbed.run(self.bed.ns(self.bed.client, [sys.executable, "-c", _DATAGRAMS % (
            PATHS["a"][1], PATHS["b"][3], testbed.UDP_PORT)]), timeout=60)
        self.assertGreater(int(flood), 1000)
        self.assertGreater(answered, 0)
        self.assertEqual(self.finish(p), {"bytes": 16 * MB, "intact": True})
        st = self.status()
        self.assertEqual((st["state"], st["since"]), ("on", since), "the session was replaced")
        self.assertIn(testbed.services.PAGE.decode(), self.curl("http://%s/" % WEB4))

    def test_nothing_leaks_past_the_tunnel(self):
        self.start(iran_direct=True)
        devs = [self.bed.veth[p][0] for p in PATHS]
        cap = subprocess.Popen(self.bed.ns(self.bed.client, [
            sys.executable, os.path.join(HERE, "clients.py"), "capture", "8"] + devs),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertEqual(cap.stderr.readline().strip(), "capturing")
        page = testbed.services.PAGE.decode()
        for web in (WEB4, WEB6):
            self.assertIn(page, self.curl("http://%s/" % bracket(web)))
        for direct in (DIRECT4, DIRECT6):
            self.assertIn(page, self.curl("http://%s/" % bracket(direct)))
        self.bed.sh(self.bed.client, "dig +short @%s web.halvik.test A; ping -c 2 -i 0.2 %s; "
                                     "getent ahosts web.halvik.test" % (DNS4, DNS4), check=False)
        self.client("udp", WEB6, 20)
        out, _ = cap.communicate(timeout=30)
        seen = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
        server_addrs = {a for p in PATHS.values() for a in (p[1], p[3])}
        client_addrs = {a for p in PATHS.values() for a in (p[0], p[2])}

        def session(pk):
            # An ICMP error about a session packet (a path's socket already closed) counts too.
            if "inner" in pk:
                return {pk["src"], pk["dst"]} <= server_addrs | client_addrs and session(pk["inner"])
            return ({pk["src"], pk["dst"]} <= server_addrs | client_addrs and
                    (pk.get("sport") in SERVER_PORTS and pk["src"] in server_addrs or
                     pk.get("dport") in SERVER_PORTS and pk["dst"] in server_addrs))

        def direct(pk):
            return DIRECT4 in (pk["src"], pk["dst"]) or DIRECT6 in (pk["src"], pk["dst"])

        def link_local(pk):  # IPv6 neighbour discovery and multicast listener reports
            return (pk["proto"] == 58 and pk.get("type") in (133, 134, 135, 136) or
                    (pk["src"].startswith("fe80:") or pk["dst"].startswith("ff02:")) and
                    pk["proto"] in (0, 58))

        leaks = [pk for pk in seen if not (session(pk) or direct(pk) or link_local(pk))]
        self.assertEqual(leaks, [])
        self.assertTrue(any(session(pk) for pk in seen), "the capture saw no session packets")
        self.assertTrue(any(direct(pk) for pk in seen), "the capture saw no direct traffic")


# Random datagrams at the server's UDP listener over both families for three seconds; prints
# their count.
_DATAGRAMS = """
import random, socket, time
v4, v6, port = "%s", "%s", %d
rng = random.Random(5)
s4 = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s6 = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
n = 0
end = time.monotonic() + 3
while time.monotonic() < end:
    for _ in range(50):
        (s4 if n %% 2 else s6).sendto(rng.randbytes(rng.randrange(1, 1400)), (v4 if n %% 2 else v6, port))
        n += 1
    time.sleep(0.002)
print(n)
"""


if __name__ == "__main__":
    unittest.main()
