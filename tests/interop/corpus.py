"""The cases and the files made for them.

Read cases (files a peer writes), write cases (files fltSave writes) and
refusal cases, as pure data; the pixels they hold; and the making of the
read corpus with the peers at test time.
"""
import os
import random
import struct

from peers import (
    Config, FLT_E_COLOR_MODE, FLT_E_FORMAT, FLT_OK, header, layer_count, read, run, write)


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
