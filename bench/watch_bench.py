#!/usr/bin/env python3
"""Keeping watch over many cars: one kestrane-query run over 1,000 plates (--pause 0, the history stored)
against a shell loop of `curl -s -o` over the same 1,000 addresses, both against the fixture site on
loopback, interleaved round by round; and the history's size per 1,000 stored records. Then reading a
watch list of 170,000 plates (just under its 1 MiB cap) against reading one of a single plate.

    bench/watch_bench.py KESTRANE_QUERY [ROUNDS] [--list-only]

Every plate's page lists four records (the site's sample page under the plate's own name). The watch
list runs end right after the list was read: the history's folder cannot be made (status 2), so they
ask nothing of any site."""
import os
import re
import subprocess
import sys
import tempfile
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "site"))
sys.path.insert(0, HERE)
import pages  # noqa: E402
from interleave import report, rounds, run  # noqa: E402

PLATES = ["P%04d" % i for i in range(1000)]


def list_reading(binary, n):
    """The time of a --watch run that reads a list of 170,000 plates against one that reads a single plate."""
    with tempfile.TemporaryDirectory() as work:
        lists = {}
        for name, count in (("long", 170000), ("short", 1)):
            config = os.path.join(work, name, "kestrane")
            os.makedirs(config)
            with open(os.path.join(config, "plates"), "w", encoding="utf-8") as f:
                f.writelines("%s%04d\n" % ("ABCDEFGHJKLMNPQRS"[i // 10000], i % 10000) for i in range(count))
            lists[name] = os.path.join(work, name)
        no_folder = os.path.join(work, "a-file")
        open(no_folder, "w").close()

        def timed(name):
            env = dict(os.environ, XDG_CONFIG_HOME=lists[name], XDG_DATA_HOME=no_folder, LANG="C.UTF-8")
            t = time.perf_counter()
            p = subprocess.run([binary, "--site", "http://127.0.0.1:1", "--watch"], env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            took = time.perf_counter() - t
            if p.returncode != 2 or "历史记录的目录".encode() not in p.stderr:
                raise SystemExit("the watch list run did not end at the history: %r" % p.stderr)
            return took

        def measure():
            long, short = timed("long"), timed("short")
            return long / short, long, short

        ratio, long, short = rounds(n, measure)
        report("watch list of 170,000 plates vs 1 plate (time)", ratio)
        print("170,000 plates: median %.3f s; 1 plate: median %.3f s; reading the long list: about %.3f s"
              % (sorted(long)[n // 2], sorted(short)[n // 2], sorted(long)[n // 2] - sorted(short)[n // 2]))


def main():
    args = [a for a in sys.argv[1:] if a != "--list-only"]
    binary = os.path.abspath(args[0])
    n = int(args[1]) if len(args) > 1 else 5
    if "--list-only" not in sys.argv:
        many_plates(binary, n)
    list_reading(binary, n)


def many_plates(binary, n):
    with tempfile.TemporaryDirectory() as work:
        data = os.path.join(work, "pages")
        os.mkdir(data)
        for plate in PLATES:
            with open(os.path.join(data, plate + ".html"), "wb") as f:
                f.write(pages.result_page("川E" + plate, pages.SAMPLE_RECORDS))
        port_file = os.path.join(work, "port")
        site = subprocess.Popen([sys.executable, os.path.join(HERE, "..", "tests", "site", "fixture_site.py"),
                                 "--port-file", port_file, "--data", data], stdout=subprocess.DEVNULL)
        try:
            while not os.path.exists(port_file):
                pass
            url = "http://127.0.0.1:" + open(port_file).read().strip()
            addresses = os.path.join(work, "addresses")
            with open(addresses, "w") as f:
                for plate in PLATES:
                    # As kestrane-query asks: lower-case escapes, the plate padded with a blank.
                    query = "cbh=%s&type=%s" % (urllib.parse.quote("川E" + plate + " "), urllib.parse.quote("小型汽车"))
                    f.write("%s/R_WeiFa.aspx?%s\n" % (url, re.sub("%[0-9A-F]{2}", lambda m: m.group(0).lower(), query)))
            loop = ["sh", "-c", 'while read -r u; do curl -s -o "$1/page" "$u" || exit 1; done < "$2"', "loop", work,
                    addresses]
            env = dict(os.environ, TMPDIR=work, LANG="C.UTF-8")
            env.pop("http_proxy", None)
            sizes = []

            def measure():
                history = os.path.join(work, "history.sqlite3")
                for suffix in ("", "-wal", "-shm"):
                    if os.path.exists(history + suffix):
                        os.remove(history + suffix)
                ours = run([binary, "--site", url, "--pause", "0", "--history", history, *PLATES], env)
                theirs = run(loop, env)
                with open(os.path.join(work, "page"), "rb") as f:  # the loop got the plates' own pages
                    if f.read() != pages.result_page("川E" + PLATES[-1], pages.SAMPLE_RECORDS):
                        raise SystemExit("the curl loop did not get the plates' pages")
                sizes.append(os.path.getsize(history))
                return (ours[0] / theirs[0], ours[0], theirs[0])

            ratio, ours, theirs = rounds(n, measure)
            report("1,000 plates, one run vs a curl loop (time)", ratio, goal=1.2)
            print("one run: median %.2f s; curl loop: median %.2f s" % (sorted(ours)[n // 2], sorted(theirs)[n // 2]))
            print("history: %d bytes for 4,000 records and 1,000 queries: %.0f KiB per 1,000 records"
                  % (sizes[-1], sizes[-1] / 4 / 1024))
        finally:
            site.terminate()
            site.wait()


if __name__ == "__main__":
    main()
