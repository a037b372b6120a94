#!/usr/bin/env python3
"""Writes the hand-made part of the fuzz seed corpus: small PSD files for each
colour mode, depth and coding, with the trailing option bytes each target
reads (see the targets' comments). The saved_* seeds were written by
the project's own saver (psdtool frompng of small PNGs of each kind) and are
kept as they are. Run from the repository root:
    python3 fuzz/make_seeds.py
"""
import os
import struct
import zlib
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "corpus")
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "support"))
from imagefiles import packbits, psd_file, resource  # noqa: E402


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


# The host's targets. layers: the last two bytes are the scanner's piece
# size and the layer streamed; thumbnail: the last byte, even (a PSD file);
# display: the last byte's bits (matte mode, stored load, no composite
# allowed, two colour threads).
def be(fmt, *values):
    return struct.pack(">" + fmt, *values)


def code_rows(rows, depth, width, coding):
    """A layer channel's data, its compression word first."""
    if coding == 0:
        return be("H", 0) + b"".join(rows)
    if coding == 1:
        coded = [packbits(r) for r in rows]
        return be("H", 1) + b"".join(be("H", len(c)) for c in coded) + b"".join(coded)
    if coding == 3:
        step = depth // 8
        out = []
        for r in rows:
            if depth == 32:
                w = len(r) // 4
                planes = bytes(r[4 * x + b] for b in range(4) for x in range(w))
                out.append(bytes([planes[0]] + [(planes[i] - planes[i - 1]) & 0xFF
                                                for i in range(1, len(planes))]))
            elif depth == 8:
                out.append(bytes([r[0]] + [(r[i] - r[i - 1]) & 0xFF for i in range(1, len(r))]))
            else:
                v = [int.from_bytes(r[i:i + 2], "big") for i in range(0, len(r), step)]
                d = [v[0]] + [(v[i] - v[i - 1]) & 0xFFFF for i in range(1, len(v))]
                out.append(b"".join(be("H", x) for x in d))
        rows = out
    return be("H", coding) + zlib.compress(b"".join(rows), 9)


def layer(rect, channels, depth=8, coding=0, blend=b"norm", opacity=255, clipping=0, flags=0,
          name=b"L", mask=None, blocks=b""):
    """A record and its channel data; channels maps ids to a fill function
    of (x, y); mask is (top, left, bottom, right, default, flags)."""
    top, left, bottom, right = rect
    record = be("iiiiH", top, left, bottom, right, len(channels))
    data = b""
    for cid, f in channels.items():
        t, l, b_, r_ = mask[:4] if cid == -2 and mask else rect
        w, h = r_ - l, b_ - t
        rows = [b"".join((f(x, y) & 0xFF).to_bytes(1, "big") if depth == 8 else
                         be("f", (f(x, y) & 0xFFFF) / 65535.0) if depth == 32 else
                         be("H", f(x, y) & 0xFFFF) for x in range(w)) for y in range(h)]
        body = code_rows(rows, depth, w, coding)
        record += be("hI", cid, len(body))
        data += body
    record += b"8BIM" + blend + be("BBBx", opacity, clipping, flags)
    extra = be("IiiiiBB2x", 20, *mask) if mask else be("I", 0)
    extra += be("I", 8) + bytes([0, 0, 255, 255] * 2)
    pascal = bytes([len(name)]) + name
    extra += pascal + b"\0" * (-len(pascal) % 4) + blocks
    return record + be("I", len(extra)) + extra, data


def block(key, data):
    return b"8BIM" + key + be("I", len(data)) + data + b"\0" * (len(data) % 2)


def layer_info(layers, count=None):
    body = be("h", len(layers) if count is None else count)
    body += b"".join(r for r, _ in layers) + b"".join(d for _, d in layers)
    body += b"\0" * (len(body) % 2)
    return be("I", len(body)) + body


def layered(mode, depth, rows, cols, layers, in_block=False, resources=b"", count=None):
    info = layer_info(layers, count)
    if in_block:
        section = be("I", 0) + be("I", 0) + block(b"Lr16" if depth == 16 else b"Lr32", info[4:])
    else:
        section = info + be("I", 0)
    channels = {3: 4, 4: 5}.get(mode, 2)
    planes = [[bytes((depth * cols + 7) // 8) for _ in range(rows)] for _ in range(channels)]
    return psd_file(mode, depth, cols, rows, planes, False, resources=resources, layers=section)


def grad(k):
    return lambda x, y: (x * 37 + y * 11 + k * 53) * 257


rgb = {-1: lambda x, y: 200 + x, 0: grad(0), 1: grad(1), 2: grad(2)}
grey = {-1: lambda x, y: 255 - 9 * y, 0: grad(3)}
cmyk = {-1: lambda x, y: 200 + x, 0: grad(0), 1: grad(1), 2: grad(2), 3: grad(4)}
group_open = block(b"lsct", be("I", 1))
group_end = block(b"lsct", be("I", 3))
pass_group = block(b"lsct", be("I", 1) + b"8BIMpass")
layered_seeds = {
    "rgb8_raw": layered(3, 8, 6, 5, [layer((0, 0, 4, 5), rgb), layer((2, 1, 6, 4), rgb, blend=b"mul ")]),
    "rgb8_rle": layered(3, 8, 6, 5, [layer((-1, -2, 5, 4), rgb, coding=1, opacity=128)]),
    "rgb8_zip": layered(3, 8, 5, 5, [layer((0, 0, 5, 5), rgb, coding=2, blend=b"scrn")]),
    "rgb8_zip_pred": layered(3, 8, 5, 6, [layer((1, 1, 5, 6), rgb, coding=3, blend=b"diss")]),
    "grey8_mask": layered(1, 8, 6, 6, [layer((0, 0, 6, 6), {**grey, -2: grad(5)},
                                             mask=(1, 1, 4, 5, 255, 0), coding=1)]),
    "grey8_clip": layered(1, 8, 4, 4, [layer((0, 0, 4, 4), grey), layer((1, 0, 3, 4), grey,
                                                                           clipping=1, blend=b"over")]),
    "rgb8_groups": layered(3, 8, 4, 4, [layer((0, 0, 0, 0), {}, blocks=group_end),
                                        layer((0, 0, 4, 4), rgb, blend=b"lddg"),
                                        layer((0, 0, 4, 4), rgb, coding=2, blend=b"hLit"),
                                        layer((0, 0, 0, 0), {}, blocks=group_open, opacity=99),
                                        layer((0, 0, 0, 0), {}, blocks=group_end),
                                        layer((1, 1, 3, 3), rgb, coding=1),
                                        layer((0, 0, 0, 0), {}, blocks=pass_group)]),
    "rgb16_block_zip_pred": layered(3, 16, 4, 3, [layer((0, 0, 4, 3), rgb, depth=16, coding=3)],
                                    in_block=True),
    "rgb32_block_zip_pred": layered(3, 32, 3, 3, [layer((0, 0, 3, 3), rgb, depth=32, coding=3),
                                                  layer((1, 0, 3, 2), rgb, depth=32, coding=1,
                                                        blend=b"mul ")], in_block=True),
    "grey32_zip": layered(1, 32, 2, 3, [layer((0, 0, 2, 3), grey, depth=32, coding=2)],
                          in_block=True),
    "grey16_rle": layered(1, 16, 3, 4, [layer((0, 0, 3, 4), grey, depth=16, coding=1, blend=b"div ")]),
    "rgb8_negative_count": layered(3, 8, 3, 3, [layer((0, 0, 3, 3), rgb)], count=-1),
    "cmyk8_modes": layered(4, 8, 4, 5, [layer((0, 0, 4, 5), cmyk, coding=1),
                                        layer((1, 0, 4, 4), cmyk, blend=b"mul ", opacity=150),
                                        layer((0, 1, 3, 5), cmyk, coding=2, blend=b"lum "),
                                        layer((0, 0, 2, 5), cmyk, clipping=1, blend=b"scrn")]),
    "cmyk16_block_mask": layered(4, 16, 3, 4, [layer((0, 0, 3, 4), {**cmyk, -2: grad(5)},
                                                     depth=16, coding=3,
                                                     mask=(0, 1, 2, 3, 0, 0))], in_block=True),
    "duotone8_screen": layered(8, 8, 3, 3, [layer((0, 0, 3, 3), grey),
                                            layer((1, 1, 3, 3), grey, blend=b"scrn")]),
}
for name, data in layered_seeds.items():
    write("layers", name, data + bytes([7, 0]))
    write("layers", name + "_step1", data + bytes([0, 1]))
    write("display", name, data + bytes([0]))


def jpeg(width, height):
    """The start of a JPEG: SOI, an APP0 segment, a baseline frame header."""
    return (b"\xff\xd8" + b"\xff\xe0" + be("H", 16) + b"JFIF\0\x01\x01\0\0\x01\0\x01\0\0" +
            b"\xff\xc0" + be("HBHHB", 11, 8, height, width, 1) + b"\x01\x11\x00" +
            b"\xff\xda" + be("H", 8) + b"\x01\x01\x00\x00\x3f\x00" + b"\x00\xff\xd9")


def thumbnail(rid, width, height, data=None, fmt=1):
    data = jpeg(width, height) if data is None else data
    head = be("IIIIIIHH", fmt, width, height, (width * 24 + 31) // 32 * 4, 0, len(data), 24, 1)
    return resource(rid, head + data)


thumbs = {
    "thumb_1036": thumbnail(1036, 16, 12),
    "thumb_1033": thumbnail(1033, 4, 3),
    "thumb_claims_more": thumbnail(1036, 16, 12, jpeg(26000, 26000)),
    "thumb_not_jpeg": thumbnail(1036, 2, 2, fmt=0),
}
for name, res in thumbs.items():
    data = psd(3, 8, 3, 2, 3, True, resources=res)
    write("thumbnail", name, data + bytes([0]))
write("thumbnail", "jpeg_alone", jpeg(7, 5) + bytes([1]))

# display: a composite of each mode the host shows, raw and run-length.
display = {
    "cmyk8": psd(4, 8, 4, 2, 3, True),
    "cmyk16_alpha": psd(4, 16, 5, 2, 2, False),
    "lab8_alpha": psd(9, 8, 4, 2, 3, True),
    "lab16": psd(9, 16, 3, 2, 2, False),
    "duotone16": psd(8, 16, 1, 2, 3, True, palette=bytes(20)),
    "multichannel": psd(7, 8, 3, 2, 3, True),
    "rgb32_alpha": psd(3, 32, 4, 2, 2, False),
    "grey32": psd(1, 32, 1, 2, 3, False),
    "rgba8": psd(3, 8, 4, 3, 3, True),
    "grey_alpha16": psd(1, 16, 2, 2, 3, True),
    "indexed": psd(2, 8, 1, 2, 5, True, palette=palette),
    "bitmap": psd(0, 1, 1, 3, 10, True),
}
for name, data in display.items():
    write("display", name, data + bytes([0]))
    write("display", name + "_stored", data + bytes([0x04]))
    write("display", name + "_white_threads", data + bytes([0x11]))

# Peers' files of a few KB, with the options of each target after them.
TESTS = os.path.join(os.path.dirname(HERE), "tests")
peer_files = {
    "fixtures/peers/agpsd_grey_blend_modes.psd": ("layers", "display"),
    "fixtures/peers/agpsd_layers.psd": ("layers", "thumbnail"),
    "fixtures/peers/agpsd_more_modes.psd": ("layers",),
    "fixtures/peers/agpsd_no_composite.psd": ("layers", "display"),
    "fixtures/peers/agpsd_opacity_masks.psd": ("layers", "display"),
    "fixtures/peers/krita_cmyk8.psd": ("display",),
    "fixtures/peers/krita_cmyk16.psd": ("display",),
    "fixtures/peers/krita_cmyk_layers.psd": ("layers",),
    "fixtures/peers/krita_lab8.psd": ("display", "layers"),
    "fixtures/peers/krita_lab16.psd": ("display",),
    "tool/fixtures/gimp_grey_alpha.psd": ("display", "layers"),
    "tool/fixtures/gimp_rgba.psd": ("display",),
}
options = {"layers": bytes([1, 16]), "display": bytes([0]), "thumbnail": bytes([0])}
for rel, targets in peer_files.items():
    with open(os.path.join(TESTS, rel), "rb") as f:
        data = f.read()
    for target in targets:
        write(target, "peer_" + os.path.basename(rel)[:-4], data + options[target])

# display: profiles that do not fit the mode (the CMYK profile of a peer's
# file in an RGB 32-bit and a Lab file) or do not parse (cut short).
with open(os.path.join(TESTS, "fixtures/peers/krita_cmyk8.psd"), "rb") as f:
    cmyk_file = f.read()
at = 30 + struct.unpack(">I", cmyk_file[26:30])[0]
end = at + 4 + struct.unpack(">I", cmyk_file[at:at + 4])[0]
at += 4
cmyk_profile = b""
while at < end:
    rid, name_length = struct.unpack(">HB", cmyk_file[at + 4:at + 7])
    p = at + 6 + ((1 + name_length + 1) & ~1)
    length = struct.unpack(">I", cmyk_file[p:p + 4])[0]
    if rid == 1039:
        cmyk_profile = cmyk_file[p + 4:p + 4 + length]
    at = p + 4 + length + (length & 1)
profiled = {
    "rgb32_cmyk_profile": psd(3, 32, 4, 2, 3, False, resources=resource(1039, cmyk_profile)),
    "lab8_cmyk_profile": psd(9, 8, 3, 2, 3, True, resources=resource(1039, cmyk_profile)),
    "cmyk8_profile_cut": psd(4, 8, 4, 2, 3, True, resources=resource(1039, cmyk_profile[:200])),
}
for name, data in profiled.items():
    write("display", name, data + bytes([0]))
