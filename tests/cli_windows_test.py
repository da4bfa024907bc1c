#!/usr/bin/env python3
"""kestrane-query.exe under Wine, against the fixture site and a real tinyproxy on this side.

    cli_windows_test.py WINDOWS-EXE LINUX-EXE

WINEPREFIX names a prefix of the tests' own (its registry is changed); the Linux build of the same
sources gives the expected output: both systems must print the same bytes (but for CR LF line ends).
"""
import getpass
import json
import os
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "site"))
from site_process import SiteProcess  # noqa: E402

WINE = "/usr/lib/wine/wine64"
WINDOWS_EXE = LINUX_EXE = None
URLS = urllib.request.build_opener(urllib.request.ProxyHandler({}))
SETTINGS = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings"


DATA_HOME = tempfile.TemporaryDirectory()  # the Linux build's history, away from the user's


def environment():
    env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8", WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=", XDG_DATA_HOME=DATA_HOME.name)
    for name in ("http_proxy", "HTTP_PROXY", "KESTRANE_SITE_URL"):
        env.pop(name, None)
    return env


def wine(*args, **kwargs):
    return subprocess.run([WINE, *args], capture_output=True, env=environment(), timeout=120, **kwargs)


def windows(*args):
    r = wine(WINDOWS_EXE, *args)
    return r.returncode, r.stdout.replace(b"\r\n", b"\n"), r.stderr.replace(b"\r\n", b"\n")


def linux(*args):
    r = subprocess.run([LINUX_EXE, *args], capture_output=True, env=environment(), timeout=60)
    return r.returncode, r.stdout, r.stderr


class TinyProxy:
    """tinyproxy on a free loopback port, logging each request it passes on."""

    def __init__(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.log = os.path.join(self._tmp.name, "tinyproxy.log")
        import socket
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        self.port = s.getsockname()[1]
        s.close()
        conf = os.path.join(self._tmp.name, "tinyproxy.conf")
        with open(conf, "w") as f:
            f.write("Port %d\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\nDisableViaHeader Yes\n"
                    "LogLevel Connect\nLogFile \"%s\"\n" % (self.port, self.log))
        self._proc = subprocess.Popen(["tinyproxy", "-d", "-c", conf], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)

    def requests(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log, encoding="utf-8", errors="replace") as f:
            return [line for line in f if "Request (file descriptor" in line or "GET " in line]

    def stop(self):
        self._proc.terminate()
        self._proc.wait()
        self._tmp.cleanup()


class WindowsCliTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = SiteProcess()
        cls.url = cls.site.url
        cls.proxy = TinyProxy()
        # The program's temporary folders: the prefix's TEMP (Wine sets it from the prefix, not from here).
        cls.temp = os.path.join(os.environ["WINEPREFIX"], "drive_c", "users", getpass.getuser(), "Temp")

    @classmethod
    def tearDownClass(cls):
        cls.set_proxy(None)
        cls.proxy.stop()
        cls.site.stop()

    @staticmethod
    def set_proxy(server):
        """The user's proxy setting, as the Internet options dialog stores it; None: off and gone."""
        if server is None:
            wine("reg", "add", SETTINGS, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "0", "/f")
            wine("reg", "delete", SETTINGS, "/v", "ProxyServer", "/f")
            return
        for args in (("/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "1"), ("/v", "ProxyServer", "/t", "REG_SZ",
                                                                            "/d", server)):
            r = wine("reg", "add", SETTINGS, *args, "/f")
            assert r.returncode == 0, r.stderr

    def setUp(self):
        URLS.open(self.url + "/__reset").read()

    def site_requests(self):
        return [q["line"] for q in json.loads(URLS.open(self.url + "/__requests").read())]

    def leftovers(self):
        return [n for n in os.listdir(self.temp) if n.startswith("kestrane-")] if os.path.isdir(self.temp) else []

    def test_same_output_as_on_linux(self):
        before = self.leftovers()
        for args in (("--site", self.url, "A1234"), ("--json", "--site", self.url, "a1234"),
                     ("--site", self.url, "C0000"), ("--site", self.url, "E0500"), ("--data-time", "--site", self.url),
                     ("--version",), ("--site", self.url, "A12"), ("--no-such-option",)):
            with self.subTest(args=args):
                URLS.open(self.url + "/__reset").read()
                got = windows(*args)
                on_windows = self.site_requests()
                URLS.open(self.url + "/__reset").read()
                self.assertEqual(got, linux(*args))
                self.assertEqual(on_windows, self.site_requests())
        self.assertEqual(self.leftovers(), before)
        self.assertEqual(windows("--version")[1], b"kestrane-query 1.0.0.0\n")

    def test_history_in_local_app_data(self):
        # The same changes as on Linux, from a history in the user's LOCALAPPDATA that SQLite here reads.
        local = os.path.join(os.environ["WINEPREFIX"], "drive_c", "users", getpass.getuser(), "AppData", "Local")
        stored = os.path.join(local, "Kestrane", "history.sqlite3")
        if os.path.exists(stored):
            os.remove(stored)
        linux_history = os.path.join(DATA_HOME.name, "watch-test.sqlite3")
        for run in range(2):  # WATCH loses a record and gains one between two requests
            URLS.open(self.url + "/__reset").read()
            for _ in range(run + 1):
                got = windows("--changes", "--site", self.url, "WATCH")
            URLS.open(self.url + "/__reset").read()
            for _ in range(run + 1):
                want = linux("--changes", "--history", linux_history, "--site", self.url, "WATCH")
            self.assertEqual(got, want)
            self.assertEqual(got[0], 3)
        db = sqlite3.connect(stored)
        try:
            self.assertEqual(db.execute("PRAGMA integrity_check").fetchone()[0], "ok")
            self.assertEqual(db.execute("SELECT count(*) FROM queries WHERE plate = '川EWATCH'").fetchone()[0], 3)
            self.assertEqual(db.execute("SELECT count(*) FROM records WHERE cleared_at IS NOT NULL").fetchone()[0], 1)
        finally:
            db.close()

    def test_chinese_plate_from_the_wide_command_line(self):
        # The locale here gives Wine an ANSI code page without Chinese (1252): a narrow argv would hold
        # "?" where the wide command line holds the character.
        got = windows("--site", self.url, "学123")
        self.assertEqual(got[0], 0, got[2].decode())
        self.assertEqual(self.site_requests(), [
            "GET /R_WeiFa.aspx?cbh=%e5%b7%9dE%e5%ad%a6123%20&type=%e5%b0%8f%e5%9e%8b%e6%b1%bd%e8%bd%a6 HTTP/1.1"])
        self.assertEqual(got, linux("--site", self.url, "学123"))
        self.assertEqual(windows("--site", self.url, "学1234")[0], 2)  # six bytes in GBK: too long

    def test_proxy_from_the_registry(self):
        # Through the proxy the registry names: the proxy sees the absolute form, the site a request.
        self.set_proxy("127.0.0.1:%d" % self.proxy.port)
        try:
            before = len(self.proxy.requests())
            status, out, err = windows("--site", self.url, "B5678")
            self.assertEqual(status, 0, err.decode())
            self.assertTrue(out.decode().endswith("川EB5678 共有:2条违章记录，合计扣:5分 大约罚款:200元\n"))
            passed = self.proxy.requests()[before:]
            self.assertTrue(any("GET %s/R_WeiFa.aspx?cbh=" % self.url in line for line in passed), passed)
            self.assertEqual(len(self.site_requests()), 1)
        finally:
            self.set_proxy(None)
        # Switched off: direct, the proxy sees nothing.
        URLS.open(self.url + "/__reset").read()
        before = len(self.proxy.requests())
        self.assertEqual(windows("--site", self.url, "B5678")[0], 0)
        self.assertEqual(self.proxy.requests()[before:], [])
        self.assertTrue(self.site_requests()[0].startswith("GET /R_WeiFa.aspx?cbh="))

    def test_ctrl_c_during_a_download(self):
        # Wine turns SIGINT into the console's Ctrl+C.
        before = self.leftovers()
        p = subprocess.Popen([WINE, WINDOWS_EXE, "--site", self.url, "EHANG"], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=environment())
        deadline = time.monotonic() + 60
        while not self.site_requests():
            self.assertLess(time.monotonic(), deadline, "the request never came")
            time.sleep(0.05)
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=20)
        # Windows' status for a program that Ctrl+C ended (STATUS_CONTROL_C_EXIT), of which this side sees
        # the lowest byte (cli_windows_console_test.py reads it whole).
        self.assertEqual(p.returncode, 0xC000013A & 0xFF, err.decode())
        self.assertEqual(err.replace(b"\r\n", b"\n").decode(), "kestrane-query: 已中断\n")
        self.assertEqual(self.leftovers(), before)


if __name__ == "__main__":
    WINDOWS_EXE, LINUX_EXE = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
