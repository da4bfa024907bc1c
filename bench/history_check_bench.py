#!/usr/bin/env python3
"""What the history's check costs on a large history: a history of 100,000 records (eleven plates of the
fixture site's generated pages, stored by kestrane-query itself), then, interleaved round by round,
SQLite's quick check of it (what kestrane-query runs each time it opens the history for writing), its
integrity check (the full one, which also compares every index with its table), and the reference: a
whole kestrane-query run that stores one more query of a plate with four records into that history.

    bench/history_check_bench.py KESTRANE_QUERY [ROUNDS]

The checks run in Python's sqlite3 over the same SQLite library the program links; the file is in the
page cache for all of them (warm), as it is for a daily run that follows the last one."""
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from interleave import report, rounds, run  # noqa: E402

# G + n: a page of n generated records; together 100,000.
PLATES = ["G%04d" % n for n in range(9999, 9989, -1)]
PLATES.append("G%04d" % (100000 - sum(int(p[1:]) for p in PLATES)))


def timed_pragma(path, pragma):
    db = sqlite3.connect(path)
    try:
        t = time.perf_counter()
        result = db.execute("PRAGMA " + pragma).fetchone()[0]
        took = time.perf_counter() - t
    finally:
        db.close()
    if result != "ok":
        raise SystemExit("%s: %s" % (pragma, result))
    return took


def main():
    binary = os.path.abspath(sys.argv[1])
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    with tempfile.TemporaryDirectory() as work:
        port_file = os.path.join(work, "port")
        site = subprocess.Popen([sys.executable, os.path.join(HERE, "..", "tests", "site", "fixture_site.py"),
                                 "--port-file", port_file], stdout=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 30
            while not os.path.exists(port_file):
                if time.monotonic() > deadline:
                    raise SystemExit("the fixture site did not start")
                time.sleep(0.05)
            url = "http://127.0.0.1:" + open(port_file).read().strip()
            env = dict(os.environ, TMPDIR=work, LANG="C.UTF-8")
            env.pop("http_proxy", None)
            history = os.path.join(work, "history.sqlite3")
            run([binary, "--site", url, "--pause", "0", "--history", history, *PLATES], env)
            db = sqlite3.connect(history)
            records = db.execute("SELECT count(*) FROM records").fetchone()[0]
            db.close()
            if records != 100000:
                raise SystemExit("the history holds %d records" % records)
            size = os.path.getsize(history)
            # Each round's run stores into a copy, so that every round checks the same file.
            copy = os.path.join(work, "copy.sqlite3")

            def measure():
                quick = timed_pragma(history, "quick_check")
                full = timed_pragma(history, "integrity_check")
                shutil.copy(history, copy)
                whole = run([binary, "--site", url, "--history", copy, "A1234"], env)[0]
                return (quick / whole, full / whole, quick, full, whole)

            quick_ratio, full_ratio, quick, full, whole = rounds(n, measure)
            report("quick check vs a whole run storing into the history", quick_ratio)
            report("integrity check vs a whole run storing into the history", full_ratio)
            med = lambda xs: sorted(xs)[len(xs) // 2]  # noqa: E731
            print("history: %d records, %.1f MiB; quick check median %.3f s, integrity check median %.3f s, "
                  "whole run median %.3f s" % (records, size / 2**20, med(quick), med(full), med(whole)))
        finally:
            site.terminate()
            site.wait()


if __name__ == "__main__":
    main()
