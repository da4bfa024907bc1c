#!/usr/bin/env bash
# In one run, interleaved, on the offscreen platform:
#  1. start-up to a shown window and back out, and peak memory, against a minimal Qt Widgets program
#     showing one empty window of the same size;
#  2. a 1,000-record page listed in the window (click to summary) against kestrane-query on the same
#     page, both against the fixture site.
# Usage: bench/window_bench.sh [BUILD-DIR] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
runs=${2:-15}
scripts/build "$build" -DCMAKE_BUILD_TYPE=Release -DKESTRANE_TESTS=OFF
cmake --build "$build" --target window_bench minimal_window >/dev/null
source scripts/demo_site
export QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$demo_dir"
python3 - "$build" "$runs" <<'PY'
import os, subprocess, sys, time
build, runs = sys.argv[1], int(sys.argv[2])

def run(cmd):
    """Wall seconds, peak RSS in bytes and stdout of one run in a fresh child."""
    t = time.perf_counter()
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out = p.stdout.read()
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    assert p.returncode == 0, (cmd, p.returncode)
    return time.perf_counter() - t, usage.ru_maxrss * 1024, out

def median(xs):
    return sorted(xs)[len(xs) // 2]

ours, ref, our_mem, ref_mem = [], [], [], []
for _ in range(runs):
    t, m, _ = run([build + "/window_bench", "startup"]); ours.append(t); our_mem.append(m)
    t, m, _ = run([build + "/minimal_window"]); ref.append(t); ref_mem.append(m)
print("start-up and close: window %.1f ms, minimal Qt window %.1f ms, ratio %.2f (goal: at most 1.5)"
      % (median(ours) * 1e3, median(ref) * 1e3, median(ours) / median(ref)))
print("peak memory: window %.1f MB, minimal Qt window %.1f MB, ratio %.2f (goal: at most 1.3)"
      % (median(our_mem) / 1e6, median(ref_mem) / 1e6, median(our_mem) / median(ref_mem)))

window, cli = [], []
for _ in range(runs):
    window.append(float(run([build + "/window_bench", "query", "G1000"])[2]) / 1e3)
    cli.append(run([build + "/kestrane-query", "--json", "G1000"])[0])
print("1,000-record page: window click to summary %.1f ms, kestrane-query %.1f ms, ratio %.2f (goal: at most 3)"
      % (median(window) * 1e3, median(cli) * 1e3, median(window) / median(cli)))
PY
