#!/usr/bin/env python3
"""kestrane.exe under Wine on a private X server (Xvfb) with a window manager (openbox), driven from
outside as a user would (xdotool: clicks, typing, keys; a close request as the window manager sends
it), against the fixture site. The window writes its controls' state to a file (KESTRANE_WINDOW_STATE_FILE)
whenever it changes; the tests read that, the site's request log, the exit status and the run folder.

win_window_test.py KESTRANE_EXE  (WINEPREFIX from the environment; exits 77, skipped, when a tool is missing)
With KESTRANE_SCREENSHOT=OUT.png the demo query leaves a picture of the window there, and the one at 144 DPI
(150 %) beside it as OUT-150.png."""
import ctypes
import ctypes.util
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request
from xml.etree import ElementTree

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "site"))
sys.path.insert(0, HERE)
from site_process import SiteProcess  # noqa: E402
import win_xwd_png  # noqa: E402

KESTRANE = None
WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver64"
TOOLS = ("Xvfb", "openbox", "xdotool", "xwd")
MARLETT = "/usr/share/wine/fonts/marlett.ttf"
SCREEN = (1920, 1200)  # room for the window at 192 DPI
CAPTION = "KestraneV1.0            软件主页：http://kestrane.example"
# The Wine prefix's settings: the faces the window asks for, mapped to the free Kai and Ming faces;
# Chinese in the frame's caption and the message boxes through a link of the system's face; the
# window's frame drawn by the window itself, so that the X window is the whole window; as the browser
# that the shell's "open" starts for a web address, a script that writes the address down.
REGISTRY = r'''Windows Registry Editor Version 5.00

[HKEY_CURRENT_USER\Software\Wine\Fonts\Replacements]
"楷体_GB2312"="AR PL UKai CN"
"宋体"="AR PL UMing CN"

[HKEY_CURRENT_USER\Software\Wine\X11 Driver]
"Decorated"="N"

[HKEY_CURRENT_USER\Software\Wine\WineBrowser]
"Browsers"="BROWSER"

[HKEY_LOCAL_MACHINE\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink]
"Tahoma"=hex(7):LINK
'''
A1234_ROWS = [
    "驾驶人未按规定使用安全带|2010-10-19 08:30|人民南路二段|1240|市交警支队一大队|2|200",
    "机动车违反禁止标线指示的|2010-10-20 17:05|汉安大道东段|1303|市交警支队二大队|3|150",
    "饮酒后驾驶营运机动车|2010-11-02 10:12|城西高速入口|1711|高速公路交警|12|未知",
    "无原因，请查看违章代码！|2010-11-05 21:40|沱江路|9999|市交警支队一大队|9|未知",
]
A1234_SUMMARY = "川EA1234 共有:4条违章记录，合计扣:26分 大约罚款:200元"
B5678_SUMMARY = "川EB5678 共有:2条违章记录，合计扣:5分 大约罚款:200元"
# The window's layout at 96 DPI: the client area; each control's place (left, top, width, height) and font
# (face, character height in pixels, weight); the list's columns (title, width). At another DPI each
# number is scaled by DPI / 96, rounded to the nearest pixel, halves up.
CLIENT = (854, 443)
LAYOUT = {
    "PlateLabel": ((19, 5, 379, 40), ("楷体_GB2312", 29, 700)),
    "PlateEdit": ((393, 8, 88, 33), ("楷体_GB2312", 29, 700)),
    "QueryButton": ((488, 8, 80, 33), ("楷体_GB2312", 24, 700)),
    "DataTimeLabel": ((584, 10, 250, 16), ("宋体", 14, 700)),
    "DataTimeProgress": ((584, 28, 250, 16), None),
    "ResultList": ((5, 48, 845, 336), ("宋体", 12, 400)),
    "StatusLabel": ((0, 389, 624, 24), ("宋体", 20, 700)),
    "QueryProgress": ((5, 414, 619, 19), None),
    "OtherQueriesButton": ((631, 394, 100, 33), ("楷体_GB2312", 19, 700)),
    "HomePageButton": ((747, 394, 100, 33), ("楷体_GB2312", 19, 700)),
}
COLUMNS = [("                    违章原因", 276), ("      违章时间", 126), ("        违章地点", 155), ("违章代码", 60),
           ("     采集部门", 115), (" 扣分", 49), ("大约罚款", 60)]
# The small and the large icon at 96 DPI.
ICONS = (16, 32)
# The prefix's DPIs the window is tested at: 100 %, 125 %, 150 % and 200 %.
DPIS = (96, 120, 144, 192)
# The characters beyond ASCII that the tests type, each on a key of its own.
TYPED_CHARS = "京"


def wait_for(what, seconds=20.0):
    """Polls what() until it gives something true; returns that, or None after the time is up."""
    end = time.monotonic() + seconds
    while True:
        got = what()
        if got or time.monotonic() > end:
            return got
        time.sleep(0.03)


def scaled(px, dpi):
    return (px * dpi + 48) // 96


def reg_file(path, text):
    """A .reg file for Wine's regedit: UTF-16 with its mark, CRLF line ends."""
    with open(path, "wb") as f:
        f.write(b"\xff\xfe" + text.replace("\n", "\r\n").encode("utf-16-le"))


def set_dpi(env, folder, dpi):
    """The prefix's DPI (LogPixels, where the desktop and the fonts read it), taken up by a new server."""
    path = os.path.join(folder, "dpi.reg")
    reg_file(path, 'Windows Registry Editor Version 5.00\n\n'
                   '[HKEY_CURRENT_USER\\Control Panel\\Desktop]\n"LogPixels"=dword:%08x\n\n'
                   '[HKEY_CURRENT_CONFIG\\Software\\Fonts]\n"LogPixels"=dword:%08x\n' % (dpi, dpi))
    imported = [WINE, "regedit", "/S", "Z:" + path.replace("/", "\\")]
    subprocess.run(imported, env=env, check=True)
    subprocess.run([WINESERVER, "-k"], env=env)
    subprocess.run([WINESERVER, "-w"], env=env)
    subprocess.run([WINESERVER, "-p"], env=env, stderr=subprocess.DEVNULL)
    # Once more (it changes nothing now): the prefix's own processes start for it, and not for the program
    # that the test starts next, whose standard error they would hold open.
    subprocess.run(imported, env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def registry_file(path, browser):
    link = ",".join("%02x" % b for b in "uming.ttc,AR PL UMing CN\0\0".encode("utf-16-le"))
    reg_file(path, REGISTRY.replace("LINK", link).replace("BROWSER", browser))


def xlib():
    x = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11"))
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XDisplayKeycodes.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int)]
    x.XGetKeyboardMapping.restype = ctypes.POINTER(ctypes.c_ulong)
    x.XGetKeyboardMapping.argtypes = [ctypes.c_void_p, ctypes.c_ubyte, ctypes.c_int, ctypes.POINTER(ctypes.c_int)]
    x.XChangeKeyboardMapping.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.POINTER(ctypes.c_ulong),
                                         ctypes.c_int]
    x.XFree.argtypes = [ctypes.c_void_p]
    x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x.XFlush.argtypes = x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    return x


def start_x_server():
    """(Xvfb process, display) of a private X server that answers; should one fail to, another is
    started."""
    x = xlib()
    for _ in range(5):
        read_end, write_end = os.pipe()
        server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-screen", "0",
                                   "%dx%dx24" % SCREEN], pass_fds=[write_end], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            display = ":" + f.readline().strip()
        d = wait_for(lambda: x.XOpenDisplay(display.encode()), 3) if display != ":" else None
        if d:
            x.XCloseDisplay(d)
            return server, display
        server.terminate()
        server.wait()
    raise AssertionError("no X server could be reached")


def map_keys(display, chars):
    """Gives each character a key of its own on the X server's keyboard, for good. Otherwise xdotool
    maps a spare key for a moment for each such character it types, and Wine, busy reading the
    changed keyboard, may lose the keys that follow."""
    x = xlib()
    # On a loaded machine the connection has failed now and then: it is tried again for a while.
    d = wait_for(lambda: x.XOpenDisplay(display.encode()), 10)
    assert d, "no display"
    low, high = ctypes.c_int(), ctypes.c_int()
    x.XDisplayKeycodes(d, ctypes.byref(low), ctypes.byref(high))
    per = ctypes.c_int()
    count = high.value - low.value + 1
    syms = x.XGetKeyboardMapping(d, low.value, count, ctypes.byref(per))
    free = [low.value + i for i in range(count) if not any(syms[i * per.value + j] for j in range(per.value))]
    x.XFree(syms)
    assert len(free) > len(chars), "no free keys"  # one stays free for xdotool
    for ch, code in zip(chars, free):
        keysym = 0x01000000 + ord(ch)  # the keysym of a Unicode character
        pair = (ctypes.c_ulong * 2)(keysym, keysym)
        x.XChangeKeyboardMapping(d, code, 2, pair, 1)
    x.XSync(d, 0)
    x.XCloseDisplay(d)


def send_close_request(display, window):
    """WM_DELETE_WINDOW to an X window, as a window manager sends it for the close box."""
    x = xlib()

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(Event)]
    # On a loaded machine the connection has failed now and then: it is tried again for a while.
    d = wait_for(lambda: x.XOpenDisplay(display.encode()), 10)
    assert d, "no display"
    e = Event()
    e.xclient.type = 33  # ClientMessage
    e.xclient.window = window
    e.xclient.message_type = x.XInternAtom(d, b"WM_PROTOCOLS", 0)
    e.xclient.format = 32
    e.xclient.data[0] = x.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
    x.XSendEvent(d, window, 0, 0, ctypes.byref(e))
    x.XFlush(d)
    x.XCloseDisplay(d)


class Program:
    """One run of kestrane.exe from a folder of its own (where its work files go)."""

    def __init__(self, test, env):
        self.test = test
        self.dir = tempfile.mkdtemp(dir=test.tmp.name)
        self.state_file = os.path.join(tempfile.mkdtemp(dir=test.tmp.name), "state.txt")
        exe = shutil.copy(KESTRANE, self.dir)
        self.env = dict(env, KESTRANE_WINDOW_STATE_FILE="Z:" + self.state_file.replace("/", "\\"))
        self.proc = subprocess.Popen([WINE, exe], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.window = None
        # The first state the window wrote, as soon as it shows.
        self.first = wait_for(lambda: (lambda s: s if s.get("caption") else None)(self.state()))
        test.assertTrue(self.first, "the window wrote no state")
        self.window = wait_for(self.find_window)
        test.assertIsNotNone(self.window, "no X window")

    def find_window(self):
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(self.proc.pid), "--name", "^Kestrane"],
                           capture_output=True, text=True, env=self.env)
        ids = r.stdout.split()
        return int(ids[0]) if ids else None

    def state(self):
        try:
            with open(self.state_file, encoding="utf-8") as f:
                return dict(line.split("=", 1) for line in f.read().splitlines())
        except FileNotFoundError:
            return {}

    def wait_state(self, **want):
        """Waits until the named values hold; fails showing the differences otherwise."""
        keys = {k.replace("__", "."): v for k, v in want.items()}
        got = wait_for(lambda: (lambda s: s if all(s.get(k) == v for k, v in keys.items()) else None)(self.state()))
        if not got:
            s = self.state()
            self.test.fail("state: %r" % {k: (s.get(k), v) for k, v in keys.items() if s.get(k) != v})
        return got

    def rows(self):
        s = self.state()
        return [s["row%d" % i] for i in range(int(s.get("rows", 0)))]

    def xdo(self, *args):
        subprocess.run(["xdotool", *args], check=True, env=self.env)

    def click(self, control):
        s = self.state()
        cx, cy = map(int, s["client"].split(","))
        x, y, w, h = map(int, s[control + ".place"].split(","))
        self.xdo("mousemove", str(cx + x + w // 2), str(cy + y + h // 2), "click", "1")

    def type(self, text):
        """Types text into the plate box. Wine sometimes drops a character beyond ASCII (a key of
        TYPED_CHARS) on its way to the box: such a character is typed on its own, again until the box
        has it (it must fit)."""
        run = ""
        for ch in text + "\0":
            if ch.isascii() and ch != "\0":
                run += ch
                continue
            if run:
                self.xdo("type", "--delay", "40", run)
                run = ""
            if ch == "\0":
                break
            self.test.assertIn(ch, TYPED_CHARS)
            want = self.settled_plate() + ch
            for _ in range(10):
                self.xdo("type", ch)
                if wait_for(lambda: self.state().get("PlateEdit.text") == want, 1):
                    break
            else:
                self.test.fail("the box never got %s" % ch)

    def settled_plate(self):
        """The plate box's text once it has not changed for a moment (what was typed has arrived)."""
        last, since = None, time.monotonic()
        while True:
            now = self.state().get("PlateEdit.text")
            if now != last:
                last, since = now, time.monotonic()
            elif time.monotonic() - since > 0.3:
                return now
            time.sleep(0.03)

    def key(self, *keys):
        self.xdo("key", "--delay", "40", *keys)

    def plate(self, text):
        """Clears the plate box and types text into it."""
        self.click("PlateEdit")
        self.wait_state(focus="PlateEdit")
        self.key("End", *["BackSpace"] * 5)
        self.wait_state(PlateEdit__text="")
        if text:
            self.type(text)

    def close(self):
        """Asks the window to close as the window manager would; (exit status, what stderr said, seconds
        until the process ended)."""
        asked = time.monotonic()
        send_close_request(self.env["DISPLAY"], self.window)
        _, err = self.proc.communicate(timeout=15)
        return self.proc.returncode, err.decode("utf-8", "replace"), time.monotonic() - asked

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class WinWindowTest(unittest.TestCase):
    maxDiff = None
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.site = SiteProcess()
        cls.xvfb, display = start_x_server()
        cls.env = dict(os.environ, DISPLAY=display, KESTRANE_SITE_URL=cls.site.url, WINEDEBUG="-all",
                       WINEDLLOVERRIDES="mscoree,mshtml=")
        cls.wm = subprocess.Popen(["openbox", "--sm-disable"], env=cls.env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        map_keys(cls.env["DISPLAY"], TYPED_CHARS)
        # Wine's own Marlett (Debian's fonts-wine), which draws the frame's caption buttons: Wine takes it
        # from the prefix's font folder.
        fonts = os.path.join(os.environ["WINEPREFIX"], "drive_c", "windows", "Fonts")
        if os.path.exists(MARLETT) and os.path.isdir(fonts):
            shutil.copy(MARLETT, fonts)
        # The prefix's server stays up between the runs of the program (one may be running already).
        subprocess.run([WINESERVER, "-p"], env=cls.env, stderr=subprocess.DEVNULL)
        cls.opened = os.path.join(cls.tmp.name, "opened.txt")
        browser = os.path.join(cls.tmp.name, "browser.sh")
        with open(browser, "w") as f:
            f.write('#!/bin/sh\necho "$*" >>"%s"\n' % cls.opened)
        os.chmod(browser, 0o755)
        reg = os.path.join(cls.tmp.name, "settings.reg")
        registry_file(reg, browser)
        subprocess.run([WINE, "regedit", "/S", "Z:" + reg.replace("/", "\\")], env=cls.env, check=True)
        # A run that was interrupted may have left the prefix at another DPI.
        settings = os.path.join(os.environ["WINEPREFIX"], "user.reg")
        with open(settings, encoding="utf-8", errors="replace") if os.path.exists(settings) else open(os.devnull) as f:
            if any(line.startswith('"LogPixels"=') and line.strip() != '"LogPixels"=dword:00000060' for line in f):
                set_dpi(cls.env, cls.tmp.name, 96)

    @classmethod
    def tearDownClass(cls):
        subprocess.run([WINESERVER, "-k"], env=cls.env)
        for p in (cls.wm, cls.xvfb):
            p.terminate()
            p.wait()
        cls.site.stop()
        cls.tmp.cleanup()

    def setUp(self):
        urllib.request.urlopen(self.site.url + "/__reset").read()
        self.programs = []

    def tearDown(self):
        for p in self.programs:
            p.kill()

    def start(self):
        p = Program(self, self.env)
        self.programs.append(p)
        return p

    def requests(self):
        return [r["target"] for r in json.load(urllib.request.urlopen(self.site.url + "/__requests"))]

    def query_target(self, plate):
        return "/R_WeiFa.aspx?cbh=%e5%b7%9dE" + plate + "%20&type=%e5%b0%8f%e5%9e%8b%e6%b1%bd%e8%bd%a6"

    def assertClosesCleanly(self, p):
        status, err, seconds = p.close()
        self.assertEqual((status, err), (0, ""))
        self.assertLess(seconds, 2.5)  # about a second, also with a download stuck
        self.assertEqual(os.listdir(p.dir), ["kestrane.exe"])  # no work file left

    def test_window_at_start(self):
        p = self.start()
        first = p.first
        # The data-time fetch waits for its timer: nothing is fetched as the window shows.
        self.assertEqual(first["DataTimeLabel.text"], "")
        left, top = (SCREEN[0] - 860) // 2, (SCREEN[1] - 468) // 2
        want = {
            "caption": CAPTION,
            "window": "%d,%d,860,468" % (left, top),
            "focus": "PlateLabel",
            "PlateLabel.text": "请输入小型车-车牌号：川E",
            "PlateEdit.text": "",
            "QueryButton.text": "查询",
            "QueryButton.disabled": "1",
            "OtherQueriesButton.text": "查询其它",
            "HomePageButton.text": "软件主页",
            "ResultList.grid": "1",
            "ResultList.fullRow": "1",
            "rows": "0",
        }
        for name, (place, font) in LAYOUT.items():
            want[name + ".place"] = ",".join(map(str, place))
            if font:
                want[name + ".font"] = "%s,%d,%d" % font
        for i, (title, width) in enumerate(COLUMNS):
            want["column%d" % i] = "%s|%d" % (title, width)
        self.assertEqual({k: first.get(k) for k in want}, want)
        # About a second later the site's home page gives the data time, fetched once.
        p.wait_state(DataTimeLabel__text="数据时间:2010-10-1908:30", DataTimeProgress__position="100,100",
                     StartTimer__period="0", DataTimeTimer__period="0")
        self.assertEqual(self.requests(), ["/index.aspx"])
        self.assertClosesCleanly(p)

    def test_demo_query_and_failures(self):
        p = self.start()
        p.wait_state(DataTimeLabel__text="数据时间:2010-10-1908:30")
        p.plate("a123")
        p.wait_state(PlateEdit__text="a123", QueryButton__disabled="1")
        p.type("4")
        p.wait_state(PlateEdit__text="a1234", QueryButton__disabled="0")
        p.key("Return")
        s = p.wait_state(StatusLabel__text=A1234_SUMMARY, PlateEdit__text="A1234", QueryButton__disabled="0",
                         QueryProgress__position="100,100", QueryTimer__period="0")
        # Each record, then a blank row, as the Linux window lists them.
        self.assertEqual(p.rows(), [r for row in A1234_ROWS for r in (row, "||||||")])
        self.assertEqual(s["focus"], "PlateEdit")
        self.assertEqual(self.requests(), ["/index.aspx", self.query_target("A1234")])
        self.assertEqual(os.listdir(p.dir), ["kestrane.exe"])  # the work file went once it was read
        if os.environ.get("KESTRANE_SCREENSHOT"):
            self.screenshot(p, os.environ["KESTRANE_SCREENSHOT"])
        failures = {
            "HTTP 500": ("E0500", "网络出错，无法获取 川EE0500 违章数据！"),
            "HTTP 404": ("E0404", "网络出错，无法获取 川EE0404 违章数据！"),
            "two records": ("b5678", B5678_SUMMARY),
        }
        for name, (plate, status) in failures.items():
            with self.subTest(name):
                p.plate(plate)
                p.click("QueryButton")
                p.wait_state(StatusLabel__text=status, QueryButton__disabled="0")
                self.assertEqual(self.requests()[-1], self.query_target(plate.upper()))
                self.assertEqual(len(p.rows()), 4 if plate == "b5678" else 0)
        self.assertClosesCleanly(p)

    def test_enter_keys_and_plate_box(self):
        p = self.start()
        p.wait_state(DataTimeLabel__text="数据时间:2010-10-1908:30")
        # Enter with four characters does nothing; with five it queries, as a click does.
        keys = {"Enter": "Return", "Ctrl+Enter": "ctrl+Return", "Shift+Enter": "shift+Return",
                "keypad Enter": "KP_Enter"}
        for n, (name, key) in enumerate(keys.items()):
            plate, summary = ("A1234", A1234_SUMMARY) if n % 2 == 0 else ("B5678", B5678_SUMMARY)
            with self.subTest(name):
                asked = len(self.requests())
                p.plate(plate[:4])
                p.key(key)
                p.type(plate[4])
                p.wait_state(PlateEdit__text=plate, QueryButton__disabled="0")
                self.assertEqual(len(self.requests()), asked)
                p.key(key)
                p.wait_state(StatusLabel__text=summary, QueryButton__disabled="0")
                self.assertEqual(self.requests()[asked:], [self.query_target(plate)])
        # The box holds five bytes in GBK: a Chinese character counts two.
        typed = {
            "nine ASCII": ("A12345678", "A1234", "0"),
            "one Chinese, three ASCII": ("京A12", "京A12", "0"),
            "two Chinese, two ASCII": ("京京A1", "京京A", "0"),
            "four ASCII": ("A123", "A123", "1"),
        }
        for name, (keys_typed, held, disabled) in typed.items():
            with self.subTest(name):
                p.plate(keys_typed)
                p.wait_state(PlateEdit__text=held, QueryButton__disabled=disabled)
        self.assertClosesCleanly(p)

    def test_tab_cycle(self):
        p = self.start()
        p.wait_state(focus="PlateLabel")
        p.key("shift+Tab")  # from the label, Shift+Tab goes nowhere
        p.key("Tab")
        p.wait_state(focus="OtherQueriesButton")
        # The disabled query button is skipped.
        for want in ["ResultList", "PlateEdit", "HomePageButton", "OtherQueriesButton", "ResultList", "PlateEdit"]:
            p.key("Tab")
            p.wait_state(focus=want)
        p.type("A1234")
        p.wait_state(QueryButton__disabled="0")
        for key, want in [("Tab", "QueryButton"), ("Tab", "HomePageButton"), ("shift+Tab", "QueryButton"),
                          ("shift+Tab", "PlateEdit"), ("shift+Tab", "ResultList"), ("shift+Tab", "OtherQueriesButton"),
                          ("shift+Tab", "HomePageButton")]:
            p.key(key)
            p.wait_state(focus=want)
        self.assertClosesCleanly(p)

    def test_web_page_buttons(self):
        p = self.start()
        pages = {
            "OtherQueriesButton": self.site.url + "/t_Search.aspx",
            "HomePageButton": "http://kestrane.example/",  # the shell gives an empty path its "/"
        }
        for button, page in pages.items():
            with self.subTest(button):
                if os.path.exists(self.opened):
                    os.remove(self.opened)
                p.click(button)
                self.assertTrue(wait_for(lambda: os.path.exists(self.opened)), "no browser started")
                self.assertEqual(wait_for(lambda: open(self.opened).read()), page + "\n")
                p.wait_state(focus="PlateLabel")  # the button keeps no focus
        self.assertClosesCleanly(p)

    def test_close_in_the_middle(self):
        def box_shows(p):
            r = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(p.proc.pid), "--name", "无记录原因"],
                               capture_output=True, text=True, env=p.env)
            return r.stdout.strip()

        cases = {
            # headers that never come: no work file yet
            "while downloading": ("EHANG", lambda p: self.query_target("EHANG") in self.requests()),
            # 100 bytes of the body are in, the rest is held back: the work file exists
            "in the middle of the body": ("ESLOW", lambda p: "WZ.txt" in os.listdir(p.dir)),
            "while the no-record box shows": ("C0000", box_shows),
            "before the data time is fetched": (None, lambda p: True),
        }
        for name, (plate, ready) in cases.items():
            with self.subTest(name):
                p = self.start()
                if plate:
                    p.plate(plate)
                    p.key("Return")
                    self.assertTrue(wait_for(lambda: ready(p)), "never got there")
                self.assertClosesCleanly(p)

    def test_window_at_each_dpi(self):
        """At each DPI of the prefix the window, after a demo query, is the layout scaled: every control at
        its scaled place, inside the client area, which is the layout's; fonts, columns and icons scaled."""
        try:
            for dpi in DPIS:
                with self.subTest(dpi=dpi):
                    set_dpi(self.env, self.tmp.name, dpi)
                    p = self.start()
                    p.wait_state(DataTimeLabel__text="数据时间:2010-10-1908:30")
                    p.plate("A1234")
                    p.key("Return")
                    s = p.wait_state(StatusLabel__text=A1234_SUMMARY, QueryButton__disabled="0")
                    self.assertLayout(s, dpi)
                    if dpi == 144 and os.environ.get("KESTRANE_SCREENSHOT"):
                        root, ext = os.path.splitext(os.environ["KESTRANE_SCREENSHOT"])
                        self.screenshot(p, root + "-150" + ext)
                    self.assertClosesCleanly(p)
        finally:
            set_dpi(self.env, self.tmp.name, 96)

    def test_move_to_a_monitor_of_another_dpi(self):
        """Windows tells the window of a move to a monitor of another DPI: it asks for the layout's size at
        that DPI, then lays everything out again for it at the place Windows suggests; and back."""
        p = self.start()
        p.wait_state(DataTimeLabel__text="数据时间:2010-10-1908:30")
        driver = os.path.join(os.path.dirname(KESTRANE), "dpi_change_driver.exe")
        for dpi, left, top in [(144, 40, 30), (192, 0, 0), (96, 200, 100)]:
            with self.subTest(dpi=dpi):
                r = subprocess.run([WINE, driver, str(dpi), str(left), str(top)], capture_output=True, text=True,
                                   env=self.env, timeout=60)
                self.assertEqual(r.returncode, 0, r.stderr)
                width, height = map(int, r.stdout.strip().removeprefix("size=").split(","))
                s = p.wait_state(dpi=str(dpi), window="%d,%d,%d,%d" % (left, top, width, height))
                # The frame here is drawn for the prefix's DPI (96): only the outer size is that DPI's.
                self.assertLayout(s, dpi, client=False)
                self.assertGreater(width, scaled(CLIENT[0], dpi))
                self.assertGreater(height, scaled(CLIENT[1], dpi))
        self.assertEqual(s["window"], "200,100,860,468")
        self.assertClosesCleanly(p)

    def assertLayout(self, s, dpi, client=True):
        """The layout at dpi (and the client area that of the layout, unless client is False)."""
        got = {"dpi": s["dpi"], "icons": s["icons"]}
        want = {"dpi": str(dpi), "icons": ",".join("%dx%d" % (scaled(n, dpi), scaled(n, dpi)) for n in ICONS)}
        area = tuple(scaled(n, dpi) for n in CLIENT)
        if client:
            got["client"] = tuple(map(int, s["clientSize"].split(",")))
            want["client"] = area
        outside = []
        for name, (place, font) in LAYOUT.items():
            x, y, w, h = here = tuple(map(int, s[name + ".place"].split(",")))
            there = tuple(scaled(n, dpi) for n in place)
            # Within a pixel of the scaled place.
            got[name] = here if any(abs(a - b) > 1 for a, b in zip(here, there)) else there
            want[name] = there
            if x < 0 or y < 0 or x + w > area[0] or y + h > area[1]:
                outside.append(name)
            if font:
                got[name + ".font"] = s[name + ".font"]
                want[name + ".font"] = "%s,%d,%d" % (font[0], scaled(font[1], dpi), font[2])
        for i, (title, width) in enumerate(COLUMNS):
            got["column%d" % i] = s["column%d" % i]
            want["column%d" % i] = "%s|%d" % (title, scaled(width, dpi))
        self.assertEqual(got, want)
        self.assertEqual(outside, [], "outside the client area %s" % (area,))
        # Aware of each monitor's DPI, as the manifest asks (version 2 where the system knows it).
        self.assertIn(s["awareness"], ("permonitorv2", "permonitor"))
        if not client:
            return
        # Centred on the screen, and all of it on the screen.
        left, top, width, height = map(int, s["window"].split(","))
        self.assertEqual((left, top), ((SCREEN[0] - width) // 2, (SCREEN[1] - height) // 2))
        self.assertTrue(left >= 0 and top >= 0 and left + width <= SCREEN[0] and top + height <= SCREEN[1])

    def test_no_window_system_is_fatal(self):
        env = {k: v for k, v in self.env.items() if k != "DISPLAY"}
        r = subprocess.run([WINE, KESTRANE], capture_output=True, env=env, timeout=60)
        self.assertEqual(r.returncode, 255)  # -1
        self.assertTrue(r.stderr.decode("utf-8", "replace").endswith("运行时出错!\r\n\r\n错误信息：载入启动窗口失败\r\n"),
                        r.stderr)

    def screenshot(self, p, out):
        dump = os.path.join(self.tmp.name, "window.xwd")
        subprocess.run(["xdotool", "mousemove", "0", "0"], env=p.env, check=True)
        time.sleep(0.3)  # the button under the mouse loses its hover look
        subprocess.run(["xwd", "-silent", "-id", str(p.window), "-out", dump], env=p.env, check=True)
        win_xwd_png.convert(dump, out)


class WinResourcesTest(unittest.TestCase):
    """The icon group and the manifest that go into kestrane.exe, and what the program asks of Windows."""

    ROOT = os.path.dirname(HERE)
    # Functions of Windows versions after 7: the program looks them up when it runs, so that Windows 7
    # starts it; imported, they would stop it from loading there at all.
    LATER_THAN_7 = {"GetDpiForWindow", "GetDpiForSystem", "AdjustWindowRectExForDpi", "GetSystemMetricsForDpi",
                    "SystemParametersInfoForDpi", "EnableNonClientDpiScaling", "GetThreadDpiAwarenessContext",
                    "SetThreadDpiAwarenessContext", "GetAwarenessFromDpiAwarenessContext",
                    "AreDpiAwarenessContextsEqual", "SetProcessDpiAwarenessContext", "GetDpiForMonitor",
                    "SetProcessDpiAwareness"}

    def test_icon_has_every_size_the_window_asks_for(self):
        with open(os.path.join(self.ROOT, "resources", "icons", "kestrane.ico"), "rb") as f:
            data = f.read()
        reserved, kind, count = struct.unpack("<HHH", data[:6])
        self.assertEqual((reserved, kind), (0, 1))
        sizes = set()
        for i in range(count):
            w, h, _, _, _, bits, length, offset = struct.unpack("<BBBBHHII", data[6 + 16 * i:22 + 16 * i])
            image = data[offset:offset + length]
            # Each image a PNG of the size its entry names (0 for 256).
            self.assertEqual(image[:8], b"\x89PNG\r\n\x1a\n")
            self.assertEqual(struct.unpack(">II", image[16:24]), (w or 256, h or 256))
            if bits == 32:
                sizes.add(w or 256)
        wanted = {scaled(n, dpi) for n in ICONS for dpi in DPIS} | {256}
        self.assertEqual(wanted - sizes, set())

    def test_manifest(self):
        v1, v3 = "{urn:schemas-microsoft-com:asm.v1}", "{urn:schemas-microsoft-com:asm.v3}"
        ws2005 = "{http://schemas.microsoft.com/SMI/2005/WindowsSettings}"
        ws2016 = "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}"
        compat = "{urn:schemas-microsoft-com:compatibility.v1}"
        root = ElementTree.parse(os.path.join(self.ROOT, "resources", "kestrane.manifest")).getroot()
        settings = root.find(v3 + "application/" + v3 + "windowsSettings")
        level = root.find("/".join(v3 + n for n in ("trustInfo", "security", "requestedPrivileges",
                                                    "requestedExecutionLevel")))
        got = {
            "root": root.tag,
            "dpiAware": settings.findtext(ws2005 + "dpiAware"),
            "dpiAwareness": settings.findtext(ws2016 + "dpiAwareness"),
            "longPathAware": settings.findtext(ws2016 + "longPathAware"),
            "level": level.get("level") if level is not None else None,
            "os": [e.get("Id") for e in root.iter(compat + "supportedOS")],
        }
        want = {
            "root": v1 + "assembly",
            "dpiAware": "true/pm",
            "dpiAwareness": "PerMonitorV2,PerMonitor",
            "longPathAware": "true",
            "level": "asInvoker",
            # Windows 7, 8, 8.1, 10 and 11.
            "os": ["{35138b9a-5d96-4fbd-8e2d-a2440225f93a}", "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",
                   "{1f676c76-80e1-4239-95bb-83d0f6d0da78}", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"],
        }
        self.assertEqual(got, want)

    def test_no_import_newer_than_windows_7(self):
        objdump = shutil.which("x86_64-w64-mingw32-objdump")
        if not objdump:
            self.skipTest("no x86_64-w64-mingw32-objdump")
        out = subprocess.run([objdump, "-p", KESTRANE], capture_output=True, text=True, check=True).stdout
        imported = {line.split()[-1] for line in out.splitlines() if line.startswith("\t") and line.split()}
        self.assertGreater(len(imported), 20)  # the import table was read
        self.assertEqual(imported & self.LATER_THAN_7, set())


if __name__ == "__main__":
    KESTRANE = os.path.abspath(sys.argv.pop(1))
    missing = [t for t in TOOLS if shutil.which(t) is None] + ([] if os.path.exists(WINE) else ["wine64"])
    if missing:
        print("skipped: %s not installed (scripts/deps installs them)" % ", ".join(missing))
        sys.exit(77)
    unittest.main(verbosity=2)
