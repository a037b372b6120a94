#!/usr/bin/python3
"""Whole-run timings of this module against independent PSD readers and
writers, side by side in one run; prints a ratio table.

    bench/compare.py [--pairs 7] [--core 13] [--size 8000x8000] [--build build]

Each case runs peer and ours alternately, pair by pair, as whole processes
(start-up included), pinned to one core with taskset when --core is given.
For each command it prints the median time, the spread (min-max) and the
peak resident memory; the ratio is the median of the per-pair ratios
(peer / ours, above 1 means the peer is slower). ImageMagick runs with one
thread and a resource policy that keeps its pixel cache in memory. The
start-up of the Python interpreter with each Python peer's import is timed
separately. Inputs are generated under BUILD/bench-inputs (not kept in git).
"""
import os
import statistics
import subprocess
import sys

from timing import PY, ROOT, Runner, alternated, dimensions, inputs_folder, options, ratios, \
    spread  # noqa: F401  (PY, ROOT and Runner for the benchmarks that import this one)

# Lets ImageMagick keep an 8000 x 8000 image in memory instead of spilling its
# pixel cache to disk (Debian's policy allows 256 MiB), with one thread.
POLICY = """<policymap>
  <policy domain="resource" name="memory" value="8GiB"/>
  <policy domain="resource" name="map" value="8GiB"/>
  <policy domain="resource" name="area" value="1GP"/>
  <policy domain="resource" name="disk" value="0"/>
  <policy domain="resource" name="width" value="64KP"/>
  <policy domain="resource" name="height" value="64KP"/>
  <policy domain="resource" name="thread" value="1"/>
</policymap>
"""


def compare(runner, pairs, label, ours, peers, table):
    """Alternates ours and each peer pair by pair; prints one line per command."""
    for cmd in [ours] + [c for _, c in peers]:
        runner.run(cmd)  # page cache and libraries warm
    times = {name: [] for name in ["ours"] + [n for n, _ in peers]}
    rss = dict.fromkeys(times, 0.0)
    for name, cmd in alternated(pairs, [("ours", ours)] + peers):
        t, m = runner.run(cmd)
        times[name].append(t)
        rss[name] = max(rss[name], m)
    print(f"{label}")
    print(f"  {'ours':24s} {spread(times['ours'])} s  peak {rss['ours']:7.1f} MiB")
    for name, _ in peers:
        # A floor does only what any implementation must; its ratio is ours /
        # floor (1 is the floor itself), a peer's peer / ours.
        floor = name.startswith("floor")
        r = ratios(times["ours"], times[name]) if floor else ratios(times[name], times["ours"])
        print(f"  {name:24s} {spread(times[name])} s  peak {rss[name]:7.1f} MiB  "
              f"{'ours/floor' if floor else 'ratio'} {spread(r, 2, 5)}")
        table.append((label, name, statistics.median(times[name]),
                      statistics.median(times["ours"]), statistics.median(r)))
    return times


def make_inputs(work, w, h, tw, th, needed=None):
    """Generates the benchmark's inputs once (those labelled in needed, or
    all); returns their paths."""
    os.makedirs(work, exist_ok=True)
    paths = {}

    def once(path, cmd):
        if not os.path.exists(path):
            subprocess.run(cmd, check=True)
        return path

    def base(width, height, noise):
        # A photo-like picture: smooth areas and edges under some noise (the
        # more noise, the longer ImageMagick's literal packets: 3.5 gives
        # about 80 bytes).
        path = os.path.join(work, f"base_{width}x{height}_{noise}.png")
        return once(path, ["convert", "-seed", "11", "-size", f"{width // 4}x{height // 4}",
                           "plasma:fractal", "-blur", "0x1", "-resize", f"{width}x{height}!",
                           "-attenuate", str(noise), "+noise", "Uniform", "-depth", "8",
                           "-type", "TrueColor", f"png24:{path}"])

    big = base(w, h, 3.5)
    if needed is not None and needed <= {"rgb RLE"}:
        paths["rgb RLE"] = once(os.path.join(work, f"rgb_RLE_{w}x{h}.psd"),
                                ["convert", big, "-type", "TrueColor", "-depth", "8", "-compress",
                                 "RLE", os.path.join(work, f"rgb_RLE_{w}x{h}.psd")])
        return paths
    smooth = base(w, h, 0.2)
    for kind, extra in (("rgb", ["-type", "TrueColor"]), ("gray", ["-colorspace", "Gray"])):
        paths[f"{kind} raw pixels"] = once(os.path.join(work, f"{kind}_{w}x{h}.raw"),
                                           ["convert", big] + extra + ["-depth", "8", f"{kind}:" +
                                            os.path.join(work, f"{kind}_{w}x{h}.raw")])
    paths["rgb RLE"] = once(os.path.join(work, f"rgb_RLE_{w}x{h}.psd"),
                            ["convert", big, "-type", "TrueColor", "-depth", "8", "-compress",
                             "RLE", os.path.join(work, f"rgb_RLE_{w}x{h}.psd")])
    paths["rgb raw"] = once(os.path.join(work, f"rgb_None_{w}x{h}.psd"),
                            ["convert", big, "-type", "TrueColor", "-depth", "8", "-compress",
                             "None", os.path.join(work, f"rgb_None_{w}x{h}.psd")])
    # The merged image only, as psd-tools writes it: its packets are short,
    # about 12-byte literals between 2-byte runs from the photo, 2 to 3
    # bytes each from the smooth picture.
    for label, name, picture in (("rgb short packets", "short", base(w, h, 3.0)),
                                 ("rgb tiny packets", "tiny", smooth)):
        out = os.path.join(work, f"rgb_{name}_{w}x{h}.psd")
        paths[label] = once(out, [PY, "-c", (
            "from PIL import Image; from psd_tools import PSDImage;"
            "from psd_tools.constants import Compression;"
            f"PSDImage.frompil(Image.open({picture!r}).convert('RGB'),"
            f" compression=Compression.RLE).save({out!r})")])
    photo = base(tw, th, 1.0)
    paths["topng input"] = once(os.path.join(work, f"photo_{tw}x{th}.psd"),
                                ["convert", photo, "-type", "TrueColor", "-depth", "8",
                                 "-compress", "RLE", os.path.join(work, f"photo_{tw}x{th}.psd")])
    return paths


def main():
    ap = options(7, "8000x8000")
    ap.add_argument("--topng-size", default="4000x3000")
    ap.add_argument("--inputs", default=None, help="where generated inputs go (BUILD/bench-inputs)")
    ap.add_argument("--only", default="startup,load,save,topng,cores,module,pixbuf",
                    help="comma-separated parts to run: startup, load, save, topng, cores, "
                    "module, pixbuf")
    ap.add_argument("--cores", default=None,
                    help="for the cores part: the cores of the many-core run, comma-separated "
                         "(default: --core and the three cores below it); the one-core run "
                         "takes the first")
    ap.add_argument("--psdtool-args", default="", help="extra options for psdtool topng")
    args = ap.parse_args()
    w, h = dimensions(args.size)
    tw, th = dimensions(args.topng_size)
    tool = lambda name: os.path.join(args.build, *name.split("/"))
    psdbench, stbbench, imbench = tool("bench/psdbench"), tool("bench/stbbench"), tool("bench/imbench")
    psdtool = tool("tools/psdtool")
    if not os.path.exists(psdbench):
        sys.exit("build first: cmake --preset default && cmake --build --preset default")
    work = inputs_folder(args.build, args.inputs)
    parts = set(args.only.split(","))
    paths = make_inputs(work, w, h, tw, th, {"rgb RLE"} if parts == {"pixbuf"} else None)

    policy = os.path.join(work, "magick")
    os.makedirs(policy, exist_ok=True)
    with open(os.path.join(policy, "policy.xml"), "w") as f:
        f.write(POLICY)
    env = dict(os.environ, MAGICK_CONFIGURE_PATH=policy, MAGICK_THREAD_LIMIT="1",
               OMP_NUM_THREADS="1")
    runner = Runner(args.core, env)
    table = []
    print(f"# {w}x{h} 8-bit, {args.pairs} pairs, core {args.core}; times in seconds, "
          "median (min-max); ratio = peer / ours, median of the pairs' ratios")

    if "startup" in parts:
        print("## start-up alone")
        for name, cmd in (("python3 + Pillow import", [PY, "-c", "import PIL.Image"]),
                          ("python3 + psd_tools import", [PY, "-c", "import psd_tools"]),
                          ("convert -version", ["convert", "-version"])):
            runner.run(cmd)
            times = [runner.run(cmd)[0] for _ in range(args.pairs)]
            print(f"  {name:28s} {spread(times)} s")

    if "load" in parts:
        print("## load the merged image into a host bitmap and checksum it")
        for label in ("rgb RLE", "rgb raw", "rgb short packets", "rgb tiny packets"):
            path = paths[label]
            peers = [("floor (read, copy, checksum)", [psdbench, "loadfloor", path])]
            if os.path.exists(stbbench):
                peers.append(("stb_image", [stbbench, path]))
            if os.path.exists(imbench):
                peers.append(("ImageMagick (MagickWand)", [imbench, path + "[0]"]))
            else:
                peers.append(("ImageMagick convert", ["convert", path + "[0]", "-depth", "8",
                                                      "rgb:/dev/null"]))
            compare(runner, args.pairs, f"load {label}", [psdbench, "load", path], peers, table)

    if "save" in parts:
        print("## save 8-bit pixels as a run-length coded PSD")
        for kind, channels in (("rgb", 3), ("gray", 1)):
            raw = paths[f"{kind} raw pixels"]
            out = os.path.join(work, f"out_{kind}.psd")
            im = os.path.join(work, f"im_{kind}.psd")
            compare(runner, args.pairs, f"save {kind} RLE",
                    [psdbench, "fromraw", raw, str(w), str(h), str(channels), out],
                    [("floor (two writes a row)", [psdbench, "savefloor", raw, str(w), str(h),
                                                   str(channels), out + ".floor"]),
                     ("ImageMagick convert", ["convert", "-size", f"{w}x{h}", "-depth", "8",
                                              f"{kind}:{raw}", "-compress", "RLE", im])], table)
            print(f"  file sizes: ours {os.path.getsize(out)}, ImageMagick {os.path.getsize(im)}")

    if "topng" in parts:
        print("## PSD to PNG, photo-like RLE file")
        if os.path.exists(psdtool):
            src = paths["topng input"]
            ours_png, im_png = os.path.join(work, "ours.png"), os.path.join(work, "im.png")
            compare(runner, args.pairs, f"topng {tw}x{th}",
                    [psdtool, "topng"] + args.psdtool_args.split() + [src, ours_png],
                    [("ImageMagick convert", ["convert", src + "[0]", im_png])], table)
            a, b = os.path.getsize(ours_png), os.path.getsize(im_png)
            print(f"  PNG sizes: ours {a}, ImageMagick {b} ({100.0 * (a - b) / b:+.1f}%)")

    if "cores" in parts and os.path.exists(psdtool):
        # One big file's PNG on one core and on several, the runs alternating;
        # psdtool compresses on every core it may use.
        cores = (args.cores.split(",") if args.cores else
                 [str(args.core - k) for k in range(4)] if args.core is not None else None)
        if cores is None:
            sys.exit("the cores part needs --core or --cores")
        print(f"## topng of one {w}x{h} RGB file (rgb RLE) on 1 core ({cores[0]}) and on "
              f"{len(cores)} ({','.join(cores)})")
        src = paths["rgb RLE"]
        runs = {"one": (Runner(cores[0], env), os.path.join(work, "cores_one.png")),
                "many": (Runner(",".join(cores), env), os.path.join(work, "cores_many.png"))}
        for r, out in runs.values():
            r.run([psdtool, "topng", src, out])
        times = {"one": [], "many": []}
        rss = {"one": 0.0, "many": 0.0}
        for name, (r, out) in alternated(args.pairs, list(runs.items())):
            t, m = r.run([psdtool, "topng", src, out])
            times[name].append(t)
            rss[name] = max(rss[name], m)
        one_by_many = ratios(times["one"], times["many"])
        for name, label in (("one", "1 core"), ("many", f"{len(cores)} cores")):
            print(f"  {label:24s} {spread(times[name])} s  peak {rss[name]:7.1f} MiB")
        print(f"  1 core / {len(cores)} cores       {spread(one_by_many, 2, 5)}")
        a, b = (os.path.getsize(runs[n][1]) for n in ("one", "many"))
        with open(runs["one"][1], "rb") as f1, open(runs["many"][1], "rb") as f2:
            same = f1.read() == f2.read()
        print(f"  PNG sizes: 1 core {a}, {len(cores)} cores {b} ({100.0 * (b - a) / a:+.2f}%)"
              f"{', the same bytes' if same else ''}")
        table.append((f"topng {w}x{h}", f"1 core / {len(cores)} cores",
                      statistics.median(times["one"]), statistics.median(times["many"]),
                      statistics.median(one_by_many)))

    if "module" in parts:
        print("## the module alone against the floor (in-process, median of 5 loads each)")

        def in_process(kind, path):
            """psdbench's own median of 5 loads, taken 3 times; their median."""
            return statistics.median([
                float(subprocess.run(runner.prefix + [psdbench, kind, path], check=True,
                                     capture_output=True, text=True).stdout)
                for _ in range(3)])

        for label in ("rgb RLE", "rgb raw", "rgb short packets", "rgb tiny packets"):
            mo, fl = in_process("module", paths[label]), in_process("floor", paths[label])
            print(f"  {label:20s} module {mo:8.1f} ms  floor {fl:8.1f} ms  module/floor {mo / fl:5.2f}")

    if "pixbuf" in parts:
        # The gdk-pixbuf loader of this build, through the build's loaders.cache.
        cache = tool("pixbuf/loaders.cache")
        if not os.path.exists(cache):
            sys.exit("no gdk-pixbuf loader in this build (libgdk-pixbuf-2.0-dev missing?)")
        pixbuf = Runner(args.core, dict(env, GDK_PIXBUF_MODULE_FILE=cache))
        src = paths["rgb RLE"]
        print("## 256-pixel thumbnail, rgb RLE (gdk-pixbuf-thumbnailer, as file managers run it)")
        thumbs = os.path.join(work, "thumb_ours.png"), os.path.join(work, "thumb_im.png")
        compare(pixbuf, args.pairs, "thumbnail 256 rgb RLE",
                ["gdk-pixbuf-thumbnailer", "-s", "256", src, thumbs[0]],
                [("ImageMagick convert -thumbnail", ["convert", src + "[0]", "-thumbnail",
                                                     "256x256", thumbs[1]])], table)
        print("## full-size load, rgb RLE: the loader against psdbench load (ratio below 1:"
              " the loader is slower)")
        load = ("import gi; gi.require_version('GdkPixbuf', '2.0');"
                "from gi.repository import GdkPixbuf;"
                f"p = GdkPixbuf.Pixbuf.new_from_file({src!r}); assert p.get_width() == {w}")
        compare(pixbuf, args.pairs, "pixbuf load rgb RLE", [PY, "-c", load],
                [("psdbench load", [psdbench, "load", src])], table)
        gi_only = ("import gi; gi.require_version('GdkPixbuf', '2.0');"
                   "from gi.repository import GdkPixbuf")
        pixbuf.run([PY, "-c", gi_only])
        times = [pixbuf.run([PY, "-c", gi_only])[0] for _ in range(args.pairs)]
        print(f"  {'python3 + gi import alone':24s} {spread(times)} s")

    print("## ratio table")
    print("| work | peer or floor | peer s | ours s | ratio (peer / ours; floor rows ours / floor) |")
    print("|---|---|---|---|---|")
    for label, name, peer, ours, r in table:
        print(f"| {label} | {name} | {peer:.3f} | {ours:.3f} | {r:.2f} |")


if __name__ == "__main__":
    main()
