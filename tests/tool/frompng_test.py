#!/usr/bin/python3
"""psdtool frompng: round trips, interlaced sources, --bits, dropped alpha.

Run as: frompng_test.py PSDTOOL SAMPLES CASE [BUILD]; see tool_support.py.
"""
import os
import subprocess
import sys

from tool_support import (Skip, convert_binary, expect_failure, info_record, need_pillow, ok, path,
                          pattern_rgb, peer_psd_pixels, png_header, run)
import tool_support

# Set by tool_support.main before a case runs.
PSDTOOL = SAMPLES = WORK = BUILD = None


def through_psd(name, *options):
    """Converts name.png to name.psd with frompng (given options) and that
    back to name.back.png; returns the PSD file's info record and the path
    of the PNG file that came back."""
    psd, back = path(name + ".psd"), path(name + ".back.png")
    ok("frompng", path(name + ".png"), psd, *options)
    record = info_record(psd)
    ok("topng", psd, back)
    return record, back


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
        src = path(name + ".png")
        img.save(src)
        record, back = through_psd(name)
        assert record["bitsPerPixel"] == bits, (name, record)
        a, b = Image.open(src), Image.open(back)
        assert a.mode == b.mode, f"{name}: mode {a.mode} came back as {b.mode}"
        assert a.convert("RGB").tobytes() == b.convert("RGB").tobytes(), f"{name}: pixels differ"
        mode = record["colorMode"]
        assert mode == {"bit1": "Bitmap", "grey": "Grayscale", "palette": "Indexed",
                        "rgb": "RGB"}[name], (name, mode)
        try:
            theirs = peer_psd_pixels(path(name + ".psd"), mode)
        except Skip:
            continue
        assert theirs == a.convert("RGB").tobytes(), \
            f"{name}: a peer reads other pixels from our PSD"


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
    Image = need_pillow()
    # 1 bit: grey level 128 and above is white.
    steps = Image.new("RGB", (4, 1))
    for x, c in enumerate([(0, 0, 0), (255, 255, 255), (127, 127, 127), (128, 128, 128)]):
        steps.putpixel((x, 0), c)
    steps.save(path("steps.png"))
    back = Image.open(through_psd("steps", "--bits", "1")[1])
    assert back.mode == "1" and list(back.convert("L").getdata()) == [0, 255, 0, 255], \
        list(back.getdata())
    # 8 bits: an RGB image whose pixels are all grey becomes Grayscale, and
    # few colours become an exact palette.
    few = pattern_rgb(Image, colours=[(250, 0, 0), (0, 120, 255), (9, 9, 9), (0, 255, 0)])
    for name, image, mode in (
            ("greyrgb", pattern_rgb(Image).convert("L").convert("RGB"), "Grayscale"),
            ("few", few, "Indexed")):
        image.save(path(name + ".png"))
        record, back = through_psd(name, "--bits", "8")
        assert record["colorMode"] == mode, (name, record)
        assert Image.open(back).convert("RGB").tobytes() == image.tobytes(), name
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


if __name__ == "__main__":
    sys.exit(tool_support.main(globals()))
