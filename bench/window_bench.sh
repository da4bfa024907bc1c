#!/usr/bin/env bash
# The window against fair references, in one run, every comparison interleaved round by round:
#  1. start-up to the end of the first paint, and peak memory up to it, against a minimal Qt window
#     showing the same captions in the same fonts (bench/minimal_window.cpp), on the offscreen platform
#     and under Xvfb;
#  2. the first click after start against the click after it (4 records; the first click comes 300 ms
#     after the first paint, as a quick user's would);
#  3. click to summary for 1,000 and 10,000 records against a whole `kestrane-query --json` run of the
#     same page from the same site, with the history it keeps by default and without it.
# Usage: bench/window_bench.sh [BUILD-DIR] [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
rounds=${2:-11}
scripts/build "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRANE_TESTS=OFF >/dev/null
cmake --build "$build" --target window_bench minimal_window >/dev/null
work=$(mktemp -d)
mkdir "$work/data" "$work/cache" "$work/runtime"
chmod 700 "$work/runtime"
python3 bench/make_page.py 1000 "$work/data/S1000.html"
python3 bench/make_page.py 10000 "$work/data/S10K0.html"
python3 tests/site/fixture_site.py --port-file "$work/port" --data "$work/data" >/dev/null &
site=$!
trap 'kill $site; rm -rf "$work"' EXIT
for _ in $(seq 200); do [ -s "$work/port" ] && break; sleep 0.05; done
export KESTRANE_SITE_URL="http://127.0.0.1:$(cat "$work/port")"
# The reference runs keep their history (as users run them) in the run's own folder, not the user's.
export XDG_RUNTIME_DIR="$work/runtime" XDG_CACHE_HOME="$work/cache" XDG_DATA_HOME="$work/data-home"
PYTHONPATH=bench python3 - "$build" "$rounds" <<'PY'
import os, subprocess, sys, time
from interleave import report, rounds, run

build, n = sys.argv[1], int(sys.argv[2])
window, floor, query = build + "/window_bench", build + "/minimal_window", build + "/kestrane-query"


def started(cmd, env):
    """Milliseconds to the end of the first paint, as the program reports it, and the peak memory."""
    env = dict(env, KESTRANE_BENCH_T0=str(time.monotonic_ns()))
    _, peak, out = run(cmd, env)
    return float(out), peak


def start_up(platform_env, label):
    def one():
        t_ours, m_ours = started([window, "paint"], platform_env)
        t_ref, m_ref = started([floor], platform_env)
        return t_ours / t_ref, m_ours / m_ref, t_ours, t_ref
    time_ratio, mem_ratio, ours, ref = rounds(n, one)
    report("start-up to first paint, %s (%.0f vs %.0f ms med)" % (label, sorted(ours)[n // 2], sorted(ref)[n // 2]),
           time_ratio, 1.10)
    report("peak memory to first paint, %s" % label, mem_ratio, 1.05)


offscreen = dict(os.environ, QT_QPA_PLATFORM="offscreen")
start_up(offscreen, "offscreen")

r, w = os.pipe()
xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                        pass_fds=(w,), stderr=subprocess.DEVNULL)
os.close(w)
display = os.read(r, 64).decode().strip()
os.close(r)


def answers(display):
    """True once the X server answers, within 2 s. A display that a server elsewhere on this host
    holds in the abstract socket namespace (which the lock files here do not show) cannot be served."""
    for _ in range(40):
        if xvfb.poll() is not None:
            return False
        if subprocess.run(["xdpyinfo", "-display", display], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0:
            return True
        time.sleep(0.05)
    return False


try:
    if display and answers(":" + display):
        start_up(dict(os.environ, QT_QPA_PLATFORM="xcb", DISPLAY=":" + display), "Xvfb")
    else:
        print("start-up under Xvfb: not measured, the X server on :%s does not answer" % display, flush=True)
finally:
    xvfb.terminate()
    xvfb.wait()


def clicks():
    first, later = map(float, run([window, "query", "A1234", "2"], offscreen)[2].split())
    return (first / later,)
(ratio,) = rounds(n, clicks)
report("first click after start vs the next, 4 records", ratio, 1.2)

# The window keeps no history: besides the run as users make it, the same run without the history.
for plate, records, goal in (("S1000", "1,000", 1.2), ("S10K0", "10,000", 1.5)):
    def one():
        ours = float(run([window, "query", plate], offscreen)[2]) / 1e3
        ref = run([query, "--json", plate])[0]
        bare = run([query, "--json", "--no-history", plate])[0]
        return ours / ref, ours / bare, ours, ref, bare
    ratio, bare_ratio, ours, ref, bare = rounds(n, one)
    report("click to summary, %s records, vs kestrane-query (%.0f vs %.0f ms med)"
           % (records, sorted(ours)[n // 2] * 1e3, sorted(ref)[n // 2] * 1e3), ratio, goal)
    report("click to summary, %s records, vs kestrane-query --no-history (%.0f ms med)"
           % (records, sorted(bare)[n // 2] * 1e3), bare_ratio, goal)
PY
