"""psdfilter's functions against files of known pixels, the module's own rows,
psdtool, hostile files and threads."""
import errno
import glob
import json
import os
import struct
import shutil
import tempfile
import threading
import unittest

import numpy

import fixtures
import psdfilter


def setUpModule():
    global WORK, FIXTURES
    WORK = tempfile.mkdtemp(prefix="psdfilter-test-")
    FIXTURES = fixtures.make_all(WORK)


def tearDownModule():
    shutil.rmtree(WORK)


def write_file(name, data):
    path = os.path.join(WORK, name)
    with open(path, "wb") as f:
        f.write(data)
    return path


class ReadTest(unittest.TestCase):
    def test_read_gives_the_pixels_of_every_kind(self):
        for f in FIXTURES:
            with self.subTest(f.name):
                picture = psdfilter.read(f.path)
                self.assertEqual(picture.pixels.dtype, f.expected.dtype)
                numpy.testing.assert_array_equal(picture.pixels, f.expected)
                self.assertEqual(picture.mode, fixtures.MODE_NAMES[f.kind.mode])
                self.assertEqual(picture.alpha, f.kind.used in (2, 4))
                if f.palette is None:
                    self.assertIsNone(picture.palette)
                else:
                    numpy.testing.assert_array_equal(picture.palette, f.palette)
                self.assertIs(numpy.asarray(picture), picture.pixels)

    def test_rows_give_what_read_gives(self):
        for f in FIXTURES:
            with self.subTest(f.name):
                with psdfilter.rows(f.path) as rows:
                    self.assertEqual((rows.width, rows.height), (f.width, f.height))
                    self.assertEqual(rows.mode, fixtures.MODE_NAMES[f.kind.mode])
                    self.assertEqual(rows.dtype, f.expected.dtype)
                    got = list(rows)
                    self.assertEqual(rows.rows_read, f.height)
                    if f.palette is not None:
                        numpy.testing.assert_array_equal(rows.palette, f.palette)
                numpy.testing.assert_array_equal(numpy.stack(got), f.expected)
                self.assertEqual(got[0].shape, f.expected.shape[1:])

    @unittest.skipUnless(fixtures.PSDRAW, "PSDFILTER_PSDRAW not set (ctest sets it)")
    def test_read_equals_the_modules_rows(self):
        paths = [f.path for f in FIXTURES] + glob.glob(os.path.join(fixtures.SAMPLES, "*.psd"))
        for path in paths:
            with self.subTest(os.path.basename(path)):
                picture = psdfilter.read(path, matte="none")
                pixels, palette = fixtures.module_rows(path, picture.transparency_channel)
                numpy.testing.assert_array_equal(picture.pixels, pixels)
                if palette is not None:
                    numpy.testing.assert_array_equal(picture.palette, palette)

    @unittest.skipUnless(fixtures.PSDTOOL, "PSDFILTER_PSDTOOL not set (ctest sets it)")
    def test_read_equals_psdtools_pngs(self):
        from PIL import Image
        # Where psdtool's PNGs show the same channels: it does not apply the
        # transparency rules yet.
        same = {"bitmap", "gray8", "gray16", "indexed", "rgb8", "rgb16", "rgba8", "rgba16",
                "rgb5", "grey-selection"}
        paths = [f.path for f in FIXTURES if f.width == 300 and f.rle and f.kind.name in same]
        paths += glob.glob(os.path.join(fixtures.SAMPLES, "*.psd"))
        for path in paths:
            with self.subTest(os.path.basename(path)):
                png = os.path.join(WORK, os.path.basename(path) + ".png")
                fixtures.psdtool("topng", path, png)
                picture = psdfilter.read(path)
                with Image.open(png) as image:
                    theirs = numpy.asarray(image)
                    ours = picture.pixels
                    if image.mode == "1":
                        ours = ~ours  # PNG grey: 1 is white
                    elif image.mode == "P":
                        palette = numpy.array(image.getpalette(), numpy.uint8).reshape(-1, 3)
                        numpy.testing.assert_array_equal(palette, picture.palette)
                    elif ours.dtype == numpy.uint16 and image.mode in ("RGB", "RGBA"):
                        ours = ours >> 8  # Pillow reads 16-bit colour PNGs as 8-bit
                numpy.testing.assert_array_equal(theirs, ours)

    def test_paths_of_every_form(self):
        path = FIXTURES[0].path
        expected = FIXTURES[0].expected
        import pathlib
        for p in (path, os.fsencode(path), pathlib.Path(path)):
            with self.subTest(type(p).__name__):
                numpy.testing.assert_array_equal(psdfilter.read(p).pixels, expected)
        with self.assertRaises(TypeError):
            psdfilter.read(3)


class InfoTest(unittest.TestCase):
    def test_fields(self):
        f = next(f for f in FIXTURES if f.kind.name == "rgba8" and f.rle)
        d = psdfilter.info(f.path)
        self.assertEqual((d["width"], d["height"], d["colorMode"], d["depth"], d["channels"]),
                         (f.width, f.height, "RGB", 8, 4))
        self.assertEqual((d["compression"], d["compressionWord"]), ("Run Length", 1))

    @unittest.skipUnless(fixtures.PSDTOOL, "PSDFILTER_PSDTOOL not set (ctest sets it)")
    def test_info_is_psdtools_info_json(self):
        paths = [f.path for f in FIXTURES] + glob.glob(os.path.join(fixtures.SAMPLES, "*.psd"))
        paths.append(write_file("gray32.psd", fixtures.psd_bytes(1, 32, 1, 3, 2)))
        resolution = fixtures.resource(1005, struct.pack(">IHHIHH", 300 << 16, 1, 1, 150 << 16,
                                                         2, 1))
        lab = fixtures.psd_bytes(9, 8, 3, 4, 2)
        lab = lab[:30] + struct.pack(">I", len(resolution)) + resolution + lab[34:]
        paths.append(write_file("lab.psd", lab))
        # What the record must carry over exactly: a resolution that is no
        # whole number, a channel name that is not UTF-8, a note.
        odd = fixtures.resource(1005, struct.pack(">IHHIHH", (72 << 16) + 1, 1, 1, 1, 1, 1))
        odd += fixtures.resource(1006, b"\x03a\xff\x01")
        odd += fixtures.resource(1057, b"\0\0")
        grey = fixtures.psd_bytes(1, 8, 2, 3, 2)
        grey = grey[:30] + struct.pack(">I", len(odd)) + odd + grey[34:]
        paths.append(write_file("odd.psd", grey))
        theirs = json.loads(fixtures.psdtool("info", "--json", *paths))
        for path, expected in zip(paths, theirs):
            with self.subTest(os.path.basename(path)):
                ours = psdfilter.info(path)
                self.assertEqual(list(ours.items()), list(expected.items()))
        odd = psdfilter.info(paths[-1])
        self.assertEqual(odd["resolution"]["x"], 72.00001526)
        self.assertEqual(odd["extraChannelNames"], ["a\ufffd\x01"])
        self.assertIn("resource 1057", odd["notes"][0])


class ErrorTest(unittest.TestCase):
    """Each failure raises its own psdfilter.Error subclass from every call
    that reads, with the host's message naming the file."""

    def cases(self):
        good = fixtures.psd_bytes(3, 8, 3, 300, 4, rle=True)
        # The compression word of a raw file, set to 2 (ZIP).
        zipped = bytearray(fixtures.psd_bytes(1, 8, 1, 4, 2))
        zipped[26 + 12: 26 + 14] = b"\x00\x02"
        missing = os.path.join(WORK, "missing.psd")
        return [
            ("text", write_file("text.psd", b"hello, this is no image at all\n" * 3),
             psdfilter.NotPSDError, "not a PSD file"),
            ("short", write_file("short.psd", b"8BPS\x00\x01"), psdfilter.NotPSDError,
             "too short"),
            ("missing", missing, psdfilter.OpenError, "No such file"),
            ("folder", WORK, psdfilter.OpenError, "cannot open"),
            ("mode5", write_file("mode5.psd", fixtures.psd_bytes(5, 8, 4, 3, 2)),
             psdfilter.UnsupportedModeError, "mode 5"),
            ("zip", write_file("zip.psd", bytes(zipped)), psdfilter.UnsupportedModeError,
             "ZIP"),
            ("truncated", write_file("truncated.psd", good[: len(good) * 3 // 4]),
             psdfilter.TruncatedError, "truncated"),
        ]

    def test_every_reading_call_raises_the_subclass(self):
        calls = {"read": psdfilter.read, "rows": lambda p: list(psdfilter.rows(p))}
        for name, path, error, words in self.cases():
            for call_name, call in calls.items():
                with self.subTest(f"{name} {call_name}"):
                    with self.assertRaises(error) as caught:
                        call(path)
                    message = str(caught.exception)
                    self.assertTrue(message.startswith(path + ": "), message)
                    self.assertIn(words, message)
                    self.assertEqual(caught.exception.path, path)
                    self.assertIsInstance(caught.exception, OSError)

    def test_info_refuses_only_what_it_cannot_describe(self):
        for name, path, error, _ in self.cases():
            with self.subTest(name):
                if error in (psdfilter.NotPSDError, psdfilter.OpenError):
                    with self.assertRaises(error):
                        psdfilter.info(path)
                else:
                    d = psdfilter.info(path)
                    self.assertEqual(d["file"], path)
                    # fltInfo refuses colour modes above RGB: the file's own
                    # description comes with the refusal.
                    self.assertEqual("refused" in d, name == "mode5")

    def test_each_class_of_failure_of_the_host_has_its_exception(self):
        from psdfilter import _errors, _psdfilter
        classes = set(_psdfilter.FAILURE_CLASSES)
        self.assertLessEqual(set(_errors._BY_CLASS), classes)
        self.assertEqual(classes - set(_errors._BY_CLASS), {"none", "out-of-memory", "other"})
        for name in classes:
            with self.subTest(name):
                e = _errors.make_error(-7, "load", "p: m", "p", 5, name)
                self.assertIs(type(e), _errors._BY_CLASS.get(name, psdfilter.Error))
                self.assertEqual((str(e), e.path, e.code, e.operation), ("p: m", "p", -7, "load"))
        self.assertEqual(_psdfilter.RESULT_CODES["FLT_E_READ"], -7)
        self.assertEqual(_psdfilter.RESULT_CODES["kHostNoComposite"], -1010)

    def test_open_error_carries_errno(self):
        with self.assertRaises(psdfilter.OpenError) as caught:
            psdfilter.read(os.path.join(WORK, "missing.psd"))
        self.assertEqual(caught.exception.errno, errno.ENOENT)

    def test_a_file_cut_inside_the_image_data_fails_while_iterating(self):
        # Run-length 8-bit grey of noise, 64 x 400, cut at three quarters:
        # long enough for the host to start, and the rows before the cut
        # come first.
        f = next(f for f in FIXTURES if f.kind.name == "gray8" and f.rle and f.width == 300)
        with open(f.path, "rb") as src:
            data = src.read()
        path = write_file("cut.psd", data[: len(data) * 3 // 4])
        rows = psdfilter.rows(path)
        got = []
        with self.assertRaises(psdfilter.TruncatedError):
            for row in rows:
                got.append(row)
        self.assertGreater(len(got), 0)
        numpy.testing.assert_array_equal(numpy.stack(got), f.expected[: len(got)])
        self.assertEqual(list(rows), [])  # reported once; then the iteration is over


def with_resources(kind, width, height, resources, planes=None, rle=True):
    """A file of the kind's layout with these image resources."""
    import imagefiles
    k = next(k for k in fixtures.KINDS if k.name == kind)
    row = bytes(range(k.depth * width // 8))
    planes = planes or [[row] * height for _ in range(k.channels)]
    colour_data = bytes(768) if k.mode == 2 else b""
    return imagefiles.psd_file(k.mode, k.depth, width, height, planes, rle, colour_data,
                               b"".join(resources))


class HostRulesTest(unittest.TestCase):
    """What the host decides about a file reaches read(), rows() and their
    attributes."""

    def test_no_composite(self):
        resource = fixtures.resource(1057, struct.pack(">IB", 1, 0))
        path = write_file("no-composite.psd", with_resources("rgb8", 8, 3, [resource]))
        for call in (psdfilter.read, lambda p, **k: list(psdfilter.rows(p, **k))):
            with self.assertRaises(psdfilter.NoCompositeError) as caught:
                call(path)
            self.assertIn("without a composite", str(caught.exception))
        picture = psdfilter.read(path, allow_no_composite=True)
        self.assertFalse(picture.composite)
        self.assertEqual(picture.pixels.shape, (3, 8, 3))
        self.assertEqual(len(list(psdfilter.rows(path, allow_no_composite=True))), 3)
        self.assertTrue(psdfilter.read(FIXTURES[0].path).composite)

    def test_profile_resolution_and_transparent_entry(self):
        profile = b"a colour profile's bytes, odd length"
        resolution = struct.pack(">IHHIHH", int(72.5 * 65536), 1, 1, 300 * 65536, 2, 1)
        resources = [fixtures.resource(1039, profile), fixtures.resource(1005, resolution),
                     fixtures.resource(1047, struct.pack(">H", 5))]
        path = write_file("extras.psd", with_resources("indexed", 8, 2, resources))
        picture = psdfilter.read(path)
        self.assertEqual(picture.icc_profile, profile)
        self.assertEqual(picture.resolution, (72.5, 300.0))
        self.assertEqual(picture.transparent_index, 5)
        info = psdfilter.rows(path).info
        self.assertEqual((info["icc_profile"], info["resolution"], info["transparent_index"]),
                         (profile, (72.5, 300.0), 5))
        plain = psdfilter.read(FIXTURES[0].path)
        self.assertEqual((plain.icc_profile, plain.resolution, plain.transparent_index),
                         (None, None, None))

    def test_white_matte(self):
        # Colours blended over white: stored = colour x alpha + (1 - alpha).
        rng = numpy.random.default_rng(5)
        colour = rng.integers(0, 256, (4, 16, 3)).astype(numpy.int64)
        alpha = rng.integers(0, 256, (4, 16, 1)).astype(numpy.int64)
        alpha[0, :4] = 0
        alpha[0, 4:8] = 255
        stored = (colour * alpha + 127) // 255 + 255 - alpha
        rgba = numpy.concatenate([stored, alpha], axis=2).astype(numpy.uint8)
        planes = [[rgba[y, :, c].tobytes() for y in range(4)] for c in range(4)]
        path = write_file("matte.psd", with_resources("rgba8", 16, 4, [], planes))
        # The host's un-blending: round((stored - (255 - alpha)) x 255 / alpha),
        # clamped; alpha 0 and 255 as stored.
        a = alpha.astype(float)
        unblended = numpy.where(
            (alpha > 0) & (alpha < 255),
            numpy.clip(numpy.floor((stored - (255 - a)) * 255 / numpy.maximum(a, 1) + 0.5),
                       0, 255), stored)
        expected = numpy.concatenate([unblended, alpha], axis=2).astype(numpy.uint8)
        cases = [("auto", expected, "un-blended from white"),
                 ("white", expected, "un-blended from white (forced)"),
                 ("none", rgba, "stored colours kept (forced)")]
        for matte, pixels, outcome in cases:
            with self.subTest(matte):
                picture = psdfilter.read(path, matte=matte)
                self.assertEqual(picture.matte, outcome)
                numpy.testing.assert_array_equal(picture.pixels, pixels)
                numpy.testing.assert_array_equal(
                    numpy.stack(list(psdfilter.rows(path, matte=matte))), pixels)
        # Straight colours (random, not blended) are kept by auto.
        straight = next(f for f in FIXTURES if f.kind.name == "rgba8")
        self.assertEqual(psdfilter.read(straight.path).matte, "straight colours, kept")
        with self.assertRaises(ValueError):
            psdfilter.read(path, matte="black")


class HostileFilesTest(unittest.TestCase):
    """Every file of the fuzz corpus and the kept crashers: each call gives a
    result or raises psdfilter.Error; what reads equals the module's rows."""

    def test_corpus(self):
        root = os.path.dirname(fixtures.CORPUS)
        files = sorted(glob.glob(os.path.join(fixtures.CORPUS, "*", "*")) +
                       glob.glob(os.path.join(root, "crashers", "*", "*")))
        files = [f for f in files if os.path.isfile(f) and not f.endswith(".md")]
        self.assertGreater(len(files), 50)
        read = 0
        for path in files:
            with self.subTest(os.path.relpath(path, root)):
                for call in (psdfilter.info, psdfilter.read, lambda p: list(psdfilter.rows(p))):
                    try:
                        call(path)
                    except psdfilter.Error:
                        pass
                try:
                    picture = psdfilter.read(path, matte="none")
                except psdfilter.Error:
                    continue
                read += 1
                # The modes the module's query refuses, which psdraw does not
                # load, and converted colours (32-bit): colour_test checks
                # those against LittleCMS and the stored channels. A file
                # saved without a composite reads as its layers rendered.
                converted = (picture.mode not in ("Bitmap", "Grayscale", "Indexed", "RGB") or
                             fixtures.depth_of(path) == 32 or not picture.composite)
                if fixtures.PSDRAW and not converted:
                    pixels, _ = fixtures.module_rows(path, picture.transparency_channel)
                    numpy.testing.assert_array_equal(picture.pixels, pixels)
        self.assertGreater(read, 10)


class RowsTest(unittest.TestCase):
    def tall(self):
        return write_file("tall.psd", fixtures.psd_bytes(1, 8, 1, 32, 3000, rle=True))

    def test_closing_early_stops_the_load(self):
        for how in ("close", "with"):
            with self.subTest(how):
                rows = psdfilter.rows(self.tall())
                if how == "close":
                    first = [next(rows) for _ in range(3)]
                    rows.close()
                else:
                    with rows:
                        first = [next(rows) for _ in range(3)]
                self.assertEqual(len(first), 3)
                # The module stopped a row or two ahead, not at the end.
                self.assertLessEqual(rows._reader.rows_decoded, 5)
                self.assertEqual(list(rows), [])

    def test_a_dropped_iterator_lets_the_next_one_read(self):
        path = self.tall()
        for _ in range(20):
            rows = psdfilter.rows(path)
            next(rows)
            del rows
        self.assertEqual(len(list(psdfilter.rows(path))), 3000)

    def test_closing_from_another_thread_ends_the_iteration(self):
        rows = psdfilter.rows(self.tall())
        started = threading.Event()
        outcome = []

        def iterate():
            try:
                n = 0
                for _ in rows:
                    n += 1
                    started.set()
                outcome.append(n)
            except Exception as e:  # the failure under test
                outcome.append(e)
            started.set()

        t = threading.Thread(target=iterate)
        t.start()
        started.wait()
        rows.close()
        t.join()
        self.assertIsInstance(outcome[0], int, outcome)
        self.assertGreater(outcome[0], 0)

    def test_threads_sharing_an_iterator_get_every_row_once(self):
        rows = psdfilter.rows(FIXTURES[-1].path)
        got = []
        threads = [threading.Thread(target=lambda: got.extend(rows)) for _ in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(len(got), FIXTURES[-1].height)
        self.assertEqual(sorted(r.tobytes() for r in got),
                         sorted(r.tobytes() for r in FIXTURES[-1].expected))

    def test_an_exhausted_iterator_stays_exhausted(self):
        rows = psdfilter.rows(FIXTURES[0].path)
        self.assertEqual(len(list(rows)), FIXTURES[0].height)
        with self.assertRaises(StopIteration):
            next(rows)


class WriteTest(unittest.TestCase):
    def test_round_trip_of_every_save_kind(self):
        rng = numpy.random.default_rng(7)
        palette = rng.integers(0, 256, (5, 3), dtype=numpy.uint8)
        cases = [
            ("bitmap", rng.integers(0, 2, (6, 13)).astype(bool), None, "Bitmap"),
            ("grey", rng.integers(0, 256, (6, 13), dtype=numpy.uint8), None, "Grayscale"),
            ("grey x 1", rng.integers(0, 256, (6, 13, 1), dtype=numpy.uint8), None,
             "Grayscale"),
            ("indexed", rng.integers(0, 5, (6, 13), dtype=numpy.uint8), palette, "Indexed"),
            ("rgb", rng.integers(0, 256, (6, 300, 3), dtype=numpy.uint8), None, "RGB"),
            ("rgb, not contiguous",
             rng.integers(0, 256, (6, 26, 3), dtype=numpy.uint8)[:, ::2], None, "RGB"),
        ]
        for name, array, pal, mode in cases:
            with self.subTest(name):
                path = os.path.join(WORK, f"written-{name}.psd")
                psdfilter.write(path, array, pal)
                picture = psdfilter.read(path)
                self.assertEqual(picture.mode, mode)
                expected = array[:, :, 0] if array.ndim == 3 and array.shape[2] == 1 else array
                numpy.testing.assert_array_equal(picture.pixels, expected)
                if pal is not None:
                    numpy.testing.assert_array_equal(picture.palette[: len(pal)], pal)
                self.assertEqual(psdfilter.info(path)["compression"], "Run Length")

    def test_refusals_name_what_is_accepted(self):
        grey = numpy.zeros((4, 5), numpy.uint8)
        palette = numpy.zeros((4, 3), numpy.uint8)
        cases = [
            ("float", numpy.zeros((4, 5)), None, TypeError, "float64"),
            ("uint16", numpy.zeros((4, 5), numpy.uint16), None, ValueError, "depth=8"),
            ("list", [[1.5]], None, TypeError, "float64"),
            ("rgba", numpy.zeros((4, 5, 4), numpy.uint8), None, ValueError, 'matte="white"'),
            ("grey + alpha", numpy.zeros((4, 5, 2), numpy.uint8), None, ValueError,
             'matte="white"'),
            ("five channels", numpy.zeros((4, 5, 5), numpy.uint8), None, ValueError, "RGB"),
            ("one row", numpy.zeros(5, numpy.uint8), None, ValueError, "Grayscale"),
            ("bool rgb", numpy.zeros((4, 5, 3), bool), None, ValueError, "Bitmap"),
            ("empty", numpy.zeros((0, 5), numpy.uint8), None, ValueError, "empty"),
            ("too wide", numpy.zeros((1, 30001), bool), None, ValueError, "30000"),
            ("rgb with palette", numpy.zeros((4, 5, 3), numpy.uint8), palette, ValueError,
             "palette"),
            ("bool with palette", numpy.zeros((4, 5), bool), palette, ValueError, "palette"),
            ("float palette", grey, numpy.zeros((4, 3)), TypeError, "palette"),
            ("flat palette", grey, numpy.zeros(12, numpy.uint8), ValueError, "N x 3"),
            ("long palette", grey, numpy.zeros((257, 3), numpy.uint8), ValueError, "256"),
            ("index past the palette", grey + 4, palette, ValueError, "index 4"),
        ]
        for name, array, pal, error, words in cases:
            with self.subTest(name):
                path = os.path.join(WORK, "refused.psd")
                with self.assertRaises(error) as caught:
                    psdfilter.write(path, array, pal)
                self.assertIn(words, str(caught.exception))
                self.assertFalse(os.path.exists(path))

    def test_output_failures(self):
        pixels = numpy.zeros((2, 2), numpy.uint8)
        for name, path in (("no folder", os.path.join(WORK, "no", "such.psd")),
                           ("a folder", WORK)):
            with self.subTest(name):
                with self.assertRaises(psdfilter.WriteError) as caught:
                    psdfilter.write(path, pixels)
                self.assertTrue(str(caught.exception).startswith(path + ": "))

    def test_the_file_appears_whole_and_alone(self):
        folder = tempfile.mkdtemp(dir=WORK)
        path = os.path.join(folder, "out.psd")
        with open(path, "wb") as f:
            f.write(b"old")
        psdfilter.write(path, numpy.full((3, 4), 9, numpy.uint8))
        self.assertEqual(os.listdir(folder), ["out.psd"])
        self.assertTrue((psdfilter.read(path).pixels == 9).all())


class ThreadsTest(unittest.TestCase):
    def test_two_threads_give_what_one_gives(self):
        paths = [f.path for f in FIXTURES]
        alone = [psdfilter.read(p).pixels for p in paths]
        results = {}

        def work(name, order):
            got = {}
            for _ in range(3):
                for i in order:
                    if i % 2:
                        got.setdefault(i, []).append(psdfilter.read(paths[i]).pixels)
                    else:
                        got.setdefault(i, []).append(numpy.stack(list(psdfilter.rows(paths[i]))))
            results[name] = got

        threads = [threading.Thread(target=work, args=("a", range(len(paths)))),
                   threading.Thread(target=work, args=("b", reversed(range(len(paths)))))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for name in ("a", "b"):
            for i, arrays in results[name].items():
                for a in arrays:
                    numpy.testing.assert_array_equal(a, alone[i], f"{name} {paths[i]}")


class PackageTest(unittest.TestCase):
    def test_every_public_name_is_documented(self):
        for name in psdfilter.__all__:
            with self.subTest(name):
                self.assertTrue(getattr(psdfilter, name).__doc__)

    def test_the_module_comes_from_the_package_folder(self):
        folder = os.path.dirname(psdfilter.__file__)
        with open("/proc/self/maps") as f:
            maps = f.read()
        for lib in ("libpsdfilter.so.0", "libfltkernel.so.0"):
            with self.subTest(lib):
                self.assertIn(os.path.join(folder, lib), maps)


if __name__ == "__main__":
    unittest.main()
