#!/usr/bin/python3
"""Interoperability of the module with independent PSD readers and writers.

    interop.py read   --psdraw PSDRAW --stbdump STBDUMP --work DIR
    interop.py write  --psdraw PSDRAW --stbdump STBDUMP --work DIR
    interop.py refuse --psdraw PSDRAW --stbdump STBDUMP [--psdtool PSDTOOL] --work DIR
    interop.py doc (--check | --write) docs/compatibility.md

CTest runs the first three with the built programs (`ctest -L interop`);
INTEROP_VERBOSE=1 prints every check, not only the failures.

read:   a corpus made at run time by ImageMagick and psd-tools; for every file
        the rows that fltLoad delivers (through psdraw) must equal, byte for
        byte, the merged image as each peer that reads that kind correctly
        decodes it, and at least two peers must check every file.
write:  files written by fltSave (through psdraw) must decode to exactly the
        pixels saved in every peer that reads that kind.
refuse: files of unsupported modes, PSB files and non-PSD files get the
        documented result codes from fltInfo, and psdtool says so in one line.
doc:    docs/compatibility.md is generated from the same case tables and peer
        roles that read, write and refuse verify; --check fails when the
        committed file differs.

Peers: ImageMagick (`convert`), Pillow and psd-tools (imported here, in
/usr/bin/python3) and stb_image (through stbdump). Where a peer is known to be
wrong for a kind of file, it is not used as an oracle there; instead the test
verifies that the peer still shows that limit, so that the table of limits
cannot go stale. A missing peer skips its checks with the Debian package to
install; with CI set in the environment a missing peer is a failure.

The output ends with a line "N passed, N failed, N skipped"; the exit status
is 1 when anything failed.

Modules beside this one, by role: peers.py (finding and running the peers,
the image model, each peer's decoder and its known limits), corpus.py (the
case tables, their pixels, and the files made for them), checks.py (the read,
write and refuse parts), document.py (docs/compatibility.md).
"""
import argparse
import os
import shutil
import sys

from peers import Config
from checks import Results, part_read, part_refuse, part_write
from document import part_doc


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("part", choices=["read", "write", "refuse", "doc"])
    ap.add_argument("--psdraw")
    ap.add_argument("--stbdump", default="")
    ap.add_argument("--psdtool", default="")
    ap.add_argument("--work")
    ap.add_argument("--check")
    ap.add_argument("--write")
    args = ap.parse_args()
    if args.part == "doc":
        if not (args.check or args.write):
            ap.error("doc needs --check or --write")
        return part_doc(args)
    if not args.psdraw or not args.work:
        ap.error(f"{args.part} needs --psdraw and --work")
    Config.psdraw = os.path.abspath(args.psdraw)
    Config.stbdump = os.path.abspath(args.stbdump) if args.stbdump else ""
    Config.psdtool = os.path.abspath(args.psdtool) if args.psdtool else ""
    Config.work = os.path.abspath(args.work)
    shutil.rmtree(Config.work, ignore_errors=True)
    os.makedirs(Config.work)
    results = Results()
    {"read": part_read, "write": part_write, "refuse": part_refuse}[args.part](results)
    return results.finish()


if __name__ == "__main__":
    sys.exit(main())