"""What info, read, rows and write take as a file (paths of every form, file
objects, FIFOs) and the exceptions they raise, as Python's own calls do."""
import errno
import io
import os
import pathlib
import pickle
import signal
import stat
import struct
import shutil
import tempfile
import threading
import unittest

import numpy

import fixtures
import psdfilter
from psdfilter import _source


def setUpModule():
    global WORK, FIXTURE, DATA
    WORK = tempfile.mkdtemp(prefix="psdfilter-files-")
    kind = next(k for k in fixtures.KINDS if k.name == "rgb8")
    FIXTURE = fixtures.make(kind, True, 300, 24, WORK, 11)
    with open(FIXTURE.path, "rb") as f:
        DATA = f.read()


def tearDownModule():
    shutil.rmtree(WORK)


class Stream(io.RawIOBase):
    """A non-seekable binary stream handing out its bytes a few at a time."""

    def __init__(self, data, chunk=1000):
        self._data, self._chunk = memoryview(data), chunk

    def readable(self):
        return True

    def readinto(self, b):
        n = min(len(b), self._chunk, len(self._data))
        b[:n] = self._data[:n]
        self._data = self._data[n:]
        return n


def sources():
    """The fixture as each kind of file (name, a function making it)."""
    name = FIXTURE.path
    embedded = os.path.join(WORK, "embedded.bin")
    with open(embedded, "wb") as f:
        f.write(b"junk before the file" + DATA)

    def at_offset():
        f = open(embedded, "rb")
        f.seek(len(b"junk before the file"))
        return f

    return [
        ("str", lambda: name), ("bytes", lambda: os.fsencode(name)),
        ("os.PathLike", lambda: pathlib.Path(name)),
        ("open file", lambda: open(name, "rb")),
        ("unbuffered file", lambda: open(name, "rb", buffering=0)),
        ("file not at its start", at_offset),
        ("io.BytesIO", lambda: io.BytesIO(DATA)),
        ("non-seekable stream", lambda: Stream(DATA)),
        ("buffered stream", lambda: io.BufferedReader(Stream(DATA))),
    ]


class FileObjectTest(unittest.TestCase):
    def test_every_kind_of_file_gives_the_same_pixels(self):
        for name, make in sources():
            for call in ("read", "rows", "info"):
                with self.subTest(f"{name} {call}"):
                    source = make()
                    if call == "read":
                        got = psdfilter.read(source).pixels
                    elif call == "rows":
                        got = numpy.stack(list(psdfilter.rows(source)))
                    else:
                        d = psdfilter.info(source)
                        self.assertEqual((d["width"], d["height"]), (300, 24))
                        continue
                    numpy.testing.assert_array_equal(got, FIXTURE.expected)

    def test_a_seekable_object_is_left_where_it_was(self):
        for name, make in sources():
            source = make()
            if _source.is_path(source) or not source.seekable():
                continue
            with self.subTest(name):
                before = source.tell()
                psdfilter.read(source)
                self.assertEqual(source.tell(), before)

    def test_a_text_file_or_other_object_is_refused(self):
        with open(FIXTURE.path, "r", encoding="latin-1") as text:
            with self.assertRaisesRegex(TypeError, "binary"):
                psdfilter.read(text)
        for wrong in (3, None, [FIXTURE.path]):
            with self.subTest(repr(wrong)):
                with self.assertRaisesRegex(TypeError, "path"):
                    psdfilter.read(wrong)

    def test_failures_name_the_object(self):
        with self.assertRaises(psdfilter.NotPSDError) as caught:
            psdfilter.read(io.BytesIO(b"not a PSD file at all, not at all"))
        self.assertTrue(str(caught.exception).startswith("<file object>: "))
        self.assertIsNone(caught.exception.path)
        cut = os.path.join(WORK, "cut.psd")
        with open(cut, "wb") as f:
            f.write(DATA[: len(DATA) * 3 // 4])
        with open(cut, "rb") as f, self.assertRaises(psdfilter.TruncatedError) as caught:
            psdfilter.read(f)
        self.assertTrue(str(caught.exception).startswith(cut + ": "), str(caught.exception))

    def test_no_named_file_is_made(self):
        # The temporary folder does not exist: a named copy could not be made.
        kept = os.environ.get("TMPDIR")
        os.environ["TMPDIR"] = os.path.join(WORK, "no such folder")
        try:
            numpy.testing.assert_array_equal(psdfilter.read(io.BytesIO(DATA)).pixels,
                                             FIXTURE.expected)
            out = io.BytesIO()
            psdfilter.write(out, FIXTURE.expected)
            numpy.testing.assert_array_equal(psdfilter.read(io.BytesIO(out.getvalue())).pixels,
                                             FIXTURE.expected)
            with _source.Source(None, None, _source.unnamed_file()) as unnamed:
                self.assertEqual(os.fstat(unnamed._fd).st_nlink, 0)
        finally:
            if kept is None:
                del os.environ["TMPDIR"]
            else:
                os.environ["TMPDIR"] = kept

    def test_write_into_file_objects(self):
        targets = [("io.BytesIO", io.BytesIO),
                   ("open file", lambda: open(os.path.join(WORK, "into.psd"), "w+b"))]
        for name, make in targets:
            with self.subTest(name):
                target = make()
                target.write(b"before")
                psdfilter.write(target, FIXTURE.expected)
                target.seek(0)
                self.assertEqual(target.read(6), b"before")
                numpy.testing.assert_array_equal(psdfilter.read(target).pixels,
                                                 FIXTURE.expected)
                target.close()


class PathTest(unittest.TestCase):
    def test_a_nul_is_refused_and_creates_nothing(self):
        folder = tempfile.mkdtemp(dir=WORK)
        for name in ("safe.png\0.psd", b"safe.png\0.psd"):
            path = os.path.join(folder, name) if isinstance(name, str) else \
                os.path.join(os.fsencode(folder), name)
            with self.subTest(repr(name)):
                for call in (psdfilter.read, psdfilter.info, psdfilter.rows,
                             lambda p: psdfilter.write(p, FIXTURE.expected)):
                    with self.assertRaisesRegex(ValueError, "null"):
                        call(path)
        self.assertEqual(os.listdir(folder), [])

    def test_names_that_are_not_utf8(self):
        folder = os.fsencode(tempfile.mkdtemp(dir=WORK))
        path = os.path.join(folder, b"caf\xe9 \xff.psd")
        psdfilter.write(path, FIXTURE.expected)
        self.assertEqual(os.listdir(folder), [b"caf\xe9 \xff.psd"])
        shown = os.fsdecode(path)
        for given in (path, shown, pathlib.Path(shown)):
            with self.subTest(repr(given)):
                numpy.testing.assert_array_equal(psdfilter.read(given).pixels, FIXTURE.expected)
                self.assertEqual(psdfilter.info(given)["file"], shown)
        missing = os.path.join(folder, b"\xff missing.psd")
        with self.assertRaises(FileNotFoundError) as caught:
            psdfilter.read(missing)
        self.assertEqual(caught.exception.filename, os.fsdecode(missing))
        with self.assertRaises(psdfilter.WriteError) as caught:
            psdfilter.write(os.path.join(folder, b"\xff no folder", b"x.psd"), FIXTURE.expected)
        self.assertIn(b"\xff no folder", os.fsencode(str(caught.exception)))


def fds_reaching():
    """The names that the descriptors of this process reach."""
    names = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            names.add(os.readlink(os.path.join("/proc/self/fd", fd)))
        except OSError:
            pass
    return names


def fifo():
    path = os.path.join(tempfile.mkdtemp(dir=WORK), "fifo")
    os.mkfifo(path)
    return path


class FifoTest(unittest.TestCase):
    def setUp(self):
        self._wait = _source.WRITER_WAIT

    def tearDown(self):
        _source.WRITER_WAIT = self._wait

    def test_a_fifo_with_a_writer_is_read(self):
        path = fifo()

        def write():
            with open(path, "wb") as f:
                for i in range(0, len(DATA), 777):
                    f.write(DATA[i:i + 777])

        writer = threading.Thread(target=write)
        writer.start()
        picture = psdfilter.read(path)
        writer.join()
        numpy.testing.assert_array_equal(picture.pixels, FIXTURE.expected)

    def test_a_fifo_without_a_writer_is_refused(self):
        _source.WRITER_WAIT = 0.2
        path = fifo()
        for call in (psdfilter.read, psdfilter.info, psdfilter.rows):
            with self.subTest(call.__name__):
                with self.assertRaises(psdfilter.OpenError) as caught:
                    call(path)
                self.assertIsInstance(caught.exception, TimeoutError)
                self.assertEqual(caught.exception.errno, errno.ETIMEDOUT)
                self.assertIn("no writer", str(caught.exception))

    @unittest.skipUnless(threading.current_thread() is threading.main_thread(), "signals")
    def test_ctrl_c_while_waiting_for_a_writer(self):
        # Sent once read() has the FIFO open (so it comes inside the call,
        # however slowly this process runs), not at a time that a loaded
        # machine may reach before the call.
        _source.WRITER_WAIT = 600
        path = fifo()
        done = threading.Event()

        def send():
            while not done.is_set():
                if os.path.realpath(path) in fds_reaching():
                    os.kill(os.getpid(), signal.SIGINT)
                    return
                done.wait(0.01)

        sender = threading.Thread(target=send)
        sender.start()
        try:
            with self.assertRaises(KeyboardInterrupt):
                psdfilter.read(path)
        finally:
            done.set()
            sender.join()

    def test_an_endless_device_is_read_only_as_far_as_it_tells(self):
        with self.assertRaises(psdfilter.NotPSDError):
            psdfilter.read("/dev/zero")


class CopyTest(unittest.TestCase):
    """A stream is copied as psdtool copies standard input or a pipe: the
    header alone of what is no PSD file, and a refusal of one that goes on
    past the limit (2 GiB; lowered here to the fixture's length)."""

    def setUp(self):
        self._limit = _source._Copy.LIMIT

    def tearDown(self):
        _source._Copy.LIMIT = self._limit

    def streams(self, data):
        """The bytes as each kind of stream that is copied."""
        path = fifo()

        def through_fifo():
            def write():
                with open(path, "wb") as f:
                    f.write(data)
            writer = threading.Thread(target=write)
            writer.start()
            self.addCleanup(writer.join)
            return path

        return [("non-seekable stream", lambda: Stream(data)),
                ("io.BytesIO", lambda: io.BytesIO(data)),
                ("buffered stream", lambda: io.BufferedReader(Stream(data))),
                ("FIFO", through_fifo)]

    def test_a_stream_past_the_limit_is_refused_as_psdtool_refuses_it(self):
        self.assertEqual(self._limit, 1 << 31)
        _source._Copy.LIMIT = len(DATA)
        too_large = psdfilter._psdfilter.RESULT_CODES["kHostInputTooLarge"]
        for name, make in self.streams(DATA):
            with self.subTest(f"{name}, up to the limit"):
                numpy.testing.assert_array_equal(psdfilter.read(make()).pixels, FIXTURE.expected)
        for name, make in self.streams(DATA + b"\0"):
            for call in (psdfilter.read, psdfilter.info):
                with self.subTest(f"{name}, past the limit, {call.__name__}"):
                    source = make()
                    with self.assertRaises(psdfilter.UnsupportedModeError) as caught:
                        call(source)
                    shown = source if isinstance(source, str) else "<file object>"
                    self.assertEqual(str(caught.exception), f"{shown}: larger than 2 GiB, past "
                                     f"which nothing can be read (file positions are 32-bit)")
                    self.assertEqual(caught.exception.code, too_large)
                    self.assertEqual(caught.exception.operation,
                                     "load" if call is psdfilter.read else "info")

    @unittest.skipUnless(fixtures.PSDTOOL, "PSDFILTER_PSDTOOL not set (ctest sets it)")
    def test_a_stream_that_is_no_psd_file_fails_as_in_psdtool(self):
        import json
        import subprocess
        for what, data in (("another format", b"GIF89a" + bytes(range(256)) * 4),
                           ("zeros", bytes(5000)), ("shorter than a header", b"8BP"),
                           ("a signature alone", b"8BPS")):
            told = subprocess.run([fixtures.PSDTOOL, "info", "--json", "-"], input=data,
                                  capture_output=True, check=False, env=fixtures.TOOL_ENV)
            [record] = json.loads(told.stdout)
            for name, make in self.streams(data):
                with self.subTest(f"{what}, {name}"):
                    source = make()
                    with self.assertRaises(psdfilter.Error) as caught:
                        psdfilter.info(source)
                    shown = source if isinstance(source, str) else "<file object>"
                    self.assertEqual((str(caught.exception), caught.exception.code),
                                     (f"{shown}: {record['error']}", record["result"]))


class ErrorTest(unittest.TestCase):
    def test_open_failures_are_the_built_in_exceptions(self):
        locked = os.path.join(WORK, "locked.psd")
        shutil.copy(FIXTURE.path, locked)
        os.chmod(locked, 0)
        cases = [("missing", os.path.join(WORK, "missing.psd"), FileNotFoundError, errno.ENOENT),
                 ("folder", WORK, IsADirectoryError, errno.EISDIR),
                 ("not a folder", os.path.join(FIXTURE.path, "x.psd"), NotADirectoryError,
                  errno.ENOTDIR)]
        if os.geteuid() != 0:  # root reads whatever the mode says
            cases.append(("no permission", locked, PermissionError, errno.EACCES))
        for name, path, builtin, number in cases:
            for call in (psdfilter.read, psdfilter.info, psdfilter.rows):
                with self.subTest(f"{name} {call.__name__}"):
                    with self.assertRaises(builtin) as caught:
                        call(path)
                    e = caught.exception
                    self.assertIsInstance(e, psdfilter.OpenError)
                    self.assertEqual((e.errno, e.filename, e.path), (number, path, path))
                    self.assertEqual(e.strerror, os.strerror(number))
                    self.assertEqual(str(e), f"{path}: cannot open ({os.strerror(number)})")
                    self.assertEqual(type(e).__name__, "OpenError")

    def test_write_failures_are_the_built_in_exceptions(self):
        path = os.path.join(WORK, "no such folder", "x.psd")
        with self.assertRaises(FileNotFoundError) as caught:
            psdfilter.write(path, FIXTURE.expected)
        self.assertIsInstance(caught.exception, psdfilter.WriteError)
        self.assertEqual(caught.exception.errno, errno.ENOENT)

    def test_every_error_pickles(self):
        def failure(make):
            try:
                make()
            except psdfilter.Error as e:
                return e
            self.fail("no failure")

        errors = [
            failure(lambda: psdfilter.read(os.path.join(WORK, "missing.psd"))),
            failure(lambda: psdfilter.read(WORK)),
            failure(lambda: psdfilter.read(io.BytesIO(b"no PSD file, no, not at all"))),
            failure(lambda: psdfilter.read(io.BytesIO(DATA[: len(DATA) // 2]))),
            failure(lambda: psdfilter.read(io.BytesIO(fixtures.psd_bytes(5, 8, 4, 3, 2)))),
            failure(lambda: psdfilter.write(os.path.join(WORK, "no", "x.psd"),
                                            FIXTURE.expected)),
        ]
        errors += [cls(f"made: {cls.__name__}", "a.psd", -7, "load", None)
                   for cls in (psdfilter.Error, psdfilter.NoCompositeError, psdfilter.OpenError,
                               psdfilter.NotPSDError, psdfilter.TruncatedError,
                               psdfilter.UnsupportedModeError, psdfilter.WriteError)]
        seen = set()
        for e in errors:
            seen.add(e._family)
            with self.subTest(f"{type(e).__name__}: {e}"):
                e.note = "kept"
                back = pickle.loads(pickle.dumps(e))
                self.assertIs(type(back), type(e))
                self.assertEqual((str(back), back.path, back.code, back.operation, back.errno,
                                  back.filename, back.strerror, back.note),
                                 (str(e), e.path, e.code, e.operation, e.errno, e.filename,
                                  e.strerror, "kept"))
                self.assertEqual(type(back).__mro__, type(e).__mro__)
        self.assertEqual(len(seen), 7)


class WriteTest(unittest.TestCase):
    def picture(self, mode):
        """A Picture of the mode with a profile and a resolution, read back
        from a file the test writes byte by byte."""
        rng = numpy.random.default_rng(13)
        profile = b"an odd-length profile"
        resolution = struct.pack(">IHHIHH", int(72.5 * 65536), 1, 1, 300 * 65536, 2, 1)
        resources = fixtures.resource(1039, profile) + fixtures.resource(1005, resolution)
        number, depth, channels = {"Bitmap": (0, 1, 1), "Grayscale": (1, 8, 1),
                                   "Indexed": (2, 8, 1), "RGB": (3, 8, 3)}[mode]
        width, height = 19, 7
        row_bytes = (depth * width + 7) // 8
        planes = [[rng.integers(0, 256, row_bytes, dtype=numpy.uint8).tobytes()
                   for _ in range(height)] for _ in range(channels)]
        colour_data = rng.integers(0, 256, 768, dtype=numpy.uint8).tobytes() if number == 2 \
            else b""
        import imagefiles
        path = os.path.join(WORK, f"source-{mode}.psd")
        with open(path, "wb") as f:
            f.write(imagefiles.psd_file(number, depth, width, height, planes, True, colour_data,
                                        resources))
        return psdfilter.read(path)

    def test_pictures_of_every_mode_round_trip_with_profile_and_resolution(self):
        for mode in ("Bitmap", "Grayscale", "Indexed", "RGB"):
            with self.subTest(mode):
                picture = self.picture(mode)
                self.assertEqual(picture.resolution, (72.5, 300.0))
                path = os.path.join(WORK, f"copy-{mode}.psd")
                psdfilter.write(path, picture)
                back = psdfilter.read(path)
                self.assertEqual(back.mode, mode)
                numpy.testing.assert_array_equal(back.pixels, picture.pixels)
                if mode == "Indexed":
                    numpy.testing.assert_array_equal(back.palette, picture.palette)
                self.assertEqual((back.icc_profile, back.resolution),
                                 (picture.icc_profile, picture.resolution))
                self.assertEqual(psdfilter.info(path)["profileBytes"], len(picture.icc_profile))
        # Given explicitly, over a Picture's own.
        path = os.path.join(WORK, "given.psd")
        psdfilter.write(path, self.picture("RGB"), icc_profile=b"other", resolution=(10, 20.5))
        back = psdfilter.read(path)
        self.assertEqual((back.icc_profile, back.resolution), (b"other", (10.0, 20.5)))

    def test_matte_white_flattens_and_depth_8_converts(self):
        rng = numpy.random.default_rng(17)
        cases = [("RGBA", rng.integers(0, 256, (5, 9, 4), dtype=numpy.uint8), 255),
                 ("grey + alpha", rng.integers(0, 256, (5, 9, 2), dtype=numpy.uint8), 255),
                 ("RGBA 16", rng.integers(0, 65536, (5, 9, 4), dtype=numpy.uint16), 65535)]
        for name, array, top in cases:
            with self.subTest(name):
                path = os.path.join(WORK, "flat.psd")
                kwargs = {"matte": "white"}
                if top == 65535:
                    with self.assertRaisesRegex(ValueError, "depth=8"):
                        psdfilter.write(path, array, **kwargs)
                    kwargs["depth"] = 8
                psdfilter.write(path, array, **kwargs)
                a = array.astype(float)
                flat = numpy.floor(a[..., :-1] * a[..., -1:] / top + top - a[..., -1:] + 0.5)
                if top == 65535:
                    flat = numpy.floor(flat * 255 / 65535 + 0.5)
                expected = flat.astype(numpy.uint8)
                if expected.shape[2] == 1:
                    expected = expected[..., 0]
                numpy.testing.assert_array_equal(psdfilter.read(path).pixels, expected)
        grey16 = rng.integers(0, 65536, (3, 4), dtype=numpy.uint16)
        path = os.path.join(WORK, "grey16.psd")
        psdfilter.write(path, grey16, depth=8)
        numpy.testing.assert_array_equal(
            psdfilter.read(path).pixels,
            numpy.floor(grey16.astype(float) * 255 / 65535 + 0.5).astype(numpy.uint8))

    def test_an_rgba_picture_is_refused_saying_how(self):
        rgba = numpy.zeros((2, 3, 4), numpy.uint8)
        with self.assertRaises(ValueError) as caught:
            psdfilter.write(os.path.join(WORK, "x.psd"), rgba)
        message = str(caught.exception)
        for words in ("RGBA", "no transparency", 'matte="white"', "Grayscale"):
            self.assertIn(words, message)


class ExtensionArgumentTest(unittest.TestCase):
    """The compiled write checks what it is given, whoever calls it."""

    def test_refusals(self):
        write = psdfilter._psdfilter.write
        path = os.path.join(WORK, "ext.psd")
        grey = numpy.zeros((4, 5), numpy.uint8)
        palette = numpy.zeros((4, 3), numpy.uint8)
        cases = [
            ("kind", ("cmyk", grey, None), ValueError, "kind"),
            ("rgb of a 2-d array", ("rgb", grey, None), ValueError, "x 3"),
            ("grey of 3-d", ("grey", numpy.zeros((4, 5, 3), numpy.uint8), None), ValueError,
             "height x width"),
            ("bitmap of uint8", ("bitmap", grey, None), TypeError, "bool"),
            ("grey of uint16", ("grey", grey.astype(numpy.uint16), None), TypeError, "uint8"),
            ("indexed without palette", ("indexed", grey, None), TypeError, "palette"),
            ("palette of grey", ("grey", grey, palette), ValueError, "palette"),
            ("palette too short", ("indexed", grey + 4, palette), ValueError, "index 4"),
            ("palette of 2 columns", ("indexed", grey, numpy.zeros((4, 2), numpy.uint8)),
             ValueError, "N x 3"),
            ("palette of int", ("indexed", grey, palette.astype(int)), TypeError, "uint8"),
            ("empty", ("grey", numpy.zeros((0, 5), numpy.uint8), None), ValueError, "empty"),
        ]
        for name, args, error, words in cases:
            with self.subTest(name):
                with self.assertRaisesRegex(error, words):
                    write(path, *args)
                self.assertFalse(os.path.exists(path))

    def test_strides_are_followed(self):
        rng = numpy.random.default_rng(19)
        base = rng.integers(0, 256, (8, 12, 6), dtype=numpy.uint8)
        views = [("every other pixel and channel", "rgb", base[::2, ::2, ::2]),
                 ("reversed", "rgb", base[::-1, ::-1, 3:]),
                 ("grey column", "grey", base[:, :, 4]),
                 ("bitmap", "bitmap", base[:, ::3, 0] > 127)]
        for name, kind, view in views:
            with self.subTest(name):
                path = os.path.join(WORK, "strided.psd")
                psdfilter._psdfilter.write(path, kind, view, None)
                numpy.testing.assert_array_equal(psdfilter.read(path).pixels, view)


class PackageTest(unittest.TestCase):
    def test_version_is_the_projects(self):
        with open(os.path.join(fixtures.ROOT, "CMakeLists.txt")) as f:
            import re
            version = re.search(r"project\(psdfilter VERSION (\S+)", f.read()).group(1)
        self.assertEqual(psdfilter.__version__, version)

    def test_picture_shape_width_height(self):
        picture = psdfilter.read(FIXTURE.path)
        self.assertEqual((picture.shape, picture.width, picture.height, picture.mode),
                         ((24, 300, 3), 300, 24, "RGB"))


if __name__ == "__main__":
    unittest.main()
