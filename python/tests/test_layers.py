"""psdfilter.open(): the layer tree with psd-tools' names, pixels on demand,
the composite stored or rendered; and the Pillow plugin's frames, as
Pillow's own PSD plugin gives them."""
import io
import os
import struct
import tempfile
import threading
import unittest

import numpy

import fixtures  # noqa: F401  (puts tests/support on the path)
import imagefiles
import psdfilter

W, H = 6, 4


def solid(top, left, bottom, right, rgb, alpha=255, **kw):
    n = (bottom - top) * (right - left)
    channels = {-1: bytes([alpha]) * n}
    for c, v in enumerate(rgb):
        channels[c] = bytes([v]) * n
    return imagefiles.layer_record(top, left, bottom, right, channels, **kw)


def divider(kind, key=None, name=""):
    data = struct.pack(">I", kind) + (b"8BIM" + key if key else b"")
    return imagefiles.layer_record(0, 0, 0, 0, {-1: b"", 0: b"", 1: b"", 2: b""}, name=name,
                                   blocks=[(b"lsct", data)])


def layered(path, with_mask=True, composite=True, rle=True, blue_top=-1):
    mask = bytes([0, 255, 255])  # 3 x 1
    layers = [
        solid(0, 0, H, W, (10, 20, 30), name="Background"),
        divider(3, name="</Layer group>"),
        solid(1, 1, 3, 4, (200, 100, 0), alpha=128, name="Orange", opacity=128),
        divider(1, b"norm", name="Group"),
        solid(blue_top, 3, 2, 6, (0, 0, 255), name="Blue", blend=b"scrn"),
    ]
    if with_mask:
        layers.append(imagefiles.layer_record(
            3, 0, 4, 3, {-1: b"\xff" * 3, 0: b"\x50" * 3, 1: b"\x50" * 3, 2: b"\x50" * 3,
                         -2: mask}, name="Masked", mask=(3, 0, 4, 3, 255, 0)))
    resources = b""
    if not composite:
        version = struct.pack(">IBIII", 1, 0, 0, 0, 1)
        resources = b"8BIM" + struct.pack(">HHI", 1057, 0, len(version)) + version + b"\0"
    planes = [[bytes([77]) * W] * H] * 3
    with open(path, "wb") as f:
        f.write(imagefiles.psd_file(3, 8, W, H, planes, True, resources=resources,
                                    layers=imagefiles.layer_section(layers, rle=rle)))
    return path


class DocumentTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.path = layered(os.path.join(self.folder.name, "layered.psd"))

    def tearDown(self):
        self.folder.cleanup()

    def test_tree_has_psd_tools_names(self):
        doc = psdfilter.open(self.path)
        self.assertEqual((doc.width, doc.height, doc.mode), (W, H, "RGB"))
        self.assertEqual([layer.name for layer in doc], ["Background", "Group", "Blue", "Masked"])
        group = doc[1]
        self.assertTrue(group.is_group())
        self.assertEqual(group.kind, "group")
        self.assertEqual([layer.name for layer in group], ["Orange"])
        self.assertEqual([layer.name for layer in doc.descendants()],
                         ["Background", "Group", "Orange", "Blue", "Masked"])
        orange = group[0]
        self.assertEqual((orange.kind, orange.opacity, orange.bbox, orange.blend_mode),
                         ("pixel", 128, (1, 1, 4, 3), "norm"))
        self.assertIs(orange.parent, group)
        self.assertEqual(doc[2].blend_mode, "scrn")
        self.assertFalse(doc[2].clipping_layer)
        self.assertEqual(doc[3].mask["bbox"], (0, 3, 3, 4))

    def test_same_as_psd_tools(self):
        try:
            from psd_tools import PSDImage
        except ImportError:
            self.skipTest("psd-tools is missing (Debian package python3-psd-tools)")
        ours = list(psdfilter.open(self.path).descendants())
        theirs = list(PSDImage.open(self.path).descendants())
        self.assertEqual(len(ours), len(theirs))
        for a, b in zip(ours, theirs):
            self.assertEqual((a.name, a.kind, a.visible, a.opacity), (b.name, b.kind, b.visible,
                                                                       b.opacity))
            self.assertEqual(a.blend_mode.encode(), b.blend_mode.value)
            self.assertEqual(a.bbox, tuple(b.bbox), a.name)

    def test_pixels_and_mask_on_demand(self):
        doc = psdfilter.open(self.path)
        orange = doc[1][0].numpy()
        self.assertEqual(orange.shape, (2, 3, 4))
        self.assertEqual(orange[0, 0].tolist(), [200, 100, 0, 128])
        mask = doc[3].numpy("mask")
        self.assertEqual(mask.tolist(), [[0, 255, 255]])
        self.assertIsNone(doc[0].numpy("mask"))

    def test_composite_stored_or_rendered(self):
        doc = psdfilter.open(self.path)
        self.assertEqual((doc.warnings, doc[0].warnings), ([], []))  # before any composite
        stored = doc.composite()
        self.assertEqual(stored[0, 0].tolist(), [77, 77, 77])
        rendered = doc.composite(source="layers")
        self.assertEqual(rendered.shape, (H, W, 4))
        self.assertEqual(rendered[0, 0].tolist(), [10, 20, 30, 255])
        # Orange at 128 x 128 / 255^2 over the background.
        a = 128 / 255 * 128 / 255
        want = [round(b + (o - b) * a) for b, o in zip((10, 20, 30), (200, 100, 0))]
        self.assertTrue(numpy.all(numpy.abs(rendered[2, 1, :3].astype(int) - want) <= 1))
        # Blue screened over the background, its rows above the canvas dropped.
        screen = [round(255 * (1 - (1 - b / 255) * (1 - s / 255))) for b, s in
                  zip((10, 20, 30), (0, 0, 255))]
        self.assertEqual(rendered[0, 5, :3].tolist(), screen)
        self.assertEqual(rendered[0, 2, :3].tolist(), [10, 20, 30])
        # The mask hides the first pixel of the masked layer.
        self.assertEqual(rendered[3, 0, :3].tolist(), [10, 20, 30])
        self.assertEqual(rendered[3, 1, :3].tolist(), [0x50] * 3)
        self.assertEqual(doc.warnings, [])

    def test_streams_are_copied_once_for_every_call(self):
        with open(self.path, "rb") as f:
            data = f.read()
        want = psdfilter.open(self.path)

        def several_calls(doc):
            self.assertEqual([layer.name for layer in doc.descendants()],
                             [layer.name for layer in want.descendants()])
            for _ in range(2):
                self.assertEqual(doc[1][0].numpy().tolist(), want[1][0].numpy().tolist())
                self.assertEqual(doc[3].numpy("mask").tolist(), [[0, 255, 255]])
                self.assertTrue(numpy.array_equal(doc.composite(source="layers"),
                                                  want.composite(source="layers")))
                self.assertTrue(numpy.array_equal(doc.composite(), want.composite()))

        stream = io.BytesIO(data)
        stream.seek(0)
        with psdfilter.open(stream) as doc:
            stream.seek(0)
            stream.truncate()  # the document has its own copy
            several_calls(doc)
        with self.assertRaises(ValueError):
            doc.composite()
        read_end, write_end = os.pipe()
        writer = threading.Thread(target=lambda: (os.write(write_end, data),
                                                  os.close(write_end)))
        writer.start()
        with os.fdopen(read_end, "rb") as pipe:
            doc = psdfilter.open(pipe)
        writer.join()
        several_calls(doc)  # the pipe is read out and closed: the copy serves
        doc.close()
        # A path keeps the file it named, whatever comes to the name.
        with psdfilter.open(self.path) as doc:
            os.replace(layered(os.path.join(self.folder.name, "other.psd"), with_mask=False),
                       self.path)
            several_calls(doc)

    def test_hostile_layers_raise(self):
        data = bytearray(open(self.path, "rb").read())
        data[44 + 16:44 + 18] = b"\x00\x99"  # 153 channels in the first record
        bad = os.path.join(self.folder.name, "bad.psd")
        with open(bad, "wb") as f:
            f.write(data)
        with self.assertRaises(psdfilter.Error) as caught:
            psdfilter.open(bad)
        self.assertIn("layer 0: 153 channels", str(caught.exception))
        self.assertTrue(str(caught.exception).startswith(bad + ": "))
        with self.assertRaises(psdfilter.Error) as caught:
            psdfilter.open(io.BytesIO(data))
        self.assertTrue(str(caught.exception).startswith("<file object>: layer 0: 153 channels"),
                        str(caught.exception))

    def test_refusals_raise_as_info_does(self):
        # What the header and sections refuse: the same exception and
        # message as info() gives, by path and by file object.
        data = open(self.path, "rb").read()
        for what, bad in (("cut", data[:40]), ("not a PSD file", b"GIF89a" + data[6:])):
            for source in (self.path + "." + what, None):
                with self.subTest(what, source=source):
                    if source is not None:
                        with open(source, "wb") as f:
                            f.write(bad)
                    with self.assertRaises(psdfilter.Error) as told:
                        psdfilter.info(source or io.BytesIO(bad))
                    with self.assertRaises(psdfilter.Error) as caught:
                        psdfilter.open(source or io.BytesIO(bad))
                    self.assertIs(type(caught.exception), type(told.exception))
                    self.assertIsNot(type(caught.exception), psdfilter.Error)
                    self.assertEqual(str(caught.exception), str(told.exception))


class PillowFramesTest(unittest.TestCase):
    """The frames as Pillow 9.4's own PSD plugin gives them, on a file it
    reads: raw channels of even sizes within the canvas, no masks (its
    reader pads every channel to an even length and cannot read masks)."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.path = layered(os.path.join(self.folder.name, "frames.psd"), with_mask=False,
                            rle=False, blue_top=0)

    def tearDown(self):
        self.folder.cleanup()

    def test_frames_as_pillows_own(self):
        from PIL import Image, PsdImagePlugin
        import psdfilter.pillow  # noqa: F401
        with open(self.path, "rb") as f:
            own = PsdImagePlugin.PsdImageFile(f)
            own_layers = [(name, mode, bbox) for name, mode, bbox, _ in own.layers]
            own_frames = []
            for n in range(1, own.n_frames + 1):
                own.seek(n)
                own_frames.append((own.tell(), own.mode, own.size))
        with Image.open(self.path) as im:
            self.assertIsInstance(im, psdfilter.pillow.PsdfilterImageFile)
            self.assertEqual(im.n_frames, own.n_frames)
            self.assertEqual(im.n_frames, 5)
            self.assertEqual([(n, m, b) for n, m, b, _ in im.layers], own_layers)
            self.assertEqual(im.tell(), 1)
            self.assertEqual(im.getpixel((0, 0)), (77, 77, 77))  # the composite
            with self.assertRaises(EOFError):
                im.seek(0)
            with self.assertRaises(EOFError):
                im.seek(im.n_frames + 1)
            ours = []
            for n in range(1, im.n_frames + 1):
                im.seek(n)
                ours.append((im.tell(), im.mode, im.size))
            self.assertEqual(ours, own_frames)
            # The pixels are the layer's own, on a canvas of the document's
            # size (Pillow's reader takes the channels in a fixed order, so
            # its own frames mix them up: not compared).
            im.seek(3)  # the orange layer, record 2
            self.assertEqual(im.getpixel((1, 1)), (200, 100, 0, 128))
            self.assertEqual(im.getpixel((0, 0)), (0, 0, 0, 0))
            im.seek(5)  # blue
            self.assertEqual(im.getpixel((5, 1)), (0, 0, 255, 255))


if __name__ == "__main__":
    unittest.main()
