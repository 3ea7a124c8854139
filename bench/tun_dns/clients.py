"""UDP clients for the client namespace, run by run.py under ip netns exec.

    clients.py dns HOST COUNT INTERVAL fresh|same
        COUNT queries for an A record of web.halvik.test to HOST port 53, one every INTERVAL
        seconds, each from a socket of its own (fresh: every query is a new UDP flow) or all from
        one socket (same: one flow). Prints the round-trip times in milliseconds of the answers
        that came back within a second, as JSON.
    clients.py echo HOST PORT COUNT INTERVAL fresh|same
        The same with small datagrams to a UDP echo service on HOST port PORT.
    clients.py flows HOST N
        One datagram from each of N sockets to the echo service on HOST port 7, all sent (a
        hundred every 10 ms) before any answer is awaited: N flows at once. Prints how many came
        back within 10 seconds.
"""

import json
import select
import socket
import struct
import sys
import time


def question(ident):
    name = b"".join(bytes([len(p)]) + p for p in b"web.halvik.test".split(b".")) + b"\0"
    return struct.pack("!HHHHHH", ident, 0x0100, 1, 0, 0, 0) + name + struct.pack("!HH", 1, 1)


def flows(host, n):
    fam = socket.AF_INET6 if ":" in host else socket.AF_INET
    socks = []
    for i in range(n):
        s = socket.socket(fam, socket.SOCK_DGRAM)
        s.connect((host, 7))
        s.send(b"flow %d" % i)
        socks.append(s)
        if i % 100 == 99:
            time.sleep(0.01)
    poller, waiting = select.poll(), {s.fileno(): s for s in socks}
    for fd in waiting:
        poller.register(fd, select.POLLIN)
    deadline = time.monotonic() + 10
    while waiting and time.monotonic() < deadline:
        for fd, _ in poller.poll(100):
            waiting.pop(fd).recv(65535)
            poller.unregister(fd)
    print(json.dumps({"flows": n, "answered": n - len(waiting)}))


def rtts(host, port, count, interval, mode, message):
    """Round trips of COUNT messages (message(i) gives the i-th; an answer starts with its first two
    bytes)."""
    fam = socket.AF_INET6 if ":" in host else socket.AF_INET
    s, times = None, []
    for i in range(count):
        if s is None or mode == "fresh":
            if s is not None:
                s.close()
            s = socket.socket(fam, socket.SOCK_DGRAM)
            s.connect((host, port))
        q = message(i & 0xFFFF)
        sent = time.monotonic()
        s.send(q)
        while True:
            left = sent + 1 - time.monotonic()
            if left <= 0 or not select.select([s], [], [], left)[0]:
                break
            a = s.recv(4096)
            if a[:2] == q[:2]:
                times.append((time.monotonic() - sent) * 1e3)
                break
        time.sleep(max(0.0, sent + interval - time.monotonic()))
    print(json.dumps({"sent": count, "rtt_ms": times}))


if __name__ == "__main__":
    a = sys.argv
    if a[1] == "flows":
        flows(a[2], int(a[3]))
    elif a[1] == "echo":
        rtts(a[2], int(a[3]), int(a[4]), float(a[5]), a[6], lambda i: struct.pack("!H", i) + bytes(30))
    else:
        rtts(a[2], 53, int(a[3]), float(a[4]), a[5], question)
