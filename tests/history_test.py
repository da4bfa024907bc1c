#!/usr/bin/env python3
"""kestrane-query's history, several plates, --changes, --show-history, the watch list and the desktop
notice: the real binary against the fixture site on loopback, real SQLite files in temporary folders, and
a real notification server (dunst) on a private session bus and X server, or a stand-in one
(notice_server.py) on a private session bus.

history_test.py KESTRANE_QUERY"""
import json
import os
import select
import shutil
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
import pages  # noqa: E402
from site_process import SiteProcess  # noqa: E402

BINARY = None
URLS = urllib.request.build_opener(urllib.request.ProxyHandler({}))
V1_FILE = os.path.join(HERE, "data", "history-v1.sqlite3")
V2_FILE = os.path.join(HERE, "data", "history-v2.sqlite3")


class HistoryCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = SiteProcess()
        cls.url = cls.site.url

    @classmethod
    def tearDownClass(cls):
        cls.site.stop()

    def setUp(self):
        URLS.open(self.url + "/__reset").read()
        self.dir = tempfile.TemporaryDirectory()
        self.db = os.path.join(self.dir.name, "history.sqlite3")
        self.config = os.path.join(self.dir.name, "config")

    def tearDown(self):
        self.dir.cleanup()

    def env(self, **more):
        env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8", TMPDIR=self.dir.name,
                   XDG_CONFIG_HOME=self.config, XDG_DATA_HOME=os.path.join(self.dir.name, "data"))
        env.pop("http_proxy", None)
        env.update(more)
        return env

    def query(self, *args, history=True, **env):
        extra = ["--history", self.db] if history else []
        return subprocess.run([BINARY, "--site", self.url, "--pause", "0", *extra, *args], capture_output=True,
                              env=self.env(**env), timeout=120)

    def show(self, plate, path=None):
        r = subprocess.run([BINARY, "--json", "--history", path or self.db, "--show-history", plate],
                           capture_output=True, env=self.env(), timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        return json.loads(r.stdout)

    def wait_for(self, condition, what):
        deadline = time.monotonic() + 30
        while not condition():
            self.assertLess(time.monotonic(), deadline, what)
            time.sleep(0.05)

    def interrupt(self, run, signum=signal.SIGINT):
        """Sends signum to a running run: (seconds until it ended, its stderr)."""
        start = time.monotonic()
        run.send_signal(signum)
        try:
            _, err = run.communicate(timeout=60)
        finally:
            run.kill()
            run.wait()
        return time.monotonic() - start, err.decode()

    def requested_plates(self):
        lines = [q["line"] for q in json.loads(URLS.open(self.url + "/__requests").read())]
        return [line.split("cbh=%e5%b7%9dE", 1)[1][:5] for line in lines if "cbh=" in line]


class ChangesTest(HistoryCase):
    def test_records_added_and_gone_between_queries(self):
        # WATCH lists records 1-3, then 2-4, then 1-3 again.
        first = self.query("--changes", "--json", "WATCH")
        self.assertEqual(first.returncode, 3, first.stderr.decode())
        changes = json.loads(first.stdout)["changes"]
        self.assertTrue(changes["firstQuery"])
        self.assertEqual([r["time"] for r in changes["added"]], ["2010-10-19 08:30", "2010-10-20 17:05", "2010-11-02 10:12"])

        second = self.query("--changes", "WATCH")
        self.assertEqual(second.returncode, 3, second.stderr.decode())
        lines = second.stdout.decode().splitlines()
        self.assertEqual(lines[0], "川EWATCH 共有:3条违章记录，合计扣:24分")
        self.assertEqual(lines[1], "新增 1 条，不再列出 1 条：")
        self.assertTrue(lines[2].startswith("+") and "2010-11-05 21:40" in lines[2] and "沱江路" in lines[2], lines)
        self.assertTrue(lines[3].startswith("-") and "2010-10-19 08:30" in lines[3], lines)
        self.assertEqual(len(lines), 4)

        # The cleared record is listed again: known already, so not new (status 0); the fourth is gone.
        third = self.query("--changes", "--json", "WATCH")
        self.assertEqual(third.returncode, 0, third.stderr.decode())
        third = json.loads(third.stdout)["changes"]
        self.assertEqual(([r["time"] for r in third["added"]], [r["time"] for r in third["relisted"]],
                          [r["time"] for r in third["cleared"]]), ([], ["2010-10-19 08:30"], ["2010-11-05 21:40"]))
        self.assertIsNotNone(third["relisted"][0]["cleared"])  # when it had stopped being listed
        # In the table it has a marker of its own (records 2-4 again).
        fourth = self.query("--changes", "WATCH")
        self.assertEqual(fourth.returncode, 0, fourth.stderr.decode())
        fourth = fourth.stdout.decode().splitlines()
        self.assertEqual(fourth[1], "新增 0 条，再次列出 1 条，不再列出 1 条：")
        self.assertTrue(fourth[2].startswith("*") and "2010-11-05 21:40" in fourth[2], fourth)
        self.assertTrue(fourth[3].startswith("-") and "2010-10-19 08:30" in fourth[3], fourth)

        stored = self.show("watch")
        self.assertEqual(stored["plate"], "川EWATCH")
        self.assertEqual([q["recordCount"] for q in stored["queries"]], [3, 3, 3, 3])
        by_time = {r["time"]: r for r in stored["records"]}
        self.assertEqual(len(by_time), 4)
        self.assertIsNotNone(by_time["2010-10-19 08:30"]["cleared"])
        self.assertIsNone(by_time["2010-11-05 21:40"]["cleared"])
        self.assertEqual(by_time["2010-11-05 21:40"]["reason"], "无原因，请查看违章代码！")
        self.assertEqual(by_time["2010-10-20 17:05"]["firstSeen"], stored["queries"][0]["askedAt"])
        self.assertEqual(by_time["2010-10-20 17:05"]["lastSeen"], stored["queries"][3]["askedAt"])

        # Nothing new: status 0; the table form of the history shows the same.
        self.assertEqual(self.query("--changes", "A1234").returncode, 3)
        again = self.query("--changes", "A1234")
        self.assertEqual((again.returncode, again.stdout.decode().splitlines()[1]), (0, "与上次查询相比没有变化"))
        text = subprocess.run([BINARY, "--history", self.db, "--show-history", "WATCH"], capture_output=True,
                              env=self.env(), timeout=60).stdout.decode()
        self.assertIn("存有 4 次查询", text)
        self.assertEqual(sum(1 for line in text.splitlines() if line.startswith("不再列出")), 1)

    def test_a_glitch_between_two_normal_pages_is_no_alarm(self):
        # GLTCH and MAINT list two records, then give one page that is no result page, then the two again.
        for plate, glitch_status, glitch_line, after_line, stored in (
                ("GLTCH", 1, None, "与上次查询相比没有变化", 2),
                # A page of another kind reads as one without records (the site's page without records has
                # nothing of its own to tell it by); the records known before are then listed again.
                ("MAINT", 0, "新增 0 条，不再列出 2 条：", "新增 0 条，再次列出 2 条，不再列出 0 条：", 3)):
            with self.subTest(plate=plate):
                self.assertEqual(self.query("--changes", plate).returncode, 3)
                glitch = self.query("--changes", plate)
                self.assertEqual(glitch.returncode, glitch_status, glitch.stderr.decode())
                if glitch_line is None:
                    self.assertEqual(glitch.stderr.decode(),
                                     "网络出错，无法获取 川E%s 违章数据！\n原因：页面不是有效的 UTF-8\n" % plate)
                    self.assertEqual(glitch.stdout, b"")
                else:
                    self.assertEqual(glitch.stdout.decode().splitlines()[1], glitch_line)
                after = self.query("--changes", plate)
                self.assertEqual(after.returncode, 0, after.stderr.decode())  # nothing new
                self.assertEqual(after.stdout.decode().splitlines()[1], after_line)
                self.assertEqual(len(self.show(plate)["queries"]), stored)  # the glitch not stored

    def test_data_time_is_kept_with_the_queries(self):
        r = self.query("--data-time", "A1234", "B5678")
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertTrue(r.stdout.decode().startswith("数据时间:2010-10-1908:30\n"))
        self.assertEqual([q["dataTime"] for q in self.show("A1234")["queries"]], ["2010-10-1908:30"])
        self.assertIsNone(self.show("C0000")["queries"] or None)

    def test_failures_and_page_runs_store_nothing(self):
        self.assertEqual(self.query("E0404", "--retries", "0").returncode, 1)
        self.assertEqual(self.show("E0404")["queries"], [])
        page = os.path.join(self.dir.name, "page.html")
        with open(page, "wb") as f:
            f.write(URLS.open(self.url + "/R_WeiFa.aspx?cbh=%E5%B7%9DEA1234%20&type=%E5%B0%8F%E5%9E%8B%E6%B1%BD%E8%BD%A6").read())
        r = subprocess.run([BINARY, "--page", page, "A1234"], capture_output=True, env=self.env(), timeout=60)
        self.assertEqual(r.returncode, 0)
        self.assertFalse(os.path.exists(os.path.join(self.dir.name, "data")))
        # --no-history: nothing written anywhere; the default place otherwise.
        self.assertEqual(self.query("A1234", history=False).returncode, 0)
        default = os.path.join(self.dir.name, "data", "kestrane", "history.sqlite3")
        self.assertTrue(os.path.exists(default))
        os.remove(default)
        self.assertEqual(self.query("--no-history", "A1234", history=False).returncode, 0)
        self.assertFalse(os.path.exists(default))


class SeveralPlatesTest(HistoryCase):
    def test_each_plate_in_turn_grouped_with_its_failures(self):
        r = self.query("--retries", "0", "A1234", "e0404", "B5678")
        self.assertEqual(r.returncode, 1)
        out = r.stdout.decode()
        self.assertLess(out.index("川EA1234 共有:4条"), out.index("川EB5678 共有:2条"))
        self.assertIn("\n\n", out)  # the plates' tables apart
        self.assertIn("川EE0404", r.stderr.decode())
        self.assertIn("原因：服务器返回 HTTP 404", r.stderr.decode())
        self.assertEqual(self.requested_plates(), ["A1234", "E0404", "B5678"])

        URLS.open(self.url + "/__reset").read()
        r = self.query("--json", "--retries", "0", "A1234", "E0404", "C0000")
        lines = r.stdout.decode().splitlines()
        self.assertEqual(len(lines), 3)  # JSON Lines: one object a plate
        objects = [json.loads(line) for line in lines]
        self.assertEqual([o["plate"] for o in objects], ["川EA1234", "川EE0404", "川EC0000"])
        self.assertEqual(objects[1]["error"]["httpStatus"], 404)
        self.assertEqual(objects[2]["recordCount"], 0)

    def test_pause_between_plates(self):
        start = time.monotonic()
        r = subprocess.run([BINARY, "--site", self.url, "--history", self.db, "--pause", "2", "A1234", "B5678"],
                           capture_output=True, env=self.env(), timeout=60)
        self.assertEqual(r.returncode, 0)
        self.assertGreaterEqual(time.monotonic() - start, 2.0)

    def test_bad_usage(self):
        for args in (["A1234", "A12"], ["--watch", "A1234"], ["--show-history", "A1234", "B5678"],
                     ["--no-history", "--changes", "A1234"], ["--pause", "-1", "A1234"], ["--page", "x", "--changes", "A1234"]):
            r = self.query(*args)
            self.assertEqual(r.returncode, 2, args)
            self.assertIn("kestrane-query: ", r.stderr.decode())
        self.assertEqual(self.requested_plates(), [])


class HistoryFileTest(HistoryCase):
    def check_refused(self, path, wanted):
        with open(path, "rb") as f:
            before = f.read()
        r = self.query("A1234", "--history", path, history=False)
        self.assertEqual(r.returncode, 2, r.stderr.decode())
        self.assertIn(wanted, r.stderr.decode())
        with open(path, "rb") as f:
            self.assertEqual(f.read(), before)
        self.assertFalse(os.path.exists(path + "-wal"))
        r = subprocess.run([BINARY, "--history", path, "--show-history", "A1234"], capture_output=True,
                           env=self.env(), timeout=60)
        self.assertEqual(r.returncode, 2)

    def test_files_that_are_no_history_are_left_alone(self):
        garbage = os.path.join(self.dir.name, "garbage.sqlite3")
        with open(garbage, "wb") as f:
            f.write(b"not a database at all\n" * 300)
        self.check_refused(garbage, "历史记录文件已损坏，未作改动：" + garbage)

        foreign = os.path.join(self.dir.name, "foreign.sqlite3")
        db = sqlite3.connect(foreign)
        db.execute("CREATE TABLE songs(title TEXT)")
        db.commit()
        db.close()
        self.check_refused(foreign, "不是本程序的历史记录文件")

        newer = os.path.join(self.dir.name, "newer.sqlite3")
        shutil.copy(V1_FILE, newer)
        db = sqlite3.connect(newer)
        db.execute("PRAGMA user_version = 99")
        db.commit()
        db.close()
        self.check_refused(newer, "较新的版本")

        self.assertEqual(self.requested_plates(), [])  # refused before asking the site

        folder = os.path.join(self.dir.name, "folder")
        os.mkdir(folder)
        r = self.query("A1234", "--history", folder, history=False)
        self.assertEqual(r.returncode, 2)
        self.assertIn("目录", r.stderr.decode())

    def test_what_is_no_regular_file_is_refused_before_sqlite_opens_it(self):
        # As root SQLite would put a journal beside the device.
        journal_before = os.path.exists("/dev/null-journal")
        r = self.query("A1234", "--history", "/dev/null", history=False)
        self.assertEqual((r.returncode, r.stdout), (2, b""))
        self.assertEqual(r.stderr.decode(), "kestrane-query: 不是普通文件，不能用作历史记录：/dev/null\n")
        if not journal_before:
            self.assertFalse(os.path.exists("/dev/null-journal"))
        self.assertEqual(self.requested_plates(), [])

    def test_damaged_file_refused_untouched_with_a_way_out(self):
        self.assertEqual(self.query("G0500").returncode, 0)
        with open(self.db, "r+b") as f:
            header = f.read(100)
            page_size = int.from_bytes(header[16:18], "big")
            f.seek(0, os.SEEK_END)
            f.seek((f.tell() // page_size - 1) * page_size)  # the last page's type: nonsense
            f.write(b"\x07")
        URLS.open(self.url + "/__reset").read()
        with open(self.db, "rb") as f:
            before = f.read()
        r = self.query("A1234")
        self.assertEqual((r.returncode, r.stdout), (2, b""), r.stderr.decode())
        self.assertIn("历史记录文件已损坏，未作改动：" + self.db, r.stderr.decode())
        self.assertIn("改名或移走，下次运行会新建历史记录文件", r.stderr.decode())
        with open(self.db, "rb") as f:
            self.assertEqual(f.read(), before)
        self.assertEqual(sorted(os.listdir(self.dir.name)), ["history.sqlite3"])
        self.assertEqual(self.requested_plates(), [])
        # Moved away as the message says, a new history begins.
        os.rename(self.db, self.db + ".damaged")
        self.assertEqual(self.query("A1234").returncode, 0)

    @unittest.skipIf(os.geteuid() == 0, "root writes where others may not")
    def test_read_only_history_found_before_asking(self):
        self.assertEqual(self.query("A1234").returncode, 0)
        URLS.open(self.url + "/__reset").read()
        for what, path in (("file", self.db), ("folder", self.dir.name)):
            with self.subTest(what):
                os.chmod(path, 0o500 if what == "folder" else 0o400)
                try:
                    r = self.query("--changes", "A1234")
                    self.assertEqual(len(self.show("A1234")["queries"]), 1)  # still shown
                finally:
                    os.chmod(path, 0o700 if what == "folder" else 0o600)
                self.assertEqual((r.returncode, r.stdout), (2, b""), r.stderr.decode())
                self.assertIn("历史记录文件无法写入", r.stderr.decode())
                self.assertIn(self.db, r.stderr.decode())
                self.assertEqual(self.requested_plates(), [])
                self.assertFalse(os.path.exists(self.db + "-wal") or os.path.exists(self.db + "-shm"))
        # With the rights back, the history is written as before.
        self.assertEqual(self.query("--changes", "A1234").returncode, 0)

    def test_rows_another_tool_wrote_are_shown_as_they_are_or_unknown(self):
        self.assertEqual(self.query("A1234").returncode, 0)
        db = sqlite3.connect(self.db)
        db.execute("INSERT INTO queries(plate, asked_at, data_time, record_count) VALUES('川EA1234', ?, ?, ?)",
                   ("2026-13-01T00:00:00Z", b"\xff\xfe", 2 ** 40))
        db.execute("UPDATE records SET reason = CAST(? AS TEXT) WHERE time = '2010-10-19 08:30'", (b"\xc0\xaf",))
        db.commit()
        db.close()
        stored = self.show("A1234")  # valid JSON
        last = stored["queries"][-1]
        self.assertEqual((last["askedAt"], last["dataTime"], last["recordCount"]), ("2026-13-01T00:00:00Z", None, 2 ** 40))
        self.assertIsNone({r["time"]: r for r in stored["records"]}["2010-10-19 08:30"]["reason"])
        r = subprocess.run([BINARY, "--history", self.db, "--show-history", "A1234"], capture_output=True,
                           env=self.env(), timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        text = r.stdout.decode()
        self.assertIn("最近一次 2026-13-01T00:00:00Z（数据时间 （不明））", text)
        self.assertIn("当时列出 1099511627776 条记录", text)
        self.assertTrue(any(line.startswith("列出  （不明）") for line in text.splitlines()), text)

    def test_migration_from_the_first_version(self):
        shutil.copy(V1_FILE, self.db)
        stored = self.show("WATCH")  # brought up to date on opening
        by_time = {r["time"]: r for r in stored["records"]}
        self.assertEqual(by_time["2010-10-19 08:30"]["cleared"], "2026-01-06T01:00:00Z")
        self.assertIsNone(by_time["2010-10-20 17:05"]["cleared"])
        self.assertEqual([q["dataTime"] for q in stored["queries"]], [None, None])
        db = sqlite3.connect(self.db)
        self.assertEqual(db.execute("PRAGMA user_version").fetchone()[0], 3)
        db.close()
        # The old records are the same records: the first is listed again, the others stay as they were.
        r = self.query("--changes", "--json", "WATCH")
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        changes = json.loads(r.stdout)["changes"]
        self.assertFalse(changes["firstQuery"])
        self.assertEqual(([r["time"] for r in changes["added"]], [r["time"] for r in changes["relisted"]]),
                         ([], ["2010-10-19 08:30"]))
        self.assertEqual(changes["cleared"], [])
        after = {r["time"]: r for r in self.show("WATCH")["records"]}
        self.assertEqual(after["2010-10-20 17:05"]["firstSeen"], "2026-01-05T01:00:00Z")

    def test_migration_from_the_second_version(self):
        shutil.copy(V2_FILE, self.db)
        # The records stored by the old program are the ones the site lists now: the three it listed last
        # are unchanged, and the fourth, no longer listed then, is listed again.
        r = self.query("--changes", "--json", "A1234")
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        changes = json.loads(r.stdout)["changes"]
        self.assertEqual(([r["time"] for r in changes["added"]], [r["time"] for r in changes["relisted"]],
                          changes["cleared"]), ([], ["2010-11-05 21:40"], []))
        self.assertEqual(changes["relisted"][0]["cleared"], "2026-02-02T01:00:00Z")
        stored = self.show("A1234")
        self.assertEqual([q["dataTime"] for q in stored["queries"]][:2], ["2010-10-1908:30", None])
        self.assertEqual({r["firstSeen"] for r in stored["records"]}, {"2026-02-01T01:00:00Z"})
        db = sqlite3.connect(self.db)
        self.assertEqual(db.execute("PRAGMA user_version").fetchone()[0], 3)
        db.close()

    def test_two_runs_at_once(self):
        runs = [subprocess.Popen([BINARY, "--site", self.url, "--history", self.db, "--pause", "0", *plates],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=self.env())
                for plates in (["G0500", "A1234"] * 3, ["B5678", "G0300"] * 3)]
        for run in runs:
            _, err = run.communicate(timeout=120)
            self.assertEqual(run.returncode, 0, err.decode())
        counts = {p: len(self.show(p)["queries"]) for p in ("G0500", "A1234", "B5678", "G0300")}
        self.assertEqual(counts, {"G0500": 3, "A1234": 3, "B5678": 3, "G0300": 3})
        self.assertEqual(len(self.show("G0500")["records"]), 500)

    def test_two_runs_making_the_same_new_file(self):
        for i in range(12):
            path = os.path.join(self.dir.name, "new%d.sqlite3" % i)
            runs = [subprocess.Popen([BINARY, "--site", self.url, "--history", path, plate], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, env=self.env()) for plate in ("A1234", "B5678")]
            for run in runs:
                _, err = run.communicate(timeout=60)
                self.assertEqual(run.returncode, 0, err.decode())

    def test_killed_while_storing_loses_nothing_stored(self):
        # A large result takes a while to store; the run is killed at points through it, again and again.
        self.assertEqual(self.query("A1234").returncode, 0)
        start = time.monotonic()
        self.assertEqual(self.query("G9000").returncode, 0)
        took = time.monotonic() - start
        completed = {"A1234": 1, "G9000": 1}
        for fraction in (0.5, 0.7, 0.8, 0.9, 0.95, 0.99):
            run = subprocess.Popen([BINARY, "--site", self.url, "--history", self.db, "G9000"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=self.env())
            time.sleep(took * fraction)
            run.send_signal(signal.SIGKILL)
            run.wait()
            if run.returncode == 0:
                completed["G9000"] += 1
            db = sqlite3.connect(self.db)
            self.assertEqual(db.execute("PRAGMA integrity_check").fetchone()[0], "ok")
            db.close()
            self.assertEqual(len(self.show("A1234")["queries"]), completed["A1234"])
            self.assertGreaterEqual(len(self.show("G9000")["queries"]), completed["G9000"])
            self.assertEqual(len(self.show("G9000")["records"]), 9000)


class WatchListTest(HistoryCase):
    def test_bad_lines_reported_good_lines_asked(self):
        os.makedirs(os.path.join(self.config, "kestrane"))
        with open(os.path.join(self.config, "kestrane", "plates"), "w", encoding="utf-8") as f:
            f.write("# the family's cars\n"
                    "川EA1234\n"
                    "\n"
                    "A12   # too short\n"
                    "  b5678  # the van\r\n"
                    "学1234\n"
                    "A1234\n"
                    "a1234\n"
                    "A1\x0034\n"  # a zero byte
                    "\x1b]0;owned\x07A\x1b[2J\n")  # escape sequences
        r = subprocess.run([BINARY, "--site", self.url, "--pause", "0", "--watch"], capture_output=True,
                           env=self.env(DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(self.dir.name, "no-bus")),
                           timeout=60)
        err = r.stderr.decode()
        self.assertEqual(r.returncode, 1, err)  # the bad lines
        self.assertIn("第 4 行", err)
        self.assertIn("第 6 行", err)
        self.assertNotIn("第 2 行", err)
        self.assertIn("第 9 行：车牌号含有控制字符", err)
        self.assertIn("第 10 行", err)
        for control in b"\x00\x07\x1b":  # the bad lines are shown with blanks for their control characters
            self.assertNotIn(control, r.stderr)
        self.assertEqual(self.requested_plates(), ["A1234", "B5678"])  # once each, in the list's order
        # The watch keeps the history in the default place, with the data time, though no notice could be shown.
        self.assertIn("无法发出桌面通知", err)
        stored = self.show("A1234", os.path.join(self.dir.name, "data", "kestrane", "history.sqlite3"))
        self.assertEqual([q["dataTime"] for q in stored["queries"]], ["2010-10-1908:30"])

        # With --json every line is one JSON object, the data time too.
        r = subprocess.run([BINARY, "--site", self.url, "--pause", "0", "--watch", "--json"], capture_output=True,
                           env=self.env(DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(self.dir.name, "no-bus")),
                           timeout=60)
        objects = [json.loads(line) for line in r.stdout.decode().splitlines()]
        self.assertEqual(objects[0], {"dataTime": "2010-10-1908:30"})
        self.assertEqual([o["plate"] for o in objects[1:]], ["川EA1234", "川EB5678"])

        os.remove(os.path.join(self.config, "kestrane", "plates"))
        r = subprocess.run([BINARY, "--site", self.url, "--watch"], capture_output=True, env=self.env(), timeout=60)
        self.assertEqual(r.returncode, 2)
        self.assertIn("关注列表", r.stderr.decode())


class NoticeTest(HistoryCase):
    """--notify against dunst on a private session bus and X server; checked through what dunst received."""

    TOOLS = ("dbus-daemon", "Xvfb", "dunst", "dunstctl")

    def setUp(self):
        missing = [t for t in self.TOOLS if not shutil.which(t)]
        if missing:
            self.skipTest("not installed: " + ", ".join(missing))
        super().setUp()
        self.procs = []
        read_end, write_end = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp"], pass_fds=(write_end,),
                                stderr=subprocess.DEVNULL)
        self.procs.append(xvfb)
        os.close(write_end)
        with os.fdopen(read_end) as f:  # the number, whole, once the server is ready
            display = ":" + f.readline().strip()
        # The bus knows the display too: a server it starts on demand can show its notices.
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=self.env(DISPLAY=display))
        self.procs.append(bus)
        self.bus = bus.stdout.readline().decode().strip()
        self.session = dict(DBUS_SESSION_BUS_ADDRESS=self.bus, DISPLAY=display)
        self.procs.append(subprocess.Popen(["dunst"], env=self.env(**self.session), stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL))
        deadline = time.monotonic() + 20
        while subprocess.run(["dunstctl", "count", "displayed"], env=self.env(**self.session),
                             capture_output=True).returncode != 0:
            self.assertLess(time.monotonic(), deadline, "dunst never came up")
            time.sleep(0.1)

    def tearDown(self):
        for p in reversed(self.procs):
            p.terminate()
            p.wait()
        super().tearDown()

    def received(self):
        """The summaries and bodies of the notices dunst got, oldest first."""
        env = self.env(**self.session)
        subprocess.run(["dunstctl", "close-all"], env=env, check=True)
        time.sleep(0.3)
        out = subprocess.run(["dunstctl", "history"], env=env, capture_output=True, check=True).stdout
        notices = json.loads(out)["data"][0]
        return sorted(((n["id"]["data"], n["summary"]["data"], n["body"]["data"]) for n in notices))

    def test_one_notice_a_plate_with_new_records(self):
        r = self.query("--changes", "--notify", "WATCH", "A1234", **self.session)
        self.assertEqual(r.returncode, 3, r.stderr.decode())
        self.assertEqual(r.stderr, b"")
        r = self.query("--changes", "--notify", "WATCH", "A1234", **self.session)  # only WATCH changed
        self.assertEqual(r.returncode, 3, r.stderr.decode())
        got = [(summary, body.split("\n")[0]) for _, summary, body in self.received()]
        self.assertEqual(got, [("川EWATCH：新增 3 条违章记录", "扣 17 分，罚款 350 元（另有 1 条未知）"),
                               ("川EA1234：新增 4 条违章记录", "扣 26 分，罚款 350 元（另有 2 条未知）"),
                               ("川EWATCH：新增 1 条违章记录", "扣 9 分，罚款未知")])


class InterruptTest(HistoryCase):
    """A signal ends a run with status 130 whenever it comes, and nothing is stored half."""

    def start(self, *args, **env):
        return subprocess.Popen([BINARY, "--site", self.url, "--pause", "0", *args], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=self.env(**env))

    def test_ctrl_c_while_another_program_holds_the_history(self):
        self.assertEqual(self.query("A1234").returncode, 0)
        holder = sqlite3.connect(self.db, isolation_level=None)
        holder.execute("BEGIN IMMEDIATE")  # writing, for longer than the run would wait
        try:
            run = self.start("--history", self.db, "B5678")
            self.wait_for(lambda: "B5678" in self.requested_plates(), "the run never asked the site")
            time.sleep(0.5)  # on to storing, where it waits for the lock
            self.assertIsNone(run.poll())
            took, err = self.interrupt(run)
        finally:
            holder.execute("ROLLBACK")
            holder.close()
        self.assertEqual(run.returncode, 130, err)
        self.assertLess(took, 10)  # the wait for the lock is 30 s
        self.assertEqual(self.show("B5678")["queries"], [])
        self.assertEqual(len(self.show("A1234")["queries"]), 1)

    def test_signal_at_any_moment(self):
        # A query of a small page ends within a few dozen milliseconds: signals from its very start on.
        signalled = 0
        for delay in (0, 0.005, 0.01, 0.02, 0.03, 0.05, 0.07, 0.1, 0.13, 0.16, 0.2, 0.3):
            run = self.start("--history", self.db, "A1234")
            time.sleep(delay)
            # Its results are written last, at once: once they are out, a signal is too late to count.
            if run.poll() is not None or select.select([run.stdout], [], [], 0)[0]:
                run.communicate()
                continue
            run.send_signal(signal.SIGINT)
            _, err = run.communicate(timeout=60)
            signalled += 1
            # Before the handler is in place the signal's default ends the process: the same status to a shell.
            self.assertIn(run.returncode, (130, -signal.SIGINT), (delay, err.decode()))
        self.assertGreater(signalled, 0)
        stored = self.show("A1234")
        self.assertTrue(all(q["recordCount"] == 4 for q in stored["queries"]), stored["queries"])
        self.assertEqual(len(stored["records"]), 4 if stored["queries"] else 0)

    def test_signal_while_reading_a_long_watch_list(self):
        # Just under the 1 MiB cap, every plate another one: finding duplicates once took minutes here.
        os.makedirs(os.path.join(self.config, "kestrane"))
        with open(os.path.join(self.config, "kestrane", "plates"), "w", encoding="utf-8") as f:
            f.writelines("%s%04d\n" % ("ABCDEFGHJKLMNPQRS"[i // 10000], i % 10000) for i in range(170000))
        run = self.start("--watch", DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(self.dir.name, "no-bus"))
        time.sleep(1)
        took, err = self.interrupt(run, signal.SIGTERM)
        self.assertEqual(run.returncode, 130, err)
        self.assertLess(took, 20)


def gio_python():
    """A Python that has GIO's bindings (Debian's python3-gi), for the stand-in notification service."""
    for candidate in (sys.executable, "/usr/bin/python3"):
        if os.path.exists(candidate) and subprocess.run([candidate, "-c", "from gi.repository import Gio"],
                                                        capture_output=True).returncode == 0:
            return candidate
    return None


# A record whose place and reason are markup: a link to pay and an image, as a hostile page could send.
HOSTILE = ("<b>请立即</b>缴款 & \"核对\"", "2010-12-01 09:00",
           "<a href=\"http://pay.example/\">点此缴款</a><img src=\"http://pay.example/i.png\"/>", "1303",
           "市交警支队'一大队'")


class StandInNoticeTest(HistoryCase):
    """--notify against a stand-in notification service (tests/notice_server.py) on a private session bus:
    one that renders markup, one that does not, and one that never answers."""

    @classmethod
    def setUpClass(cls):
        cls.pages = tempfile.TemporaryDirectory()
        with open(os.path.join(cls.pages.name, "MARKS.html"), "wb") as f:
            f.write(pages.result_page("川EMARKS", [HOSTILE]))
        cls.site = SiteProcess(cls.pages.name)
        cls.url = cls.site.url

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.pages.cleanup()

    def setUp(self):
        self.python = gio_python()
        if not self.python or not shutil.which("dbus-daemon"):
            self.skipTest("needs dbus-daemon and python3-gi")
        super().setUp()
        self.procs = []

    def tearDown(self):
        for p in reversed(self.procs):
            p.terminate()
            p.wait()
            p.stdout.close()
        super().tearDown()

    def serve(self, mode):
        """A private session bus with the stand-in service in mode; the environment for a run on it."""
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.procs.append(bus)
        session = dict(DBUS_SESSION_BUS_ADDRESS=bus.stdout.readline().decode().strip())
        self.log = os.path.join(self.dir.name, mode + ".log")
        server = subprocess.Popen([self.python, os.path.join(HERE, "notice_server.py"), mode, self.log],
                                  stdout=subprocess.PIPE, env=self.env(**session))
        self.procs.append(server)
        self.assertEqual(server.stdout.readline(), b"ready\n")
        return session

    def calls(self):
        with open(self.log, encoding="utf-8") as f:
            return [json.loads(line) for line in f]

    def test_body_escaped_for_a_service_that_renders_markup(self):
        line = " ".join(HOSTILE[i] for i in (1, 2, 0))  # time, place, reason
        escaped = (line.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")
                   .replace("'", "&apos;"))
        for mode, shown in (("markup", escaped), ("plain", line)):
            with self.subTest(mode=mode):
                session = self.serve(mode)
                r = self.query("--changes", "--notify", "--history", os.path.join(self.dir.name, mode), "MARKS",
                               history=False, **session)
                self.assertEqual((r.returncode, r.stderr.decode()), (3, ""))
                notify = [c["args"] for c in self.calls() if c["method"] == "Notify"]
                self.assertEqual(len(notify), 1)
                summary, body = notify[0][3], notify[0][4]
                self.assertEqual(summary, "川EMARKS：新增 1 条违章记录")
                self.assertEqual(body.split("\n")[1:], [shown])

    def test_a_service_that_never_answers(self):
        session = self.serve("silent")
        start = time.monotonic()
        r = self.query("--changes", "--notify", "WATCH", **session)
        took = time.monotonic() - start
        self.assertEqual(r.returncode, 3, r.stderr.decode())
        self.assertIn("无法发出桌面通知：桌面通知服务 5 秒内没有回应", r.stderr.decode())
        self.assertLess(took, 20)  # two calls at D-Bus's default 25 s would hold it for 50 s
        self.assertEqual(len(self.show("WATCH")["queries"]), 1)
        self.assertEqual([c["method"] for c in self.calls()], ["GetCapabilities"])

        # Ctrl+C while it waits for the service ends the run at once.
        run = subprocess.Popen([BINARY, "--site", self.url, "--history", self.db, "--changes", "--notify", "WATCH"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=self.env(**session))
        self.wait_for(lambda: len(self.calls()) == 2, "the run never called the service")
        took, err = self.interrupt(run)
        self.assertEqual(run.returncode, 130, err)
        self.assertNotIn("无法发出桌面通知", err)  # it did not wait for the time-out
        self.assertLess(took, 4)


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
