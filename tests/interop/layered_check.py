#!/usr/bin/python3
"""The layered files that GIMP, Krita and ag-psd wrote (tests/interop/layered,
made by make_layered.sh): psdtool topng --from-layers against the composite
each file stores (GIMP and Krita store their own rendering, the ag-psd
script the one it computed), within 8 levels on 99 % of the visible pixels;
and psdtool layers against psd-tools: the same layers, names, bounds, blend
modes, opacities and visibility.

    layered_check.py PSDTOOL [FOLDER...]

FOLDER defaults to layered/ beside this script. A file saved without a
composite is compared with NAME.rgba beside it (the writer's script's own
rendering, raw RGBA) where there is one; files of other colour modes than
Grayscale and RGB are listed as not rendered; KNOWN names the files whose
stored composite is not what the format's modes give, listed with the
reason and not counted. Exit status 0 when every other file passes, 1
otherwise, 77 when Pillow is missing.
"""
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TOLERANCE = 8
SHARE = 0.99
KNOWN = {
    "gimp_default_modes.psd": "GIMP 2.10's default modes composite in linear light",
}


def rgba(png):
    from PIL import Image
    im = Image.open(png)
    if im.mode in ("I", "I;16", "I;16B"):  # 16-bit grey
        im = im.point(lambda v: v / 257).convert("L")
    return list(im.convert("RGBA").getdata())


def png_of(psdtool, psd, work, *options):
    out = os.path.join(work, os.path.basename(psd) + "".join(options) + ".png")
    p = subprocess.run([psdtool, "topng", "-q", *options, psd, out], capture_output=True)
    if p.returncode != 0:
        raise RuntimeError(f"psdtool topng {' '.join(options)} {psd}: {p.stderr.decode()}")
    return out


def compare(psdtool, psd, work):
    """(share of visible pixels within the tolerance, visible pixel count,
    worst difference)."""
    raw = os.path.splitext(psd)[0] + ".rgba"
    if os.path.exists(raw):
        data = open(raw, "rb").read()
        stored = [tuple(data[i:i + 4]) for i in range(0, len(data), 4)]
    else:
        stored = rgba(png_of(psdtool, psd, work))
    layers = rgba(png_of(psdtool, psd, work, "--from-layers"))
    visible = within = worst = 0
    for s, l in zip(stored, layers):
        if s[3] == 0 and l[3] == 0:
            continue
        visible += 1
        # Colours count where either is visible, weighted by nothing: a
        # transparent pixel's colour is compared through its alpha alone.
        d = abs(s[3] - l[3])
        if s[3] > 0 and l[3] > 0:
            d = max([d] + [abs(a - b) for a, b in zip(s[:3], l[:3])])
        worst = max(worst, d)
        within += d <= TOLERANCE
    return (within / visible if visible else 1.0), visible, worst


def peer_layers(psd):
    from psd_tools import PSDImage
    out = []

    def walk(group):
        for layer in group:
            # Krita counts a terminating NUL in the Unicode name; psd-tools
            # keeps it, psdtool drops it.
            out.append((layer.name.rstrip("\0"), None if layer.is_group() else tuple(layer.bbox),
                        layer.blend_mode.value.decode("latin-1"), layer.opacity, layer.visible))
            if layer.is_group():
                walk(layer)
    walk(PSDImage.open(psd))
    return out


def our_layers(psdtool, psd):
    tree = json.loads(subprocess.run([psdtool, "layers", "--json", psd], capture_output=True,
                                     check=True).stdout)
    out = []

    def walk(nodes):
        for n in nodes:
            group = "layers" in n
            out.append((n["name"], None if group else tuple(n["bbox"]), n["blend_mode"],
                        n["opacity"], n["visible"]))
            if group:
                walk(n["layers"])
    walk(tree)
    return out


def main(argv):
    try:
        import PIL  # noqa: F401
    except ImportError:
        print("Pillow is missing (Debian package python3-pil)")
        return 77
    psdtool = argv[1]
    folders = argv[2:] or [os.path.join(HERE, "layered")]
    files = sorted(os.path.join(folder, f) for folder in folders for f in os.listdir(folder)
                   if f.endswith(".psd"))
    failed = []
    try:
        import psd_tools  # noqa: F401
        have_peer = True
    except ImportError:
        have_peer = False
    with tempfile.TemporaryDirectory() as work:
        for psd in files:
            name = os.path.basename(psd)
            info = json.loads(subprocess.run([psdtool, "info", "--json", psd], capture_output=True,
                                             check=True).stdout)[0]
            if info.get("colorMode") not in ("Grayscale", "RGB"):
                print(f"{name}: not rendered ({info.get('colorMode')})")
                continue
            share, visible, worst = compare(psdtool, psd, work)
            line = f"{name}: {share * 100:.1f} % of {visible} visible pixels within " \
                   f"{TOLERANCE} levels (worst {worst})"
            ok = share >= SHARE
            if have_peer:
                same = our_layers(psdtool, psd) == peer_layers(psd)
                line += "; layers as psd-tools reads them" if same else \
                    "; layers DIFFER from psd-tools'"
                ok = ok and same
            if name in KNOWN:
                line += f" (not counted: {KNOWN[name]})"
                ok = True
            print(line)
            if not ok:
                failed.append(name)
    if failed:
        print("failed: " + ", ".join(failed))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
