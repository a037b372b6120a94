"""examples/python/dask_convert.py on a cluster of two worker processes: the
folder's PSD files become PNGs, and the hostile ones come back to the client
as the exceptions the workers raised."""
import io
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import numpy

import fixtures
import psdfilter

EXAMPLE = os.path.join(fixtures.ROOT, "examples", "python", "dask_convert.py")

try:
    import distributed
    from PIL import Image
except ImportError:  # Debian: python3-distributed, python3-pil
    distributed = None


def setUpModule():
    global WORK, INPUT, GOOD, CUT, TEXT
    WORK = tempfile.mkdtemp(prefix="psdfilter-dask-")
    INPUT = os.path.join(WORK, "in")
    os.makedirs(INPUT)
    GOOD = []
    for i, name in enumerate(("rgb8", "gray8", "indexed")):
        kind = next(k for k in fixtures.KINDS if k.name == name)
        GOOD.append(fixtures.make(kind, True, 40, 9, INPUT, 30 + i))
    with open(GOOD[0].path, "rb") as f:
        data = f.read()
    CUT = os.path.join(INPUT, "cut.psd")
    with open(CUT, "wb") as f:
        f.write(data[: len(data) * 2 // 3])
    TEXT = os.path.join(INPUT, "text.psd")
    with open(TEXT, "wb") as f:
        f.write(b"8BPS, but nothing after the signature makes sense\n")
    with open(os.path.join(INPUT, "notes.txt"), "w") as f:
        f.write("not a .psd name: left alone\n")


def tearDownModule():
    shutil.rmtree(WORK)


def expected_rgb(f):
    picture = psdfilter.read(f.path)
    pixels = picture.pixels
    if picture.mode == "Indexed":
        return picture.palette[pixels]
    return pixels


@unittest.skipIf(distributed is None, "python3-distributed or python3-pil not installed")
class DaskTest(unittest.TestCase):
    def check(self, status, out, err, output):
        self.assertEqual(status, 1, err)
        self.assertEqual(sorted(os.listdir(output)), sorted(
            os.path.splitext(os.path.basename(f.path))[0] + ".png" for f in GOOD))
        for f in GOOD:
            png = os.path.join(output, os.path.splitext(os.path.basename(f.path))[0] + ".png")
            with Image.open(png) as image:
                got = numpy.asarray(image.convert("RGB") if image.mode == "P" else image)
                numpy.testing.assert_array_equal(got, expected_rgb(f))
        self.assertIn(f"failed: {CUT}: psdfilter.TruncatedError: {CUT}: ", err)
        self.assertIn(f"failed: {TEXT}: PIL.UnidentifiedImageError: ", err)
        self.assertIn("3 of 5 files converted", err)

    def test_local_cluster_of_two_workers(self):
        output = os.path.join(WORK, "out-local")
        p = subprocess.run([sys.executable, EXAMPLE, INPUT, output, "--workers", "2"],
                           capture_output=True, text=True, timeout=240)
        self.check(p.returncode, p.stdout, p.stderr, output)

    def test_a_scheduler_address_and_the_exceptions_that_come_back(self):
        sys.path.insert(0, os.path.dirname(EXAMPLE))
        try:
            import dask_convert
        finally:
            sys.path.pop(0)
        with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                      dashboard_address=None) as cluster:
            output = os.path.join(WORK, "out-scheduler")
            err = io.StringIO()
            kept = sys.stderr
            sys.stderr = err
            try:
                status = dask_convert.main([INPUT, output, "--scheduler",
                                            cluster.scheduler_address])
            finally:
                sys.stderr = kept
            self.check(status, "", err.getvalue(), output)
            with distributed.Client(cluster) as client:
                workers = set(client.scheduler_info()["workers"])
                self.assertEqual(len(workers), 2)
                future = client.submit(dask_convert.convert, CUT, os.path.join(WORK, "x.png"))
                error = future.exception()
                missing = client.submit(psdfilter.read, os.path.join(WORK, "missing.psd"))
                gone = missing.exception()
        self.assertIsInstance(error, psdfilter.TruncatedError)
        self.assertEqual((error.path, error.operation), (CUT, "load"))
        self.assertIsInstance(gone, psdfilter.OpenError)
        self.assertIsInstance(gone, FileNotFoundError)
        self.assertEqual(gone.errno, 2)


if __name__ == "__main__":
    unittest.main()
