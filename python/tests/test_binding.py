"""The compiled part under conditions an ordinary call does not meet: the
interpreter's exit with iterators and reads alive in daemon threads, a fork
with a live iterator, Ctrl-C in the middle of a load or a save."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import unittest

import numpy

import fixtures
import psdfilter


def setUpModule():
    global WORK, TALL
    WORK = tempfile.mkdtemp(prefix="psdfilter-binding-")
    global BLENDED
    BLENDED = os.path.join(WORK, "blended.psd")
    blended_rgba(BLENDED)
    TALL = os.path.join(WORK, "tall.psd")
    rng = numpy.random.default_rng(23)
    psdfilter.write(TALL, rng.integers(0, 256, (3000, 400, 3), dtype=numpy.uint8))


def blended_rgba(path, height=3000, width=200):
    """An RGBA file whose colours are blended over white (so that an
    automatic matte looks at every row first)."""
    rng = numpy.random.default_rng(29)
    colour = rng.integers(0, 256, (height, width, 3)).astype(numpy.int64)
    alpha = rng.integers(1, 255, (height, width, 1)).astype(numpy.int64)
    stored = (colour * alpha + 127) // 255 + 255 - alpha
    rgba = numpy.concatenate([stored, alpha], axis=2).astype(numpy.uint8)
    planes = [[rgba[y, :, c].tobytes() for y in range(height)] for c in range(4)]
    with open(path, "wb") as f:
        f.write(fixtures.imagefiles.psd_file(3, 8, width, height, planes, True))


def tearDownModule():
    shutil.rmtree(WORK)


def python(script, *args):
    return subprocess.run([sys.executable, "-c", script, *args], capture_output=True, text=True,
                          timeout=120)


class ExitTest(unittest.TestCase):
    def test_exit_with_daemon_threads_inside_calls(self):
        # Threads that iterate rows() and read() without end; the main
        # thread leaves while they are inside the compiled calls.
        script = """if True:
            import sys, threading, time, psdfilter
            def rows():
                while True:
                    for _ in psdfilter.rows(sys.argv[1]):
                        pass
            def reads():
                while True:
                    psdfilter.read(sys.argv[1])
            def layers():
                while True:
                    psdfilter.open(sys.argv[1]).composite("layers")
            for target in (rows, rows, rows, reads, layers):
                threading.Thread(target=target, daemon=True).start()
            time.sleep(0.3)
        """
        for run in range(5):
            with self.subTest(run=run):
                p = python(script, TALL)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertEqual(p.stderr, "")


class ForkTest(unittest.TestCase):
    @unittest.skipUnless(hasattr(os, "fork"), "no fork()")
    def test_an_iterator_in_a_forked_child_raises(self):
        script = """if True:
            import os, sys, psdfilter
            rows = psdfilter.rows(sys.argv[1])
            next(rows)
            pid = os.fork()
            if pid == 0:
                try:
                    for _ in range(100):
                        next(rows)
                    print("child: rows")
                except psdfilter.Error as e:
                    print("child:", e)
                try:
                    rows.close()
                except psdfilter.Error as e:
                    print("child close:", e)
                os._exit(0)
            os.waitpid(pid, 0)
            print("parent:", 1 + len(list(rows)))
        """
        p = python(script, TALL)
        self.assertEqual(p.returncode, 0, p.stderr)
        lines = p.stdout.splitlines()
        self.assertEqual(len(lines), 3, p.stdout)
        self.assertTrue(lines[0].startswith(f"child: {TALL}: this rows() iterator was made in "
                                            f"process"), lines[0])
        self.assertIn("fork()", lines[0])
        self.assertTrue(lines[1].startswith("child close: "), lines[1])
        self.assertEqual(lines[2], "parent: 3000")


def descriptors_of(path):
    """How many descriptors of this process are the file: the module's own
    is open only while it loads, beside the one read() gives it by name
    (rows() closes that once the load has begun)."""
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.path.samefile(os.path.join("/proc/self/fd", fd), path):
                count += 1
        except OSError:
            pass
    return count


@unittest.skipUnless(threading.current_thread() is threading.main_thread(), "signals")
class InterruptTest(unittest.TestCase):
    """Ctrl-C (SIGINT) that comes while the module loads is raised then, not
    when the load ends: the handler sees the module's descriptor still
    open. The signal is raised by the 100th row of 3000 as it arrives (the
    binding's seam for this test); the checks look at every row."""

    def setUp(self):
        psdfilter._psdfilter._set_signal_tick(0)
        psdfilter._psdfilter._signal_at_row(100)

    def tearDown(self):
        psdfilter._psdfilter._signal_at_row(-1)
        psdfilter._psdfilter._set_signal_tick(50)

    def interrupt(self, call, loading, path=None):
        seen = []

        def handler(number, frame):
            seen.append(descriptors_of(path or TALL) == loading)
            raise KeyboardInterrupt

        kept = signal.signal(signal.SIGINT, handler)
        try:
            with self.assertRaises(KeyboardInterrupt):
                call()
        finally:
            signal.signal(signal.SIGINT, kept)
        self.assertEqual(seen, [True])

    def test_read(self):
        self.interrupt(lambda: psdfilter.read(TALL), loading=2)

    def test_rows(self):
        self.interrupt(lambda: [row for row in psdfilter.rows(TALL)], loading=1)

    def test_the_matte_look_pass(self):
        # Row 100 of the first pass, which only looks: read() and rows()
        # stop there (rows() in its constructor, which waits for the pass).
        psdfilter._psdfilter._signal_at_row(-1)
        self.assertEqual(psdfilter.read(BLENDED).matte, "un-blended from white")
        psdfilter._psdfilter._signal_at_row(100)
        self.interrupt(lambda: psdfilter.read(BLENDED), loading=2, path=BLENDED)
        self.interrupt(lambda: psdfilter.rows(BLENDED), loading=2, path=BLENDED)


@unittest.skipUnless(threading.current_thread() is threading.main_thread(), "signals")
class WriteInterruptTest(unittest.TestCase):
    """Ctrl-C (SIGINT) that comes while the module saves ends the save then,
    with KeyboardInterrupt, and leaves no output: no file at the target's
    name (an old one there is left as it was) and no temporary beside it.
    The signal is raised by the binding itself as the saver asks for row 100
    of 3000 (its seam for these tests: no timing, the signal comes inside
    the call however slowly the machine runs), and the rest of the road is
    the real one: Python's handler, the binding's look for signals every
    few hundred rows, the stopped save and the temporary file removed."""

    PIXELS = numpy.random.default_rng(31).integers(0, 256, (3000, 400, 3), dtype=numpy.uint8)

    def setUp(self):
        self.folder = tempfile.mkdtemp(dir=WORK)
        self.target = os.path.join(self.folder, "out.psd")

    def test_the_handler_runs_while_the_temporary_file_is_being_written(self):
        # Named temporaries, so that the handler sees the one being written.
        seen = []

        def handler(number, frame):
            seen.append(sorted(os.listdir(self.folder)))
            raise KeyboardInterrupt

        kept = signal.signal(signal.SIGINT, handler)
        os.environ["PSDTOOL_NAMED_TEMPORARIES"] = "1"
        psdfilter._psdfilter._signal_at_row(100)
        try:
            with self.assertRaises(KeyboardInterrupt):
                psdfilter.write(self.target, self.PIXELS)
        finally:
            psdfilter._psdfilter._signal_at_row(-1)
            del os.environ["PSDTOOL_NAMED_TEMPORARIES"]
            signal.signal(signal.SIGINT, kept)
        self.assertEqual(len(seen), 1)
        self.assertEqual(len(seen[0]), 1, seen)
        self.assertTrue(seen[0][0].startswith(".out.psd.psdtool-"), seen)
        self.assertEqual(os.listdir(self.folder), [])

    def test_ctrl_c_ends_a_script_that_writes_and_leaves_no_output(self):
        # Python's own handler in a script of its own: the KeyboardInterrupt
        # ends it by SIGINT, as Ctrl-C ends any Python program.
        script = """if True:
            import sys, numpy, psdfilter
            pixels = numpy.random.default_rng(31).integers(0, 256, (3000, 400, 3),
                                                           dtype=numpy.uint8)
            psdfilter._psdfilter._signal_at_row(100)
            target = open(sys.argv[2], "wb") if sys.argv[2] != "-" else None
            psdfilter.write(target or sys.argv[1], pixels)
            print("written")
        """
        for named in (False, True):
            for existing in (False, True):
                for into_object in (False, True):
                    with self.subTest(named=named, existing=existing, into_object=into_object):
                        folder = tempfile.mkdtemp(dir=WORK)
                        target = os.path.join(folder, "out.psd")
                        if existing:
                            with open(target, "wb") as f:
                                f.write(b"the old file")
                        env = dict(os.environ)
                        env.pop("PSDTOOL_NAMED_TEMPORARIES", None)
                        if named:
                            env["PSDTOOL_NAMED_TEMPORARIES"] = "1"
                        done = subprocess.run(
                            [sys.executable, "-c", script, target,
                             target if into_object else "-"],
                            capture_output=True, text=True, timeout=120, env=env)
                        self.assertEqual(done.returncode, -signal.SIGINT, done.stderr)
                        self.assertIn("KeyboardInterrupt", done.stderr)
                        self.assertEqual(done.stdout, "")
                        if into_object:
                            # The file object's own file, opened by the
                            # script: created (truncated), nothing written.
                            self.assertEqual(os.listdir(folder), ["out.psd"])
                            self.assertEqual(os.path.getsize(target), 0)
                        elif existing:
                            self.assertEqual(os.listdir(folder), ["out.psd"])
                            with open(target, "rb") as f:
                                self.assertEqual(f.read(), b"the old file")
                        else:
                            self.assertEqual(os.listdir(folder), [])


if __name__ == "__main__":
    unittest.main()
