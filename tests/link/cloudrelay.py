#!/usr/bin/env python3
"""A stand-in for the cloud relay, for tests: TLS on 127.0.0.1, link frames
both ways, driven line by line.

Usage: cloudrelay.py CERT KEY CA
  CERT, KEY  the relay's certificate and key (PEM)
  CA         authority whose client certificates are asked for (optional to send)

The first connection is "command", later ones "data1", "data2", ...

Reports on stdout, one a line:
  port N                 listening on 127.0.0.1:N
  connected NAME CN      handshake done; CN of the client certificate or "-"
  frame NAME HEX         a whole frame the device sent
  badframe NAME LENGTH   a length field outside [8, MAX_FRAME]; NAME is closed
  closed NAME
Commands on stdin, one a line (NAME need not be connected yet):
  send NAME HEX          these bytes now, as they are (a frame, part of one, junk)
  reply NAME HEX         these bytes when the next frame arrives on NAME
  close NAME
Each command is reported as "done COMMAND NAME" once it is in force.
End of input ends the relay.
"""
import binascii
import os
import queue
import socket
import ssl
import struct
import sys
import threading

MAX_FRAME = 64 * 1024 * 1024
POLL_SECONDS = 0.02

print_lock = threading.Lock()
queues_lock = threading.Lock()
outgoing = {}  # name -> queue of ("send" | "close", bytes)
replies = {}   # name -> list of bytes sent on the next frames


def report(*words):
    with print_lock:
        sys.stdout.write(" ".join(str(w) for w in words) + "\n")
        sys.stdout.flush()


def outgoing_queue(name):
    with queues_lock:
        return outgoing.setdefault(name, queue.Queue())


def next_reply(name):
    with queues_lock:
        pending = replies.get(name)
        return pending.pop(0) if pending else None


def client_name(conn):
    cert = conn.getpeercert()
    if not cert:
        return "-"
    for rdn in cert.get("subject", ()):
        for key, value in rdn:
            if key == "commonName":
                return value
    return "-"


def cut_frames(name, buffer, conn):
    """Reports every whole frame at the start of buffer; returns the rest,
    or None when the stream is broken."""
    while len(buffer) >= 8:
        (length,) = struct.unpack(">q", buffer[:8])
        if length < 8 or length > MAX_FRAME:
            report("badframe", name, length)
            return None
        if len(buffer) < length:
            break
        report("frame", name, binascii.hexlify(buffer[:length]).decode())
        buffer = buffer[length:]
        answer = next_reply(name)
        if answer is not None:
            conn.sendall(answer)
    return buffer


def serve(context, raw, name):
    pending = outgoing_queue(name)
    try:
        raw.settimeout(10)
        conn = context.wrap_socket(raw, server_side=True)
    except (OSError, ssl.SSLError) as error:
        report("handshakefailed", name, type(error).__name__)
        raw.close()
        return
    report("connected", name, client_name(conn))
    buffer = b""
    try:
        while True:
            while not pending.empty():
                what, data = pending.get()
                if what == "close":
                    raise ConnectionAbortedError
                conn.settimeout(10)
                conn.sendall(data)
            conn.settimeout(POLL_SECONDS)
            try:
                data = conn.recv(65536)
            except TimeoutError:
                continue
            if not data:
                break
            buffer = cut_frames(name, buffer + data, conn)
            if buffer is None:
                break
    except (OSError, ssl.SSLError, ConnectionAbortedError):
        pass
    conn.close()
    report("closed", name)


def read_commands():
    for line in sys.stdin:
        words = line.split()
        if len(words) < 2:
            continue
        command, name = words[0], words[1]
        data = binascii.unhexlify(words[2]) if len(words) > 2 else b""
        if command == "send":
            outgoing_queue(name).put(("send", data))
        elif command == "reply":
            with queues_lock:
                replies.setdefault(name, []).append(data)
        elif command == "close":
            outgoing_queue(name).put(("close", b""))
        report("done", command, name)
    # The test is gone: so is the relay.
    os._exit(0)


def main():
    cert, key, ca = sys.argv[1:4]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    context.load_verify_locations(ca)
    context.verify_mode = ssl.CERT_OPTIONAL
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    threading.Thread(target=read_commands, daemon=True).start()
    report("port", listener.getsockname()[1])
    count = 0
    while True:
        raw, _ = listener.accept()
        name = "command" if count == 0 else "data%d" % count
        count += 1
        threading.Thread(target=serve, args=(context, raw, name), daemon=True).start()


if __name__ == "__main__":
    main()
