#!/usr/bin/python3
"""psdtool info, and the messages for files the module cannot load.

Run as: info_test.py PSDTOOL SAMPLES CASE [BUILD]; see tool_support.py.
"""
import os
import shutil
import subprocess
import sys

from tool_support import (expect_failure, need_pillow, ok, path, pattern_rgb, psd_with, rose, run)
import tool_support

# Set by tool_support.main before a case runs.
PSDTOOL = SAMPLES = WORK = BUILD = None


def case_info():
    out, _ = ok("info", rose())
    text = out.decode()
    for line in ("width           70", "height          46", "bits per pixel  24",
                 "unpacked size   9752 bytes", "compression     Run Length", "colour mode     RGB",
                 "depth           8 bits per channel", "channels        3"):
        assert line in text, f"{line!r} not in\n{text}"
    import json
    out, _ = ok("info", "--json", rose(), "-", stdin=open(rose(), "rb").read())
    records = json.loads(out)
    assert len(records) == 2 and records[0]["file"] == rose() and records[1]["file"] == "-"
    for r in records:
        assert (r["width"], r["height"], r["bitsPerPixel"], r["imageSize"], r["compression"],
                r["colorMode"], r["depth"], r["channels"]) == (70, 46, 24, 9752, "Run Length",
                                                               "RGB", 8, 3), r
    # One bad file among good ones: every file reported, status 3.
    rc, out, err = run("info", "--json", rose(), path("missing.psd"))
    records = json.loads(out)
    assert rc == 3 and records[0]["width"] == 70 and "cannot open" in records[1]["error"], (rc, out)
    # File names that are not UTF-8 still give JSON that parses; UTF-8 ones stay as they are.
    latin = os.path.join(WORK.encode(), b"lat\xe9.psd")
    accented = path("caf\u00e9.psd")
    for name in (latin, accented):
        shutil.copy(rose(), name)
    p = subprocess.run([PSDTOOL, "info", "--json", latin, accented], capture_output=True)
    records = json.loads(p.stdout)
    assert p.returncode == 0, p.stderr
    assert records[0]["file"].endswith("lat\ufffd.psd") and records[1]["file"] == accented, records
    for name in (latin, accented):
        os.remove(name)


def case_messages():
    """Files the module cannot load are named for what they are, on info
    and on topng alike; a file whose output would replace it is refused."""
    import json
    sections = 26 + 4 + 4  # cut inside the image resources' length
    cases = [  # (name, contents, message for info or None when info succeeds, message for topng)
        ("empty", b"", "not a PSD file (too short)", "not a PSD file (too short)"),
        ("seventeen", psd_with(cut=17), "not a PSD file (too short)",
         "not a PSD file (too short)"),
        ("header", psd_with(cut=26), None, "truncated before the image data"),
        ("sections", psd_with(cut=sections), None, "truncated before the image data"),
        ("image", psd_with(cut=15000), None, "truncated inside the image data"),
        ("zip", psd_with(compression=2), None, "ZIP-compressed image data is not supported"),
        ("zippred", psd_with(compression=3), None, "ZIP-compressed image data is not supported"),
        ("cmyk", psd_with(mode=4), "unsupported colour mode CMYK", "unsupported colour mode CMYK"),
        ("multi", psd_with(mode=7), "unsupported colour mode Multichannel",
         "unsupported colour mode Multichannel"),
        ("lab", psd_with(mode=9), "unsupported colour mode Lab", "unsupported colour mode Lab"),
    ]
    for name, contents, info_message, topng_message in cases:
        f = path(name + ".psd")
        with open(f, "wb") as out:
            out.write(contents)
        if info_message is None:
            rc, _, err = run("info", f)
            assert rc in (0, 3) and "short read" not in err, (name, rc, err)
        else:
            expect_failure(["info", f], 3, f"{f}: {info_message}")
        expect_failure(["topng", f, path(name + ".png")], 3, f"{f}: {topng_message}")
        assert not os.path.exists(path(name + ".png")), name
    # info shows what the compression word means beside what the module reports.
    for word, meaning in [(0, "raw"), (1, "run-length"), (2, "ZIP"), (3, "ZIP with prediction")]:
        f = path(f"word{word}.psd")
        with open(f, "wb") as out:
            out.write(psd_with(compression=word))
        text = ok("info", f)[0].decode()
        assert f"(the file says {meaning})" in text, (word, text)
        record = json.loads(ok("info", "--json", f)[0])[0]
        assert (record["compressionWord"], record["fileCompression"]) == (word, meaning), record

    # The same file as input and output, by name, by another name and through
    # standard input and output: refused with 4 before any work, file untouched.
    Image = need_pillow()
    a_psd, a_png = path("a.psd"), path("a.png")
    shutil.copy(rose(), a_psd)
    pattern_rgb(Image).save(a_png)
    os.link(a_psd, path("hard.psd"))
    before = {p: open(p, "rb").read() for p in (a_psd, a_png)}
    for args in (["topng", a_psd, a_psd], ["topng", a_psd, path("hard.psd")],
                 ["frompng", a_png, a_png], ["topng", a_psd, path("./a.psd")]):
        expect_failure(args, 4, "input and output are the same file")
    with open(a_psd, "rb") as i, open(a_psd, "ab") as o:
        p = subprocess.run([PSDTOOL, "topng", "-", "-"], stdin=i, stdout=o, stderr=subprocess.PIPE)
    assert p.returncode == 4 and b"same file" in p.stderr, p
    for f, contents in before.items():
        assert open(f, "rb").read() == contents, f"{f} changed"
    # Standard input and output on a terminal or /dev/null are not "the same file".
    with open(os.devnull, "rb") as i, open(os.devnull, "wb") as o:
        p = subprocess.run([PSDTOOL, "topng", "-", "-"], stdin=i, stdout=o, stderr=subprocess.PIPE)
    assert p.returncode == 3 and b"too short" in p.stderr, p

    # --help and --version report a standard output that cannot be written.
    if os.path.exists("/dev/full"):
        for args in (["--help"], ["--version"], ["topng", "--help"]):
            with open("/dev/full", "wb") as full:
                p = subprocess.run([PSDTOOL, *args], stdout=full, stderr=subprocess.PIPE)
            assert p.returncode == 4 and b"write error" in p.stderr, (args, p)


if __name__ == "__main__":
    sys.exit(tool_support.main(globals()))
