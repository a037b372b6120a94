#!/usr/bin/python3
"""Whole-run timings of this module against the independent PSD readers and
writers on this machine, side by side in one run; prints medians and ratios.

    bench/compare.py [--runs 5] [--build build] [--size 4000x3000]

Every command is timed as a whole process (start-up included), since that is
how a user meets each tool; the start-up cost of each peer is printed too so
that it can be taken into account. Ratios above 1 mean the peer is slower.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run(cmd):
    start = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return (time.perf_counter() - start) * 1000.0


def median_ms(cmd, runs):
    run(cmd)  # warm the page cache
    return statistics.median(run(cmd) for _ in range(runs))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--size", default="4000x3000")
    args = ap.parse_args()
    w, h = (int(v) for v in args.size.split("x"))
    psdbench = os.path.join(args.build, "bench", "psdbench")
    stbbench = os.path.join(args.build, "bench", "stbbench")
    if not os.path.exists(psdbench):
        sys.exit("build the benchmarks first: cmake --preset default -DPSDFILTER_BUILD_BENCH=ON "
                 "&& cmake --build --preset default")
    work = os.path.join(args.build, "bench-inputs")
    os.makedirs(work, exist_ok=True)

    # A photo-like picture (smooth areas, edges, noise) in each kind and coding.
    base = os.path.join(work, f"base_{w}x{h}.png")
    if not os.path.exists(base):
        subprocess.run(["convert", "-size", f"{w // 4}x{h // 4}", "plasma:fractal", "-blur", "0x1",
                        "-resize", f"{w}x{h}!", "-attenuate", "0.2", "+noise", "Uniform",
                        "-depth", "8", "-type", "TrueColor", base], check=True)
    inputs = {}
    for kind, extra in (("rgb", ["-type", "TrueColor"]), ("gray", ["-colorspace", "Gray"])):
        for coding in ("RLE", "None"):
            path = os.path.join(work, f"{kind}_{coding}_{w}x{h}.psd")
            if not os.path.exists(path):
                subprocess.run(["convert", base] + extra + ["-depth", "8", "-compress", coding, path],
                               check=True)
            inputs[f"{kind} {coding}"] = path
        raw = os.path.join(work, f"{kind}_{w}x{h}.raw")
        if not os.path.exists(raw):
            subprocess.run(["convert", base] + extra + ["-depth", "8",
                            ("rgb:" if kind == "rgb" else "gray:") + raw], check=True)
        inputs[f"{kind} raw"] = raw

    py = "/usr/bin/python3"
    print(f"# {w}x{h}, median of {args.runs} whole runs, milliseconds; ratio = peer / ours")
    print("## start-up alone")
    for name, cmd in (("python3 + Pillow import", [py, "-c", "import PIL.Image"]),
                      ("python3 + psd_tools import", [py, "-c", "import psd_tools"]),
                      ("convert -version", ["convert", "-version"])):
        print(f"{name:32s} {median_ms(cmd, args.runs):9.1f}")

    print("## decode the merged image")
    print(f"{'file':12s} {'ours':>9s} {'peer':28s} {'peer ms':>9s} {'ratio':>7s}")
    for label in ("rgb RLE", "rgb None", "gray RLE", "gray None"):
        path = inputs[label]
        ours = median_ms([psdbench, "load", path], args.runs)
        fmt = "rgb" if label.startswith("rgb") else "gray"
        peers = [("ImageMagick convert", ["convert", path + "[0]", "-depth", "8", f"{fmt}:/dev/null"]),
                 ("Pillow", [py, "-c", f"from PIL import Image; Image.open({path!r}).load()"]),
                 ("psd-tools topil", [py, "-c",
                                      f"from psd_tools import PSDImage; PSDImage.open({path!r}).topil()"])]
        if label.startswith("rgb") and os.path.exists(stbbench):
            peers.append(("stb_image", [stbbench, path]))
        for name, cmd in peers:
            t = median_ms(cmd, args.runs)
            print(f"{label:12s} {ours:9.1f} {name:28s} {t:9.1f} {t / ours:7.2f}")

    print("## encode 8-bit pixels as a run-length coded PSD")
    print(f"{'pixels':12s} {'ours':>9s} {'peer':28s} {'peer ms':>9s} {'ratio':>7s}")
    for kind, channels in (("rgb", 3), ("gray", 1)):
        raw = inputs[f"{kind} raw"]
        out = os.path.join(work, f"out_{kind}.psd")
        ours = median_ms([psdbench, "fromraw", raw, str(w), str(h), str(channels), out], args.runs)
        peer = median_ms(["convert", "-size", f"{w}x{h}", "-depth", "8", f"{kind}:{raw}",
                          "-compress", "RLE", os.path.join(work, f"im_{kind}.psd")], args.runs)
        print(f"{kind:12s} {ours:9.1f} {'ImageMagick convert':28s} {peer:9.1f} {peer / ours:7.2f}")
        print(f"{'':12s} {'':9s} {'(file sizes: ours / IM)':28s} "
              f"{os.path.getsize(out):9d} {os.path.getsize(os.path.join(work, f'im_{kind}.psd')):7d}")


if __name__ == "__main__":
    main()
