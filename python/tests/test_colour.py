"""read() of the colour modes the host converts (CMYK, Lab, 32-bit, Duotone,
Multichannel), and read(colour="stored"): the samples as the file stores
them, with the file's own profile. The conversions themselves are checked
against LittleCMS in host.ColourTest."""
import os
import shutil
import struct
import tempfile
import unittest

import numpy

import fixtures
import imagefiles
import psdfilter


def setUpModule():
    global WORK
    WORK = tempfile.mkdtemp(prefix="psdfilter-colour-")


def tearDownModule():
    shutil.rmtree(WORK)


def resource(rid, data):
    return b"8BIM" + struct.pack(">HHI", rid, 0, len(data)) + data + b"\0" * (len(data) % 2)


def write(name, mode, depth, samples, resources=b""):
    """A raw file of samples (height x width x channels, in the file's own
    numbers)."""
    h, w, n = samples.shape
    big = {8: ">u1", 16: ">u2", 32: ">f4"}[depth]
    planes = [[samples[y, :, c].astype(big).tobytes() for y in range(h)] for c in range(n)]
    path = os.path.join(WORK, name)
    with open(path, "wb") as f:
        f.write(imagefiles.psd_file(mode, depth, w, h, planes, False, resources=resources))
    return path


RNG = numpy.random.default_rng(9)
PROFILE = b"a profile of the stored samples, as the file holds it"


class StoredTest(unittest.TestCase):
    def test_stored_samples_are_the_files(self):
        cases = [  # name, mode, depth, channels, dtype
            ("cmyk16", 4, 16, 4, numpy.uint16), ("cmyk8", 4, 8, 4, numpy.uint8),
            ("lab8a", 9, 8, 4, numpy.uint8), ("rgb32", 3, 32, 3, numpy.float32),
            ("grey32", 1, 32, 1, numpy.float32), ("rgb8", 3, 8, 3, numpy.uint8)]
        for name, mode, depth, channels, dtype in cases:
            with self.subTest(name):
                if depth == 32:
                    samples = RNG.random((5, 7, channels), dtype=numpy.float32)
                    samples[0, 0, 0] = numpy.nan
                    samples[0, 1, 0] = numpy.inf
                    samples[0, 2, 0] = 3.5
                else:
                    samples = RNG.integers(0, 256 if depth == 8 else 65536, (5, 7, channels))
                path = write(name + ".psd", mode, depth, samples, resource(1039, PROFILE))
                stored = psdfilter.read(path, colour="stored")
                self.assertEqual(stored.pixels.dtype, dtype)
                want = samples.astype(dtype)
                if channels == 1:
                    want = want[:, :, 0]
                numpy.testing.assert_array_equal(stored.pixels, want)
                self.assertEqual(stored.icc_profile, PROFILE)
                self.assertEqual(stored.alpha, name == "lab8a")
                self.assertEqual(stored.mode, psdfilter.info(path)["colorMode"])

    def test_converted_pictures_carry_srgb(self):
        samples = RNG.integers(0, 65536, (4, 6, 4))
        path = write("cmyk16p.psd", 4, 16, samples, resource(1039, PROFILE))
        picture = psdfilter.read(path)
        self.assertEqual((picture.mode, picture.pixels.dtype, picture.shape),
                         ("CMYK", numpy.uint16, (4, 6, 3)))
        # Not a CMYK profile: the naive formula, and sRGB for the output.
        self.assertEqual(picture.icc_profile[16:20], b"RGB ")
        [said] = picture.warnings  # as psdtool warns
        self.assertTrue(said.endswith("CMYK converted by the naive formula R = (1 - C)(1 - K), "
                                      "G = (1 - M)(1 - K), B = (1 - Y)(1 - K)"), said)
        c, k = samples[..., :3].astype(float), samples[..., 3:].astype(float)
        numpy.testing.assert_allclose(picture.pixels, c * k / 65535, atol=1)
        grey = write("grey32.psd", 1, 32, numpy.full((2, 3, 1), 0.5, numpy.float32))
        picture = psdfilter.read(grey)
        self.assertEqual((picture.pixels.dtype, picture.shape), (numpy.uint16, (2, 3)))
        self.assertEqual(picture.icc_profile[16:20], b"GRAY")
        [said] = picture.warnings
        self.assertIn("the 32-bit samples are taken as", said)
        # Linear 0.5 is sRGB 0.7354.
        self.assertLessEqual(abs(int(picture.pixels[0, 0]) - round(0.735357 * 65535)), 2)

    def test_colour_is_converted_or_stored(self):
        path = write("rgb8.psd", 3, 8, RNG.integers(0, 256, (2, 2, 3)))
        with self.assertRaises(ValueError):
            psdfilter.read(path, colour="raw")


if __name__ == "__main__":
    unittest.main()
