#!/usr/bin/python3
"""psdtool on layered CMYK and Duotone files saved without a composite image
(tests/support/cmyk_layers.py): rendered from their layers by default, and
by --from-layers the same.

Run as: render_cmyk_test.py PSDTOOL SAMPLES CASE [BUILD]; see tool_support.py.
"""
import os
import sys

from tool_support import need_pillow, ok, path, png_header
import tool_support

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "support"))
from cmyk_layers import SCENES, near, scene  # noqa: E402

PSDTOOL = SAMPLES = WORK = BUILD = None


def pixels(png):
    """(the PNG's bit depth and colour type, rows of 8-bit tuples: Pillow
    gives a 16-bit PNG's high bytes)."""
    Image = need_pillow()
    _, _, depth, colour = png_header(png)
    im = Image.open(png).convert({4: "LA", 6: "RGBA"}[colour])
    px = list(im.getdata())
    return (depth, colour), [px[y * im.width:(y + 1) * im.width] for y in range(im.height)]


def case_cmyk_duotone_without_composite():
    """CMYK (converted to sRGB by the naive formula, with its warning) and
    Duotone (grey) files of 8 and 16 bits without a composite: topng renders
    their layers, with the layers' alpha, and says so; --from-layers gives
    the same pixels."""
    for mode, depth in SCENES:
        data, want = scene(mode, depth)
        psd = path(f"{mode}{depth}.psd")
        with open(psd, "wb") as f:
            f.write(data)
        _, err = ok("topng", psd, path("default.png"))
        assert "saved without a composite image; rendered from its layers" in err, err
        assert ("CMYK converted by the naive formula" in err) == (mode == "CMYK"), err
        shown, got = pixels(path("default.png"))
        assert shown == (depth, 6 if mode == "CMYK" else 4), (mode, depth, shown)
        assert near(got, want), (mode, depth, got, want)
        ok("topng", "-q", "--from-layers", psd, path("layers.png"))
        assert pixels(path("layers.png")) == (shown, got), (mode, depth)
        print(f"{mode} {depth}: {got}")


if __name__ == "__main__":
    sys.exit(tool_support.main(globals()))
