#!/usr/bin/python3
"""What the tests of psdtool as a user runs it share: NAME_test.py PSDTOOL
SAMPLES CASE [BUILD] runs the function case_CASE of that file.

Each file holds the cases of one command. Pillow (Debian: python3-pil) builds and
decodes PNG files, ImageMagick (Debian: imagemagick) is the independent PSD
reader and writer. A case whose peer is missing is skipped (exit 77), or fails
when the environment variable CI is set.
"""
import json
import os
import pty
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "support"))
from imagefiles import psd_head, write_png  # noqa: E402

SKIP = 77
PSDTOOL = SAMPLES = WORK = BUILD = None


class Skip(Exception):
    pass


class Unavailable(Skip):
    """What the machine forbids rather than a missing package (ptrace in a
    container): skipped in CI too."""


def need_pillow():
    try:
        import PIL.Image
    except ImportError:
        raise Skip("Pillow is missing (Debian package python3-pil)")
    return PIL.Image


def convert_binary():
    for c in ("/usr/bin/convert", shutil.which("convert")):
        if c and os.path.exists(c):
            return c
    raise Skip("ImageMagick's convert is missing (Debian package imagemagick)")


def run(*args, stdin=None, env=None):
    p = subprocess.run([PSDTOOL, *args], input=stdin, capture_output=True, env=env, timeout=120)
    return p.returncode, p.stdout, p.stderr.decode()


def ok(*args, stdin=None):
    rc, out, err = run(*args, stdin=stdin)
    assert rc == 0, f"psdtool {' '.join(args)}: exit {rc}\n{err}"
    return out, err


def info_record(psd):
    """The record that psdtool info --json gives for one file."""
    return json.loads(ok("info", "--json", psd)[0])[0]


def run_on_terminal(*args, timeout=120):
    """Runs psdtool with its standard error on a terminal; returns the exit
    status and what it wrote there."""
    master, slave = pty.openpty()
    p = subprocess.Popen([PSDTOOL, *args], stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=slave)
    os.close(slave)
    seen = b""
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:
            break
        if not chunk:
            break
        seen += chunk
    os.close(master)
    return p.wait(timeout=timeout), seen.decode()


def expect_failure(args, code, message, stdin=None):
    rc, out, err = run(*args, stdin=stdin)
    assert rc == code, f"psdtool {' '.join(args)}: exit {rc}, wanted {code}\n{err}"
    assert message in err, f"psdtool {' '.join(args)}: {err!r} lacks {message!r}"
    assert err.count("\n") <= 2, f"more than a short message: {err!r}"


def path(name):
    return os.path.join(WORK, name)


def png_header(p):
    """(width, height, bit depth, colour type) from the IHDR chunk."""
    with open(p, "rb") as f:
        data = f.read(26)
    assert data[:8] == b"\x89PNG\r\n\x1a\n", f"{p} is not a PNG file"
    w, h, depth, colour = struct.unpack(">IIBB", data[16:26])
    return w, h, depth, colour


def magick_pixels(source, depth=8):
    """The RGBA samples that ImageMagick decodes from a file."""
    return subprocess.run([convert_binary(), source, "-depth", str(depth), "rgba:-"],
                          capture_output=True, check=True).stdout


def pillow_pixels(source):
    """The RGB samples that Pillow decodes from a file (its PSD reader takes
    the merged image)."""
    return need_pillow().open(source).convert("RGB").tobytes()


def peer_psd_pixels(psd, colour_mode):
    """RGB samples of a PSD file as an independent reader sees them:
    ImageMagick, except for Indexed files, which ImageMagick 6 refuses
    ("improper image header", its own included), so Pillow reads those."""
    if colour_mode == "Indexed":
        return pillow_pixels(psd)
    return subprocess.run([convert_binary(), psd + "[0]", "-depth", "8", "rgb:-"],
                          capture_output=True, check=True).stdout


def png_chunks(p):
    """(type, data) of every chunk of a PNG file, each CRC checked."""
    with open(p, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", f"{p} is not a PNG file"
    chunks, at = [], 8
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        crc, = struct.unpack(">I", data[at + 8 + length:at + 12 + length])
        assert zlib.crc32(kind + body) == crc, f"{p}: bad CRC in {kind}"
        chunks.append((kind, body))
        at += 12 + length
    assert chunks[-1][0] == b"IEND", f"{p} does not end with IEND"
    return chunks


def psd_palette(p):
    """The 256 colours of an Indexed PSD file, as the bytes of a PNG PLTE
    chunk: the colour-mode data holds 256 reds, 256 greens, 256 blues."""
    with open(p, "rb") as f:
        data = f.read(30 + 768)
    assert struct.unpack(">I", data[26:30])[0] == 768, f"{p}: no 768-byte palette"
    planes = data[30:]
    return bytes(planes[i + 256 * c] for i in range(256) for c in range(3))


def rows_value(y):
    """The grey level of row y of an image made by flat_grey_psd."""
    return (y * 7 + y // 256) % 256


def flat_grey_psd(p, width, height, broken_row=None):
    """A run-length coded Grayscale PSD whose row y is all rows_value(y):
    2 bytes for every 128 pixels, so a few MB for the largest image. With
    broken_row, that row's byte count says 2, so it ends before it is whole."""
    coded = {}
    for v in range(256):
        row = bytearray()
        for left in range(width, 0, -128):
            n = min(left, 128)
            row += bytes([257 - n if n > 1 else 0, v])
        coded[v] = bytes(row)
    rows = [coded[rows_value(y)] for y in range(height)]
    counts = [len(r) for r in rows]
    if broken_row is not None:
        counts[broken_row] = 2
    with open(p, "wb") as f:
        f.write(psd_head(1, 8, 1, width, height, 1))
        f.write(struct.pack(f">{height}H", *counts))
        f.write(b"".join(rows))


def check_flat_grey_png(p, width, height):
    """Decodes an 8-bit grey PNG of flat rows row by row, in a few rows of
    memory, and checks that row y holds rows_value(y) throughout. A flat row
    after a flat row filters to one leading byte and width - 1 equal bytes
    whatever the filter, so each row is compared whole at C speed."""
    chunks = png_chunks(p)
    assert chunks[0][0] == b"IHDR"
    assert struct.unpack(">IIBBBBB", chunks[0][1]) == (width, height, 8, 0, 0, 0, 0), chunks[0]

    def filtered(kind, up, v):
        first, rest = {0: (v, v), 1: (v, 0), 2: (v - up, v - up), 3: (v - up // 2, v - (v + up) // 2),
                       4: (v - up, 0)}[kind]
        return bytes([first & 255]) + bytes([rest & 255]) * (width - 1)

    inflate = zlib.decompressobj()
    pending = bytearray()
    y, up = 0, 0
    for kind, body in chunks:
        if kind != b"IDAT":
            continue
        pending += inflate.decompress(body)
        at = 0
        while len(pending) - at >= width + 1:
            assert y < height, f"{p}: more than {height} rows"
            v = rows_value(y)
            row = memoryview(pending)[at:at + width + 1]
            assert row[0] <= 4 and row[1:] == filtered(row[0], up, v), \
                f"{p}: row {y} is not all {v}"
            row.release()
            at += width + 1
            y, up = y + 1, v
        del pending[:at]
    assert inflate.eof and not pending and y == height, f"{p}: {y} rows of {height}"


def rose():
    return os.path.join(SAMPLES, "rose.psd")


def pattern_rgb(Image, w=67, h=23, colours=None):
    """An RGB image with runs, steps and noise, so rows code every packet kind."""
    img = Image.new("RGB", (w, h))
    px = img.load()
    for y in range(h):
        for x in range(w):
            if colours:
                px[x, y] = colours[(x // 5 + y * 7 + (x * y) % 3) % len(colours)]
            elif x < 20:
                px[x, y] = (200, 30, 90)
            else:
                px[x, y] = ((x * 37 + y * 11) % 256, (x * y) % 256, (255 - x * 3) % 256)
    return img


def compression_word_at(data):
    """Where the compression word of the PSD file data is: after the header
    and the three length-prefixed sections."""
    at = 26
    for _ in range(3):
        at += 4 + struct.unpack(">I", data[at:at + 4])[0]
    return at


def psd_with(compression=None, mode=None, cut=None):
    """rose.psd with another compression word or colour mode, or cut after
    cut bytes."""
    data = bytearray(open(rose(), "rb").read())
    if mode is not None:
        data[24:26] = struct.pack(">H", mode)
    if compression is not None:
        at = compression_word_at(data)
        data[at:at + 2] = struct.pack(">H", compression)
    return bytes(data[:cut] if cut is not None else data)


def flat_grey_png(p, width, height, colour_type=0):
    """A PNG whose row y is all rows_value(y), written chunk by chunk: grey
    (colour type 0) or RGB (2) with all three samples equal."""
    samples = 3 if colour_type == 2 else 1
    rows = {}

    def scanlines():
        for y in range(height):
            v = rows_value(y)
            if v not in rows:
                rows[v] = b"\0" + bytes([v]) * (width * samples)
            yield rows[v]

    write_png(p, width, height, colour_type, scanlines(), level=1)


def file_in(pid, folder, besides=()):
    """The name of a file in folder that process pid has open, other than
    those named in besides, or None; its /proc entry's link names it (an
    unnamed file as "folder/#inode (deleted)")."""
    fds = f"/proc/{pid}/fd"
    try:
        for fd in os.listdir(fds):
            try:
                target = os.readlink(os.path.join(fds, fd))
                if target.startswith(folder + "/") and target not in besides:
                    return target
            except OSError:
                pass
    except OSError:
        pass
    return None


def wait_for_file_in(pid, folder, timeout=60, besides=()):
    """Waits until process pid has a file in folder open, other than those
    named in besides."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        if file_in(pid, folder, besides):
            return
        time.sleep(0.01)
    raise AssertionError(f"process {pid} opened no file in {folder}")


def hold_with_file_in(p, folder, besides=(), timeout=60):
    """Stops the process p (SIGSTOP) once it has a file in folder open,
    other than those named in besides, and returns when it is stopped with
    that file still open: what the caller does next happens while p holds
    the file, however long that takes on a loaded machine. The caller
    resumes p with SIGCONT."""
    import signal
    wait_for_file_in(p.pid, folder, timeout, besides)
    os.kill(p.pid, signal.SIGSTOP)
    # Once every thread has stopped (or the process has ended, which is
    # left for p.wait() to collect).
    stopped = os.waitid(os.P_PID, p.pid, os.WSTOPPED | os.WEXITED | os.WNOWAIT)
    if stopped.si_code != os.CLD_STOPPED or not file_in(p.pid, folder, besides):
        os.kill(p.pid, signal.SIGCONT)
        raise AssertionError(f"process {p.pid} closed its file in {folder} before it could be "
                             "stopped")


def signalled_stdin_run(folder, output, sig, env, prefix=(), tool=None):
    """Runs psdtool (PSDTOOL, or tool) topng from standard input into output,
    feeds it the first bytes of a PSD file, and once it has opened a file in
    folder (its copy of standard input, under way) ends it with sig."""
    p = subprocess.Popen([*prefix, tool or PSDTOOL, "topng", "-", output], stdin=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, env=env)
    p.stdin.write(open(rose(), "rb").read()[:100])
    p.stdin.flush()
    wait_for_file_in(p.pid, folder)
    p.send_signal(sig)
    assert p.wait(timeout=30) == -sig
    p.stdin.close()


def killed_runs(folder, prefix=(), env=None, tool=None):
    """Kills psdtool (PSDTOOL, or tool) with signals it cannot handle while it
    writes into folder, through standard input and into a named output;
    returns the files left in folder besides the input."""
    tool = tool or PSDTOOL
    import signal
    env = dict(env or os.environ, TMPDIR=folder)
    big = os.path.join(folder, "big.psd")
    flat_grey_psd(big, 10000, 30000)
    # The copy of standard input, under way.
    signalled_stdin_run(folder, os.path.join(folder, "a.png"), signal.SIGKILL, env, prefix, tool)
    # The output, half written. What the first run left is held locked
    # meanwhile, as a live run holds its files: the second run's sweep of
    # the folder (the first file it makes there) keeps it, and the run is
    # killed once its own file is open, not the left one it looks at.
    import fcntl
    left = [os.path.join(folder, n) for n in os.listdir(folder) if ".psdtool-" in n]
    held = [os.open(n, os.O_RDONLY) for n in left]
    for fd in held:
        fcntl.flock(fd, fcntl.LOCK_EX)
    p = subprocess.Popen([*prefix, tool, "topng", big, os.path.join(folder, "b.png")],
                         stderr=subprocess.DEVNULL, env=env)
    wait_for_file_in(p.pid, folder, besides=(big, *left))
    p.send_signal(signal.SIGKILL)
    assert p.wait(timeout=30) == -signal.SIGKILL
    for fd in held:
        os.close(fd)
    return sorted(n for n in os.listdir(folder) if n != "big.psd")


def other_user():
    """(prefix, tool): the command prefix that runs a program as the user
    nobody, and a psdtool that nobody can run. That is PSDTOOL itself when
    nobody can reach it, else a copy of the build's psdtool and libraries in
    WORK, as for a checkout in a folder other users cannot enter (root's home,
    mode 0700). WORK is opened to other users; PSDFILTER_MODULE is dropped,
    so that the tool finds the module beside it. Skips, saying why, when
    neither runs. Only for root."""
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        raise Skip("setpriv is missing (Debian package util-linux)")
    prefix = [setpriv, "--reuid=nobody", "--regid=nogroup", "--clear-groups", "env", "-u",
              "PSDFILTER_MODULE"]
    os.chmod(WORK, 0o755)

    def runs(tool):
        return subprocess.run([*prefix, tool, "--version"], capture_output=True,
                              cwd="/").returncode == 0

    if runs(PSDTOOL):
        return prefix, PSDTOOL
    if BUILD is None:
        raise Unavailable(f"nobody cannot run {PSDTOOL}, and no build folder to copy it from")
    copy = os.path.join(WORK, "reachable")
    os.makedirs(os.path.join(copy, "tools"))
    tool = os.path.join(copy, "tools", os.path.basename(PSDTOOL))
    shutil.copy2(PSDTOOL, tool)
    for name in os.listdir(BUILD):
        if name.startswith("lib") and ".so" in name:
            shutil.copy2(os.path.join(BUILD, name), copy, follow_symlinks=False)
    for folder in (copy, os.path.dirname(tool)):
        os.chmod(folder, 0o755)
    if not runs(tool):
        raise Unavailable(f"nobody cannot run {PSDTOOL}, nor a copy of it in {WORK}")
    print(f"{PSDTOOL} is out of nobody's reach; its unprivileged runs use a copy in {copy}",
          file=sys.stderr)
    return prefix, tool


def unnamed_files_work(folder):
    """Whether the file system of folder takes O_TMPFILE (overlayfs before
    Linux 6.6 does not; psdtool then names its temporary files)."""
    try:
        os.close(os.open(folder, os.O_TMPFILE | os.O_RDWR, 0o600))
        return os.path.exists("/proc/self/fd")
    except (OSError, AttributeError):
        return False


def main(cases):
    """Runs the case that the command line names, from the globals cases of
    a test file, which get PSDTOOL, SAMPLES, WORK and BUILD as this module
    does. Returns the exit status: 0, 1 for a failure, 77 for a skip."""
    global PSDTOOL, SAMPLES, WORK, BUILD
    PSDTOOL, SAMPLES, case = sys.argv[1], sys.argv[2], sys.argv[3]
    BUILD = sys.argv[4] if len(sys.argv) > 4 else None
    fn = cases.get("case_" + case)
    if fn is None:
        print(f"unknown case {case}", file=sys.stderr)
        return 2
    with tempfile.TemporaryDirectory(prefix="psdtool-test-") as WORK:
        cases.update(PSDTOOL=PSDTOOL, SAMPLES=SAMPLES, WORK=WORK, BUILD=BUILD)
        try:
            fn()
        except Skip as e:
            if os.environ.get("CI") and not isinstance(e, Unavailable):
                print(f"FAIL: {e}; CI is set, so the peer must be installed", file=sys.stderr)
                return 1
            print(f"SKIP: {e}", file=sys.stderr)
            return SKIP
        except AssertionError as e:
            print(f"FAIL: {e}", file=sys.stderr)
            return 1
    print(f"{case}: passed")
    return 0
