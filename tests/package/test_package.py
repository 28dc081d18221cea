#!/usr/bin/python3
"""Checks of the Debian package built from an agent binary. Usage:
test_package.py <path of qb-ruruz-query> [unittest arguments].

Builds the package with scripts/package, then checks its file list, modes
and owners, its control fields against the libraries the binary links,
lintian's verdict, `systemd-analyze verify` on the unit with the packaged
binary, and the unit's offline security rating. A check whose tool is
missing is skipped, naming the tool."""
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
BINARY = None
UNIT = "lib/systemd/system/qb-ruruz-query.service"
# The highest exposure that systemd-analyze still calls "OK".
MAX_EXPOSURE = 2.5

# Every file of the package: mode, owner, group.
FILES = {
    "etc/": ("drwxr-xr-x", "root", "root"),
    "etc/quillbarrow/": ("drwxr-xr-x", "root", "root"),
    "etc/quillbarrow/qb-ruruz-query.conf": ("-rw-r-----", "root", "root"),
    "lib/": ("drwxr-xr-x", "root", "root"),
    "lib/systemd/": ("drwxr-xr-x", "root", "root"),
    "lib/systemd/system/": ("drwxr-xr-x", "root", "root"),
    UNIT: ("-rw-r--r--", "root", "root"),
    "usr/": ("drwxr-xr-x", "root", "root"),
    "usr/bin/": ("drwxr-xr-x", "root", "root"),
    "usr/bin/qb-ruruz-query": ("-rwxr-xr-x", "root", "root"),
    "usr/share/": ("drwxr-xr-x", "root", "root"),
    "usr/share/doc/": ("drwxr-xr-x", "root", "root"),
    "usr/share/doc/qb-ruruz-query/": ("drwxr-xr-x", "root", "root"),
    "usr/share/doc/qb-ruruz-query/changelog.Debian.gz": ("-rw-r--r--", "root", "root"),
    "usr/share/doc/qb-ruruz-query/copyright": ("-rw-r--r--", "root", "root"),
}


def need(*tools):
    missing = [t for t in tools if shutil.which(t) is None]
    if missing:
        raise unittest.SkipTest("needs " + ", ".join(missing))


def run(argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, **kw)


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        need("dpkg-deb", "dpkg-shlibdeps", "strip")
        cls.tmp = tempfile.mkdtemp(prefix="qb-pkg-")
        built = run(["/bin/sh", os.path.join(ROOT, "scripts", "package"), BINARY, cls.tmp])
        if built.returncode != 0:
            shutil.rmtree(cls.tmp)
            raise AssertionError("scripts/package failed:\n" + built.stderr)
        cls.deb = built.stdout.strip()
        cls.root = os.path.join(cls.tmp, "root")
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.root], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def field(self, name):
        return run(["dpkg-deb", "-f", self.deb, name]).stdout.strip()

    def test_name_and_version(self):
        version = run([BINARY, "--version"]).stdout.split()[-1]
        arch = run(["dpkg", "--print-architecture"]).stdout.strip()
        self.assertRegex(os.path.basename(self.deb), r"^qb-ruruz-query_%s-\d+_%s\.deb$" % (re.escape(version), arch))
        self.assertEqual((self.field("Package"), self.field("Version").rsplit("-", 1)[0], self.field("Architecture")),
                         ("qb-ruruz-query", version, arch))

    def test_files_modes_and_owners(self):
        listed = {}
        for line in run(["dpkg-deb", "-c", self.deb]).stdout.splitlines():
            mode, owner, _size, _date, _time, name = line.split(None, 5)
            listed[name[2:] if name.startswith("./") else name] = (mode,) + tuple(owner.split("/"))
        listed.pop("", None)
        self.assertEqual(listed, FILES)
        with open(os.path.join(self.root, "etc/quillbarrow/qb-ruruz-query.conf")) as f:
            self.assertEqual(f.read(), "{}\n")

    def test_binary_is_stripped(self):
        sections = run(["readelf", "-S", "-W", os.path.join(self.root, "usr/bin/qb-ruruz-query")]).stdout
        self.assertNotIn(".symtab", sections)
        self.assertNotIn(".debug_info", sections)

    def test_control(self):
        control = subprocess.run(["dpkg-deb", "-I", self.deb], capture_output=True, text=True, check=True).stdout
        for script in ("postinst", "prerm", "postrm", "conffiles"):
            self.assertRegex(control, r"\b%s\b" % script)
        ctrl = os.path.join(self.tmp, "ctrl")
        subprocess.run(["dpkg-deb", "-e", self.deb, ctrl], check=True)
        with open(os.path.join(ctrl, "conffiles")) as f:
            self.assertEqual(f.read().split(), ["/etc/quillbarrow/qb-ruruz-query.conf"])
        for key in ("Maintainer", "Description", "Installed-Size", "Section", "Priority"):
            self.assertTrue(self.field(key), key)

    def test_depends_are_the_linked_libraries(self):
        """Depends names adduser (for postinst), netbase (libpcap reads the
        capture filter's protocol in /etc/protocols) and the package of each
        library the binary needs, and nothing else; libcurl at 8 or later."""
        binary = os.path.join(self.root, "usr/bin/qb-ruruz-query")
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+)\]", run(["readelf", "-d", binary]).stdout)
        self.assertTrue(needed)
        resolved = dict(re.findall(r"^\s*(\S+) => (/\S+)", run(["ldd", binary]).stdout, re.M))
        owners = set()
        for lib in needed:
            self.assertIn(lib, resolved, "ldd does not resolve " + lib)
            owner = run(["dpkg", "-S", os.path.realpath(resolved[lib])])
            if owner.returncode != 0:  # /lib and /usr/lib are one directory on Debian 12
                owner = run(["dpkg", "-S", os.path.realpath(resolved[lib]).replace("/usr/lib/", "/lib/", 1)])
            self.assertEqual(owner.returncode, 0, owner.stderr)
            owners.add(owner.stdout.split(":")[0])
        depends = {d.strip().split()[0] for d in self.field("Depends").split(",")}
        self.assertEqual(depends, owners | {"adduser", "netbase"})
        # The agent refuses an older libcurl at start-up.
        self.assertIn("libcurl4 (>= 8.0.0)", self.field("Depends"))

    def test_lintian_reports_no_error(self):
        need("lintian")
        r = run(["lintian", "--fail-on", "error", self.deb])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_unit_verifies_with_the_packaged_binary(self):
        need("systemd-analyze")
        # The unit names /usr/bin: verify a copy of it that names the
        # packaged binary where it was unpacked.
        unit = os.path.join(self.tmp, "qb-ruruz-query.service")
        with open(os.path.join(self.root, UNIT)) as f:
            text = f.read()
        self.assertIn("ExecStart=/usr/bin/qb-ruruz-query ", text)
        with open(unit, "w") as f:
            f.write(text.replace("ExecStart=/usr/bin/", "ExecStart=" + self.root + "/usr/bin/"))
        r = run(["systemd-analyze", "verify", "--man=no", unit])
        self.assertEqual((r.returncode, r.stderr), (0, ""))

    def test_security_rating(self):
        need("systemd-analyze")
        r = run(["systemd-analyze", "security", "--offline=true", "--no-pager",
                 os.path.join(self.root, UNIT)])
        self.assertEqual(r.returncode, 0, r.stderr)
        m = re.search(r"Overall exposure level for qb-ruruz-query\.service: (\d+\.\d+) (\S+)", r.stdout)
        self.assertIsNotNone(m, r.stdout[-2000:])
        self.assertLessEqual(float(m.group(1)), MAX_EXPOSURE, m.group(0))


class Version(unittest.TestCase):
    def test_a_version_without_a_changelog_entry_is_refused(self):
        tmp = tempfile.mkdtemp(prefix="qb-pkg-")
        self.addCleanup(shutil.rmtree, tmp)
        agent = os.path.join(tmp, "qb-ruruz-query")
        with open(agent, "w") as f:
            f.write("#!/bin/sh\necho 'qb-ruruz-query version 99.0.0'\n")
        os.chmod(agent, 0o755)
        r = run(["/bin/sh", os.path.join(ROOT, "scripts", "package"), agent, tmp])
        self.assertEqual(r.returncode, 1)
        self.assertIn("the agent is version 99.0.0, packaging/deb/changelog's top entry", r.stderr)
        self.assertEqual(glob.glob(os.path.join(tmp, "*.deb")), [])


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main()
