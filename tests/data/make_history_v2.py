#!/usr/bin/env python3
"""Makes history-v2.sqlite3: a history as the second schema kept it, for the migration test. Run once; the
file is kept in the repository, so the test reads what an old program wrote.

Plate 川EA1234 was asked twice; the first query listed the fixture site's four sample records, the second
only the first three, so the fourth stopped being listed at the second query. The records are as that
program showed them (the reason filled in from the code tables), keyed by time, place and code."""
import os
import sqlite3
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "site"))
import pages  # noqa: E402

SCHEMA = """
CREATE TABLE queries(
    id INTEGER PRIMARY KEY,
    plate TEXT NOT NULL,
    asked_at TEXT NOT NULL,
    record_count INTEGER NOT NULL, data_time TEXT);
CREATE TABLE records(
    id INTEGER PRIMARY KEY,
    plate TEXT NOT NULL,
    key BLOB NOT NULL,
    reason TEXT NOT NULL, time TEXT NOT NULL, place TEXT NOT NULL, code TEXT NOT NULL,
    department TEXT NOT NULL, points TEXT NOT NULL, fine TEXT NOT NULL,
    first_seen TEXT NOT NULL,
    last_seen TEXT NOT NULL, cleared_at TEXT,
    UNIQUE(plate, key));
CREATE INDEX queries_by_plate ON queries(plate, id);
"""
# The four records as the program shows them: reason, time, place, code, department, points, fine.
SHOWN = [
    ("驾驶人未按规定使用安全带", "2010-10-19 08:30", "人民南路二段", "1240", "市交警支队一大队", "2", "200"),
    ("机动车违反禁止标线指示的", "2010-10-20 17:05", "汉安大道东段", "1303", "市交警支队二大队", "3", "150"),
    ("饮酒后驾驶营运机动车", "2010-11-02 10:12", "城西高速入口", "1711", "高速公路交警", "12", "未知"),
    ("无原因，请查看违章代码！", "2010-11-05 21:40", "沱江路", "9999", "市交警支队一大队", "9", "未知"),
]
FIRST, SECOND = "2026-02-01T01:00:00Z", "2026-02-02T01:00:00Z"


def key(record):
    return b"".join(record[i].encode("gbk") + b"\0" for i in (1, 2, 3))


def main(path):
    if os.path.exists(path):
        os.remove(path)
    db = sqlite3.connect(path)
    db.executescript(SCHEMA)
    db.execute("INSERT INTO queries(plate, asked_at, record_count, data_time) VALUES('川EA1234', ?, 4, ?)",
               (FIRST, "2010-10-1908:30"))
    db.execute("INSERT INTO queries(plate, asked_at, record_count, data_time) VALUES('川EA1234', ?, 3, NULL)",
               (SECOND,))
    for i, r in enumerate(SHOWN):
        gone = i == 3
        db.execute("INSERT INTO records(plate, key, reason, time, place, code, department, points, fine, first_seen,"
                   " last_seen, cleared_at) VALUES('川EA1234', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                   (key(r), *r, FIRST, FIRST if gone else SECOND, SECOND if gone else None))
    db.execute("PRAGMA user_version = 2")
    db.commit()
    db.close()


if __name__ == "__main__":
    assert [r[1] for r in SHOWN] == [r[1] for r in pages.SAMPLE_RECORDS]
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "history-v2.sqlite3"))
