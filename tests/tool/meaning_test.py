#!/usr/bin/python3
"""What users see is what the file means: topng's transparency (RGBA, grey +
alpha, palette tRNS), the white matte and --matte, files without a
composite (refused, --allow-no-composite, the batch summary), the profile
and resolution chunks, frompng's profile warning, and info's fields.

Run as: meaning_test.py PSDTOOL SAMPLES CASE [BUILD]; see tool_support.py.
"""
import json
import os
import struct
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "support"))
from imagefiles import psd_file, resource  # noqa: E402
from tool_support import (convert_binary, expect_failure, info_record, magick_pixels, need_pillow,
                          ok, path, png_chunks, png_header, run)
import tool_support

# Set by tool_support.main before a case runs.
PSDTOOL = SAMPLES = WORK = BUILD = None


def layers(count, blocks=()):
    """A layer and mask section: layer info holding the count, an empty
    global mask, then tagged blocks (key, data)."""
    b = struct.pack(">Ih2x", 4, count) + struct.pack(">I", 0)
    for key, data in blocks:
        b += b"8BIM" + key + struct.pack(">I", len(data)) + data
    return b


def no_composite():
    """Resource 1057 saying that the file holds no real composite."""
    return resource(1057, struct.pack(">IBIII", 1, 0, 0, 0, 1))


def icc_profile():
    """A real RGB profile: LittleCMS's sRGB, through Pillow (libpng checks a
    profile's header and tag table on reading and writing alike)."""
    need_pillow()
    try:
        from PIL import ImageCms
    except ImportError:
        raise tool_support.Skip("Pillow's ImageCms is missing (Debian package python3-pil)")
    return ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes()


def write(name, data):
    p = path(name)
    with open(p, "wb") as f:
        f.write(data)
    return p


def rgba_psd(name, pixels, section=b"", resources=b"", depth=8):
    """A one-row RGBA file from (r, g, b, a) pixels, run-length coded."""
    planes = [[bytes(p[c] for p in pixels)] for c in range(4)]
    return write(name, psd_file(3, depth, len(pixels), 1, planes, True, resources=resources,
                                layers=section))


def pixels_of(png):
    Image = need_pillow()
    image = Image.open(png)
    return list(image.getdata()), image.mode


def case_matte():
    """RGBA composites blended over white come out un-blended, straight ones
    as stored; --matte forces either; a fourth channel that is a saved
    selection (the file has layers) is left out without a word."""
    matted = rgba_psd("matted.psd", [(255, 51, 51, 204), (191, 191, 191, 128), (9, 9, 9, 0)])
    straight = rgba_psd("straight.psd", [(255, 0, 0, 204), (0, 0, 0, 128)])
    cases = [(matted, [], [(255, 0, 0, 204), (128, 128, 128, 128), (9, 9, 9, 0)]),
             (matted, ["--matte", "none"], [(255, 51, 51, 204), (191, 191, 191, 128), (9, 9, 9, 0)]),
             (straight, [], [(255, 0, 0, 204), (0, 0, 0, 128)]),
             (straight, ["--matte=white"], [(255, 0, 0, 204), (0, 0, 0, 128)]),
             (matted, ["--matte", "white"], [(255, 0, 0, 204), (128, 128, 128, 128), (9, 9, 9, 0)])]
    for psd, options, expected in cases:
        png = path("out.png")
        ok("topng", psd, png, *options)
        assert png_header(png)[2:] == (8, 6), (psd, options, png_header(png))
        assert pixels_of(png) == (expected, "RGBA"), (psd, options, pixels_of(png))
    selection = rgba_psd("selection.psd", [(255, 51, 51, 0)], section=layers(2))
    _, err = ok("topng", selection, path("sel.png"))
    assert err == "", err
    assert pixels_of(path("sel.png")) == ([(255, 51, 51)], "RGB")
    # A merged-transparency block makes it alpha again, layers or not.
    merged = rgba_psd("merged.psd", [(255, 51, 51, 204)], section=layers(2, [(b"Mtrn", b"")]))
    ok("topng", merged, path("merged.png"))
    assert pixels_of(path("merged.png")) == ([(255, 0, 0, 204)], "RGBA")
    for bad in ("grey", ""):
        expect_failure(["topng", matted, path("x.png"), "--matte=" + bad], 2,
                       f"--matte must be auto, white or none, not '{bad}'")
    expect_failure(["topng", matted, path("x.png"), "--matte"], 2, "--matte needs auto, white or none")


def case_grey_alpha():
    """Grey + transparency gives a grey + alpha PNG at 8 and 16 bits,
    un-blended; an Indexed transparency index gives tRNS."""
    grey = [[bytes([191, 255])], [bytes([128, 0])]]
    ok("topng", write("ga8.psd", psd_file(1, 8, 2, 1, grey, True)), path("ga8.png"))
    assert png_header(path("ga8.png"))[2:] == (8, 4)
    assert pixels_of(path("ga8.png")) == ([(128, 128), (255, 0)], "LA")
    grey16 = [[struct.pack(">HH", 0xBFFF, 0x1234)], [struct.pack(">HH", 0x8000, 0xFFFF)]]
    # Level 0 leaves the row unfiltered: its filter byte is 0, then grey and
    # alpha of each pixel, high byte first.
    ok("topng", write("ga16.psd", psd_file(1, 16, 2, 1, grey16, False)), path("ga16.png"),
       "--level", "0")
    assert png_header(path("ga16.png"))[2:] == (16, 4)
    idat = zlib.decompress(b"".join(b for k, b in png_chunks(path("ga16.png")) if k == b"IDAT"))
    assert idat == b"\0" + struct.pack(">HHHH", 0x8000, 0x8000, 0x1234, 0xFFFF), idat
    palette = bytes(range(256)) * 3
    indexed = psd_file(2, 8, 3, 1, [[bytes([7, 1, 7])]], True, palette=palette,
                       resources=resource(1047, struct.pack(">H", 7)))
    ok("topng", write("indexed.psd", indexed), path("indexed.png"))
    chunks = dict(png_chunks(path("indexed.png")))
    assert chunks[b"tRNS"] == b"\xff" * 7 + b"\0", chunks.get(b"tRNS")
    Image = need_pillow()
    assert list(Image.open(path("indexed.png")).convert("RGBA").getdata()) == \
        [(7, 7, 7, 0), (1, 1, 1, 255), (7, 7, 7, 0)]


def case_no_composite():
    """A file saved without a composite is refused with status 3 and nothing
    written; --allow-no-composite converts the placeholder with a warning;
    info says so; a batch's summary names such files."""
    planes = [[b"\xff\xff"]] * 3
    blank = write("blank.psd", psd_file(3, 8, 2, 1, planes, True, resources=no_composite()))
    fine = write("fine.psd", psd_file(3, 8, 2, 1, planes, True))
    expect_failure(["topng", blank, path("blank.png")], 3,
                   f"{blank}: saved without a composite image, and without layers to render it from")
    assert not os.path.exists(path("blank.png"))
    _, err = ok("topng", blank, path("blank.png"), "--allow-no-composite")
    assert "no composite image" in err and pixels_of(path("blank.png"))[0] == [(255, 255, 255)] * 2
    out, _ = ok("info", blank)
    assert "composite       no" in out.decode(), out
    out, _ = ok("info", "--json", blank, fine)
    assert [r["composite"] for r in json.loads(out)] == [False, True], out
    os.mkdir(path("pngs"))
    rc, _, err = run("topng", "-o", path("pngs"), "-j", "2", fine, blank)
    assert rc == 3, (rc, err)
    assert err.endswith("psdtool: 1 of 2 files failed:\n  saved without a composite image, and "
                        "without layers to render it from (--allow-no-composite converts the "
                        f"stored placeholder):\n    {blank}\n"), err
    assert os.listdir(path("pngs")) == ["fine.png"], os.listdir(path("pngs"))


def case_png_chunks():
    """The profile becomes iCCP with the same bytes, the resolution pHYs in
    pixels per metre; an RGB profile on a grey PNG is left out with a
    warning; frompng says once that a PNG's profile cannot be kept."""
    rgb = icc_profile()
    resolution = struct.pack(">IHHIHH", 300 << 16, 1, 1, 72 << 16, 2, 2)
    planes = [[b"\x10\x20"]] * 3
    psd = write("profiled.psd", psd_file(3, 8, 2, 1, planes, True,
                                         resources=resource(1039, rgb) + resource(1005, resolution)))
    _, err = ok("topng", psd, path("profiled.png"))
    assert err == "", err
    chunks = png_chunks(path("profiled.png"))
    kinds = [k for k, _ in chunks]
    assert kinds.index(b"iCCP") < kinds.index(b"IDAT") and kinds.index(b"pHYs") < kinds.index(b"IDAT")
    iccp = dict(chunks)[b"iCCP"]
    name, rest = iccp.split(b"\0", 1)
    assert rest[0] == 0 and zlib.decompress(rest[1:]) == rgb, iccp
    # 300 and 72 pixels per inch whatever unit the file shows: 11811 and 2835 per metre.
    assert struct.unpack(">IIB", dict(chunks)[b"pHYs"]) == (11811, 2835, 1)
    # A thumbnail has the source's physical size: each axis's density scaled
    # by that axis's reduction and rounded, left out where it rounds to 0.
    one_ppi = struct.pack(">IHHIHH", 1 << 16, 1, 1, 300 << 16, 1, 1)  # 39 and 11811 per metre
    for name, (width, height), res, size, expected in (
            ("wide", (40, 10), resolution, 16, (16, 4, (4724, 1134))),
            ("tall", (10, 40), resolution, 16, (4, 16, (4724, 1134))),
            ("fits", (40, 10), resolution, 40, (40, 10, (11811, 2835))),
            ("nothing", (3000, 10), one_ppi, 16, (16, 1, None))):
        rows = [bytes([x % 256 for x in range(width)])] * height
        psd = write(name + ".psd", psd_file(3, 8, width, height, [rows] * 3, True,
                                            resources=resource(1005, res)))
        _, err = ok("topng", "--size", str(size), psd, path(name + ".png"))
        chunks = dict(png_chunks(path(name + ".png")))
        assert err == "" and struct.unpack(">II", chunks[b"IHDR"][:8]) == expected[:2], (name, err)
        phys = chunks.get(b"pHYs")
        assert (phys and struct.unpack(">II", phys[:8])) == (expected[2] or None), (name, phys)
    grey = write("grey.psd", psd_file(1, 8, 2, 1, [[b"\x10\x20"]], True,
                                      resources=resource(1039, rgb)))
    _, err = ok("topng", grey, path("grey.png"))
    assert "warning: colour profile left out: it does not describe a grey PNG" in err, err
    assert b"iCCP" not in dict(png_chunks(path("grey.png")))
    # frompng keeps them: the profile's bytes as resource 1039, pHYs as
    # 1005 (11811 and 2835 per metre: 300 and 72 per inch, within 0.01).
    _, err = ok("frompng", path("profiled.png"), path("back.psd"))
    assert err == "", err
    back = info_record(path("back.psd"))
    assert back["profileBytes"] == len(rgb), back
    assert abs(back["resolution"]["x"] - 300) < 0.01 and abs(back["resolution"]["y"] - 72) < 0.01
    _, err = ok("topng", path("back.psd"), path("again.png"))
    again = dict(png_chunks(path("again.png")))
    assert zlib.decompress(again[b"iCCP"].split(b"\0", 1)[1][1:]) == rgb
    assert struct.unpack(">IIB", again[b"pHYs"]) == (11811, 2835, 1)
    # Saved as Bitmap or (from RGB) with 8 bits, the PSD file's colours are
    # not the PNG's: the profile is left out, once said; the resolution stays.
    for bits in ("1", "8"):
        _, err = ok("frompng", "--bits", bits, path("profiled.png"), path("back.psd"))
        assert err.count("colour profile (iCCP) not kept") == 1, (bits, err)
        back = info_record(path("back.psd"))
        assert back["profileBytes"] == 0 and abs(back["resolution"]["x"] - 300) < 0.01, back


def case_meaning_info():
    """info shows the transparency and why, the layers, the extra channels
    and their names, the profile's size and the resolution."""
    names = b"\x05Alpha\x03Sel"
    resources = (resource(1006, names) + resource(1039, icc_profile()) +
                 resource(1005, struct.pack(">IHHIHH", 150 << 16, 1, 1, 150 << 16, 1, 1)))
    planes = [[b"\x01"]] * 5
    psd = write("five.psd", psd_file(3, 8, 1, 1, planes, True, resources=resources,
                                     layers=layers(3, [(b"Mtrn", b"")])))
    out, _ = ok("info", psd)
    text = out.decode()
    for line in ("transparency    channel 3 (a merged-transparency block)", "layers          3",
                 "extra channels  2 (Alpha, Sel)", "colour profile  %d bytes" % len(icc_profile()),
                 "resolution      150 x 150 pixels per inch", "composite       yes"):
        assert line in text, f"{line!r} not in\n{text}"
    assert "resolution      150 x 150 pixels per inch\n" in text, text
    # 1/65536 pixel per inch, as some writers store for "not set", is shown
    # as stored and said to be too small to keep.
    unset = write("unset.psd", psd_file(1, 8, 1, 1, [[b"\x01"]], True, resources=resource(
        1005, struct.pack(">IHHIHH", 1, 1, 1, 1, 1, 1))))
    assert ("1.525878906e-05 x 1.525878906e-05 pixels per inch (under one pixel per metre: "
            "not written to a PNG)\n") in ok("info", unset)[0].decode()
    r = info_record(psd)
    assert (r["transparency"], r["transparencyChannel"], r["layers"], r["extraChannels"],
            r["extraChannelNames"], r["profileBytes"], r["resolution"]["pixelsPerMetreX"]) == \
        (True, 3, 3, 2, ["Alpha", "Sel"], len(icc_profile()), 5906), r
    selection = write("sel.psd", psd_file(3, 8, 1, 1, [[b"\x01"]] * 4, True, layers=layers(1)))
    r = info_record(selection)
    assert r["transparency"] is False and "saved selections" in r["transparencyReason"], r
    # A resource that claims more than its section is refused by name.
    hostile = bytearray(psd_file(3, 8, 1, 1, [[b"\x01"]] * 3, True,
                                 resources=resource(1039, b"abcd")))
    hostile[34 + 8:34 + 12] = struct.pack(">I", 0x7FFFFFFF)
    rc, _, err = run("info", write("hostile.psd", bytes(hostile)))
    assert rc == 3 and "image resource 1039 claims 2147483647 bytes, 4 left in the section" in err, err


FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")
# The straight pixels the fixtures were made from (fixtures/make_fixtures.sh):
# colour and grey files.
SOURCE = [(255, 0, 0, 204), (0, 0, 255, 128), (0, 255, 0, 255), (10, 20, 30, 0),
          (128, 128, 128, 64), (255, 255, 255, 128), (0, 0, 0, 200), (200, 100, 50, 30)]


GREY_SOURCE = [(0, 204), (128, 128), (255, 255), (10, 0), (64, 64), (255, 128), (0, 200), (200, 30)]


def within_rounding(ours, source):
    """Every visible sample of ours is the source's within the rounding that
    un-blending magnifies: half a stored level divided by alpha."""
    for o, s in zip(ours, source):
        a = s[-1]
        if a == 0:
            continue
        bound = 0.5 * 255 / a + 0.5
        if o[-1] != a or any(abs(x - y) > bound for x, y in zip(o[:-1], s[:-1])):
            return False
    return True


def psd_tools_pixels(psd):
    try:
        from psd_tools import PSDImage
    except ImportError:
        raise tool_support.Skip("psd-tools is missing (Debian package python3-psd-tools)")
    return list(PSDImage.open(psd).topil().getdata())


def magick_rgba(psd):
    data = magick_pixels(psd + "[0]")
    return [tuple(data[i:i + 4]) for i in range(0, len(data), 4)]


def visible_differ(a, b, by=1):
    """Whether some pixel visible in both differs by more than by levels."""
    return any(p[-1] > 0 and any(abs(x - y) > by for x, y in zip(p[:-1], q[:-1]))
               for p, q in zip(a, b))


def case_peer_files():
    """Files written by GIMP 2.10 (colours blended over white) and Krita 5
    (straight colours), committed in fixtures/: topng gives the pixels they
    were made from, the profile as iCCP and the resolution as pHYs. The
    claims that docs/compatibility.md makes about ImageMagick and psd-tools
    on them are checked here too."""
    cases = [("gimp_rgba", "RGBA", 8, SOURCE, True), ("gimp_grey_alpha", "LA", 8, GREY_SOURCE, True),
             ("krita_rgba", "RGBA", 8, SOURCE, False),
             ("krita_grey_alpha", "LA", 8, GREY_SOURCE, False),
             ("krita_rgba16", "RGBA", 16, SOURCE, False)]
    stored, shown = {}, {}
    for name, mode, depth, source, matted in cases:
        psd = os.path.join(FIXTURES, name + ".psd")
        png = path(name + ".png")
        _, err = ok("topng", psd, png)
        assert err == "", (name, err)
        assert png_header(png)[2] == depth, (name, png_header(png))
        ours, got_mode = pixels_of(png)
        assert got_mode == mode, (name, got_mode)
        if matted:
            assert within_rounding(ours, source), (name, ours)
        else:
            assert ours == source, (name, ours)
        kinds = [k for k, _ in png_chunks(png)]
        assert b"iCCP" in kinds and b"pHYs" in kinds, (name, kinds)
        info = info_record(psd)
        assert info["transparency"] and info["transparencyReason"] == "a negative layer count", info
        shown[name] = ours
        ok("topng", psd, png, "--matte", "none")
        stored[name] = pixels_of(png)[0]
        assert (stored[name] != ours) == matted, (name, stored[name])
    # The peers. Blended RGB: both un-blend it as the host does.
    convert_binary()
    gimp = shown["gimp_rgba"]
    for peer in (magick_rgba, psd_tools_pixels):
        got = peer(os.path.join(FIXTURES, "gimp_rgba.psd"))
        assert not visible_differ(got, gimp), (peer.__name__, got)
    # Straight RGB, 8 and 16 bits: both un-blend it anyway.
    for name in ("krita_rgba", "krita_rgba16"):
        for peer in (magick_rgba, psd_tools_pixels):
            got = peer(os.path.join(FIXTURES, name + ".psd"))
            assert visible_differ(got, SOURCE, 8), (name, peer.__name__, got)
    assert magick_rgba(os.path.join(FIXTURES, "krita_rgba.psd"))[0] == (255, 191, 191, 204)
    assert psd_tools_pixels(os.path.join(FIXTURES, "krita_rgba.psd"))[4] == (0, 0, 0, 64)
    # Blended grey + alpha: both give the stored grey levels (ImageMagick
    # with an alpha of its own for some pixels).
    grey = stored["gimp_grey_alpha"]
    got = [p[0] for p in magick_rgba(os.path.join(FIXTURES, "gimp_grey_alpha.psd"))]
    assert got == [g for g, _ in grey], ("ImageMagick", got)
    got = psd_tools_pixels(os.path.join(FIXTURES, "gimp_grey_alpha.psd"))
    assert got == grey, ("psd-tools", got)
    # Blended 16-bit RGBA without layers (made here): ImageMagick shows no
    # alpha and the stored colours; psd-tools un-blends it after cutting the
    # samples to 8 bits, so within the 8-bit rounding only (up to 4 levels off
    # at alpha 30), where the host is within a level.
    def blend(c, a):
        return round(c * 257 * a / 255 + 65535 * (1 - a / 255))
    pixels = [SOURCE[0], SOURCE[1], SOURCE[4], SOURCE[7]]
    planes = [[b"".join(struct.pack(">H", blend(p[c], p[3]) if c < 3 else p[3] * 257)
                        for p in pixels)] for c in range(4)]
    psd = write("matted16.psd", psd_file(3, 16, 4, 1, planes, True))
    ok("topng", psd, path("matted16.png"))
    ours = pixels_of(path("matted16.png"))[0]
    assert not visible_differ(ours, pixels), ours
    tools = psd_tools_pixels(psd)
    assert within_rounding(tools, pixels) and visible_differ(tools, pixels), tools
    magick = magick_rgba(psd)
    ok("topng", psd, path("stored16.png"), "--matte", "none")
    stored16 = pixels_of(path("stored16.png"))[0]
    assert all(m[3] == 255 for m in magick) and not visible_differ(
        [m[:3] + (255,) for m in magick], [s[:3] + (255,) for s in stored16]), magick


if __name__ == "__main__":
    sys.exit(tool_support.main(globals()))
