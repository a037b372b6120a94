#!/usr/bin/python3
"""psdtool topng/frompng -o DIR: many files, several at once.

Run as: batch_test.py PSDTOOL SAMPLES CASE [BUILD]; see tool_support.py.
"""
import os
import re
import subprocess
import time
import sys

from tool_support import (expect_failure, flat_grey_psd, need_pillow, ok, path, pattern_rgb, rose,
                          run, run_on_terminal)
import tool_support

# Set by tool_support.main before a case runs.
PSDTOOL = SAMPLES = WORK = BUILD = None


def case_batch():
    """-o DIR converts many files, -j at once: one bad input among good ones
    fails alone, its output absent, the others complete; a summary names it
    and the status is the first failure's."""
    Image = need_pillow()
    inputs = path("in")
    os.mkdir(inputs)
    good = []
    for i, mode in enumerate(["L", "RGB", "P", "1", "RGB", "L"]):
        img = pattern_rgb(Image, 40 + i, 30 + i)
        img = img.convert(mode) if mode != "P" else img.convert("P", palette=Image.ADAPTIVE)
        name = os.path.join(inputs, f"img{i}.png")
        img.save(name)
        good.append(name)
    bad = os.path.join(inputs, "bad.png")
    worse = os.path.join(inputs, "worse.png")
    for name in (bad, worse):
        with open(name, "wb") as f:
            f.write(b"not a png at all")
    missing = os.path.join(inputs, "missing.png")
    psds, pngs = path("psds"), path("pngs")
    os.mkdir(psds)
    os.mkdir(pngs)
    files = good[:2] + [bad] + good[2:4] + [missing] + good[4:] + [worse]
    for jobs in ("1", "3", None):
        for f in os.listdir(psds):
            os.remove(os.path.join(psds, f))
        rc, _, err = run("frompng", "-o", psds, *(["-j", jobs] if jobs else []), *files)
        assert rc == 3, (jobs, rc, err)
        assert f"{bad}: not a PNG file" in err and f"{missing}: cannot open" in err, err
        # The summary: one line per failed file, under its reason, the
        # reasons in the order they first come up.
        summary = err[err.index("psdtool: 3 of 9 files failed:\n"):].splitlines()
        assert summary[2:] == [f"    {bad}", f"    {worse}", summary[4], f"    {missing}"], summary
        assert summary[1].startswith("  not a PNG file") and summary[1].endswith(":"), summary
        assert summary[4].startswith("  cannot open (") and summary[4].endswith(":"), summary
        assert sorted(os.listdir(psds)) == [f"img{i}.psd" for i in range(6)], os.listdir(psds)
        made = {f: open(os.path.join(psds, f), "rb").read() for f in os.listdir(psds)}
        if jobs == "1":
            one_at_a_time = made
        assert made == one_at_a_time, f"-j {jobs} gives other files than -j 1"
    # Each the same file as a single conversion gives.
    for i, name in enumerate(good):
        ok("frompng", name, path("single.psd"))
        assert open(path("single.psd"), "rb").read() == one_at_a_time[f"img{i}.psd"], name
    # And back, all good: status 0, no summary.
    rc, _, err = run("topng", "-o", pngs, "-j", "4", *sorted(
        os.path.join(psds, f) for f in os.listdir(psds)))
    assert rc == 0 and err == "", (rc, err)
    for i, name in enumerate(good):
        back = Image.open(os.path.join(pngs, f"img{i}.png"))
        assert back.convert("RGB").tobytes() == Image.open(name).convert("RGB").tobytes(), name
    # The status is the first failure's in the order given: an output that
    # cannot be created (4), a bad input (3).
    os.remove(os.path.join(psds, "img1.psd"))
    os.mkdir(os.path.join(psds, "img1.psd"))  # a folder where the output goes
    for files, code in (([good[1], bad], 4), ([bad, good[1]], 3)):
        rc, _, err = run("frompng", "-o", psds, "-j", "2", *files)
        assert rc == code and "img1.psd: cannot create (Is a directory)" in err, (rc, err)
    os.rmdir(os.path.join(psds, "img1.psd"))
    # Refused before any work.
    for args, code, message in [
            (["frompng", "-o", path("nowhere"), good[0]], 4, "cannot write into (No such file"),
            (["frompng", "-o", good[0], good[1]], 4, "cannot write into (Not a directory)"),
            (["frompng", "-o", psds, good[0], "-"], 2, "- is not a file name with -o"),
            (["frompng", "-o", psds, good[0], os.path.join(path("."), "in", "img0.png")], 2,
             "would both become"),
            (["frompng", "-o", psds], 2, "no input given"),
            (["topng", "-o", pngs, "-j", "0", rose()], 2, "-j needs a number"),
            (["topng", "-j", "x", rose(), "a.png"], 2, "-j needs a number"),
            (["info", "-o", pngs, rose()], 2, "unknown option '-o'")]:
        expect_failure(args, code, message)
    # One line of progress for the batch on a terminal, ending at all files.
    status, text = run_on_terminal("frompng", "-o", psds, "-j", "2", *good, bad, timeout=60)
    assert status == 3
    assert "frompng: 7 of 7 files, 1 failed" in text and "saving" not in text, repr(text)
    # The failure and the summary (its line, the reason, the file), nothing else.
    assert text.count("\n") == 4, repr(text)
    # The count on that line never steps backwards, however the conversions
    # running at once finish.
    many = path("many")
    os.mkdir(many)
    small = []
    for i in range(40):
        name = os.path.join(many, f"s{i}.png")
        pattern_rgb(Image, 8 + i % 5, 6).save(name)
        small.append(name)
    for _ in range(3):
        status, text = run_on_terminal("frompng", "-o", psds, "-j", "8", *small, timeout=60)
        assert status == 0, text
        counts = [int(n) for n in re.findall(r"frompng: (\d+) of 40 files", text)]
        assert counts[-1] == 40 and counts == sorted(counts), counts


def case_batch_killed():
    """A batch killed by SIGTERM leaves none of its named temporary files.
    Not in the ThreadSanitizer stage (no threads label): TSan holds a signal
    back until the thread it reached calls into the runtime, and now and
    then the run ends before it is acted on."""
    import signal
    pngs = path("pngs")
    os.mkdir(pngs)
    big = path("big")
    os.mkdir(big)
    for i in range(3):
        flat_grey_psd(os.path.join(big, f"b{i}.psd"), 10000, 20000)
    env = dict(os.environ, PSDTOOL_NAMED_TEMPORARIES="1", TMPDIR=WORK)
    p = subprocess.Popen([PSDTOOL, "topng", "-o", pngs, "-j", "3",
                          *[os.path.join(big, f) for f in sorted(os.listdir(big))]],
                         stderr=subprocess.DEVNULL, env=env)
    deadline = time.time() + 30
    while len([n for n in os.listdir(pngs) if n.startswith(".")]) < 3 and time.time() < deadline:
        time.sleep(0.01)
    assert len([n for n in os.listdir(pngs) if n.startswith(".")]) == 3, os.listdir(pngs)
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=30) == -signal.SIGTERM
    assert not [n for n in os.listdir(pngs) if n.startswith(".")], os.listdir(pngs)


if __name__ == "__main__":
    sys.exit(tool_support.main(globals()))
