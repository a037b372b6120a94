#!/usr/bin/python3
"""Interoperability of the module with independent PSD readers and writers.

    interop.py read   --psdraw PSDRAW --stbdump STBDUMP --work DIR
    interop.py write  --psdraw PSDRAW --stbdump STBDUMP --work DIR
    interop.py refuse --psdraw PSDRAW --stbdump STBDUMP [--psdtool PSDTOOL] --work DIR
    interop.py doc (--check | --write) docs/compatibility.md

CTest runs the first three with the built programs (`ctest -L interop`);
INTEROP_VERBOSE=1 prints every check, not only the failures.

read:   a corpus made at run time by ImageMagick and psd-tools; for every file
        the rows that fltLoad delivers (through psdraw) must equal, byte for
        byte, the merged image as each peer that reads that kind correctly
        decodes it, and at least two peers must check every file.
write:  files written by fltSave (through psdraw) must decode to exactly the
        pixels saved in every peer that reads that kind.
refuse: files of unsupported modes, PSB files and non-PSD files get the
        documented result codes from fltInfo, and psdtool says so in one line.
doc:    docs/compatibility.md is generated from the same case tables and peer
        roles that read, write and refuse verify; --check fails when the
        committed file differs.

Peers: ImageMagick (`convert`), Pillow and psd-tools (imported here, in
/usr/bin/python3) and stb_image (through stbdump). Where a peer is known to be
wrong for a kind of file, it is not used as an oracle there; instead the test
verifies that the peer still shows that limit, so that the table of limits
cannot go stale. A missing peer skips its checks with the Debian package to
install; with CI set in the environment a missing peer is a failure.

The output ends with a line "N passed, N failed, N skipped"; the exit status
is 1 when anything failed.
"""
import argparse
import concurrent.futures
import json
import logging
import os
import random
import shutil
import struct
import subprocess
import sys

REFRESH = "/usr/bin/python3 tests/interop/interop.py doc --write docs/compatibility.md"

# ---------------------------------------------------------------------------
# Peers

PEERS = ("psdtools", "pillow", "stb", "imagemagick")
PEER_NAME = {"psdtools": "psd-tools", "pillow": "Pillow", "stb": "stb_image",
             "imagemagick": "ImageMagick"}
PEER_PACKAGE = {"psdtools": "python3-psd-tools", "pillow": "python3-pil",
                "stb": "libstb-dev", "imagemagick": "imagemagick"}

# Result codes of the module (include/psdfilter.h).
FLT_OK, FLT_E_FORMAT, FLT_E_COLOR_MODE = 1, -9, -12
CODE_NAME = {FLT_OK: "FLT_OK", FLT_E_FORMAT: "FLT_E_FORMAT", FLT_E_COLOR_MODE: "FLT_E_COLOR_MODE"}


class Missing(Exception):
    """A peer is not installed."""

    def __init__(self, peer):
        super().__init__(f"{PEER_NAME[peer]} is not installed: "
                         f"apt-get install {PEER_PACKAGE[peer]}")
        self.peer = peer


class Refused(Exception):
    """A peer could not read a file."""


class Config:
    psdraw = None
    psdtool = None
    stbdump = None
    work = None
    _present = {}

    @classmethod
    def require(cls, peer):
        if peer not in cls._present:
            cls._present[peer] = cls._probe(peer)
        if not cls._present[peer]:
            raise Missing(peer)

    @classmethod
    def _probe(cls, peer):
        try:
            if peer == "imagemagick":
                exe = shutil.which("convert")
                if not exe:
                    return False
                out = subprocess.run([exe, "-version"], capture_output=True, text=True).stdout
                return "ImageMagick" in out
            if peer == "stb":
                return bool(cls.stbdump) and os.access(cls.stbdump, os.X_OK)
            if peer == "pillow":
                import PIL.PsdImagePlugin  # noqa: F401
                return True
            if peer == "psdtools":
                import psd_tools  # noqa: F401
                return True
        except ImportError:
            return False
        return False


logging.disable(logging.WARNING)  # psd-tools warns about sections it cannot parse


def run(cmd, check=True):
    p = subprocess.run(cmd, capture_output=True)
    if check and p.returncode != 0:
        raise RuntimeError(f"{' '.join(map(str, cmd))}: exit {p.returncode}: "
                           f"{p.stderr.decode(errors='replace').strip()}")
    return p


# ---------------------------------------------------------------------------
# The image model: a file's merged image as planes of channel rows in the
# file's own sample layout (16-bit samples high byte first, Bitmap rows packed
# most significant bit first, 1 = black), the form in which the module's rows
# cross the boundary once de-interleaved.


class Picture:
    def __init__(self, width, height, depth, planes, palette=None):
        self.width, self.height, self.depth = width, height, depth
        self.row_bytes = (depth * width + 7) // 8
        self.planes = [bytes(p) for p in planes]
        self.palette = palette  # list of (r, g, b) or None
        for p in self.planes:
            assert len(p) == self.row_bytes * height, "plane of the wrong size"

    @property
    def sample(self):
        return 2 if self.depth == 16 else 1


def header(path):
    with open(path, "rb") as f:
        h = f.read(26)
    if len(h) < 26:
        raise ValueError(f"{path}: shorter than a PSD header")
    sig, version, _, channels, height, width, depth, mode = struct.unpack(">4sH6sHIIHH", h)
    return {"signature": sig, "version": version, "channels": channels, "height": height,
            "width": width, "depth": depth, "mode": mode}


def interleave_split(data, width, height, depth, channels):
    """Our interleaved rows -> planes."""
    row_bytes = (depth * width + 7) // 8
    planes = [bytearray() for _ in range(channels)]
    stride = row_bytes * channels
    if len(data) != stride * height:
        raise AssertionError(f"fltLoad delivered {len(data)} bytes, expected {stride * height}")
    for r in range(height):
        row = data[r * stride:(r + 1) * stride]
        for c in range(channels):
            planes[c] += row[c::channels]
    return planes


def pixel_split(data, width, height, sample, channels):
    """Pixel-interleaved samples (as Pillow, ImageMagick and stb give them) -> planes."""
    if len(data) != width * height * channels * sample:
        raise Refused(f"decoded {len(data)} bytes, expected "
                      f"{width * height * channels * sample}")
    step = channels * sample
    planes = []
    for c in range(channels):
        plane = bytearray(width * height * sample)
        for s in range(sample):
            plane[s::sample] = data[c * sample + s::step]
        planes.append(plane)
    return planes


def pack_bits(black, width, height):
    """Per-pixel booleans (True = black) -> packed Bitmap rows, padding 0."""
    row_bytes = (width + 7) // 8
    out = bytearray(row_bytes * height)
    for r in range(height):
        for x in range(width):
            if black[r * width + x]:
                out[r * row_bytes + x // 8] |= 0x80 >> (x % 8)
    return bytes(out)


def mask_padding(plane, width, height):
    """Clears the bits past the last pixel of each packed row."""
    row_bytes = (width + 7) // 8
    tail = width % 8
    if tail == 0:
        return bytes(plane)
    keep = (0xFF << (8 - tail)) & 0xFF
    out = bytearray(plane)
    for r in range(height):
        out[r * row_bytes + row_bytes - 1] &= keep
    return bytes(out)


def first_difference(a, b, row_bytes):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return f"row {i // row_bytes}, byte {i % row_bytes}: {x:#04x} != {y:#04x}"
    if len(a) != len(b):
        return f"lengths {len(a)} != {len(b)}"
    return None


# --- decoders: each returns a Picture of the merged image, or raises Refused


def decode_ours(path):
    h = header(path)
    p = run([Config.psdraw, "load", path], check=False)
    if p.returncode != 0:
        raise AssertionError(f"psdraw load: {p.stderr.decode(errors='replace').strip()}")
    info = json.loads(p.stderr.decode().strip().splitlines()[-1])
    used = min(h["channels"], 4)
    planes = interleave_split(p.stdout, h["width"], h["height"], h["depth"], used)
    pic = Picture(h["width"], h["height"], h["depth"], planes,
                  [tuple(e) for e in info["palette"]] or None)
    pic.info = info
    return pic


def decode_psdtools(path, sections_only=False):
    """psd-tools' image data decoder. With sections_only the layer section is
    skipped by its length instead of parsed."""
    Config.require("psdtools")
    from psd_tools.psd import PSD
    from psd_tools.psd.header import FileHeader
    from psd_tools.psd.image_data import ImageData
    h = header(path)
    palette = None
    try:
        with open(path, "rb") as f:
            if sections_only:
                head = FileHeader.read(f)
                for section in range(3):
                    (n,) = struct.unpack(">I", f.read(4))
                    if section == 0 and n == 768:
                        cmd = f.read(768)
                        palette = [(cmd[i], cmd[256 + i], cmd[512 + i]) for i in range(256)]
                    else:
                        f.seek(n, 1)
                data = ImageData.read(f).get_data(head, split=True)
            else:
                psd = PSD.read(f)
                data = psd.image_data.get_data(psd.header, split=True)
                if h["mode"] == 2:
                    cmd = psd.color_mode_data.value
                    palette = [(cmd[i], cmd[256 + i], cmd[512 + i]) for i in range(256)]
    except Exception as e:  # psd-tools raises many kinds
        raise Refused(f"psd-tools: {type(e).__name__}: {e}")
    planes = list(data[:4])
    try:
        return Picture(h["width"], h["height"], h["depth"], planes, palette)
    except AssertionError:
        raise Refused(f"psd-tools: channel rows of {[len(p) for p in planes]} bytes")


def decode_pillow(path):
    Config.require("pillow")
    from PIL import Image
    try:
        with Image.open(path) as im:
            im.load()
            mode, (w, ht), data = im.mode, im.size, im.tobytes()
            pal = im.getpalette() if mode == "P" else None
    except Exception as e:
        raise Refused(f"Pillow: {type(e).__name__}: {e}")
    if mode == "1":
        # tobytes() packs the stored bits as they are (padding 0).
        return Picture(w, ht, 1, [data])
    channels = {"L": 1, "P": 1, "RGB": 3, "RGBA": 4, "LA": 2}.get(mode)
    if channels is None:
        raise Refused(f"Pillow: mode {mode}")
    planes = pixel_split(data, w, ht, 1, channels)
    palette = None
    if mode == "P":
        pal += [0] * (768 - len(pal))
        palette = [tuple(pal[3 * i:3 * i + 3]) for i in range(256)]
    return Picture(w, ht, 8, planes, palette)


def pillow_shows(path):
    """What Pillow shows, as 8-bit grey levels (for the Bitmap inversion check)."""
    Config.require("pillow")
    from PIL import Image
    with Image.open(path) as im:
        return im.convert("L").tobytes()


def decode_imagemagick(path):
    Config.require("imagemagick")
    h = header(path)
    w, ht, mode, depth = h["width"], h["height"], h["mode"], h["depth"]
    channels = min(h["channels"], 4)
    if mode == 0:
        fmt, n, d = "gray", 1, 8
    elif mode in (1, 2) and channels == 1:
        fmt, n, d = ("gray" if mode == 1 else "rgb"), (1 if mode == 1 else 3), depth
    elif mode == 1:
        fmt, n, d = "graya", 2, depth
    elif mode == 3:
        fmt, n, d = ("rgb", 3, depth) if channels == 3 else ("rgba", 4, depth)
    else:
        raise Refused(f"no raw format for mode {mode}")
    p = run(["convert", path + "[0]", "-depth", str(d), "-endian", "MSB", f"{fmt}:-"],
            check=False)
    if p.returncode != 0 or not p.stdout:
        raise Refused("ImageMagick: " + (p.stderr.decode(errors="replace").strip() or
                                         f"exit {p.returncode}, no pixels"))
    if mode == 0:
        grey = p.stdout
        if len(grey) != w * ht:
            raise Refused(f"ImageMagick: {len(grey)} grey bytes for {w}x{ht}")
        return Picture(w, ht, 1, [pack_bits([v < 128 for v in grey], w, ht)])
    return Picture(w, ht, d, pixel_split(p.stdout, w, ht, 2 if d == 16 else 1, n))


def decode_stb(path):
    Config.require("stb")
    h = header(path)
    wide = h["depth"] == 16
    p = run([Config.stbdump] + (["-16"] if wide else []) + [path], check=False)
    if p.returncode != 0:
        raise Refused("stb_image: " + p.stderr.decode(errors="replace").strip())
    w, ht, n = (int(v) for v in p.stderr.decode().split())
    return Picture(w, ht, 16 if wide else 8, pixel_split(p.stdout, w, ht, 2 if wide else 1, n))


DECODERS = {"psdtools": decode_psdtools, "pillow": decode_pillow, "stb": decode_stb,
            "imagemagick": decode_imagemagick}


# ---------------------------------------------------------------------------
# Limits of the peers. Each is verified wherever it is claimed: `verify`
# raises AssertionError when the peer does not (or no longer) behave so.


def _refuses(peer, *saying):
    def verify(path, ours, kind):
        try:
            DECODERS[peer](path)
        except Refused as e:
            if saying and not any(text in str(e) for text in saying):
                raise AssertionError(f"{PEER_NAME[peer]} refuses otherwise: {e}")
            return
        raise AssertionError(f"{PEER_NAME[peer]} now reads this file; the limit is stale")
    return verify


def layer_section_offset(d):
    """Where the layer and mask section's length stands in the file's bytes."""
    pos = 26
    for _ in range(2):  # past the colour-mode data and the image resources
        (n,) = struct.unpack(">I", d[pos:pos + 4])
        pos += 4 + n
    return pos


def layer_count(path):
    """The layer count of the layer and mask section; None without one."""
    d = read(path)
    pos = layer_section_offset(d)
    (length,) = struct.unpack(">I", d[pos:pos + 4])
    if length < 6:
        return None
    return struct.unpack(">h", d[pos + 8:pos + 10])[0]


def _stb_misreads_rle16(path, ours, kind):
    try:
        got = decode_stb(path)
    except Refused as e:
        if "corrupt" in str(e):
            return
        raise
    if all(a == b for a, b in zip(got.planes, ours.planes)):
        raise AssertionError("stb_image now reads this file; the limit is stale")
    for c in range(3):
        plane = got.planes[c]
        if plane[0::2] != plane[1::2]:
            raise AssertionError("stb_image misreads this file otherwise than described")


def _unblends(peer):
    """Colour samples differ where alpha is neither 0 nor full; alpha and fully
    opaque pixels are exact."""
    def verify(path, ours, kind):
        if peer == "imagemagick" and not (layer_count(path) or 0) < 0:
            raise AssertionError("the layer count is not negative: not the case described")
        got = DECODERS[peer](path)
        planes = got.planes[:4]
        if len(planes) < 4:
            raise AssertionError(f"{PEER_NAME[peer]} gave {len(planes)} channels")
        s = ours.sample
        full = b"\xff" * s
        if planes[3] != ours.planes[3]:
            raise AssertionError("alpha differs: " +
                                 first_difference(planes[3], ours.planes[3], ours.row_bytes))
        partial_differs = False
        for i in range(0, len(ours.planes[3]), s):
            a = ours.planes[3][i:i + s]
            for c in range(3):
                same = planes[c][i:i + s] == ours.planes[c][i:i + s]
                if a == full and not same:
                    raise AssertionError(f"opaque pixel {i // s} channel {c} differs")
                if a != full and int.from_bytes(a, "big") != 0 and not same:
                    partial_differs = True
        if not partial_differs:
            raise AssertionError(f"{PEER_NAME[peer]} no longer un-blends; the limit is stale")
    return verify


def _first_channel_only(peer, no_layers=False):
    def verify(path, ours, kind):
        if no_layers and layer_count(path) is not None:
            raise AssertionError("the file has a layer section: not the case described")
        got = DECODERS[peer](path)
        if got.planes[0] != ours.planes[0]:
            raise AssertionError("first channel differs: " +
                                 first_difference(got.planes[0], ours.planes[0], ours.row_bytes))
        extra = got.planes[1:2]
        if extra and extra[0] == ours.planes[1]:
            raise AssertionError(f"{PEER_NAME[peer]} now reads the second channel; stale")
    return verify


def _pillow_inverts(path, ours, kind):
    shown = pillow_shows(path)
    w, ht = ours.width, ours.height
    rb = ours.row_bytes
    for r in range(ht):
        for x in range(w):
            black = ours.planes[0][r * rb + x // 8] & (0x80 >> (x % 8))
            if (shown[r * w + x] == 255) != bool(black):
                raise AssertionError(f"pixel ({x}, {r}) is shown as {shown[r * w + x]}; "
                                     "Pillow no longer inverts Bitmap files, the limit is stale")


def _psdtools_misreads_bitmap_rle(path, ours, kind):
    try:
        got = decode_psdtools(path)
    except Refused:
        return
    if got.planes[0] == ours.planes[0]:
        raise AssertionError("psd-tools now reads this file; the limit is stale")


def _psdtools_rejects_im_layers(path, ours, kind):
    if b"8BIMmron" not in read(path):
        raise AssertionError("no byte-reversed blend-mode key in the file: not the case described")
    try:
        decode_psdtools(path)
    except Refused as e:
        if "BlendMode" in str(e):
            return
        raise AssertionError(f"psd-tools fails otherwise: {e}")
    raise AssertionError("psd-tools now parses the layer records; the limit is stale")


def _unpack_bits(data, pos, count):
    """The run-length packet code, as a reference decoder for evidence."""
    out = bytearray()
    while len(out) < count and pos < len(data):
        h = data[pos]
        pos += 1
        if h < 128:
            out += data[pos:pos + h + 1]
            pos += h + 1
        elif h > 128:
            out += bytes([data[pos]]) * (257 - h)
            pos += 1
    return bytes(out[:count]), pos


def data_start(path):
    """The file's bytes and where its image data starts (past the compression word)."""
    d = read(path)
    pos = layer_section_offset(d)
    (n,) = struct.unpack(">I", d[pos:pos + 4])
    return d, pos + 4 + n + 2


def _pillow_reads_table_as_rows(path, ours, kind):
    """Pillow sizes the byte-count table of a run-length file by its mode's one
    channel, so it takes the second channel's counts for coded rows."""
    got = decode_pillow(path)
    if got.planes[0] == ours.planes[0]:
        raise AssertionError("Pillow now reads this file; the limit is stale")
    d, start = data_start(path)
    pos = start + 2 * ours.height
    rows = bytearray()
    for _ in range(ours.height):
        row, pos = _unpack_bits(d, pos, ours.row_bytes)
        rows += row
    if got.planes[0] != bytes(rows):
        raise AssertionError("Pillow's pixels are not the rows that start inside the table")


def without_layers(path):
    """A copy of the file with its layer and mask section emptied."""
    d = read(path)
    pos = layer_section_offset(d)
    (n,) = struct.unpack(">I", d[pos:pos + 4])
    copy = path + ".nolayers.psd"
    write(copy, d[:pos] + b"\0\0\0\0" + d[pos + 4 + n:])
    return copy


def _pillow_rejects_grey2_layers(path, ours, kind):
    try:
        decode_pillow(path)
    except Refused as e:
        if "cannot identify" not in str(e):
            raise AssertionError(f"Pillow refuses otherwise: {e}")
    else:
        raise AssertionError("Pillow now opens this file; the limit is stale")
    copy = without_layers(path)
    d, start = data_start(copy)
    if d[start - 2:start] != b"\0\0":
        _pillow_reads_table_as_rows(copy, ours, kind)
        return
    got = decode_pillow(copy)
    if got.planes[0] != ours.planes[0]:
        raise AssertionError("without its layers, channel 0: " +
                             first_difference(got.planes[0], ours.planes[0], ours.row_bytes))


def _im_extra_channel(path, ours, kind):
    if layer_count(path) is not None:
        raise AssertionError("the file has a layer section: not the case described")
    got = decode_imagemagick(path)
    for c in range(3):
        if got.planes[c] != ours.planes[c]:
            raise AssertionError(f"channel {c}: " +
                                 first_difference(got.planes[c], ours.planes[c], ours.row_bytes))
    if got.planes[3] != b"\xff" * len(got.planes[3]):
        raise AssertionError("ImageMagick now reads the 4th channel as transparency; stale")
    if ours.planes[3] == got.planes[3]:
        raise AssertionError("the file's 4th channel is opaque everywhere: no evidence")


class Limit:
    """A peer's known fault or gap: what it is, how to see it, and what of the
    file is still compared (None: nothing, "part", or "all")."""

    def __init__(self, text, verify, compares=None):
        self.text, self.verify, self.compares = text, verify, compares


LIMITS = {
    "im-indexed": Limit("ImageMagick 6.9 cannot read Indexed PSD files, not even its own "
                        "(`convert` fails on them)", _refuses("imagemagick")),
    "im-alpha": Limit("ImageMagick 6.9 un-blends a 4th (alpha) channel against white in the "
                      "files it writes itself (layer count negative: the merged image has "
                      "transparency): colour samples of partly transparent pixels come out "
                      "changed; alpha and opaque pixels are exact, and those are compared",
                      _unblends("imagemagick"), "part"),
    "im-extra": Limit("ImageMagick 6.9 reads the 4th channel of a file without a layer section "
                      "(as psd-tools writes RGBA) as an extra channel, not as transparency, and "
                      "reports every pixel opaque, which the format allows; the colour channels "
                      "are exact and compared", _im_extra_channel, "part"),
    "im-policy": Limit("ImageMagick on Debian refuses images wider than 16,000 pixels by its "
                       "resource policy (\"width or height exceeds limit\"), a setting, not a "
                       "fault of its PSD coder",
                       _refuses("imagemagick", "exceeds limit")),
    "im-grey2": Limit("ImageMagick 6.9 reads the second channel of a two-channel Grayscale "
                      "file without a layer section (as psd-tools writes it) as an extra "
                      "channel, not as transparency, and reports every pixel opaque; the first "
                      "channel is compared. Its own two-channel files, whose layer count is "
                      "negative, it reads exactly (without un-blending)",
                      _first_channel_only("imagemagick", no_layers=True), "part"),
    "stb-mode": Limit("stb_image reads only RGB files (Grayscale, Bitmap and Indexed are "
                      "refused: \"wrong color format\" / \"unsupported bit depth\")",
                      _refuses("stb", "wrong color format", "unsupported bit depth")),
    "stb-alpha": Limit("stb_image un-blends a 4th channel against white whatever the layer "
                       "section says; alpha and opaque pixels are exact, and those are compared",
                       _unblends("stb"), "part"),
    "stb-rle16": Limit("stb_image refuses (\"corrupt\") or misreads run-length coded 16-bit "
                       "files, which psd-tools and ImageMagick decode alike: where it answers, "
                       "every sample it gives has two equal bytes (0x8282, 0x1919, ...); it reads "
                       "raw 16-bit files exactly",
                       _stb_misreads_rle16),
    "pil-16": Limit("Pillow reads only 8-bit PSD files (\"cannot identify image file\" for "
                    "16-bit)", _refuses("pillow", "cannot identify image file")),
    "pil-bitmap": Limit("Pillow shows Bitmap files inverted (a set bit, black in the format, "
                        "comes out white); its packed bits equal the file's, and those are "
                        "compared", _pillow_inverts, "all"),
    "pil-grey2": Limit("Pillow reads only the first channel of a two-channel Grayscale file; "
                       "the first channel is compared", _first_channel_only("pillow"), "part"),
    "pil-grey2-layers": Limit("Pillow cannot open ImageMagick's two-channel Grayscale files "
                              "(\"cannot identify image file\") because of their layer "
                              "records: the same file with its layer section emptied opens, and "
                              "its first channel is compared", _pillow_rejects_grey2_layers,
                              "part"),
    "pil-grey2-layers-rle": Limit("Pillow cannot open ImageMagick's run-length coded "
                                  "two-channel Grayscale files, for the reason of "
                                  "pil-grey2-layers; with the layer section emptied it misreads "
                                  "them as pil-grey2-rle says (both checked)",
                                  _pillow_rejects_grey2_layers),
    "pil-grey2-rle": Limit("Pillow sizes the byte-count table of a run-length coded "
                           "two-channel Grayscale file as one channel's, so it decodes its "
                           "pixels from the second channel's counts onwards (shown: its pixels "
                           "equal the packets that start 2 x rows bytes into the table)",
                           _pillow_reads_table_as_rows),
    "pt-bitmap-rle": Limit("psd-tools sizes run-length coded 1-bit rows as width / 8 rounded "
                           "down, so it refuses (\"Invalid RLE compression\") or misreads "
                           "Bitmap files wider than 8 pixels whose width is not a multiple of 8; "
                           "it reads widths 1 to 8 and multiples of 8 exactly",
                           _psdtools_misreads_bitmap_rle),
    "pt-im-layers": Limit("psd-tools cannot parse the layer records that ImageMagick writes for "
                          "a multi-image file: their blend-mode key is stored byte-reversed "
                          "(\"mron\" for \"norm\"), an ImageMagick fault; psd-tools' image data "
                          "decoder then checks the merged image with the layer section skipped "
                          "by its length", _psdtools_rejects_im_layers, "all"),
}


# ---------------------------------------------------------------------------
# Cases. A read case is a file that a peer writes; a write case is a file that
# fltSave writes. Both tables are pure data, so that the document is made from
# exactly what the checks run.


class Kind:
    """mode, depth, channels and a short name."""

    def __init__(self, name, mode, depth, channels, label):
        self.name, self.mode, self.depth, self.channels, self.label = (
            name, mode, depth, channels, label)


KINDS = {
    "bitmap": Kind("bitmap", 0, 1, 1, "Bitmap 1-bit"),
    "gray8": Kind("gray8", 1, 8, 1, "Grayscale 8-bit"),
    "gray16": Kind("gray16", 1, 16, 1, "Grayscale 16-bit"),
    "grey2": Kind("grey2", 1, 8, 2, "Grayscale 8-bit + 2nd channel"),
    "indexed": Kind("indexed", 2, 8, 1, "Indexed 8-bit"),
    "rgb8": Kind("rgb8", 3, 8, 3, "RGB 8-bit"),
    "rgb16": Kind("rgb16", 3, 16, 3, "RGB 16-bit"),
    "rgba8": Kind("rgba8", 3, 8, 4, "RGB 8-bit + alpha"),
    "layers": Kind("layers", 3, 8, 3, "RGB 8-bit with 2 layers"),
}


class ReadCase:
    def __init__(self, writer, kind, compression, width, height):
        self.writer, self.kind, self.compression = writer, KINDS[kind], compression
        self.width, self.height = width, height
        self.name = f"{writer}-{kind}-{compression}-{width}x{height}"


def read_cases():
    cases = []
    narrow = [1, 7, 8, 9, 33, 300]
    for kind, widths in (("bitmap", narrow), ("gray8", narrow), ("rgb8", narrow),
                         ("gray16", [1, 9, 33, 300]), ("rgb16", [7, 33, 300]),
                         ("rgba8", [9, 33, 300]), ("grey2", [9, 33, 300]),
                         ("indexed", [1, 9, 33, 300]),
                         ("layers", [33])):
        for comp in ("raw", "rle"):
            for w in widths:
                cases.append(ReadCase("im", kind, comp, w, 5))
    for kind in ("bitmap", "gray8", "rgb8"):
        for comp in ("raw", "rle"):
            cases.append(ReadCase("im", kind, comp, 33, 1))
    # ImageMagick's widest (its policy allows 16000 pixels): 16-bit coded rows
    # of noise come close to the 32,767 bytes that a signed 16-bit count holds.
    for kind in ("gray16", "rgb16"):
        cases.append(ReadCase("im", kind, "rle", 16000, 2))
    for kind in ("gray8", "grey2", "rgb8", "rgba8"):
        for comp in ("raw", "rle"):
            for w in (7, 300):
                cases.append(ReadCase("pt", kind, comp, w, 5))
    return cases


def read_roles(case):
    """peer -> None (oracle: bytes equal) or a LIMITS key."""
    k = case.kind
    roles = {}
    if k.mode == 0 and case.compression == "rle" and case.width > 8 and case.width % 8:
        roles["psdtools"] = "pt-bitmap-rle"
    elif case.writer == "im" and k.name == "layers":
        roles["psdtools"] = "pt-im-layers"
    else:
        roles["psdtools"] = None
    if k.depth == 16:
        roles["pillow"] = "pil-16"
    elif k.mode == 0:
        roles["pillow"] = "pil-bitmap"
    elif k.channels == 2 and case.writer == "im":
        roles["pillow"] = ("pil-grey2-layers-rle" if case.compression == "rle"
                           else "pil-grey2-layers")
    elif k.channels == 2:
        roles["pillow"] = "pil-grey2-rle" if case.compression == "rle" else "pil-grey2"
    else:
        roles["pillow"] = None
    if k.mode != 3:
        roles["stb"] = "stb-mode"
    elif k.channels == 4:
        roles["stb"] = "stb-alpha"
    elif k.depth == 16 and case.compression == "rle":
        roles["stb"] = "stb-rle16"
    else:
        roles["stb"] = None
    if k.mode == 2:
        roles["imagemagick"] = "im-indexed"
    elif k.channels == 4:
        roles["imagemagick"] = "im-alpha" if case.writer == "im" else "im-extra"
    elif k.channels == 2 and case.writer != "im":
        roles["imagemagick"] = "im-grey2"
    else:
        roles["imagemagick"] = None
    return roles


class WriteCase:
    def __init__(self, kind, width, height, option=None, runs=False):
        self.kind, self.width, self.height, self.option, self.runs = (
            kind, width, height, option, runs)
        self.name = f"save-{kind}-{width}x{height}" + ("-runs" if runs else "") + (
            option.replace("--", "-") if option else "")
        self.bits = {"bitmap": 1, "gray": 8, "indexed": 8, "rgb": 24}[kind]


WRITE_KINDS = {"bitmap": "1-bit Bitmap", "gray": "8-bit Grayscale", "indexed": "8-bit Indexed",
               "rgb": "24-bit RGB"}


def write_cases():
    cases = []
    for kind in ("bitmap", "gray", "indexed", "rgb"):
        widths = [1, 7, 8, 9, 33, 129, 136, 300] if kind == "bitmap" else [1, 7, 9, 33, 129, 300]
        for w in widths:
            cases.append(WriteCase(kind, w, 1 if w == 1 else 4))
        cases.append(WriteCase(kind, 8000 if kind == "bitmap" else 1000, 3, runs=True))
        cases.append(WriteCase(kind, 255, 1))
    cases.append(WriteCase("bitmap", 33, 5, option="--black-first"))
    cases.append(WriteCase("bitmap", 136, 3, option="--black-first"))
    for kind in ("bitmap", "gray", "indexed", "rgb"):
        cases.append(WriteCase(kind, 33, 5, option="--bottom-up"))
    # The widest PSD files (30,000 pixels): the longest rows the saver codes.
    for kind in ("bitmap", "gray", "indexed", "rgb"):
        cases.append(WriteCase(kind, 30000, 2 if kind != "rgb" else 1))
    return cases


def write_roles(case):
    roles = {}
    if case.kind == "bitmap" and case.width > 8 and case.width % 8:
        roles["psdtools"] = "pt-bitmap-rle"
    else:
        roles["psdtools"] = None
    roles["pillow"] = "pil-bitmap" if case.kind == "bitmap" else None
    roles["stb"] = None if case.kind == "rgb" else "stb-mode"
    if case.kind == "indexed":
        roles["imagemagick"] = "im-indexed"
    elif case.width > 16000:
        roles["imagemagick"] = "im-policy"
    else:
        roles["imagemagick"] = None
    return roles


class RefuseCase:
    """A file that the module must not take for a supported one: fltInfo gives
    code; loads says whether fltLoad then delivers the image."""

    def __init__(self, name, made_by, what, code, loads=None):
        self.name, self.made_by, self.what, self.code = name, made_by, what, code
        self.loads = (code == FLT_OK) if loads is None else loads


REFUSE_CASES = [
    RefuseCase("cmyk-im", "ImageMagick", "CMYK (mode 4)", FLT_E_COLOR_MODE),
    RefuseCase("cmyk-pt-raw", "psd-tools", "CMYK (mode 4), raw", FLT_E_COLOR_MODE),
    RefuseCase("cmyk-pt-rle", "psd-tools", "CMYK (mode 4), run-length", FLT_E_COLOR_MODE),
    RefuseCase("lab-pt", "psd-tools", "Lab (mode 9)", FLT_E_COLOR_MODE),
    RefuseCase("lab-im", "ImageMagick (`-colorspace Lab`)", "Lab, which ImageMagick 6.9 writes "
               "as RGB (mode 3), so it is read, not refused", FLT_OK),
    RefuseCase("multichannel", "ImageMagick Grayscale file, mode set to 7",
               "Multichannel (mode 7)", FLT_E_COLOR_MODE),
    RefuseCase("duotone", "ImageMagick Grayscale file, mode set to 8", "Duotone (mode 8)",
               FLT_E_COLOR_MODE),
    RefuseCase("psb", "ImageMagick (`PSB:`)", "PSB, version 2", FLT_E_FORMAT),
    RefuseCase("png", "ImageMagick", "PNG file", FLT_E_FORMAT),
    RefuseCase("text", "this test", "plain text of 64 bytes", FLT_E_FORMAT),
    RefuseCase("zip-pt-gray", "psd-tools", "Grayscale 8-bit, ZIP-compressed (compression 2)",
               FLT_OK, loads=False),
    RefuseCase("zip-pt-rgb", "psd-tools", "RGB 8-bit, ZIP with prediction (compression 3)",
               FLT_OK, loads=False),
]


# ---------------------------------------------------------------------------
# Pixels: deterministic mixtures of noise and runs of every length, so that
# both packet kinds, literal-run boundaries and runs longer than 128 occur.


def run_pattern(rng, count, values, long_runs=False, scale=1):
    out = []
    while len(out) < count:
        if rng.random() < 0.5:
            n = (rng.randint(200, 700) * scale if long_runs
                 else rng.choice([1, 2, 3, 5, 127, 128, 130]))
            out += [rng.choice(values)] * n
        else:
            out += [rng.choice(values) for _ in range(rng.randint(1, 12))]
    return out[:count]


def source_pixels(kind, width, height, seed, long_runs=False):
    """Pixel-interleaved source samples for the writers: grey 0/255 for
    Bitmap, levels for Grayscale, indices (with a palette) for Indexed,
    red-green-blue(-alpha) for RGB, 16-bit samples high byte first."""
    rng = random.Random(seed)
    n = width * height
    if kind == "bitmap":
        # Runs are counted in pixels here, eight to a byte of the row.
        return bytes(run_pattern(rng, n, [0, 255], long_runs, scale=8))
    if kind in ("gray8", "gray", "indexed"):
        return bytes(run_pattern(rng, n, list(range(37)) if kind == "indexed"
                                 else list(range(256)), long_runs))
    if kind == "grey2":
        g, a = run_pattern(rng, n, list(range(256))), run_pattern(rng, n, [0, 255, 17, 200])
        return bytes(v for pair in zip(g, a) for v in pair)
    if kind in ("rgb8", "rgb", "layers"):
        chans = [run_pattern(rng, n, list(range(256)), long_runs) for _ in range(3)]
        return bytes(v for px in zip(*chans) for v in px)
    if kind == "rgba8":
        chans = [run_pattern(rng, n, list(range(256))) for _ in range(3)]
        alpha = run_pattern(rng, n, [255, 255, 0, 1, 64, 128, 254])
        return bytes(v for px in zip(*chans, alpha) for v in px)
    if kind in ("gray16", "rgb16"):
        chans = [run_pattern(rng, n, [0, 1, 255, 256, 0x1234, 0x8000, 0xFFFF, 0xABCD])
                 for _ in range(1 if kind == "gray16" else 3)]
        return b"".join(struct.pack(">H", v) for px in zip(*chans) for v in px)
    raise ValueError(kind)


def palette_for(seed, count=37):
    rng = random.Random(seed * 7 + 1)
    pal = [(rng.randrange(256), rng.randrange(256), rng.randrange(256)) for _ in range(count)]
    pal += [(0, 0, 0)] * (256 - count)
    pal[0] = (255, 0, 0)  # never the grey ramp
    return pal


# ---------------------------------------------------------------------------
# Making the corpus


def make_read_file(case, work):
    path = os.path.join(work, case.name + ".psd")
    w, h, k = case.width, case.height, case.kind
    seed = hash_name(case.name)
    comp = ["-compress", "RLE" if case.compression == "rle" else "None"]
    if case.writer == "im":
        Config.require("imagemagick")
        raw = os.path.join(work, case.name + ".raw")
        size = ["-size", f"{w}x{h}"]
        if k.name == "bitmap":
            write(raw, source_pixels("bitmap", w, h, seed))
            cmd = size + ["-depth", "8", "gray:" + raw, "-type", "Bilevel", "-depth", "1"]
        elif k.name == "gray8":
            write(raw, source_pixels("gray8", w, h, seed))
            cmd = size + ["-depth", "8", "gray:" + raw]
        elif k.name in ("gray16", "rgb16") and w >= 16000:
            # Noise: nearly every coded row is a literal, 32,000 bytes and more.
            rng = random.Random(seed)
            write(raw, rng.randbytes(w * h * 2 * k.channels))
            cmd = size + ["-depth", "16", "-endian", "MSB",
                          ("gray:" if k.channels == 1 else "rgb:") + raw]
        elif k.name == "gray16":
            write(raw, source_pixels("gray16", w, h, seed))
            cmd = size + ["-depth", "16", "-endian", "MSB", "gray:" + raw]
        elif k.name == "indexed":
            pal = palette_for(seed)
            idx = source_pixels("indexed", w, h, seed)
            write(raw, bytes(v for i in idx for v in pal[i]))
            cmd = size + ["-depth", "8", "rgb:" + raw, "-type", "Palette"]
        elif k.name == "rgb8":
            write(raw, source_pixels("rgb8", w, h, seed))
            cmd = size + ["-depth", "8", "rgb:" + raw]
        elif k.name == "rgb16":
            write(raw, source_pixels("rgb16", w, h, seed))
            cmd = size + ["-depth", "16", "-endian", "MSB", "rgb:" + raw]
        elif k.name == "rgba8":
            write(raw, source_pixels("rgba8", w, h, seed))
            cmd = size + ["-depth", "8", "rgba:" + raw]
        elif k.name == "grey2":
            write(raw, source_pixels("grey2", w, h, seed))
            cmd = size + ["-depth", "8", "graya:" + raw]
        elif k.name == "layers":
            # The first image is the merged image, the others are the layers:
            # one over the whole canvas, one smaller and offset.
            write(raw, source_pixels("layers", w, h, seed))
            cmd = size + ["-depth", "8", "rgb:" + raw]
            for i, (lw, lh, page) in enumerate(((w, h, "+0+0"), (w // 2, h - 2, "+3+1"))):
                part = f"{raw}.{i}"
                write(part, source_pixels("layers", lw, lh, seed + i + 1))
                cmd += ["-size", f"{lw}x{lh}", "-depth", "8", "-page", page, "rgb:" + part]
        run(["convert"] + cmd + comp + [path])
        case.source = raw
    else:
        Config.require("psdtools")
        Config.require("pillow")
        from PIL import Image
        from psd_tools import PSDImage
        from psd_tools.constants import Compression
        mode = {"gray8": "L", "grey2": "LA", "rgb8": "RGB", "rgba8": "RGBA"}[k.name]
        raw = os.path.join(work, case.name + ".raw")
        write(raw, source_pixels(k.name, w, h, seed))
        case.source = raw
        im = Image.frombytes(mode, (w, h), read(raw))
        PSDImage.frompil(im, compression=Compression.RLE if case.compression == "rle"
                         else Compression.RAW).save(path)
    got = header(path)
    want = {"mode": k.mode, "depth": k.depth, "channels": k.channels, "width": w, "height": h}
    if any(got[f] != v for f, v in want.items()):
        raise RuntimeError(f"{case.writer} wrote {got}, not {want}")
    if k.name == "layers" and layer_count(path) != 2:
        raise RuntimeError(f"ImageMagick wrote {layer_count(path)} layers, not 2")
    return path


def hash_name(name):
    v = 0
    for ch in name.encode():
        v = (v * 131 + ch) % 1000003
    return v


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


# ---------------------------------------------------------------------------
# Checks


class Results:
    def __init__(self):
        self.items = []  # (status, name, message)

    def add(self, status, name, message=""):
        self.items.append((status, name, message))

    def finish(self):
        counts = {"PASS": 0, "FAIL": 0, "SKIP": 0}
        for status, name, message in self.items:
            counts[status] += 1
            if status == "FAIL" or os.environ.get("INTEROP_VERBOSE"):
                print(f"{status} {name}" + (f": {message}" if message else ""))
        skipped = [m for s, _, m in self.items if s == "SKIP"]
        for m in sorted(set(skipped)):
            print(f"note: {sum(1 for x in skipped if x == m)} checks skipped: {m}")
        print(f"{counts['PASS']} passed, {counts['FAIL']} failed, {counts['SKIP']} skipped")
        return 1 if counts["FAIL"] else 0


def attempt(results, name, fn):
    try:
        note = fn()
        results.add("PASS", name, note or "")
        return True
    except Missing as e:
        if os.environ.get("CI"):
            results.add("FAIL", name, f"{e} (a missing peer fails under CI)")
        else:
            results.add("SKIP", name, str(e))
    except (AssertionError, Refused, RuntimeError, ValueError, OSError) as e:
        results.add("FAIL", name, str(e))
    return False


def compare(ours, theirs, what, bits_only=False):
    """Raises AssertionError at the first difference between two Pictures."""
    if (theirs.width, theirs.height) != (ours.width, ours.height):
        raise AssertionError(f"{what}: size {theirs.width}x{theirs.height}, "
                             f"ours {ours.width}x{ours.height}")
    if len(theirs.planes) < len(ours.planes):
        raise AssertionError(f"{what}: {len(theirs.planes)} channels, ours {len(ours.planes)}")
    for c, (a, b) in enumerate(zip(ours.planes, theirs.planes)):
        if bits_only:
            a, b = mask_padding(a, ours.width, ours.height), mask_padding(b, ours.width,
                                                                         ours.height)
        diff = first_difference(a, b, ours.row_bytes)
        if diff:
            raise AssertionError(f"{what}: channel {c}, {diff}")
    extra = theirs.planes[len(ours.planes):]
    if extra and len(theirs.planes) == 4 and len(ours.planes) == 3:
        # stb_image always hands back four channels; the fourth must be opaque.
        full = b"\xff" * theirs.sample
        if extra[0] != full * (len(extra[0]) // theirs.sample):
            raise AssertionError(f"{what}: an added fourth channel that is not opaque")
    if ours.palette is not None and theirs.palette is not None:
        if ours.palette != theirs.palette:
            i = next(i for i, (x, y) in enumerate(zip(ours.palette, theirs.palette)) if x != y)
            raise AssertionError(f"{what}: palette entry {i}: {theirs.palette[i]}, "
                                 f"ours {ours.palette[i]}")


def check_peer(ours, path, peer, role, bitmap):
    """One peer on one file, ours being the expected picture: an oracle
    compares every byte (for Bitmap files ImageMagick and Pillow the pixel
    bits), a limit is verified and compares what it leaves comparable."""
    if role is None:
        theirs = DECODERS[peer](path)
        compare(ours, theirs, PEER_NAME[peer], bits_only=bitmap and peer != "psdtools")
        return "bytes equal"
    LIMITS[role].verify(path, ours, None)
    if role == "pt-im-layers":
        compare(ours, decode_psdtools(path, sections_only=True), "psd-tools image data")
        return "limit shown; image data bytes equal"
    if role == "pil-bitmap":
        compare(ours, decode_pillow(path), "Pillow bits", bits_only=True)
        return "limit shown; bits equal"
    return "limit shown" + ("; the rest compared" if LIMITS[role].compares else "")


def confirms(role):
    """Whether a peer in this role compared the file's pixels (all or part)."""
    return role is None or LIMITS[role].compares is not None


def expected_color_fields(mode, palette):
    if mode == 0:
        return 2, [(255, 255, 255), (0, 0, 0)]
    if mode == 1:
        return 256, [(i, i, i) for i in range(256)]
    if mode == 2:
        return 256, palette
    return 0, None


def part_read(results):
    work = Config.work
    cases = read_cases()
    paths = {}

    def make(case):
        try:
            paths[case.name] = make_read_file(case, work)
            return None
        except Exception as e:
            return e

    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs()) as pool:
        made = list(pool.map(make, cases))

    # psd-tools writes its Bitmap files with depth 8; they are not used.
    def pt_bitmap_depth():
        Config.require("psdtools")
        Config.require("pillow")
        from PIL import Image
        from psd_tools import PSDImage
        path = os.path.join(work, "pt-bitmap.psd")
        im = Image.frombytes("1", (16, 2), bytes([0xF0, 0x0F, 0xAA, 0x55]))
        PSDImage.frompil(im).save(path)
        h = header(path)
        if (h["mode"], h["depth"]) != (0, 8):
            raise AssertionError(f"psd-tools now writes Bitmap as mode {h['mode']} depth "
                                 f"{h['depth']}; add it to the corpus")
        return "psd-tools writes Bitmap with depth 8 (not a Bitmap file): not in the corpus"
    attempt(results, "corpus.psd-tools-bitmap-depth", pt_bitmap_depth)

    def pillow_writes_no_psd():
        Config.require("pillow")
        from PIL import Image
        path = os.path.join(work, "pillow.psd")
        try:
            Image.new("L", (2, 2)).save(path, "PSD")
        except (KeyError, ValueError, OSError):
            return "Pillow has no PSD writer: not a corpus writer"
        raise AssertionError("Pillow now writes PSD files; add it to the corpus writers")
    attempt(results, "corpus.pillow-writes-no-psd", pillow_writes_no_psd)

    def one(case, error):
        out = Results()
        if error is not None:
            attempt(out, f"read.{case.name}.make", lambda: reraise(error))
            return out
        path = paths[case.name]
        holder = {}

        def load():
            holder["ours"] = ours = decode_ours(path)
            count, pal = expected_color_fields(case.kind.mode, None)
            if ours.info["colorCount"] != count:
                raise AssertionError(f"colorCount {ours.info['colorCount']}, expected {count}")
            if case.kind.mode in (0, 1) and ours.palette != pal:
                raise AssertionError("palette is not the one of the mode")
            if case.kind.mode == 3 and ours.palette:
                raise AssertionError("an RGB file got a palette")
            return None
        if not attempt(out, f"read.{case.name}.fltLoad", load):
            return out
        ours = holder["ours"]

        def info():
            got = json.loads(run([Config.psdraw, "info", path]).stdout.decode())
            rle = case.compression == "rle"
            if (got["result"], got["width"], got["height"]) != (FLT_OK, case.width, case.height):
                raise AssertionError(f"fltInfo: {got}")
            if (got["compression"] == "Run Length") != rle:
                raise AssertionError(f"fltInfo compression {got['compression']!r}")
        attempt(out, f"read.{case.name}.fltInfo", info)

        if case.kind.name != "indexed":
            # The writer kept the pixels it was given (a sanity check of the
            # corpus, not of a peer).
            def source():
                src = read(case.source)
                k = case.kind
                if k.name == "bitmap":
                    want = Picture(case.width, case.height, 1,
                                   [pack_bits([v < 128 for v in src], case.width, case.height)])
                    compare(ours, want, "source", bits_only=True)
                    # ImageMagick sets the padding bits; they arrive as they are.
                    tail = case.width % 8
                    if tail:
                        rb = ours.row_bytes
                        pad = 0xFF >> tail
                        for r in range(case.height):
                            if ours.planes[0][r * rb + rb - 1] & pad != pad:
                                raise AssertionError(f"row {r}: padding bits not all set")
                else:
                    want = Picture(case.width, case.height, k.depth,
                                   pixel_split(src, case.width, case.height,
                                               2 if k.depth == 16 else 1, k.channels))
                    compare(ours, want, "source")
            attempt(out, f"read.{case.name}.source", source)

        oracles, skipped = 0, []
        for peer, role in read_roles(case).items():
            ok = attempt(out, f"read.{case.name}.{peer}",
                         lambda p=peer, r=role: check_peer(ours, path, p, r,
                                                           case.kind.mode == 0))
            if ok and confirms(role):
                oracles += 1
            if out.items[-1][0] == "SKIP" and confirms(role):
                skipped.append(peer)

        def enough():
            if oracles >= 2:
                return f"{oracles} peers"
            if oracles + len(skipped) >= 2:
                raise Missing(skipped[0])
            raise AssertionError(f"only {oracles} peer(s) confirmed the rows")
        attempt(out, f"read.{case.name}.two-peers", enough)
        return out

    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs()) as pool:
        for sub in pool.map(one, cases, made):
            results.items += sub.items


def part_write(results):
    work = Config.work

    def one(case):
        out = Results()
        w, h = case.width, case.height
        seed = hash_name(case.name)
        path = os.path.join(work, case.name + ".psd")
        raw = os.path.join(work, case.name + ".raw")
        pal = None
        if case.kind == "bitmap":
            grey = source_pixels("bitmap", w, h, seed, case.runs)
            black = [v < 128 for v in grey]
            rows = pack_bits(black, w, h)
            # Padding bits are the host's business; make them ones to show
            # that no peer takes them for pixels.
            if w % 8:
                rows = bytearray(rows)
                rb = (w + 7) // 8
                for r in range(h):
                    rows[r * rb + rb - 1] |= 0xFF >> (w % 8)
                rows = bytes(rows)
            expected = Picture(w, h, 1, [rows])
            mode, depth, channels = 0, 1, 1
        elif case.kind == "gray":
            rows = source_pixels("gray", w, h, seed, case.runs)
            expected = Picture(w, h, 8, [rows])
            mode, depth, channels = 1, 8, 1
        elif case.kind == "indexed":
            rows = source_pixels("indexed", w, h, seed, case.runs)
            pal = palette_for(seed)
            expected = Picture(w, h, 8, [rows], pal)
            mode, depth, channels = 2, 8, 1
        else:
            rows = source_pixels("rgb", w, h, seed, case.runs)
            expected = Picture(w, h, 8, pixel_split(rows, w, h, 1, 3))
            mode, depth, channels = 3, 8, 3
        write(raw, rows)
        cmd = [Config.psdraw, "save", str(case.bits), str(w), str(h), raw, path]
        if pal is not None:
            pal_path = raw + ".pal"
            write(pal_path, bytes(v for e in pal for v in e))
            cmd += ["--indexed", pal_path]
        if case.option:
            cmd.append(case.option)

        def save():
            p = run(cmd, check=False)
            if p.returncode != 0:
                raise AssertionError(p.stderr.decode(errors="replace").strip())
            got = header(path)
            want = {"signature": b"8BPS", "version": 1, "mode": mode, "depth": depth,
                    "channels": channels, "width": w, "height": h}
            if any(got[f] != v for f, v in want.items()):
                raise AssertionError(f"header {got}, expected {want}")
        if not attempt(out, f"write.{case.name}.fltSave", save):
            return out

        def round_trip():
            ours = decode_ours(path)
            compare(expected, ours, "fltLoad")
        attempt(out, f"write.{case.name}.fltLoad", round_trip)

        for peer, role in write_roles(case).items():
            attempt(out, f"write.{case.name}.{peer}",
                    lambda p=peer, r=role: check_peer(expected, path, p, r,
                                                      case.kind == "bitmap"))
        return out

    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs()) as pool:
        for sub in pool.map(one, write_cases()):
            results.items += sub.items


def make_refuse_file(case, work):
    path = os.path.join(work, case.name + (".png" if case.name == "png" else ".psd"))
    rgb = os.path.join(work, "refuse.rgb")
    if not os.path.exists(rgb):
        write(rgb, source_pixels("rgb8", 9, 4, 5))
    size = ["-size", "9x4", "-depth", "8", "rgb:" + rgb]
    if case.name == "cmyk-im":
        Config.require("imagemagick")
        run(["convert"] + size + ["-colorspace", "CMYK", path])
    elif case.name == "lab-im":
        Config.require("imagemagick")
        run(["convert"] + size + ["-colorspace", "Lab", path])
    elif case.name.startswith("zip-pt"):
        Config.require("psdtools")
        Config.require("pillow")
        from PIL import Image
        from psd_tools import PSDImage
        from psd_tools.constants import Compression
        im = Image.frombytes("RGB", (9, 4), read(rgb))
        if case.name == "zip-pt-gray":
            im, compression = im.convert("L"), Compression.ZIP
        else:
            compression = Compression.ZIP_WITH_PREDICTION
        PSDImage.frompil(im, compression=compression).save(path)
        case.source = im.tobytes()
    elif case.name.startswith(("cmyk-pt", "lab-pt")):
        Config.require("psdtools")
        Config.require("pillow")
        from PIL import Image
        from psd_tools import PSDImage
        from psd_tools.constants import Compression
        im = Image.frombytes("RGB", (9, 4), read(rgb))
        im = im.convert("CMYK" if case.name.startswith("cmyk") else "LAB")
        PSDImage.frompil(im, compression=Compression.RLE if case.name.endswith("rle")
                         else Compression.RAW).save(path)
    elif case.name in ("multichannel", "duotone"):
        Config.require("imagemagick")
        run(["convert"] + size + ["-colorspace", "Gray", path])
        data = bytearray(read(path))
        data[24:26] = struct.pack(">H", 7 if case.name == "multichannel" else 8)
        write(path, bytes(data))
    elif case.name == "psb":
        Config.require("imagemagick")
        run(["convert"] + size + ["PSB:" + path])
    elif case.name == "png":
        Config.require("imagemagick")
        run(["convert"] + size + [path])
    else:
        write(path, b"This is not a PSD file, only text that is long enough to read.\n"[:64])
    return path


# What psdtool's one-line message must say for each refusal.
TOOL_SAYS = {FLT_E_COLOR_MODE: "unsupported colour mode", FLT_E_FORMAT: "not a PSD file"}


def part_refuse(results):
    work = Config.work
    for case in REFUSE_CASES:
        holder = {}

        def make(c=case):
            holder["path"] = make_refuse_file(c, work)
            if c.name in ("cmyk-im", "cmyk-pt-raw", "cmyk-pt-rle", "lab-pt", "lab-im"):
                want = {"lab-pt": 9, "lab-im": 3}.get(c.name, 4)
                if header(holder["path"])["mode"] != want:
                    raise AssertionError(f"the writer did not write mode {want}")
            if c.name == "psb" and header(holder["path"])["version"] != 2:
                raise AssertionError("ImageMagick did not write version 2")
        if not attempt(results, f"refuse.{case.name}.make", make):
            continue
        path = holder["path"]

        def info(c=case):
            p = run([Config.psdraw, "info", path])
            got = json.loads(p.stdout.decode())
            if got["result"] != c.code:
                raise AssertionError(f"fltInfo gave {got['result']} ({got['name']}), "
                                     f"expected {c.code} ({CODE_NAME[c.code]})")
            return got["name"]
        attempt(results, f"refuse.{case.name}.fltInfo", info)

        def load(c=case):
            p = run([Config.psdraw, "load", path], check=False)
            message = p.stderr.decode(errors="replace").strip()
            if c.loads:
                if p.returncode != 0:
                    raise AssertionError(message)
                return "loaded"
            # A ZIP stream taken for byte counts asks for more than the file holds.
            said = CODE_NAME[c.code] if c.code != FLT_OK else "fltLoad result -7 (FLT_E_READ)"
            if p.returncode != 1 or said not in message or p.stdout:
                raise AssertionError(f"psdraw load: exit {p.returncode}, {message}")
            return message
        attempt(results, f"refuse.{case.name}.host", load)

        if case.name.startswith("zip-pt"):
            # Only psd-tools reads what it wrote; the other peers refuse too.
            def peers(c=case):
                got = decode_psdtools(path)
                h = header(path)
                want = pixel_split(c.source, 9, 4, 1, h["channels"])
                if got.planes[:h["channels"]] != [bytes(x) for x in want]:
                    raise AssertionError("psd-tools does not read back its own ZIP file")
                for peer in ("pillow", "stb", "imagemagick"):
                    _refuses(peer)(path, None, None)
                return "psd-tools reads it; Pillow, stb_image and ImageMagick refuse it"
            attempt(results, f"refuse.{case.name}.peers", peers)

        if Config.psdtool:
            def tool(c=case):
                p = run([Config.psdtool, "info", path], check=False)
                message = p.stderr.decode(errors="replace").strip()
                if c.code == FLT_OK:
                    if p.returncode != 0:
                        raise AssertionError(f"psdtool info: exit {p.returncode}: {message}")
                    return "described"
                if p.returncode != 3 or len(message.splitlines()) != 1:
                    raise AssertionError(f"psdtool info: exit {p.returncode}, {message!r}")
                if path not in message or TOOL_SAYS[c.code] not in message:
                    raise AssertionError(f"psdtool info says {message!r}; expected the file "
                                         f"name and {TOOL_SAYS[c.code]!r}")
                return message
            attempt(results, f"refuse.{case.name}.psdtool", tool)


def reraise(error):
    raise error


def jobs():
    return max(2, min(8, os.cpu_count() or 2))


# ---------------------------------------------------------------------------
# The document


CELL_OK = "✓"


def cell(role):
    if role is None:
        return CELL_OK
    compares = LIMITS[role].compares
    if compares == "all":
        return f"{CELL_OK} [{role}]"
    if compares == "part":
        return f"partly [{role}]"
    return f"✗ [{role}]"


def group_rows(cases, roles_of, label_of):
    groups = {}
    order = []
    for c in cases:
        roles = roles_of(c)
        key = (label_of(c), tuple(cell(roles[p]) for p in PEERS))
        if key not in groups:
            groups[key] = []
            order.append(key)
        groups[key].append(f"{c.width}x{c.height}" + ("" if not getattr(c, "runs", False)
                                                      else " runs"))
    return [(label, sizes_join(groups[(label, cells)]), cells) for label, cells in order]


def sizes_join(sizes):
    seen = []
    for s in sizes:
        if s not in seen:
            seen.append(s)
    return ", ".join(seen)


def document():
    lines = []
    add = lines.append
    add("# Compatibility with independent PSD readers and writers")
    add("")
    add("Generated by `tests/interop/interop.py` from the cases and peer roles that the")
    add("interoperability tests (`ctest -L interop`) run; `interop.compatibility_doc` fails")
    add("when this file differs from what the script generates. Refresh it with")
    add("")
    add(f"    {REFRESH}")
    add("")
    add("Peers, all from Debian: ImageMagick 6.9 (`imagemagick`, run as `convert`), Pillow")
    add("(`python3-pil`), psd-tools (`python3-psd-tools`, its image data decoder) and stb_image")
    add("(`libstb-dev`, through `tests/interop/stbdump.c`). GIMP and GraphicsMagick are not")
    add("installed on the project's machines and are not used. Pillow has no PSD writer")
    add("(checked), so the corpus is written by ImageMagick and psd-tools.")
    add("")
    add("Cells: ✓ the peer's decoded pixels equal the module's rows byte for byte (for Bitmap")
    add("files ImageMagick and Pillow compare the pixel bits, psd-tools every byte including")
    add("the padding bits); `✓ [limit]` all pixels compared in the way that the limit leaves")
    add("open; `partly [limit]` the part that the limit leaves comparable is compared;")
    add("`✗ [limit]` the peer cannot read the file. Every bracketed limit is verified on every")
    add("file where it is claimed (a test fails if the peer stops showing it), so this table")
    add("cannot go stale.")
    add("")
    add("## Reading what others write (`fltLoad`)")
    add("")
    add("For every file the rows that `fltLoad` delivers, interleaved as they cross the")
    add("boundary, equal the merged image as decoded by at least two peers. 16-bit samples stay")
    add("big-endian as in the file; Bitmap rows are packed bits, 1 = black. Files written by")
    add("ImageMagick from raw pixels are also compared with those pixels. All heights are 5")
    add("unless a size says otherwise.")
    add("")
    add("| file | written by | coding | sizes | " + " | ".join(PEER_NAME[p] for p in PEERS) + " |")
    add("|---|---|---|---|" + "---|" * len(PEERS))
    writers = {"im": "ImageMagick", "pt": "psd-tools"}
    cases = read_cases()
    for label, sizes, cells in group_rows(
            cases, read_roles,
            lambda c: (c.kind.label, writers[c.writer], c.compression)):
        kind, writer, comp = label
        coding = "run-length" if comp == "rle" else "raw"
        add(f"| {kind} | {writer} | {coding} | {sizes} | " + " | ".join(cells) + " |")
    add("")
    add("## Being read by others (`fltSave`)")
    add("")
    add("Files written by `fltSave` through a minimal host (`tests/interop/psdraw.cpp`),")
    add("always run-length coded, decode in each peer to exactly the pixels saved, and read")
    add("back through `fltLoad` unchanged. `runs`: rows made of runs of 200 to 700 equal")
    add("bytes (pixels for 8 and 24 bits, bytes of packed pixels for Bitmap), so that runs are")
    add("split at 127; `--bottom-up`: the host's bitmap is stored last row first (`rowOrder` 2);")
    add("`--black-first`: a 1-bit bitmap whose palette is black, white, so the saver inverts")
    add("its bits. Bitmap rows are saved with their padding bits set.")
    add("")
    add("| file | host | sizes | " + " | ".join(PEER_NAME[p] for p in PEERS) + " |")
    add("|---|---|---|" + "---|" * len(PEERS))
    for label, sizes, cells in group_rows(
            write_cases(), write_roles, lambda c: (WRITE_KINDS[c.kind], c.option or "")):
        kind, option = label
        add(f"| {kind} | {('`' + option + '`') if option else 'plain'} | {sizes} | "
            + " | ".join(cells) + " |")
    add("")
    add("## Refusals, and files that are not read (`fltInfo`, `fltLoad`)")
    add("")
    add("The host (`psdraw load`) reports the same code and delivers no row; `psdtool info`")
    add("exits with 3 and says so in one line that names the file (\"unsupported colour")
    add("mode\" or \"not a PSD file\").")
    add("A Multichannel or Duotone file is made from a Grayscale one by changing its mode")
    add("field, as no peer here writes those modes.")
    add("")
    add("| file | made by | `fltInfo` result | image delivered by `fltLoad` |")
    add("|---|---|---|---|")
    for c in REFUSE_CASES:
        add(f"| {c.what} | {c.made_by} | `{CODE_NAME[c.code]}` ({c.code}) | "
            f"{'yes' if c.loads else 'no'} |")
    add("")
    add("## Limits of the peers")
    add("")
    add("None of these is a fault of the module; each is checked where the tables claim it.")
    add("")
    for key, limit in LIMITS.items():
        add(f"- `{key}`: {limit.text}.")
    add("- psd-tools writes Bitmap images (`frompil` of a mode \"1\" image) with depth 8, which")
    add("  is not a Bitmap file (checked); such files are not part of the corpus.")
    add("- ImageMagick sets the padding bits of its Bitmap rows to 1 (checked); the module hands")
    add("  them on as they are, and psd-tools, which compares whole bytes, agrees.")
    add("- psd-tools writes ZIP-compressed merged image data (compression 2 and 3) when asked;")
    add("  of the peers only psd-tools reads it back (ImageMagick: \"CompressionNotSupported\",")
    add("  Pillow: \"cannot load this image\", stb_image: \"wrong color format\" or \"bad")
    add("  compression\"; checked). The module takes every non-zero compression word as")
    add("  run-length coding, so `fltInfo` reports such a file as \"Run Length\" with `FLT_OK`,")
    add("  and `fltLoad` then fails (`FLT_E_READ` on these files: the zlib stream read as a")
    add("  byte-count table points past the end of the file) and delivers no image.")
    add("- ImageMagick 6.9 writes a Lab image as an RGB file (mode 3; checked), so the Lab")
    add("  refusal uses a file written by psd-tools.")
    add("")
    return "\n".join(lines)


def part_doc(args):
    text = document()
    if args.write:
        write(args.write, text.encode())
        print(f"wrote {args.write}")
        print("1 passed, 0 failed")
        return 0
    try:
        committed = read(args.check).decode()
    except OSError as e:
        print(f"FAIL compatibility_doc: {e}; make it with: {REFRESH}")
        print("0 passed, 1 failed")
        return 1
    if committed != text:
        import difflib
        for line in difflib.unified_diff(committed.splitlines(), text.splitlines(),
                                         "committed", "generated", lineterm="", n=1):
            print(line)
        print(f"FAIL compatibility_doc: {args.check} differs from the tests; refresh it with: "
              f"{REFRESH}")
        print("0 passed, 1 failed")
        return 1
    print("1 passed, 0 failed")
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("part", choices=["read", "write", "refuse", "doc"])
    ap.add_argument("--psdraw")
    ap.add_argument("--stbdump", default="")
    ap.add_argument("--psdtool", default="")
    ap.add_argument("--work")
    ap.add_argument("--check")
    ap.add_argument("--write")
    args = ap.parse_args()
    if args.part == "doc":
        if not (args.check or args.write):
            ap.error("doc needs --check or --write")
        return part_doc(args)
    if not args.psdraw or not args.work:
        ap.error(f"{args.part} needs --psdraw and --work")
    Config.psdraw = os.path.abspath(args.psdraw)
    Config.stbdump = os.path.abspath(args.stbdump) if args.stbdump else ""
    Config.psdtool = os.path.abspath(args.psdtool) if args.psdtool else ""
    Config.work = os.path.abspath(args.work)
    shutil.rmtree(Config.work, ignore_errors=True)
    os.makedirs(Config.work)
    results = Results()
    {"read": part_read, "write": part_write, "refuse": part_refuse}[args.part](results)
    return results.finish()


if __name__ == "__main__":
    sys.exit(main())
