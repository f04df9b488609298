"""The enrolment and login endpoints of the test cloud: HTTPS on 127.0.0.1
under the cloud's own authority, made with the openssl command.

Each endpoint answers with its marker header on success and reports what it
was asked through the report function it is given.
"""
import base64
import http.server
import os
import socket
import ssl
import subprocess
import tempfile
import threading
import uuid

MAX_BODY = 1024 * 1024
HANDSHAKE_SECONDS = 10
OPENSSL_SECONDS = 30
BOUNDARY_KEY = "boundary="
MARKERS = {
    "getca": "cafile",
    "signcsr": "certfile",
    "checkauth": "authentication-success",
    "adduser": "accountcreated-success",
}
# What a misbehaving endpoint sends in place of its own marker.
WRONG_MARKER = {"getca": "certfile", "signcsr": "cafile", "checkauth": "accountcreated-success",
                "adduser": "authentication-success"}


def run_openssl(*arguments):
    done = subprocess.run(("openssl",) + arguments, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=OPENSSL_SECONDS, check=False)
    return done.returncode == 0, done.stdout.decode(errors="replace")


class Authority:
    """The cloud's CA and the certificate its servers show for 127.0.0.1;
    made in folder unless already there."""

    def __init__(self, folder):
        self.folder = folder
        self.ca_cert = os.path.join(folder, "ca.crt")
        self.ca_key = os.path.join(folder, "ca.key")
        self.server_cert = os.path.join(folder, "relay.crt")
        self.server_key = os.path.join(folder, "relay.key")
        self.lock = threading.Lock()

    def make(self):
        if os.path.exists(self.server_cert):
            return True
        ec = ("-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes")
        csr = os.path.join(self.folder, "relay.csr")
        extensions = os.path.join(self.folder, "relay.ext")
        with open(extensions, "w") as out:
            out.write("subjectAltName=IP:127.0.0.1\n")
        steps = [
            ("req", "-x509") + ec + ("-keyout", self.ca_key, "-out", self.ca_cert, "-days", "2",
                                     "-subj", "/CN=Test Cloud CA",
                                     "-addext", "basicConstraints=critical,CA:TRUE",
                                     "-addext", "keyUsage=critical,keyCertSign,cRLSign"),
            ("req",) + ec + ("-keyout", self.server_key, "-out", csr, "-subj", "/CN=127.0.0.1"),
            ("x509", "-req", "-in", csr, "-CA", self.ca_cert, "-CAkey", self.ca_key, "-set_serial", "1",
             "-out", self.server_cert, "-days", "2", "-extfile", extensions),
        ]
        return all(run_openssl(*step)[0] for step in steps)

    def sign(self, csr_pem):
        """The signed certificate (PEM) and its subject's CN, or (None, why)."""
        with self.lock, tempfile.TemporaryDirectory(dir=self.folder) as work:
            csr = os.path.join(work, "device.csr")
            cert = os.path.join(work, "device.crt")
            with open(csr, "wb") as out:
                out.write(csr_pem)
            if not run_openssl("req", "-in", csr, "-noout", "-verify")[0]:
                return None, "badcsr"
            serial = "0x" + uuid.uuid4().hex
            if not run_openssl("x509", "-req", "-in", csr, "-CA", self.ca_cert, "-CAkey", self.ca_key,
                               "-set_serial", serial, "-days", "2", "-out", cert)[0]:
                return None, "notsigned"
            ok, subject = run_openssl("x509", "-in", cert, "-noout", "-subject", "-nameopt", "sep_multiline,utf8")
            common_name = "-"
            for line in subject.splitlines():
                if line.strip().startswith("CN="):
                    common_name = line.strip()[3:]
            with open(cert, "rb") as signed:
                return signed.read(), common_name

    def server_context(self):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.server_cert, self.server_key)
        return context


def form_parts(content_type, body):
    """name -> bytes of a multipart form; empty when it is not one."""
    if BOUNDARY_KEY not in content_type:
        return {}
    boundary = content_type.split(BOUNDARY_KEY, 1)[1].split(";")[0].strip().strip('"').encode()
    parts = {}
    for chunk in body.split(b"--" + boundary):
        head, sep, content = chunk.partition(b"\r\n\r\n")
        if not sep or b"name=" not in head:
            continue
        name = head.split(b"name=", 1)[1].split(b"\r\n")[0].split(b";")[0].strip().strip(b'"')
        parts[name.decode(errors="replace")] = content[:-2] if content.endswith(b"\r\n") else content
    return parts


class RestCloud:
    """Endpoint behaviour, users and reports; shared by the handler threads."""

    def __init__(self, authority, report):
        self.authority = authority
        self.report = report
        self.lock = threading.Lock()
        self.users = {}
        self.modes = {}  # endpoint -> "normal" | "fail" | "wrongmarker"

    def add_user(self, name, password):
        with self.lock:
            self.users[name] = password

    def set_mode(self, endpoint, mode):
        with self.lock:
            self.modes[endpoint] = mode

    def mode(self, endpoint):
        with self.lock:
            return self.modes.get(endpoint, "normal")

    def known(self, name, password):
        with self.lock:
            return name in self.users and self.users[name] == password

    def answer(self, endpoint, authorization, content_type, body):
        """(status, marker or None, body) for one request."""
        handlers = {
            "getca": self.get_ca, "signcsr": self.sign_csr, "checkauth": self.check_auth,
            "adduser": self.add_account, "removekey": self.remove_key,
        }
        if endpoint not in handlers:
            self.report("rest", "unknown", endpoint)
            return 404, None, b"unknown\n"
        status, body_out, words = handlers[endpoint](authorization, content_type, body)
        mode = self.mode(endpoint)
        self.report("rest", endpoint, *words, "mode=" + mode)
        if mode == "fail":
            return 500, None, b"failed on purpose\n"
        marker = MARKERS.get(endpoint) if status == 200 else None
        if marker and mode == "wrongmarker":
            marker = WRONG_MARKER[endpoint]
        return status, marker, body_out

    def get_ca(self, authorization, content_type, body):
        with open(self.authority.ca_cert, "rb") as ca:
            return 200, ca.read(), ["auth=" + authorization]

    def sign_csr(self, authorization, content_type, body):
        parts = form_parts(content_type, body)
        user = parts.get("user", b"").decode(errors="replace")
        words = ["auth=" + authorization, "user=" + (user or "-")]
        if "csr" not in parts:
            return 400, b"no csr\n", words + ["cn=-", "csr=missing"]
        cert, common_name = self.authority.sign(parts["csr"])
        if cert is None:
            return 400, b"not signed\n", words + ["cn=-", "csr=" + common_name]
        return 200, cert, words + ["cn=" + common_name, "csr=ok"]

    def check_auth(self, authorization, content_type, body):
        scheme, _, encoded = authorization.partition(":")
        try:
            name, _, password = base64.b64decode(encoded, validate=True).decode().partition(":")
        except (ValueError, UnicodeDecodeError):
            return 401, b"bad authorization\n", ["user=-", "refused"]
        if scheme != "basic" or not self.known(name, password):
            return 401, b"unknown user\n", ["user=" + name, "refused"]
        return 200, b"ok\n", ["user=" + name, "accepted"]

    def add_account(self, authorization, content_type, body):
        return 200, b"created\n", ["auth=" + authorization, "bytes=%d" % len(body)]

    def remove_key(self, authorization, content_type, body):
        return 200, b"removed\n", ["auth=" + authorization]


class _Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, format, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0") or 0)
        if length < 0 or length > MAX_BODY:
            self.send_error(413)
            return
        body = self.rfile.read(length)
        path = self.path.split("?")[0]
        endpoint = path.rstrip("/").rsplit("/", 1)[-1]
        self.server.cloud.report("restpath", path)
        status, marker, reply = self.server.cloud.answer(
            endpoint, self.headers.get("authorization", "-"), self.headers.get("Content-Type", ""), body)
        self.send_response(status)
        if marker:
            self.send_header(marker, "true")
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)


class RestServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, cloud):
        super().__init__(("127.0.0.1", 0), _Handler)
        self.cloud = cloud
        self.context = cloud.authority.server_context()

    def finish_request(self, request, client_address):
        # The handshake runs in the request's own thread: a silent client
        # holds up nobody else.
        try:
            request.settimeout(HANDSHAKE_SECONDS)
            tls = self.context.wrap_socket(request, server_side=True)
        except (OSError, ssl.SSLError) as error:
            self.cloud.report("resthandshakefailed", type(error).__name__)
            return
        try:
            super().finish_request(tls, client_address)
        finally:
            try:
                tls.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            tls.close()

    def start(self):
        threading.Thread(target=self.serve_forever, daemon=True).start()
        return self.server_address[1]
