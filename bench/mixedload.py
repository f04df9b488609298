#!/usr/bin/env python3
"""The mixed load's client: CONNECTIONS threads, each on its own kept-alive
connection to 127.0.0.1:PORT, doing operations of the kinds given for
SECONDS, and printing "KIND OPS ERRORS" for each kind and "all OPS RATE".
Kinds: list (the JSON list of a folder of many files), get (a file of
1 MiB), thumb (getIcon=64 and preview of the pictures, in turn), upload (a
PUT of 256 KiB, a name of its own each time), mixed (all four in turn).
Usage: mixedload.py PORT COOKIE SECONDS CONNECTIONS KIND
"""
import http.client
import itertools
import json
import sys
import threading
import time

port, cookie, seconds, connections, kind = (sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4]),
                                            sys.argv[5])
PICTURES = ["p%d.png" % i for i in range(6)] + ["j%d.jpg" % i for i in range(6)]
UPLOAD = b"u" * (256 * 1024)
counts = {}
lock = threading.Lock()


def request(conn, method, path, body=None, headers=None):
    all_headers = {"Cookie": cookie}
    all_headers.update(headers or {})
    conn.request(method, path, body=body, headers=all_headers)
    reply = conn.getresponse()
    reply.read()
    return reply.status


def operation(conn, which, n, worker):
    if which == "list":
        body = json.dumps({"action": "list", "path": "/files/list"})
        return request(conn, "POST", "/files/list/", body, {"Content-Type": "application/json"}) == 200
    if which == "get":
        return request(conn, "GET", "/files/mid.bin") == 200
    if which == "thumb":
        query = "getIcon=64" if n % 2 else "preview"
        return request(conn, "GET", "/files/pictures/%s?%s" % (PICTURES[n % len(PICTURES)], query)) == 200
    if which == "upload":
        return request(conn, "PUT", "/files/uploads/u%d-%d.bin" % (worker, n % 8), UPLOAD) in (200, 201, 204)
    raise ValueError(which)


def work(worker, end):
    kinds = ["list", "get", "thumb", "upload"] if kind == "mixed" else [kind]
    conn = http.client.HTTPConnection("127.0.0.1", int(port), timeout=120)
    for n in itertools.count():
        if time.monotonic() >= end:
            break
        which = kinds[n % len(kinds)]
        try:
            ok = operation(conn, which, n + worker, worker)
        except (OSError, ValueError, http.client.HTTPException):
            ok = False
            conn.close()
            conn = http.client.HTTPConnection("127.0.0.1", int(port), timeout=120)
        with lock:
            done, errors = counts.get(which, (0, 0))
            counts[which] = (done + 1, errors + (0 if ok else 1))
    conn.close()


start = time.monotonic()
end = start + seconds
threads = [threading.Thread(target=work, args=(i, end)) for i in range(connections)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
elapsed = time.monotonic() - start
total = 0
for which, (done, errors) in sorted(counts.items()):
    print(which, done, errors)
    total += done
print("all", total, "%.1f" % (total / elapsed))
