"""The peers: finding them, running them, and what each decodes a PSD file to.

The image model (a merged image as planes of channel rows in the file's own
sample layout), one decoder per peer and one for the module (through psdraw),
and the table of known limits of the peers, each verified where it is
claimed.
"""
import json
import logging
import os
import shutil
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "support"))
from imagefiles import unpack_bits  # noqa: E402  (the run-length reader, for evidence)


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


def refuses_saying(peer, *saying):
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
        row, pos = unpack_bits(d, pos, ours.row_bytes)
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
                        "(`convert` fails on them)", refuses_saying("imagemagick")),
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
                       refuses_saying("imagemagick", "exceeds limit")),
    "im-grey2": Limit("ImageMagick 6.9 reads the second channel of a two-channel Grayscale "
                      "file without a layer section (as psd-tools writes it) as an extra "
                      "channel, not as transparency, and reports every pixel opaque; the first "
                      "channel is compared. Its own two-channel files, whose layer count is "
                      "negative, it reads exactly (without un-blending)",
                      _first_channel_only("imagemagick", no_layers=True), "part"),
    "stb-mode": Limit("stb_image reads only RGB files (Grayscale, Bitmap and Indexed are "
                      "refused: \"wrong color format\" / \"unsupported bit depth\")",
                      refuses_saying("stb", "wrong color format", "unsupported bit depth")),
    "stb-alpha": Limit("stb_image un-blends a 4th channel against white whatever the layer "
                       "section says; alpha and opaque pixels are exact, and those are compared",
                       _unblends("stb"), "part"),
    "stb-rle16": Limit("stb_image refuses (\"corrupt\") or misreads run-length coded 16-bit "
                       "files, which psd-tools and ImageMagick decode alike: where it answers, "
                       "every sample it gives has two equal bytes (0x8282, 0x1919, ...); it reads "
                       "raw 16-bit files exactly",
                       _stb_misreads_rle16),
    "pil-16": Limit("Pillow reads only 8-bit PSD files (\"cannot identify image file\" for "
                    "16-bit)", refuses_saying("pillow", "cannot identify image file")),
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



def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()
