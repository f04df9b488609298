#!/usr/bin/env python3
"""Raw-socket clients for the connection tests of the real service.

  connections.py closes PORT TARGET COOKIE   the server closes after a response
  connections.py idle PORT SECONDS           an idle connection is closed in time
  connections.py urllib URL COOKIE FILE      a download through urllib, size known
  connections.py crowd PORT IDLE LORIS URL COOKIE
                                             idle and slow-loris clients held open
                                             while a signed-in client downloads
  connections.py storm PORT COUNT            many connections at once, then one
                                             more request that must be answered
  connections.py fill PORT KIND COUNT        from COUNT addresses of 127.1.0.0/16,
                                             each its own, the failures that block
                                             it: wrong keys (KIND keys) or unknown
                                             public links (KIND links)

Each prints what it saw and exits 0 when it held, 1 otherwise.
"""
import resource
import socket
import sys
import time
import urllib.request
from concurrent.futures import ThreadPoolExecutor


# Caps that only end a hung test.
CAP = 60


def connect(port, timeout=CAP):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    return s


def read_to_close(s, limit):
    """Bytes until the server closes, or None when it is still open at limit."""
    s.settimeout(limit)
    # Grown in place: adding to bytes copies all that came before, which
    # for a big body in small pieces takes minutes.
    data = bytearray()
    try:
        while True:
            piece = s.recv(65536)
            if not piece:
                return bytes(data)
            data += piece
    except socket.timeout:
        return None
    except ConnectionResetError:
        return bytes(data)


def closes(port, target, cookie):
    s = connect(port)
    s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: %s\r\nConnection: close\r\n\r\n"
               % (target, cookie)).encode())
    data = read_to_close(s, CAP)
    if data is None:
        print("still open %d s after the request" % CAP)
        return False
    head, _, body = data.partition(b"\r\n\r\n")
    length = [l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")]
    if not length or int(length[0].split(b":")[1]) != len(body):
        print("body does not match its Content-Length:", head)
        return False
    return True


def idle(port, seconds):
    s = connect(port)
    start = time.monotonic()
    data = read_to_close(s, seconds)
    if data is None:
        print("an idle connection was still open after %s s" % seconds)
        return False
    print("idle connection closed after %.1f s" % (time.monotonic() - start))
    return True


def fetch(url, cookie, path):
    request = urllib.request.Request(url, headers={"Cookie": cookie})
    with urllib.request.urlopen(request, timeout=CAP) as reply:
        announced = reply.headers.get("Content-Length")
        body = reply.read()
    with open(path, "rb") as f:
        wanted = f.read()
    if announced is None or int(announced) != len(wanted):
        print("size not known in advance:", announced)
        return False
    return body == wanted


def crowd(port, idle_count, loris_count, url, cookie):
    held = []
    for _ in range(idle_count):
        held.append(connect(port))
    loris = []
    for _ in range(loris_count):
        s = connect(port)
        s.sendall(b"GET / HTTP/1.1\r\nHost: 127")
        loris.append(s)
    # A signed-in client while all of them are held.
    request = urllib.request.Request(url, headers={"Cookie": cookie})
    try:
        with urllib.request.urlopen(request, timeout=CAP) as reply:
            ok = reply.status == 200 and len(reply.read()) > 0
    except Exception as error:  # a refused or reset connection is the fault shown
        print("signed-in client not served:", error)
        ok = False
    for s in held + loris:
        s.close()
    return ok


def storm(port, count):
    opened = []
    for _ in range(count):
        try:
            opened.append(connect(port, timeout=2))
        except OSError:
            pass
    print("opened %d of %d" % (len(opened), count))
    for s in opened:
        s.close()
    # Until the server has let the closed ones go: it may say it is busy meanwhile.
    deadline = time.monotonic() + CAP
    while True:
        s = connect(port)
        s.sendall(b"GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        data = read_to_close(s, CAP)
        s.close()
        if data is not None and data.startswith(b"HTTP/1.1 200"):
            return True
        if time.monotonic() > deadline:
            print("no answer after the storm:", data[:100] if data else data)
            return False
        time.sleep(0.05)


# What blocks one address: the throttle's failures in a minute, and the request.
FILLS = {
    "keys": (10, lambda i: "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
             "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n%s"
             % (len("key=wrong%d" % i), "key=wrong%d" % i)),
    "links": (30, lambda i: "GET /shared/guess%d HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" % i),
}


def fill_address(port, kind, number):
    """The failures that block one address, a connection each: all answered?"""
    failures, make = FILLS[kind]
    for i in range(failures):
        s = socket.socket()
        s.bind(("127.1.%d.%d" % (number // 250, 1 + number % 250), 0))
        s.settimeout(CAP)
        s.connect(("127.0.0.1", port))
        s.sendall(make(i).encode())
        data = read_to_close(s, CAP)
        s.close()
        if not data or not data.startswith(b"HTTP/1.1 "):
            return False
    return True


def fill(port, kind, count):
    start = time.monotonic()
    with ThreadPoolExecutor(16) as pool:
        answered = sum(pool.map(lambda n: fill_address(port, kind, n), range(count)))
    print("%d of %d addresses answered in full, in %.0f s" % (answered, count, time.monotonic() - start))
    return answered == count


def main(argv):
    # The clients here hold more sockets than a default soft limit allows.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    what = argv[1]
    if what == "closes":
        return closes(int(argv[2]), argv[3], argv[4])
    if what == "idle":
        return idle(int(argv[2]), float(argv[3]))
    if what == "urllib":
        return fetch(argv[2], argv[3], argv[4])
    if what == "crowd":
        return crowd(int(argv[2]), int(argv[3]), int(argv[4]), argv[5], argv[6])
    if what == "storm":
        return storm(int(argv[2]), int(argv[3]))
    if what == "fill":
        return fill(int(argv[2]), argv[3], int(argv[4]))
    raise SystemExit("unknown: " + what)


if __name__ == "__main__":
    sys.exit(0 if main(sys.argv) else 1)
