#!/usr/bin/python3
"""The command line: help texts, version, usage errors, the installed tree.

Run as: options_test.py PSDTOOL SAMPLES CASE [BUILD]; see tool_support.py.
"""
import os
import shutil
import subprocess
import sys

from tool_support import expect_failure, ok, path, png_header, rose, run
import tool_support

# Set by tool_support.main before a case runs.
PSDTOOL = SAMPLES = WORK = BUILD = None


def case_help():
    out, _ = ok("--help")
    assert b"topng" in out and b"frompng" in out and b"info" in out
    for cmd in ("info", "topng", "frompng", "layers"):
        out, _ = ok(cmd, "--help")
        assert out.startswith(b"Usage: psdtool " + cmd.encode()), out
    out, _ = ok("--version")
    assert out.startswith(b"psdtool "), out
    # The man page knows every option and command the help texts name.
    import re
    page = open(os.path.join(SAMPLES, "..", "docs", "psdtool.1")).read().replace("\\-", "-")
    helps = ok("--help")[0].decode() + "".join(
        ok(c, "--help")[0].decode() for c in ("info", "topng", "frompng", "layers"))
    for word in set(re.findall(r"(?<![\w-])(--?[a-z][a-z-]*)", helps)) | {"info", "topng",
                                                                        "frompng", "layers"}:
        assert word in page, f"the man page lacks {word}"
    for args, message in [((), "no COMMAND given"), (("convert",), "unknown command 'convert'"),
                          (("info", "--bogus"), "unknown option '--bogus'"),
                          (("info",), "no FILE"), (("topng", rose()), "needs IN.psd and OUT.png"),
                          (("frompng", "a.png", "b.psd", "--bits", "7"),
                           "--bits must be 1, 8 or 24"),
                          (("frompng", "a.png", "b.psd", "--bits"), "--bits needs"),
                          (("topng", "--json", rose(), "x.png"), "unknown option '--json'")]:
        expect_failure(args, 2, message)


def case_installed():
    """An installed tree (bin/psdtool, lib/libpsdfilter.so) finds its module."""
    prefix = path("prefix")
    subprocess.run([os.environ.get("CMAKE", "cmake"), "--install", BUILD, "--prefix", prefix],
                   check=True, capture_output=True)
    tool = os.path.join(prefix, "bin", "psdtool")
    env = {k: v for k, v in os.environ.items() if k != "PSDFILTER_MODULE"}
    p = subprocess.run([tool, "topng", rose(), path("rose.png")], capture_output=True, env=env)
    assert p.returncode == 0, p.stderr.decode()
    assert png_header(path("rose.png")) == (70, 46, 8, 2)
    # The manual page is installed compressed, as Debian's are.
    assert os.path.exists(os.path.join(prefix, "share", "man", "man1", "psdtool.1.gz"))


def case_options():
    """Options as the C library's getopt_long takes them: glued values,
    clustered short options, --name=value, anywhere among the files (also
    under POSIXLY_CORRECT), and -- before names that look like options."""
    dash = path("-rose.psd")
    shutil.copy(rose(), dash)
    expected = ok("topng", rose(), "-")[0]
    posix = dict(os.environ, POSIXLY_CORRECT="1")
    for n, args in enumerate([["topng", "-o{out}", rose()],
                              ["topng", "-qj2", "-o", "{out}", rose()],
                              ["topng", "--output-dir={out}", "--jobs=1", rose()],
                              ["topng", rose(), "-o", "{out}", "-j", "3"],
                              ["-q", "topng", "--output-dir", "{out}", "-j1", rose()],
                              ["topng", "-o", "{out}", "--", rose(), dash]]):
        out = path(f"out{n}")
        os.mkdir(out)
        args = [a.format(out=out) for a in args]
        for env in (None, posix):
            rc, _, err = run(*args, env=env)
            assert rc == 0 and err == "", (args, rc, err)
            assert open(os.path.join(out, "rose.png"), "rb").read() == expected, args
        if "--" in args:
            assert open(os.path.join(out, "-rose.png"), "rb").read() == expected, args
    # Values glued or apart, long names abbreviated as getopt_long allows.
    for args in (["topng", rose(), path("a.png"), "--level=9"],
                 ["topng", rose(), path("a.png"), "--lev", "9"],
                 ["-q", "--module", os.path.join(BUILD, "libpsdfilter.so"), "info", rose()]):
        ok(*args)
    for args, message in [(("topng", "-qj0", rose(), "a.png"), "-j needs a number from 1 to 9999"),
                          (("topng", "-o"), "-o needs a DIR"),
                          (("topng", "--output-dir"), "-o needs a DIR"),
                          (("topng", "-o", ""), "-o needs a DIR"),
                          (("info", "-qo", "x", rose()), "unknown option '-o' for info"),
                          (("info", "-qx", rose()), "unknown option '-x' for info"),
                          (("info", "--json=1", rose()), "--json takes no value"),
                          (("--jobs", "2", "topng"), "unknown option '--jobs'"),
                          (("topng", "--", "--level", "x.png"), "cannot open"),
                          (("--module=", "info", rose()), "--module needs a PATH")]:
        expect_failure(args, 3 if message == "cannot open" else 2, message)
    # An output named for another image format is refused, with a hint, before
    # any work; the names each command writes, and names without one, pass.
    png = path("a.png")
    ok("topng", rose(), png)
    for command, source, name, fine in [
            ("topng", rose(), "x.jpg", False), ("topng", rose(), "x.JPEG", False),
            ("topng", rose(), "x.tif", False), ("topng", rose(), "x.tiff", False),
            ("topng", rose(), "x.webp", False), ("topng", rose(), "x.gif", False),
            ("topng", rose(), "x.Bmp", False), ("topng", rose(), "x.psd", False),
            ("frompng", png, "x.png", False), ("frompng", png, "x.jpg", False),
            ("topng", rose(), "x.PNG", True), ("topng", rose(), "x", True),
            ("frompng", png, "x.psd", True), ("frompng", png, "x.jpg.psd", True)]:
        out = path(name)
        if fine:
            ok(command, source, out)
            os.remove(out)
            continue
        wants = "PNG" if command == "topng" else "PSD"
        expect_failure([command, source, out], 2,
                       f"psdtool: {out}: {command} writes {wants}, not ")
        _, _, err = run(command, source, out)
        assert f"(name the output *.{wants.lower()})" in err, err
        assert not os.path.exists(out), name


if __name__ == "__main__":
    sys.exit(tool_support.main(globals()))
