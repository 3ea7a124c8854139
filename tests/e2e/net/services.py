"""Small services for the server namespace, run as child processes of the testbed.

    services.py web ADDR...       HTTP on port 80: "/" is a short page, "/bytes/N" N pattern bytes,
                                  "/peer" the address the request came from
    services.py dns ADDR...       DNS on UDP port 53 answering A and AAAA for the testbed's names
    services.py blob ADDR...      TCP on port 9000: reads "N R\\n", sends N pattern bytes at R bytes
                                  a second (0: at once) and closes;
                                  TCP on port 9001: reads to EOF, answers the SHA-256 in hex
    services.py udpecho ADDR...   UDP on port 7: every datagram back to its sender
    services.py tls ADDR:PORT CERT KEY   a TLS site (the fallback of unauthenticated visits)

Each prints "ready" on standard output once every socket is bound, and runs until killed.
"""

import hashlib
import http.server
import socket
import socketserver
import ssl
import struct
import sys
import threading
import time

# The names the DNS service answers, shared with the tests through testbed.NAMES.
NAMES = {
    "web.halvik.test": ("203.0.113.80", "2001:db8:80::80"),
    "dns.halvik.test": ("1.1.1.1", "2606:4700:4700::1111"),
}

PAGE = b"<html><body>halvik testbed page</body></html>\n"


def pattern(n):
    """n bytes that depend only on n: SHA-256 counter blocks, so both sides can make them."""
    out = bytearray()
    block = 0
    seed = n.to_bytes(8, "big")
    while len(out) < n:
        out += hashlib.sha256(seed + block.to_bytes(8, "big")).digest() * 64
        block += 1
    return bytes(out[:n])


def family(addr):
    return socket.AF_INET6 if ":" in addr else socket.AF_INET


class _Web(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def do_GET(self):
        if self.path == "/":
            body = PAGE
        elif self.path == "/peer":
            body = self.client_address[0].encode() + b"\n"
        elif self.path.startswith("/bytes/") and self.path[7:].isdigit():
            body = pattern(int(self.path[7:]))
        else:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def _server_class(addr):
    class S(socketserver.ThreadingMixIn, http.server.HTTPServer):
        address_family = family(addr)
        daemon_threads = True
        allow_reuse_address = True
    return S


def web(addrs):
    servers = [_server_class(a)((a, 80), _Web) for a in addrs]
    return [s.serve_forever for s in servers]


def dns_answer(query):
    """The response to one DNS query (RFC 1035), or None for a message that is not a query."""
    if len(query) < 12:
        return None
    ident, flags, qd = struct.unpack("!HHH", query[:6])
    if flags & 0x8000 or qd != 1:
        return None
    pos, labels = 12, []
    while pos < len(query) and query[pos] != 0:
        n = query[pos]
        if n & 0xC0 or pos + 1 + n > len(query):
            return None
        labels.append(query[pos + 1:pos + 1 + n].decode("ascii", "replace").lower())
        pos += 1 + n
    if pos + 5 > len(query):
        return None
    qtype, qclass = struct.unpack("!HH", query[pos + 1:pos + 5])
    question = query[12:pos + 5]
    v4, v6 = NAMES.get(".".join(labels), (None, None))
    answers = []
    if qtype == 1 and v4:
        answers.append(struct.pack("!HHHIH", 0xC00C, 1, 1, 60, 4) + socket.inet_pton(socket.AF_INET, v4))
    if qtype == 28 and v6:
        answers.append(struct.pack("!HHHIH", 0xC00C, 28, 1, 60, 16) + socket.inet_pton(socket.AF_INET6, v6))
    rcode = 0 if v4 else 3
    head = struct.pack("!HHHHHH", ident, 0x8180 | (flags & 0x0100) | rcode, 1, len(answers), 0, 0)
    return head + question + b"".join(answers)


def _bound(kind, addr, port):
    s = socket.socket(family(addr), kind)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr, port))
    return s


def dns(addrs):
    def serve(s):
        while True:
            q, peer = s.recvfrom(4096)
            a = dns_answer(q)
            if a:
                s.sendto(a, peer)
    return [lambda s=_bound(socket.SOCK_DGRAM, a, 53): serve(s) for a in addrs]


def udpecho(addrs):
    def serve(s):
        while True:
            d, peer = s.recvfrom(65535)
            s.sendto(d, peer)
    return [lambda s=_bound(socket.SOCK_DGRAM, a, 7): serve(s) for a in addrs]


def _accepting(s, handle):
    s.listen(64)
    while True:
        c, _ = s.accept()
        threading.Thread(target=handle, args=(c,), daemon=True).start()


def _send_blob(c):
    with c:
        line = b""
        while not line.endswith(b"\n") and len(line) < 32:
            piece = c.recv(1)
            if not piece:
                return
            line += piece
        fields = line.split()
        n = int(fields[0]) if fields else 0
        rate = int(fields[1]) if len(fields) > 1 else 0
        data = pattern(n)
        if not rate:
            c.sendall(data)
            return
        start, step = time.monotonic(), max(rate // 50, 1)
        for sent in range(0, n, step):
            c.sendall(data[sent:sent + step])
            time.sleep(max(0.0, start + (sent + step) / rate - time.monotonic()))


def _hash_all(c):
    with c:
        h = hashlib.sha256()
        while True:
            piece = c.recv(1 << 16)
            if not piece:
                break
            h.update(piece)
        c.sendall(h.hexdigest().encode() + b"\n")


def blob(addrs):
    tasks = []
    for a in addrs:
        tasks.append(lambda s=_bound(socket.SOCK_STREAM, a, 9000): _accepting(s, _send_blob))
        tasks.append(lambda s=_bound(socket.SOCK_STREAM, a, 9001): _accepting(s, _hash_all))
    return tasks


def tls(args):
    addr, cert, key = args
    host, port = addr.rsplit(":", 1)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)

    def handle(c):
        try:
            with ctx.wrap_socket(c, server_side=True) as t:
                t.recv(4096)
                t.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % len(PAGE) + PAGE)
        except (OSError, ssl.SSLError):
            pass
    s = _bound(socket.SOCK_STREAM, host.strip("[]"), int(port))
    return [lambda: _accepting(s, handle)]


def main():
    kind, args = sys.argv[1], sys.argv[2:]
    tasks = {"web": web, "dns": dns, "blob": blob, "udpecho": udpecho, "tls": tls}[kind](args)
    threads = [threading.Thread(target=t, daemon=True) for t in tasks]
    for t in threads:
        t.start()
    print("ready", flush=True)
    for t in threads:
        t.join()


if __name__ == "__main__":
    main()
