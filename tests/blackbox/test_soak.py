#!/usr/bin/python3
"""Soak of the built agent under live load. Usage:
test_soak.py <path of qb-ruruz-query> [unittest arguments].

Inside a network namespace of its own the agent captures on loopback while
clients of the real driver, in several processes, keep the scripted server
busy (prepared executions, plain queries, batches; plain, LZ4 and Snappy
connections). For part of the run the namespace's packet filter drops
segments at random on the input hook, after loopback capture saw them, so
the kernel retransmits. QB_SOAK_SECONDS sets the length of the load (45 s by
default); QB_SOAK_CLIENTS the client processes (3), QB_SOAK_REPORT a file for
the run's figures as JSON."""
import csv
import importlib.machinery
import importlib.util
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

BINARY = None
PORT = 9042
LOAD = os.path.join(harness.HERE, "soakload.py")
EVENTS = "agents.qb_ruruz_query.queries.tput"
TOTALS = "host.totals.queries.tput"
DIGESTS = "agents.qb_ruruz_query.digests_sent.tput"
DROP_PERCENT = 2


def make_captures():
    """The capture generator of the fixtures, for its packet-filter rules."""
    path = os.path.join(harness.FIXTURES, "make-captures")
    loader = importlib.machinery.SourceFileLoader("make_captures", path)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Sampler:
    """Resident memory of one process, once a second."""

    def __init__(self, pid):
        self.pid = pid
        self.samples = []  # (seconds since start, KiB)
        self.stop = threading.Event()
        self.start = time.monotonic()
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def loop(self):
        while not self.stop.wait(1):
            try:
                self.samples.append((time.monotonic() - self.start, rss_kib(self.pid)))
            except OSError:
                return

    def between(self, a, b):
        return [kib for t, kib in self.samples if a <= t < b]


class Server:
    """The scripted server in a process of its own; `prefix` runs it
    elsewhere (ip netns exec ...)."""

    def __init__(self, address=str(PORT), prefix=()):
        self.proc = subprocess.Popen(list(prefix) + ["/usr/bin/python3", LOAD, "server", address],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        json.loads(self.proc.stdout.readline())

    def counts(self):
        self.proc.stdin.write("count\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            self.proc.stdout.close()


class Clients:
    """Client processes, each with several connections, for a bounded time."""

    def __init__(self, processes, connections, seconds, fresh=False, address=str(PORT), rate=None):
        extra = (["fresh"] if fresh else []) + (["rate=%d" % rate] if rate else [])
        self.procs = [subprocess.Popen(["/usr/bin/python3", LOAD, "client", address, str(connections), str(seconds)]
                                       + extra, stdout=subprocess.PIPE, text=True)
                      for _ in range(processes)]

    def signal(self, sig):
        for p in self.procs:
            if p.poll() is None:
                p.send_signal(sig)

    def stop(self):
        for p in self.procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        return self.wait(60)

    def wait(self, timeout):
        out = []
        for p in self.procs:
            try:
                text, _ = p.communicate(timeout=timeout)
            except subprocess.TimeoutExpired:
                p.kill()
                text, _ = p.communicate()
            out.append(json.loads(text) if text.strip() else {"failures": ["no summary, exit %s" % p.returncode]})
        return out


def retransmitted():
    """Segments the namespace's TCP has sent again."""
    with open("/proc/net/snmp") as f:
        lines = [line.split() for line in f if line.startswith("Tcp:")]
    return int(lines[1][lines[0].index("RetransSegs")])


def last_value(udp, name):
    values = [p[3] for p in list(udp.points) if p[2] == name]
    return max(values) if values else 0


def pcap_drops(udp, device="lo"):
    return int(sum(last_value(udp, "agents.all.libpcap.%s.packets_%s.tput" % (device, k))
                   for k in ("dropped", "ifdropped")))


def sanitized(binary):
    """Whether the agent was built with AddressSanitizer: its quarantine
    keeps freed memory, so its resident size says nothing of leaks."""
    with open(binary, "rb") as f:
        return b"__asan_init" in f.read()


def reach(udp, name, target, limit=30.0):
    """Waits until the cumulative point `name` is at least `target`; returns
    its value, lower if it never got there within `limit` seconds."""
    deadline = time.monotonic() + limit
    while last_value(udp, name) < target and time.monotonic() < deadline:
        time.sleep(0.1)
    return last_value(udp, name)


def settle(udp, name, quiet=3.0, limit=20.0):
    """Waits until the cumulative point `name` has not moved for `quiet`
    seconds; returns its value."""
    deadline = time.monotonic() + limit
    value, since = last_value(udp, name), time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.25)
        now = last_value(udp, name)
        if now != value:
            value, since = now, time.monotonic()
        elif time.monotonic() - since >= quiet:
            break
    return value


@unittest.skipUnless(os.geteuid() == 0 and os.environ.get("QB_BB_NETNS") == "1",
                     "the soak needs root in a network namespace of its own")
class Soak(unittest.TestCase):
    def setUp(self):
        missing = [t for t in ("nft", "ip") if not shutil.which(t)]
        if missing:
            self.skipTest("needs %s" % ", ".join(missing))
        if subprocess.run(["/usr/bin/python3", "-c", "import cassandra"], capture_output=True).returncode != 0:
            self.skipTest("needs Debian's python3-cassandra")
        self.tmp = harness.tempdir(self)
        self.seconds = float(os.environ.get("QB_SOAK_SECONDS", "45"))
        self.processes = int(os.environ.get("QB_SOAK_CLIENTS", "3"))
        self.cleanups = []

    def tearDown(self):
        for f in reversed(self.cleanups):
            f()

    def test_live_load_with_lost_segments(self):
        api = harness.ApiStub(self.tmp)
        self.cleanups.append(api.close)
        udp = harness.UdpListener()
        peer = harness.MetricsAgent(os.path.join(self.tmp, "run"), 42)
        server = Server()
        self.cleanups.append(server.stop)
        qlog = os.path.join(self.tmp, "queries.csv")
        agent = harness.Agent(BINARY, self.tmp, api=api, udp=udp,
                              args=["--capture-device=lo", "--binding=127.0.0.1:%d" % PORT, "--api-token=t",
                                    "--query-log=" + qlog])
        agent.start()
        self.cleanups.append(lambda: agent.proc.poll() is None and agent.proc.kill())
        self.assertTrue(agent.wait_for("Capture devices (1) can be: [lo("), agent.argv)
        time.sleep(0.5)  # the capture handle is open once the device line is written
        rss = Sampler(agent.proc.pid)
        self.cleanups.append(rss.stop.set)

        # The load, with segments dropped from 40% to 70% of it.
        warm = min(15.0, self.seconds / 4)
        load_start = time.monotonic()
        clients = Clients(self.processes, 3, self.seconds)
        self.cleanups.append(clients.stop)
        rules = make_captures()
        time.sleep(self.seconds * 0.4)
        before = retransmitted()
        rules.drop_segments(DROP_PERCENT)
        time.sleep(self.seconds * 0.3)
        subprocess.run(["nft", "delete", "table", "inet", "qbloss"], check=True)
        resent = retransmitted() - before
        summaries = clients.wait(self.seconds + 60)
        load_end = time.monotonic()
        for s in summaries:
            self.assertEqual(s.get("failures"), [], s)
        sent = sum(s["sent"] for s in summaries)
        self.assertEqual(sent, sum(s["answered"] for s in summaries))

        # Once the last events are counted: the agent's own count against the
        # server's record.
        counted = settle(udp, EVENTS)
        record = server.counts()
        self.assertEqual(record["errors"], [])
        dropped = pcap_drops(udp)
        totals = sum(p[3] for p in list(udp.points) if p[2] == TOTALS)
        figures = {"seconds": load_end - load_start, "requests": sent, "rate": sent / (load_end - load_start),
                   "server_events": record["events"], "exchanges": record["exchanges"],
                   "agent_events": counted, "totals_tput": totals, "pcap_dropped": dropped, "retransmitted": resent,
                   "rss_kib": [kib for _, kib in rss.samples]}
        self.report(figures)
        self.assertGreater(figures["rate"], 1000, figures)
        self.assertGreater(resent, 0)
        self.assertLessEqual(counted, record["events"], "more events than exchanges: duplicates")
        if dropped == 0:
            self.assertEqual(counted, record["events"])
        else:
            self.assertGreater(counted, 0)
        self.assertEqual(totals, counted)

        # Every second of the load has its points.
        first = int(time.time() - (time.monotonic() - load_start)) + 2
        last = int(time.time() - (time.monotonic() - load_end)) - 1
        seconds = {p[1] for p in list(udp.points) if p[2] == TOTALS}
        self.assertEqual(sorted(set(range(first, last + 1)) - seconds), [])
        self.assertEqual(udp.errors, [])

        # Memory flat after warm-up: the peak of the last quarter of the load
        # within a little of the peak just after warm-up.
        base = max(rss.between(warm, warm + 5))
        tail = max(rss.between(load_start - rss.start + self.seconds * 0.75, load_end - rss.start))
        if not sanitized(BINARY):
            self.assertLess(tail, base + max(16 * 1024, base // 10), figures["rss_kib"])

        # Check-ins: every one answered, the same tasks in each, none failed
        # or ended. (The stand-in of the metrics agent sends no records, so
        # their reader stays at its starting warning.)
        checkins = api.seen("POST", "/checkin")
        self.assertTrue(checkins)
        self.assertEqual(agent_lines(agent, "checkin OK"), len(checkins))
        names = None
        for c in checkins:
            states = {t["name"]: t["status"] for t in c.json["tasks"]}
            self.assertLessEqual(set(states.values()), {"Started", "OK", "Warn"}, states)
            names = names or set(states)
            self.assertEqual(set(states), names)
        self.assertTrue(peer.samples())

        # SIGTERM under full load: exit 0 after the shutdown event, and the
        # query log on disk whole, with a row for every new digest the agent
        # had seen. For the first seconds some plain queries are new digests;
        # then the load goes on without new ones until the agent counts as
        # logged as many new digests as the server answered (it counts one
        # once its row is in the log's buffer). Then new digests of another
        # name come again until SIGTERM, so that the exit finds rows that the
        # once-a-second flush has not written out yet.
        base = last_value(udp, DIGESTS)
        # Long enough to stay under load through the longest wait below; stopped
        # by SIGTERM after the agent.
        clients = Clients(self.processes, 3, 60, fresh=True)
        self.cleanups.append(clients.stop)
        time.sleep(3)
        clients.signal(signal.SIGUSR1)
        time.sleep(0.5)  # the answers in flight arrive
        fresh = server.counts()["fresh"]
        reported = reach(udp, DIGESTS, base + fresh) - base
        clients.signal(signal.SIGUSR2)
        deadline = time.monotonic() + 10
        while server.counts()["late"] < 10 and time.monotonic() < deadline:
            time.sleep(0.05)
        agent.signal(signal.SIGTERM)
        start = time.monotonic()
        code = agent.wait(20)
        took = time.monotonic() - start
        for s in clients.stop():
            self.assertEqual(s.get("failures"), [], s)
        self.assertEqual(code, 0, agent.stderr[-3000:])
        self.assertLess(took, 8)
        self.assertRegex(agent.stderr, r"qb-ruruz-query version \S+ exiting on terminated \[event:sent\] \n")
        shutdown = [r.json for r in api.seen("POST", "/events") if r.json.get("type") == "Agent Shutdown"]
        self.assertEqual(len(shutdown), 1)
        with open(qlog, "rb") as f:
            data = f.read()
        self.assertTrue(data.endswith(b"\n"), data[-200:])
        with open(qlog, newline="") as f:
            rows = list(csv.reader(f))
        self.assertTrue(all(len(r) == 4 for r in rows), [r for r in rows if len(r) != 4][:3])
        self.assertGreater(fresh, 100)
        logged = sum(1 for r in rows if "fresh_" in r[3])
        self.assertGreaterEqual(logged, reported)
        if pcap_drops(udp) == dropped:
            self.assertEqual(logged, fresh)
        else:  # a build too slow for the load (sanitizers): what was captured
            self.assertLessEqual(logged, fresh)
        self.assertLessEqual(sum(1 for r in rows if "late_" in r[3]), server.counts()["late"])

    def report(self, figures):
        path = os.environ.get("QB_SOAK_REPORT")
        if path:
            with open(path, "w") as f:
                json.dump(figures, f, indent=1)
        print("\nsoak: %.0f s, %d requests (%.0f/s), server events %d, agent events %d, libpcap drops %d, retransmitted %d, "
              "RSS %s KiB" % (figures["seconds"], figures["requests"], figures["rate"], figures["server_events"],
                              figures["agent_events"], figures["pcap_dropped"], figures["retransmitted"],
                              figures["rss_kib"][::5]),
              file=sys.stderr)


def agent_lines(agent, text):
    with agent._err_lock:
        return sum(1 for line in agent._err if text in line)


if __name__ == "__main__":
    harness.suite_main(globals())
