#!/usr/bin/python3
"""Faults of the host under a live capture of the built agent. Usage:
test_host.py <path of qb-ruruz-query> [unittest arguments].

As root the tests run in network and mount namespaces of their own: the
small file systems they fill are mounted there only, and the devices they
take down are theirs. The load is the real driver against the scripted
server (soakload.py)."""
import csv
import errno
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from test_soak import EVENTS, PORT, Clients, Server, last_value, pcap_drops, settle  # noqa: E402

BINARY = None
CAPTURE = os.path.join(harness.FIXTURES, "basic-v4.pcap")
PEER_NS = "qb-host-%d" % os.getpid()
# Requests a second per connection: a steady load that even a sanitizer
# build of the agent takes in whole.
RATE = 400
# A capture buffer that holds seconds of the paced load, so that an agent
# starved of CPU (a sanitizer build on a loaded machine) still sees every
# packet where a test expects every exchange counted.
BUFLEN = 64 << 20
# Why these tests cannot mount file systems of their own; None when they can.
MOUNT_NS_SKIP = harness.mount_namespace_skip()
ROW_TIME = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)? [+-]\d{4} \S+")


def mount_tmpfs(path, size="64k", options=""):
    os.makedirs(path, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s%s" % (size, "," + options if options else ""), "tmpfs",
                    path], check=True)


def fill(directory, leave=0):
    """Fills the file system of `directory`, then frees `leave` bytes."""
    path = os.path.join(directory, "filler")
    with open(path, "wb", buffering=0) as f:
        for _ in range(1 << 16):  # far more than any of these small file systems holds
            try:
                f.write(b"\0" * 4096)
            except OSError as e:
                if e.errno != errno.ENOSPC:
                    raise
                break
        if leave:
            f.truncate(max(0, f.tell() - leave))
    return path


class Live(unittest.TestCase):
    """The agent capturing a live device with its peers listening."""

    def setUp(self):
        if subprocess.run(["/usr/bin/python3", "-c", "import cassandra"], capture_output=True).returncode != 0:
            self.skipTest("needs Debian's python3-cassandra")
        self.tmp = harness.tempdir(self)
        self.cleanups = []
        self.api = harness.ApiStub(self.tmp)
        self.cleanups.append(self.api.close)
        self.udp = harness.UdpListener()
        self.address = str(PORT)

    def tearDown(self):
        for f in reversed(self.cleanups):
            f()

    def start(self, device="lo", binding="127.0.0.1:%d" % PORT, args=(), log_type="stderr", buflen=BUFLEN):
        self.server = Server(self.address, self.server_prefix())
        if buflen:
            args = ["--capture-buflen=%d" % buflen] + list(args)
        self.cleanups.append(self.server.stop)
        self.agent = harness.Agent(BINARY, self.tmp, api=self.api, udp=self.udp, log_type=log_type,
                                   args=["--capture-device=" + device, "--binding=" + binding, "--api-token=t",
                                         "--fetch-config=false"] + list(args))
        self.agent.start()
        self.cleanups.append(lambda: self.agent.proc.poll() is None and self.agent.proc.kill())
        # The packet sampler reports once the capture handle is open.
        received = "agents.all.libpcap.%s.packets_received.tput" % device
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and not any(p[2] == received for p in list(self.udp.points)):
            self.assertIsNone(self.agent.proc.poll(), "the agent ended")
            time.sleep(0.1)
        self.assertTrue(any(p[2] == received for p in list(self.udp.points)), "no packet counts for " + device)
        return self.agent

    def server_prefix(self):
        return ()

    def load(self, seconds, fresh=False, during=None, rate=RATE):
        """Runs the clients for `seconds`; `during` runs meanwhile."""
        clients = Clients(1, 2, seconds, fresh=fresh, address=self.address, rate=rate)
        self.cleanups.append(clients.stop)
        if during:
            during(clients)
        summaries = clients.wait(seconds + 60)
        for s in summaries:
            self.assertEqual(s.get("failures"), [], s)
        return summaries

    def matched(self):
        """The agent's event count once settled, and the server's."""
        return settle(self.udp, EVENTS), self.server.counts()["events"]

    def assertAllCounted(self, counted, served, device="lo"):
        """Every exchange counted."""
        self.assertEqual((counted, pcap_drops(self.udp, device)), (served, 0))

    def terminate(self):
        self.agent.signal(signal.SIGTERM)
        self.assertEqual(self.agent.wait(20), 0, self.agent.stderr[-3000:])


@unittest.skipIf(MOUNT_NS_SKIP, "needs root in network and mount namespaces of its own: %s" % MOUNT_NS_SKIP)
class FileSystems(Live):
    def test_log_directory_on_a_full_file_system(self):
        log_dir = os.path.join(self.tmp, "log")
        mount_tmpfs(log_dir)
        self.cleanups.append(lambda: subprocess.run(["umount", "-l", log_dir]))
        filler = fill(log_dir)
        self.start(log_type="file")
        self.load(4)
        self.assertAllCounted(*self.matched())
        self.assertIsNone(self.agent.proc.poll())
        # Room again: the next lines reach the file, and so does the count of
        # those lost, which the standard error said once were being lost.
        os.unlink(filler)
        self.terminate()
        log = os.path.join(log_dir, "qb-ruruz-query_42.log")
        with open(log, errors="replace") as f:
            text = f.read()
        self.assertIn("exiting on terminated [event:sent]", text)
        why = "write %s: No space left on device" % re.escape(log)
        self.assertRegex(text, r"\n\S+ \S+ \[WARN\] pid\[\d+\] [1-9]\d* log lines? lost: %s\n" % why)
        told = [line for line in self.agent.stderr.splitlines() if "lines are being lost" in line]
        self.assertEqual(len(told), 1, self.agent.stderr[-3000:])
        self.assertRegex(told[0], r"^\S+ \S+ \[WARN\] pid\[\d+\] %s; log lines are being lost$" % why)

    def test_query_log_on_a_full_file_system(self):
        qdir = os.path.join(self.tmp, "qlog")
        mount_tmpfs(qdir, size="2m")
        self.cleanups.append(lambda: subprocess.run(["umount", "-l", qdir]))
        qlog = os.path.join(qdir, "queries.csv")
        # One page left: the first buffer written out fits only in part, and
        # so does the first after each page freed. The rows span lines, so
        # most cuts fall after a line feed within quotes.
        filler = fill(qdir, leave=4096)

        def free_pages(_clients):
            for _ in range(4):
                time.sleep(1.2)
                os.truncate(filler, max(0, os.path.getsize(filler) - 4096))

        # A digest queue that takes every new digest of a second in.
        self.start(args=["--query-log=" + qlog, "--digest-queue-size=5000"])
        self.load(6, fresh=True, during=free_pages)
        self.assertAllCounted(*self.matched())
        os.unlink(filler)

        def stop_fresh(clients):
            time.sleep(3)
            clients.signal(signal.SIGUSR1)

        before = self.server.counts()["fresh"]
        self.load(4, fresh=True, during=stop_fresh)
        fresh = self.server.counts()["fresh"] - before
        self.assertGreater(fresh, 30)
        self.terminate()
        with open(qlog, "rb") as f:
            data = f.read()
        self.assertTrue(data.endswith(b"\n"), (len(data), data[:300], data[-300:]))
        with open(qlog, newline="") as f:
            rows = list(csv.reader(f))
        bad = [r for r in rows if len(r) != 4 or not ROW_TIME.fullmatch(r[0])]
        self.assertEqual(bad, [], "cut or merged rows")
        self.assertGreaterEqual(sum(1 for r in rows if "fresh_" in r[3]), fresh)
        # The rows lost while the disk was full are told, and so is the end.
        err = self.agent.stderr
        self.assertRegex(err, r"\[WARN\] pid\[\d+\] query log %s: write failed: No space left on device; \d+ rows? lost\n"
                         % re.escape(qlog))
        self.assertRegex(err, r"\[INFO\] pid\[\d+\] query log %s: writing again(; \d+ rows? lost since the last "
                         r"warning)?\n" % re.escape(qlog))

    def test_read_only_lock_directory(self):
        lock_dir = os.path.join(self.tmp, "lock")
        mount_tmpfs(lock_dir, options="ro")
        self.cleanups.append(lambda: subprocess.run(["umount", "-l", lock_dir]))
        argv = ["--dump-file=" + CAPTURE, "--binding=127.0.0.1:9042", "--api-token=t", "--fetch-config=false"]
        a = harness.Agent(BINARY, self.tmp, api=self.api, args=argv)
        self.assertEqual(a.run(), 5, a.stderr)
        self.assertEqual(a.stderr.splitlines()[-2:], ["another instance appears to be running",
                                                      "open %s/qb-ruruz-query_42: Read-only file system" % lock_dir])
        # A lock file made before the directory turned read-only still locks.
        subprocess.run(["mount", "-o", "remount,rw", lock_dir], check=True)
        os.close(os.open(os.path.join(lock_dir, "qb-ruruz-query_42"), os.O_RDONLY | os.O_CREAT, 0o400))
        subprocess.run(["mount", "-o", "remount,ro", lock_dir], check=True)
        a = harness.Agent(BINARY, self.tmp, api=self.api, args=argv)
        self.assertEqual(a.run(), 0, a.stderr)
        self.assertIn("exiting main", a.stderr)


@unittest.skipUnless(os.geteuid() == 0 and os.environ.get("QB_BB_NETNS") == "1",
                     "needs root in a network namespace of its own")
class Devices(Live):
    def test_capture_device_down_and_up(self):
        # The server sits behind a veth pair in a namespace of its own, so
        # that the traffic crosses the device the agent captures on.
        if not shutil.which("ip"):
            self.skipTest("needs ip")
        subprocess.run(["ip", "netns", "add", PEER_NS], check=True)
        self.cleanups.append(lambda: subprocess.run(["ip", "netns", "del", PEER_NS]))
        for cmd in (["ip", "link", "add", "qbhost0", "type", "veth", "peer", "name", "qbhost1"],
                    ["ip", "link", "set", "qbhost1", "netns", PEER_NS],
                    ["ip", "addr", "add", "192.0.2.1/24", "dev", "qbhost0"],
                    ["ip", "link", "set", "qbhost0", "up"],
                    ["ip", "-n", PEER_NS, "addr", "add", "192.0.2.2/24", "dev", "qbhost1"],
                    ["ip", "-n", PEER_NS, "link", "set", "qbhost1", "up"],
                    ["ip", "-n", PEER_NS, "link", "set", "lo", "up"]):
            subprocess.run(cmd, check=True)
        self.address = "192.0.2.2:%d" % PORT
        self.start(device="qbhost0", binding=self.address)
        received = "agents.all.libpcap.qbhost0.packets_received.tput"

        def flap(_clients):
            time.sleep(3)
            subprocess.run(["ip", "link", "set", "qbhost0", "down"], check=True)
            time.sleep(2)
            subprocess.run(["ip", "link", "set", "qbhost0", "up"], check=True)
            self.up_at = last_value(self.udp, received)

        self.load(12, during=flap)
        self.assertIsNone(self.agent.proc.poll())
        self.assertGreater(last_value(self.udp, received), self.up_at, "no packets captured after the device came up")
        self.assertAllCounted(*self.matched(), device="qbhost0")
        self.terminate()

    def server_prefix(self):
        # Not `ip netns exec`: it needs "/" to be a mount point, which in a chroot it need not be.
        return ("nsenter", "--net=/run/netns/" + PEER_NS) if self.address.startswith("192.") else ()

    def test_libpcap_drops_under_a_burst(self):
        # The agent stopped for two seconds under full load: the kernel's
        # capture buffer (the default size) overflows.
        self.start(buflen=None)

        def stall(_clients):
            time.sleep(2)
            self.agent.proc.send_signal(signal.SIGSTOP)
            time.sleep(2)
            self.agent.proc.send_signal(signal.SIGCONT)

        self.load(8, during=stall, rate=None)
        counted, served = self.matched()
        dropped = pcap_drops(self.udp)
        self.assertGreater(dropped, 0, "no drop reported")
        self.assertLess(counted, served)
        self.assertGreater(counted, 0)
        # Afterwards every new exchange is counted again.
        self.load(3)
        after, served_after = self.matched()
        self.assertEqual((after - counted, pcap_drops(self.udp)), (served_after - served, dropped))
        self.terminate()


# Where the host keeps its trusted certificates: the system store, OpenSSL's
# own directory (whose links lead into it), the package's source files and
# the administrator's additions.
HOST_CERT_DIRS = ["/etc/ssl/certs", "/usr/lib/ssl", "/usr/share/ca-certificates", "/usr/local/share/ca-certificates"]


@unittest.skipIf(MOUNT_NS_SKIP, "needs root in network and mount namespaces of its own: %s" % MOUNT_NS_SKIP)
class HostRootStore(unittest.TestCase):
    """override-os-certs with the host's certificate directories covered.
    Each covered directory holds only the web API stand-in's certificate,
    in every form the host's TLS programs look for, so that an agent that
    read any of them would trust the stand-in."""

    def setUp(self):
        self.tmp = harness.tempdir(self)
        self.api = harness.ApiStub(self.tmp)  # its openssl run still sees the host's configuration
        self.addCleanup(self.api.close)
        with open(self.api.cert) as f:
            pem = f.read()
        name = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", self.api.cert], check=True,
                              capture_output=True, text=True).stdout.strip() + ".0"
        stand_in = {
            "/etc/ssl/certs": {"ca-certificates.crt": pem, name: pem},
            "/usr/lib/ssl": {"cert.pem": pem, "certs/" + name: pem},
            "/usr/share/ca-certificates": {"mozilla/qb-stand-in.crt": pem},
            "/usr/local/share/ca-certificates": {"qb-stand-in.crt": pem},
        }
        for d in HOST_CERT_DIRS:
            mount_tmpfs(d, size="1m")
            self.addCleanup(subprocess.run, ["umount", "-l", d])
            for rel, text in stand_in[d].items():
                os.makedirs(os.path.dirname(os.path.join(d, rel)), exist_ok=True)
                with open(os.path.join(d, rel), "w") as f:
                    f.write(text)

    def run_agent(self, args=(), env_cert=True):
        """One run that fetches its configuration from the stand-in, then
        reads a capture file to its end."""
        a = harness.Agent(BINARY, self.tmp, api=self.api,
                          args=["--dump-file=" + CAPTURE, "--binding=127.0.0.1:9042", "--api-token=t"] + list(args))
        if not env_cert:
            del a.env["SSL_CERT_FILE"]
        return a.run(), a.stderr

    def test_built_in_roots_without_the_host_store(self):
        # The covered store is the one the host's TLS programs read.
        code, err = self.run_agent(env_cert=False)
        self.assertEqual(code, 0, err)
        self.assertTrue(self.api.seen("GET", "/config"), "the configuration came from the stand-in")
        with self.api.lock:
            self.api.requests.clear()
        # With the built-in roots the stand-in, trusted by the host's store
        # and by SSL_CERT_FILE alike, is refused at the handshake.
        code, err = self.run_agent(["--override-os-certs"])
        self.assertEqual(code, 7, err)
        self.assertNotIn("invalid PEM", err)
        self.assertRegex(err, r"\[FATAL\] pid\[\d+\] failed to get config from the API: .*certificate")
        self.assertEqual(self.api.requests, [], "nothing reaches an unverified server")


if __name__ == "__main__":
    harness.suite_main(globals(), mount=True)
