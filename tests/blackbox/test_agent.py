#!/usr/bin/python3
"""Black-box tests of the built agent against loopback peers. Usage:
test_agent.py <path of qb-ruruz-query> [unittest arguments]. As root the
tests run inside a network namespace of their own (loopback only)."""
import base64
import fcntl
import json
import os
import re
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from test_soak import EVENTS, reach  # noqa: E402

BINARY = None
CAPTURE = os.path.join(harness.FIXTURES, "basic-v4.pcap")
PCAP_HEADER = bytes.fromhex("d4c3b2a1020004000000000000000000ffff000001000000")
SO_RCVBUFFORCE = 33  # Linux; not named by Debian's Python


def many_sessions(path, sessions, distinct=False):
    """Writes a capture of `sessions` copies of the last session of
    versions-v4 (handshake, OPTIONS, STARTUP, one QUERY, close), each from a
    client address and port of its own (10.0.0.0 onwards), 20 us apart. The
    IP header checksums are made anew; the TCP ones stay the original's, as
    the agent does not check them (loopback captures carry partial ones).
    With `distinct`, each session's query names a column of its own (letters
    only, of the original's length), so each is a query family of its own."""
    sys.path.insert(0, harness.FIXTURES)
    import pcapfile
    source = os.path.join(harness.FIXTURES, "versions-v4.pcap")
    port = 51690
    parts = []  # per packet: time, header sum, the bytes around the client's address and port
    t0 = None
    for ts, pkt in pcapfile.read_packets(source):
        sport, dport = struct.unpack(">HH", pkt[34:38])
        if port not in (sport, dport):
            continue
        t0 = ts if t0 is None else t0
        ip = bytearray(pkt[14:34])
        ip[10:12] = b"\0\0"
        outgoing = sport == port
        if outgoing:
            ip[12:16] = bytes(4)
            pieces = (pkt[:24], b"", pkt[30:34], pkt[36:])
        else:
            ip[16:20] = bytes(4)
            pieces = (pkt[:24], pkt[26:30], pkt[34:36], pkt[38:])
        parts.append(((ts - t0) // 1000, sum(struct.unpack(">10H", ip)), pieces, len(pkt)))
    with open(source, "rb") as f:
        header = f.read(24)
    record = struct.Struct("<IIII")
    base = t0 // 1000
    with open(path, "wb") as f:
        f.write(header)
        out = []
        for i in range(sessions):
            addr = bytes((10, (i >> 16) & 255, (i >> 8) & 255, i & 255))
            words = (10 << 8 | addr[1]) + (addr[2] << 8 | addr[3])
            cport = struct.pack(">H", 1024 + i % 60000)
            for dt, total, (head, before, middle, tail), length in parts:
                if distinct and COLUMN in tail:
                    tail = tail.replace(COLUMN, column_name(i))
                total += words
                total = (total & 0xFFFF) + (total >> 16)
                total = (total & 0xFFFF) + (total >> 16)
                us = base + dt + i * 20
                out.append(record.pack(us // 1000000, us % 1000000, length, length))
                out.append(b"".join((head, struct.pack(">H", ~total & 0xFFFF), before, addr, middle, cport, tail)))
            if len(out) > 100000:
                f.write(b"".join(out))
                out = []
        f.write(b"".join(out))


COLUMN = b"release_version"


def column_name(i):
    """A column name of COLUMN's length, one for every i below 26 ** 8."""
    letters = []
    for _ in range(8):
        i, r = divmod(i, 26)
        letters.append(chr(ord("a") + r))
    return ("column_" + "".join(letters)).encode()


# URL passwords that are awkward to mask, written into the URL as they stand:
# each holds a marker (Q7, SECRET, or QZ after the '%' of a bad escape), so
# an output that shows any stretch of one names a marker; the password that
# is only "://" shows as ":://". The first six break the URL's parse. The
# standard ends the authority at the first '/', '?' or '#': so the URL with
# the seventh names the host "user" and the port 77, and with the next three
# it takes "user:Q7:" or the like for its host, which is no host name, so it
# is no address to connect to.
AWKWARD_PASSWORDS = ["Q7#SECRET", "Q7/SECRET", "Q7?SECRET", "Q7 SECRET", 'Q7"SECRET', "Q7%QZSECRET",
                     "77#SECRET", "Q7://SECRET", "Q7x://@SECRET", "://",
                     "Q7@SECRET", "Q7%23SECRET", "Q7%2FSECRET", "Q7%40SECRET"]
SCHEME_PASSWORDS = AWKWARD_PASSWORDS[7:10]
REFUSED_PASSWORDS = AWKWARD_PASSWORDS[:6] + SCHEME_PASSWORDS
PASSWORD_MARKERS = ("Q7", "QZ", "SECRET", ":://")
# Addresses with an '@' after the authority: a tenant, a scoped name, an
# e-mail address. No user info, as the standard reads them.
AT_AFTER_THE_AUTHORITY = ["/@tenant/api", "/a@b", "/v1?email=ops@example.com"]


def proxy_url(password):
    return "http://user:%s@127.0.0.1:1" % password


def without_line_heads(text, *paths):
    """The text without each line's time and process id, nor the given paths:
    digits that a test looks for must not be found there by chance."""
    text = re.sub(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d|pid\[\d+\]", "", text)
    for path in paths:
        text = text.replace(path, "")
    return text


def schemeless_proxy(password):
    return "user:%s@127.0.0.1:1" % password


class Case(unittest.TestCase):
    def setUp(self):
        self.tmp = harness.tempdir(self)
        self.api = None

    def tearDown(self):
        if self.api:
            self.api.close()

    def stub(self):
        self.api = harness.ApiStub(self.tmp)
        return self.api

    def agent(self, args=(), **kw):
        kw.setdefault("api", self.api)
        return harness.Agent(BINARY, self.tmp, args=args, **kw)


class PrintAndExit(Case):
    def test_version_and_help_need_no_host_id(self):
        a = self.agent(["--version"], host=0)
        self.assertEqual(a.run(), 0)
        self.assertEqual(a.stdout, "qb-ruruz-query version 1.7.916\n")
        a = self.agent(["--help"], host=0)
        self.assertEqual(a.run(), 0)
        self.assertTrue(a.stdout.startswith("qb-ruruz-query is Quillbarrow's Cassandra query capture agent.\n\n\n"))
        self.assertIn('-slow-query-time="100ms"', a.stdout)
        self.assertIn('-api-uri="https://api.quillbarrow.invalid"', a.stdout)
        self.assertNotIn("-digest-tags", a.stdout)
        a = self.agent(["--help-secret"], host=0)
        self.assertEqual(a.run(), 0)
        self.assertIn("-digest-tags", a.stdout)
        self.assertIn("-dump-file", a.stdout)
        a = self.agent(["--help-json"], host=0)
        self.assertEqual(a.run(), 0)
        doc = json.loads(a.stdout)
        self.assertEqual((doc["name"], doc["version"]), ("qb-ruruz-query", "1.7.916"))
        self.assertEqual(len(doc["options"]), 50)
        a = self.agent(["--help", "--api-token=hidden-value"], host=0)
        self.assertEqual(a.run(), 0)
        self.assertIn("<sensitive>", a.stdout)
        self.assertNotIn("hidden-value", a.stdout)
        a = self.agent(["--build-version"], host=0)
        self.assertEqual(a.run(), 0)
        self.assertEqual(a.stdout, "\n")

    def test_print_and_exit_runs_warn_of_no_unknown_key(self):
        misspelt = os.path.join(self.tmp, "misspelt.json")
        with open(misspelt, "w") as f:
            f.write('{"bindng": "127.0.0.1:9042"}')
        for arg in ("--version", "--help", "--help-json", "--help-secret", "--build-version", "--license"):
            with self.subTest(arg=arg):
                a = self.agent(["--config-file=" + misspelt, arg])
                self.assertEqual(a.run(), 0, a.stderr)
                self.assertEqual(a.stderr, "")

    def test_help_secret_masks_awkward_proxy_passwords(self):
        masked = '  -proxy-uri                   "%s"\n' % proxy_url("xxxxx")
        for password in AWKWARD_PASSWORDS:
            with self.subTest(password=password):
                a = self.agent(["--help-secret", "--proxy-uri=" + proxy_url(password)], host=0)
                self.assertEqual(a.run(), 0, a.stderr)
                self.assertIn(masked, a.stdout)
                for marker in PASSWORD_MARKERS:
                    self.assertNotIn(marker, a.stdout + a.stderr)


class ExitCodes(Case):
    """Every start-up failure with its code and its text on standard error."""

    def check(self, args, code, pattern, host=42, env=None):
        a = self.agent(["--dump-file=" + CAPTURE, "--binding=127.0.0.1:9042", "--api-token=t",
                        "--fetch-config=false"] + list(args), host=host, env=env)
        got = a.run()
        self.assertEqual(got, code, "%s: %s" % (args, a.stderr))
        self.assertRegex(a.stderr, pattern, args)
        return a

    def test_start_up_checks_in_order(self):
        cases = [
            (["--x"], 1, r"flag provided but not defined: -x"),
            (["--digest-tags=x"], 1, r'invalid value "x" for flag -digest-tags: value not allowed'),
            (["--support-ipv6=yes"], 1, r"value not allowed"),
            (["--tag-blacklist="], 1, r"empty list"),
            (["--api-token="], 3, r"(?m)^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[FATAL\] pid\[\d+\] api-token flag required\.$"),
            (["--api-token=", "--log-level=2"], 3, r"\[FATAL\] pid\[\d+\] api-token flag required\."),
            (["--proxy-uri=ftp://x"], 4, r"\[FATAL\] pid\[\d+\] bad proxy: unknown scheme ftp"),
            (["--log-type=Stderr"], 1, r"illegal value for --log-type:Stderr"),
            (["--log-type=syslog"], 1, r"syslog unsupported"),
            (["--binding=", "--log-level=2"], 1, r"(?m)\[FATAL\] binding flag required\.$"),
            (["--binding=1.2.3"], 1, r"invalid binding 1\.2\.3"),
            (["--binding=ns@(127.0.0.1:9042)"], 1, r"invalid binding namespace ns@\(127\.0\.0\.1:9042\)"),
            (["--capture-mode=fast"], 1, r"Unknown capture mode"),
            (["--query-whitelist-pattern=("], 1, r"Invalid whitelist pattern: "),
            (["--query-comment-pattern=("], 1, r'Invalid query-comment-pattern regexp "\(" : '),
        ]
        for args, code, pattern in cases:
            with self.subTest(args=args):
                self.check(args, code, pattern)
        with self.subTest("aggregator path only"):
            a = self.check(["--aggr-uri=/x/y"], 1, r"No valid aggregator URIs")
            self.assertIn("Ignoring aggregator URI /x/y: socket type not supported by OS", a.stderr)
        with self.subTest("aggregator address that never answers"):
            start = time.monotonic()
            a = self.check(["--aggr-uri=127.0.0.1"], 1, r"No valid aggregator URIs")
            self.assertGreater(time.monotonic() - start, 3.5)
        with self.subTest("unresolvable pipe path"):
            self.check(["--run-dir=a?b"], 1, r"error resolving address:")
        with self.subTest("no host id"):
            self.check([], 1, r"host-id flag required\.", host=0)
        with self.subTest("control bytes in the token"):
            a = self.agent(["--dump-file=" + CAPTURE, "--binding=127.0.0.1:9042", "--fetch-config=false"],
                           env={"QB_API_TOKEN": "abc\r\nX: y"})
            self.assertEqual(a.run(), 3, a.stderr)
            self.assertIn("api-token flag required.", a.stderr)

    def test_arguments_after_a_stray_word_are_told_before_any_check(self):
        """The options end at the first word that is not one; what follows is
        ignored, said in one WARN before any check of the options, and again
        in the log file: the word, the count, and the options by name only."""
        warn = r"(?m)^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[WARN\] pid\[\d+\] %s$"
        with self.subTest("a space after a comma"):
            a = self.check(["--binding=10.0.0.5:9042,", "10.0.0.6:9042", "--host-id=1234", "--api-token", "Q7SECRET"],
                           1, r"host-id flag required\.", host=0)
            told = warn % re.escape('4 arguments ignored, from "10.0.0.6:9042" on, where the options end; '
                                    'options among them: --host-id, --api-token')
            self.assertRegex(a.stderr, told)
            self.assertLess(a.stderr.index("arguments ignored"), a.stderr.index("host-id flag required."))
            for value in ("1234", "Q7", "SECRET"):
                self.assertNotIn(value, without_line_heads(a.stderr))
        with self.subTest("after --"):
            a = self.check(["--", "--host-id=1234", "--api-token=Q7SECRET"], 1, r"host-id flag required\.", host=0)
            self.assertRegex(a.stderr, warn % re.escape('3 arguments ignored, from "--" on, where the options end; '
                                                        'options among them: --host-id, --api-token'))
            for value in ("1234", "Q7", "SECRET"):
                self.assertNotIn(value, without_line_heads(a.stderr))
        with self.subTest("a run that goes on, logging to a file"):
            log_dir = os.path.join(self.tmp, "log")
            a = self.agent(["--dump-file=" + CAPTURE, "--binding=127.0.0.1:9042", "--fetch-config=false", "stray",
                            "--dry-run", "--api-uri=https://u:Q7SECRET@127.0.0.1:1/", "--max-conn", "77",
                            "-Q7SECRET", "--dry-run"],
                           log_type="file", env={"QB_API_TOKEN": "t"})
            self.assertEqual(a.run(), 0, a.stderr)
            told = warn % re.escape('7 arguments ignored, from "stray" on, where the options end; '
                                    'options among them: --dry-run, --api-uri, --max-conn')
            self.assertRegex(a.stderr, told)
            with open(os.path.join(log_dir, "qb-ruruz-query_42.log")) as f:
                text = f.read()
            self.assertEqual(len(re.findall(told, text)), 1, text)
            for out in (a.stderr, text):
                for value in ("77", "Q7", "SECRET"):
                    self.assertNotIn(value, without_line_heads(out, self.tmp))
        with self.subTest("nothing unread"):
            a = self.check(["--"], 0, r"exiting main")
            self.assertNotIn("ignored", a.stderr)

    def test_a_proxy_password_that_breaks_the_parse_stays_out_of_the_fatal_line(self):
        fatal = r'(?m)^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[FATAL\] pid\[\d+\] bad proxy: parse %s: ' \
                % re.escape('"%s"' % proxy_url("xxxxx"))
        for password in REFUSED_PASSWORDS:
            with self.subTest(password=password):
                a = self.check(["--proxy-uri=" + proxy_url(password)], 4, fatal)
                for marker in PASSWORD_MARKERS:
                    self.assertNotIn(marker, a.stderr)
        # Without a scheme: none the agent knows, or no parse at all.
        for password in AWKWARD_PASSWORDS:
            for proxy in (schemeless_proxy(password), "user@x:%s@127.0.0.1:1" % password):
                with self.subTest(proxy=proxy):
                    a = self.check(["--proxy-uri=" + proxy], 4, r"(?m)\[FATAL\] pid\[\d+\] bad proxy: ")
                    for marker in PASSWORD_MARKERS:
                        self.assertNotIn(marker, a.stderr)

    def test_addresses_whose_password_holds_a_scheme_are_refused_masked_from_every_source(self):
        """Their parse takes part of the password for the host; the help's
        table, the refusal and everything before it show the URL masked."""
        api_url = "http://user:%s@127.0.0.1:1/api"
        why = ": host is no host name or IP address; percent-encode the password"
        cases = [("proxy-uri", proxy_url, 4, r"\[FATAL\] pid\[\d+\] bad proxy: parse %s"
                  % re.escape('"%s"%s' % (proxy_url("xxxxx"), why))),
                 ("api-uri", lambda pw: api_url % pw, 1, r"(?m)\[FATAL\] pid\[\d+\] %s$"
                  % re.escape('illegal value for --api-uri: parse "%s"%s' % (api_url % "xxxxx", why)))]
        for name, url, code, fatal in cases:
            for password in SCHEME_PASSWORDS:
                for source in ("option", "config-file", "environment"):
                    with self.subTest(option=name, password=password, source=source):
                        args, env = [], None
                        if source == "option":
                            args = ["--%s=%s" % (name, url(password))]
                        elif source == "config-file":
                            cfg = os.path.join(self.tmp, "url.json")
                            with open(cfg, "w") as f:
                                json.dump({name: url(password)}, f)
                            args = ["--config-file=" + cfg]
                        else:
                            env = {"QB_" + name.replace("-", "_").upper(): url(password)}
                        masked = '  -%-27s "%s"\n' % (name, url("xxxxx"))
                        shown = ""
                        for help_arg in ("--help", "--help-secret"):
                            a = self.agent(args + [help_arg], env=env)
                            self.assertEqual(a.run(), 0, a.stderr)
                            self.assertIn(masked, a.stdout)
                            shown += a.stdout + a.stderr
                        a = self.check(args, code, fatal, env=env)
                        for marker in PASSWORD_MARKERS:
                            self.assertNotIn(marker, shown + a.stdout + a.stderr)

    def test_settings_that_cannot_work_are_refused(self):
        fifo = os.path.join(self.tmp, "config.fifo")
        os.mkfifo(fifo)
        wrong_type = os.path.join(self.tmp, "wrong-type.json")
        with open(wrong_type, "w") as f:
            f.write('{"max-conn":"abc"}')
        fatal = r"(?m)\[FATAL\] pid\[\d+\] %s$"
        given_up = r'(?s)Ignoring aggregator URI 127\.0\.0\.1:%s: address 127\.0\.0\.1:%s: invalid port "%s"\n' \
                   r".*No valid aggregator URIs"
        cases = [(["--%s=%s" % (name, value)], fatal % re.escape("illegal value for --%s:%s" % (name, value)))
                 for name in ("max-conn", "max-query-slots") for value in ("0", "-1", "1000000000000")]
        cases += [
            (["--digest-queue-size=0"], fatal % re.escape("illegal value for --digest-queue-size:0")),
            (["--aggr-uri=127.0.0.1:65536"], given_up % ("65536", "65536", "65536")),
            (["--aggr-uri=127.0.0.1:0"], given_up % ("0", "0", "0")),
            (["--config-file=/dev/zero"], fatal % re.escape("config-file /dev/zero: not a regular file")),
            (["--config-file=" + fifo], fatal % re.escape("config-file %s: not a regular file" % fifo)),
            (["--config-file=" + wrong_type],
             fatal % re.escape('config-file %s: invalid value "abc" for key max-conn: parse error' % wrong_type)),
        ]
        for args, pattern in cases:
            with self.subTest(args=args):
                self.check(args, 1, pattern)

    def test_a_broken_or_misspelt_configuration_file_is_named(self):
        broken = os.path.join(self.tmp, "broken.json")
        with open(broken, "w") as f:
            f.write('{"binding": "127.0.0.1:9042",}')
        self.check(["--config-file=" + broken], 1, r"(?m)\[FATAL\] pid\[\d+\] config-file %s: "
                   r"\[json\.exception\.parse_error\.101\] parse error at line 1, column 30: " % re.escape(broken))
        misspelt = os.path.join(self.tmp, "misspelt.json")
        with open(misspelt, "w") as f:
            f.write('{"bindng": "127.0.0.1:9042"}')
        a = self.agent(["--dump-file=" + CAPTURE, "--api-token=t", "--fetch-config=false",
                        "--config-file=" + misspelt])
        self.assertEqual(a.run(), 1, a.stderr)
        self.assertRegex(a.stderr, r'(?m)^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[WARN\] pid\[\d+\] config-file %s: key '
                                   r'"bindng" names no option; ignored\n(.*\n)*.*\[FATAL\] pid\[\d+\] binding flag '
                                   r'required\.$' % re.escape(misspelt))
        self.assertEqual(a.stderr.count("names no option"), 1, a.stderr)

    def test_fatal_lines_reach_the_terminal_when_logging_to_a_file(self):
        log_dir = os.path.join(self.tmp, "log")
        os.makedirs(log_dir)
        log = os.path.join(log_dir, "qb-ruruz-query_42.log")
        moved = r"(?m)^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[INFO\] pid\[\d+\] logging to %s$" % re.escape(log)
        cases = [
            (["--binding="], "binding flag required."),
            (["--capture-mode=fast"], "Unknown capture mode"),
            (["--aggr-uri=/x/y"], "No valid aggregator URIs"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                open(log, "w").close()
                a = self.agent(["--dump-file=" + CAPTURE, "--binding=127.0.0.1:9042", "--api-token=t",
                                "--fetch-config=false"] + args, log_type="file")
                self.assertEqual(a.run(), 1, a.stderr)
                fatal = r"(?m)^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[FATAL\] pid\[\d+\] %s$" % re.escape(text)
                self.assertRegex(a.stderr, moved)
                self.assertRegex(a.stderr, fatal)
                with open(log) as f:
                    self.assertRegex(f.read(), fatal)

    def test_api_configuration_errors_exit_7(self):
        api = self.stub()
        api.route("GET", "/api/v2/hosts/", 500, "")
        a = self.agent(["--dump-file=" + CAPTURE, "--binding=127.0.0.1:9042", "--api-token=t"])
        self.assertEqual(a.run(), 7, a.stderr)
        self.assertRegex(a.stderr, r"\[FATAL\] pid\[\d+\] failed to get config from the API: .*500 Internal Server Error")
        a = self.agent(["--dump-file=" + CAPTURE, "--binding=127.0.0.1:9042", "--api-token=t"], api=None)
        self.assertEqual(a.run(), 7, a.stderr)
        api.route("GET", "/api/v2/hosts/", 302, "", headers={"Location": "https://127.0.0.1:1/elsewhere"})
        a = self.agent(["--dump-file=" + CAPTURE, "--binding=127.0.0.1:9042", "--api-token=t"])
        self.assertEqual(a.run(), 7, a.stderr)
        self.assertIn("failed to get config from the API: ", a.stderr)
        self.assertIn("api-client does not follow HTTP redirects", a.stderr)
        # A reply without end is given up at the bound, unread beyond it.
        endless = harness.Stream(b"x" * 65536, 64 << 20)
        api.route("GET", "/api/v2/hosts/", 200, endless, headers={"Content-Length": str(1 << 40)})
        a = self.agent(["--dump-file=" + CAPTURE, "--binding=127.0.0.1:9042", "--api-token=t"])
        self.assertEqual(a.run(), 7, a.stderr)
        self.assertRegex(a.stderr, r"\[FATAL\] pid\[\d+\] failed to get config from the API: GET .*/config\": "
                                   r"reply body larger than 16777216 bytes")
        self.assertLess(endless.sent, 48 << 20)
        untrusted = self.agent(["--dump-file=" + CAPTURE, "--binding=127.0.0.1:9042", "--api-token=t"])
        del untrusted.env["SSL_CERT_FILE"]
        untrusted.env["SSL_CERT_FILE"] = "/nonexistent"
        self.assertEqual(untrusted.run(), 7, untrusted.stderr)

    def test_instance_lock(self):
        lock_dir = os.path.join(self.tmp, "lock")
        os.makedirs(lock_dir)
        path = os.path.join(lock_dir, "qb-ruruz-query_42")
        fd = os.open(path, os.O_RDONLY | os.O_CREAT, 0o400)
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        a = self.check([], 5, r"another instance appears to be running")
        self.assertEqual(a.stderr.splitlines()[-1], "another instance appears to be running")
        self.assertNotIn("open " + path, a.stderr)
        a = self.check([], 0, r"exiting main", env={"__QB_SUPERVISOR": "1"})
        os.close(fd)
        a = self.check([], 0, r"exiting main")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o400)
        blocker = os.path.join(self.tmp, "file")
        open(blocker, "w").close()
        self.check(["--lock-dir=" + os.path.join(blocker, "locks")], 1,
                   r"error creating locking directory \(" + re.escape(blocker) + "/locks\\): ")

    def test_at_log_level_0_only_a_parse_error_and_the_lock_print(self):
        """The level is known once the options are read: an error in reading
        them is printed whatever it will be, and so is a lock that cannot be
        taken; no other line is, whatever --log-type is."""
        args = ["--dump-file=" + CAPTURE, "--binding=127.0.0.1:9042", "--api-token=t", "--fetch-config=false",
                "--log-level=0"]
        parse_error = r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[FATAL\] pid\[\d+\] flag provided but not defined: -x\n$"
        cases = [(["--x"], 42, 1, parse_error), (["--binding="], 42, 1, "^$"), (["stray", "--host-id=5"], 0, 1, "^$")]
        for log_type in ("stderr", "file"):
            for extra, host, code, printed in cases + ([([], 42, 0, "^$")] if log_type == "file" else []):
                with self.subTest(args=extra, log_type=log_type):
                    a = self.agent(args + extra, host=host, log_type=log_type)
                    self.assertEqual(a.run(), code, a.stderr)
                    self.assertRegex(a.stderr, printed)
        lock_dir = os.path.join(self.tmp, "lock")
        os.makedirs(lock_dir, exist_ok=True)
        fd = os.open(os.path.join(lock_dir, "qb-ruruz-query_42"), os.O_RDONLY | os.O_CREAT, 0o400)
        self.addCleanup(os.close, fd)
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        a = self.check(["--log-level=0"], 5, r"another instance appears to be running")
        self.assertEqual(a.stderr, "another instance appears to be running\n")

    def test_a_lock_that_is_not_held_says_why(self):
        """Every lock error keeps the line and the status of a held lock, and
        one that is not a holder names the path and the reason on the next."""
        lock_dir = os.path.join(self.tmp, "lock")
        os.makedirs(os.path.join(lock_dir, "qb-ruruz-query_42"))
        a = self.check([], 5, r"another instance appears to be running")
        self.assertEqual(a.stderr.splitlines()[-2:], ["another instance appears to be running",
                                                      "open %s/qb-ruruz-query_42: not a regular file" % lock_dir])

    @unittest.skipUnless(os.geteuid() == 0, "needs root to drop rights")
    def test_a_lock_directory_the_user_cannot_write_is_named(self):
        """A user reading a capture file in a lock directory that root made."""
        os.chmod(self.tmp, 0o755)
        lock_dir = os.path.join(self.tmp, "lock")
        os.makedirs(lock_dir)
        binary = shutil.copy(BINARY, self.tmp)
        self.addCleanup(os.remove, binary)
        capture = shutil.copy(CAPTURE, self.tmp)
        a = harness.Agent(binary, self.tmp, args=["--dump-file=" + capture, "--binding=127.0.0.1:9042",
                                                  "--api-token=t", "--fetch-config=false"])
        a.argv = ["/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + a.argv
        self.assertEqual(a.run(), 5, a.stderr)
        self.assertEqual(a.stderr.splitlines()[-2:], ["another instance appears to be running",
                                                      "open %s/qb-ruruz-query_42: Permission denied" % lock_dir])

    def test_missing_log_directory_is_made(self):
        log_dir = os.path.join(self.tmp, "a", "b", "c")
        a = self.agent(["--dump-file=" + CAPTURE, "--binding=127.0.0.1:9042", "--api-token=t", "--fetch-config=false",
                        "--log-dir=" + log_dir], log_type="file")
        self.assertEqual(a.run(), 0, a.stderr)
        self.assertEqual(stat.S_IMODE(os.stat(log_dir).st_mode), 0o755 & ~current_umask())
        with open(os.path.join(log_dir, "qb-ruruz-query_42.log")) as f:
            self.assertIn("exiting main", f.read())
        blocker = os.path.join(self.tmp, "file")
        open(blocker, "w").close()
        a = self.agent(["--dump-file=" + CAPTURE, "--binding=127.0.0.1:9042", "--api-token=t", "--fetch-config=false",
                        "--log-dir=" + os.path.join(blocker, "logs")], log_type="file")
        self.assertEqual(a.run(), 1, a.stderr)
        self.assertRegex(a.stderr, r"\[FATAL\] pid\[\d+\] error creating log directory \(" + re.escape(blocker)
                         + r"/logs\): Not a directory\n")

    def test_names_planted_where_others_can_write_are_refused(self):
        """In directories that others can write, another user's symbolic link
        (to a file or dangling) or file at the log file's, the query log's or
        the lock file's name ends the start-up naming the path and why; what
        was there and a link's target stay as they were."""
        log_dir = os.path.join(self.tmp, "log")
        lock_dir = os.path.join(self.tmp, "lock")
        for d in (log_dir, lock_dir):
            os.makedirs(d)
            os.chmod(d, 0o1777)
        target = os.path.join(self.tmp, "target")
        names = {"log file": os.path.join(log_dir, "qb-ruruz-query_42.log"),
                 "query log": os.path.join(log_dir, "queries.csv"),
                 "lock file": os.path.join(lock_dir, "qb-ruruz-query_42")}
        link = "is a symbolic link in a directory others can write"
        theirs = "is owned by uid 65534 in a directory others can write"
        cases = [(which, planted, link if planted != "their file" else theirs)
                 for which in ("log file", "query log", "lock file")
                 for planted in ("link to a file", "dangling link", "their file")]
        cases.append(("lock file", "FIFO", "not a regular file"))
        for which, planted, why in cases:
            with self.subTest(which=which, planted=planted):
                if planted != "FIFO" and os.geteuid() != 0:
                    self.skipTest("needs root to make another user's file or link")
                name = names[which]
                for p in (name, target):
                    if os.path.lexists(p):
                        os.unlink(p)
                if planted != "dangling link":
                    with open(target, "w") as f:
                        f.write("precious\n")
                if planted == "their file":
                    os.rename(target, name)
                    os.chmod(name, 0o666)
                    os.chown(name, 65534, 65534)
                elif planted == "FIFO":
                    os.mkfifo(name)
                else:
                    os.symlink(target, name)
                    os.lchown(name, 65534, 65534)
                args = ["--dump-file=" + CAPTURE, "--binding=127.0.0.1:9042", "--api-token=t",
                        "--fetch-config=false"]
                if which == "query log":
                    args.append("--query-log=" + name)
                a = self.agent(args, log_type="file" if which == "log file" else "stderr")
                refused = "open %s: %s" % (name, why)
                if which == "lock file":
                    self.assertEqual(a.run(), 5, a.stderr)
                    self.assertEqual(a.stderr.splitlines()[-2:], ["another instance appears to be running", refused])
                else:
                    self.assertEqual(a.run(), 1, a.stderr)
                    prefix = "query log: " if which == "query log" else ""
                    self.assertRegex(a.stderr, r"\[FATAL\] pid\[\d+\] %s\n" % re.escape(prefix + refused))
                if planted == "their file":
                    with open(name) as f:
                        self.assertEqual(f.read(), "precious\n")
                    self.assertEqual(stat.S_IMODE(os.stat(name).st_mode), 0o666)
                elif planted == "dangling link":
                    self.assertFalse(os.path.lexists(target), "the dangling link's target was made")
                elif planted == "link to a file":
                    with open(target) as f:
                        self.assertEqual(f.read(), "precious\n")
                    self.assertTrue(os.path.islink(name))

    @unittest.skipUnless(os.geteuid() == 0, "needs root to drop rights")
    def test_live_capture_needs_rights(self):
        a = harness.Agent("/usr/bin/setpriv", self.tmp, args=["--binding=127.0.0.1:9042", "--api-token=t",
                                                               "--fetch-config=false"])
        a.argv = ["/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", BINARY] + a.argv[1:]
        os.chmod(self.tmp, 0o777)
        self.assertEqual(a.run(), 9, a.stderr)
        self.assertIn("need to run as root / elevated admin", a.stderr)


class CaptureFile(Case):
    def test_capture_file_end_to_end(self):
        api = self.stub()
        udp = harness.UdpListener()
        peer = harness.MetricsAgent(os.path.join(self.tmp, "run"), 42)
        a = self.agent(["--dump-file=" + CAPTURE, "--binding=127.0.0.1:9042", "--api-token=secret-token"], udp=udp)
        start = time.monotonic()
        self.assertEqual(a.run(), 0, a.stderr)
        self.assertLess(time.monotonic() - start, 10)
        lines = a.stderr.splitlines()
        self.assertIn("qb-ruruz-query version 1.7.916 (sync/1) on host 42 starting, binding to 127.0.0.1:9042 "
                      "(IPv6 auto->disabled) maxConn=8000 maxDigestSlots=20000, sending to [127.0.0.1:%d] and %s"
                      % (udp.port, api.uri), a.stderr)
        self.assertIn("creating qb-ruruz-query sniffer agent for file: " + CAPTURE, a.stderr)
        self.assertNotIn("is not decoded", a.stderr)
        self.assertNotIn("error reading server vars", a.stderr)  # the agent's own close of the link
        self.assertTrue(lines[-1].endswith("qb-ruruz-query version 1.7.916 exiting main"), lines[-1])
        self.assertEqual(len(api.seen("GET", "/v2/hosts/42/agents/qb-ruruz-query/config")), 1)
        report = api.seen("PUT", "/config/current")
        self.assertEqual(len(report), 1)
        elems = report[0].json["Elems"]
        self.assertEqual(len(elems), 85, sorted(elems))
        self.assertEqual(elems["api-token"], {"value": "secret", "source": "cmdline", "sensitive": True})
        self.assertNotIn(b"secret-token", b"".join(r.raw for r in api.requests))
        for r in api.requests:
            self.assertEqual(r.headers.get("Authorization"), "Bearer secret-token")
        events = [r.json for r in api.seen("POST", "/events")]
        self.assertTrue(any(e.get("type") == "Agent Startup" for e in events), events)
        self.assertIn("sent agent startup event to API", a.stderr)
        self.assertTrue(api.seen(None, "/checkin") or api.seen(None, "/status"), [r.path for r in api.requests])
        queries = api.seen("PUT", "/v2/queries")
        self.assertTrue(queries, [r.path for r in api.requests])
        self.assertIn("Using aggregator URI 127.0.0.1:%d" % udp.port, a.stderr)
        self.assertEqual(udp.errors, [])
        names = udp.names()
        for want in ("host.totals.queries.tput", "host.dbs.ks?.tput", "host.verbs.select.tput",
                     "agents.qb_ruruz_query.api.total.req_count", "agents.all.api.total.req_count",
                     "agents.qb_ruruz_query.digests_sent.tput", "agents.qb_ruruz_query.metrics_sent.count"):
            self.assertIn(want, names)
        self.assertTrue(all(p[0] == 42 for p in udp.points))
        self.assertTrue(all(len(d) <= 508 for d in udp.datagrams))
        # Every second's count point counts the other points of its Samples.
        by_second = {}
        for host, ts, name, value, typ in udp.points:
            sent, other = by_second.get(ts, (0, 0))
            if name == "agents.qb_ruruz_query.metrics_sent.count":
                by_second[ts] = (sent + value, other)
            else:
                by_second[ts] = (sent, other + 1)
        for ts, (sent, other) in by_second.items():
            self.assertEqual(sent, other, ts)
        self.assertGreaterEqual(peer.connections, 1)
        self.assertTrue(peer.samples(), peer.values)
        sample = peer.samples()[0]
        self.assertEqual(sample.get("Host"), 42)

    def test_variants(self):
        errors = os.path.join(harness.FIXTURES, "errors-v4-snappy.pcap")
        with self.subTest("text lines, errors by code"):
            self.stub()
            udp = harness.UdpListener(binary=False)
            a = self.agent(["--dump-file=" + errors, "--binding=127.0.0.1:9042", "--api-token=t",
                            "--fetch-config=false", "--aggr-bin-proto=false"], udp=udp)
            self.assertEqual(a.run(), 0, a.stderr)
            self.assertEqual(udp.errors, [])
            names = udp.names()
            self.assertIn("host.totals.queries.errors.tput", names)
            self.assertIn("host.totals.queries.errors.ruruz.2200.tput", names)
            for d in udp.datagrams:
                self.assertTrue(d.endswith(b"\n") or len(d) >= 508, d)
            self.api.close()
        with self.subTest("sampling disabled: the link connects but sends no sample"):
            self.stub()
            peer = harness.MetricsAgent(os.path.join(self.tmp, "run"), 43)
            a = self.agent(["--dump-file=" + CAPTURE, "--binding=127.0.0.1:9042", "--api-token=t",
                            "--fetch-config=false", "--disable-sampling"], host=43)
            self.assertEqual(a.run(), 0, a.stderr)
            self.assertEqual(peer.connections, 1)
            self.assertEqual(peer.samples(), [])
            self.api.close()

    def test_a_link_type_the_decoder_does_not_read_is_named(self):
        """What `tcpdump -i any` writes on Debian 12: Linux cooked capture v2."""
        sll2 = os.path.join(self.tmp, "sll2.pcap")
        with open(CAPTURE, "rb") as f:
            data = bytearray(f.read())
        self.assertEqual(struct.unpack("<I", data[20:24]), (1,))
        data[20:24] = struct.pack("<I", 276)
        with open(sll2, "wb") as f:
            f.write(data)
        warning = ("[WARN] pid[%d] capture file %s: link type 276 (LINUX_SLL2) is not decoded; the decoder reads "
                   "link types 0 (NULL), 1 (EN10MB), 113 (LINUX_SLL)\n")
        a = self.agent(["--dump-file=" + sll2, "--binding=127.0.0.1:9042", "--api-token=t", "--fetch-config=false"])
        self.assertEqual(a.run(), 0, a.stderr)
        self.assertIn(warning % (a.proc.pid, sll2), a.stderr)
        self.assertEqual(a.stderr.count("is not decoded"), 1, a.stderr)

    @unittest.skipUnless(os.geteuid() == 0, "needs root to drop rights")
    def test_capture_file_without_rights(self):
        api = self.stub()
        udp = harness.UdpListener()
        os.chmod(self.tmp, 0o777)
        # The agent and its capture are read from the test's own directory:
        # others may not enter the checkout's (root's home is 0700 on a
        # fresh system).
        binary = shutil.copy(BINARY, self.tmp)
        self.addCleanup(os.remove, binary)
        capture = shutil.copy(CAPTURE, self.tmp)
        a = harness.Agent(binary, self.tmp, api=api, udp=udp, host=44,
                          args=["--dump-file=" + capture, "--binding=127.0.0.1:9042", "--api-token=t"])
        a.argv = ["/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + a.argv
        os.chmod(api.cert, 0o644)
        self.assertEqual(a.run(), 0, a.stderr)
        self.assertIn("host.totals.queries.tput", udp.names())
        self.assertTrue(api.seen("PUT", "/v2/queries"))

    @unittest.skipUnless(os.geteuid() == 0, "uses the default lock directory and aggregator address, which "
                         "only a network namespace of its own (as root) keeps apart")
    def test_reading_a_capture_file_needs_no_web_api(self):
        """The README's command for reading a capture file, option for option
        and nothing else: no web API anywhere, the default directories and
        configuration files, and still every query reaches the aggregator."""
        udp = harness.UdpListener(port=8034)
        a = self.agent()
        a.argv = [BINARY, "--dump-file=" + CAPTURE, "--binding=127.0.0.1:9042", "--host-id=1", "--api-token=none",
                  "--fetch-config=false", "--log-type=stderr"]
        self.assertEqual(a.run(60), 0, a.stderr)
        self.assertNotIn("[FATAL]", a.stderr)
        self.assertTrue(a.stderr.splitlines()[-1].endswith("exiting main"), a.stderr[-300:])
        for _ in range(50):
            seen = len(udp.datagrams)
            time.sleep(0.1)
            if seen and len(udp.datagrams) == seen:
                break
        with open(os.path.join(harness.FIXTURES, "basic-v4.events.jsonl")) as f:
            events = sum(1 for line in f if line.strip())
        self.assertEqual(sum(p[3] for p in udp.points if p[2] == "host.totals.queries.tput"), events)

    def test_dry_run_only_reads_the_configuration(self):
        api = self.stub()
        udp = harness.UdpListener()
        peer = harness.MetricsAgent(os.path.join(self.tmp, "run"), 42)
        a = self.agent(["--dump-file=" + CAPTURE, "--binding=127.0.0.1:9042", "--api-token=t", "--dry-run"], udp=udp)
        self.assertEqual(a.run(), 0, a.stderr)
        self.assertEqual([(r.method, r.path) for r in api.requests],
                         [("GET", "/api/v2/hosts/42/agents/qb-ruruz-query/config")])
        self.assertEqual(udp.datagrams, [])
        self.assertEqual(peer.connections, 0)

    def test_every_event_of_a_large_capture_reaches_the_aggregator(self):
        """The metrics loop of an agent on one processor falls behind the
        capture; what it counted after its last tick must still be sent."""
        sessions = 80000
        capture = os.path.join(self.tmp, "sessions.pcap")
        many_sessions(capture, sessions)
        cpu = str(max(os.sched_getaffinity(0)))
        for run in range(3):
            with self.subTest(run=run):
                self.stub()
                udp = harness.UdpListener()
                udp.sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE if os.geteuid() == 0 else socket.SO_RCVBUF,
                                    64 << 20)
                a = self.agent(["--dump-file=" + capture, "--binding=127.0.0.1:9042", "--api-token=t",
                                "--fetch-config=false", "--disable-sampling"], udp=udp)
                a.argv = ["/usr/bin/taskset", "-c", cpu] + a.argv
                self.assertEqual(a.run(60), 0, a.stderr)
                self.assertTrue(a.stderr.splitlines()[-1].endswith("exiting main"), a.stderr[-300:])
                for _ in range(50):
                    seen = len(udp.datagrams)
                    time.sleep(0.1)
                    if len(udp.datagrams) == seen:
                        break
                self.assertEqual(udp.errors, [])
                queries = counted = other = 0
                cumulative = []
                for host, ts, name, value, typ in udp.points:
                    if name == "agents.qb_ruruz_query.metrics_sent.count":
                        counted += value
                        continue
                    other += 1
                    if name == "host.totals.queries.tput":
                        queries += value
                    elif name == "agents.qb_ruruz_query.queries.tput":
                        cumulative.append(value)
                self.assertEqual(queries, sessions)
                self.assertEqual(max(cumulative), sessions)
                self.assertEqual(counted, other)
                self.api.close()
                self.api = None

    def test_cut_capture_file_is_reported(self):
        cut = os.path.join(self.tmp, "cut.pcap")
        with open(CAPTURE, "rb") as f:
            data = f.read()
        with open(cut, "wb") as f:
            f.write(data[:len(data) - 10])
        a = self.agent(["--dump-file=" + cut, "--binding=127.0.0.1:9042", "--api-token=t", "--fetch-config=false"])
        self.assertEqual(a.run(), 0, a.stderr)
        self.assertRegex(a.stderr, r"\[WARN\] pid\[\d+\] pcap: capture of %s ended with an error: truncated dump file"
                         % re.escape(cut))
        self.assertIn("exiting main", a.stderr)

    def test_empty_capture_without_sampling_ends_the_link(self):
        empty = os.path.join(self.tmp, "empty.pcap")
        with open(empty, "wb") as f:
            f.write(PCAP_HEADER)
        a = self.agent(["--dump-file=" + empty, "--binding=127.0.0.1:9042", "--api-token=t", "--fetch-config=false",
                        "--disable-sampling"])
        start = time.monotonic()
        self.assertEqual(a.run(), 0, a.stderr)
        self.assertLess(time.monotonic() - start, 8)
        self.assertIn("exiting main", a.stderr)


class Configuration(Case):
    def test_api_fills_unset_options_but_not_dyn_sample_text(self):
        api = self.stub()
        api.route("GET", "/api/v2/hosts/42/agents/qb-ruruz-query/config", 200,
                  '{"max-conn":"5000","dyn-sample-text":"true","no-such-option":"1","max-query-slots":"x"}')
        a = self.agent(["--dump-file=" + CAPTURE, "--binding=127.0.0.1:9042", "--api-token=t"])
        self.assertEqual(a.run(), 0, a.stderr)
        self.assertIn("maxConn=5000 maxDigestSlots=20000", a.stderr)
        elems = api.seen("PUT", "/config/current")[0].json["Elems"]
        self.assertEqual(elems["max-conn"], {"value": "5000", "source": "api"})
        self.assertEqual(elems["dyn-sample-text"].get("value"), "false")
        self.assertNotEqual(elems["dyn-sample-text"].get("source"), "api")
        self.assertEqual(elems["max-query-slots"].get("value"), "20000")

    def test_query_log_rows_and_default_log_file(self):
        api = self.stub()
        qlog = os.path.join(self.tmp, "queries.csv")
        os.makedirs(os.path.join(self.tmp, "log"))
        a = self.agent(["--dump-file=" + CAPTURE, "--binding=127.0.0.1:9042", "--api-token=t",
                        "--query-log=" + qlog], log_type="file")
        self.assertEqual(a.run(), 0, a.stderr)
        self.assertEqual(stat.S_IMODE(os.stat(qlog).st_mode) & 0o777, 0o640 & ~current_umask())
        import csv
        with open(qlog, newline="") as f:
            rows = [",".join(r) for r in csv.reader(f)]
        digests = sum(len(r.json or []) for r in api.seen("PUT", "/v2/queries"))
        self.assertEqual(len(rows), digests)
        self.assertTrue(rows and all(re.match(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", r) for r in rows), rows[:3])
        log = os.path.join(self.tmp, "log", "qb-ruruz-query_42.log")
        with open(log) as f:
            text = f.read()
        self.assertIn("exiting main", text)
        self.assertRegex(a.stderr, r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[INFO\] pid\[\d+\] logging to %s\n$"
                         % re.escape(log))
        a = self.agent(["--dump-file=" + CAPTURE, "--binding=1.2.3", "--api-token=t", "--fetch-config=false"],
                       log_type="file")
        self.assertEqual(a.run(), 1)
        with open(log) as f:
            self.assertIn("invalid binding 1.2.3", f.read())
        self.assertIn("[FATAL] pid[%d] invalid binding 1.2.3\n" % a.proc.pid, a.stderr)

    def test_a_query_log_that_cannot_be_opened_is_warned_of(self):
        """The run goes on without the rows, and says why at WARN, in the log
        wherever it goes."""
        fifo = os.path.join(self.tmp, "no-reader.fifo")
        os.mkfifo(fifo)
        cases = [(os.path.join(self.tmp, "missing", "q.csv"), "No such file or directory"),
                 (fifo, "No such device or address")]
        if os.geteuid() != 0:
            closed = os.path.join(self.tmp, "closed")
            os.mkdir(closed, 0o500)
            cases.append((os.path.join(closed, "q.csv"), "Permission denied"))
        log = os.path.join(self.tmp, "log", "qb-ruruz-query_42.log")
        # The first on standard error, the others in the log file.
        for (path, why), log_type in zip(cases, ("stderr", "file", "file")):
            with self.subTest(path=path, log_type=log_type):
                a = self.agent(["--dump-file=" + CAPTURE, "--binding=127.0.0.1:9042", "--api-token=t",
                                "--fetch-config=false", "--query-log=" + path], log_type=log_type)
                self.assertEqual(a.run(), 0, a.stderr)
                if log_type == "file":
                    with open(log) as f:
                        text = f.read()
                    os.unlink(log)
                else:
                    text = a.stderr
                self.assertRegex(text, r"(?m)^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[WARN\] pid\[\d+\] %s$"
                                 % re.escape("couldn't open %s to log queries: open %s: %s" % (path, path, why)))
                self.assertIn("exiting main", text)
                self.assertFalse(os.path.exists(os.path.join(self.tmp, "missing")))

    def test_query_log_to_a_device_or_standard_output(self):
        """/dev/null and /dev/stdout are query logs, as an operator sets them."""
        api = self.stub()
        args = ["--dump-file=" + CAPTURE, "--binding=127.0.0.1:9042", "--api-token=t", "--fetch-config=false"]
        a = self.agent(args + ["--query-log=/dev/null"])
        self.assertEqual(a.run(), 0, a.stderr)
        self.assertIn("exiting main", a.stderr)
        uploaded = sum(len(r.json or []) for r in api.seen("PUT", "/v2/queries"))
        a = self.agent(args + ["--query-log=/dev/stdout"])
        self.assertEqual(a.run(), 0, a.stderr)
        import csv
        import io
        rows = [",".join(r) for r in csv.reader(io.StringIO(a.stdout, newline=""))]
        digests = sum(len(r.json or []) for r in api.seen("PUT", "/v2/queries")) - uploaded
        self.assertEqual(len(rows), digests, a.stdout)
        self.assertTrue(rows and all(re.match(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", r) for r in rows), rows[:3])

    def test_query_log_on_the_standard_output_the_agent_was_given(self):
        """/dev/stdout is the descriptor the agent was started with, however
        the name is spelt or linked to: `> f 2>&1` keeps every row and every
        log line whole, written at the one offset they share, and a standard
        output on a socket (as a service manager's journal gives) takes the
        rows."""
        import csv
        import io
        api = self.stub()
        link = os.path.join(self.tmp, "to-stdout")
        os.symlink("/dev/./stdout", link)
        log_line = re.compile(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d(\.\d+)? \[(DEBUG|INFO|WARN|ERROR)\] pid\[\d+\] .*\n")
        row_time = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)? [+-]\d{4} \S+")
        for name in ("/dev/stdout", "/dev//stdout", "/proc/thread-self/fd/1", link):
            with self.subTest(name=name):
                api.requests.clear()
                a = self.agent(["--dump-file=" + CAPTURE, "--binding=127.0.0.1:9042", "--api-token=t",
                                "--fetch-config=false", "--log-level=6", "--query-log=" + name])
                both = os.path.join(self.tmp, "both.txt")
                with open(both, "wb") as f:
                    run = subprocess.run(a.argv, env=a.env, stdout=f, stderr=subprocess.STDOUT, timeout=60)
                self.assertEqual(run.returncode, 0)
                digests = sum(len(r.json or []) for r in api.seen("PUT", "/v2/queries"))
                with open(both, newline="") as f:
                    lines = f.read().splitlines(keepends=True)
                logged = [line for line in lines if log_line.fullmatch(line)]
                rows = list(csv.reader(io.StringIO("".join(line for line in lines if not log_line.fullmatch(line)),
                                                   newline=""), strict=True))
                self.assertEqual([r for r in rows if len(r) != 4 or not row_time.fullmatch(r[0])], [],
                                 "cut or merged rows")
                self.assertTrue(digests)
                self.assertEqual(len(rows), digests)
                self.assertGreater(len(logged), len(rows), "too few log lines to interleave with")
                self.assertIn("exiting main", logged[-1])
        api.requests.clear()
        a = self.agent(["--dump-file=" + CAPTURE, "--binding=127.0.0.1:9042", "--api-token=t", "--fetch-config=false",
                        "--log-level=6", "--query-log=/dev/stdout"])
        ours, theirs = socket.socketpair()
        agent = subprocess.Popen(a.argv, env=a.env, stdout=theirs.fileno(), stderr=subprocess.PIPE)
        theirs.close()
        ours.settimeout(60)
        data = b""
        while True:
            chunk = ours.recv(65536)
            if not chunk:
                break
            data += chunk
        ours.close()
        err = agent.stderr.read().decode(errors="replace")
        agent.stderr.close()
        self.assertEqual(agent.wait(60), 0, err[-3000:])
        rows = list(csv.reader(io.StringIO(data.decode(), newline=""), strict=True))
        self.assertEqual(len(rows), sum(len(r.json or []) for r in api.seen("PUT", "/v2/queries")), data[:300])
        self.assertTrue(rows and all(row_time.fullmatch(r[0]) for r in rows), rows[:3])

    def test_query_log_names_only_descriptors_the_agent_was_started_with(self):
        """/dev/fd/N and /proc/self/fd/N name a descriptor the agent was
        started with, such as a pipe it was given; one that it opened itself
        (its log file's, the signal pipe's, a library's) or none is refused
        at start-up like any unusable name, before a row is written."""
        import csv
        import io
        api = self.stub()
        os.makedirs(os.path.join(self.tmp, "log"))
        args = ["--dump-file=" + CAPTURE, "--binding=127.0.0.1:9042", "--api-token=t", "--fetch-config=false"]
        for n in range(3, 13):
            for name in ("/dev/fd/%d" % n, "/proc/self/fd/%d" % n):
                with self.subTest(name=name):
                    a = self.agent(args + ["--query-log=" + name], log_type="file")
                    self.assertEqual(a.run(), 1, a.stderr)
                    self.assertIn("[FATAL] pid[%d] query log: open %s: is not a descriptor the agent was started "
                                  "with\n" % (a.proc.pid, name), a.stderr)
        self.assertEqual(api.seen("PUT", "/v2/queries"), [])
        read_end, write_end = os.pipe()
        a = self.agent(args + ["--query-log=/dev/fd/%d" % write_end])
        with open(os.path.join(self.tmp, "stderr.txt"), "w+") as err:
            agent = subprocess.Popen(a.argv, env=a.env, stdout=subprocess.DEVNULL, stderr=err, pass_fds=(write_end,))
            os.close(write_end)
            with os.fdopen(read_end, "rb") as f:
                data = f.read()
            self.assertEqual(agent.wait(60), 0)
        rows = list(csv.reader(io.StringIO(data.decode(), newline=""), strict=True))
        self.assertTrue(rows)
        self.assertEqual(len(rows), sum(len(r.json or []) for r in api.seen("PUT", "/v2/queries")), data[:300])

    def test_proxy_password_is_masked_everywhere(self):
        api = self.stub()
        port = harness.free_port()
        socks = subprocess.Popen(["/usr/bin/microsocks", "-i", "127.0.0.1", "-p", str(port), "-u", "u", "-P", "pw"],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            time.sleep(0.3)
            a = self.agent(["--dump-file=" + CAPTURE, "--binding=127.0.0.1:9042", "--api-token=t",
                            "--proxy-uri=socks5://u:pw@127.0.0.1:%d" % port])
            self.assertEqual(a.run(), 0, a.stderr)
        finally:
            socks.kill()
            socks.wait()
        self.assertNotIn(":pw@", a.stderr + a.stdout)
        report = api.seen("PUT", "/config/current")[0]
        self.assertNotIn(b":pw@", gzip_body(report))
        self.assertIn("socks5://u:", report.json["Elems"]["proxy-uri"]["value"])

    def test_no_password_leaves_the_agent(self):
        api = self.stub()
        peer = harness.MetricsAgent(os.path.join(self.tmp, "run"), 42)
        qlog = os.path.join(self.tmp, "queries.csv")
        secrets = os.path.join(harness.FIXTURES, "secrets-v4.pcap")
        a = self.agent([b"--dump-file=" + secrets.encode(), b"--binding=127.0.0.1:9042", b"--api-token=t",
                        b"--query-log=" + qlog.encode(), b"--log-level=6", b"--pid-dir=/tmp/\xff"])
        self.assertEqual(a.run(), 0, a.stderr)
        self.assertTrue(peer.samples())
        with open(qlog, "rb") as f:
            rows = f.read()
        self.assertTrue(rows)
        marker = "Pw-Marker-5d1f0c"
        self.assertNotIn(marker, a.stderr)
        self.assertNotIn(marker.encode(), rows)
        self.assertNotIn(marker, repr(peer.values))
        for r in api.requests:
            self.assertNotIn(marker.encode(), gzip_body(r))
        pid_dir = api.seen("PUT", "/config/current")[0].json["Elems"]["pid-dir"]["value"]
        self.assertEqual(pid_dir, "/tmp/\ufffd")

    def test_banner_follows_the_capture_settings(self):
        self.stub()
        a = self.agent(["--dump-file=" + CAPTURE, "--binding=127.0.0.1:9042", "--api-token=t", "--fetch-config=false",
                        "--capture-subsampling=3", "--capture-mode=ASYNC", "--support-ipv6=false",
                        "--proxy-uri=http://u:pw@127.0.0.1:1", "--api-uri=https://u:secretpw@127.0.0.1:1/api"])
        a.run()
        self.assertIn("(async/1) on host 42 starting, binding to 127.0.0.1:9042 (IPv6 disabled) maxConn=8000 "
                      "maxDigestSlots=20000, subsampling 2**3, sending to", a.stderr)
        self.assertNotIn("secretpw", a.stderr)
        self.assertNotIn(":pw@", a.stderr)
        # The capture looks at most at the low byte of the client port.
        a = self.agent(["--dump-file=" + CAPTURE, "--binding=127.0.0.1:9042", "--api-token=t", "--fetch-config=false",
                        "--capture-subsampling=64"])
        self.assertEqual(a.run(), 0, a.stderr)
        self.assertIn("maxDigestSlots=20000, subsampling 2**8, sending to", a.stderr)

    def test_a_plain_http_api_address_is_warned_of_once(self):
        for uri, masked in (("http://u:pw@127.0.0.1:1/api", "http://u:xxxxx@127.0.0.1:1/api"),
                            ("HTTP://u:pw@127.0.0.1:1/api", "HTTP://u:xxxxx@127.0.0.1:1/api"),
                            ("https://u:pw@127.0.0.1:1/api", None)):
            with self.subTest(uri=uri):
                a = self.agent(["--dump-file=" + CAPTURE, "--binding=127.0.0.1:9042", "--api-token=t",
                                "--fetch-config=false", "--api-uri=" + uri])
                self.assertEqual(a.run(), 0, a.stderr)
                self.assertEqual(a.stderr.count("is plain http"), 1 if masked else 0, a.stderr)
                self.assertNotIn(":pw@", a.stderr)
                if masked:
                    self.assertIn("[WARN] pid[%d] api-uri %s is plain http: the API token is sent to it unencrypted\n"
                                  % (a.proc.pid, masked), a.stderr)

    def test_a_plain_http_api_address_is_warned_of_before_the_first_request(self):
        """Also when the configuration fetch fails (connection refused)."""
        port = harness.free_port()
        uri = "http://u:pw@127.0.0.1:%d/api" % port
        warn = "[WARN] pid[%%d] api-uri http://u:xxxxx@127.0.0.1:%d/api is plain http: " \
               "the API token is sent to it unencrypted\n" % port
        a = self.agent(["--dump-file=" + CAPTURE, "--binding=127.0.0.1:9042", "--api-token=t", "--api-uri=" + uri])
        self.assertEqual(a.run(), 7, a.stderr)
        self.assertEqual(a.stderr.count("is plain http"), 1, a.stderr)
        self.assertIn(warn % a.proc.pid, a.stderr)
        self.assertLess(a.stderr.index("is plain http"), a.stderr.index("failed to get config from the API:"))
        # The log file keeps the line too, once.
        a = self.agent(["--dump-file=" + CAPTURE, "--binding=127.0.0.1:9042", "--api-token=t", "--fetch-config=false",
                        "--api-uri=" + uri], log_type="file")
        self.assertEqual(a.run(), 0, a.stderr)
        self.assertEqual(a.stderr.count("is plain http"), 1, a.stderr)
        self.assertIn(warn % a.proc.pid, a.stderr)
        with open(os.path.join(self.tmp, "log", "qb-ruruz-query_42.log")) as f:
            text = f.read()
        self.assertEqual(text.count("is plain http"), 1, text)
        self.assertIn(warn % a.proc.pid, text)
        self.assertNotIn(":pw@", a.stderr + text)

    def test_passwords_holding_a_scheme_reach_neither_the_api_nor_the_transport(self):
        """A proxy of that shape from the environment (for the default API
        address, which is not on loopback) fails the first request masked;
        one that the API's configuration names is reported masked."""
        for password in SCHEME_PASSWORDS:
            with self.subTest(password=password, via="environment"):
                a = self.agent(["--dump-file=" + CAPTURE, "--binding=127.0.0.1:9042", "--api-token=t",
                                "--proxy-uri=auto"], api=None, env={"HTTPS_PROXY": proxy_url(password)})
                self.assertEqual(a.run(), 7, a.stderr)
                self.assertIn("failed to get config from the API: ", a.stderr)
                self.assertIn('invalid proxy address "%s"' % proxy_url("xxxxx"), a.stderr)
                for marker in PASSWORD_MARKERS:
                    self.assertNotIn(marker, a.stdout + a.stderr)
            with self.subTest(password=password, via="api"):
                api = self.stub()
                api.route("GET", "/api/v2/hosts/42/agents/qb-ruruz-query/config", 200,
                          json.dumps({"proxy-uri": proxy_url(password)}))
                a = self.agent(["--dump-file=" + CAPTURE, "--binding=127.0.0.1:9042", "--api-token=t"])
                self.assertEqual(a.run(), 0, a.stderr)
                report = api.seen("PUT", "/config/current")[0]
                self.assertEqual(report.json["Elems"]["proxy-uri"]["value"], proxy_url("xxxxx"))
                sent = b"".join(gzip_body(r) for r in api.requests if r.method != "GET")
                for marker in PASSWORD_MARKERS:
                    self.assertNotIn(marker, a.stdout + a.stderr)
                    self.assertNotIn(marker.encode(), sent)
                api.close()
            self.api = None

    def test_addresses_with_an_at_after_the_authority_are_used(self):
        """An '@' in a path or a query is no user info: such an API address
        gets the requests, and such a proxy is the one used."""
        for suffix in AT_AFTER_THE_AUTHORITY:
            with self.subTest(api=suffix):
                api = self.stub()
                uri = api.uri[:-len("/api")] + suffix
                a = self.agent(["--dump-file=" + CAPTURE, "--binding=127.0.0.1:9042", "--api-token=t", "--dry-run",
                                "--api-uri=" + uri], api=None, env={"SSL_CERT_FILE": api.cert})
                self.assertEqual(a.run(), 0, a.stderr)
                self.assertNotIn("illegal value", a.stderr)
                self.assertEqual(len(api.seen("GET", "/v2/hosts/42/agents/qb-ruruz-query/config")), 1, api.requests)
                api.close()
                self.api = None
            proxy = "http://127.0.0.1:1" + suffix
            for option, env in (("--proxy-uri=" + proxy, None), ("--proxy-uri=auto", {"HTTPS_PROXY": proxy})):
                with self.subTest(option=option, env=env):
                    a = self.agent(["--dump-file=" + CAPTURE, "--binding=127.0.0.1:9042", "--api-token=t", option],
                                   api=None, env=env)
                    self.assertEqual(a.run(), 7, a.stderr)
                    self.assertIn("failed to get config from the API: ", a.stderr)
                    self.assertIn("127.0.0.1:1: connect: connection refused", a.stderr)

    def test_a_proxy_without_a_scheme_is_masked_as_an_http_proxy(self):
        """From the environment it is read as "http://" and the value: the
        fatal line of the configuration fetch and each check-in warning show
        it masked so, whether or not that parses, as the help does."""
        for i, password in enumerate(REFUSED_PASSWORDS):
            variable = ("HTTPS_PROXY", "https_proxy")[i % 2]
            env = {variable: schemeless_proxy(password)}
            args = ["--dump-file=" + CAPTURE, "--binding=127.0.0.1:9042", "--api-token=t", "--proxy-uri=auto"]
            with self.subTest(password=password, variable=variable):
                a = self.agent(args, api=None, env=env)
                self.assertEqual(a.run(), 7, a.stderr)
                self.assertIn('failed to get config from the API: GET "https://api.quillbarrow.invalid/v2/hosts/42/'
                              'agents/qb-ruruz-query/config": invalid proxy address "%s": '
                              % schemeless_proxy("xxxxx"), a.stderr)
                shown = a.stdout + a.stderr
                if i % 3 == 0:  # a run through the capture for one password of each kind
                    b = self.agent(args + ["--fetch-config=false"], api=None, env=env)
                    self.assertEqual(b.run(), 0, b.stderr)
                    self.assertIn("checkin failed: ", b.stderr)
                    shown += b.stdout + b.stderr
                for marker in PASSWORD_MARKERS:
                    self.assertNotIn(marker, shown)
        for password in AWKWARD_PASSWORDS:
            with self.subTest(password=password, shown="help"):
                for help_arg in ("--help", "--help-secret"):
                    a = self.agent(["--proxy-uri=" + schemeless_proxy(password), help_arg])
                    self.assertEqual(a.run(), 0, a.stderr)
                    self.assertIn('  -%-27s "%s"\n' % ("proxy-uri", schemeless_proxy("xxxxx")), a.stdout)
                    for marker in PASSWORD_MARKERS:
                        self.assertNotIn(marker, a.stdout + a.stderr)

    def test_an_aggregator_address_with_a_password_is_shown_masked(self):
        for uri, masked in (("https://u:Q7SECRET@127.0.0.1:8034/x", "https://u:xxxxx@127.0.0.1:8034/x"),
                            ("u:Q7SECRET@127.0.0.1:8034", "u:xxxxx@127.0.0.1:8034")):
            with self.subTest(uri=uri):
                a = self.agent(["--dump-file=" + CAPTURE, "--binding=127.0.0.1:9042", "--api-token=t",
                                "--fetch-config=false", "--aggr-uri=" + uri])
                self.assertEqual(a.run(), 1, a.stderr)
                self.assertIn("No valid aggregator URIs", a.stderr)
                self.assertRegex(a.stderr, r"starting, .* sending to \[%s\] and " % re.escape(masked))
                self.assertIn("Ignoring aggregator URI %s: " % masked, a.stderr)
                for marker in PASSWORD_MARKERS:
                    self.assertNotIn(marker, a.stdout + a.stderr)

    def test_an_empty_log_dir_logs_to_the_working_directory(self):
        cwd = os.path.join(self.tmp, "cwd")
        os.makedirs(cwd)
        a = self.agent(["--dump-file=" + CAPTURE, "--binding=127.0.0.1:9042", "--api-token=t", "--fetch-config=false",
                        "--log-dir="], log_type="file", cwd=cwd)
        self.assertEqual(a.run(), 0, a.stderr)
        self.assertEqual(os.listdir(cwd), ["qb-ruruz-query_42.log"])
        with open(os.path.join(cwd, "qb-ruruz-query_42.log")) as f:
            self.assertIn("exiting main", f.read())
        self.assertIn("logging to qb-ruruz-query_42.log\n", a.stderr)

    def test_profiling_option(self):
        self.stub()
        a = self.agent(["--dump-file=" + CAPTURE, "--binding=127.0.0.1:9042", "--api-token=t", "--profiling=cpu"])
        self.assertEqual(a.run(), 0, a.stderr)
        self.assertIn("prof: option 'cpu' isn't type/duration", a.stderr)
        self.assertIn("exiting main", a.stderr)

    def test_profiling_interval_below_one_second_from_every_source(self):
        for source in ("cmdline", "config-file", "api"):
            with self.subTest(source):
                api = self.stub()
                args = ["--dump-file=" + CAPTURE, "--binding=127.0.0.1:9042", "--api-token=t"]
                if source == "cmdline":
                    args.append("--profiling=cpu/0s")
                elif source == "config-file":
                    cfg = os.path.join(self.tmp, "profiling.json")
                    with open(cfg, "w") as f:
                        f.write('{"profiling": "cpu/0s"}')
                    args.append("--config-file=" + cfg)
                else:
                    api.route("GET", "/api/v2/hosts/42/agents/qb-ruruz-query/config", 200, '{"profiling":"cpu/0s"}')
                a = self.agent(args)
                self.assertEqual(a.run(), 0, a.stderr)
                self.assertIn("prof: bad duration in option 'cpu/0s': interval 0s is below 1s", a.stderr)
                self.assertNotIn("will send cpu profile", a.stderr)
                self.assertEqual(api.seen("POST", "/profiles"), [])
                api.close()
                self.api = None


def current_umask():
    old = os.umask(0)
    os.umask(old)
    return old


def gzip_body(req):
    import gzip
    return gzip.decompress(req.raw) if req.headers.get("Content-Encoding") == "gzip" else req.raw


class Streaming(Case):
    """A FIFO as the capture file keeps the agent running."""

    def start_on_fifo(self, args=()):
        fifo = os.path.join(self.tmp, "capture.fifo")
        os.mkfifo(fifo)
        a = self.agent(["--dump-file=" + fifo, "--binding=127.0.0.1:9042", "--api-token=t"] + list(args))
        a.start()
        w = open(fifo, "wb")
        w.write(PCAP_HEADER)
        w.flush()
        self.assertTrue(a.wait_for("sniffer agent for file"), "the agent did not start capturing")
        return a, w

    def test_interrupt_posts_the_shutdown_event(self):
        api = self.stub()
        a, w = self.start_on_fifo()
        start = time.monotonic()
        a.signal(signal.SIGINT)
        a.signal(signal.SIGINT)
        self.assertEqual(a.wait(10), 0, a.stderr)
        self.assertEqual(a.stderr.count("exiting on interrupt"), 1)
        self.assertLess(time.monotonic() - start, 8)  # 5.5 s at most for the event, with room for a loaded machine
        self.assertIn("sending shutdown event", a.stderr)
        self.assertRegex(a.stderr, r"qb-ruruz-query version 1\.7\.916 exiting on interrupt \[event:sent\] \n")
        shutdown = [r.json for r in api.seen("POST", "/events") if r.json.get("type") == "Agent Shutdown"]
        self.assertEqual(len(shutdown), 1)
        e = shutdown[0]
        self.assertEqual((e["level"], e["group"], e["host"]), ("info", "system", 42))
        self.assertEqual(e["message"], "qb-ruruz-query 1.7.916 stopped: signal received (interrupt)")
        w.close()

    def test_terminate_with_a_silent_api_times_out(self):
        api = self.stub()
        api.route("POST", "/api/v2/events", 200, "", delay=10)
        a, w = self.start_on_fifo()
        time.sleep(0.5)  # the start-up event is posted before the capture; let its reply come
        start = time.monotonic()
        a.signal(signal.SIGTERM)
        self.assertEqual(a.wait(15), 0, a.stderr)
        took = time.monotonic() - start
        self.assertGreater(took, 5.4)
        self.assertLess(took, 8.5)
        self.assertIn("exiting on terminated [event:timeout] \n", a.stderr)
        w.close()

    def test_query_log_buffer_is_written_out_at_terminate_and_at_the_end(self):
        api = self.stub()
        big = "--query-log-buffer-size=%d" % (1 << 20)
        # The ordered shutdown at the end of a capture file: a row for every
        # digest uploaded.
        ended = os.path.join(self.tmp, "ended.csv")
        a = self.agent(["--dump-file=" + CAPTURE, "--binding=127.0.0.1:9042", "--api-token=t",
                        "--fetch-config=false", "--query-log=" + ended, big])
        self.assertEqual(a.run(), 0, a.stderr)
        with open(ended, "rb") as f:
            rows = f.read()
        digests = sum(len(r.json or []) for r in api.seen("PUT", "/v2/queries"))
        self.assertTrue(digests)
        import csv
        self.assertEqual(len(list(csv.reader(rows.decode().splitlines(keepends=True)))), digests, rows)
        # SIGTERM with the same rows in the buffer only: the packets come just
        # after a whole second, when the once-a-second flush has run, and the
        # signal well before the next one.
        terminated = os.path.join(self.tmp, "terminated.csv")
        a, w = self.start_on_fifo(["--fetch-config=false", "--query-log=" + terminated, big])
        with open(CAPTURE, "rb") as f:
            packets = f.read()[len(PCAP_HEADER):]
        time.sleep(1.05 - time.time() % 1)
        w.write(packets)
        w.flush()
        time.sleep(0.75)
        a.signal(signal.SIGTERM)
        self.assertEqual(a.wait(15), 0, a.stderr)
        self.assertIn("exiting on terminated", a.stderr)
        with open(terminated, "rb") as f:
            self.assertEqual(f.read(), rows)
        w.close()

    def test_query_log_reader_that_stops_costs_rows_only(self):
        """A query log on a FIFO whose reader stops, reads again, and stops
        again before the capture ends: the samples loop goes on meanwhile,
        so samples keep reaching the metrics agent and the digests uploaded
        are those of a run into /dev/null; the run ends with its capture;
        the rows that reach the reader are whole, and the warnings count
        every row that does not."""
        import csv
        import io
        import select
        import threading
        sessions = 14000
        capture = os.path.join(self.tmp, "distinct.pcap")
        many_sessions(capture, sessions, distinct=True)
        with open(capture, "rb") as f:
            packets = f.read()[len(PCAP_HEADER):]
        size = len(packets) // sessions  # every session is as long as the others
        # Sessions written while the reader reads or not; the capture ends
        # while it is stopped.
        parts = [(2000, True), (8000, False), (2000, True), (2000, False)]

        def run(qlog, reader=None):
            tmp = harness.tempdir(self)
            api = harness.ApiStub(tmp)
            self.addCleanup(api.close)
            peer = harness.MetricsAgent(os.path.join(tmp, "run"), 42)
            fifo = os.path.join(tmp, "capture.fifo")
            os.mkfifo(fifo)
            a = harness.Agent(BINARY, tmp, api=api, args=[
                "--dump-file=" + fifo, "--binding=127.0.0.1:9042", "--api-token=t", "--fetch-config=false",
                "--block-fanout=true", "--digest-queue-size=20000", "--query-log=" + qlog])
            a.start()
            self.addCleanup(lambda: a.proc.poll() is None and a.proc.kill())
            w = os.open(fifo, os.O_WRONLY)
            os.set_blocking(w, False)
            self.addCleanup(lambda: os.close(w) if w is not None else None)

            def feed(data):
                # Bounded: a capture that the agent stops reading fails the test.
                deadline = time.monotonic() + 20
                while data:
                    left = deadline - time.monotonic()
                    self.assertGreater(left, 0, "the agent stopped reading its capture")
                    if select.select([], [w], [], min(left, 0.5))[1]:
                        data = data[os.write(w, data):]

            feed(PCAP_HEADER)
            self.assertTrue(a.wait_for("sniffer agent for file"), a.proc.poll())
            at = 0
            stopped_samples = []
            for count, reading in parts:
                if reader:
                    reader.reading(reading)
                if not reading:
                    time.sleep(0.5)  # the rows of the part before reach the FIFO
                    stopped_samples.append(len(peer.samples()))
                # In tenths, so that the part lasts a while.
                for k in range(10):
                    feed(packets[(at + count * k // 10) * size:(at + count * (k + 1) // 10) * size])
                    time.sleep(0.2)
                at += count
                if not reading:
                    stopped_samples.append(len(peer.samples()))
            ended = time.monotonic()
            os.close(w)
            w = None
            self.assertEqual(a.wait(20), 0, a.stderr[-3000:])
            self.assertLess(time.monotonic() - ended, 12, "the end of the capture did not end the run")
            self.assertIn("exiting main", a.stderr)
            ids = sorted(int(r["id"]) for q in api.seen("PUT", "/v2/queries") for r in q.json or [])
            return a, ids, stopped_samples

        _, uploaded, unstopped = run("/dev/null")
        self.assertEqual(len(uploaded), sessions, "a digest of every session's query")

        class Reader(threading.Thread):
            """Reads the query log's FIFO while told to, until its end."""

            def __init__(self, path):
                super().__init__(daemon=True)
                self.fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
                fcntl.fcntl(self.fd, 1031, 4096)  # F_SETPIPE_SZ: the least pipe fills soonest
                self.on = threading.Event()
                self.started = threading.Event()
                self.data = bytearray()

            def reading(self, on):
                (self.on.set if on else self.on.clear)()
                self.started.set()

            def run(self):
                deadline = time.monotonic() + 120
                self.started.wait(60)
                while time.monotonic() < deadline:
                    if not self.on.wait(0.1):
                        continue
                    if not select.select([self.fd], [], [], 0.1)[0]:
                        continue
                    chunk = os.read(self.fd, 65536)
                    if not chunk:
                        return
                    self.data += chunk

            def drain(self):
                """After the agent's end: the rest, up to the FIFO's end."""
                self.on.set()
                self.join(30)

        qlog = os.path.join(self.tmp, "queries.fifo")
        os.mkfifo(qlog)
        reader = Reader(qlog)
        reader.start()
        a, got_uploaded, stopped = run(qlog, reader)
        reader.drain()
        self.assertFalse(reader.is_alive(), "the FIFO did not end with the agent")
        self.assertEqual(got_uploaded, uploaded)
        # As many samples while the reader is stopped as with no reader to
        # wait for (the sampling filters let a few a second through); with the
        # samples loop held up they would stop a few dozen events into the part.
        self.assertGreaterEqual(stopped[1] - stopped[0], max(5, (unstopped[1] - unstopped[0]) // 2), (unstopped, stopped))
        data = bytes(reader.data)
        self.assertTrue(data.endswith(b"\n"), data[-300:])
        rows = list(csv.reader(io.StringIO(data.decode(), newline=""), strict=True))
        bad = [r for r in rows if len(r) != 4 or not re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)? "
                                                                  r"[+-]\d{4} \S+", r[0])]
        self.assertEqual(bad, [], "cut or merged rows")
        ids = [int(r[1]) for r in rows]
        self.assertEqual(len(set(ids)), len(ids), "rows written twice")
        self.assertLessEqual(set(ids), set(uploaded))
        name = re.escape("query log " + qlog)
        told = [int(n) for n in re.findall(r"\[WARN\] pid\[\d+\] %s: write failed: [^;\n]+; (\d+) rows? lost" % name,
                                           a.stderr)]
        again = [int(n) for n in re.findall(r"\[INFO\] pid\[\d+\] %s: writing again; (\d+) rows? lost since the last "
                                            r"warning\n" % name, a.stderr)]
        self.assertTrue(told, a.stderr[-3000:])
        self.assertIn("still writing at the close", a.stderr)
        self.assertEqual(sum(told) + sum(again), len(uploaded) - len(rows), (told, again))

    def test_cpu_profiles_are_uploaded(self):
        api = self.stub()
        a, w = self.start_on_fifo(["--fetch-config=false", "--profiling=cpu/1s"])
        self.assertTrue(a.wait_for("will send cpu profile every 1s"))
        api.wait_seen("POST", "/profiles/cpu", count=2)
        w.close()
        self.assertEqual(a.wait(15), 0, a.stderr)
        self.assertGreaterEqual(len(api.seen("POST", "/profiles/cpu")), 2, [r.path for r in api.requests])
        self.assertIn("sent cpu profile", a.stderr)

    def test_heap_profiles_are_uploaded(self):
        api = self.stub()
        a, w = self.start_on_fifo(["--fetch-config=false", "--profiling=heap/2s"])
        self.assertTrue(a.wait_for("will send heap profile every 2s"))
        api.wait_seen("POST", "/profiles/heap")
        w.close()
        self.assertEqual(a.wait(15), 0, a.stderr)
        sent = api.seen("POST", "/profiles/heap")
        self.assertTrue(sent, [r.path for r in api.requests])
        self.assertIn("sent heap profile", a.stderr)
        # The text format of tcmalloc's heap sample, which pprof reads, with
        # one sample per 4096 bytes allocated.
        profile = base64.b64decode(sent[0].json)
        self.assertTrue(profile.startswith(b"heap profile: "), profile[:80])
        self.assertTrue(profile.split(b"\n", 1)[0].endswith(b"@ heap_v2/4096"), profile[:80])

    def test_feature_states_are_published(self):
        api = self.stub()
        for extra, samples in (([], "ok"), (["--disable-sampling"], "disabled")):
            with self.subTest(extra=extra):
                api.requests.clear()
                a, w = self.start_on_fifo(["--fetch-config=false"] + extra)
                api.wait_seen("POST", "/features", timeout=25)
                w.close()
                self.assertEqual(a.wait(15), 0, a.stderr)
                published = api.seen("POST", "/features")
                self.assertTrue(published, [r.path for r in api.requests])
                states = {f["name"]: f["state"].lower() for f in published[0].json}
                self.assertEqual(states, {"Query Metrics": "initializing", "Query Samples": samples})
                os.unlink(os.path.join(self.tmp, "capture.fifo"))

    def test_metrics_agent_restart_is_redialled(self):
        self.stub()
        peer = harness.MetricsAgent(os.path.join(self.tmp, "run"), 42)
        a, w = self.start_on_fifo(["--fetch-config=false"])
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and peer.connections < 1:
            time.sleep(0.05)
        self.assertEqual(peer.connections, 1)
        peer.drop()
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and peer.connections < 2:
            time.sleep(0.05)
        self.assertEqual(peer.connections, 2)
        w.close()
        self.assertEqual(a.wait(15), 0, a.stderr)

    def test_num_procs_confines_every_thread(self):
        self.stub()
        allowed = sorted(os.sched_getaffinity(0))
        more = min(3, len(allowed))
        cases = (([], allowed[:1]), (["--num-procs=%d" % more], allowed[:more]), (["--num-procs=0"], allowed))
        for extra, want in cases:
            with self.subTest(extra=extra):
                a, w = self.start_on_fifo(["--fetch-config=false", "--capture-mode=async"] + extra)
                try:
                    threads = threads_processors(a.proc.pid)
                finally:
                    w.close()
                self.assertEqual(a.wait(10), 0, a.stderr)
                self.assertGreater(len(threads), 1)
                self.assertEqual(threads, {tid: want for tid in threads})
                os.unlink(os.path.join(self.tmp, "capture.fifo"))

    def test_closed_fifo_ends_through_the_ordered_shutdown(self):
        self.stub()
        a, w = self.start_on_fifo(["--fetch-config=false"])
        w.close()
        self.assertEqual(a.wait(10), 0, a.stderr)
        self.assertTrue(a.stderr.splitlines()[-1].endswith("exiting main"), a.stderr)


class LogFileInARun(Case):
    """The log file of an agent that runs on a FIFO capture at DEBUG, some
    3.6 kB of log a session, with a size limit of 1 MB and two backups."""
    SESSIONS = 1000
    LIMIT = 1000000
    BACKUPS = 2

    def setUp(self):
        super().setUp()
        self.stub()
        self.udp = harness.UdpListener()
        self.log_dir = os.path.join(self.tmp, "log")
        self.log = os.path.join(self.log_dir, "qb-ruruz-query_42.log")
        capture = os.path.join(self.tmp, "sessions.pcap")
        many_sessions(capture, self.SESSIONS)
        with open(capture, "rb") as f:
            data = f.read()
        self.header, records, at = data[:len(PCAP_HEADER)], [], len(PCAP_HEADER)
        while at < len(data):
            end = at + 16 + struct.unpack_from("<I", data, at + 8)[0]
            records.append(data[at:end])
            at = end
        per = len(records) // self.SESSIONS
        self.sessions = [b"".join(records[i:i + per]) for i in range(0, len(records), per)]

    def start(self):
        fifo = os.path.join(self.tmp, "capture.fifo")
        os.mkfifo(fifo)
        a = self.agent(["--dump-file=" + fifo, "--binding=127.0.0.1:9042", "--api-token=t", "--fetch-config=false",
                        "--log-level=6", "--log-max-size=1", "--log-max-backups=%d" % self.BACKUPS],
                       udp=self.udp, log_type="file")
        a.start()
        self.addCleanup(lambda: a.proc.poll() is None and (a.proc.kill(), a.proc.wait()))
        self.fifo = open(fifo, "wb")
        self.fifo.write(self.header)
        self.fifo.flush()
        self.fed = 0
        return a

    def feed(self, sessions):
        """Writes the next `sessions` sessions and waits until their queries
        are counted."""
        self.fifo.write(b"".join(self.sessions[self.fed:self.fed + sessions]))
        self.fifo.flush()
        self.fed += sessions
        self.assertEqual(reach(self.udp, EVENTS, self.fed), self.fed)

    def finish(self, a):
        self.fifo.close()
        self.assertEqual(a.wait(30), 0, a.stderr[-3000:])
        with open(self.log) as f:
            self.assertIn("exiting main", f.read())

    def assertWithinTheLimit(self, others=()):
        """The log and its backups are each within the limit; `others` are
        names beside them that are not the agent's."""
        sizes = {n: os.path.getsize(os.path.join(self.log_dir, n)) for n in os.listdir(self.log_dir)
                 if n not in others}
        self.assertIn(os.path.basename(self.log), sizes)
        self.assertLessEqual(len(sizes), 1 + self.BACKUPS, sizes)
        self.assertLessEqual(max(sizes.values()), self.LIMIT, sizes)

    def held_deleted(self, a):
        """The sizes of the files that the agent holds open under a log name
        that has gone."""
        fds = "/proc/%d/fd" % a.proc.pid
        held = []
        for fd in os.listdir(fds):
            try:
                target = os.readlink(os.path.join(fds, fd))
            except FileNotFoundError:
                continue
            if target.endswith(" (deleted)") and os.path.basename(self.log) in target:
                held.append(os.stat(os.path.join(fds, fd)).st_size)
        return held

    def test_a_removed_log_directory_comes_back_within_the_limit(self):
        a = self.start()
        self.feed(100)
        gone = self.log_dir + ".gone"
        os.rename(self.log_dir, gone)
        shutil.rmtree(gone)
        self.feed(self.SESSIONS - 100)  # some 3 MB of log
        self.assertTrue(os.path.isdir(self.log_dir), "the log directory was not made again")
        self.assertWithinTheLimit()
        self.assertEqual(self.held_deleted(a), [], "the deleted log is held open")
        self.finish(a)

    @unittest.skipUnless(os.geteuid() == 0, "needs root to make another user's file")
    def test_a_refused_reopen_holds_the_file_the_log_stays_in_to_the_limit(self):
        """Another user's file put in the log's place, where others can
        write: the log stays in its file, which takes no lines past the
        limit; the lost ones are counted once the name is free again, and
        the standard error the agent started with tells of both."""
        os.makedirs(self.log_dir)
        os.chmod(self.log_dir, 0o1777)
        a = self.start()
        self.feed(100)
        moved = os.path.join(self.log_dir, "moved")
        os.link(self.log, moved)
        theirs = os.path.join(self.tmp, "theirs")
        with open(theirs, "w") as f:
            f.write("theirs\n")
        os.chown(theirs, 65534, 65534)
        os.rename(theirs, self.log)
        self.feed(self.SESSIONS - 200)
        self.assertLessEqual(os.path.getsize(moved), self.LIMIT)
        self.assertEqual(self.held_deleted(a), [os.path.getsize(moved)], "the file the log stays in")
        with open(self.log) as f:
            self.assertEqual(f.read(), "theirs\n")
        self.assertWithinTheLimit(others=("moved",))
        os.unlink(self.log)
        self.feed(100)
        self.assertLessEqual(os.path.getsize(moved), self.LIMIT)
        with open(self.log) as f:
            text = f.read()
        why = "open %s: is owned by uid 65534 in a directory others can write" % self.log
        full = why + "; the file the log stays in is full"
        self.assertRegex(text, r"\[WARN\] pid\[\d+\] [1-9]\d* log lines lost: %s\n" % re.escape(full))
        self.finish(a)
        self.assertEqual(a.stderr.count("] %s; the log stays in the file it was in\n" % why), 1, a.stderr[-3000:])
        self.assertEqual(a.stderr.count("] %s; log lines are being lost\n" % full), 1, a.stderr[-3000:])

    @unittest.skipUnless(os.geteuid() == 0, "needs root to make another user's file")
    def test_lines_lost_until_the_end_are_counted_at_the_end(self):
        """The name stays another user's file to the end: no line after the
        lost ones is ever taken, so the count, the closing line's included,
        goes to the standard error the agent started with when it ends."""
        os.makedirs(self.log_dir)
        os.chmod(self.log_dir, 0o1777)
        a = self.start()
        self.feed(100)
        theirs = os.path.join(self.tmp, "theirs")
        with open(theirs, "w") as f:
            f.write("theirs\n")
        os.chown(theirs, 65534, 65534)
        os.rename(theirs, self.log)
        self.feed(300)  # past the limit of the file the log stays in
        self.fifo.close()
        self.assertEqual(a.wait(30), 0, a.stderr[-3000:])
        full = "open %s: is owned by uid 65534 in a directory others can write; the file the log stays in is full" \
            % self.log
        self.assertEqual(a.stderr.count("] %s; log lines are being lost\n" % full), 1, a.stderr[-3000:])
        told = re.findall(r"(?m)^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[WARN\] pid\[\d+\] ([1-9]\d*) log lines lost: %s$"
                          % re.escape(full), a.stderr)
        self.assertEqual(len(told), 1, a.stderr[-3000:])
        self.assertTrue(a.stderr.endswith("log lines lost: %s\n" % full), a.stderr[-3000:])


def threads_processors(pid):
    """The processors each thread of a process may run on, by thread id, from
    the Cpus_allowed_list of its status."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                status = f.read()
        except FileNotFoundError:
            continue  # the thread has ended
        text = re.search(r"^Cpus_allowed_list:\s*(\S+)$", status, re.M).group(1)
        cpus = []
        for part in text.split(","):
            first, _, last = part.partition("-")
            cpus += range(int(first), int(last or first) + 1)
        out[int(tid)] = cpus
    return out


@unittest.skipUnless(os.geteuid() == 0 and os.environ.get("QB_BB_NETNS") == "1",
                     "live capture needs root in a network namespace of its own")
class LiveCapture(Case):
    def test_loopback_capture_reports_query_metrics(self):
        sys.path.insert(0, harness.FIXTURES)
        import cqlserver
        import scenarios
        scenario = next(s for s in scenarios.SCENARIOS if s.name == "basic-v4")
        self.stub()  # the agent reports to it
        udp = harness.UdpListener()
        server = cqlserver.Server(scenario.script(), 9042)
        a = self.agent(["--capture-device=lo", "--binding=127.0.0.1:9042", "--api-token=t"], udp=udp)
        a.start()
        try:
            self.assertTrue(a.wait_for("creating qb-ruruz-query sniffer agent for device 1 of 1: lo("), a.argv)
            self.assertTrue(a.wait_for("Capture devices (1) can be: [lo("))
            time.sleep(0.5)  # the capture handle is open once the device line is written
            scenario.client(9042, scenario.version, scenario.compression or False)
            deadline = time.monotonic() + 10
            def done():
                names = udp.names()
                return "host.totals.queries.tput" in names and any(
                    n.startswith("agents.all.libpcap.lo.") for n in names)
            while time.monotonic() < deadline and not done():
                time.sleep(0.1)
            names = udp.names()
            self.assertIn("host.totals.queries.tput", names)
            self.assertTrue(any(n.startswith("agents.all.libpcap.lo.") for n in names), sorted(names))
        finally:
            server.stop()
            a.signal(signal.SIGTERM)
            self.assertEqual(a.wait(15), 0)
        self.assertIn("exiting on terminated", a.stderr)

    def test_removed_device_ends_the_agent(self):
        self.stub()
        # A veth pair: this kernel offers no dummy devices.
        subprocess.run(["ip", "link", "add", "qbveth0", "type", "veth", "peer", "name", "qbveth1"], check=True)
        try:
            subprocess.run(["ip", "addr", "add", "192.0.2.1/24", "dev", "qbveth0"], check=True)
            subprocess.run(["ip", "link", "set", "qbveth1", "up"], check=True)
            subprocess.run(["ip", "link", "set", "qbveth0", "up"], check=True)
            a = self.agent(["--binding=0.0.0.0:9042", "--api-token=t", "--fetch-config=false"])
            a.start()
            self.assertTrue(a.wait_for("sniffer agent for device 2 of 2"), a.argv)
            time.sleep(0.5)
        finally:
            subprocess.run(["ip", "link", "del", "qbveth0"], check=False)
        start = time.monotonic()
        self.assertEqual(a.wait(20), 0, a.stderr)
        self.assertLess(time.monotonic() - start, 12)
        self.assertEqual(a.stderr.count("creating qb-ruruz-query sniffer agent for device"), 2)
        self.assertRegex(a.stderr, r"exiting main|Forcing exit from \S+ sniffer")

    def test_no_matching_device_ends_at_once_with_dry_run(self):
        self.stub()
        a = self.agent(["--capture-device=qbnone", "--binding=127.0.0.1:9042", "--api-token=t", "--dry-run"])
        self.assertEqual(a.run(20), 0, a.stderr)
        self.assertIn("exiting main", a.stderr)


if __name__ == "__main__":
    harness.suite_main(globals())
