"""The tunnels the benchmark compares, each between the testbed's two namespaces over path a:
ours (halvik-helper with its TUN device and stack in the client namespace, halvik-server in the
server namespace), wireguard-go with wg configuring it, and OpenVPN over UDP with TLS and
AES-256-GCM. up() brings one up and sets target (the address that iperf3 and ping reach
through it) and endpoints ({name: pid} of its two processes); down() takes it away again."""

import os
import re
import time

import testbed
from testbed import PATHS, WEB4, Failure, run

SERVER4 = PATHS["a"][1]
TRANSPORTS = ("udp", "tcp", "reality")


def process_named(pid, name):
    """pid, or the first descendant of pid, whose command name is name (ip netns exec and
    taskset replace themselves, but a wrapper that forks would hide the endpoint)."""
    todo = [pid]
    while todo:
        p = todo.pop(0)
        try:
            with open("/proc/%d/comm" % p) as f:
                if f.read().strip() == name[:15]:
                    return p
            with open("/proc/%d/task/%d/children" % (p, p)) as f:
                todo += [int(c) for c in f.read().split()]
        except FileNotFoundError:
            continue
    raise Failure("no process %s under %d" % (name, pid))


def latest(bed, label):
    for name, p, _ in reversed(bed.procs):
        if name == label and p.poll() is None:
            return p
    raise Failure("%s is not running" % label)


class Halvik:
    peer = "halvik"

    def __init__(self, bed, transport, pairs=None, build=("", None)):
        """build: (label, folder of its programs), None for the testbed's own."""
        self.bed, self.transport = bed, transport
        self.pairs = pairs or (("a", transport),)
        self.build, self.bin = build[0], build[1] or bed.bin
        self.target = WEB4

    def up(self):
        bed = self.bed
        if bed.bin != self.bin:  # the server of the same build as the helper
            bed.stop("server")
            bed.bin = self.bin
            bed.start_server()
        helper = bed.start_helper()
        answer = bed.ctl({"op": "start", "uri": bed.uri(pairs=self.pairs)})
        if "err" in answer:
            raise Failure("start: %s" % answer["err"])
        deadline = time.monotonic() + 30
        while True:
            st = bed.ctl({"op": "status"})["status"]
            if st["state"] == "on" and len(st.get("paths") or []) == len(self.pairs):
                break
            if time.monotonic() > deadline:
                raise Failure("the tunnel is not up with %d paths: %s" % (len(self.pairs), st))
            time.sleep(0.2)
        self.status = st
        self.endpoints = {"helper": process_named(helper.pid, "halvik-helper"),
                          "server": process_named(latest(bed, "server").pid, "halvik-server")}

    def down(self):
        try:
            self.bed.ctl({"op": "stop"})
        finally:
            self.bed.stop("helper")


class WireguardGo:
    peer, transport = "wireguard-go", None
    ADDR = {"server": "10.233.0.1", "client": "10.233.0.2"}
    PORT = 51820

    def __init__(self, bed):
        self.bed = bed
        self.target = self.ADDR["server"]

    def up(self):
        bed = self.bed
        keys = {}
        for side in ("server", "client"):
            key = os.path.join(bed.tmp, "wg-%s.key" % side)
            with open(os.open(key, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
                f.write(run(["wg", "genkey"]))
            keys[side] = (key, run(["wg", "pubkey"], input=open(key).read()).strip())
        env = dict(os.environ, WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD="1")
        self.endpoints = {}
        for side, ns, other in (("server", bed.server, "client"), ("client", bed.client, "server")):
            dev = bed.tag + "wg" + side[0]
            sock = "/var/run/wireguard/%s.sock" % dev
            bed.on_close(lambda sock=sock: os.path.exists(sock) and os.unlink(sock))
            p = bed.spawn("wireguard-go-" + side, ns, bed.pinned(["wireguard-go", "-f", dev]),
                          ready=lambda _, sock=sock: os.path.exists(sock), env=env)
            self.endpoints[side] = process_named(p.pid, "wireguard-go")
            peer = ["peer", keys[other][1], "allowed-ips", self.ADDR[other] + "/32"]
            if side == "client":
                peer += ["endpoint", "%s:%d" % (SERVER4, self.PORT)]
            port = self.PORT if side == "server" else self.PORT + 1
            bed.sh(ns, "wg set %s private-key %s listen-port %d %s" %
                   (dev, keys[side][0], port, " ".join(peer)))
            bed.sh(ns, "ip addr add %s/24 dev %s && ip link set %s up" % (self.ADDR[side], dev, dev))

    def down(self):
        for side in ("client", "server"):
            self.bed.stop("wireguard-go-" + side)


class OpenVPN:
    peer, transport = "openvpn", None
    ADDR = {"server": "10.234.0.1", "client": "10.234.0.2"}
    PORT = 1194
    CIPHER = "AES-256-GCM"

    def __init__(self, bed):
        self.bed = bed
        self.target = self.ADDR["server"]

    def _cert(self, side):
        """A self-signed certificate and key for side; its SHA-256 fingerprint, which the other
        side pins instead of trusting a CA."""
        cert, key = (os.path.join(self.bed.tmp, "ovpn-%s.%s" % (side, x)) for x in ("crt", "key"))
        run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-nodes", "-days", "2", "-subj", "/CN=" + side, "-keyout", key, "-out", cert])
        out = run(["openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", cert])
        return cert, key, out.strip().split("=", 1)[1]

    def up(self):
        bed = self.bed
        certs = {side: self._cert(side) for side in ("server", "client")}
        self.endpoints = {}
        for side, ns, other in (("server", bed.server, "client"), ("client", bed.client, "server")):
            cert, key, _ = certs[side]
            argv = ["openvpn", "--dev", bed.tag + "ov" + side[0], "--dev-type", "tun",
                    "--proto", "udp", "--data-ciphers", self.CIPHER, "--disable-dco",
                    "--cert", cert, "--key", key, "--peer-fingerprint", certs[other][2],
                    "--ifconfig", self.ADDR[side], self.ADDR[other], "--verb", "3"]
            if side == "server":
                argv += ["--tls-server", "--dh", "none", "--local", SERVER4,
                         "--lport", str(self.PORT)]
            else:
                argv += ["--tls-client", "--nobind", "--remote", SERVER4, str(self.PORT)]
            # The server completes its start only once the client has come.
            ready = "link local" if side == "server" else "Initialization Sequence Completed"
            p = bed.spawn("openvpn-" + side, ns, bed.pinned(argv), ready=lambda t: ready in t,
                          timeout=30)
            self.endpoints[side] = process_named(p.pid, "openvpn")
        deadline = time.monotonic() + 10
        while "Initialization Sequence Completed" not in bed.log("openvpn-server"):
            if time.monotonic() > deadline:
                raise Failure("openvpn's server did not complete:\n" + bed.log("openvpn-server"))
            time.sleep(0.1)
        ciphers = re.findall(r"Data Channel: cipher '([^']+)'", bed.log("openvpn-client"))
        if ciphers and ciphers[-1] != self.CIPHER:
            raise Failure("openvpn's data channel uses %s" % ciphers[-1])
        self.cipher = ciphers[-1] if ciphers else "unknown"

    def down(self):
        for side in ("client", "server"):
            self.bed.stop("openvpn-" + side)
