#!/usr/bin/env python3
"""The window program on a real X server (Xvfb) under a real window manager (openbox), measured from
outside: the outer window, frame included, and the icon the window manager gets.
window_x11_test.py KESTRANE  (exits 77, skipped, when Xvfb, openbox, xprop or xwininfo is missing)"""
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
KESTRANE = None
TOOLS = ("Xvfb", "openbox", "xprop", "xwininfo")
DESKTOP_ENTRY = os.path.join(HERE, "..", "resources", "io.github.kestrane.Kestrane.desktop")
SCREEN = (1280, 1024)


def wait_for(what, seconds=10.0):
    """Polls what() until it gives something true; returns that, or None after the time is up."""
    end = time.monotonic() + seconds
    while True:
        got = what()
        if got or time.monotonic() > end:
            return got
        time.sleep(0.05)


class X11Test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.site = SiteProcess()
        # Xvfb picks a free display itself and writes its number to the pipe.
        read_end, write_end = os.pipe()
        cls.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-screen", "0",
                                     "%dx%dx24" % SCREEN], pass_fds=[write_end], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            number = f.readline().strip()
        assert number, "Xvfb did not start"
        cls.env = dict(os.environ, DISPLAY=":" + number, KESTRANE_SITE_URL=cls.site.url)
        for name in ("QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE"):
            cls.env.pop(name, None)
        cls.wm = subprocess.Popen(["openbox", "--sm-disable"], env=cls.env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        assert wait_for(lambda: "window id #" in cls.xprop("-root", "_NET_SUPPORTING_WM_CHECK")), \
            "openbox did not start"

    @classmethod
    def tearDownClass(cls):
        for p in (cls.wm, cls.xvfb):
            p.terminate()
            p.wait()
        cls.site.stop()
        cls.tmp.cleanup()

    @classmethod
    def xprop(cls, *args):
        return subprocess.run(["xprop", *args], capture_output=True, text=True, env=cls.env).stdout

    def managed_window(self, pid):
        """The window of process pid that the window manager manages, once it does."""
        clients = re.findall(r"0x[0-9a-f]+", self.xprop("-root", "_NET_CLIENT_LIST"))
        for w in clients:
            if self.xprop("-id", w, "_NET_WM_PID").strip().endswith("= %d" % pid):
                return w
        return None

    def outer(self, window):
        """(x, y, width, height) of the window with the frame around it, or None before it has one."""
        extents = re.findall(r"\d+", self.xprop("-id", window, "_NET_FRAME_EXTENTS").partition("=")[2])
        if len(extents) != 4:
            return None
        left, right, top, bottom = map(int, extents)
        info = subprocess.run(["xwininfo", "-id", window], capture_output=True, text=True, env=self.env).stdout
        field = lambda name: int(re.search(name + r":\s+(-?\d+)", info).group(1))  # noqa: E731
        return (field("Absolute upper-left X") - left, field("Absolute upper-left Y") - top,
                field("Width") + left + right, field("Height") + top + bottom)

    def test_outer_window_and_icon_under_a_window_manager(self):
        run_dir = tempfile.mkdtemp(dir=self.tmp.name)
        # A cache folder of its own, where the work files go.
        env = dict(self.env, XDG_CACHE_HOME=tempfile.mkdtemp(dir=self.tmp.name))
        program = subprocess.Popen([shutil.copy(KESTRANE, run_dir)], env=env, stdout=subprocess.DEVNULL)
        try:
            window = wait_for(lambda: self.managed_window(program.pid))
            self.assertIsNotNone(window, "no managed window")
            want = ((SCREEN[0] - 860) // 2, (SCREEN[1] - 468) // 2, 860, 468)
            # The frame comes after the window shows: wait for the window to have made room for it.
            wait_for(lambda: self.outer(window) == want, 5)
            self.assertEqual(self.outer(window), want)
            icons = re.findall(r"Icon \((\d+) x \d+\)", self.xprop("-id", window, "_NET_WM_ICON"))
            self.assertEqual(sorted(map(int, icons)), [16, 24, 32, 48, 64])
            # The desktop matches the window to its installed entry by the X class.
            with open(DESKTOP_ENTRY, encoding="utf-8") as f:
                wm_class = re.search(r"(?m)^StartupWMClass=(.*)$", f.read()).group(1)
            self.assertEqual(re.findall(r'"([^"]*)"', self.xprop("-id", window, "WM_CLASS")), ["kestrane", wm_class])
        finally:
            program.terminate()
            program.wait()


if __name__ == "__main__":
    KESTRANE = sys.argv.pop(1)
    missing = [t for t in TOOLS if shutil.which(t) is None]
    if missing:
        print("skipped: %s not installed (scripts/deps installs them)" % ", ".join(missing))
        sys.exit(77)
    unittest.main(verbosity=1)
