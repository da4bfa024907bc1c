#!/usr/bin/env python3
"""Where the Windows programs take their DLLs from, under Wine: DLLs named like the system's that the
programs load (at start, with a download, or through libcurl), planted beside the program and in the
current folder, are never loaded.

    windows_loading_test.py KESTRANE-QUERY-EXE KESTRANE-EXE

WINEPREFIX names a prefix of the tests' own. Each planted DLL writes a marker file beside itself when it
is loaded. Wine prefers its own builtin DLLs: the tests tell it to take a native DLL of these names
first wherever the search finds one, as Windows would. The window's half needs Xvfb (skipped without it).
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "site"))
sys.path.insert(0, HERE)
from site_process import SiteProcess  # noqa: E402
import mingw_c  # noqa: E402

WINE = "/usr/lib/wine/wine64"
QUERY_EXE = WINDOW_EXE = None
# The system DLLs the programs use beyond the few that Windows always takes from the system folder:
# delay-loaded (libcurl's ws2_32, crypt32 and bcrypt; the shell's for the command line; the common
# controls' and the themes' for the window), or loaded by libcurl itself (secur32, iphlpapi).
PLANTED = ("crypt32", "bcrypt", "ws2_32", "shell32", "secur32", "iphlpapi", "uxtheme", "comctl32")
# A DLL that, loaded, leaves NAME.dll.loaded beside itself.
PLANTED_SOURCE = r"""
#include <windows.h>
BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved) {
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) {
        wchar_t path[MAX_PATH + 8];
        const DWORD n = GetModuleFileNameW(self, path, MAX_PATH);
        if (n > 0 && n < MAX_PATH) {
            lstrcpyW(path + n, L".loaded");
            HANDLE f = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
            if (f != INVALID_HANDLE_VALUE) CloseHandle(f);
        }
    }
    return TRUE;
}
"""
A1234_SUMMARY = "川EA1234 共有:4条违章记录，合计扣:26分 大约罚款:200元"


def environment(**more):
    env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8", WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=;%s=n,b" % ",".join(PLANTED))
    for name in ("http_proxy", "HTTP_PROXY", "KESTRANE_SITE_URL"):
        env.pop(name, None)
    env.update(more)
    return env


class PlantedDllTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dll = os.path.join(cls.tmp.name, "planted.dll")
        mingw_c.build(PLANTED_SOURCE, cls.dll, "-shared")
        cls.site = SiteProcess()

    @classmethod
    def tearDownClass(cls):
        cls.site.stop()
        cls.tmp.cleanup()

    def setUp(self):
        urllib.request.urlopen(self.site.url + "/__reset").read()

    def folder_with(self, exe):
        """A folder (a downloads folder, say) with the program and the planted DLLs in it."""
        folder = tempfile.mkdtemp(dir=self.tmp.name)
        shutil.copy(exe, folder)
        for name in PLANTED:
            shutil.copy(self.dll, os.path.join(folder, name + ".dll"))
        return folder

    def assertNoneLoaded(self, folder):
        loaded = sorted(n[:-len(".dll.loaded")].lower() for n in os.listdir(folder) if n.endswith(".dll.loaded"))
        self.assertEqual(loaded, [], "planted DLLs loaded")

    def test_query_program(self):
        # Started from its folder as the current folder too: a query and the site's data time, each a
        # download through libcurl.
        folder = self.folder_with(QUERY_EXE)
        runs = {("--no-history", "--site", self.site.url, "A1234"): A1234_SUMMARY,
                ("--data-time", "--site", self.site.url): "数据时间:2010-10-1908:30"}
        for args, shown in runs.items():
            with self.subTest(args=args):
                r = subprocess.run([WINE, os.path.join(folder, os.path.basename(QUERY_EXE)), *args], cwd=folder,
                                   capture_output=True, env=environment(), timeout=120)
                self.assertNoneLoaded(folder)
                self.assertEqual(r.returncode, 0, r.stderr.decode("utf-8", "replace"))
                self.assertIn(shown, r.stdout.decode())

    def test_window_program(self):
        if not shutil.which("Xvfb"):
            self.skipTest("no Xvfb")
        import win_window_test
        xvfb, display = win_window_test.start_x_server()
        try:
            folder = self.folder_with(WINDOW_EXE)
            state = os.path.join(self.tmp.name, "state.txt")
            env = environment(DISPLAY=display, KESTRANE_SITE_URL=self.site.url,
                              KESTRANE_WINDOW_STATE_FILE="Z:" + state.replace("/", "\\"))
            errors = open(os.path.join(self.tmp.name, "window-errors.txt"), "w+b")
            p = subprocess.Popen([WINE, os.path.join(folder, os.path.basename(WINDOW_EXE))], cwd=folder, env=env,
                                 stdout=subprocess.DEVNULL, stderr=errors)
            try:
                # About a second after it shows, the window fetches the site's data time: a download.
                def shown():
                    try:
                        with open(state, encoding="utf-8") as f:
                            return "DataTimeLabel.text=数据时间:2010-10-1908:30" in f.read().splitlines()
                    except FileNotFoundError:
                        return False
                got = win_window_test.wait_for(lambda: shown() or p.poll() is not None, 60)
                self.assertNoneLoaded(folder)
                if p.poll() is not None:
                    errors.seek(0)
                    self.fail("the window ended: %s" % errors.read().decode("utf-8", "replace"))
                self.assertTrue(got, "the window never showed the data time")
            finally:
                p.kill()
                p.wait()
                errors.close()
        finally:
            xvfb.terminate()
            xvfb.wait()


if __name__ == "__main__":
    QUERY_EXE, WINDOW_EXE = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
