#!/usr/bin/env python3
"""What `cmake --install` puts in place, staged into a temporary DESTDIR: both programs, the desktop entry
and the AppStream metainfo (checked by their validators), the icons in the hicolor theme, the manual
pages (rendered without a warning, and naming the options the programs take) and the package's docs.
install_test.py BUILD_DIR APP_ID VERSION"""
import gzip
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

BUILD = APP_ID = VERSION = None
SIZES = (16, 24, 32, 48, 64)


class InstallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        env = dict(os.environ, DESTDIR=cls.tmp.name)
        r = subprocess.run(["cmake", "--install", BUILD, "--prefix", "/usr"], capture_output=True, text=True,
                           env=env)
        assert r.returncode == 0, r.stdout + r.stderr
        cls.usr = os.path.join(cls.tmp.name, "usr")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def path(self, *parts):
        return os.path.join(self.usr, *parts)

    def test_programs(self):
        for name, says in (("kestrane", "Kestrane"), ("kestrane-query", "kestrane-query")):
            with self.subTest(name):
                program = self.path("bin", name)
                self.assertTrue(os.access(program, os.X_OK), program)
                env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
                r = subprocess.run([program, "--version"], capture_output=True, text=True, env=env, timeout=30)
                self.assertEqual((r.returncode, r.stdout), (0, "%s %s\n" % (says, VERSION)))

    def test_desktop_entry(self):
        entry = self.path("share", "applications", APP_ID + ".desktop")
        r = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))
        with open(entry, encoding="utf-8") as f:
            keys = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
        for key in ("Name[zh_CN]", "Comment[zh_CN]", "Keywords", "Keywords[zh_CN]"):
            self.assertIn(key, keys)
        self.assertEqual(keys["Icon"], APP_ID)
        self.assertTrue(os.access(self.path("bin", keys["Exec"].split()[0]), os.X_OK))

    def test_metainfo(self):
        metainfo = self.path("share", "metainfo", APP_ID + ".metainfo.xml")
        r = subprocess.run(["appstreamcli", "validate", "--no-net", "--no-color", metainfo], capture_output=True,
                           text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertNotRegex(r.stdout, r"(?m)^[EW]: ")  # neither errors nor warnings
        root = ET.parse(metainfo).getroot()
        self.assertEqual(root.findtext("id"), APP_ID)
        self.assertEqual(root.findtext("launchable"), APP_ID + ".desktop")
        self.assertEqual(root.findtext("project_license"), "MIT")
        self.assertIn(root.findtext("metadata_license"), ("FSFAP", "CC0-1.0"))
        self.assertRegex(root.find("content_rating").get("type"), r"^oars-")
        self.assertRegex(root.findtext("screenshots/screenshot/image"), r"^https://.*/docs/window\.png$")
        self.assertEqual(root.find("releases/release").get("version"), VERSION)
        lang = "{http://www.w3.org/XML/1998/namespace}lang"
        for tag in ("summary", "description/p"):
            self.assertEqual({e.get(lang) for e in root.findall(tag)}, {None, "zh-CN"}, tag)

    def test_icons(self):
        for size in SIZES:
            with self.subTest(size):
                with open(self.path("share", "icons", "hicolor", "%dx%d" % (size, size), "apps", APP_ID + ".png"),
                          "rb") as f:
                    head = f.read(24)
                self.assertEqual(head[:8], b"\x89PNG\r\n\x1a\n")
                self.assertEqual(struct.unpack(">II", head[16:24]), (size, size))
        svg = ET.parse(self.path("share", "icons", "hicolor", "scalable", "apps", APP_ID + ".svg")).getroot()
        self.assertEqual(svg.tag, "{http://www.w3.org/2000/svg}svg")

    def test_manual_pages(self):
        for name in ("kestrane", "kestrane-query"):
            with self.subTest(name):
                page = self.path("share", "man", "man1", name + ".1.gz")
                env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80")
                r = subprocess.run(["man", "--warnings", "-l", page], capture_output=True, text=True, env=env)
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                self.assertRegex(r.stdout, r"\n {7}%s +- look up" % name)
                with gzip.open(page, "rt", encoding="utf-8") as f:
                    source = f.read()
                r = subprocess.run(["groff", "-man", "-Tutf8", "-z", "-ww"], input=source, capture_output=True,
                                   text=True, env=env)
                self.assertEqual((r.returncode, r.stderr), (0, ""))

    def test_query_page_names_the_options_of_help(self):
        # Every option --help lists is in the manual page, and the page names no other.
        r = subprocess.run([self.path("bin", "kestrane-query"), "--help"], capture_output=True, text=True)
        pairs = re.findall(r"^  (-\w), (--[\w-]+)", r.stdout, re.M)
        self.assertGreater(len(pairs), 0)
        env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="200")
        page = subprocess.run(["man", "-l", self.path("share", "man", "man1", "kestrane-query.1.gz")],
                              capture_output=True, text=True, env=env).stdout
        options = page.partition("\nOPTIONS\n")[2].partition("\nEXIT STATUS\n")[0]
        self.assertEqual(re.findall(r"^ {7}(-\w), (--[\w-]+)", options, re.M), pairs)
        self.assertEqual(set(re.findall(r"(?<![\w-])--[a-z][\w-]*", page)), {long for _, long in pairs})

    def test_watch_timer(self):
        units = self.path("lib", "systemd", "user")
        service, timer = (os.path.join(units, "kestrane-watch." + kind) for kind in ("service", "timer"))
        with open(service, encoding="utf-8") as f:
            unit = f.read()
        exec_start = re.search(r"(?m)^ExecStart=(\S+) (.*)$", unit)
        self.assertEqual(exec_start.groups(), ("/usr/bin/kestrane-query", "--watch"))
        # Bounded, started once the system is up, and a failed day tried again a few times (not for bad usage).
        for line in ("Type=oneshot", "ExecStartPre=-systemctl --system is-system-running --wait --quiet",
                     "Restart=on-failure", "RestartPreventExitStatus=2", "SuccessExitStatus=3"):
            self.assertIn(line + "\n", unit)
        for setting in ("TimeoutStartSec", "RestartSec", "StartLimitIntervalSec"):
            self.assertRegex(unit, r"(?m)^%s=\d+(min|h)$" % setting)
        self.assertRegex(unit, r"(?m)^StartLimitBurst=\d+$")
        self.assertTrue(os.access(self.path("bin", "kestrane-query"), os.X_OK))
        with open(timer, encoding="utf-8") as f:
            text = f.read()
        for line in ("OnCalendar=daily", "Persistent=true", "WantedBy=timers.target"):
            self.assertIn(line + "\n", text)
        self.assertRegex(text, r"(?m)^RandomizedDelaySec=\d+h$")
        if shutil.which("systemd-analyze"):
            # The service names the installed path: checked with a copy that runs the staged program.
            with tempfile.TemporaryDirectory() as tmp:
                for path in (service, timer):
                    with open(path, encoding="utf-8") as f:
                        text = f.read().replace("/usr/bin/", self.path("bin") + "/")
                    with open(os.path.join(tmp, os.path.basename(path)), "w", encoding="utf-8") as f:
                        f.write(text)
                # As the user's service manager reads them (it needs a runtime folder of its own), and as the
                # system's would.
                runtime = os.path.join(tmp, "runtime")
                os.mkdir(runtime, 0o700)
                for scope in ("--user", "--system"):
                    r = subprocess.run(["systemd-analyze", scope, "verify", "--man=no",
                                        os.path.join(tmp, "kestrane-watch.service"),
                                        os.path.join(tmp, "kestrane-watch.timer")],
                                       capture_output=True, text=True, env=dict(os.environ, XDG_RUNTIME_DIR=runtime))
                    self.assertEqual((r.returncode, r.stderr), (0, ""), scope)

    def test_package_docs(self):
        doc = self.path("share", "doc", "kestrane")
        with open(os.path.join(doc, "copyright"), encoding="utf-8") as f:
            self.assertRegex(f.read(), r"(?m)^License: MIT$")
        with gzip.open(os.path.join(doc, "changelog.gz"), "rt", encoding="utf-8") as f:
            self.assertRegex(f.readline(), r"^kestrane \(%s\) " % re.escape(VERSION))


if __name__ == "__main__":
    BUILD, APP_ID, VERSION = sys.argv.pop(1), sys.argv.pop(1), sys.argv.pop(1)
    unittest.main(verbosity=1)
