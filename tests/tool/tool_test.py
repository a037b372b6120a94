#!/usr/bin/python3
"""Tests of psdtool as a user runs it: tool_test.py PSDTOOL SAMPLES CASE [BUILD].

Each CASE is one function below. Pillow (Debian: python3-pil) builds and
decodes PNG files, ImageMagick (Debian: imagemagick) is the independent PSD
reader and writer. A case whose peer is missing is skipped (exit 77), or fails
when the environment variable CI is set.
"""
import os
import pty
import shutil
import stat
import resource
import struct
import subprocess
import sys
import tempfile
import time
import zlib

SKIP = 77
PSDTOOL = SAMPLES = WORK = BUILD = None


class Skip(Exception):
    pass


class Unavailable(Skip):
    """What the machine forbids rather than a missing package (ptrace in a
    container): skipped in CI too."""


def need_pillow():
    try:
        import PIL.Image  # noqa: F401
    except ImportError:
        raise Skip("Pillow is missing (Debian package python3-pil)")
    import PIL.Image
    return PIL.Image


def convert_binary():
    for c in ("/usr/bin/convert", shutil.which("convert")):
        if c and os.path.exists(c):
            return c
    raise Skip("ImageMagick's convert is missing (Debian package imagemagick)")


def run(*args, stdin=None, env=None):
    p = subprocess.run([PSDTOOL, *args], input=stdin, capture_output=True, env=env, timeout=120)
    return p.returncode, p.stdout, p.stderr.decode()


def ok(*args, stdin=None):
    rc, out, err = run(*args, stdin=stdin)
    assert rc == 0, f"psdtool {' '.join(args)}: exit {rc}\n{err}"
    return out, err


def run_on_terminal(*args, timeout=120):
    """Runs psdtool with its standard error on a terminal; returns the exit
    status and what it wrote there."""
    master, slave = pty.openpty()
    p = subprocess.Popen([PSDTOOL, *args], stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=slave)
    os.close(slave)
    seen = b""
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:
            break
        if not chunk:
            break
        seen += chunk
    os.close(master)
    return p.wait(timeout=timeout), seen.decode()


def expect_failure(args, code, message, stdin=None):
    rc, out, err = run(*args, stdin=stdin)
    assert rc == code, f"psdtool {' '.join(args)}: exit {rc}, wanted {code}\n{err}"
    assert message in err, f"psdtool {' '.join(args)}: {err!r} lacks {message!r}"
    assert err.count("\n") <= 2, f"more than a short message: {err!r}"


def path(name):
    return os.path.join(WORK, name)


def png_header(p):
    """(width, height, bit depth, colour type) from the IHDR chunk."""
    with open(p, "rb") as f:
        data = f.read(26)
    assert data[:8] == b"\x89PNG\r\n\x1a\n", f"{p} is not a PNG file"
    w, h, depth, colour = struct.unpack(">IIBB", data[16:26])
    return w, h, depth, colour


def magick_pixels(source, depth=8):
    """The RGBA samples that ImageMagick decodes from a file."""
    return subprocess.run([convert_binary(), source, "-depth", str(depth), "rgba:-"],
                          capture_output=True, check=True).stdout


def pillow_pixels(source):
    """The RGB samples that Pillow decodes from a file (its PSD reader takes
    the merged image)."""
    return need_pillow().open(source).convert("RGB").tobytes()


def peer_psd_pixels(psd, colour_mode):
    """RGB samples of a PSD file as an independent reader sees them:
    ImageMagick, except for Indexed files, which ImageMagick 6 refuses
    ("improper image header", its own included), so Pillow reads those."""
    if colour_mode == "Indexed":
        return pillow_pixels(psd)
    return subprocess.run([convert_binary(), psd + "[0]", "-depth", "8", "rgb:-"],
                          capture_output=True, check=True).stdout


def png_chunks(p):
    """(type, data) of every chunk of a PNG file, each CRC checked."""
    with open(p, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", f"{p} is not a PNG file"
    chunks, at = [], 8
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        crc, = struct.unpack(">I", data[at + 8 + length:at + 12 + length])
        assert zlib.crc32(kind + body) == crc, f"{p}: bad CRC in {kind}"
        chunks.append((kind, body))
        at += 12 + length
    assert chunks[-1][0] == b"IEND", f"{p} does not end with IEND"
    return chunks


def psd_palette(p):
    """The 256 colours of an Indexed PSD file, as the bytes of a PNG PLTE
    chunk: the colour-mode data holds 256 reds, 256 greens, 256 blues."""
    with open(p, "rb") as f:
        data = f.read(30 + 768)
    assert struct.unpack(">I", data[26:30])[0] == 768, f"{p}: no 768-byte palette"
    planes = data[30:]
    return bytes(planes[i + 256 * c] for i in range(256) for c in range(3))


def rows_value(y):
    """The grey level of row y of an image made by flat_grey_psd."""
    return (y * 7 + y // 256) % 256


def flat_grey_psd(p, width, height, broken_row=None):
    """A run-length coded Grayscale PSD whose row y is all rows_value(y):
    2 bytes for every 128 pixels, so a few MB for the largest image. With
    broken_row, that row's byte count says 2, so it ends before it is whole."""
    coded = {}
    for v in range(256):
        row = bytearray()
        for left in range(width, 0, -128):
            n = min(left, 128)
            row += bytes([257 - n if n > 1 else 0, v])
        coded[v] = bytes(row)
    rows = [coded[rows_value(y)] for y in range(height)]
    counts = [len(r) for r in rows]
    if broken_row is not None:
        counts[broken_row] = 2
    with open(p, "wb") as f:
        f.write(b"8BPS" + struct.pack(">H6xHIIHHIIIH", 1, 1, height, width, 8, 1, 0, 0, 0, 1))
        f.write(struct.pack(f">{height}H", *counts))
        f.write(b"".join(rows))


def check_flat_grey_png(p, width, height):
    """Decodes an 8-bit grey PNG of flat rows row by row, in a few rows of
    memory, and checks that row y holds rows_value(y) throughout. A flat row
    after a flat row filters to one leading byte and width - 1 equal bytes
    whatever the filter, so each row is compared whole at C speed."""
    chunks = png_chunks(p)
    assert chunks[0][0] == b"IHDR"
    assert struct.unpack(">IIBBBBB", chunks[0][1]) == (width, height, 8, 0, 0, 0, 0), chunks[0]

    def filtered(kind, up, v):
        first, rest = {0: (v, v), 1: (v, 0), 2: (v - up, v - up), 3: (v - up // 2, v - (v + up) // 2),
                       4: (v - up, 0)}[kind]
        return bytes([first & 255]) + bytes([rest & 255]) * (width - 1)

    inflate = zlib.decompressobj()
    pending = bytearray()
    y, up = 0, 0
    for kind, body in chunks:
        if kind != b"IDAT":
            continue
        pending += inflate.decompress(body)
        at = 0
        while len(pending) - at >= width + 1:
            assert y < height, f"{p}: more than {height} rows"
            v = rows_value(y)
            row = memoryview(pending)[at:at + width + 1]
            assert row[0] <= 4 and row[1:] == filtered(row[0], up, v), \
                f"{p}: row {y} is not all {v}"
            row.release()
            at += width + 1
            y, up = y + 1, v
        del pending[:at]
    assert inflate.eof and not pending and y == height, f"{p}: {y} rows of {height}"


def rose():
    return os.path.join(SAMPLES, "rose.psd")


def pattern_rgb(Image, w=67, h=23, colours=None):
    """An RGB image with runs, steps and noise, so rows code every packet kind."""
    img = Image.new("RGB", (w, h))
    px = img.load()
    for y in range(h):
        for x in range(w):
            if colours:
                px[x, y] = colours[(x // 5 + y * 7 + (x * y) % 3) % len(colours)]
            elif x < 20:
                px[x, y] = (200, 30, 90)
            else:
                px[x, y] = ((x * 37 + y * 11) % 256, (x * y) % 256, (255 - x * 3) % 256)
    return img


# ---- cases --------------------------------------------------------------------


def case_help():
    out, _ = ok("--help")
    assert b"topng" in out and b"frompng" in out and b"info" in out
    for cmd in ("info", "topng", "frompng"):
        out, _ = ok(cmd, "--help")
        assert out.startswith(b"Usage: psdtool " + cmd.encode()), out
    out, _ = ok("--version")
    assert out.startswith(b"psdtool "), out
    # The man page knows every option and command the help texts name.
    import re
    page = open(os.path.join(SAMPLES, "..", "docs", "psdtool.1")).read().replace("\\-", "-")
    helps = ok("--help")[0].decode() + "".join(
        ok(c, "--help")[0].decode() for c in ("info", "topng", "frompng"))
    for word in set(re.findall(r"(?<![\w-])(--?[a-z][a-z-]*)", helps)) | {"info", "topng",
                                                                        "frompng"}:
        assert word in page, f"the man page lacks {word}"
    for args, message in [((), "no COMMAND given"), (("convert",), "unknown command 'convert'"),
                          (("info", "--bogus"), "unknown option '--bogus'"),
                          (("info",), "no FILE"), (("topng", rose()), "needs IN.psd and OUT.png"),
                          (("frompng", "a.png", "b.psd", "--bits", "7"),
                           "--bits must be 1, 8 or 24"),
                          (("frompng", "a.png", "b.psd", "--bits"), "--bits needs"),
                          (("topng", "--json", rose(), "x.png"), "unknown option '--json'")]:
        expect_failure(args, 2, message)


def case_info():
    out, _ = ok("info", rose())
    text = out.decode()
    for line in ("width           70", "height          46", "bits per pixel  24",
                 "unpacked size   9752 bytes", "compression     Run Length", "colour mode     RGB",
                 "depth           8 bits per channel", "channels        3"):
        assert line in text, f"{line!r} not in\n{text}"
    import json
    out, _ = ok("info", "--json", rose(), "-", stdin=open(rose(), "rb").read())
    records = json.loads(out)
    assert len(records) == 2 and records[0]["file"] == rose() and records[1]["file"] == "-"
    for r in records:
        assert (r["width"], r["height"], r["bitsPerPixel"], r["imageSize"], r["compression"],
                r["colorMode"], r["depth"], r["channels"]) == (70, 46, 24, 9752, "Run Length",
                                                               "RGB", 8, 3), r
    # One bad file among good ones: every file reported, status 3.
    rc, out, err = run("info", "--json", rose(), path("missing.psd"))
    records = json.loads(out)
    assert rc == 3 and records[0]["width"] == 70 and "cannot open" in records[1]["error"], (rc, out)
    # File names that are not UTF-8 still give JSON that parses; UTF-8 ones stay as they are.
    latin = os.path.join(WORK.encode(), b"lat\xe9.psd")
    accented = path("caf\u00e9.psd")
    for name in (latin, accented):
        shutil.copy(rose(), name)
    p = subprocess.run([PSDTOOL, "info", "--json", latin, accented], capture_output=True)
    records = json.loads(p.stdout)
    assert p.returncode == 0, p.stderr
    assert records[0]["file"].endswith("lat\ufffd.psd") and records[1]["file"] == accented, records
    for name in (latin, accented):
        os.remove(name)


def case_errors():
    missing = path("missing.psd")
    expect_failure(["topng", missing, path("x.png")], 3,
                   f"{missing}: cannot open (No such file or directory)")
    expect_failure(["info", missing], 3, f"{missing}: cannot open (No such file or directory)")
    expect_failure(["frompng", path("missing.png"), path("x.psd")], 3, "cannot open (No such file")
    text = path("notes.txt")
    with open(text, "w") as f:
        f.write("These are notes, not an image; long enough for a PSD header.\n")
    expect_failure(["topng", text, path("x.png")], 3,
                   f"{text}: not a PSD file (bad signature or version)")
    expect_failure(["info", text], 3, f"{text}: not a PSD file (bad signature or version)")
    expect_failure(["frompng", text, path("x.psd")], 3, f"{text}: not a PNG file")
    expect_failure(["frompng", WORK, path("x.psd")], 3, f"{WORK}: cannot open (Is a directory)")
    short = path("short.psd")
    with open(short, "wb") as f:
        f.write(open(rose(), "rb").read()[:20])
    expect_failure(["info", short], 3, f"{short}: not a PSD file (too short)")
    cut = path("cut.psd")
    with open(cut, "wb") as f:
        f.write(open(rose(), "rb").read()[:15000])
    expect_failure(["topng", cut, path("cut.png")], 3, f"{cut}: truncated inside the image data")
    assert not os.path.exists(path("cut.png"))
    # Wider than a PSD file can be: refused before anything is allocated.
    wide = path("wide.psd")
    with open(wide, "wb") as f:
        f.write(b"8BPS" + struct.pack(">H6xHIIHHIIIH", 1, 1, 1, 40000, 8, 1, 0, 0, 0, 0))
    expect_failure(["topng", wide, path("wide.png")], 3, f"{wide}: image too large")
    # A few bytes claiming 30000 x 30000 RGBA: refused as truncated without
    # the host allocating a 3.6 GB bitmap (the peak memory of the run shows it).
    claim = path("claim.psd")
    for coding in (0, 1):
        with open(claim, "wb") as f:
            f.write(b"8BPS" + struct.pack(">H6xHIIHHIIIH", 1, 4, 30000, 30000, 8, 3, 0, 0, 0,
                                          coding) + bytes(4000))
        expect_failure(["topng", claim, path("claim.png")], 3,
                       f"{claim}: truncated inside the image data")
        peak_kib = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        assert peak_kib < 200 * 1024, f"peak {peak_kib} KiB"
    os.remove(claim)
    # Unwritable outputs: a folder that does not exist, a name that is a folder.
    nowhere = path("no/such/dir/out.png")
    expect_failure(["topng", rose(), nowhere], 4, f"{nowhere}: cannot create (No such file")
    expect_failure(["frompng", text, nowhere], 3, "not a PNG file")
    folder = path("folder")
    os.mkdir(folder)
    expect_failure(["topng", rose(), folder], 4, f"{folder}: cannot create (Is a directory)")
    expect_failure(["topng", rose(), folder + "/"], 4, f"{folder}/: cannot create (Is a directory)")
    expect_failure(["topng", rose(), ""], 4, ": cannot create (No such file or directory)")
    assert os.listdir(folder) == [] and sorted(os.listdir(WORK)) == sorted(
        ["notes.txt", "short.psd", "cut.psd", "wide.psd", "folder"]), os.listdir(WORK)
    expect_failure(["--module", path("nothing.so"), "info", rose()], 5,
                   "cannot load the PSD module")
    env = dict(os.environ, PSDFILTER_MODULE=path("nothing.so"))
    rc, _, err = run("info", rose(), env=env)
    assert rc == 5 and "nothing.so" in err, (rc, err)


def psd_with(compression=None, mode=None, cut=None):
    """rose.psd with another compression word or colour mode, or cut after
    cut bytes."""
    data = bytearray(open(rose(), "rb").read())
    if mode is not None:
        data[24:26] = struct.pack(">H", mode)
    if compression is not None:
        at = 26
        for _ in range(3):
            at += 4 + struct.unpack(">I", data[at:at + 4])[0]
        data[at:at + 2] = struct.pack(">H", compression)
    return bytes(data[:cut] if cut is not None else data)


def case_messages():
    """Files the module cannot load are named for what they are, on info
    and on topng alike; a file whose output would replace it is refused."""
    import json
    sections = 26 + 4 + 4  # cut inside the image resources' length
    cases = [  # (name, contents, message for info or None when info succeeds, message for topng)
        ("empty", b"", "not a PSD file (too short)", "not a PSD file (too short)"),
        ("seventeen", psd_with(cut=17), "not a PSD file (too short)",
         "not a PSD file (too short)"),
        ("header", psd_with(cut=26), None, "truncated before the image data"),
        ("sections", psd_with(cut=sections), None, "truncated before the image data"),
        ("image", psd_with(cut=15000), None, "truncated inside the image data"),
        ("zip", psd_with(compression=2), None, "ZIP-compressed image data is not supported"),
        ("zippred", psd_with(compression=3), None, "ZIP-compressed image data is not supported"),
        ("cmyk", psd_with(mode=4), "unsupported colour mode CMYK", "unsupported colour mode CMYK"),
        ("multi", psd_with(mode=7), "unsupported colour mode Multichannel",
         "unsupported colour mode Multichannel"),
        ("lab", psd_with(mode=9), "unsupported colour mode Lab", "unsupported colour mode Lab"),
    ]
    for name, contents, info_message, topng_message in cases:
        f = path(name + ".psd")
        with open(f, "wb") as out:
            out.write(contents)
        if info_message is None:
            rc, _, err = run("info", f)
            assert rc in (0, 3) and "short read" not in err, (name, rc, err)
        else:
            expect_failure(["info", f], 3, f"{f}: {info_message}")
        expect_failure(["topng", f, path(name + ".png")], 3, f"{f}: {topng_message}")
        assert not os.path.exists(path(name + ".png")), name
    # info shows what the compression word means beside what the module reports.
    for word, meaning in [(0, "raw"), (1, "run-length"), (2, "ZIP"), (3, "ZIP with prediction")]:
        f = path(f"word{word}.psd")
        with open(f, "wb") as out:
            out.write(psd_with(compression=word))
        text = ok("info", f)[0].decode()
        assert f"(the file says {meaning})" in text, (word, text)
        record = json.loads(ok("info", "--json", f)[0])[0]
        assert (record["compressionWord"], record["fileCompression"]) == (word, meaning), record

    # The same file as input and output, by name, by another name and through
    # standard input and output: refused with 4 before any work, file untouched.
    Image = need_pillow()
    a_psd, a_png = path("a.psd"), path("a.png")
    shutil.copy(rose(), a_psd)
    pattern_rgb(Image).save(a_png)
    os.link(a_psd, path("hard.psd"))
    before = {p: open(p, "rb").read() for p in (a_psd, a_png)}
    for args in (["topng", a_psd, a_psd], ["topng", a_psd, path("hard.psd")],
                 ["frompng", a_png, a_png], ["topng", a_psd, path("./a.psd")]):
        expect_failure(args, 4, "input and output are the same file")
    with open(a_psd, "rb") as i, open(a_psd, "ab") as o:
        p = subprocess.run([PSDTOOL, "topng", "-", "-"], stdin=i, stdout=o, stderr=subprocess.PIPE)
    assert p.returncode == 4 and b"same file" in p.stderr, p
    for f, contents in before.items():
        assert open(f, "rb").read() == contents, f"{f} changed"
    # Standard input and output on a terminal or /dev/null are not "the same file".
    with open(os.devnull, "rb") as i, open(os.devnull, "wb") as o:
        p = subprocess.run([PSDTOOL, "topng", "-", "-"], stdin=i, stdout=o, stderr=subprocess.PIPE)
    assert p.returncode == 3 and b"too short" in p.stderr, p

    # --help and --version report a standard output that cannot be written.
    if os.path.exists("/dev/full"):
        for args in (["--help"], ["--version"], ["topng", "--help"]):
            with open("/dev/full", "wb") as full:
                p = subprocess.run([PSDTOOL, *args], stdout=full, stderr=subprocess.PIPE)
            assert p.returncode == 4 and b"write error" in p.stderr, (args, p)


def case_topng_imagemagick():
    """topng of a PSD written by ImageMagick gives ImageMagick's own pixels."""
    Image = need_pillow()
    convert = convert_binary()
    out = path("rose.png")
    ok("topng", rose(), out)
    assert png_header(out) == (70, 46, 8, 2)  # 8-bit RGB
    ours = Image.open(out).convert("RGB").tobytes()
    theirs = subprocess.run([convert, rose() + "[0]", "-depth", "8", "rgb:-"],
                            capture_output=True, check=True).stdout
    assert ours == theirs, "rose.psd: pixels differ from ImageMagick's"
    # The other layouts, written by ImageMagick from the rose:
    # (name, convert options, PNG bit depth, PNG colour type)
    layouts = [("grey8", ["-colorspace", "Gray"], 8, 0),
               ("grey16", ["-colorspace", "Gray", "-depth", "16"], 16, 0),
               ("rgb16", ["-depth", "16"], 16, 2),
               ("indexed", ["-type", "Palette"], 8, 3),
               ("rgba", ["-alpha", "set", "-channel", "A", "-fx", "(i+j)/(w+h)", "+channel"], 8, 6)]
    for name, options, depth, colour in layouts:
        psd = path(name + ".psd")
        subprocess.run([convert, out, *options, psd], check=True, capture_output=True)
        png = path(name + ".png")
        ok("topng", psd, png)
        assert png_header(png) == (70, 46, depth, colour), (name, png_header(png))
        if name == "indexed":  # ImageMagick 6 cannot read it back; Pillow can
            assert pillow_pixels(png) == pillow_pixels(psd), f"{name}: pixels differ"
            # The header goes out before the rows, so the PNG palette is the
            # file's, all 256 entries.
            plte = dict(png_chunks(png))[b"PLTE"]
            assert plte == psd_palette(psd), f"{name}: the PNG palette is not the file's"
        elif name == "rgba":
            # ImageMagick 6 reads the merged image of its own 4-channel file
            # with colours that are neither its layer's nor Pillow's; the
            # layer ([1]) and Pillow's merged image agree with each other.
            Image = need_pillow()
            ours = Image.open(png).tobytes()
            assert ours == Image.open(psd).convert("RGBA").tobytes(), f"{name}: differs from Pillow"
            assert ours == magick_pixels(psd + "[1]"), f"{name}: differs from ImageMagick's layer"
        else:
            assert magick_pixels(png, 16) == magick_pixels(psd + "[0]", 16), \
                f"{name}: pixels differ"


def case_roundtrip():
    """PNG -> PSD -> PNG keeps the pixels and the kind for every source kind."""
    Image = need_pillow()
    rgb = pattern_rgb(Image)
    grey = rgb.convert("L")
    sources = {
        "bit1": (grey.point(lambda v: 255 if v >= 128 else 0).convert("1", dither=Image.NONE), 1),
        "grey": (grey, 8),
        "palette": (rgb.convert("P", palette=Image.ADAPTIVE, colors=200), 8),
        "rgb": (rgb, 24),
    }
    for name, (img, bits) in sources.items():
        src, psd, back = path(name + ".png"), path(name + ".psd"), path(name + ".back.png")
        img.save(src)
        ok("frompng", src, psd)
        info, _ = ok("info", "--json", psd)
        import json
        record = json.loads(info)[0]
        assert record["bitsPerPixel"] == bits, (name, record)
        ok("topng", psd, back)
        a, b = Image.open(src), Image.open(back)
        assert a.mode == b.mode, f"{name}: mode {a.mode} came back as {b.mode}"
        assert a.convert("RGB").tobytes() == b.convert("RGB").tobytes(), f"{name}: pixels differ"
        mode = record["colorMode"]
        assert mode == {"bit1": "Bitmap", "grey": "Grayscale", "palette": "Indexed",
                        "rgb": "RGB"}[name], (name, mode)
        try:
            theirs = peer_psd_pixels(psd, mode)
        except Skip:
            continue
        assert theirs == a.convert("RGB").tobytes(), \
            f"{name}: a peer reads other pixels from our PSD"


def flat_grey_png(p, width, height, colour_type=0):
    """A PNG whose row y is all rows_value(y), written chunk by chunk: grey
    (colour type 0) or RGB (2) with all three samples equal."""
    samples = 3 if colour_type == 2 else 1
    with open(p, "wb") as f:
        def chunk(kind, body):
            f.write(struct.pack(">I", len(body)) + kind + body +
                    struct.pack(">I", zlib.crc32(kind + body)))
        f.write(b"\x89PNG\r\n\x1a\n")
        chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, colour_type, 0, 0, 0))
        deflate = zlib.compressobj(1)
        rows = {}
        for y in range(height):
            v = rows_value(y)
            if v not in rows:
                rows[v] = b"\0" + bytes([v]) * (width * samples)
            data = deflate.compress(rows[v])
            if data:
                chunk(b"IDAT", data)
        chunk(b"IDAT", deflate.flush())
        chunk(b"IEND", b"")


def case_interlaced():
    """An interlaced PNG (ImageMagick writes them; Pillow does not) gives
    the same PSD file as the same image not interlaced, for every kind."""
    Image = need_pillow()
    convert = convert_binary()
    rgb = pattern_rgb(Image, 61, 37)
    grey = rgb.convert("L")
    sources = {
        "bit1": grey.point(lambda v: 255 if v >= 128 else 0).convert("1", dither=Image.NONE),
        "grey": grey,
        "palette": rgb.convert("P", palette=Image.ADAPTIVE, colors=60),
        "rgb": rgb,
        "few": pattern_rgb(Image, 61, 37, colours=[(250, 0, 0), (0, 120, 255), (9, 9, 9)]),
    }
    for name, img in sources.items():
        plain, laced = path(name + ".png"), path(name + ".i.png")
        img.save(path("source.png"))
        # Both written by ImageMagick, so that they share the palette's order.
        for target, interlace in ((plain, "None"), (laced, "PNG")):
            subprocess.run([convert, path("source.png"), "-interlace", interlace, target],
                           check=True)
        with open(laced, "rb") as f:
            assert f.read(29)[28] == 1, f"{name}: ImageMagick did not interlace"
        for bits in ("1", "8", "24"):
            rc, _, err = run("frompng", plain, path("a.psd"), "--bits", bits)
            rc2, _, err2 = run("frompng", laced, path("b.psd"), "--bits", bits)
            assert (rc, err) == (rc2, err2.replace("b.psd", "a.psd")), (name, bits, err, err2)
            if rc == 0:
                assert open(path("a.psd"), "rb").read() == open(path("b.psd"), "rb").read(), \
                    f"{name} --bits {bits}: interlaced gives another file"
    # A PNG cut inside its image data: refused, nothing left.
    data = open(path("rgb.i.png"), "rb").read()
    with open(path("cut.png"), "wb") as f:
        f.write(data[:len(data) // 2])
    expect_failure(["frompng", path("cut.png"), path("cut.psd")], 3, "not a readable PNG file")
    assert not os.path.exists(path("cut.psd"))
    assert not [n for n in os.listdir(WORK) if n.startswith(".")], os.listdir(WORK)


def case_bits():
    """--bits converts as documented: thresholds, grey detection, exact palettes."""
    import json
    Image = need_pillow()
    # 1 bit: grey level 128 and above is white.
    steps = Image.new("RGB", (4, 1))
    for x, c in enumerate([(0, 0, 0), (255, 255, 255), (127, 127, 127), (128, 128, 128)]):
        steps.putpixel((x, 0), c)
    steps.save(path("steps.png"))
    ok("frompng", path("steps.png"), path("steps.psd"), "--bits", "1")
    ok("topng", path("steps.psd"), path("steps.back.png"))
    back = Image.open(path("steps.back.png"))
    assert back.mode == "1" and list(back.convert("L").getdata()) == [0, 255, 0, 255], \
        list(back.getdata())
    # 8 bits: an RGB image whose pixels are all grey becomes Grayscale.
    grey = pattern_rgb(Image).convert("L").convert("RGB")
    grey.save(path("greyrgb.png"))
    ok("frompng", path("greyrgb.png"), path("greyrgb.psd"), "--bits", "8")
    record = json.loads(ok("info", "--json", path("greyrgb.psd"))[0])[0]
    assert record["colorMode"] == "Grayscale", record
    ok("topng", path("greyrgb.psd"), path("greyrgb.back.png"))
    assert Image.open(path("greyrgb.back.png")).convert("RGB").tobytes() == grey.tobytes()
    # 8 bits: few colours become an exact palette.
    few = pattern_rgb(Image, colours=[(250, 0, 0), (0, 120, 255), (9, 9, 9), (0, 255, 0)])
    few.save(path("few.png"))
    ok("frompng", path("few.png"), path("few.psd"), "--bits", "8")
    record = json.loads(ok("info", "--json", path("few.psd"))[0])[0]
    assert record["colorMode"] == "Indexed", record
    ok("topng", path("few.psd"), path("few.back.png"))
    assert Image.open(path("few.back.png")).convert("RGB").tobytes() == few.tobytes()
    # 8 bits: more than 256 colours are refused, and nothing is left behind.
    pattern_rgb(Image).save(path("many.png"))
    expect_failure(["frompng", path("many.png"), path("many.psd"), "--bits", "8"], 4,
                   "more than 256 colours")
    assert not os.path.exists(path("many.psd"))
    assert not [n for n in os.listdir(WORK) if n.startswith(".")], os.listdir(WORK)
    # Wider than a PSD file can be.
    Image.new("L", (30001, 1)).save(path("wide.png"))
    expect_failure(["frompng", path("wide.png"), path("wide.psd")], 3, "larger than 30000")
    # 24 bits from a palette image.
    few.convert("P", palette=Image.ADAPTIVE, colors=4).save(path("few.p.png"))
    ok("frompng", path("few.p.png"), path("few24.psd"), "--bits", "24")
    ok("topng", path("few24.psd"), path("few24.png"))
    assert png_header(path("few24.png"))[3] == 2
    assert Image.open(path("few24.png")).tobytes() == few.tobytes()


def case_alpha():
    """What a PSD file of the module cannot hold is dropped with a warning:
    alpha, 16-bit precision; --quiet silences the warnings."""
    Image = need_pillow()
    rgba = pattern_rgb(Image).convert("RGBA")
    rgba.putalpha(128)
    rgba.save(path("alpha.png"))
    _, err = ok("frompng", path("alpha.png"), path("alpha.psd"))
    assert "warning: alpha channel dropped" in err, err
    _, err = ok("--quiet", "frompng", path("alpha.png"), path("alpha.psd"))
    assert err == "", err
    ok("topng", path("alpha.psd"), path("alpha.back.png"))
    assert Image.open(path("alpha.back.png")).tobytes() == rgba.convert("RGB").tobytes()
    deep = Image.new("I;16", (5, 1))
    deep.putdata([0, 0x1234, 0x80FF, 0xFF00, 0xFFFF])
    deep.save(path("deep.png"))
    assert png_header(path("deep.png"))[2:] == (16, 0)
    _, err = ok("frompng", path("deep.png"), path("deep.psd"))
    assert "warning: 16-bit samples reduced to 8 bits" in err, err
    ok("topng", path("deep.psd"), path("deep.back.png"))
    back = Image.open(path("deep.back.png"))
    assert back.mode == "L" and list(back.getdata()) == [0, 0x12, 0x80, 0xFF, 0xFF], \
        list(back.getdata())


def case_output():
    """Outputs appear whole or not at all: a failed run keeps an existing file
    as it was, and a new file gets the mode the umask gives."""
    Image = need_pillow()
    target = path("kept.psd")
    with open(target, "wb") as f:
        f.write(b"the old contents")
    os.chmod(target, 0o640)
    pattern_rgb(Image).save(path("many.png"))
    expect_failure(["frompng", path("many.png"), target, "--bits", "8"], 4, "more than 256")
    assert open(target, "rb").read() == b"the old contents"
    ok("frompng", path("many.png"), target)
    assert open(target, "rb").read(4) == b"8BPS"
    assert os.stat(target).st_mode & 0o777 == 0o640, oct(os.stat(target).st_mode)
    old = os.umask(0o027)
    try:
        ok("topng", rose(), path("new.png"))
    finally:
        os.umask(old)
    assert os.stat(path("new.png")).st_mode & 0o777 == 0o640, oct(os.stat(path("new.png")).st_mode)
    # A replaced file keeps its permission bits but never set-user-ID and the like.
    os.chmod(path("new.png"), 0o4755)
    ok("topng", rose(), path("new.png"))
    assert os.stat(path("new.png")).st_mode & 0o7777 == 0o755, oct(os.stat(path("new.png")).st_mode)
    # The longest file name a directory takes can be written.
    longest = path("a" * 251 + ".png")
    ok("topng", rose(), longest)
    os.remove(longest)
    assert sorted(os.listdir(WORK)) == ["kept.psd", "many.png", "new.png"], os.listdir(WORK)
    # A pipe named as the output is written into, not replaced by a file.
    import threading
    fifo = path("fifo")
    os.mkfifo(fifo)
    got = []
    reader = threading.Thread(target=lambda: got.append(open(fifo, "rb").read()))
    reader.start()
    env = dict(os.environ, TMPDIR=WORK)
    rc, _, err = run("topng", rose(), fifo, env=env)
    reader.join(timeout=60)
    assert rc == 0, err
    assert stat.S_ISFIFO(os.stat(fifo).st_mode)
    assert got and got[0] == open(path("new.png"), "rb").read()
    os.remove(fifo)
    assert sorted(os.listdir(WORK)) == ["kept.psd", "many.png", "new.png"], os.listdir(WORK)
    # A reader that goes away early: the failure is reported and the
    # temporary copy in TMPDIR removed.
    big = Image.new("RGB", (1500, 1500))
    big.frombytes(bytes(range(256)) * (1500 * 1500 * 3 // 256) + bytes(1500 * 1500 * 3 % 256))
    big.save(path("big.png"))
    p = subprocess.Popen([PSDTOOL, "frompng", path("big.png"), "-"], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, env=env)
    p.stdout.read(10)
    p.stdout.close()
    err = p.stderr.read().decode()
    assert p.wait(timeout=60) == 4, err
    assert "stdout" in err, err
    os.remove(path("big.png"))
    assert sorted(os.listdir(WORK)) == ["kept.psd", "many.png", "new.png"], os.listdir(WORK)


def wait_for_file_in(pid, folder, timeout=60, besides=()):
    """Waits until process pid has a file in folder open, other than those
    named in besides; its /proc entry's link names it (an unnamed file as
    "folder/#inode (deleted)")."""
    deadline = time.time() + timeout
    fds = f"/proc/{pid}/fd"
    while time.time() < deadline:
        try:
            for fd in os.listdir(fds):
                try:
                    target = os.readlink(os.path.join(fds, fd))
                    if target.startswith(folder + "/") and target not in besides:
                        return
                except OSError:
                    pass
        except OSError:
            pass
        time.sleep(0.01)
    raise AssertionError(f"process {pid} opened no file in {folder}")


def killed_runs(folder, prefix=(), env=None):
    """Kills psdtool with signals it cannot handle while it writes into
    folder, through standard input and into a named output; returns the
    files left in folder besides the input."""
    import signal
    env = dict(env or os.environ, TMPDIR=folder)
    big = os.path.join(folder, "big.psd")
    flat_grey_psd(big, 10000, 30000)
    # The copy of standard input, under way.
    p = subprocess.Popen([*prefix, PSDTOOL, "topng", "-", os.path.join(folder, "a.png")],
                         stdin=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    p.stdin.write(open(rose(), "rb").read()[:100])
    p.stdin.flush()
    wait_for_file_in(p.pid, folder)
    p.send_signal(signal.SIGKILL)
    assert p.wait(timeout=30) == -signal.SIGKILL
    p.stdin.close()
    # The output, half written.
    p = subprocess.Popen([*prefix, PSDTOOL, "topng", big, os.path.join(folder, "b.png")],
                         stderr=subprocess.DEVNULL, env=env)
    wait_for_file_in(p.pid, folder, besides=(big,))
    p.send_signal(signal.SIGKILL)
    assert p.wait(timeout=30) == -signal.SIGKILL
    return sorted(n for n in os.listdir(folder) if n != "big.psd")


def unnamed_files_work(folder):
    """Whether the file system of folder takes O_TMPFILE (overlayfs before
    Linux 6.6 does not; psdtool then names its temporary files)."""
    try:
        os.close(os.open(folder, os.O_TMPFILE | os.O_RDWR, 0o600))
        return os.path.exists("/proc/self/fd")
    except (OSError, AttributeError):
        return False


def case_signal():
    """No run leaves a temporary file behind: SIGTERM removes named ones;
    after SIGKILL, unnamed ones never had a name and named ones are removed
    by the next run for the same target or standard input."""
    import signal
    # Unnamed temporary files: nothing at all is left, even after SIGKILL.
    unnamed = unnamed_files_work(WORK)
    if unnamed:
        assert killed_runs(WORK) == [], os.listdir(WORK)
    else:
        print("signal: no O_TMPFILE here, so only named temporary files are tested",
              file=sys.stderr)
    # Named ones (as where the file system has no O_TMPFILE).
    named = dict(os.environ, PSDTOOL_NAMED_TEMPORARIES="1", TMPDIR=WORK)
    p = subprocess.Popen([PSDTOOL, "topng", "-", path("out.png")], stdin=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, env=named)
    p.stdin.write(open(rose(), "rb").read()[:100])
    p.stdin.flush()
    wait_for_file_in(p.pid, WORK)
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=30) == -signal.SIGTERM
    p.stdin.close()
    assert [n for n in os.listdir(WORK) if n != "big.psd"] == [], os.listdir(WORK)
    left = killed_runs(WORK, env=named)
    for n in left:
        os.remove(path(n))
    assert len(left) == 2 and all(".psdtool-" in n for n in left), left
    assert any(n.startswith(".psdtool-stdin.psdtool-") for n in left), left
    assert any(n.startswith(".b.png.psdtool-") for n in left), left
    # A later run through standard input, and one for b.png, clear them,
    # with named temporary files or unnamed ones.
    for env in (named, dict(os.environ, TMPDIR=WORK)):
        left = killed_runs(WORK, env=named)
        assert len(left) == 2, left
        rc, _, err = run("topng", "-", path("a.png"), stdin=open(rose(), "rb").read(), env=env)
        assert rc == 0, err
        rc, _, err = run("topng", rose(), path("b.png"), env=env)
        assert rc == 0, err
        assert sorted(os.listdir(WORK)) == ["a.png", "b.png", "big.psd"], os.listdir(WORK)
        os.remove(path("a.png"))
        os.remove(path("b.png"))
    # The same as an unprivileged user, for whom linkat needs /proc.
    if os.getuid() != 0:
        return
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        raise Skip("setpriv is missing (Debian package util-linux)")
    prefix = [setpriv, "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
    shared = path("shared")
    os.mkdir(shared)
    os.chmod(WORK, 0o755)
    os.chmod(shared, 0o777)
    if unnamed:
        assert killed_runs(shared, prefix) == [], os.listdir(shared)
    p = subprocess.run([*prefix, PSDTOOL, "topng", rose(), os.path.join(shared, "c.png")],
                       capture_output=True, env=dict(os.environ, TMPDIR=shared))
    assert p.returncode == 0, p.stderr
    assert os.stat(os.path.join(shared, "c.png")).st_uid != 0
    assert sorted(n for n in os.listdir(shared) if n != "big.psd") == ["c.png"], \
        os.listdir(shared)
    # Named temporaries of an unprivileged run are cleared by it too.
    named = dict(named, TMPDIR=shared)
    left = killed_runs(shared, prefix, env=named)
    assert len([n for n in left if ".psdtool-" in n]) == 2, left
    for args in (["topng", rose(), os.path.join(shared, "b.png")],
                 ["topng", "-", os.path.join(shared, "a.png")]):
        p = subprocess.run([*prefix, PSDTOOL, *args], capture_output=True, env=named,
                           stdin=open(rose(), "rb"))
        assert p.returncode == 0, p.stderr
    assert sorted(os.listdir(shared)) == ["a.png", "b.png", "big.psd", "c.png"], os.listdir(shared)


def case_durable():
    """The new file is on disk before it takes the target's name, and the
    rename is on disk before the run reports success: fsync of the file
    before the rename, of its folder after it. Not for a pipe."""
    strace = shutil.which("strace")
    if strace is None:
        raise Skip("strace is missing (Debian package strace)")
    if subprocess.run([strace, "-o", os.devnull, "true"], capture_output=True).returncode != 0:
        raise Unavailable("strace cannot trace here (ptrace not permitted)")
    log = path("trace")
    target = path("out.png")
    # LeakSanitizer (sanitizer builds) cannot run under ptrace.
    untraced_leaks = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    with open(target, "wb") as f:
        f.write(b"old")
    for command in (["topng", rose(), target], ["frompng", "-", path("out.psd")]):
        p = subprocess.run([strace, "-f", "-o", log, "-e", "trace=fsync,rename,openat,linkat",
                            PSDTOOL, *command], capture_output=True,
                           stdin=open(target, "rb"), env=untraced_leaks)
        assert p.returncode == 0, p.stderr
        calls = [line.split(None, 1)[1] for line in open(log) if "fsync" in line or
                 "rename(" in line or ("openat" in line and "O_DIRECTORY" in line)]
        os.remove(log)
        fsyncs = [i for i, c in enumerate(calls) if c.startswith("fsync")]
        renames = [i for i, c in enumerate(calls) if c.startswith("rename")]
        assert len(renames) == 1 and len(fsyncs) == 2, calls
        assert fsyncs[0] < renames[0] < fsyncs[1], calls
        assert f'"{WORK}"' in calls[fsyncs[1] - 1], calls  # the folder, opened
    # Into a pipe: nothing to sync.
    p = subprocess.run([strace, "-f", "-o", log, "-e", "trace=fsync", PSDTOOL, "topng", rose(),
                        "-"], capture_output=True, env=untraced_leaks)
    assert p.returncode == 0 and p.stdout[:4] == b"\x89PNG", p.stderr
    assert "fsync" not in open(log).read()


def case_batch():
    """-o DIR converts many files, -j at once: one bad input among good ones
    fails alone, its output absent, the others complete; a summary names it
    and the status is the first failure's."""
    import signal
    Image = need_pillow()
    inputs = path("in")
    os.mkdir(inputs)
    good = []
    for i, mode in enumerate(["L", "RGB", "P", "1", "RGB", "L"]):
        img = pattern_rgb(Image, 40 + i, 30 + i)
        img = img.convert(mode) if mode != "P" else img.convert("P", palette=Image.ADAPTIVE)
        name = os.path.join(inputs, f"img{i}.png")
        img.save(name)
        good.append(name)
    bad = os.path.join(inputs, "bad.png")
    with open(bad, "wb") as f:
        f.write(b"not a png at all")
    missing = os.path.join(inputs, "missing.png")
    psds, pngs = path("psds"), path("pngs")
    os.mkdir(psds)
    os.mkdir(pngs)
    files = good[:2] + [bad] + good[2:4] + [missing] + good[4:]
    for jobs in ("1", "3", None):
        for f in os.listdir(psds):
            os.remove(os.path.join(psds, f))
        rc, _, err = run("frompng", "-o", psds, *(["-j", jobs] if jobs else []), *files)
        assert rc == 3, (jobs, rc, err)
        assert f"{bad}: not a PNG file" in err and f"{missing}: cannot open" in err, err
        assert err.strip().endswith(f"2 of 8 files failed: {bad}, {missing}"), err
        assert sorted(os.listdir(psds)) == [f"img{i}.psd" for i in range(6)], os.listdir(psds)
        made = {f: open(os.path.join(psds, f), "rb").read() for f in os.listdir(psds)}
        if jobs == "1":
            one_at_a_time = made
        assert made == one_at_a_time, f"-j {jobs} gives other files than -j 1"
    # Each the same file as a single conversion gives.
    for i, name in enumerate(good):
        ok("frompng", name, path("single.psd"))
        assert open(path("single.psd"), "rb").read() == one_at_a_time[f"img{i}.psd"], name
    # And back, all good: status 0, no summary.
    rc, _, err = run("topng", "-o", pngs, "-j", "4", *sorted(
        os.path.join(psds, f) for f in os.listdir(psds)))
    assert rc == 0 and err == "", (rc, err)
    for i, name in enumerate(good):
        back = Image.open(os.path.join(pngs, f"img{i}.png"))
        assert back.convert("RGB").tobytes() == Image.open(name).convert("RGB").tobytes(), name
    # The status is the first failure's in the order given: an output that
    # cannot be created (4), a bad input (3).
    os.remove(os.path.join(psds, "img1.psd"))
    os.mkdir(os.path.join(psds, "img1.psd"))  # a folder where the output goes
    for files, code in (([good[1], bad], 4), ([bad, good[1]], 3)):
        rc, _, err = run("frompng", "-o", psds, "-j", "2", *files)
        assert rc == code and "img1.psd: cannot create (Is a directory)" in err, (rc, err)
    os.rmdir(os.path.join(psds, "img1.psd"))
    # Refused before any work.
    for args, code, message in [
            (["frompng", "-o", path("nowhere"), good[0]], 4, "cannot write into (No such file"),
            (["frompng", "-o", good[0], good[1]], 4, "cannot write into (Not a directory)"),
            (["frompng", "-o", psds, good[0], "-"], 2, "- is not a file name with -o"),
            (["frompng", "-o", psds, good[0], os.path.join(path("."), "in", "img0.png")], 2,
             "would both become"),
            (["frompng", "-o", psds], 2, "no input given"),
            (["topng", "-o", pngs, "-j", "0", rose()], 2, "-j needs a number"),
            (["topng", "-j", "x", rose(), "a.png"], 2, "-j needs a number"),
            (["info", "-o", pngs, rose()], 2, "unknown option '-o'")]:
        expect_failure(args, code, message)
    # One line of progress for the batch on a terminal, ending at all files.
    status, text = run_on_terminal("frompng", "-o", psds, "-j", "2", *good, bad, timeout=60)
    assert status == 3
    assert "frompng: 7 of 7 files, 1 failed" in text and "saving" not in text, repr(text)
    assert text.count("\n") == 2, repr(text)  # the failure and the summary, nothing else
    # A batch killed by SIGTERM leaves none of its named temporary files.
    big = path("big")
    os.mkdir(big)
    for i in range(3):
        flat_grey_psd(os.path.join(big, f"b{i}.psd"), 10000, 20000)
    env = dict(os.environ, PSDTOOL_NAMED_TEMPORARIES="1", TMPDIR=WORK)
    p = subprocess.Popen([PSDTOOL, "topng", "-o", pngs, "-j", "3",
                          *[os.path.join(big, f) for f in sorted(os.listdir(big))]],
                         stderr=subprocess.DEVNULL, env=env)
    deadline = time.time() + 30
    while len([n for n in os.listdir(pngs) if n.startswith(".")]) < 3 and time.time() < deadline:
        time.sleep(0.01)
    assert len([n for n in os.listdir(pngs) if n.startswith(".")]) == 3, os.listdir(pngs)
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=30) == -signal.SIGTERM
    assert not [n for n in os.listdir(pngs) if n.startswith(".")], os.listdir(pngs)


def case_stdio():
    """- reads standard input and writes standard output."""
    Image = need_pillow()
    png, _ = ok("topng", "-", "-", stdin=open(rose(), "rb").read())
    ok("topng", rose(), path("rose.png"))
    assert png == open(path("rose.png"), "rb").read()
    psd, _ = ok("frompng", "-", "-", stdin=png)
    assert psd[:4] == b"8BPS"
    again, _ = ok("topng", "-", "-", stdin=psd)
    with open(path("again.png"), "wb") as f:
        f.write(again)
    assert Image.open(path("again.png")).tobytes() == Image.open(path("rose.png")).tobytes()


def case_progress():
    """A progress bar for large images, only on a terminal and not with --quiet."""
    Image = need_pillow()
    big = Image.new("L", (2048, 2048))
    big.putdata([(x * 7) % 256 for x in range(2048)] * 2048)
    big.save(path("big.png"))

    def stderr_on_terminal(*args):
        status, seen = run_on_terminal(*args)
        assert status == 0
        return seen

    seen = stderr_on_terminal("frompng", path("big.png"), path("big.psd"))
    assert "saving" in seen and "100%" in seen, repr(seen[-200:])
    seen = stderr_on_terminal("topng", path("big.psd"), path("big.back.png"))
    assert "loading" in seen and "100%" in seen, repr(seen[-200:])
    assert stderr_on_terminal("--quiet", "topng", path("big.psd"), path("big.back.png")) == ""
    _, err = ok("topng", path("big.psd"), path("big.back.png"))
    assert err == "", "progress bar drawn on a stderr that is not a terminal"
    # Small images get none, even on a terminal.
    assert stderr_on_terminal("topng", rose(), path("rose.png")) == ""


def case_stream():
    """topng holds a few rows, not the image: a 10000 x 30000 grey file
    (300 MB of pixels) converts in a small fraction of that, to the right
    rows; a load that fails half-way leaves nothing behind, on standard
    output neither."""
    width, height = 10000, 30000
    psd, png = path("tall.psd"), path("tall.png")
    flat_grey_psd(psd, width, height)
    child = subprocess.Popen([PSDTOOL, "topng", psd, png], stderr=subprocess.PIPE)
    err = child.stderr.read().decode()
    _, status, usage = os.wait4(child.pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0, err
    # The whole image would be 300 MB (and was, when topng held it); a
    # generous bound that also holds under ASan, whose shadow memory adds
    # some megabytes.
    peak = usage.ru_maxrss * 1024
    assert peak < width * height // 8, f"peak {peak // 2**20} MiB for {width * height // 2**20} MiB"
    check_flat_grey_png(png, width, height)
    # frompng too: 100 MB of grey and 300 MB of RGB pixels go through a file of
    # rows, not memory.
    # Grey, and RGB saved with 8 bits (every pixel grey: its colours are gathered).
    for colour_type, height in ((0, height // 3), (2, height // 3)):
        flat_grey_png(png, width, height, colour_type)
        child = subprocess.Popen([PSDTOOL, "frompng", png, psd, "--bits", "8"],
                                 stderr=subprocess.PIPE, env=dict(os.environ, TMPDIR=WORK))
        err = child.stderr.read().decode()
        _, status, usage = os.wait4(child.pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0, err
        peak = usage.ru_maxrss * 1024
        # (The bound is loose because a child's peak includes the test's own
        # memory from before the exec.)
        assert peak < width * 30000 // 8, f"frompng: peak {peak // 2**20} MiB"
        with open(psd, "rb") as f:
            assert struct.unpack(">4sH6xHIIHH", f.read(26)) == (b"8BPS", 1, 1, height, width, 8, 1)
    ok("topng", psd, png)
    check_flat_grey_png(png, width, height)
    os.remove(png)
    height = 30000

    broken = path("broken.psd")
    flat_grey_psd(broken, width, 3000, broken_row=2000)
    message = f"{broken}: corrupt image data"
    expect_failure(["topng", broken, path("broken.png")], 3, message)
    env = dict(os.environ, TMPDIR=WORK)
    p = subprocess.run([PSDTOOL, "topng", broken, "-"], capture_output=True, env=env, timeout=120)
    assert p.returncode == 3 and message in p.stderr.decode(), (p.returncode, p.stderr)
    assert p.stdout == b"", f"{len(p.stdout)} bytes on standard output"
    assert sorted(os.listdir(WORK)) == ["broken.psd", "tall.psd"], os.listdir(WORK)


def case_png_levels():
    """topng at the default run-length coding and at every zlib level gives the
    same pixels, read back by libpng (through ImageMagick) and by Pillow, from
    a noisy photo-like file, a flat drawing, a file smaller than one of the
    128 KiB blocks that are compressed on threads of their own, and one of
    several blocks whose rows do not divide a block; the PNG is the same
    bytes on one core as on all. --level takes 0 to 9."""
    Image = need_pillow()
    convert = convert_binary()
    sources = []
    for name, size, make in (
            ("noise", "300x200", ["plasma:fractal", "-attenuate", "2", "+noise", "Uniform"]),
            ("flat", "300x200", ["xc:white", "-fill", "red", "-draw", "rectangle 20,20 150,120"]),
            ("small", "37x11", ["plasma:fractal"]),
            ("blocks", "1001x150", ["plasma:fractal", "-attenuate", "1", "+noise", "Uniform"])):
        psd = path(name + ".psd")
        subprocess.run([convert, "-size", size, *make, "-type", "TrueColor", "-depth", "8",
                        "-compress", "RLE", psd], check=True, capture_output=True)
        sources.append((psd, tuple(int(v) for v in size.split("x"))))
    one_core = (lambda: os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})) \
        if hasattr(os, "sched_setaffinity") else None
    for psd, (width, height) in sources:
        expected = magick_pixels(psd + "[0]")
        for level in (None, *(str(n) for n in range(10))):
            png = path(f"level_{level}.png")
            ok("topng", psd, png, *(["--level", level] if level else []))
            assert png_header(png) == (width, height, 8, 2), png_header(png)
            assert magick_pixels(png) == expected, f"{psd} level {level}: ImageMagick differs"
            assert Image.open(png).convert("RGBA").tobytes() == expected, \
                f"{psd} level {level}: Pillow differs"
            if one_core is not None and level in (None, "6"):
                single = path(f"level_{level}_one_core.png")
                p = subprocess.run([PSDTOOL, "topng", psd, single, *(["--level", level] if level
                                                                       else [])],
                                   capture_output=True, preexec_fn=one_core)
                assert p.returncode == 0, p.stderr.decode()
                with open(png, "rb") as a, open(single, "rb") as b:
                    assert a.read() == b.read(), f"{psd} level {level}: one core differs"
    sources = [psd for psd, _ in sources]
    for bad in ("10", "x", "-1", ""):
        expect_failure(["topng", sources[0], path("x.png"), "--level=" + bad], 2,
                       f"--level must be 0 to 9, not '{bad}'")
    expect_failure(["topng", sources[0], path("x.png"), "--level"], 2, "--level needs 0 to 9")
    expect_failure(["frompng", path("level_1.png"), path("x.psd"), "--level", "1"], 2,
                   "unknown option '--level' for frompng")


def case_installed():
    """An installed tree (bin/psdtool, lib/libpsdfilter.so) finds its module."""
    prefix = path("prefix")
    subprocess.run([os.environ.get("CMAKE", "cmake"), "--install", BUILD, "--prefix", prefix],
                   check=True, capture_output=True)
    tool = os.path.join(prefix, "bin", "psdtool")
    env = {k: v for k, v in os.environ.items() if k != "PSDFILTER_MODULE"}
    p = subprocess.run([tool, "topng", rose(), path("rose.png")], capture_output=True, env=env)
    assert p.returncode == 0, p.stderr.decode()
    assert png_header(path("rose.png")) == (70, 46, 8, 2)
    assert os.path.exists(os.path.join(prefix, "share", "man", "man1", "psdtool.1"))


def main():
    global PSDTOOL, SAMPLES, WORK, BUILD
    PSDTOOL, SAMPLES, case = sys.argv[1], sys.argv[2], sys.argv[3]
    BUILD = sys.argv[4] if len(sys.argv) > 4 else None
    fn = globals().get("case_" + case)
    if fn is None:
        print(f"unknown case {case}", file=sys.stderr)
        return 2
    with tempfile.TemporaryDirectory(prefix="psdtool-test-") as WORK:
        try:
            fn()
        except Skip as e:
            if os.environ.get("CI") and not isinstance(e, Unavailable):
                print(f"FAIL: {e}; CI is set, so the peer must be installed", file=sys.stderr)
                return 1
            print(f"SKIP: {e}", file=sys.stderr)
            return SKIP
        except AssertionError as e:
            print(f"FAIL: {e}", file=sys.stderr)
            return 1
    print(f"{case}: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
