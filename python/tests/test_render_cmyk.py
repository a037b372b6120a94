"""Layered CMYK and Duotone files saved without a composite image
(tests/support/cmyk_layers.py): Document.composite(source="layers"),
psdfilter.read and the Pillow plugin render them from their layers, as every
host does; and read and the plugin render any file without a composite (RGB
here) the same way."""
import io
import os
import struct
import tempfile
import unittest

import numpy

import fixtures  # noqa: F401  (puts tests/support on the path)
from cmyk_layers import SCENES, near, scene
import imagefiles
import psdfilter


def rows_of(array):
    """Rows of 8-bit tuples of an H x W x C array (16-bit by 257)."""
    if array.dtype == numpy.uint16:
        array = numpy.round(array / 257.0)
    return [[tuple(int(v) for v in p) for p in row] for row in array]


NO_COMPOSITE = imagefiles.resource(1057, struct.pack(">IBIII", 1, 0, 0, 0, 1))
NAIVE = ("no colour profile in the file: CMYK converted by the naive formula "
         "R = (1 - C)(1 - K), G = (1 - M)(1 - K), B = (1 - Y)(1 - K)")


def told(mode):
    """The warnings of a scene: CMYK without a profile says how it is
    converted, as psdtool does."""
    return [NAIVE] if mode == "CMYK" else []


def without_a_composite():
    """(file, rendered rows, mode): the CMYK and Duotone scenes and an RGB
    file, each saved without a composite (a white placeholder)."""
    rgb = imagefiles.layer_record(0, 0, 2, 4, {-1: b"\xff" * 8, 0: b"\xc8" * 8,
                                               1: b"\x64" * 8, 2: b"\x32" * 8})
    rgb_file = imagefiles.psd_file(3, 8, 4, 2, [[b"\xff" * 4] * 2] * 3, True,
                                   resources=NO_COMPOSITE, layers=imagefiles.layer_section([rgb]))
    cases = [scene(mode, depth) + (mode,) for mode, depth in SCENES]
    cases.append((rgb_file, [[(200, 100, 50, 255)] * 4] * 2, "RGB"))
    return cases


class RenderCmykTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.folder.cleanup()

    def write(self, name, data):
        p = os.path.join(self.folder.name, name)
        with open(p, "wb") as f:
            f.write(data)
        return p

    def test_composite_from_layers(self):
        for mode, depth in SCENES:
            with self.subTest(mode=mode, depth=depth):
                data, want = scene(mode, depth)
                doc = psdfilter.open(self.write("scene.psd", data))
                self.assertEqual(doc.mode, mode)
                with self.assertRaises(psdfilter.NoCompositeError):
                    doc.composite()
                pixels = doc.composite(source="layers")
                self.assertEqual(pixels.dtype, numpy.uint8 if depth == 8 else numpy.uint16)
                self.assertEqual(pixels.shape, (2, 4, 4 if mode == "CMYK" else 2))
                self.assertTrue(near(rows_of(pixels), want), (rows_of(pixels), want))
                self.assertEqual(doc.warnings, told(mode))

    def test_pillow_renders_files_without_a_composite(self):
        from PIL import Image
        import psdfilter.pillow
        for data, want, mode in without_a_composite():
            with self.subTest(mode=mode, size=len(data)):
                for source in (self.write("scene.psd", data), io.BytesIO(data)):
                    with Image.open(source) as im:
                        self.assertIsInstance(im, psdfilter.pillow.PsdfilterImageFile)
                        self.assertEqual(im.mode, "LA" if mode == "Duotone" else "RGBA")
                        self.assertEqual(im.size, (4, 2))
                        im.load()
                        self.assertEqual(im.info["warnings"], told(mode))
                        got = rows_of(numpy.asarray(im).reshape(2, 4, -1))
                        self.assertTrue(near(got, want), (got, want))

    def test_read_renders_files_without_a_composite(self):
        # As psdtool topng and the desktop loader show them; the placeholder
        # with allow_no_composite=True.
        for data, want, mode in without_a_composite():
            with self.subTest(mode=mode, size=len(data)):
                path = self.write("scene.psd", data)
                for source in (path, io.BytesIO(data)):
                    picture = psdfilter.read(source)
                    self.assertEqual((picture.mode, picture.alpha, picture.composite),
                                     (mode, True, False))
                    self.assertEqual(picture.warnings, told(mode))
                    self.assertTrue(near(rows_of(picture.pixels), want),
                                    (rows_of(picture.pixels), want))
                    with psdfilter.open(path) as doc:
                        self.assertTrue(numpy.array_equal(picture.pixels,
                                                          doc.composite(source="layers")))
                placeholder = psdfilter.read(path, allow_no_composite=True)
                self.assertFalse(placeholder.composite)
                self.assertEqual(placeholder.pixels.shape[:2], (2, 4))
        no_layers = imagefiles.psd_file(3, 8, 4, 2, [[b"\xff" * 4] * 2] * 3, True,
                                        resources=NO_COMPOSITE)
        with self.assertRaises(psdfilter.NoCompositeError) as caught:
            psdfilter.read(self.write("flat.psd", no_layers))
        self.assertIn("has no layers to render it from", str(caught.exception))

    def test_no_canvas_larger_than_a_psd_file_holds(self):
        # Its layers on a canvas 40000 high: refused as a composite of that
        # size is, by read(), Document.composite and the Pillow plugin.
        from PIL import Image
        import psdfilter.pillow  # noqa: F401
        layer = imagefiles.layer_record(0, 0, 1, 1, {0: b"\x10", 1: b"\x20", 2: b"\x30"})
        for resources in (NO_COMPOSITE, b""):
            path = self.write("tall.psd", imagefiles.psd_file(
                3, 8, 1, 40000, [[b"\xff"] * 40000] * 3, False, resources=resources,
                layers=imagefiles.layer_section([layer])))
            calls = [lambda: psdfilter.read(path),
                     lambda: psdfilter.open(path).composite(source="layers"),
                     lambda: Image.open(path).load()]
            for call in calls:
                with self.subTest(resources=len(resources), call=calls.index(call)):
                    with self.assertRaises(psdfilter.Error) as caught:
                        call()
                    self.assertIn("image too large (a PSD file holds at most 30000 x 30000",
                                  str(caught.exception))

    def test_profile_and_resolution_go_along(self):
        # psdtool writes them into the PNG (iCCP, pHYs), the desktop loader
        # as the pixbuf's options; read() and the Pillow plugin give them.
        from PIL import Image
        import psdfilter.pillow  # noqa: F401
        profile = b"a colour profile's bytes"
        rgb = imagefiles.layer_record(0, 0, 2, 4, {-1: b"\xff" * 8, 0: b"\xc8" * 8,
                                                   1: b"\x64" * 8, 2: b"\x32" * 8})
        resources = (NO_COMPOSITE + imagefiles.resource(1039, profile) + imagefiles.resource(
            1005, struct.pack(">IHHIHH", 300 << 16, 1, 1, 150 << 16, 1, 1)))
        path = self.write("dpi.psd", imagefiles.psd_file(
            3, 8, 4, 2, [[b"\xff" * 4] * 2] * 3, True, resources=resources,
            layers=imagefiles.layer_section([rgb])))
        picture = psdfilter.read(path)
        self.assertEqual((picture.icc_profile, picture.resolution), (profile, (300.0, 150.0)))
        with Image.open(path) as im:
            self.assertEqual((im.info.get("icc_profile"), im.info.get("dpi")),
                             (profile, (300.0, 150.0)))

    def test_pillow_keeps_its_own_reader_for_eight_bit_cmyk_with_a_composite(self):
        from PIL import Image, PsdImagePlugin
        import psdfilter.pillow  # noqa: F401
        data, _ = scene("CMYK", 8)
        stored = data.replace(b"8BIM\x04\x21", b"8BIM\x04\x20")  # resource 1057 renumbered
        with Image.open(io.BytesIO(stored)) as im:
            self.assertIsInstance(im, PsdImagePlugin.PsdImageFile)
            self.assertEqual(im.mode, "CMYK")
            im.load()


if __name__ == "__main__":
    unittest.main()
