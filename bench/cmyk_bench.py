#!/usr/bin/python3
"""psdtool topng of a large CMYK file with a LUT-based CMYK profile against
ImageMagick's colour-managed conversion of the same file, both through
LittleCMS, as whole processes on the same cores.

    bench/cmyk_bench.py [--cores 11-14] [--pairs 5] [--size 8000x8000] [--build build]

The input (under BUILD/bench-inputs, not kept in git) is made by cmyk_input:
an 8-bit run-length CMYK file of a photo-like picture embedding the tests'
press profile (a CLUT profile made with LittleCMS). Ours: psdtool topng
(its threads: the cores it may use). The peer: ImageMagick's

    convert IN[0] -intent Relative -black-point-compensation -profile sRGB.icc OUT.png

with a policy that lets it keep the image in memory, its OpenMP threads on
the same cores. Peer and ours alternate pair by pair (the order flips every
pair), after one warm-up run of each; each line gives the median time, the
spread (min-max), the peak resident memory, and the median of the pairs'
ratios (peer / ours). Ours is also run on an input of a quarter of the
height, so that peak memory can be seen flat in the height.
"""
import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare  # noqa: E402  (compare, ImageMagick's policy)
from timing import ROOT, Runner, dimensions, inputs_folder  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--cores", default="11-14", help="taskset core list for every run")
    ap.add_argument("--pairs", type=int, default=5)
    ap.add_argument("--size", default="8000x8000")
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    args = ap.parse_args()
    w, h = dimensions(args.size)
    work = inputs_folder(args.build)
    psdtool = os.path.join(args.build, "tools", "psdtool")
    maker = os.path.join(args.build, "bench", "cmyk_input")
    profile = os.path.join(work, "press.icc")
    inputs = {}
    for name, height in (("full", h), ("quarter", h // 4)):
        path = os.path.join(work, f"cmyk-{w}x{height}.psd")
        if not os.path.exists(path):
            subprocess.run([maker, profile, path, str(w), str(height)], check=True)
        inputs[name] = path
    srgb = os.path.join(work, "srgb.icc")
    if not os.path.exists(srgb):
        from PIL import ImageCms
        with open(srgb, "wb") as f:
            f.write(ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes())
    policy = os.path.join(work, "magick-policy")
    os.makedirs(policy, exist_ok=True)
    with open(os.path.join(policy, "policy.xml"), "w") as f:
        # The single-thread line of compare.py's policy left out: ImageMagick
        # uses the cores it is given, as ours does.
        f.write("\n".join(line for line in compare.POLICY.splitlines()
                          if 'name="thread"' not in line))
    env = dict(os.environ, MAGICK_CONFIGURE_PATH=policy)
    runner = Runner(args.cores, env)
    out_ours = os.path.join(work, "cmyk-ours.png")
    out_peer = os.path.join(work, "cmyk-peer.png")
    table = []
    print(f"## topng of a {w} x {h} CMYK file (LUT profile), cores {args.cores}, "
          f"{args.pairs} pairs")
    compare.compare(runner, args.pairs, f"cmyk {w}x{h}",
                    [psdtool, "topng", "-q", inputs["full"], out_ours],
                    [("ImageMagick convert -profile",
                      ["/usr/bin/convert", inputs["full"] + "[0]", "-intent", "Relative",
                       "-black-point-compensation", "-profile", srgb, out_peer])], table)
    # Peak memory of ours against the height.
    for name in ("quarter", "full"):
        t, m = runner.run([psdtool, "topng", "-q", inputs[name], out_ours])
        print(f"  ours, {name:8s} height: {t:7.3f} s  peak {m:7.1f} MiB")


if __name__ == "__main__":
    main()
