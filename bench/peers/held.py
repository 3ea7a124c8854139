"""Many TCP connections held open at once, each answering one ping-pong once all are open.

    held.py serve ADDR PORT     accepts connections and answers every "ping\\n" with "pong\\n";
                                prints "ready" once listening, runs until killed
    held.py hold ADDR PORT N    opens N connections, then sends "ping\\n" on each and waits for
                                the "pong\\n"s; prints {"wanted", "open", "answered", "open_s",
                                "answer_s"} as one JSON line, then holds them until standard
                                input closes

Both run one thread over a selector, so that the process itself stays small.
"""

import json
import resource
import selectors
import socket
import sys
import time

PING, PONG = b"ping\n", b"pong\n"


def more_files(n):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = max(soft, min(hard, n + 64)) if hard != resource.RLIM_INFINITY else max(soft, n + 64)
    resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))


def serve(addr, port):
    more_files(1 << 16)
    sel = selectors.DefaultSelector()
    ls = socket.socket(socket.AF_INET6 if ":" in addr else socket.AF_INET)
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind((addr, port))
    ls.listen(4096)
    ls.setblocking(False)
    sel.register(ls, selectors.EVENT_READ)
    print("ready", flush=True)
    pending = {}
    while True:
        for key, _ in sel.select():
            s = key.fileobj
            if s is ls:
                try:
                    c, _ = ls.accept()
                except BlockingIOError:
                    continue
                c.setblocking(False)
                pending[c] = b""
                sel.register(c, selectors.EVENT_READ)
                continue
            try:
                data = s.recv(64)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                data = b""
            if not data:
                sel.unregister(s)
                pending.pop(s, None)
                s.close()
                continue
            pending[s] += data
            while PING in pending[s]:
                pending[s] = pending[s].replace(PING, b"", 1)
                s.sendall(PONG)


def hold(addr, port, n, timeout=120):
    more_files(n)
    t0 = time.monotonic()
    conns = []
    for _ in range(n):
        try:
            conns.append(socket.create_connection((addr, port), timeout=10))
        except OSError as e:
            print("connect %d: %s" % (len(conns), e), file=sys.stderr, flush=True)
            break
    opened = time.monotonic()
    sel = selectors.DefaultSelector()
    got = {}
    for c in conns:
        try:
            c.sendall(PING)
        except OSError:
            continue
        c.setblocking(False)
        got[c] = b""
        sel.register(c, selectors.EVENT_READ)
    answered, closed, failed = 0, 0, {}
    deadline = opened + timeout
    while got and time.monotonic() < deadline:
        for key, _ in sel.select(max(0.0, deadline - time.monotonic())):
            c = key.fileobj
            try:
                data = c.recv(64)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError as e:
                failed[e.strerror] = failed.get(e.strerror, 0) + 1
                data = None
            if data:
                got[c] += data
            if got[c] == PONG or not data:
                answered += got[c] == PONG
                closed += data == b""
                sel.unregister(c)
                del got[c]
    print(json.dumps({"wanted": n, "open": len(conns), "answered": answered,
                      "closed": closed, "failed": failed, "open_s": round(opened - t0, 3),
                      "answer_s": round(time.monotonic() - opened, 3)}), flush=True)
    sys.stdin.read()
    for c in conns:
        c.close()


def main():
    kind, addr, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if kind == "serve":
        serve(addr, port)
    else:
        hold(addr, port, int(sys.argv[4]))


if __name__ == "__main__":
    main()
