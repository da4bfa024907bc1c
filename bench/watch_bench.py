#!/usr/bin/env python3
"""Keeping watch over many cars: one kestrane-query run over 1,000 plates (--pause 0, the history stored)
against a shell loop of `curl -s -o` over the same 1,000 addresses, both against the fixture site on
loopback, interleaved round by round; and the history's size per 1,000 stored records.

    bench/watch_bench.py KESTRANE_QUERY [ROUNDS]

Every plate's page lists four records (the site's sample page under the plate's own name)."""
import os
import re
import subprocess
import sys
import tempfile
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "site"))
sys.path.insert(0, HERE)
import pages  # noqa: E402
from interleave import report, rounds, run  # noqa: E402

PLATES = ["P%04d" % i for i in range(1000)]


def main():
    binary = os.path.abspath(sys.argv[1])
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 5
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
