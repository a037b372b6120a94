"""Layer.composite() and Group.composite(): one layer or group rendered alone
onto transparency, as psd-tools' layer.composite() gives it, against values
worked out here and against psd-tools on the committed peer files where the
meaning is the same."""
import os
import tempfile
import unittest

import numpy

import fixtures
import psdfilter
from test_layers import divider, layered, solid

import imagefiles

PEERS = os.path.join(fixtures.ROOT, "tests", "fixtures", "peers")


def psd_tools():
    try:
        import psd_tools
    except ImportError:
        raise unittest.SkipTest("psd-tools is missing (Debian package python3-psd-tools)")
    return psd_tools


class CompositeTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        # Blue reaches a row above the canvas.
        self.path = layered(os.path.join(self.folder.name, "layered.psd"), blue_top=-1)

    def tearDown(self):
        self.folder.cleanup()

    def test_layers_and_groups_alone(self):
        with psdfilter.open(self.path) as doc:
            group, orange = doc[1], doc[1][0]
            # The group: Orange (alpha 128, opacity 128) over its bounds.
            pixels = group.composite()
            self.assertEqual((pixels.shape, pixels.dtype), ((2, 3, 4), numpy.uint8))
            self.assertEqual(pixels[0, 0].tolist(), [200, 100, 0, round(128 * 128 / 255)])
            self.assertEqual(group.warnings, [])
            self.assertEqual(orange.composite().tolist(), pixels.tolist())
            # Masked: its mask (0, 255, 255) applied; Blue: all its bounds,
            # also the row above the canvas.
            self.assertEqual(doc[3].composite()[..., 3].tolist(), [[0, 255, 255]])
            self.assertEqual(doc[3].composite()[0, 1].tolist(), [0x50, 0x50, 0x50, 255])
            self.assertEqual(doc[2].composite().shape, (3, 3, 4))
            self.assertEqual(doc[2].composite()[0, 0].tolist(), [0, 0, 255, 255])

    def test_nothing_to_render_and_errors(self):
        path = os.path.join(self.folder.name, "hidden.psd")
        layers = [solid(0, 0, 2, 2, (1, 2, 3), name="Background"), divider(3),
                  solid(0, 0, 2, 2, (9, 9, 9), name="Hidden", flags=2), divider(1, b"norm")]
        planes = [[bytes(2)] * 2] * 3
        with open(path, "wb") as f:
            f.write(imagefiles.psd_file(3, 8, 2, 2, planes, True,
                                        layers=imagefiles.layer_section(layers)))
        doc = psdfilter.open(path)
        group = doc[1]
        self.assertIsNone(group.composite())  # its one member is hidden
        # The hidden layer itself, asked for, is rendered.
        self.assertEqual(group[0].composite()[0, 0].tolist(), [9, 9, 9, 255])
        doc.close()
        with self.assertRaises(ValueError):
            group.composite()

    def test_same_colours_as_the_document(self):
        """The dtype and channels of Document.composite(source="layers"),
        in every mode and depth with peer files."""
        for name in ("krita_layers16.psd", "krita_cmyk_layers.psd", "krita_cmyk_layers16.psd",
                     "agpsd_grey_blend_modes.psd", "agpsd_rgb16_groups.psd"):
            with self.subTest(name), psdfilter.open(os.path.join(PEERS, name)) as doc:
                whole = doc.composite(source="layers")
                for layer in doc.descendants():
                    pixels = layer.composite()
                    if pixels is None:
                        continue
                    self.assertEqual((pixels.dtype, pixels.shape[2]),
                                     (whole.dtype, whole.shape[2]), layer.name)

    def test_same_as_psd_tools(self):
        """psd-tools' layer.composite() on every layer and group of the 8-bit
        peer files, alpha within 1 and colours within 2 where both show.
        Where the meaning differs: a hidden layer psd-tools renders only when
        its layer_filter lets it through (as ours always does); a layer
        clipped to the one below psd-tools gives empty (ours unclipped, not
        compared); and psd-tools blends clipped layers onto a base's partly
        transparent pixels otherwise (agpsd_clipping_groups' Base, left out)."""
        psd_tools_module = psd_tools()
        compared = 0
        for name in ("krita_layers.psd", "gimp_layers.psd", "agpsd_layers.psd",
                     "agpsd_opacity_masks.psd", "krita_clipping_groups.psd",
                     "agpsd_grey_blend_modes.psd"):
            theirs_doc = psd_tools_module.PSDImage.open(os.path.join(PEERS, name))
            # (psd-tools keeps the NUL that ends Krita's Unicode names.)
            theirs = {layer.name.rstrip("\0"): layer for layer in theirs_doc.descendants()}
            with psdfilter.open(os.path.join(PEERS, name)) as doc:
                for layer in doc.descendants():
                    self.assertEqual(layer.bbox, tuple(theirs[layer.name].bbox), layer.name)
                    if layer.clipping_layer or (layer.is_group() and not layer.visible):
                        continue
                    with self.subTest(file=name, layer=layer.name):
                        ours = layer.composite()
                        peer = theirs[layer.name].composite(layer_filter=(
                            None if layer.is_group() else lambda _: True))
                        mode = "LA" if ours.shape[2] == 2 else "RGBA"
                        peer = numpy.asarray(peer.convert(mode)).astype(int)
                        self.assertEqual(ours.shape, peer.shape)
                        ours = ours.astype(int)
                        self.assertLessEqual(abs(ours[..., -1] - peer[..., -1]).max(), 1)
                        shown = (ours[..., -1] > 8) & (peer[..., -1] > 8)
                        self.assertLessEqual(abs(ours[..., :-1] - peer[..., :-1])[shown].max(
                            initial=0), 2)
                        compared += 1
        self.assertGreater(compared, 30)


if __name__ == "__main__":
    unittest.main()
