"""PSD files for the tests, made from known planes, with the arrays that
psdfilter must give for them worked out from the same planes; and the
module's own rows (psdraw) and psdtool's PNGs, where the build has them."""
import json
import os
import subprocess
import sys

import numpy

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import imagefiles  # noqa: E402  (the project's PSD and PNG writer for tests)

SAMPLES = os.environ.get("PSDFILTER_SAMPLES", os.path.join(ROOT, "samples"))
CORPUS = os.environ.get("PSDFILTER_CORPUS", os.path.join(ROOT, "fuzz", "corpus"))
PSDTOOL = os.environ.get("PSDFILTER_PSDTOOL")
PSDRAW = os.environ.get("PSDFILTER_PSDRAW")


class Kind:
    """A colour mode, depth and channel count, and what read() gives for it."""

    def __init__(self, name, mode, depth, channels, used, dtype):
        self.name, self.mode, self.depth, self.channels = name, mode, depth, channels
        self.used = used  # channels in the array
        self.dtype = dtype


KINDS = [
    Kind("bitmap", 0, 1, 1, 1, numpy.bool_),
    Kind("gray8", 1, 8, 1, 1, numpy.uint8),
    Kind("gray16", 1, 16, 1, 1, numpy.uint16),
    Kind("grey2", 1, 8, 2, 1, numpy.uint8),  # a second channel, not read
    Kind("indexed", 2, 8, 1, 1, numpy.uint8),
    Kind("rgb8", 3, 8, 3, 3, numpy.uint8),
    Kind("rgb16", 3, 16, 3, 3, numpy.uint16),
    Kind("rgba8", 3, 8, 4, 4, numpy.uint8),
    Kind("rgb5", 3, 8, 5, 4, numpy.uint8),  # a fifth channel, not read
]
MODE_NAMES = {0: "Bitmap", 1: "Grayscale", 2: "Indexed", 3: "RGB"}


class Fixture:
    def __init__(self, kind, rle, width, height, path, expected, palette):
        self.kind, self.rle, self.width, self.height = kind, rle, width, height
        self.path, self.expected, self.palette = path, expected, palette
        self.name = f"{kind.name}-{'rle' if rle else 'raw'}-{width}x{height}"


def channel_array(mode, depth, used, planes, width, height):
    """What read() gives for these planes (lists of raw rows, one per
    channel), of which it takes the first used."""
    if mode == 0:
        bits = numpy.unpackbits(numpy.frombuffer(b"".join(planes[0]), numpy.uint8))
        return bits.reshape(height, -1)[:, :width].astype(bool)
    dtype = ">u2" if depth == 16 else numpy.uint8
    chans = [numpy.frombuffer(b"".join(p), dtype).reshape(height, width) for p in planes[:used]]
    a = chans[0] if used == 1 else numpy.stack(chans, axis=2)
    return a.astype(numpy.uint16 if depth == 16 else numpy.uint8)


def used_channels(mode, channels):
    """The channels read() gives: one, except RGB: three, or four (alpha)."""
    return 1 if mode != 3 else (3 if channels == 3 else 4)


def make(kind, rle, width, height, folder, seed):
    rng = numpy.random.default_rng(seed)
    row_bytes = (kind.depth * width + 7) // 8
    planes = []
    for _ in range(kind.channels):
        # Runs as well as noise, so that run-length rows have both packets.
        rows = []
        for y in range(height):
            row = rng.integers(0, 256, row_bytes, dtype=numpy.uint8)
            row[: row_bytes // 3] = row[0]
            rows.append(row.tobytes())
        planes.append(rows)
    palette = None
    colour_data = b""
    if kind.mode == 2:
        palette = rng.integers(0, 256, (256, 3), dtype=numpy.uint8)
        colour_data = palette.T.tobytes()  # all reds, then greens, then blues
    data = imagefiles.psd_file(kind.mode, kind.depth, width, height, planes, rle, colour_data)
    expected = channel_array(kind.mode, kind.depth, kind.used, planes, width, height)
    f = Fixture(kind, rle, width, height, None, expected,
                palette)
    f.path = os.path.join(folder, f.name + ".psd")
    with open(f.path, "wb") as out:
        out.write(data)
    return f


def make_all(folder):
    """Every kind, raw and run-length, narrow and wider than one 128-byte packet."""
    fixtures = []
    seed = 1
    for kind in KINDS:
        for rle in (False, True):
            for width, height in ((9, 5), (300, 24)):
                fixtures.append(make(kind, rle, width, height, folder, seed))
                seed += 1
    return fixtures


def psd_bytes(mode, depth, channels, width, height, rle=False, colour_data=b"", fill=7):
    """A small file of one value everywhere, for refusals and edits."""
    row = bytes([fill]) * ((depth * width + 7) // 8)
    planes = [[row] * height for _ in range(channels)]
    return imagefiles.psd_file(mode, depth, width, height, planes, rle, colour_data)


def module_rows(path):
    """The rows as the module delivers them (psdraw), as the array read()
    must give, with the palette; None when psdraw refuses the file."""
    p = subprocess.run([PSDRAW, "load", path], capture_output=True)
    if p.returncode != 0:
        return None
    d = json.loads(p.stderr.decode().strip().splitlines()[-1])
    width, height, depth, mode = d["width"], d["height"], d["depth"], d["mode"]
    used = min(d["channels"], 4)
    row_bytes = (depth * width + 7) // 8
    rows = numpy.frombuffer(p.stdout, numpy.uint8).reshape(height, row_bytes, used)
    planes = [[rows[y, :, c].tobytes() for y in range(height)] for c in range(used)]
    palette = numpy.array(d["palette"], numpy.uint8) if mode == 2 else None
    used = used_channels(mode, d["channels"])
    return channel_array(mode, depth, used, planes, width, height), palette


def psdtool(*args):
    return subprocess.run([PSDTOOL, *args], capture_output=True, check=True).stdout
