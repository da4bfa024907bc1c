#!/usr/bin/env bash
# `kestrane-query --json --page` on a 10,000-record page against `iconv -f UTF-8 -t GB18030` of the same
# file: wall time and peak memory, each the program's own (wait4 on it), interleaved round by round.
# Usage: bench/page_bench.sh [BUILD-DIR] [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
rounds=${2:-21}
scripts/build "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRANE_TESTS=OFF >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 bench/make_page.py 10000 "$work/page.html"
PYTHONPATH=bench python3 - "$build/kestrane-query" "$work/page.html" "$rounds" <<'PY'
import os, sys
from interleave import report, rounds, run

query, page, n = sys.argv[1], sys.argv[2], int(sys.argv[3])


def one():
    t_ours, m_ours, _ = run([query, "--json", "--page", page, "A1234"])
    t_ref, m_ref, _ = run(["iconv", "-f", "UTF-8", "-t", "GB18030", page])
    return t_ours / t_ref, m_ours / m_ref, m_ours


time_ratio, mem_ratio, peaks = rounds(n, one)
print("page: %.1f MB, 10,000 records; kestrane-query peak %.1f MB" % (os.path.getsize(page) / 1e6,
                                                                    sorted(peaks)[n // 2] / 1e6))
report("kestrane-query --json --page vs iconv, time", time_ratio, 1.5)
report("kestrane-query --json --page vs iconv, peak memory", mem_ratio, 1.5)
PY
