"""Layered CMYK and Duotone files saved without a composite image (resource
1057 says so; the image data is a white placeholder), and their layers
rendered as worked out here, for the front ends' tests (psdtool, the
gdk-pixbuf loader, the Python binding and its Pillow plugin).

CMYK (4 x 2, no profile, so the naive formula R = (1 - C)(1 - K), ... on
PSD's inverted samples, R = sC x sK): a background over x < 3, stored
(255, 128, 255, 255), light magenta; a multiply layer over the top row,
stored (200, 255, 255, 255), which darkens the red; the bottom-right pixel
clear. Duotone (4 x 2): a tone of 100 everywhere and 200 screened over the
top row.
"""
import struct

from imagefiles import layer_record, layer_section, psd_file, resource

W, H = 4, 2


def _plane(rect, value, depth):
    top, left, bottom, right = rect
    sample = struct.pack(">H", value * 257) if depth == 16 else bytes([value])
    return sample * ((bottom - top) * (right - left))


def _layer(rect, colours, depth, **kw):
    channels = {-1: _plane(rect, 255, depth)}
    for c, v in enumerate(colours):
        channels[c] = _plane(rect, v, depth)
    return layer_record(*rect, channels, **kw)


def scene(mode, depth):
    """(the PSD file's bytes, the rendering's pixels as rows of 8-bit tuples
    (R, G, B, A) for CMYK, (grey, A) for Duotone)."""
    no_composite = resource(1057, struct.pack(">IBIII", 1, 0, 0, 0, 1))
    if mode == "CMYK":
        layers = [_layer((0, 0, H, 3), (255, 128, 255, 255), depth, name="Magenta"),
                  _layer((0, 0, 1, W), (200, 255, 255, 255), depth, name="Multiply",
                         blend=b"mul ")]
        code, channels = 4, 4
        want = [[(200, 128, 255, 255)] * 3 + [(200, 255, 255, 255)],
                [(255, 128, 255, 255)] * 3 + [(0, 0, 0, 0)]]
    else:
        layers = [_layer((0, 0, H, W), (100,), depth, name="Tone"),
                  _layer((0, 0, 1, W), (200,), depth, name="Screen", blend=b"scrn")]
        code, channels = 8, 1
        screened = round(255 * (1 - (1 - 100 / 255) * (1 - 200 / 255)))
        want = [[(screened, 255)] * W, [(100, 255)] * W]
    white = b"\xff" * (W * depth // 8)
    data = psd_file(code, depth, W, H, [[white] * H] * channels, True, resources=no_composite,
                    layers=layer_section(layers, depth=depth))
    return data, want


SCENES = [(mode, depth) for mode in ("CMYK", "Duotone") for depth in (8, 16)]


def near(got, want, tolerance=1):
    """Whether rows of pixel tuples are within tolerance, sample by sample."""
    return len(got) == len(want) and all(
        len(g) == len(w) and all(abs(a - b) <= tolerance for p, q in zip(g, w)
                                 for a, b in zip(p, q)) for g, w in zip(got, want))
