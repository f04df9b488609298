#!/usr/bin/env python3
"""Follows the running service's state through its control socket: asks
for the state once, then prints every state frame the service sends, one
line each: "state N TEXT" (N the connection state's number). It goes on
connecting while the service is not there, until it is killed.

    statewatch.py [SOCKET]
"""
import socket
import struct
import sys
import time

SOCKET = "/tmp/vtrservice"
GET_STATE = struct.pack(">ii", 0, 0)
HEAD = struct.Struct(">ii")
MAX_TEXT = 64 * 1024
RETRY_SECONDS = 0.05


def report(*words):
    sys.stdout.write(" ".join(str(w) for w in words) + "\n")
    sys.stdout.flush()


def frames(conn):
    buffer = b""
    while True:
        data = conn.recv(4096)
        if not data:
            return
        buffer += data
        while len(buffer) >= HEAD.size:
            state, size = HEAD.unpack(buffer[:HEAD.size])
            if size < 0 or size > MAX_TEXT:
                return
            if len(buffer) < HEAD.size + size:
                break
            yield state, buffer[HEAD.size:HEAD.size + size].decode(errors="replace")
            buffer = buffer[HEAD.size + size:]


def watch(path):
    while True:
        conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            conn.connect(path)
            conn.sendall(GET_STATE)
        except OSError:
            conn.close()
            time.sleep(RETRY_SECONDS)
            continue
        report("watching")
        for state, text in frames(conn):
            report("state", state, text.replace("\n", " "))
        conn.close()
        report("lost")


if __name__ == "__main__":
    watch(sys.argv[1] if len(sys.argv) > 1 else SOCKET)
