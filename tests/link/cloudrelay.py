#!/usr/bin/env python3
"""A stand-in for the cloud relay, for tests: TLS on 127.0.0.1, link frames
both ways, driven line by line.

Usage: cloudrelay.py CERT KEY CA
  CERT, KEY  the relay's certificate and key (PEM)
  CA         authority whose client certificates are asked for (optional to send)
   or: cloudrelay.py --cloud DIR
  the whole test cloud: its own authority in DIR (ca.crt, ca.key, relay.crt,
  relay.key, made with openssl unless there), the relay, and the enrolment
  and login endpoints over HTTPS (see cloudrest.py).

Without --cloud the first connection is "command", later ones "data1",
"data2", ... With --cloud a connection is "command" unless the command
connection is open and has asked for data connections; those are "data1",
... A command connection that a newer one replaces is renamed "stale".

Reports on stdout, one a line:
  port N                 listening on 127.0.0.1:N
  rest N                 (--cloud) the HTTPS endpoints on 127.0.0.1:N
  connected NAME CN [PORT]  handshake done; CN of the client certificate or "-"
  handshakefailed NAME ERROR
  frame NAME HEX         a whole frame the device sent
  message NAME TYPE RESULT key=kind:value...   (--cloud) the same frame read
  badframe NAME LENGTH   a length field outside [8, MAX_FRAME]; NAME is closed
  closed NAME
  attempt PORT SECONDS   (--cloud, as root) a TCP connection attempt to a relay
                         port, listening or not, at that monotonic time
  rest ENDPOINT WORDS... (--cloud) a request to an endpoint and its answer
Commands on stdin, one a line (NAME need not be connected yet):
  send NAME HEX          these bytes now, as they are (a frame, part of one, junk)
  send NAME TYPE [key=kind:value...]  (--cloud) a message of that type, result OK
  reply NAME HEX         these bytes when the next frame arrives on NAME
  close NAME
  expect NAME TYPE [SECONDS]  reports "expected NAME TYPE" when such a message
                         arrives (or had arrived unexpected), else "missed NAME TYPE"
  pings on|off           (--cloud) answer the device's Ping with PingReply (on)
  datasockets N          (--cloud) ConnectDataSockets with maxConnections N sent on
                         every new command connection; 0 sends none (1)
  listen                 (--cloud) one more relay port; reported "port N"
  down / up              (--cloud) close every relay port / open them again
  user NAME PASSWORD     (--cloud) a user checkauth accepts
  restmode ENDPOINT normal|fail|wrongmarker  (--cloud)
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
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cloudrest  # noqa: E402
import linkwire  # noqa: E402

MAX_FRAME = 64 * 1024 * 1024
POLL_SECONDS = 0.02
EXPECT_SECONDS = 15.0
ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4
ETHERNET_HEADER = 14
TCP_SYN, TCP_ACK = 0x02, 0x10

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


class Script:
    """What the cloud does by itself, and what it has seen (--cloud)."""

    def __init__(self):
        self.lock = threading.Condition()
        self.answer_pings = True
        self.data_sockets = 1
        self.command = None   # the current command Connection
        self.data_count = 0
        self.unexpected = {}  # name -> list of type names not yet expected

    def name_for(self, connection):
        with self.lock:
            current = self.command
            if current is not None and current.open and current.asked_data:
                self.data_count += 1
                return "data%d" % self.data_count
            if current is not None:
                current.name = "stale"
            self.command = connection
            self.data_count = 0
            return "command"

    def seen(self, name, message):
        with self.lock:
            self.unexpected.setdefault(name, []).append(message.type_name)
            self.lock.notify_all()

    def expect(self, name, type_name, seconds):
        deadline = time.monotonic() + seconds
        with self.lock:
            while True:
                seen = self.unexpected.get(name, [])
                if type_name in seen:
                    seen.remove(type_name)
                    return True
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.lock.wait(left)


script = None  # a Script with --cloud


class Connection:
    def __init__(self, raw, port):
        self.raw = raw
        self.port = port
        self.name = "command"
        self.open = True
        self.asked_data = False


def send_message(conn, connection, message):
    conn.settimeout(10)
    conn.sendall(linkwire.encode(message))
    if message.type_name == "ConnectDataSockets":
        connection.asked_data = True


def handle_message(conn, connection, frame):
    try:
        message = linkwire.decode(frame)
    except linkwire.WireError as error:
        report("undecodable", connection.name, str(error).replace(" ", "_"))
        return
    report("message", connection.name, linkwire.describe(message))
    script.seen(connection.name, message)
    if message.type_name == "Ping" and script.answer_pings:
        send_message(conn, connection, linkwire.Message("PingReply", "OK"))


def cut_frames(connection, buffer, conn):
    """Reports every whole frame at the start of buffer; returns the rest,
    or None when the stream is broken."""
    while len(buffer) >= 8:
        (length,) = struct.unpack(">q", buffer[:8])
        if length < 8 or length > MAX_FRAME:
            report("badframe", connection.name, length)
            return None
        if len(buffer) < length:
            break
        frame, buffer = buffer[:length], buffer[length:]
        report("frame", connection.name, binascii.hexlify(frame).decode())
        if script is not None:
            handle_message(conn, connection, frame)
        answer = next_reply(connection.name)
        if answer is not None:
            conn.sendall(answer)
    return buffer


def first_messages(conn, connection):
    if script is None or connection.name != "command" or script.data_sockets <= 0:
        return
    send_message(conn, connection, linkwire.Message("ConnectDataSockets", "OK",
                                                    {"maxConnections": linkwire.Int(script.data_sockets)}))


def serve(context, connection):
    raw = connection.raw
    try:
        raw.settimeout(10)
        conn = context.wrap_socket(raw, server_side=True)
    except (OSError, ssl.SSLError) as error:
        report("handshakefailed", connection.name, type(error).__name__)
        connection.open = False
        raw.close()
        return
    if script is None:
        report("connected", connection.name, client_name(conn))
    else:
        report("connected", connection.name, client_name(conn), connection.port)
    buffer = b""
    try:
        first_messages(conn, connection)
        while True:
            pending = outgoing_queue(connection.name) if connection.name != "stale" else queue.Queue()
            while not pending.empty():
                what, data = pending.get()
                if what == "close":
                    raise ConnectionAbortedError
                conn.settimeout(10)
                conn.sendall(data)
                if what == "message" and data[8:12] == struct.pack(">i", linkwire.MESSAGE_TYPES["ConnectDataSockets"]):
                    connection.asked_data = True
            conn.settimeout(POLL_SECONDS)
            try:
                data = conn.recv(65536)
            except (TimeoutError, socket.timeout):
                continue
            if not data:
                break
            buffer = cut_frames(connection, buffer + data, conn)
            if buffer is None:
                break
    except (OSError, ssl.SSLError, ConnectionAbortedError):
        pass
    connection.open = False
    conn.close()
    report("closed", connection.name)


class Listener:
    """One relay port; closed and opened again on the same number."""

    def __init__(self, context, port=0):
        self.context = context
        self.port = port
        self.sock = None
        self.count = 0

    def open(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(("127.0.0.1", self.port))
        sock.listen(16)
        self.port = sock.getsockname()[1]
        self.sock = sock
        threading.Thread(target=self.accept_loop, args=(sock,), daemon=True).start()
        return self.port

    def close(self):
        sock, self.sock = self.sock, None
        if sock is None:
            return
        try:
            sock.shutdown(socket.SHUT_RDWR)  # wakes the blocked accept
        except OSError:
            pass
        sock.close()

    def accept_loop(self, sock):
        while True:
            try:
                raw, _ = sock.accept()
            except OSError:
                return
            connection = Connection(raw, self.port)
            if script is None:
                connection.name = "command" if self.count == 0 else "data%d" % self.count
            else:
                connection.name = script.name_for(connection)
            self.count += 1
            threading.Thread(target=serve, args=(self.context, connection), daemon=True).start()


def watch_attempts(listeners):
    """Reports every SYN to a relay port on the loopback, so that attempts
    are counted while the port is closed too. Needs CAP_NET_RAW."""
    try:
        sniffer = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
        sniffer.bind(("lo", 0))
    except (OSError, AttributeError) as error:
        report("attempts", "unavailable", type(error).__name__)
        return
    report("attempts", "watched")
    while True:
        packet, address = sniffer.recvfrom(65536)
        if address[2] == PACKET_OUTGOING or len(packet) < ETHERNET_HEADER + 20:
            continue
        ip = packet[ETHERNET_HEADER:]
        if ip[0] >> 4 != 4 or ip[9] != socket.IPPROTO_TCP:
            continue
        tcp = ip[(ip[0] & 0x0F) * 4:]
        if len(tcp) < 14:
            continue
        port = struct.unpack(">H", tcp[2:4])[0]
        if tcp[13] & (TCP_SYN | TCP_ACK) == TCP_SYN and port in [l.port for l in listeners]:
            report("attempt", port, "%.3f" % time.monotonic())


def script_message(words):
    message = linkwire.Message(words[0], "OK")
    for word in words[1:]:
        key, _, value = word.partition("=")
        message.data[key] = linkwire.parse_value(value)
    return message


def cloud_command(words, listeners, rest):
    """Carries out a --cloud command; False when it is none."""
    command = words[0]
    if command == "pings":
        script.answer_pings = words[1] == "on"
    elif command == "datasockets":
        script.data_sockets = int(words[1])
    elif command == "listen":
        listener = Listener(listeners[0].context)
        listeners.append(listener)
        report("port", listener.open())
    elif command == "down":
        for listener in listeners:
            listener.close()
    elif command == "up":
        for listener in listeners:
            listener.open()
    elif command == "user" and len(words) >= 3:
        rest.add_user(words[1], words[2])
    elif command == "restmode" and len(words) >= 3:
        rest.set_mode(words[1], words[2])
    elif command == "expect" and len(words) >= 3:
        seconds = float(words[3]) if len(words) > 3 else EXPECT_SECONDS
        threading.Thread(target=lambda: report("expected" if script.expect(words[1], words[2], seconds)
                                               else "missed", words[1], words[2]), daemon=True).start()
    elif command == "send" and len(words) >= 3 and words[2] in linkwire.MESSAGE_TYPES:
        outgoing_queue(words[1]).put(("message", linkwire.encode(script_message(words[2:]))))
    else:
        return False
    return True


def read_commands(listeners, rest):
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if script is not None and cloud_command(words, listeners, rest):
            report("done", *words[:2])
            continue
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


def relay_context(cert, key, ca):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    context.load_verify_locations(ca)
    context.verify_mode = ssl.CERT_OPTIONAL
    return context


def main():
    global script
    rest = None
    if sys.argv[1:2] == ["--cloud"]:
        authority = cloudrest.Authority(sys.argv[2])
        if not authority.make():
            sys.stderr.write("openssl: no authority\n")
            sys.exit(1)
        script = Script()
        context = relay_context(authority.server_cert, authority.server_key, authority.ca_cert)
        rest = cloudrest.RestCloud(authority, report)
        rest_port = cloudrest.RestServer(rest).start()
    else:
        context = relay_context(*sys.argv[1:4])
    listeners = [Listener(context)]
    port = listeners[0].open()
    if script is not None:
        threading.Thread(target=watch_attempts, args=(listeners,), daemon=True).start()
        report("rest", rest_port)
    report("port", port)
    read_commands(listeners, rest)


if __name__ == "__main__":
    main()
