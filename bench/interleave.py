"""Shared by the benchmark scripts: runs commands in fresh children, interleaved, and reports ratios.

Each run's peak memory is the program's own, as GNU time (/usr/bin/time -f %M) reports it: a child
forked from this Python process would inherit its size into the peak (ru_maxrss survives exec). A round runs every command once, in turn; the ratio of two commands is taken
within each round and reported as min / median / max over the rounds.
"""
import os
import subprocess
import tempfile
import time


def run(cmd, env=None):
    """(wall seconds, peak RSS in bytes, stdout) of one run; the exit status must be 0."""
    with tempfile.NamedTemporaryFile("r") as peak:
        t = time.perf_counter()
        p = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", peak.name, *cmd], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, env=env)
        wall = time.perf_counter() - t
        if p.returncode != 0:
            raise SystemExit("%s: exit status %d" % (" ".join(cmd), p.returncode))
        return wall, int(peak.read().split()[-1]) * 1024, p.stdout


def spread(xs):
    xs = sorted(xs)
    return xs[0], xs[len(xs) // 2], xs[-1]


def report(label, ratios, goal=None):
    lo, med, hi = spread(ratios)
    line = "%-58s ratio min %.3f  median %.3f  max %.3f  (%d rounds)" % (label, lo, med, hi, len(ratios))
    if goal is not None:
        line += "  goal <= %.2f: %s" % (goal, "met" if med <= goal else "MISSED")
    print(line, flush=True)


def rounds(n, measure):
    """Calls measure() n times (it runs one interleaved round and returns a tuple of numbers) and
    returns the columns."""
    rows = [measure() for _ in range(n)]
    return list(zip(*rows))
