"""Two network namespaces joined by two veth pairs, with halvik-server and its test services.

The client namespace reaches the server namespace over path "a" (10.231.1.0/24, fd31:1::/64)
and path "b" (10.231.2.0/24, fd31:2::/64); its default routes lead there too, through path a
(metric 100) and path b (metric 200), as a machine's do to its router. The server namespace's
loopback carries the tunnel's DNS servers (1.1.1.1, 2606:4700:4700::1111) and the "public" web
addresses, where the test services listen; it stands for the whole internet, so nothing is ever
addressed outside the namespaces made here. Without a tunnel the client reaches the services
directly; the web service's "/peer" tells which way a request came.

Everything made (namespaces, links, processes, /etc/netns entries, the temporary folder) is
removed by close(), which also runs on SIGINT, SIGTERM and SIGHUP.

Two variants serve the benchmarks: pin runs halvik-server and halvik-helper on the given cores
(a taskset list), and bridge puts the client's ends of both veth pairs into one bridge that
carries the client's addresses of both paths. A client that binds its sockets to its default
interface, as the helper does, then still sends each path over its own veth pair.
"""

import atexit
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import services  # noqa: E402

NAMES = services.NAMES
pattern = services.pattern

PATHS = {  # path name -> (client v4, server v4, client v6, server v6)
    "a": ("10.231.1.2", "10.231.1.1", "fd31:1::2", "fd31:1::1"),
    "b": ("10.231.2.2", "10.231.2.1", "fd31:2::2", "fd31:2::1"),
}
DNS4, DNS6 = "1.1.1.1", "2606:4700:4700::1111"
WEB4, WEB6 = NAMES["web.halvik.test"]
# Addresses in the built-in Iranian ranges, which a tunnel with direct routes sends past itself.
DIRECT4, DIRECT6 = "2.144.0.80", "2001:678:b0::80"
PUBLIC = [DNS4, DNS6, WEB4, WEB6, DIRECT4, DIRECT6]
SITE = "www.example.com"
UDP_PORT, TCP_PORT, REALITY_PORT = 4433, 4434, 443
FALLBACK = "127.0.0.1:8443"
METRICS = {"a": 100, "b": 200}  # of the client's default routes through each path
# The (path, transport) pairs of a URI: at most four fit; every transport and both paths.
DIALS = (("a", "udp"), ("a", "reality"), ("b", "tcp"), ("b", "udp"))


PREFIX = "hvke"  # of every namespace and link name


def bracket(host):
    """An address as it stands before ":port"."""
    return "[%s]" % host if ":" in host else host


class Failure(Exception):
    """A step of the testbed that did not work, with what it printed."""


def unavailable():
    """Why this machine cannot run the testbed, or "" when it can."""
    if os.geteuid() != 0:
        return "needs root: it creates network namespaces, veth pairs and a TUN device"
    for tool in ("ip", "openssl", "curl", "dig", "ping"):
        if shutil.which(tool) is None:
            return "needs the %r command (bash scripts/setup installs it)" % tool
    if not os.path.exists("/dev/net/tun"):
        return "needs /dev/net/tun"
    return ""


def run(argv, check=True, timeout=30, **kw):
    """Runs argv to its end; its output (standard error included) as text."""
    p = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                       timeout=timeout, **kw)
    if check and p.returncode != 0:
        raise Failure("%s: exit %d\n%s" % (" ".join(argv), p.returncode, p.stdout))
    return p.stdout


def links():
    """The link names of the machine's own namespace."""
    return sorted(line.split(":")[1].strip().split("@")[0]
                  for line in run(["ip", "-o", "link", "show"]).splitlines())


def namespaces():
    return sorted(line.split()[0] for line in run(["ip", "netns", "list"]).splitlines() if line)


class Testbed:
    """The namespaces, links and server processes of one run, named "<prefix><id>..."."""

    def __init__(self, bin_dir, prefix=PREFIX, pin=None, bridge=False):
        self.bin = bin_dir
        self.tag = tag = prefix + str(os.getpid() % 10000000)
        self.client, self.server = tag + "c", tag + "s"
        self.veth = {p: (tag + p, tag + p.upper()) for p in PATHS}  # client end, server end
        self.pin = pin
        self.bridge = tag + "br" if bridge else None
        self.tmp = tempfile.mkdtemp(prefix="halvik-e2e-")
        self.procs = []  # (name, Popen, log path)
        self._made_ns = []
        self._cleanups = []
        self._closed = False
        self._lock = threading.Lock()
        atexit.register(self.close)
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, self._on_signal)

    # -- lifetime ---------------------------------------------------------------------------

    def up(self):
        """Namespaces, links, addresses, services and halvik-server; raises Failure."""
        try:
            self._network()
            self._services()
            self._server()
        except BaseException:
            self.close()
            raise
        return self

    def close(self):
        """Removes everything made; safe to call more than once."""
        with self._lock:
            if self._closed:
                return
            self._closed = True
        for name, p, _ in reversed(self.procs):
            self._stop(p)
        for fn in reversed(self._cleanups):
            try:
                fn()
            except Exception as e:  # the rest must still be removed
                print("testbed clean-up: %s" % e, file=sys.stderr)
        for ns in self._made_ns:
            # Whatever still runs inside the namespace was started here.
            for pid in run(["ip", "netns", "pids", ns], check=False).split():
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except (ProcessLookupError, ValueError):
                    pass
            run(["ip", "netns", "del", ns], check=False)
            shutil.rmtree("/etc/netns/" + ns, ignore_errors=True)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def _on_signal(self, sig, frame):
        self.close()
        signal.signal(sig, signal.SIG_DFL)
        os.kill(os.getpid(), sig)

    def on_close(self, fn):
        """Runs fn on close(), after the processes have stopped, before the namespaces go."""
        self._cleanups.append(fn)

    def __enter__(self):
        return self.up()

    def __exit__(self, *exc):
        self.close()

    # -- running things ---------------------------------------------------------------------

    def ns(self, name, argv):
        return ["ip", "netns", "exec", name] + list(argv)

    def pinned(self, argv):
        """argv on the testbed's cores, when it has some."""
        return (["taskset", "-c", self.pin] if self.pin else []) + list(argv)

    def client_dev(self, path):
        """The client's link that carries path's addresses."""
        return self.bridge or self.veth[path][0]

    def sh(self, name, command, check=True, timeout=30):
        """A shell command in namespace name; its output."""
        return run(self.ns(name, ["sh", "-c", command]), check=check, timeout=timeout)

    def spawn(self, label, name, argv, ready=None, timeout=15, **kw):
        """Starts argv in namespace name with its output in a log file of the temporary folder.
        ready, a function of the log's text, must hold within timeout seconds."""
        log_path = os.path.join(self.tmp, "%s-%d.log" % (label, len(self.procs)))
        log = open(log_path, "wb")
        p = subprocess.Popen(self.ns(name, argv), stdout=log, stderr=subprocess.STDOUT,
                             stdin=subprocess.DEVNULL, start_new_session=True, **kw)
        log.close()
        self.procs.append((label, p, log_path))
        if ready:
            deadline = time.monotonic() + timeout
            while not ready(self.log(label)):
                if p.poll() is not None:
                    raise Failure("%s exited with %d:\n%s" % (label, p.returncode, self.log(label)))
                if time.monotonic() > deadline:
                    raise Failure("%s not ready within %d s:\n%s" % (label, timeout, self.log(label)))
                time.sleep(0.05)
        return p

    def log(self, label):
        """The output of the latest process started as label."""
        for name, _, path in reversed(self.procs):
            if name == label:
                with open(path, errors="replace") as f:
                    return f.read()
        return ""

    def stop(self, label):
        """Stops the latest process started as label (SIGTERM, then SIGKILL); its exit status."""
        for name, p, _ in reversed(self.procs):
            if name == label:
                self._stop(p)
                return p.returncode
        raise KeyError(label)

    @staticmethod
    def _stop(p, grace=5):
        if p.poll() is None:
            try:
                os.killpg(p.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                p.wait(grace)
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                p.wait()

    # -- the network ------------------------------------------------------------------------

    def _network(self):
        for name in (self.client, self.server):
            # ip netns exec mounts this file over /etc/resolv.conf inside the namespace.
            os.makedirs("/etc/netns/" + name, exist_ok=True)
            with open("/etc/netns/%s/resolv.conf" % name, "w") as f:
                f.write("nameserver %s\n" % (DNS4 if name == self.server else PATHS["a"][1]))
            run(["ip", "netns", "add", name])
            self._made_ns.append(name)
            # Addresses stay on a link taken down, as they do on a real interface that loses
            # its carrier.
            self.sh(name, "ip link set lo up; sysctl -qw net.ipv6.conf.all.disable_ipv6=0 "
                          "net.ipv6.conf.default.accept_dad=0 net.ipv6.conf.all.keep_addr_on_down=1 "
                          "net.ipv6.conf.default.keep_addr_on_down=1")
        if self.bridge:
            # The bridge learns which port leads to each server address; the server answers
            # ARP only on the link that carries the address asked for.
            self.sh(self.client, "ip link add %s type bridge && ip link set %s up" %
                    (self.bridge, self.bridge))
            self.sh(self.server, "sysctl -qw net.ipv4.conf.all.arp_ignore=1")
        for path, (c4, s4, c6, s6) in PATHS.items():
            cend, send = self.veth[path]
            run(["ip", "link", "add", cend, "netns", self.client, "type", "veth",
                 "peer", "name", send, "netns", self.server])
            if self.bridge:
                self.sh(self.client, "ip link set %s master %s" % (cend, self.bridge))
            for name, dev, a4, a6 in ((self.client, self.client_dev(path), c4, c6),
                                      (self.server, send, s4, s6)):
                self.sh(name, "ip addr add %s/24 dev %s && ip addr add %s/64 dev %s nodad && "
                              "ip link set %s up" % (a4, dev, a6, dev, dev))
            if self.bridge:
                self.sh(self.client, "ip link set %s up" % cend)
        for path in PATHS:
            self._default_routes(path)
        for a in PUBLIC:
            self.sh(self.server, "ip addr add %s/%d dev lo" % (a, 128 if ":" in a else 32))
        # A packet for one path's server address that arrives over the other path is dropped
        # (strict reverse-path check), so that a cut path is gone and not quietly rerouted by
        # the client's other default route.
        self.sh(self.server, "nft 'add table inet hvke; add chain inet hvke pre { type filter "
                             "hook prerouting priority -150; }; add rule inet hvke pre iif lo "
                             "accept; add rule inet hvke pre fib saddr . iif oif missing drop; "
                             "add set inet hvke cut4 { type ipv4_addr; }; "
                             "add set inet hvke cut6 { type ipv6_addr; }; "
                             "add rule inet hvke pre ip daddr @cut4 drop; "
                             "add rule inet hvke pre ip6 daddr @cut6 drop'")
        # The server's echo relay uses unprivileged ICMP sockets.
        self.sh(self.server, "sysctl -qw net.ipv4.ping_group_range='0 2147483647' "
                             "net.ipv4.ip_forward=0")

    def link(self, path, up):
        """Takes path's veth pair down or up, both ends, as a cut cable would."""
        state = "up" if up else "down"
        _, s4, _, s6 = PATHS[path]
        # The path's server addresses are gone with it, also for packets that the client's other
        # default route would carry there.
        verb = "delete" if up else "add"
        for family, addr in (("cut4", s4), ("cut6", s6)):  # a link already up has none to delete
            self.sh(self.server, "nft '%s element inet hvke %s { %s }'" % (verb, family, addr),
                    check=not up)
        self.sh(self.client, "ip link set %s %s" % (self.veth[path][0], state))
        self.sh(self.server, "ip link set %s %s" % (self.veth[path][1], state))
        if up:  # the kernel dropped the default routes through the link; its router gives them back
            self._default_routes(path)

    def _default_routes(self, path):
        _, s4, _, s6 = PATHS[path]
        dev, metric = self.client_dev(path), METRICS[path]
        self.sh(self.client, "ip route replace default via %s dev %s metric %d && "
                             "ip -6 route replace default via %s dev %s metric %d" %
                (s4, dev, metric, s6, dev, metric))

    def _services(self):
        ready = lambda text: "ready" in text  # noqa: E731
        py = [sys.executable, os.path.join(HERE, "services.py")]
        self.spawn("web", self.server, py + ["web", WEB4, WEB6, DIRECT4, DIRECT6], ready)
        self.spawn("dns", self.server, py + ["dns", DNS4, DNS6], ready)
        self.spawn("blob", self.server, py + ["blob", WEB4, WEB6], ready)
        self.spawn("udpecho", self.server, py + ["udpecho", WEB4, WEB6], ready)
        cert, key = os.path.join(self.tmp, "site.crt"), os.path.join(self.tmp, "site.key")
        run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-nodes", "-days", "2", "-subj", "/CN=" + SITE, "-addext", "subjectAltName=DNS:" + SITE,
             "-keyout", key, "-out", cert])
        self.spawn("site", self.server, py + ["tls", FALLBACK, cert, key], ready)

    # -- the server -------------------------------------------------------------------------

    def exe(self, name):
        return os.path.join(self.bin, name)

    def _server(self):
        starter = os.path.join(self.tmp, "init.json")
        run([self.exe("halvik-server"), "init", "--host", PATHS["a"][1], "--site", SITE,
             "--config", starter])
        with open(starter) as f:
            cfg = json.load(f)
        # One UDP socket per address: a wildcard socket answers from the address the kernel
        # picks for the reply, which differs from the one dialled when the client's sockets
        # are bound to its default interface and the dialled address belongs to the other path.
        cfg["udp"] = ["%s:%d" % (bracket(a), UDP_PORT) for p in PATHS.values() for a in (p[1], p[3])]
        cfg["tcp"] = [":%d" % TCP_PORT]
        cfg["reality"]["listen"] = [":%d" % REALITY_PORT]
        cfg["reality"]["fallback"] = FALLBACK
        cfg["db"] = os.path.join(self.tmp, "server.db")
        cfg["logs"] = os.path.join(self.tmp, "uploads")
        cfg["places"] = ["testbed"]
        cfg["allow_dest"] = [a + ("/128" if ":" in a else "/32") for a in PUBLIC]
        self.server_config = cfg
        self.config_path = self._write_config(cfg, "server.json")
        self.start_server()

    def start_server(self):
        """halvik-server with the testbed's config; waits for its three listeners."""
        self.spawn("server", self.server, self.pinned([self.exe("halvik-server"), "serve",
                                                        "--config", self.config_path]),
                   ready=lambda t: t.count("listening ") >= 6)

    def _write_config(self, cfg, name):
        path = os.path.join(self.tmp, name)
        # It holds the server's keys: owner-only, as the operator tool makes it.
        with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            json.dump(cfg, f, indent=2)
        return path

    def uri(self, pairs=DIALS, family=4):
        """A version-2 URI from the operator tool: a token for a new client key whose endpoints
        offer each (path, transport) of pairs at the server's address of that family."""
        endpoints = []
        for path, transport in pairs:
            host = bracket(PATHS[path][1 if family == 4 else 3])
            port = REALITY_PORT if transport == "reality" else TCP_PORT
            e = {"addr": "%s:%d" % (host, port), "transports": transport}
            if transport == "udp":
                e["udp_port"] = UDP_PORT
            endpoints.append(e)
        cfg = dict(self.server_config, endpoints=endpoints)
        path = self._write_config(cfg, "issue.json")
        return run([self.exe("halvik-server"), "uri", "--config", path, "--token", "yes"]).strip()

    def probe(self, uri, dest=None, data=b"", transports=None, timeout=60, json_events=False):
        """halvik-probe in the client namespace; (exit status, standard output, standard error)."""
        argv = [self.exe("halvik-probe"), "--timeout", str(timeout)]
        if transports:
            argv += ["--transports", transports]
        if dest:
            argv += ["--dest", dest]
        if json_events:
            argv += ["--json"]
        p = subprocess.run(self.ns(self.client, argv + [uri]), input=data, capture_output=True,
                           timeout=timeout + 15)
        return p.returncode, p.stdout, p.stderr.decode(errors="replace")

    # -- the helper in the client namespace -------------------------------------------------

    def start_helper(self, label="helper"):
        """halvik-helper debug in the client namespace with a data folder of its own (the same
        folder on every call); waits for its control socket."""
        self.data = os.path.join(self.tmp, "data")
        os.makedirs(self.data, exist_ok=True)
        sock = os.path.join(self.data, "helper.sock")
        if os.path.exists(sock):
            os.unlink(sock)
        env = dict(os.environ, HALVIK_DATA_DIR=self.data)
        return self.spawn(label, self.client, self.pinned([self.exe("halvik-helper"), "debug"]),
                          ready=lambda _: os.path.exists(sock), env=env)

    def ctl(self, request, timeout=60):
        """One control request (a dict) to the helper; its answer as a dict."""
        env = dict(os.environ, HALVIK_DATA_DIR=self.data)
        out = run(self.ns(self.client, [self.exe("halvik-helper"), "ctl", json.dumps(request)]),
                  timeout=timeout, env=env)
        lines = [line for line in out.splitlines() if line.startswith("{")]
        if not lines:
            raise Failure("no answer to %s: %r" % (request, out))
        return json.loads(lines[-1])

    def host_state(self):
        """The client namespace's links, addresses, routes, rules and resolv.conf, as text."""
        return self.sh(self.client, "ip -o link show | sed 's/^[0-9]*: //'; ip -o addr show; "
                                    "ip -4 route show table all; ip -6 route show table all; "
                                    "ip -4 rule; ip -6 rule; echo; cat /etc/resolv.conf")


class Transfer:
    """A download of n pattern bytes (at rate bytes per second, 0: at once) from the blob
    service through halvik-probe, read on a task of its own so that a test can change the
    network while it runs."""

    def __init__(self, bed, uri, n, dest_host=WEB4, rate=0, timeout=120):
        self.n = n
        self.received = 0
        self.hash = hashlib.sha256()
        host = bracket(dest_host)
        argv = [bed.exe("halvik-probe"), "--timeout", str(timeout), "--json", "--dest",
                "%s:9000" % host, uri]
        self.err_path = os.path.join(bed.tmp, "transfer-%d.log" % id(self))
        self._err = open(self.err_path, "wb")
        self.p = subprocess.Popen(bed.ns(bed.client, argv), stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=self._err, start_new_session=True)
        bed.procs.append(("transfer", self.p, self.err_path))
        self.p.stdin.write(b"%d %d\n" % (n, rate))
        self.p.stdin.close()
        self._task = threading.Thread(target=self._read, daemon=True)
        self._task.start()
        self.timeout = timeout

    def _read(self):
        while True:
            piece = self.p.stdout.read1(1 << 16)
            if not piece:
                break
            self.hash.update(piece)
            self.received += len(piece)

    def wait_for(self, nbytes, timeout=30):
        """Waits until nbytes have arrived; False when they have not within timeout."""
        deadline = time.monotonic() + timeout
        while self.received < nbytes and time.monotonic() < deadline and self._task.is_alive():
            time.sleep(0.01)
        return self.received >= nbytes

    def events(self):
        """The probe's events so far, one JSON object each."""
        with open(self.err_path, errors="replace") as f:
            return [json.loads(line) for line in f if line.startswith("{")]

    def finish(self):
        """(exit status, whether all n bytes arrived intact, probe's events)."""
        self._task.join(self.timeout + 10)
        status = self.p.wait(10)
        self._err.close()
        with open(self.err_path, errors="replace") as f:
            events = f.read()
        intact = self.received == self.n and self.hash.digest() == \
            hashlib.sha256(pattern(self.n)).digest()
        return status, intact, events
