#!/usr/bin/env bash
# kestrane.exe against the least a Win32 window program does (bench/minimal_win32_window.cpp), both under
# Wine on a private X server (Xvfb, no window manager), in one run:
#  1. the size of the stripped kestrane.exe (goal: at most 3 MB);
#  2. start-up: from starting the program to its window being mapped on the X server, interleaved round
#     by round; the ratio kestrane.exe / minimal window as min / median / max (goal: at most 1.3), and
#     the same against the minimal window with common controls version 6 loaded through the program's
#     manifest (minimal_win32_window_v6), the part of the start-up that every program of the themed
#     system controls pays.
#  3. with a third argument, another kestrane.exe (such as a build from before a change) in the same
#     rounds: the ratio kestrane.exe / that program.
# Each program runs from a folder of its own and is closed with the window manager's close request after
# its window has shown. The prefix's wineserver is kept running across the rounds, as it is on a desktop
# where Wine is in use, and each program runs once before the rounds.
# Usage: bench/win_window_bench.sh [WINDOWS-DIR] [ROUNDS] [OTHER-KESTRANE.exe]
set -euo pipefail
cd "$(dirname "$0")/.."
win=${1:-build/w11}
rounds=${2:-11}
other=${3:+$(realpath "$3")}
scripts/build-windows "$win" >/dev/null
cmake --build "$win" --target kestrane minimal_win32_window minimal_win32_window_v6 >/dev/null
win=$(cd "$win" && pwd)
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64
export WINEPREFIX=$win/wineprefix-bench WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
[ -f "$WINEPREFIX/system.reg" ] || { "$wine" wineboot -i; "$wineserver" -w; }
work=$(mktemp -d)
site=
trap '[ -z "$site" ] || kill $site; "$wineserver" -k 2>/dev/null || true; rm -rf "$work"' EXIT
python3 tests/site/fixture_site.py --port-file "$work/port" >/dev/null &
site=$!
"$wineserver" -p 2>/dev/null || true  # (one may be running already)
for _ in $(seq 200); do [ -s "$work/port" ] && break; sleep 0.05; done
export KESTRANE_SITE_URL="http://127.0.0.1:$(cat "$work/port")"

x86_64-w64-mingw32-strip -o "$work/kestrane-stripped.exe" "$win/kestrane.exe"
if [ -n "$other" ]; then
  x86_64-w64-mingw32-strip -o "$work/other-stripped.exe" "$other"
  other=$work/other-stripped.exe
fi
size=$(stat -c %s "$work/kestrane-stripped.exe")
goal=$((3 * 1024 * 1024))
echo "kestrane.exe stripped: $size bytes ($(awk "BEGIN { printf \"%.2f\", $size / 1048576 }") MB), goal <= 3 MB:" \
  "$([ "$size" -le "$goal" ] && echo met || echo MISSED)"

PYTHONPATH=bench python3 - "$work" "$work/kestrane-stripped.exe" "$win/minimal_win32_window.exe" \
  "$win/minimal_win32_window_v6.exe" "$rounds" $other <<'PY'
import ctypes
import ctypes.util
import os
import select
import shutil
import subprocess
import sys
import time

from interleave import report, rounds, spread

work, ours, floor, floor6, n = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
other = sys.argv[6] if len(sys.argv) > 6 else None
WINE = "/usr/lib/wine/wine64"

x = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11"))
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
x.XConnectionNumber.argtypes = x.XPending.argtypes = x.XFlush.argtypes = [ctypes.c_void_p]
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XGetWindowProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long,
                                 ctypes.c_int, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                 ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
                                 ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
x.XFree.argtypes = [ctypes.c_void_p]


class MapEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("event", ctypes.c_ulong), ("window", ctypes.c_ulong),
                ("override_redirect", ctypes.c_int)]


class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class Event(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("xmap", MapEvent), ("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]


x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(Event)]
x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(Event)]
MAP_NOTIFY, CLIENT_MESSAGE, SUBSTRUCTURE_NOTIFY = 19, 33, 1 << 19
# A window may be gone by the time it is looked at: such errors are no reason to stop.
ERROR_HANDLER_TYPE = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
ERROR_HANDLER = ERROR_HANDLER_TYPE(lambda display, error: 0)
x.XSetErrorHandler.argtypes = [ERROR_HANDLER_TYPE]
x.XSetErrorHandler.restype = ctypes.c_void_p
x.XSetErrorHandler(ERROR_HANDLER)

# A private X server that answers (should one fail to, another is started).
for _ in range(5):
    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                            pass_fds=(w,), stderr=subprocess.DEVNULL)
    os.close(w)
    with os.fdopen(r) as f:  # the whole line: Xvfb ends when it cannot write all of it
        display = ":" + f.readline().strip()
    d = None
    for _ in range(60):
        d = x.XOpenDisplay(display.encode())
        if d:
            break
        time.sleep(0.05)
    if d:
        break
    xvfb.terminate()
    xvfb.wait()
assert d, "no X server could be reached"
env = dict(os.environ, DISPLAY=display)
root = x.XDefaultRootWindow(d)
x.XSelectInput(d, root, SUBSTRUCTURE_NOTIFY)
x.XFlush(d)
PID = x.XInternAtom(d, b"_NET_WM_PID", 0)


def window_pid(window):
    kind, fmt, count, after = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong()
    data = ctypes.c_void_p()
    if x.XGetWindowProperty(d, window, PID, 0, 1, 0, 0, ctypes.byref(kind), ctypes.byref(fmt), ctypes.byref(count),
                            ctypes.byref(after), ctypes.byref(data)) != 0 or not data.value:
        return None
    pid = ctypes.cast(data, ctypes.POINTER(ctypes.c_ulong))[0] if count.value else None
    x.XFree(data)
    return pid


def close(window):
    e = Event()
    e.xclient.type = CLIENT_MESSAGE
    e.xclient.window = window
    e.xclient.message_type = x.XInternAtom(d, b"WM_PROTOCOLS", 0)
    e.xclient.format = 32
    e.xclient.data[0] = x.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
    x.XSendEvent(d, window, 0, 0, ctypes.byref(e))
    x.XFlush(d)


def start_up(exe):
    """Seconds from starting exe under Wine to the map of its window (a window of its process)."""
    folder = os.path.join(work, os.path.basename(exe) + ".run")
    os.makedirs(folder, exist_ok=True)
    exe = shutil.copy(exe, folder)
    e = Event()
    while x.XPending(d):  # what earlier runs left
        x.XNextEvent(d, ctypes.byref(e))
    t0 = time.perf_counter()
    p = subprocess.Popen([WINE, exe], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    fd = x.XConnectionNumber(d)
    while True:
        if not x.XPending(d):
            if not select.select([fd], [], [], 30)[0]:
                p.kill()
                sys.exit("%s: no window within 30 s" % exe)
        x.XNextEvent(d, ctypes.byref(e))
        if e.type == MAP_NOTIFY and not e.xmap.override_redirect and window_pid(e.xmap.window) == p.pid:
            took = time.perf_counter() - t0
            break
    close(e.xmap.window)
    if p.wait(timeout=30) != 0:
        sys.exit("%s: exit status %d" % (exe, p.returncode))
    return took


try:
    for exe in (ours, floor, floor6):
        start_up(exe)
    if other:
        start_up(other)

    def one():
        a = start_up(ours)
        b = start_up(floor)
        c = start_up(floor6)
        o = start_up(other) if other else a
        return a / b, a / c, a / o, a, b, c, o

    ratio, ratio6, ratio_other, a, b, c, o = rounds(n, one)
    report("start-up to the window's map under Wine, vs a minimal Win32 window (%.0f vs %.0f ms med)"
           % (spread(a)[1] * 1e3, spread(b)[1] * 1e3), ratio, 1.3)
    report("  the same vs the minimal window with common controls 6 (%.0f ms med)" % (spread(c)[1] * 1e3), ratio6)
    if other:
        report("  the same vs the other kestrane.exe (%.0f ms med)" % (spread(o)[1] * 1e3), ratio_other)
    for name, times in (("kestrane.exe", a), ("minimal window", b), ("minimal window, common controls 6", c)) + (
            (("other kestrane.exe", o),) if other else ()):
        print("  %s ms min/median/max: %.0f / %.0f / %.0f" % (name, *(v * 1e3 for v in spread(times))))
finally:
    xvfb.terminate()
    xvfb.wait()
PY
