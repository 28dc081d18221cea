"""Loopback peers for black-box runs of the agent: an HTTPS stand-in of the
web API, a UDP listener in place of the local aggregator, a Unix-socket
stand-in of the local metrics agent, and a runner that starts the agent with
its own directories and a clean environment."""
import gzip
import json
import os
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
FIXTURES = os.path.join(ROOT, "tests", "fixtures", "cql")

sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import netns  # noqa: E402


def make_cert(directory):
    """A self-signed certificate for 127.0.0.1, trusted through SSL_CERT_FILE."""
    cert = os.path.join(directory, "cert.pem")
    key = os.path.join(directory, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-addext", "basicConstraints=critical,CA:TRUE",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    return cert, key


# A route status that resets the connection instead of answering.
RESET = -1


class Stream:
    """A reply body written in pieces, for one too long to hold: `total`
    bytes of `piece` repeated. `sent` counts the bytes that went out before
    the client hung up."""

    def __init__(self, piece, total):
        self.piece, self.total, self.sent = piece, total, 0

    def __len__(self):
        return self.total

    def write(self, out):
        while self.sent < self.total:
            n = min(len(self.piece), self.total - self.sent)
            out.write(self.piece[:n])
            self.sent += n


class Request:
    def __init__(self, method, path, headers, body):
        self.method, self.path, self.headers, self.raw = method, path, headers, body
        self.status = None  # the status it was answered with, once answered
        data = body
        if headers.get("Content-Encoding") == "gzip" and body:
            data = gzip.decompress(body)
        try:
            self.json = json.loads(data) if data else None
        except ValueError:
            self.json = None


class ApiStub:
    """Records every request; answers per path prefix with a status, a body
    and a delay; GET .../config gives {} and PUT .../config/current {}."""

    def __init__(self, directory):
        self.requests = []
        self.routes = {}  # (method, path prefix) -> (status, body, delay)
        self.lock = threading.Lock()
        stub = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def handle_any(self):
                n = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(n) if n else b""
                req = Request(self.command, self.path, dict(self.headers), body)
                with stub.lock:
                    stub.requests.append(req)
                status, reply, delay, extra = stub.answer(self.command, self.path)
                req.status = status
                if delay:
                    time.sleep(delay)
                if status == RESET:
                    # An abortive close: the client sees the connection reset.
                    self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    self.close_connection = True
                    self.connection.close()
                    return
                data = reply.encode() if isinstance(reply, str) else reply
                extra = dict(extra)
                try:
                    self.send_response(status)
                    self.send_header("Content-Type", "application/json")
                    # A declared length above the body's, then a close, cuts
                    # the reply short.
                    declared = extra.pop("Content-Length", str(len(data)))
                    self.close_connection = declared != str(len(data))
                    self.send_header("Content-Length", declared)
                    for k, v in extra.items():
                        self.send_header(k, v)
                    self.end_headers()
                    if isinstance(data, Stream):
                        data.write(self.wfile)
                    else:
                        self.wfile.write(data)
                except OSError:
                    pass

            do_GET = do_PUT = do_POST = do_DELETE = handle_any

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        cert, key = make_cert(directory)
        self.cert = cert
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.uri = "https://127.0.0.1:%d/api" % self.port
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def route(self, method, prefix, status=200, body="", delay=0, headers=None):
        self.routes[(method, prefix)] = (status, body, delay, headers or {})

    def answer(self, method, path):
        best = None
        for (m, prefix), v in self.routes.items():
            if m == method and path.startswith(prefix) and (best is None or len(prefix) > len(best[0])):
                best = (prefix, v)
        if best:
            return best[1]
        if method == "GET" and "/config" in path:
            return 200, "{}", 0, {}
        if method == "PUT" and "/config/current" in path:
            return 200, "{}", 0, {}
        return 200, "", 0, {}

    def seen(self, method=None, part=""):
        with self.lock:
            return [r for r in self.requests if (method is None or r.method == method) and part in r.path]

    def wait_seen(self, method, part, count=1, timeout=10):
        """The requests seen, once `count` of them have come or `timeout` seconds have passed."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and len(self.seen(method, part)) < count:
            time.sleep(0.1)
        return self.seen(method, part)

    def close(self):
        self.server.shutdown()


def decode_binbuf(data):
    length, k, host, ts = struct.unpack(">HHQI", data[:16])
    if length != len(data):
        raise ValueError("length %d of a %d-byte datagram" % (length, len(data)))
    points, off = [], 16
    for _ in range(k):
        (value,) = struct.unpack(">d", data[off:off + 8])
        typ, n = chr(data[off + 8]), data[off + 9]
        points.append((host, ts, data[off + 10:off + 10 + n].decode(), value, typ))
        off += 10 + n
    if off != length:
        raise ValueError("points end at %d, not %d" % (off, length))
    return points


def decode_text(data):
    if data.endswith(b"\n"):
        data = data[:-1]
    points = []
    for line in data.decode().split("\n"):
        f = line.split(" ")
        host = int(f[0]) if len(f) == 4 else 0
        name, value, typ = f[-3:]
        v = float(value[:-2]) * 1000 if typ == "t" else float(value)
        points.append((host, None, name, v, typ))
    return points


class UdpListener:
    """Collects the aggregator datagrams and their points."""

    def __init__(self, binary=True, port=0):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", port))
        self.port = self.sock.getsockname()[1]
        self.binary = binary
        self.datagrams = []
        self.points = []
        self.errors = []
        threading.Thread(target=self.loop, daemon=True).start()

    def loop(self):
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                return
            self.datagrams.append(data)
            try:
                self.points.extend(decode_binbuf(data) if self.binary else decode_text(data))
            except (ValueError, UnicodeDecodeError, struct.error) as e:
                self.errors.append("%s: %s" % (e, data.hex()))

    def names(self):
        return {p[2] for p in self.points}


def _metrics_agent_conn():
    """The record decoder of the metrics-agent stand-in in tests/peers."""
    path = os.path.join(ROOT, "tests", "peers", "metrics_agent.py")
    with open(path) as f:
        src = f.read().rsplit("\nmain()", 1)[0]
    ns = {"__name__": "metrics_agent"}
    exec(compile(src, path, "exec"), ns)
    return ns["Conn"]


class MetricsAgent:
    """Listens at run-dir/qb-ruruz-metrics_<host>/ipc and keeps every value
    the agent sends."""

    def __init__(self, run_dir, host):
        self.path = os.path.join(run_dir, "qb-ruruz-metrics_%d" % host, "ipc")
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(self.path)
        self.sock.listen(4)
        self.values = []
        self.connections = 0
        self.current = None
        self.Conn = _metrics_agent_conn()
        threading.Thread(target=self.loop, daemon=True).start()

    def loop(self):
        while True:
            try:
                s, _ = self.sock.accept()
            except OSError:
                return
            self.connections += 1
            self.current = s
            conn = self.Conn(s)
            while True:
                v = conn.read_value()
                if v is None:
                    break
                self.values.append(v)

    def samples(self):
        return [v["fields"] for v in self.values if v["type"] == "QuerySample"]

    def drop(self):
        """Hangs up on the agent, as a restarting metrics agent does."""
        self.current.shutdown(socket.SHUT_RDWR)


class Agent:
    """One run of the built agent with its own directories."""

    def __init__(self, binary, tmp, host=42, api=None, udp=None, args=(), env=None, log_type="stderr", cwd=None):
        self.tmp = tmp
        self.cwd = cwd
        self.run_dir = os.path.join(tmp, "run")
        os.makedirs(self.run_dir, exist_ok=True)
        cfg = os.path.join(tmp, "empty.json")
        with open(cfg, "w") as f:
            f.write("{}")
        self.argv = [binary] + (["--host-id=%d" % host] if host else []) + ["--config-file=" + cfg,
                     "--lock-dir=" + os.path.join(tmp, "lock"), "--log-dir=" + os.path.join(tmp, "log"),
                     "--run-dir=" + self.run_dir, "--log-type=" + log_type]
        if api is not None:
            self.argv.append("--api-uri=" + api.uri)
        if udp is not None:
            self.argv.append("--aggr-uri=127.0.0.1:%d" % udp.port)
        self.argv += list(args)
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith("QB_") and "proxy" not in k.lower() and k != "__QB_SUPERVISOR"
                    and k != "CPUPROFILE"}
        if api is not None:
            self.env["SSL_CERT_FILE"] = api.cert
        self.env.update(env or {})
        self.proc = None

    def start(self, stdin=None):
        self.proc = subprocess.Popen(self.argv, env=self.env, stdin=stdin, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, cwd=self.cwd)
        self._err = []
        self._err_lock = threading.Condition()
        self._reader = threading.Thread(target=self._read_stderr, daemon=True)
        self._reader.start()
        return self

    def _read_stderr(self):
        for line in self.proc.stderr:
            with self._err_lock:
                self._err.append(line.decode(errors="replace"))
                self._err_lock.notify_all()

    def wait_for(self, text, timeout=15):
        """Waits until a line of standard error holds `text`."""
        deadline = time.monotonic() + timeout
        with self._err_lock:
            while not any(text in line for line in self._err):
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None and not self._reader.is_alive():
                    return False
                self._err_lock.wait(min(left, 0.1))
            return True

    def wait(self, timeout=30):
        try:
            out = self.proc.stdout.read() if timeout is None else self._read_out(timeout)
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise
        self._reader.join(5)
        self.proc.stdout.close()
        self.proc.stderr.close()
        self.stdout = out.decode(errors="replace")
        with self._err_lock:
            self.stderr = "".join(self._err)
        return self.proc.returncode

    def _read_out(self, timeout):
        chunks = []
        t = threading.Thread(target=lambda: chunks.append(self.proc.stdout.read()), daemon=True)
        t.start()
        t.join(timeout)
        if t.is_alive():
            raise subprocess.TimeoutExpired(self.argv, timeout)
        return chunks[0]

    def run(self, timeout=30):
        self.start()
        return self.wait(timeout)

    def signal(self, sig=signal.SIGINT):
        self.proc.send_signal(sig)


def free_port():
    """A loopback TCP port that nothing listens on (free when this returns)."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def tempdir(test=None):
    """A new directory; one made for a `test` is removed with what it holds
    once the test and its tearDown are over."""
    path = tempfile.mkdtemp(prefix="qb-bb-")
    if test is not None:
        test.addCleanup(shutil.rmtree, path, True)
    return path


def suite_main(suite_globals, mount=False):
    """The entry of a black-box suite, run as `<suite> <agent binary>
    [unittest arguments]`: sets the suite's BINARY, runs it again in
    namespaces of its own (reexec_in_namespace), then runs its tests."""
    suite_globals["BINARY"] = os.path.abspath(sys.argv[1])
    reexec_in_namespace(mount=mount)
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)


def reexec_in_namespace(mount=False):
    """As root, runs this script again inside a network namespace of its own
    (loopback up), and with `mount` a mount namespace of its own too; sets
    QB_BB_NETNS=1 there, and QB_BB_MOUNTNS=1 with the mount namespace, or
    QB_BB_NO_MOUNTNS to why none could keep its mounts to itself. Returns
    when already inside or not root."""
    if os.geteuid() != 0 or os.environ.get("QB_BB_NETNS") == "1" or not os.path.exists(netns.UNSHARE):
        return
    env = dict(os.environ, QB_BB_NETNS="1")
    refusal = netns.private_mounts_refusal() if mount else None
    if refusal:
        env["QB_BB_NO_MOUNTNS"] = refusal
    elif mount:
        env["QB_BB_MOUNTNS"] = "1"
    cmd = netns.namespaced([sys.executable] + sys.argv, mount=mount and not refusal)
    os.execve(cmd[0], cmd, env)


def mount_namespace_skip():
    """Why this run has no mount namespace of its own; None when it has."""
    if os.geteuid() != 0:
        return "not root"
    if os.environ.get("QB_BB_MOUNTNS") == "1":
        return None
    return os.environ.get("QB_BB_NO_MOUNTNS", "not in a mount namespace of its own")
