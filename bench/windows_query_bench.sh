#!/usr/bin/env bash
# kestrane-query.exe under Wine against the Linux kestrane-query, both querying the 200-record demo page
# (plate G0200) of the fixture site on loopback, interleaved round by round; prints the size of the
# stripped kestrane-query.exe and the ratio of the wall times (Windows build / Linux build).
# The prefix's wineserver is kept running across the rounds, as it is on a desktop where Wine is in use.
# Usage: bench/windows_query_bench.sh [WINDOWS-DIR] [LINUX-DIR] [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/.."
win=${1:-build/windows}
linux=${2:-build/bench}
rounds=${3:-11}
scripts/build-windows "$win" >/dev/null
scripts/build "$linux" -DKESTRANE_TESTS=OFF >/dev/null
win=$(cd "$win" && pwd)
export WINEPREFIX=$win/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
[ -f "$WINEPREFIX/system.reg" ] || { /usr/lib/wine/wine64 wineboot -i; /usr/lib/wine/wineserver64 -w; }
work=$(mktemp -d)
export XDG_DATA_HOME=$work  # the Linux build's history stays here, not in the user's
python3 tests/site/fixture_site.py --port-file "$work/port" >/dev/null &
site=$!
/usr/lib/wine/wineserver64 -p
trap 'kill $site; /usr/lib/wine/wineserver64 -k 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 200); do [ -s "$work/port" ] && break; sleep 0.05; done
url="http://127.0.0.1:$(cat "$work/port")"
x86_64-w64-mingw32-strip -o "$work/stripped.exe" "$win/kestrane-query.exe"
echo "kestrane-query.exe stripped: $(stat -c %s "$work/stripped.exe") bytes"
python3 - "$win/kestrane-query.exe" "$linux/kestrane-query" "$url" "$rounds" <<'PY'
import statistics, subprocess, sys, tempfile, time

exe, elf, url, n = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])


def timed(cmd):
    # Output to files: Wine's own processes, started by the first run, keep pipes open after it ends.
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        start = time.perf_counter()
        r = subprocess.run(cmd, stdout=out, stderr=err)
        took = time.perf_counter() - start
        out.seek(0)
        err.seek(0)
        if r.returncode != 0 or b"200\xe6\x9d\xa1" not in out.read():  # "200条" in the summary
            sys.exit("%s failed: %s" % (cmd[0], err.read().decode(errors="replace")))
    return took


timed(["/usr/lib/wine/wine64", exe, "--site", url, "G0200"])  # warm-up: the prefix's DLLs in the cache
ratios, wins, lins = [], [], []
for _ in range(n):
    w = timed(["/usr/lib/wine/wine64", exe, "--site", url, "G0200"])
    l = timed([elf, "--site", url, "G0200"])
    wins.append(w)
    lins.append(l)
    ratios.append(w / l)
print("200-record query, Windows build under Wine: median %.1f ms; Linux build: median %.1f ms"
      % (1000 * statistics.median(wins), 1000 * statistics.median(lins)))
print("ratio Wine/Linux over %d interleaved rounds: min %.2f  median %.2f  max %.2f"
      % (n, min(ratios), statistics.median(ratios), max(ratios)))
PY
