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
"data2", ..., a fresh number for each, a replacement too, for the relay's
whole life. A command connection that a newer one replaces is renamed
"stale".

With --cloud the relay is the asker on a data connection: it sends the
requests it is told and reports each reply in one line, payloads by length
and hash (linkwire.summary); whole files go through fetch and store inside
the relay. Frames on data connections are not reported as hex.

Reports on stdout, one a line:
  port N                 listening on 127.0.0.1:N
  rest N                 (--cloud) the HTTPS endpoints on 127.0.0.1:N
  connected NAME CN [PORT]  handshake done; CN of the client certificate or "-"
  handshakefailed NAME ERROR
  frame NAME HEX         a whole frame the device sent
  message NAME TYPE RESULT key=kind:value...   (--cloud) the same frame read;
                         on a data connection a frame no request asked for
  notice NAME TYPE K RESULT key=kind:value... entries=A,B   (--cloud) the K-th
                         UpdateShare, GetPublicLink or CollectionChanged since
                         the relay started: its telling keys, its entry names
  accepted NAME          (--cloud) a data connection's TCP connection, before
                         its TLS handshake
  reply NAME TAG SUMMARY (--cloud) the reply to request TAG: linkwire.summary;
                         "none" when it did not come in time, "closed" when
                         the connection ended first
  fetched NAME TAG bytes=N sha256=HEX reads=K atend=yes|no
  stored NAME TAG bytes=N sha256=HEX writes=K [open]
                         (--cloud) a fetch or store done; "fetched|stored NAME
                         TAG failed STEP [at=POS] SUMMARY" when a reply was not
                         what it must be
  badframe NAME LENGTH   a length field outside [8, MAX_FRAME]; NAME is closed
  closed NAME
  attempt PORT SECONDS   (--cloud, as root) a TCP connection attempt to a relay
                         port, listening or not, at the time the kernel saw it
  rest ENDPOINT WORDS... (--cloud) a request to an endpoint and its answer
Commands on stdin, one a line (NAME need not be connected yet):
  send NAME HEX          these bytes now, as they are (a frame, part of one, junk)
  burst NAME COUNT HEX   these bytes COUNT times over, in one write
  flood NAME COUNT MS HEX   these bytes COUNT times, a write each, MS apart
  sendframe NAME TYPE BYTES   a frame of that type, result NotYethandled,
                         with a payload of BYTES zero bytes
  stall NAME             NAME is not read any more: what the device sends
                         waits in the network (a close behind it too)
  send NAME TYPE [key=kind:value...] [payload=kind:value]  (--cloud) a message
                         of that type, result OK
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
  request NAME TAG TYPE [key=kind:value...] [payload=kind:value]  (--cloud)
                         a request on a data connection, result NotYethandled;
                         kinds as linkwire.parse_value, and payload=zeros:N
  fetch NAME TAG DEVICEPATH LOCALFILE [CHUNK]   (--cloud) FileOpen for reading
                         under the ID TAG, FileRead of CHUNK bytes (2 MiB) at
                         explicit positions, a few in flight, FileClose; the
                         bytes go to LOCALFILE
  store NAME TAG LOCALFILE DEVICEPATH [BYTES]   (--cloud) FileOpen for writing
                         with truncation, FileWrite in chunks, FileClose; with
                         BYTES only that many are written and the file stays open
  storechunk BYTES       (--cloud) later stores write chunks of BYTES (2 MiB)
  drop NAME              (--cloud) the connection is aborted (TCP reset), after
                         what was asked before it on NAME
  hold NAME / release NAME   the TLS handshake of connection NAME (with --cloud
                         a data connection) waits until released; its
                         thread reports "released NAME" before going on
  refuse on|off|close    while on, every new handshake fails: the relay asks
                         for TLS 1.2 and a client certificate from an authority
                         it does not know, and sends an alert instead of its
                         Finished; with close every new connection is closed
                         before the handshake, reported "closedbefore NAME"
Each command is reported as "done COMMAND NAME" once it is in force; on a
data connection commands are carried out in the order given.
End of input ends the relay.
"""
import binascii
import collections
import faulthandler
import hashlib
import os
import queue
import select
import signal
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
# Only ends a hung exchange: a busy two-core box with a sanitized device
# serves 2 MiB chunks on three connections at once slowly.
REPLY_SECONDS = 120.0
# What a send to the device may wait for it to read: a device short of
# room for frames reads again only as its other connections are served.
SEND_SECONDS = 60.0
# fetch and store: chunks as large as the device reads at most, a few of
# them in flight so that neither side waits on the other.
CHUNK = 2 * 1024 * 1024
IN_FLIGHT = 4
store_chunk = CHUNK
ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4
ETHERNET_HEADER = 14
TCP_SYN, TCP_ACK = 0x02, 0x10
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)

# Handshakes held (hold NAME) without --cloud: name -> Event set when it may go on.
held_lock = threading.Lock()
held = {}
refusing = threading.Event()
# While set, every new connection is closed before its handshake.
closing = threading.Event()
refuse_context = None

print_lock = threading.Lock()
queues_lock = threading.Lock()
outgoing = {}  # name -> queue of ("send" | "close", bytes)
replies = {}   # name -> list of bytes sent on the next frames
stalled = set()  # names not read any more


def switch(event, on):
    if on:
        event.set()
    else:
        event.clear()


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
        self.held = {}        # name -> Event set when its handshake may go on
        self.notices = collections.Counter()

    def name_for(self, connection):
        with self.lock:
            current = self.command
            if current is not None and current.open and current.asked_data:
                self.data_count += 1
                connection.data = True
                name = "data%d" % self.data_count
                report("accepted", name)
                return name
            if current is not None:
                current.name = "stale"
            self.command = connection
            return "command"

    def hold(self, name, held):
        with self.lock:
            gate = self.held.setdefault(name, threading.Event())
        switch(gate, not held)

    def before_handshake(self, name):
        with self.lock:
            gate = self.held.get(name)
        if gate is not None:
            gate.wait()
            # From the connection's own thread, before its handshake goes
            # on: whatever the device does once it is up comes later.
            report("released", name)

    def count_notice(self, type_name):
        with self.lock:
            self.notices[type_name] += 1
            return self.notices[type_name]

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
        self.data = False     # a data connection of --cloud


def send_message(conn, connection, message):
    # Flagged first: the device may connect before sendall returns.
    if message.type_name == "ConnectDataSockets":
        connection.asked_data = True
    conn.settimeout(10)
    conn.sendall(linkwire.encode(message))


# The keys that tell a notice of the device; its whole record is in "message".
NOTICE_KEYS = {
    "UpdateShare": ("sharename", "version"),
    "GetPublicLink": ("itemPath", "link", "linkData"),
    "CollectionChanged": ("collectionPath",),
}


def report_notice(connection, message):
    keys = NOTICE_KEYS.get(message.type_name)
    if keys is None:
        return
    words = [message.type_name, script.count_notice(message.type_name), message.result_name]
    words += ["%s=%s" % (key, linkwire.summary_value(message.data[key])) for key in keys if key in message.data]
    words.append("entries=" + ",".join(linkwire.word(name) for name in sorted(message.entries)))
    report("notice", connection.name, *words)


def handle_message(conn, connection, frame):
    try:
        message = linkwire.decode(frame)
    except linkwire.WireError as error:
        report("undecodable", connection.name, str(error).replace(" ", "_"))
        return
    report("message", connection.name, linkwire.describe(message))
    report_notice(connection, message)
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


def handshake(context, connection):
    """The TLS side of an accepted connection; None when it failed."""
    raw = connection.raw
    if connection.data:
        script.before_handshake(connection.name)
    elif script is None:
        with held_lock:
            gate = held.get(connection.name)
        if gate is not None:
            gate.wait()
    if closing.is_set():
        report("closedbefore", connection.name)
        raw.close()
        return None
    if refusing.is_set():
        context = refuse_context
    try:
        raw.settimeout(10)
        return context.wrap_socket(raw, server_side=True)
    except (OSError, ssl.SSLError) as error:
        report("handshakefailed", connection.name, type(error).__name__)
        raw.close()
        return None


def serve(context, connection):
    conn = handshake(context, connection)
    if conn is None:
        connection.open = False
        return
    if script is None:
        report("connected", connection.name, client_name(conn))
    else:
        report("connected", connection.name, client_name(conn), connection.port)
    try:
        if connection.data:
            DataLink(conn, connection).serve()
        else:
            serve_frames(conn, connection)
    except (OSError, EOFError, ssl.SSLError, ConnectionAbortedError):
        pass
    connection.open = False
    conn.close()
    report("closed", connection.name)


def serve_frames(conn, connection):
    """The command connection, and every connection without --cloud: what
    the test sends goes out, every frame that comes in is reported."""
    buffer = b""
    first_messages(conn, connection)
    ask_data = struct.pack(">i", linkwire.MESSAGE_TYPES["ConnectDataSockets"])
    while True:
        pending = outgoing_queue(connection.name) if connection.name != "stale" else queue.Queue()
        while not pending.empty():
            what, data = pending.get()
            if what == "close":
                return
            if what == "message" and data[8:12] == ask_data:
                connection.asked_data = True
            conn.settimeout(SEND_SECONDS)
            conn.sendall(data)
        with queues_lock:
            stall = connection.name in stalled
        if stall:
            # Unread, but an end of the connection still shows.
            watch = select.poll()
            watch.register(conn.fileno(), select.POLLERR | select.POLLHUP | getattr(select, "POLLRDHUP", 0x2000))
            if watch.poll(POLL_SECONDS * 1000):
                return
            continue
        conn.settimeout(POLL_SECONDS)
        try:
            data = conn.recv(65536)
        except (TimeoutError, socket.timeout):
            continue
        if not data:
            return
        buffer = cut_frames(connection, buffer + data, conn)
        if buffer is None:
            return


class DataLink:
    """A data connection with --cloud: the relay asks, the device answers
    each request with one frame, in order. What the test asks for is done
    in the order it was asked; payloads are counted and hashed, never shown."""

    def __init__(self, conn, connection):
        self.conn = conn
        self.connection = connection
        self.header = bytearray(linkwire.LENGTH_SIZE)

    @property
    def name(self):
        return self.connection.name

    def serve(self):
        pending = outgoing_queue(self.name)
        while True:
            try:
                what, data = pending.get(timeout=POLL_SECONDS)
            except queue.Empty:
                self.take_unasked()
                continue
            if what == "close":
                return
            if what == "drop":
                # A reset, as a connection that breaks: no TLS close, no FIN.
                self.conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                return
            if what == "job":
                data(self)
                continue
            self.conn.settimeout(10)
            self.conn.sendall(data)

    def take_unasked(self):
        """Reports a frame that came in while nothing was asked."""
        if not self.conn.pending() and not select.select([self.conn], [], [], 0)[0]:
            return
        message = self.read_message(REPLY_SECONDS)
        report("message", self.name, linkwire.summary(message))
        script.seen(self.name, message)

    def fill(self, view):
        got = 0
        while got < len(view):
            count = self.conn.recv_into(view[got:], len(view) - got)
            if count == 0:
                raise EOFError
            got += count

    def read_message(self, seconds=REPLY_SECONDS):
        """The next frame, read straight into one buffer of its size."""
        self.conn.settimeout(seconds)
        self.fill(memoryview(self.header))
        length = linkwire.frame_length(self.header)
        if length < linkwire.LENGTH_SIZE or length > MAX_FRAME:
            report("badframe", self.name, length)
            raise EOFError
        frame = bytearray(length)
        frame[:linkwire.LENGTH_SIZE] = self.header
        self.fill(memoryview(frame)[linkwire.LENGTH_SIZE:])
        try:
            return linkwire.decode(frame)
        except linkwire.WireError as error:
            report("undecodable", self.name, str(error).replace(" ", "_"))
            raise EOFError

    def send(self, message):
        self.conn.settimeout(REPLY_SECONDS)
        for part in linkwire.encode_parts(message):
            self.conn.sendall(part)

    def exchange(self, message):
        self.send(message)
        return self.read_message()

    def fetch(self, tag, path, local, chunk):
        """The words of the "fetched" report."""
        opened = self.exchange(file_request("FileOpen", ID=tag, filePath=path, read=True))
        if opened.type_name != "FileOpen" or opened.result_name != "OK":
            return ["failed", "open", linkwire.summary(opened)]
        size = int(opened.data.get("size", 0))
        todo = collections.deque((pos, min(chunk, size - pos)) for pos in range(0, size, chunk))
        in_flight = collections.deque()
        reads, ended, failure = 0, False, None
        with open(local, "wb") as out:
            while in_flight or (todo and failure is None):
                while todo and failure is None and len(in_flight) < IN_FLIGHT:
                    pos, want = todo.popleft()
                    self.send(file_request("FileRead", ID=tag, pos=linkwire.LongLong(pos),
                                           maxReadSize=linkwire.LongLong(want)))
                    in_flight.append((pos, want))
                pos, want = in_flight.popleft()
                reply = self.read_message()
                reads += 1
                if failure is not None:
                    continue
                got = len(reply.payload or b"")
                if reply.type_name != "FileRead" or reply.result_name != "OK" or not 0 < got <= want \
                        or reply.data.get("pos") != pos + got:
                    failure = ["failed", "read", "at=%d" % pos, linkwire.summary(reply)]
                    continue
                out.seek(pos)
                out.write(reply.payload)
                if got < want:
                    todo.appendleft((pos + got, want - got))
                # Only the read that reaches the end may say so.
                at_end = bool(reply.data.get("atEnd"))
                if at_end != (pos + got == size):
                    failure = ["failed", "atend", "at=%d" % pos, linkwire.summary(reply)]
                ended = ended or at_end
        closed = self.exchange(file_request("FileClose", ID=tag))
        if failure is None and closed.result_name != "OK":
            failure = ["failed", "close", linkwire.summary(closed)]
        if failure is not None:
            return failure
        return ["bytes=%d" % size, "sha256=" + file_digest(local), "reads=%d" % reads,
                "atend=" + ("yes" if ended else "no")]

    def store(self, tag, local, path, limit):
        """The words of the "stored" report."""
        opened = self.exchange(file_request("FileOpen", ID=tag, filePath=path, write=True, truncate=True))
        if opened.type_name != "FileOpen" or opened.result_name != "OK":
            return ["failed", "open", linkwire.summary(opened)]
        size = os.path.getsize(local) if limit is None else min(limit, os.path.getsize(local))
        digest = hashlib.sha256()
        in_flight = collections.deque()
        pos, writes, failure = 0, 0, None
        with open(local, "rb") as source:
            while in_flight or (pos < size and failure is None):
                while pos < size and failure is None and len(in_flight) < IN_FLIGHT:
                    chunk = source.read(min(store_chunk, size - pos))
                    digest.update(chunk)
                    self.send(file_request("FileWrite", payload=chunk, ID=tag, pos=linkwire.LongLong(pos)))
                    in_flight.append((pos, len(chunk)))
                    pos += len(chunk)
                at, length = in_flight.popleft()
                reply = self.read_message()
                writes += 1
                if failure is None and (reply.type_name != "FileWrite" or reply.result_name != "OK"
                                        or reply.data.get("bytesWritten") != length
                                        or reply.data.get("pos") != at + length):
                    failure = ["failed", "write", "at=%d" % at, linkwire.summary(reply)]
        done = ["bytes=%d" % size, "sha256=" + digest.hexdigest(), "writes=%d" % writes]
        if limit is not None:
            return failure or done + ["open"]
        closed = self.exchange(file_request("FileClose", ID=tag))
        if failure is None and closed.result_name != "OK":
            failure = ["failed", "close", linkwire.summary(closed)]
        return failure or done


def file_request(type_name, payload=None, **data):
    return linkwire.Message(type_name, "NotYethandled", data, payload=payload)


def file_digest(path):
    digest = hashlib.sha256()
    with open(path, "rb") as source:
        for block in iter(lambda: source.read(CHUNK), b""):
            digest.update(block)
    return digest.hexdigest()


def request_job(tag, message):
    def run(link):
        try:
            reply = link.exchange(message)
        except (TimeoutError, socket.timeout):
            report("reply", link.name, tag, "none")
            return
        except (OSError, EOFError, ssl.SSLError):
            report("reply", link.name, tag, "closed")
            raise
        report("reply", link.name, tag, linkwire.summary(reply))
    return run


def transfer_job(what, tag, work):
    """fetch or store; the connection ends when the transfer breaks it."""
    def run(link):
        try:
            words = work(link)
        except (TimeoutError, socket.timeout):
            report(what, link.name, tag, "failed", "timeout")
            raise
        except (OSError, EOFError, ssl.SSLError):
            report(what, link.name, tag, "failed", "closed")
            raise
        report(what, link.name, tag, *words)
    return run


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
    # The kernel's time of each packet, not this thread's time of reading
    # it: on a busy box the thread may read two attempts at once.
    sniffer.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    report("attempts", "watched")
    while True:
        packet, ancillary, _, address = sniffer.recvmsg(65536, 64)
        arrived = time.time()
        for level, kind, data in ancillary:
            if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(data) >= 16:
                seconds, nanoseconds = struct.unpack("qq", data[:16])
                arrived = seconds + nanoseconds / 1e9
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
            report("attempt", port, "%.3f" % arrived)


def payload_value(text):
    if text.startswith("zeros:"):
        return bytes(int(text[len("zeros:"):]))
    value = linkwire.parse_value(text)
    return value.encode() if isinstance(value, str) else value


def script_message(words, result="OK"):
    """TYPE key=kind:value... [payload=kind:value]"""
    message = linkwire.Message(words[0], result)
    for word in words[1:]:
        key, _, value = word.partition("=")
        if key == "payload":
            message.payload = payload_value(value)
        else:
            message.data[key] = linkwire.parse_value(value)
    return message


def data_command(words):
    """Queues a --cloud command of a data connection; False when it is none."""
    command, count = words[0], len(words)
    if command == "request" and count >= 4 and words[3] in linkwire.MESSAGE_TYPES:
        job = request_job(words[2], script_message(words[3:], "NotYethandled"))
    elif command == "fetch" and count >= 5:
        tag, path, local = words[2:5]
        chunk = int(words[5]) if count > 5 else CHUNK
        job = transfer_job("fetched", tag, lambda link: link.fetch(tag, path, local, chunk))
    elif command == "store" and count >= 5:
        tag, local, path = words[2:5]
        limit = int(words[5]) if count > 5 else None
        job = transfer_job("stored", tag, lambda link: link.store(tag, local, path, limit))
    elif command == "drop" and count >= 2:
        outgoing_queue(words[1]).put(("drop", b""))
        return True
    else:
        return False
    outgoing_queue(words[1]).put(("job", job))
    return True


def cloud_command(words, listeners, rest):
    """Carries out a --cloud command; False when it is none."""
    global store_chunk
    command = words[0]
    if command == "storechunk" and len(words) >= 2:
        store_chunk = int(words[1])
    elif command == "pings":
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
    elif command in ("hold", "release") and len(words) >= 2:
        script.hold(words[1], command == "hold")
    else:
        return data_command(words)
    return True


def flood(name, count, pause_ms, data):
    """The bytes count times, each in a write of its own, pause_ms apart."""
    for _ in range(count):
        outgoing_queue(name).put(("send", data))
        time.sleep(pause_ms / 1000.0)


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
        if command == "burst" and len(words) > 3:
            outgoing_queue(name).put(("send", binascii.unhexlify(words[3]) * int(words[2])))
            report("done", command, name)
            continue
        if command == "flood" and len(words) > 4:
            threading.Thread(target=flood, args=(name, int(words[2]), int(words[3]), binascii.unhexlify(words[4])),
                             daemon=True).start()
            report("done", command, name)
            continue
        if command == "sendframe" and len(words) > 3:
            message = linkwire.Message(words[2], "NotYethandled", payload=bytes(int(words[3])))
            outgoing_queue(name).put(("send", linkwire.encode(message)))
            report("done", command, name)
            continue
        if command == "stall":
            with queues_lock:
                stalled.add(name)
            report("done", command, name)
            continue
        if command in ("refuse", "hold", "release"):
            if command == "refuse":
                switch(refusing, name == "on")
                switch(closing, name == "close")
            else:
                with held_lock:
                    switch(held.setdefault(name, threading.Event()), command == "release")
            report("done", command, name)
            continue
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


def refusing_context(cert, key):
    """Fails every handshake before it ends: in TLS 1.2 the relay's Finished
    comes after the client certificate was checked, here against the relay's
    own certificate, which issued none."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.maximum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(cert, key)
    context.load_verify_locations(cert)
    context.verify_mode = ssl.CERT_REQUIRED
    return context


def main():
    global script, refuse_context
    # A test that gives up on the relay asks it where each thread is.
    faulthandler.register(signal.SIGUSR1, all_threads=True)
    rest = None
    if sys.argv[1:2] == ["--cloud"]:
        authority = cloudrest.Authority(sys.argv[2])
        if not authority.make():
            sys.stderr.write("openssl: no authority\n")
            sys.exit(1)
        script = Script()
        context = relay_context(authority.server_cert, authority.server_key, authority.ca_cert)
        refuse_context = refusing_context(authority.server_cert, authority.server_key)
        rest = cloudrest.RestCloud(authority, report)
        rest_port = cloudrest.RestServer(rest).start()
    else:
        context = relay_context(*sys.argv[1:4])
        refuse_context = refusing_context(*sys.argv[1:3])
    listeners = [Listener(context)]
    port = listeners[0].open()
    if script is not None:
        threading.Thread(target=watch_attempts, args=(listeners,), daemon=True).start()
        report("rest", rest_port)
    report("port", port)
    read_commands(listeners, rest)


if __name__ == "__main__":
    main()
