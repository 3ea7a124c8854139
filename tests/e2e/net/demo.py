"""The tunnel demo between two network namespaces: demo.py BIN_DIR. scripts/demo builds the
programs and runs this; it prints one line per step and exits non-zero on the first failure,
removing everything it made (also when interrupted)."""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import testbed  # noqa: E402
from testbed import DNS4, DNS6, WEB4, WEB6  # noqa: E402

GET = b"GET / HTTP/1.0\r\nHost: web.halvik.test\r\n\r\n"


def say(text):
    print("demo: " + text, flush=True)


def step(what, ok, detail=""):
    if not ok:
        raise testbed.Failure("%s failed%s" % (what, ":\n" + detail if detail else ""))


def wait_on(bed, timeout=20):
    """The helper's status once its state is "on" with every path of the URI up, or the last."""
    deadline = time.monotonic() + timeout
    while True:
        status = bed.ctl({"op": "status"}).get("status", {})
        if status.get("state") == "on" and len(status.get("paths") or []) >= len(testbed.DIALS):
            return status
        if time.monotonic() > deadline:
            return status
        time.sleep(0.2)


def server_side(bed, uri):
    for transport in ("udp", "tcp", "reality"):
        status, out, err = bed.probe(uri, dest="%s:80" % WEB4, data=GET, transports=transport,
                                     timeout=20)
        step("halvik-probe over %s" % transport, status == 0 and testbed.services.PAGE in out, err)
    say("halvik-probe reached the server-side web service over udp, tcp and reality")


def tunnel(bed, uri):
    before = bed.host_state()
    bed.start_helper()
    say("halvik-helper debug runs in %s with data folder %s" % (bed.client, bed.data))
    answer = bed.ctl({"op": "start", "uri": uri})
    step("start", "err" not in answer, answer.get("err", ""))
    status = wait_on(bed)
    step("session", status.get("state") == "on", str(status))
    say("start: tunnel up, state %s" % status["state"])

    page = bed.sh(bed.client, "curl -sS --max-time 10 http://web.halvik.test/", check=False)
    step("curl through the tunnel", testbed.services.PAGE.decode() in page, page)
    say("curl http://web.halvik.test/ through the tunnel: %d bytes" % len(page))
    for qtype, want, server in (("A", WEB4, DNS4), ("AAAA", WEB6, DNS6)):
        got = bed.sh(bed.client, "dig +short +time=3 +tries=2 @%s web.halvik.test %s" %
                     (server, qtype), check=False).strip()
        step("dig %s through the tunnel" % qtype, got == want, got)
    say("dig web.halvik.test A and AAAA through the tunnel: %s, %s" % (WEB4, WEB6))
    out = bed.sh(bed.client, "ping -c 3 -i 0.2 -W 3 %s" % DNS4, check=False)
    step("ping through the tunnel", " 0% packet loss" in out, out)
    say("ping %s through the tunnel: %s" % (DNS4, out.strip().splitlines()[-1]))

    status = bed.ctl({"op": "status"})["status"]
    paths = ", ".join("%s %d ms" % (p["t"], p["rtt"]) for p in status.get("paths") or [])
    say("status: %s, paths %s; %d bytes up, %d down" % (status["state"], paths, status["up"],
                                                       status["down"]))
    answer = bed.ctl({"op": "stop"})
    step("stop", "err" not in answer, answer.get("err", ""))
    after = bed.host_state()
    step("stop restoring the client namespace", after == before,
         "before:\n%s\nafter:\n%s" % (before, after))
    say("stop: tunnel down, routes, addresses and DNS of %s as before" % bed.client)


def main():
    why = testbed.unavailable()
    if why:
        print("demo: " + why + "; run it as root: sudo bash scripts/demo", file=sys.stderr)
        return 2
    bed = testbed.Testbed(sys.argv[1])
    try:
        bed.up()
        say("namespaces %s and %s joined by two veth pairs (10.231.1.0/24 and 10.231.2.0/24, "
            "fd31:1::/64 and fd31:2::/64)" % (bed.client, bed.server))
        say("halvik-server serves udp :%d, tcp :%d and reality :%d; web and DNS services on "
            "%s" % (testbed.UDP_PORT, testbed.TCP_PORT, testbed.REALITY_PORT,
                    ", ".join(testbed.PUBLIC)))
        uri = bed.uri()
        say("version-2 URI with paths %s" % ", ".join("%s over %s" % (t, p)
                                                      for p, t in testbed.DIALS))
        server_side(bed, uri)
        tunnel(bed, uri)
    except testbed.Failure as f:
        print("demo: " + str(f), file=sys.stderr)
        return 1
    except (OSError, ValueError, KeyError, subprocess.SubprocessError) as e:
        print("demo: %s: %s" % (type(e).__name__, e), file=sys.stderr)
        return 1
    finally:
        bed.close()
    say("removed the namespaces, links, processes and files it made")
    return 0


if __name__ == "__main__":
    sys.exit(main())
