#!/usr/bin/python3
"""The gdk-pixbuf loader through Debian's real gdk-pixbuf (python3-gi):
pixbuf_test.py BUILD PSDTOOL SOURCE CASE runs case_CASE with
GDK_PIXBUF_MODULE_FILE pointing at the build's loaders.cache.

Full-size loads are compared with psdtool's PNG of the same file (decoded
here, 16-bit samples rounded to 8 bits); reduced ones with an area-averaged
reference computed here from the full-size pixbuf.
"""
import base64
import os
import re
import struct
import subprocess
import sys
import tempfile
import zlib

SOURCE = sys.argv[3] if len(sys.argv) > 3 else "."
sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))
from imagefiles import (layer_record, layer_section, packbits, psd_file, psd_head,  # noqa: E402
                        resource)

import gi  # noqa: E402

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf, GLib  # noqa: E402

BUILD = PSDTOOL = WORK = None
Error = GdkPixbuf.PixbufError


# --- fixtures -----------------------------------------------------------------

def noise(n, seed):
    """n bytes of a fixed pseudo-random sequence, with some runs in it so
    that run-length rows have both kinds of packet."""
    out = bytearray()
    v = seed * 2654435761 % 2**32
    while len(out) < n:
        v = (v * 1103515245 + 12345) % 2**31
        out += bytes([v >> 16 & 0xFF]) * (1 + (v >> 8) % 3)
    return bytes(out[:n])


def planes(channels, width, height, row_bytes, seed):
    data = noise(channels * height * row_bytes, seed)
    return [[data[(c * height + y) * row_bytes:(c * height + y + 1) * row_bytes]
             for y in range(height)] for c in range(channels)]


# name: (mode, depth, channels)
MODES = {
    "bitmap": (0, 1, 1),
    "grey8": (1, 8, 1),
    "grey16": (1, 16, 1),
    "indexed": (2, 8, 1),
    "rgb8": (3, 8, 3),
    "rgb16": (3, 16, 3),
    "rgba8": (3, 8, 4),
    "rgba16": (3, 16, 4),
    # Read through the loader, converted by the host (host/colour.h); the
    # 32-bit samples are noise: NaN, infinities and huge values among them.
    "cmyk8": (4, 8, 4),
    "cmyk16": (4, 16, 4),
    "lab8": (9, 8, 3),
    "lab16": (9, 16, 3),
    "duotone8": (8, 8, 1),
    "multichannel8": (7, 8, 2),
    "grey32": (1, 32, 1),
    "rgb32": (3, 32, 3),
}


def make_psd(name, mode, depth, channels, width, height, rle, seed=1):
    row_bytes = (width * depth + 7) // 8
    palette = noise(768, seed + 99) if mode == 2 else b""
    data = psd_file(mode, depth, width, height, planes(channels, width, height, row_bytes, seed),
                    rle, palette=palette)
    return write(name + ".psd", data)


def every_mode(width=37, height=23):
    """One file of every mode, raw and run-length coded."""
    for i, (name, (mode, depth, channels)) in enumerate(sorted(MODES.items())):
        for rle in (False, True):
            label = f"{name}-{'rle' if rle else 'raw'}"
            yield label, make_psd(label, mode, depth, channels, width, height, rle, seed=i + 3)


# --- PNG decoding and references -------------------------------------------------

def read_png(path):
    """(width, height, samples per pixel, rows of 8-bit samples) of a
    non-interlaced PNG as psdtool writes it; palettes are looked up, 1-bit
    grey expanded, 16-bit samples rounded to 8 bits."""
    with open(path, "rb") as f:
        data = f.read()
    pos, idat, palette = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
        elif kind == b"PLTE":
            palette = body
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    assert interlace == 0
    samples = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[colour]
    bpp = max(1, samples * depth // 8)
    stride = (width * samples * depth + 7) // 8
    raw = zlib.decompress(idat)
    prev = bytearray(stride)
    rows = []
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        prev = line
        if depth == 16:
            line = bytes((((line[i] << 8) | line[i + 1]) + 128) // 257
                         for i in range(0, len(line), 2))
        elif depth == 1:
            line = bytes(255 * (line[x // 8] >> (7 - x % 8) & 1) for x in range(width))
        if colour == 3:
            line = b"".join(palette[3 * v:3 * v + 3] for v in line)
        rows.append(bytes(line))
    return width, height, 3 if colour == 3 else samples, rows


def as_pixbuf_rows(png):
    """psdtool's PNG in the pixbuf's layouts: RGB, or RGBA with alpha."""
    width, height, samples, rows = png
    if samples == 1:
        rows = [bytes(v for v in r for _ in range(3)) for r in rows]
    return width, height, rows


def pixbuf_rows(p):
    n = p.get_n_channels()
    stride = p.get_rowstride()
    data = p.get_pixels()
    return [bytes(data[y * stride:y * stride + p.get_width() * n]) for y in range(p.get_height())]


def psdtool_env():
    """The environment for psdtool: of a sanitizer build, it carries its own
    runtime, not the one preloaded for python3-gi."""
    return {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def psdtool_png(psd):
    png = psd[:-4] + ".png"
    subprocess.run([PSDTOOL, "topng", psd, png], check=True, capture_output=True,
                   env=psdtool_env())
    return as_pixbuf_rows(read_png(png))


def area_reference(rows, width, height, n, tw, th):
    """Area averaging written plainly: output pixel (j, k) covers source
    [j W / tw, (j + 1) W / tw) x [k H / th, (k + 1) H / th); with alpha the
    colour is weighted by it."""
    from fractions import Fraction

    def spans(count, target, t):
        lo, hi = Fraction(t * count, target), Fraction((t + 1) * count, target)
        for i in range(int(lo), min(count, int(hi) + 1)):
            w = min(hi, i + 1) - max(lo, i)
            if w > 0:
                yield i, w

    out = []
    for k in range(th):
        line = bytearray()
        for j in range(tw):
            sums = [Fraction(0)] * n
            area = Fraction(0)
            for y, wy in spans(height, th, k):
                for x, wx in spans(width, tw, j):
                    px = rows[y][x * n:(x + 1) * n]
                    a = px[3] if n == 4 else 255
                    for c in range(n):
                        sums[c] += wx * wy * (px[c] * a if c < 3 else a)
                    area += wx * wy
            alpha = sums[3] if n == 4 else area * 255
            for c in range(3):
                line.append(round(sums[c] / alpha) if alpha else 0)
            if n == 4:
                line.append(round(sums[3] / area))
        out.append(bytes(line))
    return out


def max_difference(a, b):
    assert len(a) == len(b), (len(a), len(b))
    return max((abs(x - y) for ra, rb in zip(a, b) for x, y in zip(ra, rb)), default=0)


def expect_error(fn, code, saying):
    try:
        fn()
    except GLib.Error as e:
        assert e.domain == "gdk-pixbuf-error-quark", e.domain
        assert e.code == int(code), (e.code, e.message)
        assert saying in e.message, e.message
        return e
    raise AssertionError(f"no error (expected {saying!r})")


def feed(data, chunk, size=None, kind=None):
    loader = GdkPixbuf.PixbufLoader.new_with_type(kind) if kind else GdkPixbuf.PixbufLoader()
    if size:
        loader.set_size(*size)
    for i in range(0, len(data), chunk):
        loader.write(data[i:i + chunk])
    loader.close()
    return loader.get_pixbuf()


# --- cases ---------------------------------------------------------------------

def case_registration():
    formats = {f.get_name(): f for f in GdkPixbuf.Pixbuf.get_formats()}
    psd = formats["psd"]
    mime = ["image/vnd.adobe.photoshop", "image/psd", "image/x-psd", "image/photoshop",
            "image/x-photoshop", "application/photoshop", "application/x-photoshop"]
    assert psd.get_mime_types() == mime, psd.get_mime_types()
    assert psd.get_extensions() == ["psd"]
    assert psd.is_writable() and psd.get_license() == "MIT"
    # The thumbnailer entry lists the same types and runs gdk-pixbuf's
    # thumbnailer.
    entry = open(os.path.join(SOURCE, "pixbuf", "psdfilter.thumbnailer")).read()
    fields = dict(line.split("=", 1) for line in entry.splitlines() if "=" in line)
    assert fields["MimeType"].rstrip(";").split(";") == mime
    assert fields["Exec"] == "gdk-pixbuf-thumbnailer -s %s %u %o"
    # The signature: version 1 only, found by content whatever the name.
    good = make_psd("sig", 1, 8, 1, 3, 2, False)
    renamed = os.path.join(WORK, "picture.bin")
    os.rename(good, renamed)
    assert GdkPixbuf.Pixbuf.get_file_info(renamed)[0].get_name() == "psd"
    data = bytearray(open(renamed, "rb").read())
    for offset, value in ((5, 2), (4, 1), (0, ord("9"))):
        bad = bytearray(data)
        bad[offset] = value
        p = os.path.join(WORK, f"bad{offset}.bin")
        open(p, "wb").write(bad)
        # "8BPS" alone is PSD to shared-mime-info, so such a file comes to the
        # loader, which says what is wrong, as it does for any file named
        # .psd; others are not recognised.
        for name in (p, p[:-4] + ".psd"):
            os.rename(p, name)
            p = name
            saying = ("recognize" if offset < 4 and p.endswith(".bin") else
                      "a large document (version 2)" if offset == 5 else "not a PSD file")
            expect_error(lambda: GdkPixbuf.Pixbuf.new_from_file(p), Error.UNKNOWN_TYPE, saying)


def case_full_size():
    """Every mode, raw and run-length, through the file call and through a
    loader fed in odd-sized chunks: equal to psdtool's PNG."""
    for label, path in every_mode():
        width, height, want = psdtool_png(path)
        alpha = label.startswith("rgba")
        p = GdkPixbuf.Pixbuf.new_from_file(path)
        assert (p.get_width(), p.get_height(), p.get_has_alpha()) == (width, height, alpha), label
        assert pixbuf_rows(p) == want, label
        data = open(path, "rb").read()
        for chunk in (1, 7, 4093):
            q = feed(data, chunk)
            assert pixbuf_rows(q) == want, f"{label} in chunks of {chunk}"


def case_layered():
    """A layered file through a loader: the copy leaves out the layer
    records and pixels (a hole), wherever the chunks cut the lengths, and
    gives what the file call gives, for a whole file and for files cut short
    inside the layers or in the lengths before them."""
    info = struct.pack(">h", 1) + noise(50000, 4)
    layers = struct.pack(">I", len(info)) + info + struct.pack(">I", 0)
    resources = resource(1005, struct.pack(">IHHIHH", 72 << 16, 1, 1, 72 << 16, 1, 1))
    channels = planes(4, 37, 23, 37, 6)
    data = psd_file(3, 8, 37, 23, channels, True, resources=resources, layers=layers)
    path = write("layered.psd", data)
    whole = GdkPixbuf.Pixbuf.new_from_file(path)
    assert not whole.get_has_alpha()  # with layers, the fourth channel is a selection
    assert pixbuf_rows(whole) == [bytes(v for px in zip(r, g, b) for v in px)
                                  for r, g, b in zip(*channels[:3])]
    for chunk in (1, 5, 29, 4096, 65536):
        assert pixbuf_rows(feed(data, chunk)) == pixbuf_rows(whole), chunk
    layer_start = 26 + 4 + 4 + len(resources) + 4
    for cut in (layer_start + 2, layer_start + 7, layer_start + 3000, len(data) - 500):
        short = write(f"layered-{cut}.psd", data[:cut])
        try:
            GdkPixbuf.Pixbuf.new_from_file(short)
            raise AssertionError(f"{cut}: loaded")
        except GLib.Error as e:
            code, want = e.code, e.message.split(": ", 1)[1]  # after "Failed to load image …:"
        expect_error(lambda: feed(data[:cut], 4093), code, want)


def case_layers_without_composite():
    """A file saved without a composite loads from its layers at full size,
    through the file call and through a loader fed in chunks (which keeps
    the layer info for such a file); a small at-size load keeps to the
    embedded thumbnail."""
    w, h = 40, 20
    background = layer_record(0, 0, h, w, {-1: b"\xff" * (w * h), 0: b"\xc8" * (w * h),
                                           1: b"\x00" * (w * h), 2: b"\x00" * (w * h)})
    half = w // 2
    top = layer_record(0, half, h, w, {-1: b"\xff" * (half * h), 0: b"\x00" * (half * h),
                                       1: b"\x80" * (half * h), 2: b"\xff" * (half * h)},
                       blend=b"mul ")
    data_t, thumb = jpeg(40, 20)
    t_header = struct.pack(">IIIIIIHH", 1, 40, 20, 120, 2400, len(data_t), 24, 1)
    version = struct.pack(">IB", 1, 0) + b"\0" * 8
    resources = resource(1057, version) + resource(1036, t_header + data_t)
    white = [[b"\xff" * w] * h] * 3
    data = psd_file(3, 8, w, h, white, True, resources=resources,
                    layers=layer_section([background, top], rle=True))
    path = write("layers-no-composite.psd", data)
    whole = GdkPixbuf.Pixbuf.new_from_file(path)
    assert (whole.get_width(), whole.get_height()) == (w, h)
    product = (0, 0, 0)  # red multiplied by (0, 128, 255)
    want = bytes(v for x in range(w) for v in ((200, 0, 0, 255) if x < half else product + (255,)))
    assert pixbuf_rows(whole) == [want] * h, pixbuf_rows(whole)[0][:16]
    for chunk in (1, 7, 4096):
        assert pixbuf_rows(feed(data, chunk)) == pixbuf_rows(whole), chunk
    small = GdkPixbuf.Pixbuf.new_from_file_at_size(path, 20, 20)
    ref = area_reference(pixbuf_rows(thumb), 40, 20, 3, 20, 10)
    assert max_difference(pixbuf_rows(small), ref) <= 1


def case_cmyk_duotone_without_composite():
    """Layered CMYK and Duotone files of 8 and 16 bits without a composite
    (tests/support/cmyk_layers.py) load from their layers: CMYK converted to
    sRGB, Duotone as grey, with the layers' alpha, through the file call and
    through a loader fed in chunks."""
    from cmyk_layers import SCENES, near, scene
    for mode, depth in SCENES:
        data, want = scene(mode, depth)
        whole = GdkPixbuf.Pixbuf.new_from_file(write(f"{mode}{depth}.psd", data))
        assert whole.get_n_channels() == 4 and whole.get_has_alpha(), (mode, depth)
        rows = pixbuf_rows(whole)
        got = [[tuple(r[4 * x:4 * x + 4]) for x in range(whole.get_width())] for r in rows]
        if mode == "Duotone":  # grey spread over R, G and B
            assert all(p[0] == p[1] == p[2] for row in got for p in row), (mode, depth, got)
            got = [[(p[0], p[3]) for p in row] for row in got]
        assert near(got, want), (mode, depth, got, want)
        for chunk in (1, 4096):
            assert pixbuf_rows(feed(data, chunk)) == rows, (mode, depth, chunk)


def case_sizes():
    """new_from_file_at_size and a loader's set_size get the reduction made
    as the rows arrive; get_file_info stops at the header."""
    for label, path in every_mode(53, 41):
        full = GdkPixbuf.Pixbuf.new_from_file(path)
        n = full.get_n_channels()
        rows = pixbuf_rows(full)
        for tw, th in ((20, 15), (1, 1), (53, 7)):
            ref = area_reference(rows, 53, 41, n, tw, th)
            got = GdkPixbuf.Pixbuf.new_from_file_at_scale(path, tw, th, False)
            assert (got.get_width(), got.get_height()) == (tw, th), label
            assert max_difference(pixbuf_rows(got), ref) <= 1, f"{label} at {tw}x{th}"
        fitted = GdkPixbuf.Pixbuf.new_from_file_at_size(path, 16, 16)
        assert (fitted.get_width(), fitted.get_height()) == (16, 12), label
        via_loader = feed(open(path, "rb").read(), 333, size=(16, 12))
        assert pixbuf_rows(via_loader) == pixbuf_rows(fitted), label
    # The size is known from the header (GdkPixbufLoader passes bytes on
    # once it has 4 KB to tell the format by), and a size of 0 stops the
    # load there: nothing more is asked of the file.
    path = make_psd("big", 3, 8, 3, 3000, 2000, True)
    fmt, w, h = GdkPixbuf.Pixbuf.get_file_info(path)
    assert (fmt.get_name(), w, h) == ("psd", 3000, 2000)
    seen = []
    loader = GdkPixbuf.PixbufLoader()
    loader.connect("size-prepared", lambda l, w, h: (seen.append((w, h)), l.set_size(0, 0)))
    data = open(path, "rb").read()
    loader.write(data[:4096])
    assert seen == [(3000, 2000)], seen
    loader.write(data[4096:])
    loader.close()
    assert loader.get_pixbuf() is None
    # Larger than the file: the full image, which GdkPixbufLoader scales.
    small = make_psd("small", 1, 8, 1, 4, 4, False)
    up = GdkPixbuf.Pixbuf.new_from_file_at_scale(small, 8, 8, False)
    assert (up.get_width(), up.get_height()) == (8, 8)


def case_psdtool_size():
    """psdtool topng --size N: the longest side N, the same reduction as the
    loader's (for one file and a batch), the row-by-row memory."""
    env = psdtool_env()
    files = dict(every_mode(45, 30))
    for label, path in files.items():
        out = os.path.join(WORK, label + "-15.png")
        subprocess.run([PSDTOOL, "topng", "-q", path, out, "--size", "15"], check=True, env=env)
        width, height, rows = as_pixbuf_rows(read_png(out))
        assert (width, height) == (15, 10), (label, width, height)
        full = GdkPixbuf.Pixbuf.new_from_file(path)
        ref = area_reference(pixbuf_rows(full), 45, 30, full.get_n_channels(), 15, 10)
        assert max_difference(rows, ref) <= 1, label
        # Grey and colour files: exactly what the loader's reduction gives.
        if not label.startswith(("rgba", "bitmap", "indexed")):
            scaled = GdkPixbuf.Pixbuf.new_from_file_at_scale(path, 15, 10, False)
            assert rows == pixbuf_rows(scaled), label
    # A batch takes it too; a file that fits stays as it is.
    outdir = os.path.join(WORK, "thumbs")
    os.makedirs(outdir)
    subprocess.run([PSDTOOL, "topng", "-q", "-o", outdir, "--size", "20",
                    files["rgb8-rle"], files["grey16-raw"]], check=True, env=env)
    for name in ("rgb8-rle", "grey16-raw"):
        assert read_png(os.path.join(outdir, name + ".png"))[:2] == (20, 13), name
    small = os.path.join(WORK, "small.png")
    subprocess.run([PSDTOOL, "topng", "-q", files["grey16-rle"], small, "--size", "45"],
                   check=True, env=env)
    with open(small, "rb") as f:
        assert f.read(26)[24] == 16  # still 16-bit: not reduced, not converted
    # Memory: a 4000 x 4000 RGB file (its rows mostly runs, quick to make)
    # in a few MB, as the full-size conversion.
    packed = packbits(bytes(range(256)) * 15 + bytes(160))
    big = write("big.psd", psd_head(3, 8, 3, 4000, 4000, 1) +
                struct.pack(">H", len(packed)) * 12000 + packed * 12000)
    # A child's peak counts its parent's memory at the fork: a small Python
    # starts psdtool and reports.
    measure = ("import os, subprocess, sys; p = subprocess.Popen(sys.argv[1:]);"
               "_, s, u = os.wait4(p.pid, 0); print(s, u.ru_maxrss)")
    peaks = []
    for extra in (["--size", "256"], []):
        cmd = [PSDTOOL, "topng", "-q", big, os.path.join(WORK, "big.png")] + extra
        status, peak = subprocess.run(["/usr/bin/python3", "-c", measure] + cmd, env=env,
                                      check=True, capture_output=True, text=True).stdout.split()
        assert status == "0"
        peaks.append(int(peak) / 1024)
    assert peaks[0] < 24 and peaks[0] < peaks[1] + 4, peaks  # the image alone would be 46 MiB
    with open(os.path.join(WORK, "big.png"), "rb") as f:
        assert struct.unpack(">II", f.read(24)[16:24]) == (4000, 4000)


def case_thumbnailer():
    """gdk-pixbuf-thumbnailer, as file managers run it through the entry."""
    for label, path in every_mode(90, 60):
        full = GdkPixbuf.Pixbuf.new_from_file(path)
        out = os.path.join(WORK, label + "-thumb.png")
        subprocess.run(["gdk-pixbuf-thumbnailer", "-s", "32", path, out], check=True,
                       capture_output=True, timeout=60)
        width, height, rows = as_pixbuf_rows(read_png(out))
        assert (width, height) == (32, 21), (label, width, height)
        ref = area_reference(pixbuf_rows(full), 90, 60, full.get_n_channels(), 32, 21)
        assert max_difference(rows, ref) <= 1, label


def write(name, data):
    path = os.path.join(WORK, name)
    with open(path, "wb") as f:
        f.write(data)
    return path


def case_errors():
    """Each failure as a GError with its code and the host's message, by
    the file call and by a loader fed in chunks."""
    rgb = psd_file(3, 8, 40, 30, planes(3, 40, 30, 40, 5), True)
    table = len(psd_file(3, 8, 40, 30, [[b""] * 30] * 3, False))  # where the byte counts begin
    bad_row = bytearray(rgb)
    struct.pack_into(">H", bad_row, table, 1)  # the first row claims 1 byte
    zip_data = bytearray(rgb)
    struct.pack_into(">H", zip_data, table - 2, 2)
    long_resources = bytearray(psd_file(1, 8, 4, 4, planes(1, 4, 4, 4, 1), False))
    struct.pack_into(">I", long_resources, 30, 4)  # colour-mode data 0, resources claim...
    struct.pack_into(">I", long_resources, 30, 10**6)
    version2 = bytearray(rgb)
    version2[5] = 2
    cases = [
        ("cmyk3", psd_file(4, 8, 5, 5, planes(3, 5, 5, 5, 1), False), Error.UNKNOWN_TYPE,
         "unsupported PSD layout (CMYK, depth 8, 3 channels)"),
        ("mode5", psd_file(5, 8, 5, 5, planes(3, 5, 5, 5, 1), False), Error.UNKNOWN_TYPE,
         "unsupported colour mode 5"),
        ("cut", rgb[:len(rgb) - 100], Error.CORRUPT_IMAGE, "truncated inside the image data"),
        ("sections", bytes(long_resources), Error.CORRUPT_IMAGE,
         "truncated before the image data"),
        ("short", rgb[:20], Error.CORRUPT_IMAGE, "not a PSD file (too short)"),
        ("version2", bytes(version2), Error.UNKNOWN_TYPE, "a large document (version 2)"),
        ("zip", bytes(zip_data), Error.UNKNOWN_TYPE, "ZIP-compressed image data is not supported"),
        ("bad-row", bytes(bad_row), Error.CORRUPT_IMAGE, "corrupt image data"),
        # Saved without a composite, its layers on a canvas higher than a
        # PSD file holds: refused as a composite of that size is.
        ("tall-no-composite", psd_file(3, 8, 1, 40000, [[b"\xff"] * 40000] * 3, False,
                                       resources=resource(1057, struct.pack(">IBIII", 1, 0, 0,
                                                                            0, 1)),
                                       layers=layer_section([layer_record(
                                           0, 0, 1, 1, {0: b"\x10", 1: b"\x20", 2: b"\x30"})])),
         Error.CORRUPT_IMAGE, "image too large (a PSD file holds at most 30000 x 30000 pixels)"),
    ]
    for name, data, code, saying in cases:
        path = write(name + ".psd", data)
        if name != "short":  # gdk-pixbuf itself refuses a file too short to tell the type by
            expect_error(lambda: GdkPixbuf.Pixbuf.new_from_file(path), code, saying)
        expect_error(lambda: feed(data, 61), code, saying)


def jpeg(width, height):
    """A JPEG of a colour ramp, by Pillow; and its pixels as gdk-pixbuf
    decodes them."""
    import io
    from PIL import Image
    im = Image.new("RGB", (width, height))
    im.putdata([(x * 255 // width, y * 255 // height, 128) for y in range(height)
                for x in range(width)])
    out = io.BytesIO()
    im.save(out, "JPEG", quality=95)
    data = out.getvalue()
    loader = GdkPixbuf.PixbufLoader.new_with_type("jpeg")
    loader.write(data)
    loader.close()
    return data, loader.get_pixbuf()


def case_composite():
    """The host's display rules: transparency where the composite has it,
    un-blending from a white matte, an Indexed file's transparent entry, the
    options; a file saved without a composite gives its thumbnail where no
    more is asked, else a GError."""
    w, h = 24, 10
    # Grey with alpha (no layers: the extra channel is the transparency).
    grey = planes(2, w, h, w, 8)
    p = GdkPixbuf.Pixbuf.new_from_file(write("greya.psd", psd_file(1, 8, w, h, grey, True)))
    assert p.get_has_alpha()
    want = [bytes(v for x in range(w) for v in (g[x], g[x], g[x], a[x]))
            for g, a in zip(grey[0], grey[1])]
    assert pixbuf_rows(p) == want
    # Colours stored blended over white come back un-blended.
    colour = (200, 40, 90)
    alpha = [[bytes((x * 23 + y * 7) % 256 for x in range(w))] for y in range(h)]
    stored = [[bytes(round(c * a / 255 + 255 * (1 - a / 255)) for a in alpha[y][0])
               for y in range(h)] for c in colour]
    p = GdkPixbuf.Pixbuf.new_from_file(write(
        "matte.psd", psd_file(3, 8, w, h, stored + [[alpha[y][0] for y in range(h)]], False)))
    for y, row in enumerate(pixbuf_rows(p)):
        for x in range(w):
            a = row[4 * x + 3]
            assert a == alpha[y][0][x]
            if a >= 64:  # enough alpha for the colour to come back within a level or two
                got = row[4 * x:4 * x + 3]
                assert max(abs(g - c) for g, c in zip(got, colour)) <= 2, (x, y, got, a)
    # Indexed with a transparent entry (1047), and the options.
    palette = bytes(range(256)) * 3
    idx = [[bytes((x + y) % 8 for x in range(w))] for y in range(h)]
    profile = bytes(range(200))
    resources = (resource(1047, struct.pack(">H", 5)) + resource(1039, profile) +
                 resource(1005, struct.pack(">IHHIHH", 300 << 16, 1, 1, 150 << 16, 1, 1)))
    p = GdkPixbuf.Pixbuf.new_from_file(write("indexed-t.psd", psd_file(
        2, 8, w, h, [[r[0] for r in idx]], True, palette=palette, resources=resources)))
    assert p.get_has_alpha()
    for y, row in enumerate(pixbuf_rows(p)):
        for x in range(w):
            i = idx[y][0][x]
            assert tuple(row[4 * x:4 * x + 4]) == (i, i, i, 0 if i == 5 else 255), (x, y)
    import base64
    assert base64.b64decode(p.get_option("icc-profile")) == profile
    # Converted colours carry sRGB, not the file's profile.
    cmyk = GdkPixbuf.Pixbuf.new_from_file(write("cmyk-p.psd", psd_file(
        4, 8, w, h, planes(4, w, h, w, 3), True, resources=resource(1039, profile))))
    srgb = base64.b64decode(cmyk.get_option("icc-profile"))
    assert srgb != profile and srgb[16:20] == b"RGB ", srgb[:20]
    assert (p.get_option("x-dpi"), p.get_option("y-dpi")) == ("300", "150")
    # Reduced to half the size, the picture keeps its physical size.
    half = GdkPixbuf.Pixbuf.new_from_file_at_size(write("indexed-t.psd", psd_file(
        2, 8, w, h, [[r[0] for r in idx]], True, palette=palette, resources=resources)), w // 2, h)
    assert (half.get_width(), half.get_height()) == (w // 2, h // 2)
    assert (half.get_option("x-dpi"), half.get_option("y-dpi")) == ("150", "75")
    # No composite (1057 says so), a 40 x 20 thumbnail (1036).
    data, thumb = jpeg(40, 20)
    t_header = struct.pack(">IIIIIIHH", 1, 40, 20, 120, 2400, len(data), 24, 1)
    version = struct.pack(">IB", 1, 0) + b"\0" * 8
    path = write("no-composite.psd", psd_file(3, 8, 200, 100, planes(3, 200, 100, 200, 2), True,
                                              resources=resource(1057, version) +
                                              resource(1036, t_header + data)))
    expect_error(lambda: GdkPixbuf.Pixbuf.new_from_file(path), Error.CORRUPT_IMAGE,
                 "saved without a composite image")
    expect_error(lambda: GdkPixbuf.Pixbuf.new_from_file_at_size(path, 100, 100),
                 Error.CORRUPT_IMAGE, "saved without a composite image")
    small = GdkPixbuf.Pixbuf.new_from_file_at_size(path, 20, 20)
    assert (small.get_width(), small.get_height()) == (20, 10)
    ref = area_reference(pixbuf_rows(thumb), 40, 20, 3, 20, 10)
    assert max_difference(pixbuf_rows(small), ref) <= 1
    same = GdkPixbuf.Pixbuf.new_from_file_at_size(path, 40, 40)
    assert pixbuf_rows(same) == pixbuf_rows(thumb)


def plain_jpeg(width, height):
    """A JPEG of one colour, by Pillow: small whatever its size."""
    import io
    from PIL import Image
    out = io.BytesIO()
    Image.new("RGB", (width, height), (30, 120, 200)).save(out, "JPEG", quality=75)
    return out.getvalue()


def claiming(data, width, height):
    """The JPEG's header, its frame header patched to claim width x height,
    and the first bytes of its scan: all a decoder needs to allocate."""
    data = bytearray(data)
    at = 2
    while data[at + 1] not in (0xC0, 0xC2):
        at += 2 + struct.unpack_from(">H", data, at + 2)[0]
    struct.pack_into(">HH", data, at + 5, height, width)
    scan = data.index(b"\xff\xda")
    return bytes(data[:scan + 2 + struct.unpack_from(">H", data, scan + 2)[0] + 16])


def no_composite(name, width, height, thumbnail):
    """A file saved without a composite (1057 says so, no image data) whose
    1036 resource is thumbnail: (format, width, height, jpeg)."""
    fmt, tw, th, data = thumbnail
    t_header = struct.pack(">IIIIIIHH", fmt, tw, th, (tw * 24 + 31) // 32 * 4,
                           (tw * 24 + 31) // 32 * 4 * th, len(data), 24, 1)
    version = struct.pack(">IB", 1, 0) + b"\0" * 8
    return write(name + ".psd", psd_head(3, 8, 3, width, height, 0, resources=resource(
        1057, version) + resource(1036, t_header + data)))


def case_thumbnail_checks():
    """The embedded thumbnail's size is checked before it is decoded: a
    JPEG larger than its resource says, or than 1024 x 1024, is skipped, so
    the load gives the file's own error; the sound one is used. The
    thumbnailer on the 807-byte file claiming 26000 x 26000 pixels stays
    small (it once took 4 GB)."""
    sound = plain_jpeg(40, 20)
    cases = [
        # name, resource's (format, width, height, jpeg), used
        ("sound", (1, 40, 20, sound), True),
        ("jpeg-larger", (1, 40, 20, plain_jpeg(80, 40)), False),
        ("jpeg-smaller", (1, 80, 40, sound), False),
        ("over-bound", (1, 1100, 550, plain_jpeg(1100, 550)), False),
        ("claims-26000", (1, 26000, 26000, claiming(sound, 26000, 26000)), False),
        ("lies-26000", (1, 40, 20, claiming(sound, 26000, 26000)), False),
        ("lies-65500", (1, 40, 20, claiming(sound, 65500, 65500)), False),
        ("raw-format", (0, 40, 20, sound), False),
        ("no-frame", (1, 40, 20, sound[:sound.index(b"\xff\xc0")]), False),
    ]
    for name, thumbnail, used in cases:
        path = no_composite(name, 1000, 500, thumbnail)
        if name == "claims-26000":
            assert os.path.getsize(path) < 1000, os.path.getsize(path)
        if used:
            p = GdkPixbuf.Pixbuf.new_from_file_at_size(path, 20, 20)
            assert (p.get_width(), p.get_height()) == (20, 10), name
        else:
            expect_error(lambda: GdkPixbuf.Pixbuf.new_from_file_at_size(path, 20, 20),
                         Error.CORRUPT_IMAGE, "saved without a composite")
        # The thumbnailer, as file managers run it; its peak memory (the
        # loader and gdk-pixbuf: some tens of MiB) from the kernel's count.
        out = os.path.join(WORK, name + ".png")
        child = subprocess.Popen(["gdk-pixbuf-thumbnailer", "-s", "32", path, out],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(child.pid, 0)
        child.returncode = status
        assert os.WIFEXITED(status), (name, status)
        assert (os.WEXITSTATUS(status) == 0) == used, (name, status)
        assert usage.ru_maxrss < 256 * 1024, (name, usage.ru_maxrss)  # KiB


def case_pairs():
    """The file call and an incremental load of the same bytes (in chunks of
    1 byte and of 64 KiB) give the same outcome: the same pixels, or the same
    GError; a pipe given to the file call is refused with its reason, and
    its bytes through a GdkPixbufLoader load."""
    def outcome(load):
        try:
            p = load()
            return ("pixbuf", p.get_width(), p.get_height(), p.get_n_channels(),
                    tuple(pixbuf_rows(p)))
        except GLib.Error as e:
            # The file call's message begins with gdk-pixbuf's own words.
            message = re.sub("^Failed to load image “[^”]*”: ", "", e.message)
            return ("error", e.domain, e.code, message)

    # A file without a composite no larger than its thumbnail: the case the
    # incremental load once answered with the thumbnail.
    small = no_composite("small", 30, 15, (1, 40, 20, plain_jpeg(40, 20)))
    files = [small, no_composite("none", 30, 15, (1, 40, 20, b""))]
    files += [path for _, path in every_mode(13, 7)]
    roots = [os.path.join(SOURCE, "fuzz", d) for d in ("corpus", "crashers")]
    files += sorted(os.path.join(dp, f) for r in roots for dp, _, fs in os.walk(r) for f in fs
                    if not f.endswith(".md"))
    differ = []
    for path in files:
        data = open(path, "rb").read()
        if data[:4] != b"8BPS":
            continue  # the file call would pick another loader, or none
        copy = write("pair.psd", data)
        whole = outcome(lambda: GdkPixbuf.Pixbuf.new_from_file(copy))
        for chunk in ((1, 65536) if len(data) <= 4096 else (65536,)):
            # (By type: gdk-pixbuf's own sniffing of a stream is not ours.)
            fed = outcome(lambda: feed(data, chunk, kind="psd"))
            if fed != whole:
                differ.append((os.path.basename(path), chunk, whole[:4], fed[:4]))
    assert not differ, differ
    assert outcome(lambda: GdkPixbuf.Pixbuf.new_from_file(small))[:3] == (
        "error", "gdk-pixbuf-error-quark", int(Error.CORRUPT_IMAGE))

    # A pipe: gdk-pixbuf reads its first bytes to pick the loader and cannot
    # read them again.
    import threading
    fifo = os.path.join(WORK, "pipe.psd")
    os.mkfifo(fifo)
    data = open(make_psd("piped", 3, 8, 3, 20, 10, True), "rb").read()

    def writer():
        try:
            with open(fifo, "wb") as f:
                f.write(data)
        except BrokenPipeError:
            pass
    t = threading.Thread(target=writer)
    t.start()
    expect_error(lambda: GdkPixbuf.Pixbuf.new_from_file(fifo), Error.UNSUPPORTED_OPERATION,
                 "not from a pipe")
    t.join()
    assert pixbuf_rows(feed(data, 4096)) == pixbuf_rows(
        GdkPixbuf.Pixbuf.new_from_file(write("unpiped.psd", data)))


def case_devices():
    """A device given to the file call (here /dev/zero under a .psd name,
    which picks this loader) is copied as psdtool copies one: the header
    alone of what is no PSD file, so an endless device ends at once, and a
    refusal of one that goes on past the limit (lowered for the test from
    2 GiB by PSD_PIXBUF_COPY_LIMIT, which is reached here before the
    header's end)."""
    zeros = os.path.join(WORK, "zeros.psd")
    os.symlink("/dev/zero", zeros)
    expect_error(lambda: GdkPixbuf.Pixbuf.new_from_file(zeros), Error.UNKNOWN_TYPE,
                 "not a PSD file (bad signature or version)")
    os.environ["PSD_PIXBUF_COPY_LIMIT"] = "16"
    try:
        expect_error(lambda: GdkPixbuf.Pixbuf.new_from_file(zeros), Error.UNKNOWN_TYPE,
                     "larger than 2 GiB, past which nothing can be read")
    finally:
        del os.environ["PSD_PIXBUF_COPY_LIMIT"]


def case_saves():
    src = GdkPixbuf.Pixbuf.new_from_file(make_psd("save-src", 3, 8, 3, 31, 17, True))
    out = os.path.join(WORK, "saved.psd")
    src.savev(out, "psd", [], [])
    assert pixbuf_rows(GdkPixbuf.Pixbuf.new_from_file(out)) == pixbuf_rows(src)
    # The callback path gives the same bytes.
    ok, buffer = src.save_to_bufferv("psd", [], [])
    assert ok and bytes(buffer) == open(out, "rb").read()
    # Alpha: refused, unless blended over white.
    rgba = GdkPixbuf.Pixbuf.new_from_file(make_psd("save-rgba", 3, 8, 4, 9, 4, False))
    expect_error(lambda: rgba.savev(out + "2", "psd", [], []), Error.UNSUPPORTED_OPERATION,
                 "transparency")
    assert not os.path.exists(out + "2") or os.path.getsize(out + "2") == 0
    expect_error(lambda: rgba.savev(out + "3", "psd", ["matte"], ["black"]), Error.BAD_OPTION,
                 "white")
    expect_error(lambda: src.savev(out + "4", "psd", ["compression"], ["9"]), Error.BAD_OPTION,
                 "compression")
    rgba.savev(out + "5", "psd", ["matte"], ["white"])
    back = pixbuf_rows(GdkPixbuf.Pixbuf.new_from_file(out + "5"))
    for y, row in enumerate(pixbuf_rows(rgba)):
        want = bytes((row[i + c] * row[i + 3] + 255 * (255 - row[i + 3]) + 127) // 255
                     for i in range(0, len(row), 4) for c in range(3))
        assert back[y] == want, y
    assert GdkPixbuf.Pixbuf.get_file_info(out)[0].is_save_option_supported("matte")
    # The profile and resolution are written as the file's resources, and
    # read back as the options the loader gives.
    profile = base64.b64encode(b"a profile of odd length").decode()
    keys, values = ["icc-profile", "x-dpi", "y-dpi"], [profile, "300", "150"]
    src.savev(out + "7", "psd", keys, values)
    back = GdkPixbuf.Pixbuf.new_from_file(out + "7")
    assert (back.get_option("icc-profile"), back.get_option("x-dpi"),
            back.get_option("y-dpi")) == (profile, "300", "150")
    assert pixbuf_rows(back) == pixbuf_rows(src)
    ok, buffer = src.save_to_bufferv("psd", keys, values)
    assert ok and bytes(buffer) == open(out + "7", "rb").read()
    for key in ("icc-profile", "x-dpi", "y-dpi"):
        assert GdkPixbuf.Pixbuf.get_file_info(out)[0].is_save_option_supported(key), key
    for key, value in (("x-dpi", "0"), ("y-dpi", "72.5"), ("x-dpi", "70000"),
                       ("icc-profile", "")):
        expect_error(lambda: src.savev(out + "8", "psd", [key], [value]), Error.BAD_OPTION, key)
    # A side over what a PSD file holds: a refused operation, not a corrupt image.
    for w, h in ((30001, 1), (1, 30001)):
        wide = GdkPixbuf.Pixbuf.new(GdkPixbuf.Colorspace.RGB, False, 8, w, h)
        wide.fill(0)
        expect_error(lambda: wide.savev(out + "6", "psd", [], []), Error.UNSUPPORTED_OPERATION,
                     "30000 x 30000")
        expect_error(lambda: wide.save_to_bufferv("psd", [], []), Error.UNSUPPORTED_OPERATION,
                     "30000 x 30000")


def case_installed():
    """The loader installed into a prefix of its own with the module: it
    finds the module in the tree's library folder (not beside the program),
    and the install says how to register it."""
    prefix = os.path.join(WORK, "prefix")
    said = ""
    for component in ("runtime", "pixbuf"):
        said += subprocess.run([os.environ.get("CMAKE", "cmake"), "--install", BUILD, "--prefix",
                                prefix, "--component", component], check=True,
                               capture_output=True, text=True).stdout
    loaders = [os.path.join(dp, f) for dp, _, fs in os.walk(prefix) for f in fs
               if f == "libpixbufloader-psd.so"]
    assert len(loaders) == 1 and "/gdk-pixbuf-2.0/" in loaders[0], loaders
    query = subprocess.run(["pkg-config", "--variable=gdk_pixbuf_query_loaders", "gdk-pixbuf-2.0"],
                           check=True, capture_output=True, text=True).stdout.strip()
    assert f"{query} {loaders[0]} > loaders.cache" in said, said
    cache = os.path.join(WORK, "installed.cache")
    with open(cache, "w") as f:
        subprocess.run([query, loaders[0]], check=True, stdout=f)
    assert os.path.exists(os.path.join(prefix, "share", "thumbnailers", "psdfilter.thumbnailer"))
    path = make_psd("installed", 3, 8, 3, 9, 5, True)
    # A program elsewhere (/usr/bin/python3) with nothing pointing at the build.
    check = ("import gi; gi.require_version('GdkPixbuf', '2.0');"
             "from gi.repository import GdkPixbuf;"
             f"p = GdkPixbuf.Pixbuf.new_from_file({path!r}); print(p.get_width(), p.get_height())")
    env = dict(os.environ, GDK_PIXBUF_MODULE_FILE=cache)
    env.pop("LD_LIBRARY_PATH", None)
    out = subprocess.run(["/usr/bin/python3", "-c", check], env=env, capture_output=True,
                         text=True, cwd=WORK)
    assert out.stdout.split() == ["9", "5"], out.stderr


def case_lookup():
    """The loader finds the module beside itself, else by its plain name,
    and says so when there is none; an incremental load without a place for
    its copy fails with a GError."""
    import glob
    import shutil
    loader = os.path.join(BUILD, "pixbuf", "libpixbufloader-psd.so")
    top = os.path.join(WORK, "a")
    folder = os.path.join(top, "b")
    os.makedirs(folder)
    shutil.copy(loader, folder)
    # The kernel one folder up, where the loader's run path finds it; no
    # module in any folder the loader looks in.
    shutil.copy(glob.glob(os.path.join(BUILD, "libfltkernel.so.0"))[0], top)
    query = subprocess.run(["pkg-config", "--variable=gdk_pixbuf_query_loaders", "gdk-pixbuf-2.0"],
                           check=True, capture_output=True, text=True).stdout.strip()
    cache = os.path.join(WORK, "lookup.cache")
    with open(cache, "w") as f:
        subprocess.run([query, os.path.join(folder, "libpixbufloader-psd.so")], check=True,
                       stdout=f)
    path = make_psd("lookup", 1, 8, 1, 6, 4, False)
    check = ("import gi, sys; gi.require_version('GdkPixbuf', '2.0');"
             "from gi.repository import GdkPixbuf, GLib\n"
             "try:\n"
             f"    p = GdkPixbuf.Pixbuf.new_from_file({path!r}); print('size', p.get_width())\n"
             "except GLib.Error as e:\n"
             "    print('error', e.code, e.message)\n")
    env = dict(os.environ, GDK_PIXBUF_MODULE_FILE=cache)
    env.pop("LD_LIBRARY_PATH", None)

    def attempt():
        return subprocess.run(["/usr/bin/python3", "-c", check], env=env, capture_output=True,
                              text=True, check=True).stdout
    installed = subprocess.run(["/sbin/ldconfig", "-p"], capture_output=True,
                               text=True).stdout.find("libpsdfilter.so ") >= 0
    if not installed:  # else the plain name finds the system's module
        out = attempt()
        assert out.startswith(f"error {int(Error.FAILED)} ") and \
            "cannot load the PSD module" in out, out
    shutil.copy(os.path.join(BUILD, "libpsdfilter.so.0"), os.path.join(folder, "libpsdfilter.so"))
    assert attempt() == "size 6\n"
    # No temporary folder: the incremental load says so.
    env["TMPDIR"] = os.path.join(WORK, "missing")
    env["GDK_PIXBUF_MODULE_FILE"] = os.environ["GDK_PIXBUF_MODULE_FILE"]
    feed_check = ("import gi; gi.require_version('GdkPixbuf', '2.0');"
                  "from gi.repository import GdkPixbuf, GLib\n"
                  "l = GdkPixbuf.PixbufLoader()\n"
                  "try:\n"
                  f"    l.write(open({path!r}, 'rb').read()); l.close()\n"
                  "except GLib.Error as e:\n"
                  "    print('error', e.code, e.message)\n")
    out = subprocess.run(["/usr/bin/python3", "-c", feed_check], env=env, capture_output=True,
                         text=True, check=True).stdout
    assert out.startswith(f"error {int(Error.FAILED)} cannot create a temporary file"), out


def case_threads():
    """The format says it is thread-safe: loads, reductions and saves from
    six threads at once (python3-gi lets go of the interpreter lock in the
    calls), the first of them loading the module, give what one thread
    gives afterwards."""
    import threading
    files = sorted(every_mode(41, 27))
    opaque = dict(files)["rgb8-rle"]
    results = {}
    errors = []

    def work(n):
        try:
            for i, (label, path) in enumerate(files):
                if (i + n) % 2:
                    full = pixbuf_rows(feed(open(path, "rb").read(), 997))
                else:
                    full = pixbuf_rows(GdkPixbuf.Pixbuf.new_from_file(path))
                small = pixbuf_rows(GdkPixbuf.Pixbuf.new_from_file_at_scale(path, 13, 9, False))
                results[(n, label)] = (full, small)
            out = os.path.join(WORK, f"thread{n}.psd")
            GdkPixbuf.Pixbuf.new_from_file(opaque).savev(out, "psd", [], [])
            results[(n, "save")] = pixbuf_rows(GdkPixbuf.Pixbuf.new_from_file(out))
        except Exception as e:  # noqa: BLE001 (reported below)
            errors.append((n, repr(e)))

    threads = [threading.Thread(target=work, args=(n,)) for n in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors
    for label, path in files:
        want = (pixbuf_rows(GdkPixbuf.Pixbuf.new_from_file(path)),
                pixbuf_rows(GdkPixbuf.Pixbuf.new_from_file_at_scale(path, 13, 9, False)))
        for n in range(6):
            assert results[(n, label)] == want, (n, label)
    saved = pixbuf_rows(GdkPixbuf.Pixbuf.new_from_file(opaque))
    assert all(results[(n, "save")] == saved for n in range(6))


def case_hostile():
    """Every file of the fuzz corpus and the crashers, through both calls:
    a pixbuf or a GError, never a crash (this case runs under ASan too)."""
    roots = [os.path.join(SOURCE, "fuzz", d) for d in ("corpus", "crashers")]
    files = [os.path.join(dp, f) for r in roots for dp, _, fs in os.walk(r) for f in fs
             if not f.endswith(".md")]
    assert len(files) > 50, len(files)
    errors = pixbufs = 0
    for path in sorted(files):
        data = open(path, "rb").read()
        copy = os.path.join(WORK, "hostile.psd")
        open(copy, "wb").write(data)
        for load in (lambda: GdkPixbuf.Pixbuf.new_from_file(copy),
                     lambda: feed(data, 1000),
                     lambda: GdkPixbuf.Pixbuf.new_from_file_at_size(copy, 7, 7)):
            try:
                pixbufs += load() is not None
            except GLib.Error as e:
                assert e.domain in ("gdk-pixbuf-error-quark", "g-file-error-quark"), e.domain
                errors += 1
    # Both outcomes occur: the corpus holds sound files too.
    assert errors > 0 and pixbufs > 0, (errors, pixbufs)
    print(f"{len(files)} files: {pixbufs} pixbufs, {errors} GErrors")


def main():
    global BUILD, PSDTOOL, WORK
    BUILD, PSDTOOL, case = sys.argv[1], sys.argv[2], sys.argv[4]
    os.environ["GDK_PIXBUF_MODULE_FILE"] = os.path.join(BUILD, "pixbuf", "loaders.cache")
    with tempfile.TemporaryDirectory(prefix="pixbuf-test-") as WORK:
        globals()["case_" + case]()
    print(f"pixbuf.{case}: passed")


if __name__ == "__main__":
    main()
