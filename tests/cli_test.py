#!/usr/bin/env python3
"""End-to-end checks of `kestrane-query --page`: real files, the real binary."""
import array
import fcntl
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import time
import unittest
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "site"))
import pages  # noqa: E402
from site_process import SiteProcess  # noqa: E402

BINARY = None
# Loopback only: never through a proxy from the environment.
URLS = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def run(*args, env_lang="C.UTF-8"):
    env = dict(os.environ, LANG=env_lang, LC_ALL=env_lang)
    if env_lang.startswith("zh_CN."):
        env["LOCPATH"] = gb_locales()
    return subprocess.run([BINARY, *args], capture_output=True, env=env, timeout=60)


_locales = None


def gb_locales():
    """A folder with the locales zh_CN.GBK and zh_CN.GB18030 (for LOCPATH), made once with localedef from
    the system's locale sources: no locale needs to be installed."""
    global _locales
    if _locales is None:
        folder = tempfile.TemporaryDirectory()
        makers = [(charmap, subprocess.Popen(["localedef", "-i", "zh_CN", "-f", charmap,
                                              os.path.join(folder.name, "zh_CN." + charmap)],
                                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE))
                  for charmap in ("GBK", "GB18030")]
        for charmap, maker in makers:
            _, err = maker.communicate(timeout=300)
            # localedef exits 1 after mere warnings; the locale is there all the same.
            if not os.path.exists(os.path.join(folder.name, "zh_CN." + charmap, "LC_CTYPE")):
                raise RuntimeError("localedef made no zh_CN.%s (Debian's locales package has its sources): %s"
                                   % (charmap, err.decode(errors="replace")))
        _locales = folder
    return _locales.name


class PageTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.dir.cleanup()

    def write(self, data, name="WZ.txt"):
        path = os.path.join(self.dir.name, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def query_json(self, data, plate="a1234"):
        r = run("--json", "--page", self.write(data), plate)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        return json.loads(r.stdout.decode("utf-8"))

    def test_records_and_summary(self):
        got = self.query_json(pages.result_page("川EA1234", pages.SAMPLE_RECORDS))
        self.assertEqual(got["plate"], "川EA1234")
        self.assertEqual(got["recordCount"], 4)
        self.assertEqual(got["pointsTotal"], 2 + 3 + 12 + 9)
        self.assertEqual(got["fineTotal"], 200)
        self.assertEqual(got["summary"], "川EA1234 共有:4条违章记录，合计扣:26分 大约罚款:200元")
        self.assertEqual(got["records"][0], {
            "reason": "驾驶人未按规定使用安全带", "time": "2010-10-19 08:30", "place": "人民南路二段",
            "code": "1240", "department": "市交警支队一大队", "points": "2", "fine": "200"})
        self.assertEqual(got["records"][1]["fine"], "150")
        self.assertEqual(got["records"][2]["reason"], "饮酒后驾驶营运机动车")
        self.assertEqual(got["records"][2]["points"], "12")
        self.assertEqual(got["records"][3]["reason"], "无原因，请查看违章代码！")
        self.assertEqual(got["records"][3]["fine"], "未知")

    def test_no_record(self):
        for data in (pages.no_record_page(), b"", b"\x00abc"):
            got = self.query_json(data, "B9876")
            self.assertEqual(got["records"], [])
            self.assertEqual(got["recordCount"], 0)
            self.assertEqual(got["summary"], "川EB9876 没有违章记录！")
        r = run("--page", self.write(pages.no_record_page()), "B9876")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout.decode(), "川EB9876 没有违章记录！\n1、恭喜你！无违章记录！\n\n2、车型或车牌号输入错误！\n")

    def test_extra_cells_and_missing_end(self):
        page = pages.result_page("川EA1234", pages.SAMPLE_RECORDS[:1])
        page += (pages.MARKER + "x      </td>").encode() * 6 + (pages.MARKER + "no end").encode()
        got = self.query_json(page)
        self.assertEqual(got["recordCount"], 2)  # 7 + 7 markers; the seventh extra cell has no end
        self.assertEqual(got["records"][1]["department"], "")
        self.assertEqual(got["records"][1]["reason"], "x      ")

    def test_points_empty_where_column_stays_empty(self):
        got = self.query_json(pages.result_page("川EA1234", [("r", "t  x", "p", "1074", "d")]))
        self.assertEqual(got["records"][0]["points"], "")
        self.assertEqual(got["records"][0]["time"], "t")  # cut at the first two blanks
        self.assertEqual(got["summary"], "川EA1234 共有:1条违章记录，合计扣:0分")

    def test_invalid_utf8_is_no_result_page(self):
        # One bad byte and the page converts to nothing: it is not a page without records.
        path = self.write(pages.result_page("川EA1234", pages.SAMPLE_RECORDS) + b"\xff")
        r = run("--json", "--page", path, "a1234")
        self.assertEqual(r.returncode, 1, r.stderr.decode())
        self.assertEqual(r.stderr.decode(), "网络出错，无法获取 川EA1234 违章数据！\n原因：页面不是有效的 UTF-8\n")
        got = json.loads(r.stdout.decode("utf-8"))
        self.assertEqual((got["records"], got["error"]["kind"]), ([], "notUtf8"))
        r = run("--page", path, "a1234")
        self.assertEqual((r.returncode, r.stdout), (1, b""))

    def test_zero_byte_ends_the_page(self):
        one = pages.result_page("川EA1234", pages.SAMPLE_RECORDS[:1])
        page = one[:-20] + b"\x00" + pages.result_page("川EA1234", pages.SAMPLE_RECORDS)
        self.assertEqual(self.query_json(page)["recordCount"], 1)

    def test_json_escapes_page_text(self):
        got = self.query_json(pages.result_page("川EA1234", [('say "hi"\\\t\x01', "t", "p", "1240", "d")]))
        self.assertEqual(got["records"][0]["reason"], 'say "hi"\\\t\x01')

    def test_plain_table_is_aligned(self):
        r = run("--page", self.write(pages.result_page("川EA1234", pages.SAMPLE_RECORDS[:2])), "A1234")
        self.assertEqual(r.returncode, 0)
        lines = r.stdout.decode().splitlines()
        self.assertTrue(lines[0].startswith("违章原因"))
        # The time column starts at the same screen column on every line (wide characters count two).
        def column_of(line, text):
            prefix = line[:line.index(text)]
            return sum(2 if ord(ch) > 0x7F else 1 for ch in prefix)
        self.assertEqual(column_of(lines[0], "违章时间"), column_of(lines[2], "2010-10-19"))
        self.assertEqual(column_of(lines[2], "2010-10-19"), column_of(lines[3], "2010-10-20"))
        self.assertEqual(lines[-1], "川EA1234 共有:2条违章记录，合计扣:5分 大约罚款:200元")

    def test_plain_output_has_no_control_characters(self):
        r = run("--page", self.write(pages.result_page("川EA1234", [("\x1b[31mred", "t", "p", "1240", "d")])), "A1234")
        self.assertNotIn(b"\x1b", r.stdout)

    def test_odd_page_files(self):
        fifo = os.path.join(self.dir.name, "fifo")
        os.mkfifo(fifo)
        big = self.write(b"x", "big")
        os.truncate(big, (256 << 20) + 1)  # sparse: one byte over the cap
        cases = ((fifo, "不是普通文件"), ("/dev/zero", "不是普通文件"), (self.dir.name, "不是普通文件"),
                 (big, "超过 256 MiB"), (os.path.join(self.dir.name, "missing"), "无法读取文件"))
        for path, message in cases:
            with self.subTest(path=path):
                r = run("--page", path, "A1234")  # a FIFO must not block, /dev/zero must not be read
                self.assertEqual(r.returncode, 2)
                self.assertIn(message, r.stderr.decode())
                self.assertEqual(r.stdout, b"")
        # Exactly the cap is read (up to its first zero byte: the page, then the sparse rest).
        edge = self.write(pages.no_record_page(), "edge")
        os.truncate(edge, 256 << 20)
        r = run("--page", edge, "B9876")
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertTrue(r.stdout.decode().startswith("川EB9876 没有违章记录！"))

    def test_page_text_reaches_the_terminal_without_controls(self):
        # C0 and C1 controls (CSI, OSC), DEL, and characters that reorder text on screen (each range to
        # its ends): all blanks on a terminal, UTF-8 or GB, all kept exactly in JSON.
        hostile = ("a\x1b]0;title\x07b\u009b2Jc\u009dd\x7fe\u202ef\u2066g\u200fh"
                   "\u202ai\u2069j\u061ck\u200el\u2028m\u2029n\x1fo\x80p\x9fq")
        page = self.write(pages.result_page("川EA1234", [(hostile, "t", "p\u0085q", "1240", "d")]))
        for lang, encoding in (("C.UTF-8", "utf-8"), ("zh_CN.GB18030", "gb18030"), ("zh_CN.GBK", "gb18030")):
            with self.subTest(lang=lang):
                r = run("--page", page, "A1234", env_lang=lang)
                self.assertEqual(r.returncode, 0, r.stderr)
                out = r.stdout.decode(encoding)
                for ch in ("\x1b", "\x07", "\x7f", "\u009b", "\u009d", "\u0085", "\u202e", "\u2066", "\u200f",
                           "\u202a", "\u2069", "\u061c", "\u200e", "\u2028", "\u2029", "\x1f", "\x80", "\x9f"):
                    self.assertNotIn(ch, out)
                self.assertIn("a ]0;title b 2Jc d e f g h i j k l m n o p q", out)
                self.assertIn("违章原因", out)
        got = self.query_json(pages.result_page("川EA1234", [(hostile, "t", "p\u0085q", "1240", "d")]))
        self.assertEqual(got["records"][0]["reason"], hostile)
        self.assertEqual(got["records"][0]["place"], "p\u0085q")

    def test_failed_writes_are_reported(self):
        if not os.path.exists("/dev/full"):
            self.skipTest("no /dev/full here")
        page = self.write(pages.result_page("川EA1234", pages.SAMPLE_RECORDS))
        for args in (("--page", page, "A1234"), ("--json", "--page", page, "A1234"), ("--help",)):
            with self.subTest(args=args):
                with open("/dev/full", "wb") as full:
                    r = subprocess.run([BINARY, *args], stdout=full, stderr=subprocess.PIPE, timeout=60,
                                       env=dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8"))
                self.assertNotEqual(r.returncode, 0)
                self.assertIn("无法写出结果", r.stderr.decode())

    def test_gbk_terminal(self):
        r = run("--page", self.write(pages.no_record_page()), "川A12".encode("gbk"), env_lang="zh_CN.GBK")
        self.assertEqual(r.returncode, 0)
        self.assertTrue(r.stdout.decode("gbk").startswith("川E川A12 没有违章记录！"))

    def test_plate_rules(self):
        path = self.write(pages.no_record_page())
        self.assertEqual(self.query_json(pages.no_record_page(), "川a12")["plate"], "川E川A12")
        for plate in ("A123", "A12345", "川川A1", ""):
            r = run("--page", path, plate)
            self.assertEqual(r.returncode, 2, plate)
            self.assertIn("车牌号", r.stderr.decode())
            self.assertEqual(r.stdout, b"")
        # Five bytes, but with a control character: it would be sent escaped and stored out of reach.
        for plate in ("A\x01234", "A12\x1b3", "A123\x7f", "A\t234"):
            r = run("--page", path, plate)
            self.assertEqual(r.returncode, 2, repr(plate))
            self.assertIn("车牌号含有控制字符", r.stderr.decode())
            self.assertEqual(r.stdout, b"")

    def test_usage_errors(self):
        path = self.write(pages.no_record_page())
        for args in ((), ("--page",), ("--bogus", "--page", path, "A1234"), ("--page", path, "A1234", "B1234"),
                     ("--page", os.path.join(self.dir.name, "missing"), "A1234"), ("--page", self.dir.name, "A1234")):
            r = run(*args)
            self.assertEqual(r.returncode, 2, args)
            self.assertNotEqual(r.stderr, b"", args)
        r = run("--help")
        self.assertEqual(r.returncode, 0)
        self.assertIn("用法", r.stdout.decode())
        # Every option of the table is in the help, with its short name.
        for line in ("-j, --json", "-s, --site 网址", "-p, --proxy 主机:端口", "-m, --max-time 秒", "-r, --retries 次数",
                     "-w, --retry-wait 秒", "-f, --page 文件", "-d, --data-time", "-V, --version", "-h, --help"):
            self.assertIn(line, r.stdout.decode())
        r = run("-V")
        self.assertEqual((r.returncode, r.stdout.decode()), (0, "kestrane-query 1.0.0.0\n"))
        self.assertEqual(self.query_json(pages.no_record_page(), "B9876")["recordCount"], 0)
        r = run("-j", "-f", path, "B9876")  # short names
        self.assertEqual(json.loads(r.stdout)["recordCount"], 0)


class LiveTest(unittest.TestCase):
    """kestrane-query PLATE against the fixture site over loopback."""

    @classmethod
    def setUpClass(cls):
        cls.site = SiteProcess()
        cls.url = cls.site.url

    @classmethod
    def tearDownClass(cls):
        cls.site.stop()

    def setUp(self):
        URLS.open(self.url + "/__reset").read()
        self.work = tempfile.TemporaryDirectory()
        self.data = tempfile.TemporaryDirectory()  # the history's place

    def tearDown(self):
        self.work.cleanup()
        self.data.cleanup()

    def live(self, *args, **env):
        full = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8", TMPDIR=self.work.name,
                    XDG_CONFIG_HOME=self.work.name, XDG_DATA_HOME=self.data.name)
        full.update(env)
        full.pop("http_proxy", None)
        return subprocess.run([BINARY, *args], capture_output=True, env=full, timeout=60)

    def requests(self):
        return json.loads(URLS.open(self.url + "/__requests").read())

    def test_lists_records_and_leaves_no_work_file(self):
        r = self.live("--json", "--site", self.url, "a1234")
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        got = json.loads(r.stdout)
        self.assertEqual(got["recordCount"], 4)
        self.assertEqual(got["summary"], "川EA1234 共有:4条违章记录，合计扣:26分 大约罚款:200元")
        self.assertEqual([q["line"] for q in self.requests()],
                         ["GET /R_WeiFa.aspx?cbh=%e5%b7%9dEA1234%20&type=%e5%b0%8f%e5%9e%8b%e6%b1%bd%e8%bd%a6 HTTP/1.1"])
        self.assertEqual(os.listdir(self.work.name), [])  # the private work folder is gone
        self.assertEqual(r.stderr, b"")  # no progress bar when stderr is no terminal

    def test_site_from_environment_and_proxy(self):
        r = self.live("--proxy", "127.0.0.1:" + self.url.rsplit(":", 1)[1], "B5678", KESTRANE_SITE_URL="http://site.invalid/")
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertTrue(r.stdout.decode().endswith("川EB5678 共有:2条违章记录，合计扣:5分 大约罚款:200元\n"))
        self.assertTrue(self.requests()[0]["line"].startswith("GET http://site.invalid/R_WeiFa.aspx?cbh="))

    def test_network_failure_and_its_cause(self):
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        closed_port = closed.getsockname()[1]
        closed.close()
        cases = (
            (("--site", self.url, "E0404"), "E0404", "原因：服务器返回 HTTP 404", "httpStatus", 404),
            (("--site", self.url, "E0500"), "E0500", "原因：服务器返回 HTTP 500", "httpStatus", 500),
            (("--retries", "0", "--site", "http://127.0.0.1:%d" % closed_port, "A1234"), "A1234",
             "原因：无法连接 127.0.0.1:%d" % closed_port, "refused", None),
            (("--retries", "0", "--site", self.url, "ELEN1"), "ELEN1", "原因：服务器声称的长度超过 256 MiB", "tooLarge",
             200),
        )
        for args, plate, cause, kind, status in cases:
            with self.subTest(args=args):
                r = self.live(*args)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stdout, b"")
                self.assertEqual(r.stderr.decode(), "网络出错，无法获取 川E%s 违章数据！\n%s\n" % (plate, cause))
                self.assertEqual(os.listdir(self.work.name), [])
                got = json.loads(self.live("--json", *args).stdout)
                self.assertEqual(got["records"], [])
                self.assertEqual(got["summary"], "网络出错，无法获取 川E%s 违章数据！" % plate)
                self.assertEqual(got["error"]["kind"], kind)
                self.assertEqual(got["error"].get("httpStatus"), status)
                self.assertEqual(got["error"]["message"], cause[len("原因："):])

    def test_no_record(self):
        r = self.live("--site", self.url, "C0000")
        self.assertEqual(r.returncode, 0)
        self.assertTrue(r.stdout.decode().startswith("川EC0000 没有违章记录！\n1、恭喜你！"))

    def test_proxy_from_registry_file(self):
        config = os.path.join(self.work.name, "config")
        os.makedirs(os.path.join(config, "kestrane"))
        port = self.url.rsplit(":", 1)[1]
        with open(os.path.join(config, "kestrane", "registry.reg"), "w", encoding="utf-16") as f:
            f.write("Windows Registry Editor Version 5.00\n\n"
                    "[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings]\n"
                    '"ProxyEnable"=dword:00000001\n"ProxyServer"="127.0.0.1:%s"\n' % port)
        r = self.live("A1234", KESTRANE_SITE_URL="http://site.invalid", XDG_CONFIG_HOME=config)
        shutil.rmtree(config)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertTrue(self.requests()[0]["line"].startswith("GET http://site.invalid/R_WeiFa.aspx?cbh="))

    def test_data_time(self):
        r = self.live("--data-time", "--site", self.url)
        self.assertEqual((r.returncode, r.stdout.decode()), (0, "数据时间:2010-10-1908:30\n"))
        URLS.open(self.url + "/__home?body=" + urllib.parse.quote("<html>maintenance</html>")).read()
        try:
            r = self.live("--data-time", "--site", self.url)
        finally:
            URLS.open(self.url + "/__home?reset=1").read()
        self.assertEqual((r.returncode, r.stderr.decode()), (1, "网络出错，数据时间获取失败！\n"))
        self.assertEqual(self.live("--data-time", "--json", "A1234").returncode, 2)

    def wait_for_request(self, timeout=20):
        deadline = time.monotonic() + timeout
        while not self.requests():
            self.assertLess(time.monotonic(), deadline, "the request never came")
            time.sleep(0.02)

    def start(self, *args, **env):
        full = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8", TMPDIR=self.work.name,
                    XDG_CONFIG_HOME=self.work.name, XDG_DATA_HOME=self.data.name)
        full.update(env)
        full.pop("http_proxy", None)
        return subprocess.Popen([BINARY, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=full,
                                cwd=env.get("CWD"))

    def test_signals_during_a_download_remove_the_work_folder(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig):
                URLS.open(self.url + "/__reset").read()
                p = self.start("--site", self.url, "EHANG")
                self.wait_for_request()
                p.send_signal(sig)
                out, err = p.communicate(timeout=10)
                self.assertEqual(p.returncode, 130, err.decode())
                self.assertEqual(os.listdir(self.work.name), [])

    def test_interrupted_during_a_long_scrape(self):
        # 9,999 records into a pipe that is read slowly: the scrape is long. Interrupted, it stops at its
        # next record: nothing is freed under it, the folder goes, the status is 130.
        p = self.start("--json", "--site", self.url, "G9999")
        fd = p.stdout.fileno()
        waiting = array.array("i", [0])
        deadline = time.monotonic() + 20
        while True:  # until the scrape is held up by the full pipe
            fcntl.ioctl(fd, termios.FIONREAD, waiting)
            if waiting[0] >= 60000:
                break
            self.assertLess(time.monotonic(), deadline, "the scrape never filled the pipe")
            time.sleep(0.01)
        p.send_signal(signal.SIGTERM)
        got = b""
        while True:
            piece = os.read(fd, 4096)
            if not piece:
                break
            got += piece
            time.sleep(0.005)
        p.wait(timeout=10)
        p.stdout.close()
        err = p.stderr.read().decode()
        p.stderr.close()
        self.assertEqual(p.returncode, 130, err)
        self.assertLess(got.count(b'"reason"'), 9999)  # it stopped early
        self.assertEqual(os.listdir(self.work.name), [])

    def test_total_time_limit_and_temporary_folder(self):
        # A body that stalls: --max-time ends it as a network failure. TMPDIR that is no directory: the
        # private folder goes to the system's temporary directory, never the current one.
        cwd = tempfile.TemporaryDirectory()
        self.addCleanup(cwd.cleanup)
        started = time.monotonic()
        p = self.start("--max-time", "2", "--site", self.url, "ESLOW", TMPDIR=os.path.join(self.work.name, "none"),
                       CWD=cwd.name)
        self.wait_for_request()
        self.assertEqual(os.listdir(cwd.name), [])
        out, err = p.communicate(timeout=30)
        self.assertLess(time.monotonic() - started, 10)
        self.assertEqual(p.returncode, 1)
        self.assertIn("超过 2 秒仍未完成", err.decode())
        self.assertTrue(err.decode().endswith("网络出错，无法获取 川EESLOW 违章数据！\n原因：超过 2 秒仍未完成\n"))
        for option, bad in (("--max-time", "0"), ("--max-time", "x"), ("-m", "-1"), ("--max-time", "99999999999"),
                            ("--retries", "101"), ("-r", "x"), ("--retry-wait", "0"), ("-w", "3601")):
            self.assertEqual(self.live(option, bad, "A1234").returncode, 2, (option, bad))

    def test_proxy_with_scheme(self):
        r = self.live("--proxy", "http://127.0.0.1:" + self.url.rsplit(":", 1)[1], "B5678",
                      KESTRANE_SITE_URL="http://site.invalid/")
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertTrue(self.requests()[0]["line"].startswith("GET http://site.invalid/R_WeiFa.aspx?cbh="))
        self.assertEqual(self.live("--proxy", "socks5://127.0.0.1:1080", "B5678").returncode, 2)

    def test_data_time_text_is_safe_on_a_terminal(self):
        body = '<span id="LaTime1">2010\x1b]0;owned\x07-10\u009b2J-19\u202e 08:30</span>'
        URLS.open(self.url + "/__home?body=" + urllib.parse.quote(body)).read()
        try:
            r = self.live("--data-time", "--site", self.url)
        finally:
            URLS.open(self.url + "/__home?reset=1").read()
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertEqual(r.stdout.decode(), "数据时间:2010 ]0;owned -10 2J-19 08:30\n")

    def test_bad_site_or_proxy(self):
        for args in (("--site", "ftp://x", "A1234"), ("--site", "127.0.0.1", "A1234"), ("--proxy", "nohost", "A1234"),
                     ("--proxy", "h:", "A1234"), ("--page", "x", "--site", self.url, "A1234")):
            r = self.live(*args)
            self.assertEqual(r.returncode, 2, args)


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=1)
