"""What the benchmarks share: their common options, runs pinned to cores
with taskset, commands alternated pair by pair (the order flips every pair),
and the medians, spreads (min-max) and per-pair ratios they print.
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PY = "/usr/bin/python3"


def options(pairs, size=None, **kwargs):
    """An argument parser with --pairs (default pairs), --core (one core to
    pin every run to; none by default), --build and, where size is given,
    --size WxH; the caller adds its own."""
    ap = argparse.ArgumentParser(**kwargs)
    ap.add_argument("--pairs", type=int, default=pairs)
    ap.add_argument("--core", type=int, default=None, help="pin every run to this core")
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    if size is not None:
        ap.add_argument("--size", default=size)
    return ap


def dimensions(size):
    """"8000x8000" -> (8000, 8000)."""
    w, h = map(int, size.split("x"))
    return w, h


def inputs_folder(build, folder=None):
    """Where generated inputs go (BUILD/bench-inputs unless folder is given),
    made if missing."""
    work = folder or os.path.join(build, "bench-inputs")
    os.makedirs(work, exist_ok=True)
    return work


def pinned(cores):
    """The command prefix that pins a run to cores (a core number or a
    taskset list such as "12,13"); none where cores is None."""
    return ["taskset", "-c", str(cores)] if cores is not None else []


class Runner:
    def __init__(self, cores, env):
        self.prefix = pinned(cores)
        self.env = env

    def run(self, cmd):
        """Runs cmd; returns (seconds, peak RSS in MiB)."""
        start = time.perf_counter()
        p = subprocess.Popen(self.prefix + cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                             env=self.env)
        _, status, usage = os.wait4(p.pid, 0)
        elapsed = time.perf_counter() - start
        err = p.stderr.read().decode(errors="replace")
        p.stderr.close()
        p.returncode = os.waitstatus_to_exitcode(status)
        if p.returncode != 0:
            sys.exit(f"failed ({p.returncode}): {' '.join(cmd)}\n{err}")
        return elapsed, usage.ru_maxrss / 1024.0


def alternated(pairs, commands):
    """The (name, command) entries of commands, pairs times over, the order
    flipping every pair."""
    for i in range(pairs):
        yield from (commands if i % 2 == 0 else commands[::-1])


def spread(values, digits=3, width=7):
    """The median and the spread: "median (min-max)"."""
    return (f"{statistics.median(values):{width}.{digits}f} "
            f"({min(values):.{digits}f}-{max(values):.{digits}f})")


def ratios(tops, bottoms):
    """The per-pair ratios top / bottom of two lists of times."""
    return [t / b for t, b in zip(tops, bottoms)]
