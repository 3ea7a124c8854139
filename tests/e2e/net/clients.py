"""Clients for the client namespace, run by the cases under ip netns exec.

    clients.py down HOST N RATE      downloads N pattern bytes from the blob service at RATE bytes
                                     a second (0: at once); prints the byte count and whether they
                                     are intact
    clients.py up HOST N             uploads N pattern bytes; prints whether the hash came back right
    clients.py udp HOST COUNT        COUNT datagrams to the echo service; prints how many came back
                                     intact
    clients.py rtt HOST COUNT INTERVAL   COUNT small datagrams to the echo service, one every INTERVAL
                                     seconds; prints the round-trip times in milliseconds of those
                                     that came back within a second
    clients.py capture SECONDS DEV...   captures every frame on the devices for SECONDS; prints one
                                     JSON object per IP packet: dev, family, src, dst, proto, ports

A failure to connect prints "error: ..." and exits 1.
"""

import hashlib
import json
import os
import select
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from services import pattern  # noqa: E402


def family(host):
    return socket.AF_INET6 if ":" in host else socket.AF_INET


def connect(host, port, timeout=30):
    s = socket.socket(family(host), socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.connect((host, port))
    return s


def down(host, n, rate):
    s = connect(host, 9000)
    s.sendall(b"%d %d\n" % (n, rate))
    h, got, shown = hashlib.sha256(), 0, 0
    while True:
        piece = s.recv(1 << 16)
        if not piece:
            break
        h.update(piece)
        got += len(piece)
        if got - shown >= 1 << 18:
            sys.stderr.write("progress %d\n" % got)
            sys.stderr.flush()
            shown = got
    intact = got == n and h.digest() == hashlib.sha256(pattern(n)).digest()
    print(json.dumps({"bytes": got, "intact": intact}))


def up(host, n):
    s = connect(host, 9001)
    data = pattern(n)
    s.sendall(data)
    s.shutdown(socket.SHUT_WR)
    answer = b""
    while True:
        piece = s.recv(256)
        if not piece:
            break
        answer += piece
    print(json.dumps({"bytes": n, "intact": answer.strip().decode() == hashlib.sha256(data).hexdigest()}))


def udp(host, count):
    s = socket.socket(family(host), socket.SOCK_DGRAM)
    s.connect((host, 7))
    s.settimeout(0.5)
    back = 0
    for i in range(count):
        d = os.urandom(16 + (i * 37) % 1200)
        s.send(d)
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline:
            try:
                if s.recv(65535) == d:
                    back += 1
                    break
            except socket.timeout:
                s.send(d)
    print(json.dumps({"sent": count, "back": back}))


def rtt(host, count, interval):
    s = socket.socket(family(host), socket.SOCK_DGRAM)
    s.connect((host, 7))
    times = []
    for i in range(count):
        d = struct.pack("!I", i) + bytes(52)
        sent = time.monotonic()
        s.send(d)
        while True:
            left = sent + 1 - time.monotonic()
            if left <= 0 or not select.select([s], [], [], left)[0]:
                break
            if s.recv(65535) == d:
                times.append((time.monotonic() - sent) * 1e3)
                break
        time.sleep(max(0.0, sent + interval - time.monotonic()))
    print(json.dumps({"sent": count, "rtt_ms": times}))


def decode(dev, frame):
    """The IP header's summary of one captured Ethernet frame, or None for other frames."""
    if len(frame) < 14:
        return None
    return decode_ip(dev, struct.unpack("!H", frame[12:14])[0], frame[14:])


def decode_ip(dev, ethertype, ip):
    """The summary of one IP packet; an ICMP error carries the summary of the packet it is
    about as "inner"."""
    if ethertype == 0x0800 and len(ip) >= 20:
        ihl = (ip[0] & 15) * 4
        proto, src, dst = ip[9], socket.inet_ntop(socket.AF_INET, ip[12:16]), \
            socket.inet_ntop(socket.AF_INET, ip[16:20])
        rest = ip[ihl:]
    elif ethertype == 0x86DD and len(ip) >= 40:
        proto, src, dst = ip[6], socket.inet_ntop(socket.AF_INET6, ip[8:24]), \
            socket.inet_ntop(socket.AF_INET6, ip[24:40])
        rest = ip[40:]
    else:
        return None
    out = {"dev": dev, "src": src, "dst": dst, "proto": proto}
    if proto in (6, 17) and len(rest) >= 4:
        out["sport"], out["dport"] = struct.unpack("!HH", rest[:4])
    elif proto in (1, 58) and rest:
        out["type"] = rest[0]
        if (proto, rest[0]) in ((1, 3), (1, 11), (58, 1), (58, 3)):
            inner = decode_ip(dev, 0x0800 if proto == 1 else 0x86DD, rest[8:])
            if inner:
                out["inner"] = inner
    return out


def capture(seconds, devs):
    socks = {}
    for dev in devs:
        s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
        s.bind((dev, 0))
        socks[s] = dev
    print("capturing", file=sys.stderr, flush=True)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        ready, _, _ = select.select(list(socks), [], [], max(0.0, end - time.monotonic()))
        for s in ready:
            frame = s.recv(65535)
            seen = decode(socks[s], frame)
            if seen:
                print(json.dumps(seen), flush=True)


def main():
    kind, args = sys.argv[1], sys.argv[2:]
    try:
        if kind == "down":
            down(args[0], int(args[1]), int(args[2]))
        elif kind == "up":
            up(args[0], int(args[1]))
        elif kind == "udp":
            udp(args[0], int(args[1]))
        elif kind == "rtt":
            rtt(args[0], int(args[1]), float(args[2]))
        elif kind == "capture":
            capture(float(args[0]), args[1:])
    except OSError as e:
        print("error: %s" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
