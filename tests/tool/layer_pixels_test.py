#!/usr/bin/python3
"""psdtool layers and topng --layer on documents of every mode that holds
layers: the layer converted as the composite of the same samples is, with
its own transparency.

Run as: layer_pixels_test.py PSDTOOL SAMPLES CASE [BUILD]; see tool_support.py.
"""
import os
import struct
import sys

from tool_support import expect_failure, need_pillow, ok, path, png_chunks, png_header
import tool_support

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "support"))
from imagefiles import layer_record, layer_section, psd_file  # noqa: E402

PSDTOOL = SAMPLES = WORK = BUILD = None
W, H = 4, 2
ALPHA = bytes([0, 64, 128, 255, 255, 200, 1, 254])


def layered(name, mode, depth, planes):
    """A W x H file whose composite and only layer ("Known", with ALPHA at
    8 bits, opaque at 32) hold the same planes (bytes, samples big-endian)."""
    alpha = ALPHA if depth == 8 else struct.pack(">8f", *[v / 255 for v in ALPHA])
    channels = {-1: alpha}
    channels.update(enumerate(planes))
    row = W * depth // 8
    rows = [[p[y * row:(y + 1) * row] for y in range(H)] for p in planes]
    layers = layer_section([layer_record(0, 0, H, W, channels, name="Known")], depth=depth)
    p = path(name)
    with open(p, "wb") as f:
        f.write(psd_file(mode, depth, W, H, rows, True, layers=layers))
    return p


def pixels(png):
    im = need_pillow().open(png)
    return im.mode, list(im.getdata())


def case_layer_png_every_mode():
    """CMYK and Lab layers come as sRGB RGBA, the composite's colours beside
    the layer's own alpha; a 32-bit layer as 16-bit grey and alpha; `layers`
    lists them all; Multichannel is refused by name."""
    cmyk = layered("cmyk.psd", 4, 8, [bytes(range(c * 40, c * 40 + 8)) for c in range(4)])
    lab = layered("lab.psd", 9, 8, [bytes([100, 200, 30, 255, 0, 77, 128, 9])] * 3)
    grey = layered("grey32.psd", 1, 32, [struct.pack(">8f", *[i / 7 for i in range(8)])])
    for psd, mode in ((cmyk, "CMYK"), (lab, "Lab")):
        out, _ = ok("layers", psd)
        assert out.decode().splitlines() == ['0  pixel  "Known"  4x2+0+0  normal  opacity 255  '
                                             'visible'], out
        _, err = ok("topng", "--layer", "0", psd, path("layer.png"))
        ok("topng", psd, path("composite.png"))
        kind, got = pixels(path("layer.png"))
        assert kind == "RGBA", kind
        _, want = pixels(path("composite.png"))
        assert [p[:3] for p in got] == [p[:3] for p in want], (mode, got, want)
        assert bytes(p[3] for p in got) == ALPHA, (mode, got)
        assert b"sRGB" in [k for k, _ in png_chunks(path("layer.png"))], mode
        if mode == "CMYK":
            assert "warning: no colour profile in the file: CMYK converted by the naive" in err, err
    out, _ = ok("layers", "--json", grey)
    assert b'"Known"' in out, out
    ok("topng", "--layer", "0", grey, path("grey.png"))
    assert png_header(path("grey.png")) == (W, H, 16, 4), png_header(path("grey.png"))
    multi = layered("multi.psd", 7, 8, [bytes(8), bytes(8)])
    expect_failure(["topng", "--layer", "0", multi, path("multi.png")], 3,
                   "layer pixels are read from Grayscale, RGB, CMYK, Lab and Duotone documents, "
                   "not from Multichannel ones")
    assert not os.path.exists(path("multi.png"))


if __name__ == "__main__":
    sys.exit(tool_support.main(globals()))
