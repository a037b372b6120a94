#!/usr/bin/python3
"""psdtool topng: pixels against the peers, zlib levels, streaming, progress.

Run as: topng_test.py PSDTOOL SAMPLES CASE [BUILD]; see tool_support.py.
"""
import os
import struct
import subprocess
import sys

from tool_support import (check_flat_grey_png, convert_binary, expect_failure, flat_grey_png,
                          flat_grey_psd, magick_pixels, need_pillow, ok, path, pillow_pixels,
                          png_chunks, png_header, psd_palette, rose, run_on_terminal)
import tool_support

# Set by tool_support.main before a case runs.
PSDTOOL = SAMPLES = WORK = BUILD = None


def peak_memory(args, **popen):
    """Runs psdtool with args (and Popen's popen arguments), asserts that it
    succeeds and returns its peak resident memory in bytes."""
    child = subprocess.Popen([PSDTOOL, *args], stderr=subprocess.PIPE, **popen)
    err = child.stderr.read().decode()
    _, status, usage = os.wait4(child.pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0, err
    return usage.ru_maxrss * 1024


def case_topng_imagemagick():
    """topng of a PSD written by ImageMagick gives ImageMagick's own pixels."""
    Image = need_pillow()
    convert = convert_binary()
    out = path("rose.png")
    ok("topng", rose(), out)
    assert png_header(out) == (70, 46, 8, 2)  # 8-bit RGB
    ours = Image.open(out).convert("RGB").tobytes()
    theirs = subprocess.run([convert, rose() + "[0]", "-depth", "8", "rgb:-"],
                            capture_output=True, check=True).stdout
    assert ours == theirs, "rose.psd: pixels differ from ImageMagick's"
    # The other layouts, written by ImageMagick from the rose:
    # (name, convert options, PNG bit depth, PNG colour type)
    layouts = [("grey8", ["-colorspace", "Gray"], 8, 0),
               ("grey16", ["-colorspace", "Gray", "-depth", "16"], 16, 0),
               ("rgb16", ["-depth", "16"], 16, 2),
               ("indexed", ["-type", "Palette"], 8, 3),
               ("rgba", ["-alpha", "set", "-channel", "A", "-fx", "(i+j)/(w+h)", "+channel"], 8, 6)]
    for name, options, depth, colour in layouts:
        psd = path(name + ".psd")
        subprocess.run([convert, out, *options, psd], check=True, capture_output=True)
        png = path(name + ".png")
        ok("topng", psd, png)
        assert png_header(png) == (70, 46, depth, colour), (name, png_header(png))
        if name == "indexed":  # ImageMagick 6 cannot read it back; Pillow can
            assert pillow_pixels(png) == pillow_pixels(psd), f"{name}: pixels differ"
            # The header goes out before the rows, so the PNG palette is the
            # file's, all 256 entries.
            plte = dict(png_chunks(png))[b"PLTE"]
            assert plte == psd_palette(psd), f"{name}: the PNG palette is not the file's"
        elif name == "rgba":
            # ImageMagick 6 reads the merged image of its own 4-channel file
            # with colours that are neither its layer's nor Pillow's; the
            # layer ([1]) and Pillow's merged image agree with each other.
            ours = Image.open(png).tobytes()
            assert ours == Image.open(psd).convert("RGBA").tobytes(), f"{name}: differs from Pillow"
            assert ours == magick_pixels(psd + "[1]"), f"{name}: differs from ImageMagick's layer"
        else:
            assert magick_pixels(png, 16) == magick_pixels(psd + "[0]", 16), \
                f"{name}: pixels differ"


def case_endless_input():
    """An input copied because it cannot be read where it is (a device, a
    pipe) ends at the header when it is no PSD file: /dev/zero and an endless
    pipe of other bytes are refused as not PSD files (status 3) instead of
    filling the disk, and leave no output and no copy behind, named or not.
    A PSD file through a pipe still converts."""
    tmp = path("tmp")
    os.mkdir(tmp)
    out = path("endless.png")
    for named in ("0", "1"):
        env = dict(os.environ, TMPDIR=tmp, PSDTOOL_NAMED_TEMPORARIES=named)
        for source in ("/dev/zero", "pipe"):
            if source == "/dev/zero":
                p = subprocess.run([PSDTOOL, "topng", "/dev/zero", out], capture_output=True,
                                   env=env, timeout=120)
            else:
                writer = subprocess.Popen(["yes", "not a PSD file"], stdout=subprocess.PIPE)
                try:
                    p = subprocess.run([PSDTOOL, "topng", "-", out], stdin=writer.stdout,
                                       capture_output=True, env=env, timeout=120)
                finally:
                    writer.stdout.close()
                    writer.kill()
                    writer.wait()
            err = p.stderr.decode()
            assert p.returncode == 3, (named, source, p.returncode, err)
            assert "not a PSD file (bad signature or version)" in err, (named, source, err)
            assert not os.path.exists(out), (named, source)
            assert os.listdir(tmp) == [], (named, source, os.listdir(tmp))
    expected = path("rose.png")
    ok("topng", rose(), expected)
    with open(rose(), "rb") as f:
        ok("topng", "-", out, stdin=f.read())  # through a pipe
    with open(out, "rb") as a, open(expected, "rb") as b:
        assert a.read() == b.read(), "the piped PSD file converts otherwise"


def case_png_levels():
    """topng at the default run-length coding and at every zlib level gives the
    same pixels, read back by libpng (through ImageMagick) and by Pillow, from
    a noisy photo-like file, a flat drawing, a file smaller than one of the
    128 KiB blocks that are compressed on threads of their own, and one of
    several blocks whose rows do not divide a block; the PNG is the same
    bytes on one core as on all. --level takes 0 to 9."""
    Image = need_pillow()
    convert = convert_binary()
    sources = []
    for name, size, make in (
            ("noise", "300x200", ["plasma:fractal", "-attenuate", "2", "+noise", "Uniform"]),
            ("flat", "300x200", ["xc:white", "-fill", "red", "-draw", "rectangle 20,20 150,120"]),
            ("small", "37x11", ["plasma:fractal"]),
            ("blocks", "1001x150", ["plasma:fractal", "-attenuate", "1", "+noise", "Uniform"])):
        psd = path(name + ".psd")
        subprocess.run([convert, "-size", size, *make, "-type", "TrueColor", "-depth", "8",
                        "-compress", "RLE", psd], check=True, capture_output=True)
        sources.append((psd, tuple(int(v) for v in size.split("x"))))
    one_core = (lambda: os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})) \
        if hasattr(os, "sched_setaffinity") else None
    for psd, (width, height) in sources:
        expected = magick_pixels(psd + "[0]")
        for level in (None, *(str(n) for n in range(10))):
            png = path(f"level_{level}.png")
            ok("topng", psd, png, *(["--level", level] if level else []))
            assert png_header(png) == (width, height, 8, 2), png_header(png)
            assert magick_pixels(png) == expected, f"{psd} level {level}: ImageMagick differs"
            assert Image.open(png).convert("RGBA").tobytes() == expected, \
                f"{psd} level {level}: Pillow differs"
            if one_core is not None and level in (None, "6"):
                single = path(f"level_{level}_one_core.png")
                p = subprocess.run([PSDTOOL, "topng", psd, single, *(["--level", level] if level
                                                                       else [])],
                                   capture_output=True, preexec_fn=one_core)
                assert p.returncode == 0, p.stderr.decode()
                with open(png, "rb") as a, open(single, "rb") as b:
                    assert a.read() == b.read(), f"{psd} level {level}: one core differs"
    sources = [psd for psd, _ in sources]
    for bad in ("10", "x", "-1", ""):
        expect_failure(["topng", sources[0], path("x.png"), "--level=" + bad], 2,
                       f"--level must be 0 to 9, not '{bad}'")
    expect_failure(["topng", sources[0], path("x.png"), "--level"], 2, "--level needs 0 to 9")
    expect_failure(["frompng", path("level_1.png"), path("x.psd"), "--level", "1"], 2,
                   "unknown option '--level' for frompng")


def case_stream():
    """topng holds a few rows, not the image: a 10000 x 30000 grey file
    (300 MB of pixels) converts in a small fraction of that, to the right
    rows; a load that fails half-way leaves nothing behind, on standard
    output neither."""
    width, height = 10000, 30000
    psd, png = path("tall.psd"), path("tall.png")
    flat_grey_psd(psd, width, height)
    # At most four cores: each PNG thread has blocks and a deflate state of
    # its own, which under ASan (its per-thread caches) grows with the core
    # count (39 MiB on 15 cores, 20 on 4); what is measured here is the rows.
    cores = sorted(os.sched_getaffinity(0))[:4]
    peak = peak_memory(["topng", psd, png], preexec_fn=lambda: os.sched_setaffinity(0, cores))
    # The whole image would be 300 MB (and was, when topng held it); a
    # generous bound that also holds under ASan, whose shadow memory adds
    # some megabytes.
    assert peak < width * height // 8, f"peak {peak // 2**20} MiB for {width * height // 2**20} MiB"
    check_flat_grey_png(png, width, height)
    # frompng too: 100 MB of grey and 300 MB of RGB pixels go through a file of
    # rows, not memory.
    # Grey, and RGB saved with 8 bits (every pixel grey: its colours are gathered).
    for colour_type, height in ((0, height // 3), (2, height // 3)):
        flat_grey_png(png, width, height, colour_type)
        peak = peak_memory(["frompng", png, psd, "--bits", "8"], env=dict(os.environ, TMPDIR=WORK))
        # (The bound is loose because a child's peak includes the test's own
        # memory from before the exec.)
        assert peak < width * 30000 // 8, f"frompng: peak {peak // 2**20} MiB"
        with open(psd, "rb") as f:
            assert struct.unpack(">4sH6xHIIHH", f.read(26)) == (b"8BPS", 1, 1, height, width, 8, 1)
    ok("topng", psd, png)
    check_flat_grey_png(png, width, height)
    os.remove(png)
    height = 30000

    broken = path("broken.psd")
    flat_grey_psd(broken, width, 3000, broken_row=2000)
    message = f"{broken}: corrupt image data"
    expect_failure(["topng", broken, path("broken.png")], 3, message)
    env = dict(os.environ, TMPDIR=WORK)
    p = subprocess.run([PSDTOOL, "topng", broken, "-"], capture_output=True, env=env, timeout=120)
    assert p.returncode == 3 and message in p.stderr.decode(), (p.returncode, p.stderr)
    assert p.stdout == b"", f"{len(p.stdout)} bytes on standard output"
    assert sorted(os.listdir(WORK)) == ["broken.psd", "tall.psd"], os.listdir(WORK)


def case_progress():
    """A progress bar for large images, only on a terminal and not with --quiet."""
    Image = need_pillow()
    big = Image.new("L", (2048, 2048))
    big.putdata([(x * 7) % 256 for x in range(2048)] * 2048)
    big.save(path("big.png"))

    def stderr_on_terminal(*args):
        status, seen = run_on_terminal(*args)
        assert status == 0
        return seen

    seen = stderr_on_terminal("frompng", path("big.png"), path("big.psd"))
    assert "saving" in seen and "100%" in seen, repr(seen[-200:])
    seen = stderr_on_terminal("topng", path("big.psd"), path("big.back.png"))
    assert "loading" in seen and "100%" in seen, repr(seen[-200:])
    assert stderr_on_terminal("--quiet", "topng", path("big.psd"), path("big.back.png")) == ""
    _, err = ok("topng", path("big.psd"), path("big.back.png"))
    assert err == "", "progress bar drawn on a stderr that is not a terminal"
    # Small images get none, even on a terminal.
    assert stderr_on_terminal("topng", rose(), path("rose.png")) == ""


if __name__ == "__main__":
    sys.exit(tool_support.main(globals()))
