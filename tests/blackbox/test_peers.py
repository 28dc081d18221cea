#!/usr/bin/python3
"""Black-box tests of the built agent against faulty peers: the web API, the
local aggregator and the local metrics agent. Usage: test_peers.py <path of
qb-ruruz-query> [unittest arguments]. As root the tests run inside a network
namespace of their own (loopback only).

The agent reads a FIFO that a feeder keeps writing: the packets of a real
capture, replayed with a fresh client port and fresh keyspace and table
names on every round, so that each round is a new connection with new query
families (new digests, new samples)."""
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

BINARY = None
CAPTURE = os.path.join(harness.FIXTURES, "basic-v4.pcap")
SERVER_PORT = 9042
# Identifiers of basic-v4 that each round renames (same length, letters only,
# since digits in names are digested away).
NAMES = [b"ks1", b"ks2", b"cart", b"events", b"people", b"audit", b"spans", b"users", b"docs"]


def wait_until(cond, timeout):
    """Polls cond every 50 ms for at most `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(0.05)
    return cond()


def letters(n, width):
    out = ""
    for _ in range(width):
        out = chr(ord("a") + n % 26) + out
        n //= 26
    return out


def keyspace(n):
    """The name of ks1 in round n of the feeder."""
    return "q" + letters(n * len(NAMES), 2)


def read_records(path):
    with open(path, "rb") as f:
        data = f.read()
    header, pos, records = data[:24], 24, []
    while pos + 16 <= len(data):
        sec, usec, incl, orig = struct.unpack("<IIII", data[pos:pos + 16])
        records.append((sec * 1_000_000 + usec, data[pos + 16:pos + 16 + incl]))
        pos += 16 + incl
    return header, records


class Feeder:
    """Writes the capture's packets into the agent's FIFO, one round at a
    time; round n uses client port 20000 + n and renamed identifiers."""

    def __init__(self, fifo, capture=CAPTURE, rename=True):
        self.header, self.records = read_records(capture)
        self.rename = rename
        self.fifo = fifo
        self.out = None
        self.rounds = 0

    def open(self):
        self.out = open(self.fifo, "wb")
        self.out.write(self.header)
        self.out.flush()

    def round(self):
        n = self.rounds
        self.rounds += 1
        port = 20000 + n
        names = {old: ("q" + letters(n * len(NAMES) + i, len(old) - 1)).encode() for i, old in enumerate(NAMES)}
        base = time.time_ns() // 1000 - self.records[0][0]
        for ts, pkt in self.records:
            pkt = bytearray(pkt)
            ihl = (pkt[14] & 0x0F) * 4
            tcp = 14 + ihl
            sport, dport = struct.unpack(">HH", pkt[tcp:tcp + 4])
            if sport != SERVER_PORT:
                pkt[tcp:tcp + 2] = struct.pack(">H", port)
            if dport != SERVER_PORT:
                pkt[tcp + 2:tcp + 4] = struct.pack(">H", port)
            data = tcp + (pkt[tcp + 12] >> 4) * 4
            payload = bytes(pkt[data:])
            for old, new in names.items() if self.rename else ():
                payload = payload.replace(old, new)
            pkt[data:] = payload
            t = ts + base
            self.out.write(struct.pack("<IIII", t // 1_000_000, t % 1_000_000, len(pkt), len(pkt)) + bytes(pkt))
        self.out.flush()

    def close(self):
        if self.out:
            self.out.close()
            self.out = None


class Case(unittest.TestCase):
    def setUp(self):
        self.tmp = harness.tempdir(self)
        self.api = harness.ApiStub(self.tmp)
        self.procs = []
        self.feeder = None

    def tearDown(self):
        if self.feeder:
            self.feeder.close()
        for p in self.procs:
            if p.proc and p.proc.poll() is None:
                p.proc.kill()
                p.proc.wait()
        self.api.close()

    def agent(self, args=(), fifo=True, **kw):
        kw.setdefault("api", self.api)
        argv = ["--binding=127.0.0.1:%d" % SERVER_PORT, "--api-token=t"]
        if fifo:
            path = os.path.join(self.tmp, "capture.fifo")
            os.mkfifo(path)
            argv.append("--dump-file=" + path)
            self.feeder = Feeder(path)
        a = harness.Agent(BINARY, self.tmp, args=argv + list(args), **kw)
        self.procs.append(a)
        return a

    def start(self, a):
        """Starts the agent on its FIFO and waits until it reads it."""
        a.start()
        self.feeder.open()
        self.assertTrue(a.wait_for("sniffer agent for file"), "the agent did not start capturing")
        return a

    def finish(self, a, timeout=20):
        """Ends the capture and expects the ordered shutdown."""
        self.feeder.close()
        self.assertEqual(a.wait(timeout), 0, a.stderr)
        self.assertTrue(a.stderr.splitlines()[-1].endswith("exiting main"), a.stderr[-2000:])
        return a.stderr



def uploaded_ids(api):
    """The digest ids of every upload the API answered with 200."""
    ids = []
    for r in api.seen("PUT", "/v2/queries"):
        if r.status == 200:
            ids += [d["id"] for d in r.json]
    return ids


class WebApiAtStart(Case):
    """The configuration fetch at start: every failure ends the agent with
    code 7 and the reason."""

    def check(self, args=(), env=None, api_uri=None):
        a = self.agent(["--dump-file=" + CAPTURE] + list(args), fifo=False, env=env)
        if api_uri:
            a.argv = [x for x in a.argv if not x.startswith("--api-uri=")] + ["--api-uri=" + api_uri]
        self.assertEqual(a.run(), 7, a.stderr)
        self.assertEqual(len(re.findall(r"\[FATAL\] pid\[\d+\] failed to get config from the API: ", a.stderr)), 1,
                         a.stderr)
        self.assertNotIn("exiting main", a.stderr)
        return a.stderr

    def test_failed_answers(self):
        config = "/api/v2/hosts/42/agents/qb-ruruz-query/config"
        cases = [
            (429, "", {}, r"HTTP Status Code: 429 Too Many Requests \[sending 22 bytes\]"),
            (500, "", {}, r"HTTP Status Code: 500 Internal Server Error \[sending 22 bytes\]"),
            (200, "<html>busy</html>", {}, r"decoding the reply: .*syntax error"),
            (200, '{"max-conn": "50', {}, r"decoding the reply: .*missing closing quote"),
            (200, '{"max-conn": "5000"}', {"Content-Length": "400"}, r'GET "https://127\.0\.0\.1:\d+/api/v2/hosts/42/'
                                                                       r'agents/qb-ruruz-query/config": '),
            (harness.RESET, "", {}, r'GET "https://127\.0\.0\.1:\d+/api/v2/hosts/42/agents/qb-ruruz-query/config": '
                                    r".*Connection reset by peer"),
        ]
        for status, body, headers, reason in cases:
            with self.subTest(status=status, body=body, headers=headers):
                self.api.route("GET", config, status, body, headers=headers)
                err = self.check()
                self.assertRegex(err, r"failed to get config from the API: " + reason)
                self.assertNotIn("maxConn=50", err)

    def test_wrong_certificate(self):
        # The stand-in's certificate names 127.0.0.1 only.
        err = self.check(api_uri="https://localhost:%d/api" % self.api.port)
        self.assertIn("no alternative certificate subject name matches target hostname 'localhost'", err)
        self.assertEqual(self.api.requests, [])

    def test_refusing_proxies(self):
        closed = harness.free_port()
        err = self.check(["--proxy-uri=socks5://127.0.0.1:%d" % closed])
        self.assertIn("dial tcp 127.0.0.1:%d: connect: connection refused" % closed, err)
        port = harness.free_port()
        socks = subprocess.Popen(["/usr/bin/microsocks", "-i", "127.0.0.1", "-p", str(port), "-u", "u", "-P", "pw"],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            self.assertTrue(wait_until(lambda: connectable(port), 5))
            err = self.check(["--proxy-uri=socks5://u:wrong@127.0.0.1:%d" % port])
            self.assertIn("proxy: SOCKS5 proxy at 127.0.0.1:%d rejected username/password" % port, err)
            self.assertNotIn("wrong", err)
        finally:
            socks.kill()
            socks.wait()
        http = RefusingHttpProxy()
        try:
            err = self.check(["--proxy-uri=http://127.0.0.1:%d" % http.port])
            self.assertIn("CONNECT tunnel failed, response 403", err)
        finally:
            http.close()
        self.assertEqual(self.api.requests, [])

    def test_parameter_store_unreachable(self):
        home = os.path.join(self.tmp, "home")
        os.makedirs(home)
        base = {"HOME": home, "AWS_EC2_METADATA_DISABLED": "true", "AWS_ACCESS_KEY_ID": "AKIDEXAMPLE",
                "AWS_SECRET_ACCESS_KEY": "secret-key-never-shown"}
        store = PlainHttp(500, b'{"__type":"InternalServerError","message":"down"}')
        try:
            cases = [
                ({}, r"Failed to create ssm client"),
                ({"AWS_REGION": "xx-test-1", "AWS_ENDPOINT_URL_SSM": "http://127.0.0.1:%d" % harness.free_port()}, r"\S"),
                ({"AWS_REGION": "xx-test-1", "AWS_ENDPOINT_URL_SSM": "http://127.0.0.1:%d" % store.port},
                 r"StatusCode: 500, InternalServerError: down"),
            ]
            for extra, reason in cases:
                with self.subTest(env=extra):
                    a = self.agent(["--dump-file=" + CAPTURE, "--parameter-store-prefix=/qb/agent"], fifo=False,
                                   env=dict(base, **extra))
                    self.assertEqual(a.run(), 1, a.stderr)
                    self.assertRegex(a.stderr, r"\[FATAL\] pid\[\d+\] .*" + reason)
                    self.assertNotIn("secret-key-never-shown", a.stderr)
                    self.assertNotIn("starting, binding", a.stderr)
        finally:
            store.close()


def connectable(port):
    try:
        socket.create_connection(("127.0.0.1", port), 0.2).close()
        return True
    except OSError:
        return False


class PlainHttp:
    """A plain HTTP server that answers every request with one status and body."""

    def __init__(self, status, body):
        from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length") or 0))
                self.send_response(status)
                self.send_header("Content-Type", "application/x-amz-json-1.1")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class RefusingHttpProxy:
    """An HTTP proxy that refuses every CONNECT with 403."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.loop, daemon=True).start()

    def loop(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            try:
                c.settimeout(5)
                data = b""
                while b"\r\n\r\n" not in data:
                    chunk = c.recv(4096)
                    if not chunk:
                        break
                    data += chunk
                c.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            except OSError:
                pass
            c.close()

    def close(self):
        self.sock.close()


class WebApiWhileCapturing(Case):
    """Faults of the web API during the run: the agent keeps capturing,
    reports each failure, keeps the digests it holds and uploads them once
    the API answers again."""

    def run_with(self, fault, expect):
        udp = harness.UdpListener()
        status, body, headers = fault
        for method, prefix in (("PUT", "/api/v2/queries"), ("POST", "/api/v2/hosts"), ("PUT", "/api/v2/hosts"),
                               ("POST", "/api/v2/events")):
            self.api.route(method, prefix, status, body, headers=headers)
        a = self.start(self.agent(udp=udp))
        for _ in range(3):
            self.feeder.round()
        self.assertTrue(a.wait_for("error sending "), a.stderr if a.proc.poll() is not None else "")
        self.assertTrue(wait_until(lambda: "host.dbs.%s.tput" % keyspace(2) in udp.names(), 10))
        self.api.routes.clear()
        self.feeder.round()
        self.assertTrue(wait_until(lambda: len(set(uploaded_ids(self.api))) == 40, 10), uploaded_ids(self.api))
        err = self.finish(a)
        for text in expect:
            self.assertRegex(err, text)
        ids = uploaded_ids(self.api)
        self.assertEqual(len(set(ids)), 40)
        return err

    def test_failed_answers_keep_the_digests(self):
        cases = [
            ((500, '{"error":"x"}', {}), [r"\[WARN\] pid\[\d+\] can't report config to API: HTTP Status Code: 500 "
                                          r"Internal Server Error \[sending \d+ bytes\]",
                                          r"\[WARN\] pid\[\d+\] checkin failed: HTTP Status Code: 500 ",
                                          r"\[INFO\] pid\[\d+\] could not send agent startup event to API",
                                          r"\[WARN\] pid\[\d+\] error sending \d+ digests to the API: HTTP Status "
                                          r"Code: 500 Internal Server Error \[sending \d+ bytes\]"]),
            ((429, "", {}), [r"error sending \d+ digests to the API: HTTP Status Code: 429 Too Many Requests"]),
            ((harness.RESET, "", {}), [r'checkin failed: POST "https://127\.0\.0\.1:\d+/api/v2/hosts/42/agents/'
                                       r'qb-ruruz-query/checkin": ',
                                       r'error sending \d+ digests to the API: PUT "https://127\.0\.0\.1:\d+/api/'
                                       r'v2/queries": ']),
            ((200, "{}", {"Content-Length": "300"}), [r'error sending \d+ digests to the API: PUT "https://']),
        ]
        for fault, expect in cases:
            with self.subTest(fault=fault):
                try:
                    self.run_with(fault, expect)
                finally:
                    self.tearDown()
                    self.setUp()

    def test_an_answer_that_never_comes(self):
        udp = harness.UdpListener()
        self.api.route("PUT", "/api/v2/queries", 200, "", delay=600)
        a = self.start(self.agent(["--fetch-config=false"], udp=udp))
        self.feeder.round()
        self.assertTrue(wait_until(lambda: self.api.seen("PUT", "/v2/queries"), 10))
        # The uploader waits for its answer; the capture goes on.
        for _ in range(3):
            self.feeder.round()
        self.assertTrue(wait_until(lambda: "host.dbs.%s.tput" % keyspace(3) in udp.names(), 10))
        start = time.monotonic()
        a.signal(signal.SIGTERM)
        self.assertEqual(a.wait(15), 0, a.stderr)
        self.assertLess(time.monotonic() - start, 8.5)
        self.assertIn("exiting on terminated [event:sent]", a.stderr)
        self.assertEqual(len(self.api.seen("PUT", "/v2/queries")), 1)

    def test_a_silent_api_does_not_hold_the_shutdown(self):
        udp = harness.UdpListener()
        self.api.route("PUT", "/api/v2/queries", 200, "", delay=600)
        a = self.start(self.agent(["--fetch-config=false"], udp=udp))
        self.feeder.round()
        self.assertTrue(wait_until(lambda: self.api.seen("PUT", "/v2/queries"), 10))
        self.feeder.round()
        self.assertTrue(wait_until(lambda: "host.dbs.%s.tput" % keyspace(1) in udp.names(), 10))
        # The end of the capture runs the ordered shutdown, which gives the
        # stalled upload a few seconds and no more.
        start = time.monotonic()
        self.finish(a, timeout=30)
        self.assertLess(time.monotonic() - start, 10)
        self.assertEqual(udp.errors, [])
        check_counts(self, udp)



def last_value(udp, name):
    """The value of the newest point of a cumulative counter (0 when none came)."""
    points = [(ts, v) for _, ts, n, v, _ in udp.points if n == name]
    return max(points)[1] if points else 0


def check_counts(test, udp, skip_first=False):
    """Every second's count points count the other points of that second
    (but the first second heard, with skip_first: a listener that appeared
    during it may have missed part of a Sample)."""
    by_second = {}
    for _, ts, name, value, _ in udp.points:
        sent, other = by_second.get(ts, (0, 0))
        if name == "agents.qb_ruruz_query.metrics_sent.count":
            by_second[ts] = (sent + value, other)
        else:
            by_second[ts] = (sent, other + 1)
    for ts, (sent, other) in sorted(by_second.items())[1 if skip_first else 0:]:
        test.assertEqual(sent, other, ts)
    return by_second


class Aggregator(Case):
    def test_nothing_listening_then_a_listener(self):
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
        probe.close()
        a = self.agent(["--fetch-config=false", "--aggr-uri=127.0.0.1:%d" % port])
        self.start(a)
        self.assertTrue(a.wait_for("Using aggregator URI 127.0.0.1:%d" % port))
        # Every datagram meets a closed port (ICMP port unreachable) for a
        # few seconds; the agent goes on capturing.
        for _ in range(3):
            self.feeder.round()
        self.assertTrue(wait_until(lambda: len(self.api.seen("PUT", "/v2/queries")) > 0, 10))
        time.sleep(2.5)
        self.assertIsNone(a.proc.poll())
        udp = harness.UdpListener(port=port)
        self.feeder.round()
        self.assertTrue(wait_until(lambda: "host.dbs.%s.tput" % keyspace(3) in udp.names(), 10))
        err = self.finish(a)
        self.assertLessEqual(len(re.findall(r"error sending gob", err)), 1, err)
        self.assertEqual(udp.errors, [])
        self.assertGreater(len(check_counts(self, udp, skip_first=True)), 1)
        self.assertEqual(len(set(uploaded_ids(self.api))), 40)

    def test_more_points_than_a_datagram_holds(self):
        for binary in (True, False):
            with self.subTest(binary=binary):
                try:
                    udp = harness.UdpListener(binary=binary)
                    a = self.agent(["--fetch-config=false", "--aggr-bin-proto=%s" % str(binary).lower()], udp=udp)
                    self.start(a)
                    rounds = 30
                    for _ in range(rounds):
                        self.feeder.round()
                    self.assertTrue(wait_until(
                        lambda: "host.dbs.%s.tput" % keyspace(rounds - 1) in udp.names(), 10))
                    self.finish(a)
                    self.assertEqual(udp.errors, [])
                    by_second = check_counts(self, udp)
                    self.assertGreater(max(other for _, other in by_second.values()), 500)
                    for d in udp.datagrams:
                        if binary:
                            self.assertLessEqual(len(d), 508)
                        else:
                            self.assertTrue(d.endswith(b"\n") or len(d) >= 508, d)
                    # Every event of every round is counted once.
                    total = sum(v for _, _, n, v, _ in udp.points if n == "host.totals.queries.tput")
                    self.assertEqual(total, 10 * rounds)
                finally:
                    self.tearDown()
                    self.setUp()


class SlowMetricsAgent(harness.MetricsAgent):
    """Accepts the agent but reads nothing until resumed."""

    def __init__(self, run_dir, host):
        self.gate = threading.Event()
        super().__init__(run_dir, host)

    def loop(self):
        s, _ = self.sock.accept()
        self.connections += 1
        self.current = s
        self.gate.wait()
        conn = self.Conn(s)
        while True:
            v = conn.read_value()
            if v is None:
                return
            self.values.append(v)


class BadListener:
    """Listens at the metrics agent's path and treats every connection with
    `answer` (the socket), counting the connections."""

    def __init__(self, run_dir, host, answer):
        self.path = os.path.join(run_dir, "qb-ruruz-metrics_%d" % host, "ipc")
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(self.path)
        self.sock.listen(64)
        self.connections = 0
        self.answer = answer
        threading.Thread(target=self.loop, daemon=True).start()

    def loop(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.connections += 1
            try:
                self.answer(c)
            except OSError:
                pass
            c.close()

    def close(self):
        """Stops listening and removes the socket file."""
        self.sock.shutdown(socket.SHUT_RDWR)
        self.sock.close()
        os.unlink(self.path)


SAMPLING = ["--fetch-config=false", "--sample-rate-limit=100000", "--sample-min-family-time=0"]


def keyspaces(first, count=30):
    """The keyspace names of rounds first .. first + count - 1."""
    return {"q" + letters(n * len(NAMES) + i, 2) for n in range(first, first + count) for i in (0, 1)}


class MetricsAgentPeer(Case):
    def run_dir(self):
        return os.path.join(self.tmp, "run")

    def recovers(self, a, udp, rounds_before, bad=None):
        """Starts a good metrics agent and expects every queued and later
        sample to reach it; returns it after the ordered shutdown. Samples
        written to a bad peer's connections before it went away were sent
        and are lost with that connection."""
        lost = 0
        if bad:
            bad.close()
            time.sleep(1.2)  # its last connection is gone, the counter is current
            lost = last_value(udp, "agents.qb_ruruz_query.samples_sent.tput")
        peer = harness.MetricsAgent(self.run_dir(), 42)
        self.assertTrue(wait_until(lambda: peer.connections >= 1, 5))
        # Samples of the rounds from now on reach the peer.
        later = keyspaces(self.feeder.rounds)
        for _ in range(20):
            self.feeder.round()
            if wait_until(lambda: any(s.get("Database") in later for s in peer.samples()), 0.3):
                break
        self.assertTrue(any(s.get("Database") in later for s in peer.samples()), peer.samples())
        time.sleep(1.2)  # one more tick of the outcome counters
        self.finish(a)
        sent = last_value(udp, "agents.qb_ruruz_query.samples_sent.tput")
        self.assertLessEqual(len(peer.samples()), sent)
        self.assertGreaterEqual(len(peer.samples()), sent - lost)
        return peer

    def test_absent_then_present(self):
        udp = harness.UdpListener()
        a = self.start(self.agent(SAMPLING, udp=udp))
        for _ in range(3):
            self.feeder.round()
        self.assertTrue(wait_until(lambda: last_value(udp, "agents.qb_ruruz_query.samples_sent.tput") > 0, 10))
        self.recovers(a, udp, 3)

    def test_refusing_then_present(self):
        udp = harness.UdpListener()
        # A socket file with nobody listening: every dial is refused.
        path = os.path.join(self.run_dir(), "qb-ruruz-metrics_42", "ipc")
        os.makedirs(os.path.dirname(path))
        stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        stale.bind(path)
        stale.close()
        a = self.start(self.agent(SAMPLING, udp=udp))
        for _ in range(3):
            self.feeder.round()
        self.assertTrue(wait_until(lambda: last_value(udp, "agents.qb_ruruz_query.samples_sent.tput") > 0, 10))
        os.unlink(path)
        self.recovers(a, udp, 3)

    def test_garbage_from_the_peer(self):
        udp = harness.UdpListener()
        bad = BadListener(self.run_dir(), 42, lambda c: (c.sendall(b"\xc1\x00garbage"), time.sleep(0.5)))
        a = self.start(self.agent(SAMPLING, udp=udp))
        self.assertTrue(a.wait_for("error reading server vars: record stream: "))
        self.feeder.round()
        self.recovers(a, udp, 1, bad)

    def test_peer_that_hangs_up_at_once(self):
        udp = harness.UdpListener()
        bad = BadListener(self.run_dir(), 42, lambda c: None)
        a = self.start(self.agent(SAMPLING, udp=udp))
        self.assertTrue(wait_until(lambda: bad.connections >= 1, 5))
        start, first = time.monotonic(), bad.connections
        time.sleep(2)
        took, made = time.monotonic() - start, bad.connections - first
        # About one connection per retry pause of 250 ms, not a tight loop.
        self.assertLessEqual(made, took / 0.25 + 2)
        self.assertGreaterEqual(made, 2)
        self.recovers(a, udp, 0, bad)
        self.assertLessEqual(a.stderr.count("error reading server vars: EOF"), bad.connections + 1)

    def test_slow_reader(self):
        large = os.path.join(harness.FIXTURES, "large-v4.pcap")
        # The query ids of the large capture, to have every event sampled
        # (as important: cut at 16 KiB), so that the socket soon fills.
        learn = self.agent(["--fetch-config=false", "--dump-file=" + large], fifo=False)
        self.assertEqual(learn.run(), 0, learn.stderr)
        ids = sorted(set(uploaded_ids(self.api)))
        self.assertEqual(len(ids), 2, ids)
        udp = harness.UdpListener()
        peer = SlowMetricsAgent(self.run_dir(), 42)
        a = self.agent(SAMPLING + ["--debug-queries=" + " ".join(ids)], udp=udp)
        self.feeder = Feeder(self.feeder.fifo, large, rename=False)
        self.start(a)
        failed = "agents.qb_ruruz_query.samples_failedsend.tput"
        for _ in range(100):
            self.feeder.round()
            if last_value(udp, failed) > 0:
                break
            time.sleep(0.02)
        self.assertTrue(wait_until(lambda: last_value(udp, failed) > 0, 5))
        # The capture goes on while the peer does not read.
        events = lambda: sum(v for _, _, n, v, _ in udp.points if n == "host.totals.queries.tput")
        self.assertTrue(wait_until(lambda: events() == 4 * self.feeder.rounds, 10), (events(), self.feeder.rounds))
        sent = last_value(udp, "agents.qb_ruruz_query.samples_sent.tput")
        peer.gate.set()
        self.assertTrue(wait_until(lambda: len(peer.samples()) >= sent, 10), (len(peer.samples()), sent))
        time.sleep(1.2)
        self.finish(a)
        self.assertEqual(len(peer.samples()), last_value(udp, "agents.qb_ruruz_query.samples_sent.tput"))
        self.assertEqual(peer.connections, 1)


if __name__ == "__main__":
    harness.suite_main(globals())
