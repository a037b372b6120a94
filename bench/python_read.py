#!/usr/bin/python3
"""Whole-run timings of the Python package against psd-tools and Pillow,
reading an 8000 x 8000 RGB run-length file into NumPy; and the memory of
psdfilter.read and psdfilter.rows.

    bench/python_read.py [--pairs 7] [--core 13] [--cores 12,13] [--build build]

Every command is a whole /usr/bin/python3 process, pinned to one core with
taskset when --core is given; ours and each peer alternate pair by pair
(the order flips every pair) after one warm-up run of each. The start-up of
the interpreter with each package's import is timed separately, and the
peak resident memory of start-up with the import is the baseline the
memory figures are taken from. --cores runs two threads reading at once on
two cores against one thread reading twice. The package is imported from
BUILD/python (the build tree's package folder).
"""
import argparse
import os
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import subprocess  # noqa: E402

from compare import PY, ROOT, Runner, spread  # noqa: E402


def rgb_rle(work):
    """compare.py's "rgb RLE" input, made the same way (ImageMagick, a noisy
    photo-like picture, fixed seed), without its other inputs."""
    os.makedirs(work, exist_ok=True)
    png = os.path.join(work, "base_8000x8000_3.5.png")
    psd = os.path.join(work, "rgb_RLE_8000x8000.psd")
    if not os.path.exists(png):
        subprocess.run(["convert", "-seed", "11", "-size", "2000x2000", "plasma:fractal",
                        "-blur", "0x1", "-resize", "8000x8000!", "-attenuate", "3.5", "+noise",
                        "Uniform", "-depth", "8", "-type", "TrueColor", f"png24:{png}"],
                       check=True)
    if not os.path.exists(psd):
        subprocess.run(["convert", png, "-type", "TrueColor", "-depth", "8", "-compress", "RLE",
                        psd], check=True)
    return psd

OURS = ("import sys, psdfilter; a = psdfilter.read(sys.argv[1]).pixels;"
        " print(a.shape, a.dtype)")
PSD_TOOLS = ("import sys; from psd_tools import PSDImage;"
             " a = PSDImage.open(sys.argv[1]).numpy(); print(a.shape, a.dtype)")
PILLOW = ("import sys, numpy; from PIL import Image;"
          " a = numpy.asarray(Image.open(sys.argv[1])); print(a.shape, a.dtype)")
ROWS = ("import sys, psdfilter\n"
        "n = 0\n"
        "for row in psdfilter.rows(sys.argv[1]):\n"
        "    n += 1\n"
        "print(n)")
TWO_THREADS = ("import sys, threading, psdfilter\n"
               "ts = [threading.Thread(target=psdfilter.read, args=(sys.argv[1],))"
               " for _ in range(2)]\n"
               "[t.start() for t in ts]; [t.join() for t in ts]")
ONE_THREAD = "import sys, psdfilter\nfor _ in range(2): psdfilter.read(sys.argv[1])"


def run_pairs(runner, pairs, commands):
    """Runs the named commands alternately; returns {name: (times, peak MiB)}."""
    for _, cmd in commands:
        runner.run(cmd)
    times = {name: [] for name, _ in commands}
    peaks = dict.fromkeys(times, 0.0)
    for i in range(pairs):
        order = commands if i % 2 == 0 else list(reversed(commands))
        for name, cmd in order:
            t, m = runner.run(cmd)
            times[name].append(t)
            peaks[name] = max(peaks[name], m)
    return times, peaks


def report(label, times, peaks, ours, baselines=None):
    print(label)
    for name in times:
        line = f"  {name:34s} {spread(times[name])} s  peak {peaks[name]:7.1f} MiB"
        if baselines and name in baselines:
            line += f" (+{peaks[name] - baselines[name]:.1f} over start-up)"
        if name != ours:
            ratios = [p / o for p, o in zip(times[name], times[ours])]
            line += (f"  ratio {statistics.median(ratios):5.2f}"
                     f" ({min(ratios):.2f}-{max(ratios):.2f})")
        print(line)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--pairs", type=int, default=7)
    ap.add_argument("--core", type=int)
    ap.add_argument("--cores", help="two cores for the threads case, e.g. 12,13")
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--inputs", help="folder for the generated inputs (default BUILD/bench-inputs)")
    args = ap.parse_args()

    env = dict(os.environ, PYTHONPATH=os.path.join(args.build, "python"),
               PYTHONDONTWRITEBYTECODE="1")
    runner = Runner(args.core, env)
    work = args.inputs or os.path.join(args.build, "bench-inputs")
    path = rgb_rle(work)
    tall = os.path.join(work, "rgb_RLE_2000x30000.psd")
    if not os.path.exists(tall):
        runner.run([PY, "-c", (
            "import sys, numpy, psdfilter; y = numpy.arange(30000, dtype=numpy.uint32);"
            " x = numpy.arange(2000, dtype=numpy.uint32);"
            " a = ((y[:, None] * 7 + x[None, :] * 13) % 251).astype(numpy.uint8);"
            " psdfilter.write(sys.argv[1], numpy.stack([a, a[::-1], a[:, ::-1]], axis=2))"),
            tall])

    print("## start-up alone (interpreter and import)")
    starts = [("import psdfilter", [PY, "-c", "import psdfilter"]),
              ("import numpy, PIL.Image", [PY, "-c", "import numpy, PIL.Image"]),
              ("import psd_tools", [PY, "-c", "import psd_tools"])]
    times, peaks = run_pairs(runner, args.pairs, starts)
    report("start-up", times, peaks, "import psdfilter")
    base = {"psdfilter.read": peaks["import psdfilter"],
            "psdfilter.rows": peaks["import psdfilter"]}

    print(f"\n## read {os.path.basename(path)} (8000 x 8000 RGB, run-length) into NumPy")
    cases = [("psdfilter.read", [PY, "-c", OURS, path]),
             ("psd-tools PSDImage.open().numpy()", [PY, "-c", PSD_TOOLS, path]),
             ("numpy.asarray(Image.open())", [PY, "-c", PILLOW, path])]
    times, peaks = run_pairs(runner, args.pairs, cases)
    report("read", times, peaks, "psdfilter.read", base)
    array = 8000 * 8000 * 3 / 2**20
    print(f"  the array: {array:.1f} MiB; psdfilter.read's peak over start-up less the "
          f"array: {peaks['psdfilter.read'] - base['psdfilter.read'] - array:.1f} MiB")

    for label, p in (("8000 x 8000 RGB", path), ("2000 x 30000 RGB", tall)):
        print(f"\n## rows of {label}, every row taken and dropped")
        times, peaks = run_pairs(runner, max(3, args.pairs // 2),
                                 [("psdfilter.rows", [PY, "-c", ROWS, p])])
        report("rows", times, peaks, "psdfilter.rows", base)

    if args.cores:
        print(f"\n## two reads of the 8000 x 8000 file on cores {args.cores}")
        two = Runner(args.cores, env)
        two.prefix = ["taskset", "-c", args.cores]
        times, peaks = run_pairs(two, args.pairs, [
            ("one thread, one read after the other", [PY, "-c", ONE_THREAD, path]),
            ("two threads at once", [PY, "-c", TWO_THREADS, path])])
        report("threads", times, peaks, "two threads at once")


if __name__ == "__main__":
    main()
