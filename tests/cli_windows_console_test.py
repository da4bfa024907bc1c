#!/usr/bin/env python3
"""kestrane-query.exe's output in a file or pipe under Wine, as a Windows console sets it: the console's
output code page when the program has a console (chcp 936, as on a Chinese Windows), UTF-8 with none
or with the console at 65001, JSON always UTF-8; and Ctrl+C in the console ends it with Windows' status
for that.

    cli_windows_console_test.py WINDOWS-EXE LINUX-EXE

WINEPREFIX names a prefix of the tests' own. Wine gives a program a console when it starts on a
terminal: the tests start a small launcher of their own on a pseudo-terminal; the launcher sets the
console's output code page as chcp does (or starts the program with no console at all), sends the
program's output and errors to files, sends Ctrl+C to the console when asked, and prints the program's
exit status whole (the Linux side sees only its lowest byte). The Linux build of the same sources gives
the expected text.
"""
import json
import os
import pty
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "site"))
sys.path.insert(0, HERE)
from site_process import SiteProcess  # noqa: E402
import mingw_c  # noqa: E402

WINE = "/usr/lib/wine/wine64"
WINDOWS_EXE = LINUX_EXE = None
STATUS_CONTROL_C_EXIT = 0xC000013A
# launch.exe MODE OUT ERR GO COMMAND-LINE: MODE is the console output code page to set first (0: as it
# is) or "detached" (the command starts with no console). Once the file GO exists (unless GO is "-"),
# Ctrl+C goes to the console. Prints the command's exit status.
LAUNCHER_SOURCE = r"""
#include <windows.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

static HANDLE create(const wchar_t* path) {
    SECURITY_ATTRIBUTES sa = {sizeof sa, NULL, TRUE};
    return CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
}

int wmain(int argc, wchar_t** argv) {
    if (argc != 6) return 2;
    const int detached = wcscmp(argv[1], L"detached") == 0;
    const UINT page = detached ? 0 : (UINT)wcstoul(argv[1], NULL, 10);
    if (!detached && !GetConsoleWindow()) {
        fprintf(stderr, "no console\n");
        return 3;
    }
    if (page && !SetConsoleOutputCP(page)) {
        fprintf(stderr, "no code page %u\n", page);
        return 3;
    }
    STARTUPINFOW si;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = detached ? NULL : GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = create(argv[2]);
    si.hStdError = create(argv[3]);
    PROCESS_INFORMATION pi;
    if (!CreateProcessW(NULL, argv[5], NULL, NULL, TRUE, detached ? DETACHED_PROCESS : 0, NULL, NULL, &si, &pi)) {
        fprintf(stderr, "cannot start: %lu\n", GetLastError());
        return 4;
    }
    if (wcscmp(argv[4], L"-") != 0) {
        SetConsoleCtrlHandler(NULL, TRUE);  // only now: the command would inherit it
        while (GetFileAttributesW(argv[4]) == INVALID_FILE_ATTRIBUTES &&
               WaitForSingleObject(pi.hProcess, 50) == WAIT_TIMEOUT) {
        }
        if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) fprintf(stderr, "no Ctrl+C: %lu\n", GetLastError());
    }
    if (WaitForSingleObject(pi.hProcess, 90000) != WAIT_OBJECT_0) {
        TerminateProcess(pi.hProcess, 5);
        fprintf(stderr, "still running\n");
        return 5;
    }
    DWORD status = 0;
    GetExitCodeProcess(pi.hProcess, &status);
    printf("%lu\n", status);
    return 0;
}
"""


def environment():
    env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8", WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    for name in ("http_proxy", "HTTP_PROXY", "KESTRANE_SITE_URL"):
        env.pop(name, None)
    return env


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


class ConsoleOutputTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.launcher = os.path.join(cls.tmp.name, "launch.exe")
        mingw_c.build(LAUNCHER_SOURCE, cls.launcher, "-municode")
        cls.site = SiteProcess()
        cls.data_home = tempfile.TemporaryDirectory()

    @classmethod
    def tearDownClass(cls):
        cls.site.stop()
        cls.data_home.cleanup()
        cls.tmp.cleanup()

    def setUp(self):
        urllib.request.urlopen(self.site.url + "/__reset").read()

    def site_requests(self):
        return json.loads(urllib.request.urlopen(self.site.url + "/__requests").read())

    def windows(self, mode, *args, ctrl_c=False):
        """(exit status, output, errors) of the program started by the launcher on a terminal of its
        own; with ctrl_c, Ctrl+C goes to the console once the site has the program's request."""
        run = tempfile.mkdtemp(dir=self.tmp.name)
        out, err, go = (os.path.join(run, n) for n in ("out", "err", "go"))
        command = subprocess.list2cmdline([windows_path(WINDOWS_EXE), *args])
        master, slave = pty.openpty()
        try:
            p = subprocess.Popen([WINE, self.launcher, str(mode), windows_path(out), windows_path(err),
                                  windows_path(go) if ctrl_c else "-", command],
                                 stdin=slave, stdout=subprocess.PIPE, stderr=slave, env=environment(), cwd=self.tmp.name)
        finally:
            os.close(slave)
        screen = bytearray()  # what reaches the terminal (the launcher's own complaints)

        def drain():
            while True:
                try:
                    data = os.read(master, 4096)
                except OSError:
                    return
                if not data:
                    return
                screen.extend(data)
        reader = threading.Thread(target=drain, daemon=True)
        reader.start()
        try:
            if ctrl_c:
                deadline = time.monotonic() + 60
                while not self.site_requests() and p.poll() is None:
                    self.assertLess(time.monotonic(), deadline, "the request never came")
                    time.sleep(0.05)
                open(go, "w").close()
            status, _ = p.communicate(timeout=120)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
            os.close(master)
            reader.join(5)
        self.assertEqual(p.returncode, 0, bytes(screen).decode("utf-8", "replace"))
        with open(out, "rb") as f_out, open(err, "rb") as f_err:
            return (int(status), f_out.read().replace(b"\r\n", b"\n"), f_err.read().replace(b"\r\n", b"\n"))

    def linux(self, *args):
        r = subprocess.run([LINUX_EXE, *args], capture_output=True, timeout=60, cwd=self.tmp.name,
                           env=dict(environment(), XDG_DATA_HOME=self.data_home.name))
        return r.returncode, r.stdout, r.stderr

    def test_redirected_output(self):
        # (console: the code page chcp set, or none), arguments, and the encoding the text must come in.
        cases = [
            (936, ("--no-history", "--site", self.site.url, "A1234"), "gbk"),
            (936, ("--no-history", "--site", self.site.url, "A12"), "gbk"),  # a usage error, on stderr
            (936, ("--data-time", "--site", self.site.url), "gbk"),
            (936, ("--no-history", "--json", "--site", self.site.url, "A1234"), "utf-8"),
            (936, ("--history", "none.sqlite3", "--show-history", "A1234"), "gbk"),  # no history file: none made
            (936, ("--json", "--history", "none.sqlite3", "--show-history", "A1234"), "utf-8"),
            (65001, ("--no-history", "--site", self.site.url, "A1234"), "utf-8"),
            ("detached", ("--no-history", "--site", self.site.url, "A1234"), "utf-8"),
        ]
        for mode, args, encoding in cases:
            with self.subTest(console=mode, args=args):
                self.setUp()
                status, out, err = self.windows(mode, *args)
                self.setUp()
                want_status, want_out, want_err = self.linux(*args)
                self.assertTrue(any(b >= 0x80 for b in want_out + want_err))  # something beyond ASCII
                self.assertEqual(status, want_status, err)
                self.assertEqual(out, want_out.decode().encode(encoding))
                self.assertEqual(err, want_err.decode().encode(encoding))

    def test_help_says_so(self):
        status, out, _ = self.windows(936, "--help")
        self.assertEqual(status, 0)
        text = out.decode("gbk")
        self.assertIn("重定向到文件或管道时按控制台的代码页输出", text)
        self.assertIn("--json 的结果总是UTF-8", text)
        self.assertIn("0xC000013A", text)

    def test_ctrl_c_in_the_console(self):
        # The site holds the page back; Ctrl+C in the console stops the program, as one that Ctrl+C ends.
        status, out, err = self.windows(936, "--no-history", "--site", self.site.url, "EHANG", ctrl_c=True)
        self.assertEqual(status, STATUS_CONTROL_C_EXIT, err)
        self.assertEqual(err.decode("gbk"), "kestrane-query: 已中断\n")
        self.assertEqual(out, b"")


if __name__ == "__main__":
    WINDOWS_EXE, LINUX_EXE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
