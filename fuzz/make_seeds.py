#!/usr/bin/env python3
"""Writes the hand-made part of the fuzz seed corpus: small PSD files for each
colour mode, depth and coding, with the trailing option bytes each target
reads (see the targets' comments). The saved_* seeds were written by
the project's own saver (psdtool frompng of small PNGs of each kind) and are
kept as they are. Run from the repository root:
    python3 fuzz/make_seeds.py
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "corpus")
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "support"))
from imagefiles import psd_file  # noqa: E402


def psd(mode, depth, channels, rows, cols, rle, palette=b"", resources=b"", layers=b""):
    row_bytes = (depth * cols + 7) // 8
    planes = [[bytes(((x * (c + 1) + r * 3) // 3) & 0xFF for x in range(row_bytes))
               for r in range(rows)] for c in range(channels)]
    return psd_file(mode, depth, cols, rows, planes, rle, palette, resources, layers)


def write(target, name, data):
    d = os.path.join(ROOT, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


palette = bytes(range(256)) + bytes(255 - i for i in range(256)) + bytes((i * 7) & 0xFF for i in range(256))
files = {
    "bitmap_w10": psd(0, 1, 1, 3, 10, True),
    "bitmap_w3": psd(0, 1, 1, 2, 3, True),
    "bitmap_raw": psd(0, 1, 1, 2, 9, False),
    "gray8": psd(1, 8, 1, 4, 7, True, resources=b"8BIM" + bytes(8)),
    "gray8_raw": psd(1, 8, 1, 3, 5, False),
    "gray16": psd(1, 16, 1, 2, 3, True),
    "gray_alpha": psd(1, 8, 2, 2, 4, True),
    "indexed": psd(2, 8, 1, 2, 5, True, palette=palette),
    "indexed_raw": psd(2, 8, 1, 2, 5, False, palette=palette),
    "rgb": psd(3, 8, 3, 3, 9, True, layers=bytes(6)),
    "rgb_raw": psd(3, 8, 3, 2, 2, False),
    "rgba": psd(3, 8, 4, 2, 3, True),
    "rgb5": psd(3, 8, 5, 2, 3, True),
    "rgb16": psd(3, 16, 3, 2, 2, False),
    "duotone": psd(8, 8, 1, 2, 2, True, palette=bytes(20)),
    "wide_run": psd(1, 8, 1, 1, 300, True),
}
for name, data in files.items():
    write("info", name, data)
    # load: options at the end, read backwards: bits index, height, line mode,
    # bytesPerLine (4 bytes), refuse row.
    write("load", name, data + bytes([255, 0, 0, 0, 0, 0, 12, 1]))
    write("load", name + "_refuse1", data + bytes([1, 0, 0, 0, 0, 0, 9, 4]))

# save: row bytes from the front; options taken from the back in this order:
# bits index (0: 1-bit, 1: 8-bit, 2: 24-bit), shape bits, width, height, then
# the null-converted marker and the palette kind (below 128: grey palette).
def save_seed(bits_index, shape, width, height, palette_kind):
    options = [bits_index, shape, width, height, 0, palette_kind]
    return rows + bytes(reversed(options))


rows = bytes((i * 5) & 0xFF for i in range(600))
write("save", "gray_3x4", save_seed(1, 0, 3, 4, 0))
write("save", "bitmap_10x3", save_seed(0, 0, 10, 3, 0))
write("save", "rgb_5x2", save_seed(2, 4, 5, 2, 0))
write("save", "indexed_4x2", save_seed(1, 0, 4, 2, 200))
write("save", "rgb_rows_up", save_seed(2, 4 | 8, 6, 3, 0))
