"""layer.numpy() in every mode and depth that holds layers: colour="stored"
gives the samples as the file stores them, "converted" (the default) as
read() converts the same samples held as the composite, the layer's
transparency kept; and the mask at the document's depth."""
import os
import tempfile
import unittest

import numpy

import fixtures  # puts tests/support on the path
import imagefiles
import psdfilter

W, H = 5, 3
DTYPES = {8: numpy.dtype(">u1"), 16: numpy.dtype(">u2"), 32: numpy.dtype(">f4")}
# mode, depth, colour channels, the converted array's colour channels
CASES = [("Grayscale", 1, 8, 1, 1), ("Grayscale", 1, 32, 1, 1), ("RGB", 3, 16, 3, 3),
         ("RGB", 3, 32, 3, 3), ("Lab", 9, 8, 3, 3), ("Lab", 9, 16, 3, 3), ("CMYK", 4, 8, 4, 3),
         ("CMYK", 4, 16, 4, 3), ("Duotone", 8, 16, 1, 1)]


def samples(rng, depth, shape):
    if depth == 32:
        return rng.uniform(-0.25, 1.5, shape).astype(numpy.float32)
    return rng.integers(0, 2 ** depth, shape).astype(numpy.uint16 if depth == 16 else numpy.uint8)


def layered(path, mode, depth, colours, rng):
    """A W x H file whose composite and only layer hold the same colours;
    the layer has a transparency and a 2 x 2 mask at (1, 1)."""
    planes = samples(rng, depth, (colours, H, W))
    alpha = samples(rng, depth, (H, W))
    alpha.flat[0] = 0
    alpha.flat[1] = 1 if depth == 32 else 2 ** depth - 1
    mask = samples(rng, depth, (2, 2))
    big = DTYPES[depth]
    channels = {-1: alpha.astype(big).tobytes(), -2: mask.astype(big).tobytes()}
    for c in range(colours):
        channels[c] = planes[c].astype(big).tobytes()
    layer = imagefiles.layer_record(0, 0, H, W, channels, name="Known", mask=(1, 1, 3, 3, 0, 0))
    rows = [[planes[c][y].astype(big).tobytes() for y in range(H)] for c in range(colours)]
    with open(path, "wb") as f:
        f.write(imagefiles.psd_file(mode, depth, W, H, rows, False,
                                    layers=imagefiles.layer_section([layer], depth=depth)))
    return planes, alpha, mask


class LayerPixelsTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.rng = numpy.random.default_rng(3)

    def tearDown(self):
        self.folder.cleanup()

    def test_stored_and_converted_in_every_mode(self):
        for name, mode, depth, colours, shown in CASES:
            with self.subTest(mode=name, depth=depth):
                path = os.path.join(self.folder.name, f"{name}{depth}.psd")
                planes, alpha, mask = layered(path, mode, depth, colours, self.rng)
                with psdfilter.open(path) as doc:
                    self.assertEqual((doc.mode, doc.depth), (name, depth))
                    layer = doc[0]
                    stored = layer.numpy(colour="stored")
                    converted = layer.numpy()
                    stored_mask = layer.numpy("mask", colour="stored")
                    converted_mask = layer.numpy("mask")
                native = DTYPES[depth].newbyteorder("=")
                self.assertEqual(stored.dtype, native)
                self.assertEqual(stored.shape, (H, W, colours + 1))
                numpy.testing.assert_array_equal(stored[..., :colours],
                                                 numpy.moveaxis(planes, 0, -1))
                numpy.testing.assert_array_equal(stored[..., -1], alpha)
                # Converted: the composite's colours, the layer's own alpha.
                self.assertEqual(converted.dtype, numpy.uint8 if depth == 8 else numpy.uint16)
                self.assertEqual(converted.shape, (H, W, shown + 1))
                composite = psdfilter.read(path).pixels
                composite = composite.reshape(H, W, -1)
                numpy.testing.assert_array_equal(converted[..., :shown], composite)
                if depth == 32:
                    want = numpy.rint(numpy.clip(alpha, 0, 1) * 65535).astype(numpy.uint16)
                    numpy.testing.assert_array_equal(converted[..., -1], want)
                    self.assertEqual(converted_mask.dtype, numpy.uint16)
                    numpy.testing.assert_array_equal(
                        converted_mask, numpy.rint(numpy.clip(mask, 0, 1) * 65535))
                else:
                    numpy.testing.assert_array_equal(converted[..., -1], alpha)
                    numpy.testing.assert_array_equal(converted_mask, stored_mask)
                self.assertEqual(stored_mask.dtype, native)
                numpy.testing.assert_array_equal(stored_mask, mask)

    def test_stored_samples_are_psd_tools_before_its_scaling(self):
        """On Krita's CMYK files of 8 and 16 bits: psd-tools' layer.numpy()
        is our stored samples over 255 or 65535."""
        try:
            from psd_tools import PSDImage
        except ImportError:
            self.skipTest("psd-tools is missing (Debian package python3-psd-tools)")
        peers = os.path.join(fixtures.ROOT, "tests", "fixtures", "peers")
        for name, top in (("krita_cmyk_layers.psd", 255), ("krita_cmyk_layers16.psd", 65535)):
            path = os.path.join(peers, name)
            theirs = list(PSDImage.open(path).descendants())
            with psdfilter.open(path) as doc:
                ours = list(doc.descendants())
                self.assertEqual(len(ours), len(theirs))
                for layer, peer in zip(ours, theirs):
                    with self.subTest(file=name, layer=layer.name):
                        stored = layer.numpy(colour="stored")
                        self.assertEqual(stored.dtype, numpy.uint8 if top == 255 else numpy.uint16)
                        numpy.testing.assert_allclose(stored / top, peer.numpy(), atol=1e-6)

    def test_refusals(self):
        path = os.path.join(self.folder.name, "rgb.psd")
        layered(path, 3, 8, 3, self.rng)
        with psdfilter.open(path) as doc:
            with self.assertRaisesRegex(ValueError, 'colour must be "converted" or "stored"'):
                doc[0].numpy(colour="linear")
        path = os.path.join(self.folder.name, "multichannel.psd")
        layered(path, 7, 8, 2, self.rng)
        with psdfilter.open(path) as doc:
            with self.assertRaisesRegex(psdfilter.Error, "not from Multichannel ones"):
                doc[0].numpy(colour="stored")


if __name__ == "__main__":
    unittest.main()
