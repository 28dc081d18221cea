#!/usr/bin/python3
"""Black-box tests of scripts/run-bundled, the agent's run on one capture
file with local stand-ins. Usage: test_run_bundled.py <path of
qb-ruruz-query> [unittest arguments]. As root the tests run inside a network
namespace of their own (loopback only)."""
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

sys.path.insert(0, harness.FIXTURES)
import pcapfile  # noqa: E402

BINARY = None
SCRIPT = os.path.join(harness.ROOT, "scripts", "run-bundled")
# The bundled capture: a real driver's two connections to 127.0.0.1:9042.
CLUSTER = os.path.join(harness.FIXTURES, "cluster-v4-lz4.pcap")
CLIENT = "10.0.0.9"
SLL_HEADER = struct.pack(">HHH8sH", 0, 1, 6, bytes(8), 0x0800)
SLL2_HEADER = struct.pack(">HHIHBB8s", 0x0800, 0, 1, 1, 0, 6, bytes(8))


def ip_checksum(header):
    total = sum(struct.unpack(">%dH" % (len(header) // 2), header))
    total = (total & 0xFFFF) + (total >> 16)
    total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def moved(path, servers, link=1):
    """Writes the bundled capture with each connection's server moved:
    `servers` maps a client port to (server address, server port, whether
    the handshake stays). Connections not named are left out; every client
    becomes CLIENT. `link` 113 or 276 puts a Linux cooked header in place of
    the Ethernet one. The TCP checksums stay the original's, as the agent
    does not check them (loopback captures carry partial ones)."""
    with open(CLUSTER, "rb") as f:
        header = bytearray(f.read(24))
    header[20:24] = struct.pack("<I", link)
    frame = {1: None, 113: SLL_HEADER, 276: SLL2_HEADER}[link]
    with open(path, "wb") as f:
        f.write(header)
        for ts, pkt in pcapfile.read_packets(CLUSTER):
            ip = bytearray(pkt[14:])
            ihl = (ip[0] & 0x0F) * 4
            sport, dport = struct.unpack(">HH", ip[ihl:ihl + 4])
            to_server = dport == 9042
            address, port, handshake = servers.get(sport if to_server else dport, (None, 0, False))
            if address is None or not handshake and ip[ihl + 13] & 0x02:
                continue
            server = socket.inet_aton(address) + struct.pack(">H", port)
            client = socket.inet_aton(CLIENT) + struct.pack(">H", sport if to_server else dport)
            src, dst = (client, server) if to_server else (server, client)
            ip[12:16], ip[16:20] = src[:4], dst[:4]
            ip[ihl:ihl + 4] = src[4:] + dst[4:]
            ip[10:12] = b"\0\0"
            ip[10:12] = struct.pack(">H", ip_checksum(bytes(ip[:ihl])))
            data = (pkt[:14] if frame is None else frame) + bytes(ip)
            us = ts // 1000
            f.write(struct.pack("<IIII", us // 1000000, us % 1000000, len(data), len(data)) + data)


def events_of(port):
    """The recorded query events of the bundled capture's client at `port`."""
    with open(os.path.join(harness.FIXTURES, "cluster-v4-lz4.events.jsonl")) as f:
        return sum(json.loads(line)["origin"].endswith(":%d" % port) for line in f)


class RunBundled(unittest.TestCase):
    def setUp(self):
        self.tmp = harness.tempdir(self)

    def run_script(self, args, cwd=None):
        p = subprocess.run(["/usr/bin/python3", SCRIPT] + list(args), cwd=cwd, capture_output=True, text=True,
                           timeout=120)
        return p.returncode, p.stdout, p.stderr

    def test_usage(self):
        # (arguments, status, where the usage goes, a line it says)
        cases = [
            (["--help"], 0, "stdout", "--binding=ADDRESS:PORT"),
            ([], 2, "stderr", "the following arguments are required: AGENT"),
            (["--bogus", BINARY], 2, "stderr", "unrecognized arguments: --bogus"),
            (["--bind=10.0.0.5:9042", BINARY], 2, "stderr", "unrecognized arguments: --bind=10.0.0.5:9042"),
            ([BINARY, CLUSTER, "extra"], 2, "stderr", "unrecognized arguments: extra"),
            ([os.path.join(self.tmp, "none")], 2, "stderr", "none: not an executable file"),
            ([BINARY, os.path.join(self.tmp, "none.pcap")], 2, "stderr", "none.pcap: no such file"),
        ]
        for args, status, where, said in cases:
            with self.subTest(args=args):
                code, out, err = self.run_script(args)
                self.assertEqual(code, status, err)
                text = out if where == "stdout" else err
                self.assertTrue(text.startswith("usage: run-bundled [--binding=ADDRESS:PORT] AGENT [CAPTURE]\n"),
                                text)
                self.assertIn(said, text)
                self.assertNotIn("Traceback", err)
        code, out, _ = self.run_script(["--help"])
        self.assertIn("the side its SYN went to", out, "the rule for the listed endpoints is told")

    def test_a_server_at_another_address(self):
        # The connection of 12 events moves to a server on a port above its
        # client's, so only its SYN tells the server; the other loses its
        # handshake, so the lower port does.
        moved(os.path.join(self.tmp, "moved.pcap"), {51646: ("10.0.0.5", 61000, True),
                                                     51630: ("10.0.0.7", 9042, False)})
        code, out, err = self.run_script([BINARY, "moved.pcap"], cwd=self.tmp)
        self.assertEqual(code, 0, err)
        self.assertTrue(out.startswith("Running qb-ruruz-query on moved.pcap\n"), out)
        self.assertIn("\n       0  in all, 0 with errors\n", out)
        self.assertIn("No query event was decoded: only traffic to a server at 127.0.0.1:9042 is (--binding).", out)
        listed = out.split("busiest first (by packets):\n", 1)[1].splitlines()[:3]
        self.assertRegex(listed[0], r"^  10\.0\.0\.5:61000 +36 packets in 1 connection$")
        self.assertRegex(listed[1], r"^  10\.0\.0\.7:9042 +22 packets in 1 connection$")
        self.assertEqual(listed[2], "Run again with the one to decode, e.g.:")
        self.assertIn(" --binding=10.0.0.5:61000 %s moved.pcap\n" % BINARY, out)

        code, out, err = self.run_script(["--binding=10.0.0.5:61000", BINARY, "moved.pcap"], cwd=self.tmp)
        self.assertEqual(code, 0, err)
        self.assertIn("\n  %6d  in all, 0 with errors\n" % events_of(51646), out)
        self.assertNotIn("No query event", out)
        self.assertIn("(only traffic to a server at 10.0.0.5:61000 is decoded", out)

    def test_capture_formats(self):
        servers = {51646: ("10.0.0.5", 9042, True)}
        listed = r"\n  10\.0\.0\.5:9042 +36 packets in 1 connection\n"
        # (name, link type, pcapng as the capture tools write it, what the run says)
        cases = [
            ("cooked", 113, False, listed),
            ("pcapng", 1, True, listed),
            ("cooked-v2", 276, False, r"\nThe capture's link type is 276 \(LINUX_SLL2\), which the agent does not "
                                      r"read; it reads 0 \(NULL\), 1 \(EN10MB\), 113 \(LINUX_SLL\)\.\n"),
        ]
        for name, link, pcapng, said in cases:
            with self.subTest(name):
                path = os.path.join(self.tmp, name + ".pcap")
                moved(path, servers, link)
                if pcapng:
                    if not shutil.which("editcap"):
                        self.skipTest("needs editcap (Wireshark's tools)")
                    subprocess.run(["editcap", "-F", "pcapng", path, path + "ng"], check=True)
                    path += "ng"
                code, out, err = self.run_script([BINARY, path])
                self.assertEqual(code, 0, err)
                self.assertIn("Running qb-ruruz-query on %s\n" % path, out)
                self.assertIn("No query event was decoded", out)
                self.assertRegex(out, said)

    def test_agent_failure_shows_its_log(self):
        code, out, err = self.run_script(["--binding=nowhere", BINARY])
        self.assertEqual(code, 1, err)
        self.assertIn("invalid binding", err)
        self.assertIn("The agent ended with status 1", out)


if __name__ == "__main__":
    harness.suite_main(globals())
