#!/usr/bin/env bash
# Times `kestrane-query --json --page` on a 10,000-record page against `iconv -f UTF-8 -t GB18030` of
# the same file, interleaved in one run, and compares the peak memory with the page's size.
# Usage: bench/page_bench.sh [BUILD-DIR] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
runs=${2:-31}
scripts/build "$build" -DCMAKE_BUILD_TYPE=Release -DKESTRANE_TESTS=OFF >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 bench/make_page.py 10000 "$work/page.html"
python3 - "$build/kestrane-query" "$work/page.html" "$runs" <<'PY'
import os, resource, subprocess, sys, time
query, page, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
size = os.path.getsize(page)

def timed(cmd):
    t = time.perf_counter()
    subprocess.run(cmd, stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter() - t

ours, ref = [], []
for _ in range(runs):  # interleaved, so both see the same machine
    ours.append(timed([query, "--json", "--page", page, "A1234"]))
    ref.append(timed(["iconv", "-f", "UTF-8", "-t", "GB18030", page]))
ours.sort(); ref.sort()
mo, mr = ours[len(ours) // 2], ref[len(ref) // 2]
lo, lr = ours[0], ref[0]
# Peak memory of one run of ours alone (a fresh child, so the maximum is its own).
pid = os.fork()
if pid == 0:
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    os.execv(query, [query, "--json", "--page", page, "A1234"])
_, status, usage = os.wait4(pid, 0)
peak = usage.ru_maxrss * 1024
print(f"page: {size / 1e6:.1f} MB, 10000 records, {runs} interleaved runs (medians)")
print(f"kestrane-query --json --page: {mo * 1000:.1f} ms")
print(f"iconv -f UTF-8 -t GB18030:    {mr * 1000:.1f} ms")
print(f"time ratio: {mo / mr:.2f} of the medians, {lo / lr:.2f} of the fastest runs (goal: at most 2)")
print(f"peak memory: {peak / 1e6:.1f} MB = {peak / size:.2f} x the page (goal: under 4)")
PY
