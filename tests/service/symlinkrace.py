#!/usr/bin/env python3
"""A local process swaps entries of a share between real ones and symbolic
links out of it while signed-in clients read and write them.

  symlinkrace.py swap SHARE STAGE OUTFILE OUTDIR
      Until SIGTERM: "race" in SHARE becomes by turns a fresh regular file and
      a link to OUTFILE (rename over the name), and "racedir" by turns a real
      folder and a link to OUTDIR (both names exchanged with STAGE/racedir),
      so both names always exist. Prints the number of swaps; exits 1 when
      either kind never swapped.
  symlinkrace.py race PORT COOKIE SHARE_NAME SHARE STAGE OUTSIDE SECONDS
      Runs the swapper above on SHARE against OUTSIDE/secret.txt and
      OUTSIDE/dir and, meanwhile, each kind of client in turn for SECONDS:
      "get", "getContent" and "list" first, then "put" and "edit" (an outside
      file overwritten by a write would hide a later read). Each kind is
      CLIENTS clients against race and racedir/f (racedir for "list").
      Prints the counts; exits 1 when a reply carried anything from OUTSIDE,
      when the folder OUTSIDE changed while clients wrote, or when a kind got
      no reply at all, else 0.
"""
import ctypes
import http.client
import json
import os
import signal
import subprocess
import sys
import threading
import time

CLIENTS = 3
KINDS = ["get", "getContent", "list", "put", "edit"]
TIMEOUT = 10
# Every outside file carries this mark and one outside name carries NAME_MARK;
# nothing inside the share does.
OUTSIDE_MARK = b"OUTSIDE"
NAME_MARK = b"outside-only"
AT_FDCWD = -100
RENAME_EXCHANGE = 2


def exchange(libc, a, b):
    return libc.renameat2(AT_FDCWD, a.encode(), AT_FDCWD, b.encode(), RENAME_EXCHANGE) == 0


def replace_with_link(target, name, stage):
    temp = os.path.join(stage, "link")
    if os.path.lexists(temp):
        os.unlink(temp)
    os.symlink(target, temp)
    os.rename(temp, name)


def replace_with_file(name, stage, count):
    temp = os.path.join(stage, "file")
    with open(temp, "wb") as f:
        f.write(b"INSIDE %d\n" % count)
    os.rename(temp, name)


def swap(share, stage, outfile, outdir):
    libc = ctypes.CDLL(None, use_errno=True)
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    race = os.path.join(share, "race")
    racedir = os.path.join(share, "racedir")
    parked = os.path.join(stage, "racedir")
    os.symlink(outdir, parked)
    file_swaps = folder_swaps = failed = 0
    while not stop:
        try:
            replace_with_link(outfile, race, stage)
            replace_with_file(race, stage, file_swaps)
            file_swaps += 2
        except OSError:
            failed += 1
        if exchange(libc, racedir, parked):
            folder_swaps += 1
        else:
            failed += 1
    print("swapper: %d file swaps, %d folder swaps, %d failed" % (file_swaps, folder_swaps, failed))
    return file_swaps > 0 and folder_swaps > 0


def outside_state(folder):
    """Names, identity, times and bytes of everything under folder."""
    state = []
    for top, dirs, files in os.walk(folder):
        for name in sorted(dirs + files):
            path = os.path.join(top, name)
            try:
                info = os.lstat(path)
                content = b""
                if os.path.isfile(path) and not os.path.islink(path):
                    with open(path, "rb") as f:
                        content = f.read()
            except OSError:
                # Gone while looked at: something came and went out there.
                state.append((path, 0, 0, 0, b"gone"))
                continue
            state.append((path, info.st_ino, info.st_size, info.st_mtime_ns, content))
    return sorted(state)


class Attack:
    def __init__(self, kind, port, cookie, share_name, outside):
        self.kind = kind
        self.port = port
        self.cookie = cookie
        self.share = "/" + share_name
        self.outside = outside
        self.lock = threading.Lock()
        self.statuses = {}
        self.errors = 0
        self.outside_reads = 0
        self.outside_writes = 0
        self.last_state = outside_state(outside)

    def requests(self, serial):
        """(method, target, body, headers) of one round of this kind."""
        json_headers = {"Content-Type": "application/json"}
        if self.kind == "get":
            return [("GET", self.share + "/race", None, {}),
                    ("GET", self.share + "/racedir/f", None, {})]
        if self.kind == "list":
            body = json.dumps({"action": "list", "path": self.share + "/racedir"})
            return [("POST", self.share + "/", body, json_headers)]
        items = [self.share + "/race", self.share + "/racedir/f"]
        if self.kind == "getContent":
            return [("POST", self.share + "/", json.dumps({"action": "getContent", "item": item}),
                     json_headers) for item in items]
        if self.kind == "put":
            return [("PUT", item, b"PUT %d\n" % serial, {}) for item in items]
        if self.kind == "edit":
            return [("POST", self.share + "/",
                     json.dumps({"action": "edit", "item": item, "content": "EDIT %d\n" % serial}),
                     json_headers) for item in items]
        raise SystemExit("unknown kind: " + self.kind)

    def note_reply(self, status, body):
        with self.lock:
            self.statuses[status] = self.statuses.get(status, 0) + 1
            if OUTSIDE_MARK in body or NAME_MARK in body:
                self.outside_reads += 1
                if self.outside_reads <= 3:
                    print("%s served outside content: %r" % (self.kind, body[:120]))
            if self.kind in ("put", "edit"):
                state = outside_state(self.outside)
                if state != self.last_state:
                    self.outside_writes += 1
                    self.last_state = state

    def client(self, number, deadline):
        connection = None
        serial = number * 1000000
        while time.monotonic() < deadline:
            for method, target, body, headers in self.requests(serial):
                if time.monotonic() >= deadline:
                    break
                serial += 1
                if connection is None:
                    connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=TIMEOUT)
                try:
                    connection.request(method, target, body, dict(headers, Cookie=self.cookie))
                    reply = connection.getresponse()
                    self.note_reply(reply.status, reply.read())
                    if reply.will_close:
                        connection.close()
                        connection = None
                except (OSError, http.client.HTTPException):
                    with self.lock:
                        self.errors += 1
                    connection.close()
                    connection = None
        if connection is not None:
            connection.close()

    def run(self, seconds):
        deadline = time.monotonic() + seconds
        threads = [threading.Thread(target=self.client, args=(n, deadline)) for n in range(CLIENTS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        replies = sum(self.statuses.values())
        statuses = ", ".join("%d: %d" % item for item in sorted(self.statuses.items()))
        print("%s: %d replies (%s), %d failed connections, %d outside reads, %d outside changes"
              % (self.kind, replies, statuses, self.errors, self.outside_reads, self.outside_writes))
        if replies == 0:
            print("%s: no reply at all, nothing was tried" % self.kind)
        return replies > 0 and self.outside_reads == 0 and self.outside_writes == 0


def start_swapper(share, stage, outside):
    swapper = subprocess.Popen([sys.executable, os.path.abspath(__file__), "swap", share, stage,
                                os.path.join(outside, "secret.txt"), os.path.join(outside, "dir")])
    # The swapper parks its folder link first thing.
    for _ in range(200):
        if os.path.lexists(os.path.join(stage, "racedir")) or swapper.poll() is not None:
            break
        time.sleep(0.05)
    return swapper


def race(port, cookie, share_name, share, stage, outside, seconds):
    swapper = start_swapper(share, stage, outside)
    held = True
    for kind in KINDS:
        if not Attack(kind, port, cookie, share_name, outside).run(seconds):
            held = False
    swapper.terminate()
    try:
        swapped = swapper.wait(TIMEOUT) == 0
    except subprocess.TimeoutExpired:
        swapper.kill()
        swapped = False
    if not swapped:
        print("the swapper did not run to the end")
    return held and swapped


def main(argv):
    what = argv[1]
    if what == "swap":
        return swap(argv[2], argv[3], argv[4], argv[5])
    if what == "race":
        return race(int(argv[2]), argv[3], argv[4], argv[5], argv[6], argv[7], float(argv[8]))
    raise SystemExit("unknown: " + what)

if __name__ == "__main__":
    sys.exit(0 if main(sys.argv) else 1)
