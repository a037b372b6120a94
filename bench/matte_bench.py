#!/usr/bin/python3
"""What the white matte costs topng: an RGBA file whose pixels are partly
transparent, with colours blended over white (so --matte auto makes its
look pass over the whole composite, then un-blends every row), against the
same picture opaque (alpha 255 everywhere: the look pass finds nothing to
un-blend), and the partly transparent file with --matte none (no look pass,
no un-blend).

    bench/matte_bench.py [--pairs 5] [--core 13] [--size 8000x8000] [--build build]

Runs alternate command by command, each a whole process pinned to one core
with taskset when --core is given; prints median, spread (min-max) and the
median of the per-run ratios to the opaque file. Inputs are generated with
NumPy under /tmp (about 260 MB each at 8000 x 8000), run-length coded as
128-byte literals (photo-like rows code to literals of about that length).
"""
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import ROOT, alternated, dimensions, options, pinned, ratios, spread  # noqa: E402

sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from imagefiles import psd_head  # noqa: E402


def literal_rows(plane):
    """Every row of a uint8 plane as run-length literals of at most 128
    bytes: (count - 1, bytes...) packets."""
    h, w = plane.shape
    full, rest = divmod(w, 128)
    parts = []
    if full:
        body = plane[:, :full * 128].reshape(h, full, 128)
        packets = np.empty((h, full, 129), np.uint8)
        packets[:, :, 0] = 127
        packets[:, :, 1:] = body
        parts.append(packets.reshape(h, full * 129))
    if rest:
        tail = np.empty((h, rest + 1), np.uint8)
        tail[:, 0] = rest - 1
        tail[:, 1:] = plane[:, full * 128:]
        parts.append(tail)
    return np.concatenate(parts, axis=1)


def write_rgba_psd(path, planes):
    h, w = planes[0].shape
    coded = [literal_rows(p) for p in planes]
    row_bytes = coded[0].shape[1]
    with open(path, "wb") as f:
        # Three empty sections: no layers, so channel 3 is alpha.
        f.write(psd_head(3, 8, 4, w, h, 1))
        f.write(np.full(4 * h, row_bytes, ">u2").tobytes())
        for c in coded:
            f.write(c.tobytes())


def make_inputs(work, w, h):
    semi = os.path.join(work, f"matted_{w}x{h}.psd")
    opaque = os.path.join(work, f"opaque_{w}x{h}.psd")
    if os.path.exists(semi) and os.path.exists(opaque):
        return semi, opaque
    rng = np.random.default_rng(11)
    y, x = np.mgrid[0:h, 0:w].astype(np.float32)
    colours = []
    for k, (fx, fy) in enumerate(((1.0, 0.3), (0.2, 1.0), (0.6, 0.6))):
        smooth = 127.5 + 100 * np.sin(x * fx * 6.0 / w + y * fy * 6.0 / h + k)
        colours.append(np.clip(smooth + rng.uniform(-20, 20, (h, w)), 0, 255).astype(np.uint8))
    # Partly transparent almost everywhere: alpha from 1 to 254 across the
    # picture, a little noise on top.
    alpha = np.clip(1 + 253 * (x + y) / (w + h) + rng.uniform(-3, 3, (h, w)), 1, 254)
    alpha = alpha.astype(np.uint8)
    a = alpha.astype(np.float32) / 255
    matted = [np.rint(c * a + 255 * (1 - a)).astype(np.uint8) for c in colours]
    write_rgba_psd(semi, matted + [alpha])
    write_rgba_psd(opaque, colours + [np.full((h, w), 255, np.uint8)])
    return semi, opaque


def run(prefix, cmd):
    start = time.perf_counter()
    p = subprocess.run(prefix + cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if p.returncode != 0:
        sys.exit(f"failed ({p.returncode}): {' '.join(cmd)}\n{p.stderr.decode()}")
    return elapsed


def main():
    ap = options(5, "8000x8000")
    ap.add_argument("--work", default=os.path.join(tempfile.gettempdir(), "psdfilter-matte-bench"))
    args = ap.parse_args()
    w, h = dimensions(args.size)
    os.makedirs(args.work, exist_ok=True)
    semi, opaque = make_inputs(args.work, w, h)
    psdtool = os.path.join(args.build, "tools", "psdtool")
    out = os.path.join(args.work, "out.png")
    prefix = pinned(args.core)
    commands = [("opaque RGBA, auto", [psdtool, "-q", "topng", opaque, out]),
                ("partly transparent, auto", [psdtool, "-q", "topng", semi, out]),
                ("partly transparent, --matte none",
                 [psdtool, "-q", "topng", semi, out, "--matte", "none"])]
    for _, cmd in commands:
        run(prefix, cmd)  # page cache warm
    times = {name: [] for name, _ in commands}
    for name, cmd in alternated(args.pairs, commands):
        times[name].append(run(prefix, cmd))
    base = times[commands[0][0]]
    print(f"topng {w} x {h} RGBA, {args.pairs} runs each, "
          f"{'core ' + str(args.core) if args.core is not None else 'unpinned'}")
    for name, _ in commands:
        print(f"  {name:34s} {spread(times[name], 3, 6)} s  "
              f"ratio {spread(ratios(times[name], base), 3, 1)}")


if __name__ == "__main__":
    main()
