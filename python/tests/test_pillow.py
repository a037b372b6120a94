"""The Pillow plugin: Image.open and Image.save through psdfilter, against
the truth of the fixtures' planes and against Pillow's own reader where that
reader is known to be wrong."""
import io
import os
import shutil
import struct
import tempfile
import unittest

import numpy
from PIL import Image, PsdImagePlugin

import fixtures
import imagefiles
import psdfilter
import psdfilter.pillow


def setUpModule():
    global WORK, FIXTURES
    WORK = tempfile.mkdtemp(prefix="psdfilter-pillow-")
    FIXTURES = {f.name: f for f in fixtures.make_all(WORK)}


def tearDownModule():
    shutil.rmtree(WORK)


def pillow_version():
    return tuple(int(p) for p in Image.__version__.split(".")[:2])


def as_pillow_gives(f):
    """The fixture's pixels as the plugin must give them: mode and array."""
    e = f.expected
    if f.kind.mode == 0:
        return "1", ~e  # Pillow's "1": True is white
    if f.kind.mode == 2:
        return "P", e
    if e.dtype == numpy.uint16:
        if e.ndim == 2:
            return "I;16", e
        e = (e >> 8).astype(numpy.uint8)  # Pillow has no 16-bit LA, RGB or RGBA
    return {1: "L", 2: "LA", 3: "RGB", 4: "RGBA"}[1 if e.ndim == 2 else e.shape[2]], e


class OpenTest(unittest.TestCase):
    def test_every_kind_opens_right(self):
        for f in FIXTURES.values():
            with self.subTest(f.name):
                mode, expected = as_pillow_gives(f)
                with Image.open(f.path) as image:
                    self.assertIsInstance(image, psdfilter.pillow.PsdfilterImageFile)
                    self.assertEqual(image.format, "PSD")
                    self.assertEqual(image.mode, mode)
                    self.assertEqual(image.size, (f.width, f.height))
                    numpy.testing.assert_array_equal(numpy.asarray(image), expected)
                    if mode == "P":
                        palette = numpy.array(image.getpalette(), numpy.uint8).reshape(-1, 3)
                        numpy.testing.assert_array_equal(palette, f.palette)

    def test_where_pillows_own_reader_is_wrong(self):
        # Bitmap files: Pillow 9.4 reads them inverted; files with more
        # channels than their mode needs: it misreads them; 16-bit grey: it
        # refuses them. Each case is first shown to be one Pillow gets wrong
        # (with Debian's Pillow), then read right through the plugin.
        cases = [("bitmap", "bitmap-rle-300x24"), ("extra channel", "grey-selection-rle-300x24"),
                 ("extra channels", "rgb5-rle-300x24"), ("16-bit", "gray16-rle-300x24")]
        for name, fixture in cases:
            with self.subTest(name):
                f = FIXTURES[fixture]
                mode, expected = as_pillow_gives(f)
                if pillow_version() < (10, 0):
                    try:
                        with open(f.path, "rb") as fp:
                            theirs = PsdImagePlugin.PsdImageFile(fp)
                            theirs.load()
                            wrong = (theirs.mode != mode or
                                     not numpy.array_equal(numpy.asarray(theirs), expected))
                    except (OSError, SyntaxError, ValueError):
                        wrong = True
                    self.assertTrue(wrong, "Pillow's own reader reads this right")
                with Image.open(f.path) as image:
                    self.assertEqual(image.mode, mode)
                    numpy.testing.assert_array_equal(numpy.asarray(image), expected)

    def test_profile_resolution_transparency_and_matte(self):
        profile = b"profile bytes"
        resolution = struct.pack(">IHHIHH", 150 * 65536, 1, 1, 75 * 65536, 1, 1)
        resources = (fixtures.resource(1039, profile) + fixtures.resource(1005, resolution) +
                     fixtures.resource(1047, struct.pack(">H", 9)))
        path = os.path.join(WORK, "extras.psd")
        planes = [[bytes(range(4))] * 2]
        with open(path, "wb") as fp:
            fp.write(imagefiles.psd_file(2, 8, 4, 2, planes, False, bytes(768), resources))
        with Image.open(path) as image:
            self.assertEqual(image.info["icc_profile"], profile)
            self.assertEqual(image.info["dpi"], (150.0, 75.0))
            self.assertEqual(image.info["transparency"], 9)
        # A white matte: RGBA as psdfilter.read gives it, un-blended.
        rgba = numpy.array([[[255, 255, 255, 0], [191, 223, 255, 128], [10, 20, 30, 255]]],
                           numpy.uint8)
        path = os.path.join(WORK, "matte.psd")
        with open(path, "wb") as fp:
            fp.write(imagefiles.psd_file(3, 8, 3, 1, [[rgba[0, :, c].tobytes()] for c in range(4)],
                                         False))
        picture = psdfilter.read(path)
        self.assertEqual(picture.matte, "un-blended from white")
        with Image.open(path) as image:
            self.assertEqual(image.mode, "RGBA")
            numpy.testing.assert_array_equal(numpy.asarray(image), picture.pixels)
            self.assertFalse(numpy.array_equal(numpy.asarray(image), rgba))

    def test_a_stream_without_a_file_name(self):
        f = FIXTURES["rgb8-rle-9x5"]
        with open(f.path, "rb") as fp:
            data = fp.read()
        with Image.open(io.BytesIO(data)) as image:
            numpy.testing.assert_array_equal(numpy.asarray(image), f.expected)

    def test_colour_modes_the_module_does_not_read_go_to_pillow(self):
        path = os.path.join(WORK, "cmyk.psd")
        with open(path, "wb") as fp:
            fp.write(fixtures.psd_bytes(4, 8, 4, 3, 2, fill=0))
        with Image.open(path) as image:
            self.assertIsInstance(image, PsdImagePlugin.PsdImageFile)
            self.assertEqual(image.mode, "CMYK")

    def test_sixteen_and_thirty_two_bit_files_come_converted(self):
        # 16-bit CMYK without a profile: the naive formula, stored 0x4040 of
        # every ink (three quarters of full ink) gives 0x4040 x 0x4040 / max.
        for name, data, mode in [
                ("cmyk16", fixtures.psd_bytes(4, 16, 4, 3, 2, fill=0x40), "RGB"),
                ("lab16", fixtures.psd_bytes(9, 16, 3, 3, 2, fill=0x80), "RGB"),
                ("grey32", fixtures.psd_bytes(1, 32, 1, 3, 2, fill=0), "I;16")]:
            with self.subTest(name):
                path = os.path.join(WORK, name + ".psd")
                with open(path, "wb") as fp:
                    fp.write(data)
                with Image.open(path) as image:
                    self.assertIsInstance(image, psdfilter.pillow.PsdfilterImageFile)
                    self.assertEqual(image.mode, mode)
                    if name == "cmyk16":
                        self.assertEqual(image.getpixel((0, 0)), (16, 16, 16))
                    if name == "grey32":
                        self.assertEqual(image.getpixel((0, 0)), 0)

    def test_failures_raise_psdfilter_errors(self):
        # Cut inside the image data: the description reads, so Image.open
        # gives the mode and size, and load() raises.
        f = FIXTURES["rgb8-rle-300x24"]
        with open(f.path, "rb") as fp:
            data = fp.read()
        path = os.path.join(WORK, "cut.psd")
        with open(path, "wb") as fp:
            fp.write(data[: len(data) // 2])
        with Image.open(path) as image:
            self.assertEqual((image.mode, image.size), ("RGB", (300, 24)))
            with self.assertRaises(psdfilter.TruncatedError):
                image.load()
        # Cut inside the resources: the description does not read.
        resources = fixtures.resource(1039, b"p" * 100)
        whole = imagefiles.psd_file(1, 8, 2, 2, [[b"ab", b"cd"]], False, b"", resources)
        with open(path, "wb") as fp:
            fp.write(whole[:60])
        with self.assertRaises(psdfilter.TruncatedError):
            Image.open(path)

    def test_other_formats_are_left_alone(self):
        buffer = io.BytesIO()
        Image.new("RGB", (3, 2), (1, 2, 3)).save(buffer, "PNG")
        with Image.open(buffer) as image:
            self.assertEqual(image.format, "PNG")


class LazyOpenTest(unittest.TestCase):
    """Image.open reads the description only; load() decodes."""

    def test_open_decodes_nothing(self):
        # Every row's data cut away: the description is whole, so open,
        # mode, size, palette and info come without a pixel, and only
        # load() finds the cut.
        f = FIXTURES["indexed-rle-300x24"]
        with open(f.path, "rb") as fp:
            data = fp.read()
        path = os.path.join(WORK, "no-pixels.psd")
        with open(path, "wb") as fp:
            fp.write(data[: len(data) - 300 * 24 // 2])
        with Image.open(path) as image:
            self.assertEqual((image.mode, image.size), ("P", (300, 24)))
            rawmode, planes = image.palette.getdata()
            self.assertEqual(rawmode, "RGB;L")  # the file's planes, as Pillow's reader has them
            numpy.testing.assert_array_equal(
                numpy.frombuffer(planes, numpy.uint8).reshape(3, 256).T, f.palette)
            with self.assertRaises(psdfilter.TruncatedError):
                image.load()

    def test_the_bomb_check_comes_before_any_pixel(self):
        # A 30000 x 30000 header with no image data at all: a decode would
        # fail as truncated; Pillow's check refuses the size first.
        path = os.path.join(WORK, "bomb.psd")
        with open(path, "wb") as fp:
            fp.write(b"8BPS" + struct.pack(">H6xHIIHH", 1, 3, 30000, 30000, 8, 3) +
                     bytes(12) + b"\0\1")
        with self.assertRaises(Image.DecompressionBombError):
            Image.open(path)

    def test_refused_psd_like_files_go_on_to_the_other_plugins(self):
        good = fixtures.psd_bytes(3, 8, 3, 4, 2)
        cases = [("version 2", good[:4] + b"\0\2" + good[6:]),
                 ("cut inside the header", good[:20]),
                 ("too short for a header", b"8BPS\0\1")]
        tried = []

        def factory(fp, filename=None):
            tried.append(fp.read(4))
            raise SyntaxError("not this one either")

        Image.register_open("PSDFILTER-TEST", factory, lambda prefix: prefix[:4] == b"8BPS")
        try:
            for name, data in cases:
                with self.subTest(name):
                    del tried[:]
                    with self.assertRaises(Image.UnidentifiedImageError):
                        Image.open(io.BytesIO(data))
                    self.assertEqual(tried, [b"8BPS"])  # the next plugin was asked
        finally:
            del Image.OPEN["PSDFILTER-TEST"]
            Image.ID.remove("PSDFILTER-TEST")

    def test_no_temporary_file_on_any_road(self):
        f = FIXTURES["rgb8-rle-300x24"]
        with open(f.path, "rb") as fp:
            data = fp.read()
        kept = tempfile.tempdir
        tempfile.tempdir = os.path.join(WORK, "no such folder")
        try:
            with Image.open(io.BytesIO(data)) as image:
                numpy.testing.assert_array_equal(numpy.asarray(image), f.expected)
            with Image.open(io.BytesIO(data[: len(data) // 2])) as image:
                with self.assertRaises(psdfilter.TruncatedError):
                    image.load()
            out = io.BytesIO()
            Image.fromarray(f.expected).save(out, "PSD")
            numpy.testing.assert_array_equal(psdfilter.read(io.BytesIO(out.getvalue())).pixels,
                                             f.expected)
        finally:
            tempfile.tempdir = kept

    def test_a_file_with_a_name_that_is_not_utf8(self):
        f = FIXTURES["rgb8-rle-9x5"]
        path = os.path.join(os.fsencode(WORK), b"\xff\xfe.psd")
        shutil.copy(f.path, path)
        with Image.open(path) as image:
            self.assertIsInstance(image, psdfilter.pillow.PsdfilterImageFile)
            numpy.testing.assert_array_equal(numpy.asarray(image), f.expected)


class DraftTest(unittest.TestCase):
    """draft() and thumbnail() load a smaller image through the host's area
    reducer: each pixel the exact mean of the block it covers."""

    def test_a_whole_factor(self):
        rng = numpy.random.default_rng(41)
        for name, channels, mode in (("grey", 1, "L"), ("rgb", 3, "RGB")):
            with self.subTest(name):
                pixels = rng.integers(0, 256, (48, 64, channels), dtype=numpy.uint8)
                path = os.path.join(WORK, f"draft-{name}.psd")
                psdfilter.write(path, pixels if channels == 3 else pixels[:, :, 0])
                # Means of 4 x 4 blocks, rounded to nearest (no ties: 16 pixels).
                blocks = pixels.reshape(12, 4, 16, 4, channels).astype(numpy.int64)
                expected = ((blocks.sum(axis=(1, 3)) + 8) // 16).astype(numpy.uint8)
                with Image.open(path) as image:
                    self.assertEqual(image.draft(None, (16, 12)), (mode, (0, 0, 16, 12)))
                    self.assertEqual(image.size, (16, 12))
                    got = numpy.asarray(image)
                numpy.testing.assert_array_equal(got.reshape(expected.shape), expected)

    def test_thumbnail_and_what_is_left_alone(self):
        f = FIXTURES["rgb8-rle-300x24"]
        with Image.open(f.path) as image:
            image.thumbnail((30, 30))
            self.assertEqual(image.size, (30, 2))
            full = Image.fromarray(f.expected)
            full.thumbnail((30, 30))
            # A reduction of a reduction, against one of the whole: close.
            difference = numpy.abs(numpy.asarray(image, int) - numpy.asarray(full, int))
            self.assertLessEqual(int(difference.max()), 24)
        for fixture in ("indexed-rle-300x24", "bitmap-rle-300x24", "rgb16-rle-300x24"):
            with self.subTest(fixture), Image.open(FIXTURES[fixture].path) as image:
                self.assertIsNone(image.draft(None, (30, 3)))
                self.assertEqual(image.size, (300, 24))
        with Image.open(f.path) as image:
            self.assertIsNone(image.draft("L", (30, 3)))  # no mode change
            self.assertIsNone(image.draft(None, (200, 20)))  # a factor below 2
            image.load()
            self.assertIsNone(image.draft(None, (30, 3)))  # already loaded


class SaveTest(unittest.TestCase):
    def test_dpi_and_icc_profile(self):
        image = Image.new("RGB", (5, 3), (10, 20, 30))
        path = os.path.join(WORK, "options.psd")
        image.save(path, dpi=(300, 72.5), icc_profile=b"a profile")
        picture = psdfilter.read(path)
        self.assertEqual((picture.resolution, picture.icc_profile), ((300.0, 72.5), b"a profile"))
        with Image.open(path) as back:
            self.assertEqual((back.info["dpi"], back.info["icc_profile"]),
                             ((300.0, 72.5), b"a profile"))
            # The profile goes with the image when saved again; dpi only when asked.
            again = os.path.join(WORK, "again.psd")
            back.save(again)
        self.assertEqual((psdfilter.read(again).icc_profile, psdfilter.read(again).resolution),
                         (b"a profile", None))

    def test_every_save_mode(self):
        rng = numpy.random.default_rng(3)
        rgb = Image.fromarray(rng.integers(0, 256, (7, 11, 3), dtype=numpy.uint8))
        cases = [("1", rgb.convert("1"), "Bitmap"), ("L", rgb.convert("L"), "Grayscale"),
                 ("P", rgb.convert("P"), "Indexed"), ("RGB", rgb, "RGB")]
        for name, image, psd_mode in cases:
            with self.subTest(name):
                path = os.path.join(WORK, f"saved-{name}.psd")
                image.save(path)
                self.assertEqual(psdfilter.read(path).mode, psd_mode)
                with Image.open(path) as back:
                    self.assertEqual(back.mode, image.mode)
                    numpy.testing.assert_array_equal(numpy.asarray(back), numpy.asarray(image))
                    if name == "P":
                        n = len(image.getpalette()) // 3
                        self.assertEqual(back.getpalette()[: 3 * n], image.getpalette())

    def test_other_modes_are_refused_naming_those_saved(self):
        for mode in ("RGBA", "I;16", "F", "CMYK"):
            with self.subTest(mode):
                with self.assertRaises(OSError) as caught:
                    Image.new(mode, (2, 2)).save(os.path.join(WORK, "refused.psd"))
                self.assertIn("modes 1, L, P and RGB", str(caught.exception))


if __name__ == "__main__":
    unittest.main()
