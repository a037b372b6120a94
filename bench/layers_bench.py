#!/usr/bin/python3
"""Rendering from layers: psdtool topng --from-layers against psd-tools'
composite(force=True), as whole processes, on an 8000 x 8000 RGB file of 10
pixel layers (run-length coded; normal, multiply, screen and overlay;
opacities, a mask, a clipped layer, an isolated group).

    bench/layers_bench.py [--pairs 3] [--core 13] [--size 8000x8000] [--build build]

Peer and ours alternate pair by pair (the order flips every pair) after one
warm-up run of each, pinned to one core with taskset when --core is given;
prints medians, spreads (min-max), the median of the pairs' ratios and each
command's peak resident memory. psdtool streams its PNG, so its peak is what
rendering takes beyond the output. The input is generated under
BUILD/bench-inputs (not kept in git).
"""
import os
import statistics
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from compare import compare  # noqa: E402
from timing import PY, ROOT, Runner, dimensions, inputs_folder, options  # noqa: E402

sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from imagefiles import layer_record, layer_section, packbits, psd_file  # noqa: E402

BAND = 256  # rows of one band share their content, so each band is coded once


def layered_file(path, w, h):
    """The benchmark's file: each layer's rows vary by band, its columns by
    a pattern of its own."""
    coded = {}

    def channel(key, width, height, value):
        """Run-length rows of a channel whose row y is value(x, band)."""
        rows = []
        for y in range(height):
            band = y // BAND
            row = coded.get((key, band))
            if row is None:
                row = packbits(bytes(value(x, band) & 0xFF for x in range(width)))
                coded[(key, band)] = row
            rows.append(row)
        return rows

    def layer(name, top, left, bottom, right, colour, alpha=None, blend=b"norm", opacity=255,
              clipping=0, blocks=(), mask=None):
        width, height = right - left, bottom - top
        channels = [(-1, channel((name, -1), width, height, alpha or (lambda x, b: 255)))]
        for c in range(3):
            channels.append((c, channel((name, c), width, height,
                                        lambda x, b, c=c: colour(x, b, c))))
        if mask:
            mt, ml, mb, mr, value = mask
            channels.append((-2, channel((name, -2), mr - ml, mb - mt, value)))
        return layer_record(top, left, bottom, right, dict(channels), blend=blend,
                            opacity=opacity, clipping=clipping, name=name, blocks=blocks,
                            mask=mask[:4] + (255, 0) if mask else None)

    def divider(kind, key=None, name=""):
        data = struct.pack(">I", kind) + (b"8BIM" + key if key else b"")
        return layer_record(0, 0, 0, 0, {c: [] for c in (-1, 0, 1, 2)}, name=name,
                            blocks=[(b"lsct", data)])

    layers = [
        layer("Background", 0, 0, h, w, lambda x, b, c: (x * 255 // w, b * 9, 120 + c * 40)[c]),
        layer("Multiply", h // 16, w // 16, h * 13 // 16, w * 13 // 16,
              lambda x, b, c: (200 + (x // 37) % 50, 120 + b * 3, 90)[c], blend=b"mul ",
              opacity=200),
        layer("Screen", h // 4, 0, h * 5 // 8, w * 7 // 8,
              lambda x, b, c: (30, (x // 53) * 7, 160)[c], blend=b"scrn", opacity=128),
        layer("Overlay", 0, 0, h, w, lambda x, b, c: ((x // 101) * 13, 128, b * 11)[c],
              alpha=lambda x, b: 128 + (x // 500) * 8, blend=b"over"),
        layer("Masked", h // 2, w // 8, h, w // 2, lambda x, b, c: (20, 200, 60)[c],
              mask=(h // 2, w // 8, h * 3 // 4, w // 2, lambda x, b: x * 255 // (w // 2))),
        layer("Base", h // 8, w // 2, h // 2, w, lambda x, b, c: (250, 250, 250)[c],
              alpha=lambda x, b: 255 if (x // 400) % 2 == 0 else 96),
        layer("Clipped", 0, w // 3, h * 2 // 3, w, lambda x, b, c: (180, 40 + b * 5, 40)[c],
              blend=b"mul ", clipping=1),
        divider(3, name="</Layer group>"),
        layer("In group", h // 3, w // 4, h * 5 // 6, w * 3 // 4,
              lambda x, b, c: (60, 60, (x // 29) * 3)[c]),
        layer("Screen in group", h // 2, w // 3, h, w * 2 // 3,
              lambda x, b, c: (220, 120, 30)[c], blend=b"scrn"),
        divider(1, b"norm", name="Group"),
        layer("Top 50%", 0, w * 3 // 4, h // 4, w, lambda x, b, c: (0, 0, 0)[c], opacity=128),
    ]
    section = layer_section(layers)
    # A white composite of one run-length row per row (it is not what is timed).
    white = [[b"\xff" * w] * h] * 3
    with open(path, "wb") as f:
        f.write(psd_file(3, 8, w, h, white, True, layers=section))


PSD_TOOLS = ("import sys\nfrom psd_tools import PSDImage\n"
             "PSDImage.open(sys.argv[1]).composite(force=True)")


def main():
    a = options(3, "8000x8000").parse_args()
    w, h = dimensions(a.size)
    work = inputs_folder(a.build)
    psd = os.path.join(work, f"layers_{w}x{h}.psd")
    if not os.path.exists(psd):
        layered_file(psd, w, h)
    out = os.path.join(work, "layers_out.png")
    psdtool = os.path.join(a.build, "tools", "psdtool")
    runner = Runner(a.core, dict(os.environ))
    ours = [psdtool, "topng", "-q", "--from-layers", psd, out]
    peer = [PY, "-c", PSD_TOOLS, psd]
    startup = [PY, "-c", "from psd_tools import PSDImage"]
    label = (f"{w} x {h} RGB, 10 pixel layers, run-length ({os.path.getsize(psd) >> 20} MiB)"
             f"{'' if a.core is None else f', core {a.core}'}, {a.pairs} pairs; ours: psdtool "
             f"--from-layers")
    compare(runner, a.pairs, label, ours, [("psd-tools composite", peer)], [])
    start = [runner.run(startup)[0] for _ in range(3)]
    print(f"  (python3 with psd-tools imported: {statistics.median(start):.3f} s)")


if __name__ == "__main__":
    main()
