#!/usr/bin/python3
"""psdtool info, and the messages for files the module cannot load.

Run as: info_test.py PSDTOOL SAMPLES CASE [BUILD]; see tool_support.py.
"""
import os
import shutil
import subprocess
import sys

from tool_support import (compression_word_at, expect_failure, info_record, need_pillow, ok, path,
                          pattern_rgb, psd_with, rose, run)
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
    # Every byte sequence that is not UTF-8 becomes U+FFFD, so the output is
    # UTF-8 that parses: overlong forms, surrogates, values beyond U+10FFFF,
    # cut sequences; valid sequences of every length stay.
    names = [(b"over\xc0\xaf", "over\ufffd\ufffd"),
             (b"over3\xe0\x80\xaf", "over3\ufffd\ufffd\ufffd"),
             (b"sur\xed\xa0\x80", "sur\ufffd\ufffd\ufffd"),
             (b"big\xf4\x90\x80\x80", "big\ufffd\ufffd\ufffd\ufffd"),
             (b"over4\xf0\x8f\xbf\xbf", "over4\ufffd\ufffd\ufffd\ufffd"),
             (b"cut\xe2\x82", "cut\ufffd\ufffd"),
             (b"ok\xc3\xa9\xe2\x82\xac\xed\x9f\xbf\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf",
              "ok\u00e9\u20ac\ud7ff\U0001f600\U0010ffff")]
    files = [os.path.join(WORK.encode(), raw + b".psd") for raw, _ in names]
    for f in files:
        shutil.copy(rose(), f)
    p = subprocess.run([PSDTOOL, "info", "--json", *files], capture_output=True)
    assert p.returncode == 0, p.stderr
    records = json.loads(p.stdout.decode("utf-8"))  # strict: no surrogates, no overlong forms
    assert [os.path.basename(r["file"]) for r in records] == [n + ".psd" for _, n in names], \
        records
    for f in files:
        os.remove(f)
    # info - reads what describing the file needs (up to its compression word)
    # and leaves the image data unread on standard input.
    data = open(rose(), "rb").read()
    at = compression_word_at(data)
    read_end, write_end = os.pipe()
    os.write(write_end, data)  # fits in the pipe's buffer
    os.close(write_end)
    p = subprocess.run([PSDTOOL, "info", "--json", "-"], stdin=read_end, capture_output=True)
    left = b""
    while chunk := os.read(read_end, 65536):
        left += chunk
    os.close(read_end)
    assert p.returncode == 0 and json.loads(p.stdout)[0]["width"] == 70, p.stderr
    assert left == data[at + 2:], f"{len(data) - len(left)} bytes read of {len(data)}"


def case_messages():
    """Files the module cannot load are named for what they are, on info
    and on topng alike; a file whose output would replace it is refused."""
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
        # (info describes these: case_refused)
        ("cmyk", psd_with(mode=4), None, "unsupported PSD layout (CMYK, depth 8, 3 channels)"),
        ("mode5", psd_with(mode=5), None, "unsupported colour mode 5"),
        ("mode10", psd_with(mode=10), None, "unsupported colour mode 10"),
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
        record = info_record(f)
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


def case_refused():
    """A PSD file whose colour mode the module refuses is still described
    from its header and resources, the refusal beside it, status 0; a file
    that is no PSD file or cannot be read keeps status 3 beside it."""
    import json
    for mode, name in ((4, "CMYK"), (7, "Multichannel"), (8, "Duotone"), (9, "Lab")):
        f = path(f"{name}.psd")
        with open(f, "wb") as out:
            out.write(psd_with(mode=mode))
        rc, out, err = run("info", f)
        text = out.decode()
        assert rc == 0 and err == "", (name, rc, err)
        for line in ("width           70", "height          46", f"colour mode     {name}",
                     "depth           8 bits per channel", "channels        3",
                     "compression     the file says run-length",
                     f"the module      refuses it: unsupported colour mode {name}"):
            assert line in text, (name, line, text)
        rc, out, err = run("info", "--json", f, path("missing.psd"))
        records = json.loads(out)
        assert rc == 3 and "missing.psd: cannot open" in err, (name, rc, err)
        r = records[0]
        assert (r["width"], r["height"], r["colorMode"], r["depth"], r["channels"],
                r["fileCompression"]) == (70, 46, name, 8, 3, "run-length"), r
        assert "error" not in r and r["refused"].startswith(f"unsupported colour mode {name}"), r
        assert "error" in records[1], records
        # The host reads the file through the loader all the same; a CMYK
        # file of three channels is no CMYK picture.
        if mode == 4:
            expect_failure(["topng", f, path("x.png")], 3, "unsupported PSD layout (CMYK")
        else:
            assert "colours         " in text and r["colours"], (name, text, r)
            ok("topng", f, path(f"{name}.png"))
    # Refused and cut inside its sections: not described, status 3.
    cut = path("cut.psd")
    with open(cut, "wb") as out:
        out.write(psd_with(mode=4, cut=26 + 4 + 4))
    expect_failure(["info", cut], 3, f"{cut}: ")


if __name__ == "__main__":
    sys.exit(tool_support.main(globals()))
