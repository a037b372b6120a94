#!/usr/bin/python3
"""Layers rendered against the composite each file stores, over a folder of
layered PSD files: psdtool's `topng --from-layers` and psd-tools'
`composite(force=True)`, each compared with the stored composite (as
`psdtool topng` reads it) by the bound tests/tool/peers_test.py holds the
committed peer files to: within 8 levels, on every channel and alpha, on 99 %
of the visible pixels (those whose stored alpha is above 0, or all of them
when the composite has no alpha).

Not run by CI: it is how a folder of files the project does not hold (written
by GIMP, Krita or the format's editor) is measured. survey/make_survey_files.sh
makes such folders with GIMP and Krita; docs/layers.md gives what they show.

  /usr/bin/python3 tests/interop/survey.py FOLDER [--psdtool PATH] [--worst N]
                                            [--matte auto|white|none]

FOLDER's *.psd files, in name order. PATH defaults to build/tools/psdtool
(the default preset's). Prints one line per file: for ours and psd-tools',
the share of visible pixels within 8 levels, the largest difference and the
99th percentile of the differences, or "refused" with the reason where one
could not render the file (which counts as not matched); then "agree", the
share of the pixels visible in ours where the two renderings are within 8
levels of each other (where both differ from the stored composite but
agree, the writer drew the file otherwise than its layers say in the
format's terms). Then the totals (ours matched N of M, psd-tools K of M)
and the N (default 10) files ours matches worst. A file without a stored
composite (psdtool info), or whose composite psdtool cannot read, is left
out of the totals and said so.

--matte is how the stored composite is read (psdtool's option; default
auto: un-blended from white when its pixels look blended over white, as the
format's editor and GIMP store them). Krita stores straight colours, which
auto takes for blended when no partly transparent pixel is dark enough to
tell: read Krita's files with --matte none. Exits 0.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(TESTS, "tool"))
sys.path.insert(0, os.path.join(TESTS, "support"))
from peers_test import LEVELS, SHARE, differences, png_samples, with_alpha  # noqa: E402


class Refused(Exception):
    pass


def psdtool_png(psdtool, psd, png, *options):
    p = subprocess.run([psdtool, "topng", *options, psd, png], capture_output=True, timeout=600)
    if p.returncode != 0:
        lines = p.stderr.decode(errors="replace").strip().splitlines()
        raise Refused(lines[-1] if lines else f"exit {p.returncode}")
    w, h, channels, samples = png_samples(png)
    return w, h, *with_alpha(w, h, channels, samples)


def stores_composite(psdtool, psd):
    """Whether psdtool info finds a real composite in the file (a file saved
    without one is rendered from its layers by topng, nothing to compare)."""
    p = subprocess.run([psdtool, "info", "--json", psd], capture_output=True, timeout=600)
    if p.returncode != 0:
        lines = p.stderr.decode(errors="replace").strip().splitlines()
        raise Refused(lines[-1] if lines else f"exit {p.returncode}")
    return json.loads(p.stdout)[0].get("composite", False)


def psd_tools_render(psd):
    """psd-tools' composite(force=True) as (width, height, channels with
    alpha, samples on 0..255)."""
    from psd_tools import PSDImage
    try:
        image = PSDImage.open(psd).composite(force=True)
    except Exception as e:  # whatever psd-tools raises is its refusal
        raise Refused(f"{type(e).__name__}: {e}")
    if image is None:
        raise Refused("composite() gave nothing")
    if image.mode not in ("L", "LA", "RGB", "RGBA"):
        image = image.convert("RGBA" if "A" in image.mode else "RGB")
    w, h = image.size
    samples = [float(v) for v in image.tobytes()]
    return w, h, *with_alpha(w, h, len(image.mode), samples)


def fit(reference, other):
    """other's samples with as many channels as reference's (grey against
    RGB: the grey repeated; alpha kept last), or None where the two cannot
    be compared."""
    w, h, cr, _ = reference
    w2, h2, co, samples = other
    if (w, h) != (w2, h2):
        return None
    if cr == co:
        return samples
    if co == 2 and cr == 4:
        out = []
        for i in range(w * h):
            g, a = samples[2 * i:2 * i + 2]
            out += [g, g, g, a]
        return out
    if co == 4 and cr == 2:  # psd-tools gives RGB for some grey files
        out = []
        for i in range(w * h):
            r, g, b, a = samples[4 * i:4 * i + 4]
            out += [0.299 * r + 0.587 * g + 0.114 * b, a]
        return out
    return None


def measure(reference, other):
    """(matched, share within LEVELS, largest difference, 99th percentile)
    over the pixels visible in the stored composite."""
    samples = fit(reference, other)
    if samples is None:
        raise Refused(f"{other[0]} x {other[1]} x {other[2]} against the stored "
                      f"{reference[0]} x {reference[1]} x {reference[2]}")
    diffs, _ = differences(reference[3], samples, reference[2])
    if not diffs:
        return True, 1.0, 0.0, 0.0
    within = sum(1 for d in diffs if d <= LEVELS) / len(diffs)
    ranked = sorted(diffs)
    return within >= SHARE, within, ranked[-1], ranked[min(len(ranked) - 1, int(0.99 * len(ranked)))]


def describe(result):
    if isinstance(result, str):
        return f"refused ({result})"
    matched, within, largest, p99 = result
    return (f"{'match' if matched else 'DIFFERS'} {100 * within:6.2f} % "
            f"max {largest:5.1f} p99 {p99:5.1f}")


def survey(folder, psdtool, worst, matte):
    names = sorted(n for n in os.listdir(folder) if n.lower().endswith(".psd"))
    ours_ok = theirs_ok = total = 0
    ranked, left_out = [], []
    with tempfile.TemporaryDirectory() as work:
        stored_png, ours_png = os.path.join(work, "stored.png"), os.path.join(work, "ours.png")
        for name in names:
            psd = os.path.join(folder, name)
            try:
                if not stores_composite(psdtool, psd):
                    left_out.append(f"{name}: no stored composite to compare with")
                    continue
                reference = psdtool_png(psdtool, psd, stored_png, "--matte", matte)
            except Refused as e:
                left_out.append(f"{name}: its stored composite is not read ({e})")
                continue
            results, renders = [], []
            for render in (lambda: psdtool_png(psdtool, psd, ours_png, "--from-layers"),
                           lambda: psd_tools_render(psd)):
                try:
                    renders.append(render())
                    results.append(measure(reference, renders[-1]))
                except Refused as e:
                    renders.append(None)
                    results.append(str(e))
            agree = "-"
            if None not in renders:  # where both differ alike, the writer drew otherwise
                try:
                    agree = f"{100 * measure(renders[0], renders[1])[1]:.0f} %"
                except Refused:
                    pass
            total += 1
            ours, theirs = results
            ours_ok += not isinstance(ours, str) and ours[0]
            theirs_ok += not isinstance(theirs, str) and theirs[0]
            ranked.append((ours[1] if not isinstance(ours, str) else -1.0, name, ours))
            print(f"{name:34} ours {describe(ours):40} psd-tools {describe(theirs):40} "
                  f"agree {agree}", flush=True)
    for line in left_out:
        print(line)
    print(f"ours matched {ours_ok} of {total}, psd-tools {theirs_ok} of {total} "
          f"(within {LEVELS} levels on {100 * SHARE:.0f} % of the visible pixels)")
    misses = sorted(r for r in ranked if isinstance(r[2], str) or not r[2][0])[:worst]
    if misses:
        print(f"worst for ours ({len(misses)} shown):")
        for _, name, result in misses:
            print(f"  {name:40} {describe(result)}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("folder")
    parser.add_argument("--psdtool", default=os.path.join(os.path.dirname(TESTS), "build",
                                                          "tools", "psdtool"))
    parser.add_argument("--worst", type=int, default=10)
    parser.add_argument("--matte", choices=("auto", "white", "none"), default="auto")
    args = parser.parse_args()
    survey(args.folder, args.psdtool, args.worst, args.matte)


if __name__ == "__main__":
    main()
