"""Many TCP connections held open at once, for the testbed's connection test and the tunnel
benchmark: an echo server and a client that holds N connections open and checks that each one
answers.

  many_conns.py echo ADDR PORT
      Echoes every connection's bytes back; prints "ready" once listening, runs until killed.
  many_conns.py client HOST PORT N
      Opens N connections (at most 512 handshakes at once; the first failure ends the opening,
      told on standard error, and the rounds go on over the connections that opened), then
      sends each a message of its own and waits for the echo ("round"). It prints one JSON line
      per round ("round", "wanted", "open", "answered", "wrong", "open_s", "round_s") and starts
      the next round on each line read from standard input, so that the caller can look at the
      processes in between; at the end of input it closes everything.

Everything is one thread with epoll, so N is bounded by descriptors, not threads.
"""

import errno
import json
import resource
import select
import socket
import sys
import time

PENDING = 512  # connection attempts in flight at once
BACKLOG = 4096


def raise_fd_limit(n):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = max(soft, n)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, max(hard, want)))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))


def echo(addr, port):
    raise_fd_limit(65536)
    ls = socket.socket(socket.AF_INET6 if ":" in addr else socket.AF_INET, socket.SOCK_STREAM)
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind((addr, port))
    ls.listen(BACKLOG)
    ls.setblocking(False)
    ep = select.epoll()
    ep.register(ls.fileno(), select.EPOLLIN)
    conns = {}
    print("ready", flush=True)
    while True:
        for fd, ev in ep.poll():
            if fd == ls.fileno():
                while True:
                    try:
                        c, _ = ls.accept()
                    except BlockingIOError:
                        break
                    c.setblocking(False)
                    conns[c.fileno()] = c
                    ep.register(c.fileno(), select.EPOLLIN)
                continue
            c = conns[fd]
            try:
                data = c.recv(65536)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                data = b""
            if data:
                try:
                    c.sendall(data)  # messages are small: the send buffer takes them whole
                    continue
                except OSError:
                    pass
            ep.unregister(fd)
            del conns[fd]
            c.close()


def open_all(host, port, n, deadline):
    """Up to n connected sockets: all of them, or those that opened before the first failure."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    ep = select.epoll()
    pending, done = {}, []
    started = 0
    try:
        while len(done) < n:
            while started < n and len(pending) < PENDING:
                s = socket.socket(family, socket.SOCK_STREAM)
                s.setblocking(False)
                err = s.connect_ex((host, port))
                if err not in (0, errno.EINPROGRESS):
                    s.close()
                    raise OSError(err, "connect %d: %s" % (started, errno.errorcode.get(err, err)))
                pending[s.fileno()] = s
                ep.register(s.fileno(), select.EPOLLOUT)
                started += 1
            if time.monotonic() > deadline:
                raise TimeoutError("%d of %d connections open" % (len(done), n))
            for fd, _ in ep.poll(1.0):
                s = pending.pop(fd)
                ep.unregister(fd)
                err = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                if err:
                    s.close()
                    raise OSError(err, "connection %d: %s" % (len(done), errno.errorcode.get(err, err)))
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                done.append(s)
    except OSError as e:  # TimeoutError too
        print("opening: %s" % e, file=sys.stderr, flush=True)
        for s in pending.values():
            s.close()
    ep.close()
    return done


def round_trip(socks, tag, deadline):
    """Sends each socket its own message and waits for all echoes; (answered, wrong)."""
    ep = select.epoll()
    want, got = {}, {}
    answered, wrong = 0, 0
    for i, s in enumerate(socks):
        msg = b"%s %d\n" % (tag, i)
        try:
            s.send(msg)
        except OSError:
            wrong += 1  # closed under the client
            continue
        want[s.fileno()] = msg
        got[s.fileno()] = b""
        ep.register(s.fileno(), select.EPOLLIN)
    by_fd = {s.fileno(): s for s in socks}
    left = len(want)
    while left and time.monotonic() < deadline:
        for fd, _ in ep.poll(1.0):
            try:
                data = by_fd[fd].recv(4096)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            got[fd] += data
            if data and len(got[fd]) < len(want[fd]):
                continue
            ep.unregister(fd)
            left -= 1
            if got[fd] == want[fd]:
                answered += 1
            else:
                wrong += 1
                if wrong <= 3:
                    print("%s: got %r" % (want[fd].strip().decode(), got[fd]), file=sys.stderr)
    ep.close()
    return answered, wrong


def client(host, port, n):
    raise_fd_limit(n + 256)
    t0 = time.monotonic()
    socks = open_all(host, port, n, t0 + 60 + n / 50)
    opened = time.monotonic() - t0
    for s in socks:
        s.setblocking(False)
    rnd = 0
    while True:
        t = time.monotonic()
        answered, wrong = round_trip(socks, b"round%d" % rnd, t + 60 + n / 100)
        print(json.dumps({"round": rnd, "wanted": n, "open": len(socks), "answered": answered,
                          "wrong": wrong, "open_s": round(opened, 2),
                          "round_s": round(time.monotonic() - t, 2)}), flush=True)
        rnd += 1
        if not sys.stdin.readline():
            break
    for s in socks:
        s.close()


def main():
    kind, args = sys.argv[1], sys.argv[2:]
    if kind == "echo":
        echo(args[0], int(args[1]))
    elif kind == "client":
        client(args[0], int(args[1]), int(args[2]))
    else:
        sys.exit("unknown mode %r" % kind)


if __name__ == "__main__":
    main()
