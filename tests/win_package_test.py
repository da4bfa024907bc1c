#!/usr/bin/env python3
"""The Windows downloads of scripts/package-windows under Wine, in a fresh prefix of the tests' own, as
a user gets them: the zip unpacked anywhere, the installer run silently (/S), the program started
through the Start-menu shortcut's target, a demo plate queried against the fixture site, an upgrade
over an earlier build, and the uninstaller (its quiet command from the uninstall entry), after which
nothing of the program is left but the user's data.

    win_package_test.py DIST   (DIST holds the zip, the setup and SHA256SUMS; needs Xvfb)
"""
import hashlib
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import urllib.request
import zipfile

import pefile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(HERE, "site"))
sys.path.insert(0, HERE)
from site_process import SiteProcess  # noqa: E402
from win_window_test import send_close_request, start_x_server, wait_for  # noqa: E402

WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver64"
DIST = None
APP_NAME = "川E违章查询"
UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Kestrane"
SETTINGS_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings"
INSTALLED = ["LICENSE.txt", "README.txt", "kestrane-query.exe", "kestrane.exe", "uninstall.exe"]
A1234_SUMMARY = "川EA1234 共有:4条违章记录，合计扣:26分 大约罚款:200元"
MAX_SIZE = 3000000
# LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED: the language of every resource (0x0804).
CHINESE_PRC = (pefile.LANG["LANG_CHINESE"], pefile.SUBLANG["SUBLANG_CHINESE_SIMPLIFIED"])
# What --show-history says of a plate asked once.
STORED = "川EA1234：存有 1 次查询"


def lnk_target(path):
    """The local path a shell link (.lnk) points at, from its link information."""
    with open(path, "rb") as f:
        data = f.read()
    assert struct.unpack_from("<I", data, 0)[0] == 0x4C, "not a shell link"
    flags = struct.unpack_from("<I", data, 0x14)[0]
    at = 0x4C
    if flags & 0x1:  # HasLinkTargetIDList
        at += 2 + struct.unpack_from("<H", data, at)[0]
    assert flags & 0x2, "the link has no link information"  # HasLinkInfo
    header_size, info_flags = struct.unpack_from("<II", data, at + 4)
    assert info_flags & 0x1, "the link's target is not on a local volume"  # VolumeIDAndLocalBasePath
    if header_size >= 0x24:
        offset = struct.unpack_from("<I", data, at + 0x1C)[0]
        end = offset
        while data[at + end:at + end + 2] != b"\0\0":
            end += 2
        return data[at + offset:at + end].decode("utf-16-le")
    offset = struct.unpack_from("<I", data, at + 0x10)[0]
    return data[at + offset:data.index(b"\0", at + offset)].decode("ascii")  # in the ANSI code page: ours is ASCII


class Prefix:
    """A Wine prefix of its own, on a private X server."""

    def __init__(self, root, display):
        self.path = os.path.join(root, "prefix")
        # No menu entries on this side for the shortcut (Wine's menu builder would write them into HOME).
        self.env = dict(os.environ, WINEPREFIX=self.path, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=,winemenubuilder.exe=d",
                        DISPLAY=display, LANG="C.UTF-8", LC_ALL="C.UTF-8")
        self.env.pop("KESTRANE_SITE_URL", None)
        self.run("wineboot", "-i", timeout=300)
        subprocess.run([WINESERVER, "-w"], env=self.env, timeout=120)
        self.local = self.unix(self.expand("%LOCALAPPDATA%"))
        self.roaming = self.unix(self.expand("%APPDATA%"))
        self.start_menu = os.path.join(self.roaming, "Microsoft", "Windows", "Start Menu", "Programs")
        self.install_dir = os.path.join(self.local, "Programs", "Kestrane")

    def run(self, *args, timeout=120, check=True):
        r = subprocess.run([WINE, *args], capture_output=True, env=self.env, timeout=timeout)
        if check and r.returncode != 0:
            raise AssertionError("%s: status %d\n%s" % (args, r.returncode, r.stderr.decode("utf-8", "replace")))
        return r

    def expand(self, text):
        return self.run("cmd", "/c", "echo", text).stdout.decode("utf-8").strip()

    def unix(self, windows_path):
        return os.path.realpath(self.run("winepath", "-u", windows_path).stdout.decode("utf-8").strip())

    def reg_values(self, key):
        """{name: data} of a registry key's values (strings as text, numbers as ints), or None when there
        is no such key. Read from reg's export, which is UTF-16 whatever the locale."""
        out = os.path.join(self.path, "export.reg")
        r = self.run("reg", "export", key, "Z:" + out.replace("/", "\\"), "/y", check=False)
        if r.returncode != 0:
            return None
        with open(out, encoding="utf-16") as f:
            lines = f.read().splitlines()
        os.remove(out)
        values = {}
        sections = 0
        for line in lines:
            sections += line.startswith("[")
            if sections > 1:  # a subkey's
                break
            m = re.fullmatch(r'"((?:[^"\\]|\\.)*)"=(?:"((?:[^"\\]|\\.)*)"|dword:([0-9a-f]{8}))', line)
            if m:
                name, text, number = m.groups()
                unescape = lambda t: re.sub(r"\\(.)", r"\1", t)  # noqa: E731
                values[unescape(name)] = unescape(text) if number is None else int(number, 16)
        return values

    def files(self):
        """Every file and folder of the prefix's drive C whose path names the program."""
        found = set()
        drive = os.path.join(self.path, "drive_c")
        for top, dirs, names in os.walk(drive):
            for name in dirs + names:
                path = os.path.relpath(os.path.join(top, name), drive)
                if "kestrane" in path.lower() or APP_NAME in path:
                    found.add(path)
        return found

    def registry_text(self):
        """The prefix's registry files, as text."""
        subprocess.run([WINESERVER, "-w"], env=self.env, timeout=120)  # the server writes them on exit
        text = ""
        for name in ("system.reg", "user.reg", "userdef.reg"):
            with open(os.path.join(self.path, name), encoding="utf-8", errors="replace") as f:
                text += f.read()
        return text

    def close(self):
        subprocess.run([WINESERVER, "-k"], env=self.env, timeout=60)


def sums():
    with open(os.path.join(DIST, "SHA256SUMS")) as f:
        return {line.split()[1].lstrip("*"): line.split()[0] for line in f if line.strip()}


class WinPackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        names = sorted(sums())
        cls.zip = os.path.join(DIST, next(n for n in names if n.endswith("-windows-x64.zip")))
        cls.setup = os.path.join(DIST, next(n for n in names if n.endswith("-setup.exe")))
        cls.version = os.path.basename(cls.setup)[len("kestrane-"):-len("-setup.exe")]
        cls.unpacked = os.path.join(cls.tmp.name, "unpacked")
        with zipfile.ZipFile(cls.zip) as z:
            z.extractall(cls.unpacked)
        cls.folder = os.path.join(cls.unpacked, "kestrane-" + cls.version)
        cls.site = SiteProcess()
        cls.xvfb, display = start_x_server()
        cls.prefix = Prefix(cls.tmp.name, display)

    @classmethod
    def tearDownClass(cls):
        cls.prefix.close()
        cls.xvfb.terminate()
        cls.xvfb.wait()
        cls.site.stop()
        cls.tmp.cleanup()

    def setUp(self):
        urllib.request.urlopen(self.site.url + "/__reset").read()
        # Each test starts without the user's data.
        for folder in (self.prefix.local, self.prefix.roaming):
            shutil.rmtree(os.path.join(folder, "Kestrane"), ignore_errors=True)

    # --- what a user downloads

    def test_checksums_and_sizes(self):
        for name, digest in sums().items():
            with open(os.path.join(DIST, name), "rb") as f:
                self.assertEqual(hashlib.sha256(f.read()).hexdigest(), digest, name)
        for path in (self.setup, *(os.path.join(self.folder, n) for n in ("kestrane.exe", "kestrane-query.exe"))):
            self.assertLessEqual(os.path.getsize(path), MAX_SIZE, path)

    def test_zip_is_a_portable_folder(self):
        with zipfile.ZipFile(self.zip) as z:
            names = z.namelist()
        top = "kestrane-%s/" % self.version
        self.assertEqual(names, sorted(names))
        self.assertEqual(names, [top] + [top + n for n in ("LICENSE.txt", "README.txt", "kestrane-query.exe",
                                                           "kestrane.exe")])
        for name in ("LICENSE.txt", "README.txt"):
            with open(os.path.join(self.folder, name), "rb") as f:
                text = f.read()
            with self.subTest(name):
                self.assertEqual(text.count(b"\n"), text.count(b"\r\n"))  # CRLF, as Notepad wants
                self.assertGreater(text.count(b"\r\n"), 5)
        with open(os.path.join(self.folder, "README.txt"), "rb") as f:
            readme = f.read()
        self.assertTrue(readme.startswith(b"\xef\xbb\xbf"))  # UTF-8 that Notepad recognises
        self.assertIn(("川E违章查询（Kestrane）" + self.version).encode(), readme)
        # Run from where it was unpacked, with nothing installed.
        r = self.prefix.run(os.path.join(self.folder, "kestrane-query.exe"), "--site", self.site.url, "--no-history",
                            "A1234")
        self.assertIn(A1234_SUMMARY, r.stdout.decode("utf-8"))

    def test_resources_declared_in_chinese(self):
        for exe in ("kestrane.exe", "kestrane-query.exe"):
            with self.subTest(exe):
                pe = pefile.PE(os.path.join(self.folder, exe))
                languages, types = set(), set()
                for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
                    types.add(kind.id)
                    for entry in kind.directory.entries:
                        for lang in entry.directory.entries:
                            languages.add((lang.data.lang, lang.data.sublang))
                self.assertEqual(languages, {CHINESE_PRC})
                self.assertTrue({pefile.RESOURCE_TYPE[t] for t in ("RT_ICON", "RT_GROUP_ICON", "RT_MANIFEST",
                                                                   "RT_VERSION")} <= types)
                self.assertEqual(self.translations(pe), [(0x0804, 1200)])
                strings = self.version_strings(pe)
                self.assertEqual(list(strings), [b"080404b0"])
                record = {k.decode(): v.decode() for k, v in strings[b"080404b0"].items()}
                self.assertEqual(record["OriginalFilename"], exe)
                self.assertEqual(record["InternalName"], exe[:-4])
                self.assertEqual(record["FileVersion"], self.version)
                self.assertEqual(record["ProductVersion"], self.version)
                self.assertEqual(record["CompanyName"], "Kestrane 开发者")
                self.assertIn("©", record["LegalCopyright"])
                self.assertTrue(record["FileDescription"].startswith(APP_NAME))
                self.assertIn(APP_NAME, record["ProductName"])

    @staticmethod
    def translations(pe):
        """(language, code page) pairs of the version record's Translation."""
        return [tuple(int(n, 16) for n in var.entry[b"Translation"].split()) for info in pe.FileInfo[0]
                if info.Key == b"VarFileInfo" for var in info.Var]

    @staticmethod
    def version_strings(pe):
        return {table.LangID: table.entries for info in pe.FileInfo[0] if info.Key == b"StringFileInfo"
                for table in info.StringTable}

    # --- installed, used, upgraded, removed

    def install(self, setup):
        self.prefix.run(setup, "/S", timeout=300)

    def uninstall(self):
        """Runs the uninstall entry's quiet command and waits until the uninstaller has gone (it goes on
        from a copy of itself in the temporary folder)."""
        entry = self.prefix.reg_values(UNINSTALL_KEY)
        quiet = entry["QuietUninstallString"]
        self.assertTrue(quiet.startswith('"') and quiet.endswith('" /S'), quiet)
        self.prefix.run(quiet[1:-4], "/S", timeout=300)
        gone = wait_for(lambda: not os.path.exists(self.prefix.install_dir) and
                        self.prefix.reg_values(UNINSTALL_KEY) is None, 120)
        self.assertTrue(gone, "the uninstaller left %s" % sorted(self.prefix.files()))

    def query(self, *args):
        exe = os.path.join(self.prefix.install_dir, "kestrane-query.exe")
        return self.prefix.run(exe, "--site", self.site.url, *args).stdout.decode("utf-8")

    def open_window(self):
        """Starts the program the Start-menu shortcut points at and waits until its window shows the
        site's data time; (process, X window, environment)."""
        link = os.path.join(self.prefix.start_menu, APP_NAME + ".lnk")
        self.assertTrue(os.path.isfile(link), link)
        target = lnk_target(link)
        self.assertEqual(self.prefix.unix(target), os.path.join(self.prefix.install_dir, "kestrane.exe"))
        state_file = os.path.join(self.tmp.name, "state.txt")
        if os.path.exists(state_file):
            os.remove(state_file)
        urllib.request.urlopen(self.site.url + "/__reset").read()
        env = dict(self.prefix.env, KESTRANE_SITE_URL=self.site.url,
                   KESTRANE_WINDOW_STATE_FILE="Z:" + state_file.replace("/", "\\"))
        proc = subprocess.Popen([WINE, target], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(lambda: proc.poll() is not None or (proc.kill(), proc.communicate()))

        def state():
            try:
                with open(state_file, encoding="utf-8") as f:
                    return dict(line.split("=", 1) for line in f.read().splitlines())
            except FileNotFoundError:
                return {}
        self.assertTrue(wait_for(lambda: state().get("caption"), 30), "the window wrote no state")
        # About a second after start the window shows the site's data time.
        shown = wait_for(lambda: state().get("DataTimeLabel.text") == "数据时间:2010-10-1908:30", 30)
        self.assertTrue(shown, (state().get("DataTimeLabel.text"), self.requests()))
        self.assertEqual(self.requests(), ["/index.aspx"])
        window = wait_for(lambda: subprocess.run(
            ["xdotool", "search", "--onlyvisible", "--pid", str(proc.pid), "--name", "^Kestrane"],
            capture_output=True, text=True, env=env).stdout.split(), 30)
        self.assertTrue(window, "no X window")
        return proc, int(window[0]), env

    def close_window(self, proc, window, env):
        """Asks the window to close as the window manager would: it must end cleanly."""
        send_close_request(env["DISPLAY"], window)
        _, err = proc.communicate(timeout=30)
        # Wine's own helpers (the desktop process the first window starts) write to the same stream;
        # their lines begin with "wine:". The program's own say nothing.
        own = [line for line in err.decode("utf-8", "replace").splitlines() if not line.startswith("wine:")]
        self.assertEqual((proc.returncode, own), (0, []))

    def start_window(self):
        self.close_window(*self.open_window())

    def requests(self):
        return [r["target"] for r in json.load(urllib.request.urlopen(self.site.url + "/__requests"))]

    def user_data(self):
        """The user's own data: a watch list and a proxy setting, as the user would leave them."""
        watch = os.path.join(self.prefix.roaming, "Kestrane", "plates")
        os.makedirs(os.path.dirname(watch), exist_ok=True)
        with open(watch, "w") as f:
            f.write("A1234\n")
        self.prefix.run("reg", "add", SETTINGS_KEY, "/v", "ProxyServer", "/t", "REG_SZ", "/d", "127.0.0.1:9", "/f")
        return watch

    def assertOnlyUserDataLeft(self, before_files, before_registry, watch):
        history = os.path.join(self.prefix.local, "Kestrane", "history.sqlite3")
        drive = os.path.join(self.prefix.path, "drive_c")
        user_data = {os.path.relpath(p, drive) for p in (os.path.dirname(history), os.path.dirname(watch))}
        left = {p for p in self.prefix.files() - before_files
                if not any(p == d or p.startswith(d + os.sep) for d in user_data)}
        self.assertEqual(left, set())
        self.assertFalse(os.path.exists(os.path.join(self.prefix.start_menu, APP_NAME + ".lnk")))
        self.assertIsNone(self.prefix.reg_values(UNINSTALL_KEY))
        registry = self.prefix.registry_text()
        for name in ("Kestrane", APP_NAME, "kestrane.exe"):
            self.assertEqual(registry.count(name), before_registry.count(name), name)
        # What the user made is still there.
        self.assertTrue(os.path.isfile(watch))
        self.assertTrue(os.path.isfile(history))
        shown = self.prefix.run(os.path.join(self.folder, "kestrane-query.exe"), "--show-history", "A1234")
        self.assertIn(STORED, shown.stdout.decode("utf-8"))
        self.assertEqual(self.prefix.reg_values(SETTINGS_KEY).get("ProxyServer"), "127.0.0.1:9")
        self.prefix.run("reg", "delete", SETTINGS_KEY, "/v", "ProxyServer", "/f")

    def test_install_use_uninstall(self):
        before_files, before_registry = self.prefix.files(), self.prefix.registry_text()
        self.install(self.setup)
        self.assertEqual(sorted(os.listdir(self.prefix.install_dir)), INSTALLED)
        for name in ("kestrane.exe", "kestrane-query.exe", "README.txt", "LICENSE.txt"):
            with open(os.path.join(self.prefix.install_dir, name), "rb") as a, \
                 open(os.path.join(self.folder, name), "rb") as b:
                self.assertEqual(a.read(), b.read(), name)
        entry = self.prefix.reg_values(UNINSTALL_KEY)
        windows_dir = self.prefix.run("winepath", "-w", self.prefix.install_dir).stdout.decode("utf-8").strip()
        self.assertEqual({k: v for k, v in entry.items() if k not in ("EstimatedSize",)}, {
            "DisplayName": APP_NAME,
            "DisplayVersion": self.version,
            "Publisher": "Kestrane 开发者",
            "DisplayIcon": windows_dir + "\\kestrane.exe,0",
            "InstallLocation": windows_dir,
            "UninstallString": '"%s\\uninstall.exe"' % windows_dir,
            "QuietUninstallString": '"%s\\uninstall.exe" /S' % windows_dir,
            "NoModify": 1,
            "NoRepair": 1,
        })
        size_kb = entry["EstimatedSize"]
        installed_kb = sum(os.path.getsize(os.path.join(self.folder, n)) for n in os.listdir(self.folder)) // 1024
        self.assertTrue(installed_kb <= size_kb <= installed_kb + 16, (size_kb, installed_kb))

        window = self.open_window()
        # While the window runs, the uninstaller fails and removes nothing (run in place, to wait for it).
        r = self.prefix.run(os.path.join(self.prefix.install_dir, "uninstall.exe"), "/S", "_?=" + windows_dir,
                            timeout=300, check=False)
        self.assertNotEqual(r.returncode, 0)
        self.assertEqual(sorted(os.listdir(self.prefix.install_dir)), INSTALLED)
        self.assertEqual(self.prefix.reg_values(UNINSTALL_KEY), entry)
        self.assertTrue(os.path.isfile(os.path.join(self.prefix.start_menu, APP_NAME + ".lnk")))
        self.close_window(*window)
        self.assertEqual(sorted(os.listdir(self.prefix.install_dir)), INSTALLED)  # the work files went
        self.assertIn(A1234_SUMMARY, self.query("A1234"))
        watch = self.user_data()
        self.uninstall()
        self.assertOnlyUserDataLeft(before_files, before_registry, watch)

    def test_upgrade_over_an_earlier_build(self):
        before_files, before_registry = self.prefix.files(), self.prefix.registry_text()
        # An earlier build: other bytes in each program (data after the image, which Windows ignores),
        # another version and a read-me of its own.
        earlier = os.path.join(self.tmp.name, "earlier")
        shutil.copytree(self.folder, earlier)
        for name in ("kestrane.exe", "kestrane-query.exe"):
            with open(os.path.join(earlier, name), "ab") as f:
                f.write(b"an earlier build")
        with open(os.path.join(earlier, "README.txt"), "ab") as f:
            f.write("旧版本\r\n".encode())
        earlier_setup = os.path.join(self.tmp.name, "kestrane-0.9.0.0-setup.exe")
        subprocess.run(["makensis", "-V1", "-INPUTCHARSET", "UTF8", "-DVERSION=0.9.0.0", "-DSTAGE=" + earlier,
                        "-DICON=" + os.path.join(ROOT, "resources", "icons", "kestrane.ico"),
                        "-DOUTFILE=" + earlier_setup, "-DSIZE_KB=4000",
                        os.path.join(ROOT, "packaging", "windows", "kestrane.nsi")], check=True, timeout=300)
        self.install(earlier_setup)
        self.assertEqual(self.prefix.reg_values(UNINSTALL_KEY)["DisplayVersion"], "0.9.0.0")
        self.assertIn(A1234_SUMMARY, self.query("A1234"))  # the earlier build's history
        watch = self.user_data()

        # While the earlier window runs, its program cannot be replaced: the silent setup fails and
        # changes nothing, rather than leave the earlier program under the new version's entry.
        window = self.open_window()
        r = self.prefix.run(self.setup, "/S", timeout=300, check=False)
        self.assertNotEqual(r.returncode, 0)
        self.assertEqual(self.prefix.reg_values(UNINSTALL_KEY)["DisplayVersion"], "0.9.0.0")
        with open(os.path.join(self.prefix.install_dir, "kestrane.exe"), "rb") as a, \
             open(os.path.join(earlier, "kestrane.exe"), "rb") as b:
            self.assertEqual(a.read(), b.read())
        self.close_window(*window)

        self.install(self.setup)
        self.assertEqual(sorted(os.listdir(self.prefix.install_dir)), INSTALLED)
        for name in ("kestrane.exe", "kestrane-query.exe", "README.txt"):
            with open(os.path.join(self.prefix.install_dir, name), "rb") as a, \
                 open(os.path.join(self.folder, name), "rb") as b:
                self.assertEqual(a.read(), b.read(), name)
        self.assertEqual(self.prefix.reg_values(UNINSTALL_KEY)["DisplayVersion"], self.version)
        self.assertIn(STORED, self.query("--show-history", "A1234"))  # kept over the upgrade
        self.start_window()
        self.uninstall()
        self.assertOnlyUserDataLeft(before_files, before_registry, watch)


if __name__ == "__main__":
    DIST = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
