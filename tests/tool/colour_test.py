#!/usr/bin/python3
"""The colour modes the module's information query refuses, as psdtool shows
them: topng of CMYK, Lab, Duotone, Multichannel and 32-bit files (8-bit
modes to 8-bit PNGs, 16- and 32-bit to 16-bit ones, tagged sRGB, never with
the source's profile), info's colours line and the loader's reading, and the
warnings of the fallbacks. The conversions themselves are checked against
LittleCMS pixel by pixel in host.ColourTest.

Run as: colour_test.py PSDTOOL SAMPLES CASE [BUILD]; see tool_support.py.
"""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "support"))
from imagefiles import psd_file  # noqa: E402
from tool_support import need_pillow, ok, path, png_chunks, png_header, run
import tool_support

# Set by tool_support.main before a case runs.
PSDTOOL = SAMPLES = WORK = BUILD = None

W, H = 6, 4


def resource(rid, data):
    return b"8BIM" + struct.pack(">HHI", rid, 0, len(data)) + data + b"\0" * (len(data) % 2)


def plane(depth, values):
    """One channel of H rows of W samples, each row the values given."""
    if depth == 8:
        row = bytes(values)
    elif depth == 16:
        row = b"".join(struct.pack(">H", v) for v in values)
    else:
        row = b"".join(struct.pack(">f", v) for v in values)
    return [row] * H


def srgb_profile():
    try:
        from PIL import ImageCms
    except ImportError:
        raise tool_support.Skip("Pillow's ImageCms is missing (Debian package python3-pil)")
    return ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes()


# name: (mode, depth, planes, PNG bit depth, PNG colour type, expected first
# row as Pillow gives it (None: not checked here), words info says)
def cases():
    full, none = (0, 0x4040, 0x8080, 0xC0C0, 0xFFFF, 0x2020), 0
    return {
        # No profile: the naive formula; stored 255 is no ink.
        "cmyk8": (4, 8, [plane(8, (255, 255, 0, 128, 255, 64))] * 3 +
                  [plane(8, (255, 128, 255, 255, 0, 255))], 8, 2,
                  [(255, 255, 255), (128, 128, 128), (0, 0, 0), (128, 128, 128), (0, 0, 0),
                   (64, 64, 64)], "by the naive formula"),
        "cmyk16": (4, 16, [plane(16, full)] * 4, 16, 2, None, "by the naive formula"),
        # L 100, 50, 0 with a = b = 0: white, middle grey, black.
        "lab8": (9, 8, [plane(8, (255, 128, 0, 255, 128, 0)), plane(8, [128] * 6),
                        plane(8, [128] * 6)], 8, 2, None, "L*a*b*"),
        "lab16": (9, 16, [plane(16, (65535, 32896, 0, 65535, 32896, 0)),
                          plane(16, [0x8080] * 6), plane(16, [0x8080] * 6)], 16, 2, None,
                  "L*a*b*"),
        "duotone8": (8, 8, [plane(8, (0, 50, 100, 150, 200, 250))], 8, 0,
                     [0, 50, 100, 150, 200, 250], "inks are not rendered"),
        "multi16": (7, 16, [plane(16, full), plane(16, [none] * 6)], 16, 0, None,
                    "first channel"),
        "rgb32": (3, 32, [plane(32, (0.0, 1.0, 0.5, 2.0, float("nan"), float("inf")))] * 3, 16,
                  2, None, "linear sRGB"),
        "grey32": (1, 32, [plane(32, (0.0, 1.0, 0.5, -1.0, float("nan"), 0.2))], 16, 0, None,
                   "linear grey"),
    }


def case_colour_modes():
    """Each mode converts, at the depth its PNG should have, tagged sRGB."""
    Image = need_pillow()
    for name, (mode, depth, planes, png_depth, png_colour, first, words) in cases().items():
        psd, png = path(name + ".psd"), path(name + ".png")
        with open(psd, "wb") as f:
            f.write(psd_file(mode, depth, W, H, planes, rle=name.endswith("8")))
        text = ok("info", psd)[0].decode()
        assert "colours " in text and words in text, (name, text)
        rc, _, err = run("topng", psd, png)
        assert rc == 0, (name, err)
        assert png_header(png) == (W, H, png_depth, png_colour), (name, png_header(png))
        kinds = [k for k, _ in png_chunks(png)]
        converted = mode in (4, 9) or depth == 32
        # Converted colours are sRGB; the grey-shown modes keep the stored samples.
        assert (b"sRGB" in kinds) == converted and b"iCCP" not in kinds, (name, kinds)
        with Image.open(png) as image:
            row = [image.getpixel((x, 0)) for x in range(W)]
            # Pillow gives 16-bit RGB PNGs at 8 bits, 16-bit grey at 16.
            top = 255 if image.mode in ("RGB", "L") else 65535
        if first is not None:
            assert row == first, (name, row)
        if name.startswith("lab"):
            # White, grey and black, neutral.
            assert all(p[0] == p[1] == p[2] for p in row), (name, row)
            assert row[0][0] == top and row[2][0] == 0, (name, row)
        if name == "rgb32":
            # 0, 1, 0.5 linear (188 of 255 in sRGB), above 1, NaN as 0, inf as 1.
            assert [p[0] for p in row][:2] == [0, top] and row[3][0] == top, row
            assert abs(row[2][0] * 255 / top - 187.5) < 1, row
            assert row[4][0] == 0 and row[5][0] == top, row
        if name == "grey32":
            assert row[0] == 0 and row[1] == top and row[3] == 0 and row[4] == 0, row


def case_colour_warnings():
    """A fallback is said when converting; the source's profile is never
    written with converted pixels, nor is a CMYK fifth channel kept."""
    profile = srgb_profile()  # not a CMYK profile
    psd, png = path("cmyk-rgbprofile.psd"), path("cmyk-rgbprofile.png")
    planes = [plane(8, [200] * 6)] * 5  # a fifth channel: the transparency
    with open(psd, "wb") as f:
        f.write(psd_file(4, 8, W, H, planes, rle=True, resources=resource(1039, profile)))
    rc, _, err = run("topng", psd, png)
    assert rc == 0, err
    assert "not a CMYK profile" in err and "naive formula" in err, err
    assert "beyond the four the module reads" in err, err
    kinds = [k for k, _ in png_chunks(png)]
    assert b"sRGB" in kinds and b"iCCP" not in kinds, kinds
    # -q: no warnings.
    rc, _, err = run("topng", "-q", psd, path("quiet.png"))
    assert rc == 0 and err == "", err
    # 32 bits without a profile: linear sRGB assumed, said.
    psd = path("rgb32-bare.psd")
    with open(psd, "wb") as f:
        f.write(psd_file(3, 32, W, H, [plane(32, [0.25] * 6)] * 3, rle=False))
    rc, _, err = run("topng", psd, path("rgb32-bare.png"))
    assert rc == 0 and "taken as linear sRGB" in err, err
    # info: the module refuses the mode, the host reads it; JSON alike.
    record = tool_support.info_record(path("cmyk-rgbprofile.psd"))
    assert "the host reads the file through the loader" in record["refused"], record
    assert any("naive formula" in c for c in record["colours"]), record


if __name__ == "__main__":
    sys.exit(tool_support.main(globals()))
