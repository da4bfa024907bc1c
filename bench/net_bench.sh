#!/usr/bin/env bash
# Live queries against the fixture site on loopback, interleaved round by round with `curl -s -o FILE`
# of the same page (each wall time and peak memory the program's own):
#  1. a 4-record page: the time of a whole `kestrane-query` run against curl's (with the history it
#     keeps by default, and without it);
#  2. a 100,000-record page (about 65 MB): the time of `kestrane-query --json` against curl's, and its
#     peak memory against the page's size; with the history (from the second round on it holds the
#     same plate's last result, as for a user who asks again) and without it.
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
env = dict(os.environ, TMPDIR=work, XDG_DATA_HOME=work + "/data-home")  # the history, as users keep it, kept here


def page(plate):
    return url + "/R_WeiFa.aspx?cbh=%e5%b7%9dE" + plate + "%20&type=%e5%b0%8f%e5%9e%8b%e6%b1%bd%e8%bd%a6"


def curl(plate):
    return run(["curl", "-s", "--noproxy", "*", "-o", work + "/curl.html", page(plate)])


def small():
    ours = run([query, "--site", url, "A1234"], env)[0]
    bare = run([query, "--no-history", "--site", url, "A1234"], env)[0]
    ref = curl("A1234")[0]
    return ours / ref, bare / ref


ratio, bare = rounds(n, small)
report("live query, 4 records, vs curl -s -o, time", ratio, 1.1)
report("live query, 4 records, --no-history, vs curl -s -o, time", bare, 1.1)

size = os.path.getsize(work + "/data/S100K.html")


def big():
    t_ours, m_ours, _ = run([query, "--json", "--site", url, "S100K"], env)
    t_bare, m_bare, _ = run([query, "--json", "--no-history", "--site", url, "S100K"], env)
    t_ref = curl("S100K")[0]
    return t_ours / t_ref, m_ours / size, t_bare / t_ref, m_bare / size


time_ratio, mem_ratio, bare_time, bare_mem = rounds(n, big)
print("100,000-record page: %.1f MB" % (size / 1e6))
report("live query, 100,000 records, vs curl -s -o, time", time_ratio)
report("live query, 100,000 records, peak memory vs page size", mem_ratio, 1.3)
report("live query, 100,000 records, --no-history, vs curl, time", bare_time)
report("live query, 100,000 records, --no-history, memory vs page", bare_mem, 1.3)
PY
