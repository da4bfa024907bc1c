"""Shared by the benchmark scripts: runs commands in fresh children, interleaved, and reports ratios.

Each run's wall time and peak memory are the child's own (os.wait4 on the program itself, never on a
shell or another parent). A round runs every command once, in turn; the ratio of two commands is taken
within each round and reported as min / median / max over the rounds.
"""
import os
import subprocess
import time


def run(cmd, env=None):
    """(wall seconds, peak RSS in bytes, stdout) of one run; the exit status must be 0."""
    t = time.perf_counter()
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    out = p.stdout.read()
    _, status, usage = os.wait4(p.pid, 0)
    wall = time.perf_counter() - t
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        raise SystemExit("%s: exit status %d" % (" ".join(cmd), code))
    return wall, usage.ru_maxrss * 1024, out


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
