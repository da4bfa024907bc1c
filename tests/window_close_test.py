#!/usr/bin/env python3
"""The window program closing in the middle of things, as a subprocess: status, time, work files.
Also its fatal errors: no window system to show on, a failed allocation.
window_close_test.py CLOSE_DRIVER FATAL_DRIVER KESTRANE"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "site"))
from site_process import SiteProcess  # noqa: E402
DRIVER = FATAL_DRIVER = KESTRANE = None
STOP_WAIT = 1.0
MARGIN = 1.0
# Lines that are not the program's: the offscreen platform's when a shown window's size limits change,
# and a sanitizer's when an allocation cannot be had.
OTHERS = re.compile(r"^(This plugin does not support propagateSizeHints\(\)|==\d+==WARNING: \w+Sanitizer failed to "
                    r"allocate 0x[0-9a-f]+ bytes)\n", re.M)


def unserved_display():
    """An X display number that no server serves here."""
    n = 999
    while os.path.exists("/tmp/.X11-unix/X%d" % n) or os.path.exists("/tmp/.X%d-lock" % n):
        n += 1
    return ":%d" % n


class CloseTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.site = SiteProcess()
        cls.url = cls.site.url

    @classmethod
    def tearDownClass(cls):
        cls.site.stop()
        cls.tmp.cleanup()

    def run_driver(self, plate, when):
        # A writable run directory and a cache folder of its own: the work files go to the cache's
        # kestrane folder, never next to the program.
        run_dir = tempfile.mkdtemp(dir=self.tmp.name)
        cache = tempfile.mkdtemp(dir=self.tmp.name)
        work_dir = os.path.join(cache, "kestrane")
        driver = shutil.copy(DRIVER, run_dir)
        env = dict(os.environ, KESTRANE_SITE_URL=self.url, QT_QPA_PLATFORM="offscreen", XDG_CACHE_HOME=cache)
        p = subprocess.Popen([driver, plate, when], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        said = []  # what the driver saw before it closed
        for line in p.stdout:
            if line.strip() == b"closing":
                break
            said.append(line.decode().strip())
        else:
            self.fail("the driver ended without closing: %r" % said)
        closing = time.monotonic()
        rest, _ = p.communicate(timeout=30)
        took = time.monotonic() - closing
        self.assertEqual(rest, b"")
        self.assertEqual(sorted(os.listdir(run_dir)), [os.path.basename(driver)])
        left = [n for n in os.listdir(work_dir) if n.endswith(".txt")]
        return p.returncode, took, left, said

    def test_close_in_the_middle(self):
        cases = {
            # headers that never come: no work file yet
            "while downloading": ("EHANG", "download"),
            # the headers and 100 bytes of the body are in, the rest is held back: the work file exists
            "in the middle of the body": ("ESLOW", "body"),
            # a handler still uses the window and the state: the process ends at once, neither is freed
            "while a handler outlasts the bound": ("A1234", "stuck"),
            "while the no-record box shows": ("C0000", "box"),
        }
        for name, (plate, when) in cases.items():
            with self.subTest(name):
                status, took, left, said = self.run_driver(plate, when)
                if when == "body":
                    self.assertRegex(" ".join(said), r"^work file there, [1-9]\d* body bytes in$")
                else:
                    self.assertEqual(said, [])
                self.assertEqual(status, 0)
                self.assertLess(took, STOP_WAIT + MARGIN)
                self.assertEqual(left, [])

    def test_no_window_system_is_fatal(self):
        base = {k: v for k, v in os.environ.items()
                if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE")}
        nobody = unserved_display()
        cases = {
            "no display": {},
            "an X display nobody serves": {"DISPLAY": nobody},
            "a Wayland display nobody serves": {"WAYLAND_DISPLAY": "bogus"},
            "a Wayland session nobody serves": {"XDG_SESSION_TYPE": "wayland", "WAYLAND_DISPLAY": "bogus"},
            "both, nobody serving": {"DISPLAY": nobody, "WAYLAND_DISPLAY": "bogus"},
            "an unknown platform": {"QT_QPA_PLATFORM": "nosuchplatform"},
            "xcb without a display": {"QT_QPA_PLATFORM": "xcb"},
            "xcb at a display nobody serves": {"QT_QPA_PLATFORM": "xcb", "DISPLAY": nobody},
        }
        for name, extra in cases.items():
            with self.subTest(name):
                r = subprocess.run([KESTRANE], capture_output=True, env=dict(base, **extra), timeout=30)
                self.assertEqual(r.returncode, 255)  # -1
                self.assertEqual(r.stderr.decode(), "运行时出错!\r\n\r\n错误信息：载入启动窗口失败\r\n")

    def test_version_needs_no_window(self):
        base = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
        r = subprocess.run([KESTRANE, "--version"], capture_output=True, env=base, timeout=30)
        self.assertEqual((r.returncode, r.stdout.decode()), (0, "Kestrane 1.0.0.0\n"))

    def test_failed_allocation_shows_the_box_and_ends(self):
        size = (1 << 62) + 12345
        text = "运行时出错!\r\n\r\n错误信息：分配 %d 字节内存失败!\r\n" % size
        env = dict(os.environ, KESTRANE_SITE_URL=self.url, QT_QPA_PLATFORM="offscreen")
        # Under the sanitizers too, an allocation that cannot be had gives nothing back.
        for name in ("ASAN_OPTIONS", "TSAN_OPTIONS"):
            env[name] = ":".join(filter(None, [env.get(name), "allocator_may_return_null=1"]))
        for where in ("thread", "ui", "close"):
            with self.subTest(where):
                run_dir = tempfile.mkdtemp(dir=self.tmp.name)
                driver = shutil.copy(FATAL_DRIVER, run_dir)
                r = subprocess.run([driver, where, str(size)], capture_output=True, env=env, timeout=30)
                shown = text.replace("\r", "\\r").replace("\n", "\\n")
                self.assertEqual(r.stdout.decode(), "box: 错误|%s|确定\n" % shown)
                self.assertEqual(r.returncode, 255)  # -1
                self.assertEqual(OTHERS.sub("", r.stderr.decode()), text)


if __name__ == "__main__":
    DRIVER, FATAL_DRIVER, KESTRANE = sys.argv.pop(1), sys.argv.pop(1), sys.argv.pop(1)
    unittest.main(verbosity=1)
