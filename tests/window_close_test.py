#!/usr/bin/env python3
"""The window program closing in the middle of things, as a subprocess: status, time, work files.
Also the fatal error without a display.  window_close_test.py CLOSE_DRIVER KESTRANE"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "site"))
from site_process import SiteProcess  # noqa: E402
DRIVER = KESTRANE = None
STOP_WAIT = 1.0
MARGIN = 1.0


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
        # A run directory of its own: the program keeps its work files next to itself.
        run_dir = tempfile.mkdtemp(dir=self.tmp.name)
        driver = shutil.copy(DRIVER, run_dir)
        env = dict(os.environ, KESTRANE_SITE_URL=self.url, QT_QPA_PLATFORM="offscreen")
        p = subprocess.Popen([driver, plate, when], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        line = p.stdout.readline()
        closing = time.monotonic()
        self.assertEqual(line.strip(), b"closing")
        p.wait(timeout=30)
        took = time.monotonic() - closing
        left = [n for n in os.listdir(run_dir) if n.endswith(".txt")]
        return p.returncode, took, left

    def test_close_while_downloading(self):
        status, took, left = self.run_driver("EHANG", "download")
        self.assertEqual(status, 0)
        self.assertLess(took, STOP_WAIT + MARGIN)
        self.assertEqual(left, [])

    def test_close_while_no_record_box_shows(self):
        status, took, left = self.run_driver("C0000", "box")
        self.assertEqual(status, 0)
        self.assertLess(took, STOP_WAIT + MARGIN)
        self.assertEqual(left, [])

    def test_no_display_is_fatal(self):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
        r = subprocess.run([KESTRANE], capture_output=True, env=env, timeout=30)
        self.assertEqual(r.returncode, 255)  # -1
        self.assertEqual(r.stderr.decode(), "运行时出错!\r\n\r\n错误信息：载入启动窗口失败\r\n")


if __name__ == "__main__":
    DRIVER, KESTRANE = sys.argv.pop(1), sys.argv.pop(1)
    unittest.main(verbosity=1)
