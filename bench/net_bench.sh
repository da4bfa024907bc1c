#!/usr/bin/env bash
# Against the fixture site on loopback, in one run, interleaved:
#  1. the download facility fetching a 64 MiB page vs `curl -s -o FILE` of the same URL;
#  2. a whole `kestrane-query --json` of a 200-record page (download, convert, scrape, print) vs
#     `curl -s URL | iconv -f UTF-8 -t GB18030`.
# Usage: bench/net_bench.sh [BUILD-DIR] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
runs=${2:-11}
scripts/build "$build" -DCMAKE_BUILD_TYPE=Release -DKESTRANE_TESTS=OFF
cmake --build "$build" --target download_bench >/dev/null
work=$(mktemp -d)
python3 tests/site/fixture_site.py --port-file "$work/port" >/dev/null &
site=$!
trap 'kill $site; rm -rf "$work"' EXIT
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
url="http://127.0.0.1:$(cat "$work/port")"
python3 - "$build" "$url" "$work" "$runs" <<'PY'
import subprocess, sys, time
build, url, work, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
big = url + "/file?size=%d" % (64 << 20)
page = url + "/R_WeiFa.aspx?cbh=%e5%b7%9dEG0200%20&type=%e5%b0%8f%e5%9e%8b%e6%b1%bd%e8%bd%a6"

def wall(cmd, shell=False):
    t = time.perf_counter()
    subprocess.run(cmd, shell=shell, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - t

def median(xs):
    return sorted(xs)[len(xs) // 2]

ours, ref = [], []
for _ in range(runs):
    ours.append(wall([build + "/download_bench", big, work + "/ours.bin"]))
    ref.append(wall(["curl", "-s", "--noproxy", "*", "-o", work + "/curl.bin", big]))
same = open(work + "/ours.bin", "rb").read() == open(work + "/curl.bin", "rb").read()
print("64 MiB download: facility %.1f ms, curl -s -o %.1f ms, ratio %.2f (goal: at most 1.2); files equal: %s"
      % (median(ours) * 1000, median(ref) * 1000, median(ours) / median(ref), same))

ours, ref = [], []
for _ in range(runs):
    ours.append(wall([build + "/kestrane-query", "--json", "--site", url, "G0200"]))
    ref.append(wall("curl -s --noproxy '*' '%s' | iconv -f UTF-8 -t GB18030" % page, shell=True))
print("200-record query: kestrane-query %.1f ms, curl | iconv %.1f ms, ratio %.2f (goal: at most 1.5)"
      % (median(ours) * 1000, median(ref) * 1000, median(ours) / median(ref)))
PY
