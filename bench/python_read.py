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
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import subprocess  # noqa: E402
import time  # noqa: E402

from compare import make_inputs  # noqa: E402
from timing import PY, Runner, alternated, inputs_folder, options, ratios, spread  # noqa: E402


# Each program prints, last, the seconds its read took inside the process
# (after the imports).
TIMED = "import sys, time\n{imports}\nt = time.perf_counter()\n{work}\nprint(time.perf_counter() - t)"
OURS = TIMED.format(imports="import psdfilter", work="a = psdfilter.read(sys.argv[1]).pixels")
PSD_TOOLS = TIMED.format(imports="from psd_tools import PSDImage",
                         work="a = PSDImage.open(sys.argv[1]).numpy()")
PILLOW = TIMED.format(imports="import numpy; from PIL import Image",
                      work="a = numpy.asarray(Image.open(sys.argv[1]))")
ROWS = TIMED.format(imports="import psdfilter",
                    work="for row in psdfilter.rows(sys.argv[1]):\n    pass")
TWO_THREADS = ("import sys, threading, psdfilter\n"
               "ts = [threading.Thread(target=psdfilter.read, args=(sys.argv[1],))"
               " for _ in range(2)]\n"
               "[t.start() for t in ts]; [t.join() for t in ts]")
ONE_THREAD = "import sys, psdfilter\nfor _ in range(2): psdfilter.read(sys.argv[1])"
# Image.open(...).size: the description alone, through the plugin and
# through Pillow's own PSD reader.
PLUGIN_SIZE = TIMED.format(imports="import psdfilter.pillow; from PIL import Image",
                           work="s = Image.open(sys.argv[1]).size")
PILLOW_SIZE = TIMED.format(imports="from PIL import Image",
                           work="s = Image.open(sys.argv[1]).size")


INNER = {}  # name: the in-process times of the last run_pairs


def run(runner, cmd):
    """Runs cmd; returns (seconds, peak RSS in MiB, the last word it printed)."""
    start = time.perf_counter()
    p = subprocess.Popen(runner.prefix + cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         env=runner.env)
    out = p.stdout.read()
    err = p.stderr.read()
    _, status, usage = os.wait4(p.pid, 0)
    elapsed = time.perf_counter() - start
    p.stdout.close()
    p.stderr.close()
    p.returncode = os.waitstatus_to_exitcode(status)
    if p.returncode != 0:
        sys.exit(f"failed ({p.returncode}): {' '.join(cmd)}\n{err.decode(errors='replace')}")
    words = out.decode().split()
    return elapsed, usage.ru_maxrss / 1024.0, words[-1] if words else ""


def run_pairs(runner, pairs, commands):
    """Runs the named commands alternately, after one warm-up run of each;
    returns {name: times}, {name: peak MiB}; the times the programs print
    of themselves go to INNER."""
    for _, cmd in commands:
        run(runner, cmd)
    times = {name: [] for name, _ in commands}
    peaks = dict.fromkeys(times, 0.0)
    INNER.clear()
    for name, cmd in alternated(pairs, commands):
        t, m, inner = run(runner, cmd)
        times[name].append(t)
        peaks[name] = max(peaks[name], m)
        if inner:
            INNER.setdefault(name, []).append(float(inner))
    return times, peaks


def report(label, times, peaks, ours, baselines=None):
    print(label)
    for name in times:
        line = f"  {name:34s} {spread(times[name])} s  peak {peaks[name]:7.1f} MiB"
        if baselines and name in baselines:
            line += f" (+{peaks[name] - baselines[name]:.1f} over start-up)"
        if name != ours:
            line += f"  ratio {spread(ratios(times[name], times[ours]), 2, 5)}"
        print(line)
    if INNER:
        print("  in the process, after the imports:")
        for name in times:
            if name not in INNER:
                continue
            line = f"    {name:32s} {spread(INNER[name])} s"
            if name != ours and ours in INNER:
                line += f"  ratio {spread(ratios(INNER[name], INNER[ours]), 2, 5)}"
            print(line)


def main():
    ap = options(7, description=__doc__.splitlines()[0])
    ap.add_argument("--cores", help="two cores for the threads case, e.g. 12,13")
    ap.add_argument("--inputs", help="folder for the generated inputs (default BUILD/bench-inputs)")
    args = ap.parse_args()

    env = dict(os.environ, PYTHONPATH=os.path.join(args.build, "python"),
               PYTHONDONTWRITEBYTECODE="1")
    runner = Runner(args.core, env)
    work = inputs_folder(args.build, args.inputs)
    # compare.py's "rgb RLE" input alone.
    path = make_inputs(work, 8000, 8000, 0, 0, {"rgb RLE"})["rgb RLE"]
    tall = os.path.join(work, "rgb_RLE_2000x30000.psd")
    if not os.path.exists(tall):
        run(runner, [PY, "-c", (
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

    print(f"\n## Image.open(...).size of {os.path.basename(path)}: the plugin against Pillow's own")
    times, peaks = run_pairs(runner, args.pairs, [
        ("psdfilter.pillow", [PY, "-c", PLUGIN_SIZE, path]),
        ("Pillow's own PSD reader", [PY, "-c", PILLOW_SIZE, path])])
    report("Image.open().size", times, peaks, "psdfilter.pillow")
    ours, theirs = peaks["psdfilter.pillow"], peaks["Pillow's own PSD reader"]
    print(f"  peak memory: plugin {ours:.1f} MiB, Pillow's own {theirs:.1f} MiB "
          f"(ratio {ours / theirs:.2f})")

    for label, p in (("8000 x 8000 RGB", path), ("2000 x 30000 RGB", tall)):
        print(f"\n## rows of {label}, every row taken and dropped")
        times, peaks = run_pairs(runner, max(3, args.pairs // 2),
                                 [("psdfilter.rows", [PY, "-c", ROWS, p])])
        report("rows", times, peaks, "psdfilter.rows", base)

    if args.cores:
        print(f"\n## two reads of the 8000 x 8000 file on cores {args.cores}")
        two = Runner(args.cores, env)
        times, peaks = run_pairs(two, args.pairs, [
            ("one thread, one read after the other", [PY, "-c", ONE_THREAD, path]),
            ("two threads at once", [PY, "-c", TWO_THREADS, path])])
        report("threads", times, peaks, "two threads at once")


if __name__ == "__main__":
    main()
