#!/usr/bin/python3
"""What a big output folder costs a batch: psdtool topng -o FOLDER of 200
small files (copies of samples/rose.psd) into an empty folder and into one
already holding 100,000 files, for two psdtool builds (BEFORE and AFTER,
e.g. an older one and this one). A build that reads the whole folder for
stale temporaries once per output pays the folder's size 200 times; one
that sweeps once per folder per run, once.

    bench/big_folder.py BEFORE_PSDTOOL AFTER_PSDTOOL [--pairs 7] [--core 13]
                        [--files 100000] [--conversions 200] [--work /tmp]

Runs alternate build by build (the order flips every pair), each a whole
process pinned to one core with taskset when --core is given; the outputs
are removed between runs (the folder's other files stay). Prints, per
folder, each build's median and spread (min-max) and the median of the
per-pair ratios BEFORE / AFTER.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import ROOT, alternated, pinned, ratios, spread  # noqa: E402


def timed_run(command):
    start = time.perf_counter()
    p = subprocess.run(command, capture_output=True)
    elapsed = time.perf_counter() - start
    if p.returncode != 0:
        raise SystemExit(f"{' '.join(command[:4])} ...: status {p.returncode}\n"
                         f"{p.stderr.decode()[-2000:]}")
    return elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("before")
    parser.add_argument("after")
    parser.add_argument("--pairs", type=int, default=7)
    parser.add_argument("--core", type=int)
    parser.add_argument("--files", type=int, default=100000)
    parser.add_argument("--conversions", type=int, default=200)
    parser.add_argument("--work", default=tempfile.gettempdir())
    args = parser.parse_args()
    pin = pinned(args.core)
    work = tempfile.mkdtemp(prefix="psdtool-big-folder-", dir=args.work)
    try:
        inputs = os.path.join(work, "in")
        os.mkdir(inputs)
        sources = []
        for i in range(args.conversions):
            sources.append(os.path.join(inputs, f"f{i:04d}.psd"))
            shutil.copy(os.path.join(ROOT, "samples", "rose.psd"), sources[-1])
        folders = {"empty": os.path.join(work, "empty"),
                   f"{args.files} files": os.path.join(work, "full")}
        for folder in folders.values():
            os.mkdir(folder)
        for i in range(args.files):
            open(os.path.join(folders[f"{args.files} files"], f"other{i:06d}.png"), "wb").close()
        outputs = [f"f{i:04d}.png" for i in range(args.conversions)]
        builds = {"before": args.before, "after": args.after}
        print(f"{args.conversions} conversions of samples/rose.psd per run (topng -o FOLDER -j 1), "
              f"{args.pairs} pairs, {'core ' + str(args.core) if pin else 'not pinned'}")
        for label, folder in folders.items():
            times = {name: [] for name in builds}
            for name, tool in alternated(args.pairs, list(builds.items())):
                times[name].append(timed_run([*pin, tool, "topng", "-q", "-j", "1", "-o", folder,
                                              *sources]))
                for out in outputs:
                    os.remove(os.path.join(folder, out))
            for name in builds:
                print(f"  {label:>14}  {name:>6}: median {spread(times[name], 3, 1)} s")
            print(f"  {label:>14}  before / after: median ratio "
                  f"{spread(ratios(times['before'], times['after']), 2, 1)}")
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
