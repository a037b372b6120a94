#!/usr/bin/python3
"""Peak memory and time of psdtool frompng as the image grows, beside
ImageMagick's convert doing the same PNG -> PSD job; the figures for
docs/psdtool.md.

    bench/frompng_memory.py [--runs 3] [--build build] [--core 11]
                            [--sizes 8000,30000] [--peer-max 8000]
                            [--baseline OTHER_BUILD]

Each image is black, square, 8-bit grey and 8-bit RGB (the RGB one saved
with --bits 8 too, which gathers its colours). Every run is a whole process
pinned to one core; peer and ours alternate run by run. Prints the median
and the spread (min-max) of peak RSS and wall time, and the ratios.
--baseline runs the psdtool of another build beside it (an older version),
at the sizes the peer runs at.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from imagefiles import write_png  # noqa: E402


def black_png(path, size, colour_type):
    samples = 3 if colour_type == 2 else 1
    row = b"\0" * (size * samples + 1)
    write_png(path, size, size, colour_type, (row for _ in range(size)))


def measure(cmd, core):
    """(peak RSS in MiB, seconds) of one run of cmd pinned to core. GNU time
    reports the peak: a child of this script would count the script's own
    pages from before its exec."""
    with tempfile.NamedTemporaryFile("r") as report:
        start = time.perf_counter()
        p = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report.name, "taskset", "-c",
                            str(core), *cmd], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        elapsed = time.perf_counter() - start
        if p.returncode != 0:
            return None, p.stderr.decode().strip()
        return int(report.read().split()[-1]) / 1024.0, elapsed


def summary(values, unit):
    m = statistics.median(values)
    return f"{m:9.1f} {unit} ({min(values):.1f}-{max(values):.1f})"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--core", type=int, default=11)
    ap.add_argument("--sizes", default="8000,30000")
    ap.add_argument("--peer-max", type=int, default=8000,
                    help="largest size the peer is run at (it holds the image whole)")
    ap.add_argument("--baseline", help="another build whose psdtool runs beside this one")
    args = ap.parse_args()
    psdtool = os.path.join(args.build, "tools", "psdtool")
    convert = "/usr/bin/convert" if os.path.exists("/usr/bin/convert") else shutil.which("convert")
    print(f"{'image':24} {'tool':10} {'peak RSS (median, spread)':>30} {'time':>24}")
    with tempfile.TemporaryDirectory(prefix="frompng-memory-", dir=os.getcwd()) as work:
        for size in (int(s) for s in args.sizes.split(",")):
            for kind, colour_type, bits in (("grey", 0, "8"), ("RGB", 2, "24"),
                                            ("RGB --bits 8", 2, "8")):
                png = os.path.join(work, f"{size}-{colour_type}.png")
                if not os.path.exists(png):
                    black_png(png, size, colour_type)
                psd = os.path.join(work, "out.psd")
                tools = {"psdtool": [psdtool, "-q", "frompng", png, psd, "--bits", bits]}
                if convert and size <= args.peer_max and bits != "8" or (
                        convert and size <= args.peer_max and colour_type == 0):
                    tools["convert"] = [convert, png, psd]
                if args.baseline and size <= args.peer_max:
                    tools["baseline"] = [os.path.join(args.baseline, "tools", "psdtool"), "-q",
                                         "frompng", png, psd, "--bits", bits]
                results = {name: ([], []) for name in tools}
                label = f"{size}x{size} {kind}"
                for _ in range(args.runs):
                    for name, cmd in list(tools.items()):  # alternating, run by run
                        rss, seconds = measure(cmd, args.core)
                        if rss is None:
                            if name == "psdtool":
                                raise SystemExit(f"psdtool failed: {seconds}")
                            print(f"{label:24} {name:10} refused: {seconds[:60]}")
                            del tools[name], results[name]
                            continue
                        results[name][0].append(rss)
                        results[name][1].append(seconds)
                for name, (rss, seconds) in results.items():
                    print(f"{label:24} {name:10} {summary(rss, 'MiB'):>30} "
                          f"{summary(seconds, 's'):>24}")
                for other in ("convert", "baseline"):
                    if other not in results:
                        continue
                    r = statistics.median(results[other][0]) / statistics.median(
                        results["psdtool"][0])
                    t = statistics.median(results[other][1]) / statistics.median(
                        results["psdtool"][1])
                    print(f"{'':24} {'ratio':10} {other + '/ours ' + format(r, '.1f'):>30} "
                          f"{other + '/ours ' + format(t, '.2f'):>24}")


if __name__ == "__main__":
    main()
