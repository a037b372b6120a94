"""PSD files for the tests, made from known planes, with the arrays that
psdfilter must give for them worked out from the same planes; and the
module's own rows (psdraw) and psdtool's PNGs, where the build has them."""
import json
import os
import struct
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
# The project's programs carry their own sanitizer runtime, in a sanitized
# build: the one preloaded for the interpreter is not for them.
TOOL_ENV = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


class Kind:
    """A colour mode, depth and channel count, the image resources, and the
    stored channels that read() gives for it (colours, then transparency)."""

    def __init__(self, name, mode, depth, channels, read, dtype, resources=b""):
        self.name, self.mode, self.depth, self.channels = name, mode, depth, channels
        self.read = read
        self.used = len(read)  # channels in the array
        self.dtype = dtype
        self.resources = resources


resource = imagefiles.resource


# Resource 1053 lists the extra channels' identifiers; 0 marks the
# transparency. Without it (and without layers) the first extra channel is.
ALPHA_IDS_NONE = resource(1053, struct.pack(">I", 5))
ALPHA_IDS_SECOND = resource(1053, struct.pack(">II", 5, 0))

KINDS = [
    Kind("bitmap", 0, 1, 1, [0], numpy.bool_),
    Kind("gray8", 1, 8, 1, [0], numpy.uint8),
    Kind("gray16", 1, 16, 1, [0], numpy.uint16),
    Kind("grey-alpha", 1, 8, 2, [0, 1], numpy.uint8),
    Kind("grey-selection", 1, 8, 2, [0], numpy.uint8, ALPHA_IDS_NONE),
    Kind("indexed", 2, 8, 1, [0], numpy.uint8),
    Kind("rgb8", 3, 8, 3, [0, 1, 2], numpy.uint8),
    Kind("rgb16", 3, 16, 3, [0, 1, 2], numpy.uint16),
    Kind("rgba8", 3, 8, 4, [0, 1, 2, 3], numpy.uint8),
    Kind("rgba16", 3, 16, 4, [0, 1, 2, 3], numpy.uint16),
    Kind("rgb-selection", 3, 8, 4, [0, 1, 2], numpy.uint8, ALPHA_IDS_NONE),
    Kind("rgb5", 3, 8, 5, [0, 1, 2, 3], numpy.uint8),  # a fifth channel, left out
    # The second extra channel is the transparency: the fifth stored one,
    # which the module does not deliver, so no alpha.
    Kind("rgb5-late-alpha", 3, 8, 5, [0, 1, 2], numpy.uint8, ALPHA_IDS_SECOND),
]
MODE_NAMES = {0: "Bitmap", 1: "Grayscale", 2: "Indexed", 3: "RGB"}


class Fixture:
    def __init__(self, kind, rle, width, height, path, expected, palette):
        self.kind, self.rle, self.width, self.height = kind, rle, width, height
        self.path, self.expected, self.palette = path, expected, palette
        self.name = f"{kind.name}-{'rle' if rle else 'raw'}-{width}x{height}"


def channel_array(mode, depth, read, planes, width, height):
    """What read() gives for these planes (lists of raw rows, one per
    channel), of which it takes those listed in read, in that order."""
    if mode == 0:
        bits = numpy.unpackbits(numpy.frombuffer(b"".join(planes[0]), numpy.uint8))
        return bits.reshape(height, -1)[:, :width].astype(bool)
    dtype = ">u2" if depth == 16 else numpy.uint8
    chans = [numpy.frombuffer(b"".join(planes[c]), dtype).reshape(height, width) for c in read]
    a = chans[0] if len(chans) == 1 else numpy.stack(chans, axis=2)
    return a.astype(numpy.uint16 if depth == 16 else numpy.uint8)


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
    data = imagefiles.psd_file(kind.mode, kind.depth, width, height, planes, rle, colour_data,
                               kind.resources)
    expected = channel_array(kind.mode, kind.depth, kind.read, planes, width, height)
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


def depth_of(path):
    """The depth the file's header states."""
    with open(path, "rb") as f:
        head = f.read(24)
    return struct.unpack(">H", head[22:24])[0] if len(head) == 24 else 0


def module_rows(path, transparency_channel):
    """The rows as the module delivers them (psdraw), with the colour
    channels and the given transparency channel (None for none) taken out as
    read() gives them, and the palette; None when psdraw refuses the file."""
    p = subprocess.run([PSDRAW, "load", path], capture_output=True, env=TOOL_ENV)
    if p.returncode != 0:
        return None
    d = json.loads(p.stderr.decode().strip().splitlines()[-1])
    width, height, depth, mode = d["width"], d["height"], d["depth"], d["mode"]
    used = min(d["channels"], 4)
    row_bytes = (depth * width + 7) // 8
    rows = numpy.frombuffer(p.stdout, numpy.uint8).reshape(height, row_bytes, used)
    planes = [[rows[y, :, c].tobytes() for y in range(height)] for c in range(used)]
    palette = numpy.array(d["palette"], numpy.uint8) if mode == 2 else None
    read = [0, 1, 2] if mode == 3 else [0]
    if transparency_channel is not None:
        read.append(transparency_channel)
    return channel_array(mode, depth, read, planes, width, height), palette


def psdtool(*args):
    return subprocess.run([PSDTOOL, *args], capture_output=True, check=True, env=TOOL_ENV).stdout
