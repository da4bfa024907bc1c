#!/usr/bin/env bash
# Live queries against the fixture site on loopback, interleaved round by round with `curl -s -o FILE`
# of the same page (each wall time and peak memory the program's own):
#  1. a 4-record page: the time of a whole `kestrane-query` run against curl's;
#  2. a 100,000-record page (about 65 MB): the time of `kestrane-query --json` against curl's, and its
#     peak memory against the page's size.
# Usage: bench/net_bench.sh [BUILD-DIR] [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
rounds=${2:-11}
scripts/build "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRANE_TESTS=OFF >/dev/null
work=$(mktemp -d)
mkdir "$work/data"
python3 bench/make_page.py 100000 "$work/data/S100K.html"
python3 tests/site/fixture_site.py --port-file "$work/port" --data "$work/data" >/dev/null &
site=$!
trap 'kill $site; rm -rf "$work"' EXIT
for _ in $(seq 200); do [ -s "$work/port" ] && break; sleep 0.05; done
url="http://127.0.0.1:$(cat "$work/port")"
PYTHONPATH=bench python3 - "$build/kestrane-query" "$url" "$work" "$rounds" <<'PY'
import os, sys
from interleave import report, rounds, run

query, url, work, n = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
env = dict(os.environ, TMPDIR=work)


def page(plate):
    return url + "/R_WeiFa.aspx?cbh=%e5%b7%9dE" + plate + "%20&type=%e5%b0%8f%e5%9e%8b%e6%b1%bd%e8%bd%a6"


def curl(plate):
    return run(["curl", "-s", "--noproxy", "*", "-o", work + "/curl.html", page(plate)])


def small():
    ours = run([query, "--site", url, "A1234"], env)[0]
    return (ours / curl("A1234")[0],)


(ratio,) = rounds(n, small)
report("live query, 4 records, vs curl -s -o, time", ratio, 1.1)

size = os.path.getsize(work + "/data/S100K.html")


def big():
    t_ours, m_ours, _ = run([query, "--json", "--site", url, "S100K"], env)
    return t_ours / curl("S100K")[0], m_ours / size


time_ratio, mem_ratio = rounds(n, big)
print("100,000-record page: %.1f MB" % (size / 1e6))
report("live query, 100,000 records, vs curl -s -o, time", time_ratio)
report("live query, 100,000 records, peak memory vs page size", mem_ratio, 1.3)
PY
