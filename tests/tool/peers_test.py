#!/usr/bin/python3
"""psdtool on files written by independent peers (ag-psd, GIMP 2.10, Krita 5;
tests/fixtures/peers, whose README says what each file holds and whose
expected.txt what is expected of it): layers rendered against the stored
composite, the layer tree against psd-tools', CMYK and Lab conversions
against LittleCMS in floating point.

Run as: peers_test.py PSDTOOL SAMPLES CASE [BUILD]; see tool_support.py.
Every case prints its figures per file.
"""
import json
import os
import struct
import subprocess
import sys
import zlib

from tool_support import ok, path, png_chunks, run
import tool_support
from imagefiles import unpack_bits

PSDTOOL = SAMPLES = WORK = BUILD = None
PEERS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixtures",
                     "peers")

# The bound on layers against a stored composite: within LEVELS (8-bit
# levels, on every channel and alpha) on SHARE of the visible pixels.
LEVELS, SHARE = 8, 0.99


def expected():
    """expected.txt: (file, check, why it is known to differ or None) a line."""
    out = []
    with open(os.path.join(PEERS, "expected.txt")) as f:
        for line in f:
            if line.strip() and not line.startswith("#"):
                name, check, *known = line.split(None, 2)
                out.append((name, check, known[0].strip() if known else None))
    return out


EXPECTED = expected()
# Every layered file, and why it does not match where it is known not to.
LAYERED = [(name, known) for name, check, known in EXPECTED if check == "layers"]
NO_COMPOSITE = [name for name, check, _ in EXPECTED if check == "no-composite"]
# Colour files: (file, how its samples are read, why it is known to differ).
COLOURS = [(name, check, known) for name, check, known in EXPECTED if check in ("cmyk", "lab")]
# The programs that made the files, which the folder holds beside them.
SCRIPTS = (".js", ".md", ".py", ".scm", ".sh", ".txt")


def peer(name):
    return os.path.join(PEERS, name)


# ---- reading PNG and PSD files ----------------------------------------------

def png_samples(p):
    """(width, height, channels, samples on 0..255 as floats) of a PNG file
    that psdtool wrote: grey, grey-alpha, RGB or RGBA, 8 or 16 bits."""
    chunks = png_chunks(p)
    w, h, depth, colour = struct.unpack(">IIBB", chunks[0][1][:10])
    channels = {0: 1, 4: 2, 2: 3, 6: 4}[colour]
    step = channels * depth // 8
    stride = w * step
    data = zlib.decompress(b"".join(body for kind, body in chunks if kind == b"IDAT"))
    rows, prev = [], bytearray(stride)
    for y in range(h):
        at = y * (stride + 1)
        kind, line = data[at], bytearray(data[at + 1:at + 1 + stride])
        for i in range(stride):
            a = line[i - step] if i >= step else 0
            b, c = prev[i], prev[i - step] if i >= step else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                pa, pb, pc = abs(b - c), abs(a - c), abs(a + b - 2 * c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        prev = line
    flat = b"".join(rows)
    if depth == 16:
        samples = [v / 257 for v in struct.unpack(f">{len(flat) // 2}H", flat)]
    else:
        samples = [float(v) for v in flat]
    return w, h, channels, samples


def with_alpha(w, h, channels, samples):
    """The samples with an opaque alpha added where the PNG has none."""
    if channels in (2, 4):
        return channels, samples
    out = []
    for i in range(w * h):
        out += samples[i * channels:(i + 1) * channels] + [255.0]
    return channels + 1, out


def psd_composite(p):
    """(header fields, embedded ICC profile, the stored composite's planes as
    lists of integer samples), read here from the file's sections."""
    with open(p, "rb") as f:
        data = f.read()
    channels, height, width, depth, mode = struct.unpack(">HIIHH", data[12:26])
    at = 26
    at += 4 + struct.unpack(">I", data[at:at + 4])[0]  # colour-mode data
    size = struct.unpack(">I", data[at:at + 4])[0]
    resources, profile, r = data[at + 4:at + 4 + size], None, 0
    while r + 12 <= len(resources):
        rid = struct.unpack(">H", resources[r + 4:r + 6])[0]
        name = resources[r + 6]
        r += 6 + ((name + 2) & ~1)
        length = struct.unpack(">I", resources[r:r + 4])[0]
        if rid == 1039:
            profile = resources[r + 4:r + 4 + length]
        r += 4 + ((length + 1) & ~1)
    at += 4 + size
    at += 4 + struct.unpack(">I", data[at:at + 4])[0]  # layer and mask info
    compression = struct.unpack(">H", data[at:at + 2])[0]
    at += 2
    row = width * depth // 8
    planes = []
    if compression == 0:
        for c in range(channels):
            planes.append(data[at + c * row * height:at + (c + 1) * row * height])
    else:
        assert compression == 1, f"{p}: composite compression {compression}"
        counts = struct.unpack(f">{channels * height}H", data[at:at + 2 * channels * height])
        at += 2 * channels * height
        for c in range(channels):
            plane = b""
            for y in range(height):
                n = counts[c * height + y]
                line = unpack_bits(data[at:at + n], 0, row)[0]
                assert len(line) == row, f"{p}: channel {c} row {y} is short"
                plane += line
                at += n
            planes.append(plane)
    if depth == 16:
        planes = [list(struct.unpack(f">{width * height}H", pl)) for pl in planes]
    else:
        planes = [list(pl) for pl in planes]
    return {"width": width, "height": height, "depth": depth, "mode": mode}, profile, planes


# ---- comparisons --------------------------------------------------------------

def differences(want, got, channels):
    """The largest difference of each pixel of two sample lists with alpha
    last, counted two ways: over the pixels visible in want, every channel
    and alpha compared; and over the pixels visible in either, alpha
    compared, and the colours too where both are visible (so that pixels
    got draws where want is clear count as well)."""
    in_want, in_either = [], []
    for i in range(len(want) // channels):
        w, g = want[i * channels:(i + 1) * channels], got[i * channels:(i + 1) * channels]
        if w[-1] > 0:
            in_want.append(max(abs(a - b) for a, b in zip(w, g)))
        if w[-1] > 0 or g[-1] > 0:
            d = abs(w[-1] - g[-1])
            if w[-1] > 0 and g[-1] > 0:
                d = max([d] + [abs(a - b) for a, b in zip(w[:-1], g[:-1])])
            in_either.append(d)
    return in_want, in_either


def figures(name, diffs, where, empty):
    within = sum(1 for d in diffs if d <= LEVELS)
    share = within / len(diffs) if diffs else empty
    print(f"{name}: {within} of {len(diffs)} pixels visible {where} within {LEVELS} levels "
          f"({100 * share:.2f} %), largest difference {max(diffs, default=0):.1f}")
    return share


def shares(name, want, got, channels):
    """(share within LEVELS of the pixels visible in want, share of those
    visible in either); none visible in either counts as a match."""
    in_want, in_either = differences(want, got, channels)
    return (figures(name, in_want, "in the stored composite", 0.0),
            figures(name, in_either, "in either", 1.0))


def layers_against_composite(name):
    psd = peer(name)
    ok("topng", psd, path("stored.png"))
    ok("topng", "--from-layers", psd, path("layers.png"))
    w, h, cs, stored = png_samples(path("stored.png"))
    w2, h2, cl, layers = png_samples(path("layers.png"))
    assert (w, h) == (w2, h2), (name, w, h, w2, h2)
    cs, stored = with_alpha(w, h, cs, stored)
    cl, layers = with_alpha(w, h, cl, layers)
    assert cs == cl, (name, cs, cl)
    return shares(name, stored, layers, cs)


def case_peer_layers_render():
    """topng --from-layers of every layered peer file against the composite
    its writer stored: within 8 levels on 99 % of the pixels visible in the
    stored composite, and on 99 % of those visible in either, except where
    expected.txt says why not (and there it must still differ, so that a
    change that makes it match is noticed and the mark removed)."""
    failures = []
    for name, known in LAYERED:
        share, either = layers_against_composite(name)
        if known is None:
            for what, s in (("visible in the composite", share), ("visible in either", either)):
                if s < SHARE:
                    failures.append(f"{name}: {100 * s:.2f} % of the pixels {what} "
                                    f"within {LEVELS} levels")
        else:
            print(f"  known to differ: {known}")
            if share >= SHARE:
                failures.append(f"{name} now matches ({100 * share:.2f} %): remove its mark")
    assert not failures, failures


def case_peer_cmyk_ink_blending():
    """Krita's layered CMYK files (known to differ, expected.txt) differ by
    its blending alone: with each multiply layer's key made screen and each
    screen layer's multiply, which is Krita's multiply and screen on its ink
    values (0 no ink) written on the stored, inverted samples, topng
    --from-layers matches Krita's composite within 8 levels on 99 % of the
    pixels, where the file as it is does not."""
    names = [name for name, _ in LAYERED if name.startswith("krita_cmyk_layers")]
    assert len(names) == 2, names
    for name in names:
        with open(peer(name), "rb") as f:
            data = f.read()
        assert data.count(b"8BIMmul ") == 1 and data.count(b"8BIMscrn") == 1, name
        swapped = data.replace(b"8BIMmul ", b"8BIM\0\0\0\0").replace(b"8BIMscrn", b"8BIMmul ")
        swapped = swapped.replace(b"8BIM\0\0\0\0", b"8BIMscrn")
        with open(path("swapped.psd"), "wb") as f:
            f.write(swapped)
        ok("topng", peer(name), path("stored.png"))
        ok("topng", "--from-layers", path("swapped.psd"), path("layers.png"))
        w, h, cs, stored = png_samples(path("stored.png"))
        _, _, cl, layers = png_samples(path("layers.png"))
        cs, stored = with_alpha(w, h, cs, stored)
        cl, layers = with_alpha(w, h, cl, layers)
        share, either = shares(name + " (multiply and screen swapped)", stored, layers, cs)
        assert share >= SHARE and either >= SHARE, (name, share, either)


def case_peer_no_composite():
    """A file that ag-psd wrote without a composite is rendered from its
    layers by default, with a warning, and that and topng --from-layers
    match the composite that its script worked out (NAME.rgba), on 99 % of
    the pixels visible in it and of those visible in either."""
    assert NO_COMPOSITE, "expected.txt lists no file without a composite"
    for name in NO_COMPOSITE:
        psd = peer(name)
        with open(psd, "rb") as f:
            height, width = struct.unpack(">II", f.read(22)[14:22])
        with open(peer(name[:-4] + ".rgba"), "rb") as f:
            want = [float(v) for v in f.read()]
        rc, _, err = run("topng", psd, path("out.png"))
        assert rc == 0 and "without a composite" in err, (rc, err)
        ok("topng", "--from-layers", psd, path("layers.png"))
        for out in ("out.png", "layers.png"):
            w, h, channels, got = png_samples(path(out))
            channels, got = with_alpha(w, h, channels, got)
            assert channels == 4 and (w, h) == (width, height), (name, out, channels, w, h)
            assert len(got) == len(want) == width * height * 4, (name, out, len(got), len(want))
            share, either = shares(f"{name} ({out})", want, got, 4)
            assert share >= SHARE and either >= SHARE, (name, out, share, either)


def case_peer_files_listed():
    """Every file of the folder is in expected.txt and in the README's table,
    and every file they list is there, so that none goes unchecked."""
    have = {f for f in os.listdir(PEERS) if not f.endswith(SCRIPTS)}
    listed = {name for name, _, _ in EXPECTED}
    with open(os.path.join(PEERS, "README.md")) as f:
        described = {line.split("`")[1] for line in f if line.startswith("| `")}
    assert have == listed, ("in the folder, not in expected.txt", sorted(have - listed),
                            "in expected.txt, not in the folder", sorted(listed - have))
    assert listed == described, ("not in README.md", sorted(listed - described),
                                 "only in README.md", sorted(described - listed))
    print(f"{len(have)} files, each in expected.txt and README.md")


def case_peer_layers_like_psd_tools():
    """psdtool layers --json gives psd-tools' count, names, bounds, blend
    modes, opacities, visibility and clipping on every layered peer file.
    psd-tools keeps the terminating NUL that Krita writes in its Unicode
    names ("Background\\x00"); it is taken off psd-tools' names, and counted."""
    try:
        from psd_tools import PSDImage
    except ImportError:
        raise tool_support.Skip("psd-tools is missing (Debian package python3-psd-tools)")

    def ours(nodes):
        for n in nodes:
            yield n
            yield from ours(n.get("layers", []))

    def theirs(group):  # descendants() would give clipped layers twice
        for layer in group:
            yield layer
            if layer.is_group():
                yield from theirs(layer)

    failures = []
    for name, _ in LAYERED + [(name, None) for name in NO_COMPOSITE]:
        out, _ = ok("layers", "--json", peer(name))
        mine = list(ours(json.loads(out)))
        tree = list(theirs(PSDImage.open(peer(name))))
        nuls = 0
        fields = 0
        if len(mine) != len(tree):
            failures.append(f"{name}: {len(mine)} layers, psd-tools {len(tree)}")
            continue
        for m, p in zip(mine, tree):
            pname = p.name
            if pname.endswith("\x00"):
                pname, nuls = pname[:-1], nuls + 1
            pairs = [("name", m["name"], pname), ("opacity", m["opacity"], p.opacity),
                     ("visible", m["visible"], p.visible),
                     ("blend mode", m["blend_mode"].encode(), p.blend_mode.value),
                     ("clipping", m["clipping"], p.clipping_layer),
                     ("bounds", tuple(m["bbox"]), tuple(p.bbox))]
            for field, a, b in pairs:
                fields += 1
                if a != b:
                    failures.append(f"{name}: layer {m['index']} {field}: ours {a!r}, "
                                    f"psd-tools {b!r}")
        print(f"{name}: {len(mine)} layers, {fields} fields equal to psd-tools'"
              + (f" ({nuls} names with psd-tools' trailing NUL)" if nuls else ""))
    assert not failures, failures


def reference_rgb(kind, profile, header, planes):
    """LittleCMS's conversion in double precision (lcms_reference) of the
    stored samples, as R, G, B on 0..255 per pixel. PSD stores CMYK inverted
    (the top code is no ink) and Lab as L on 0..100 over the whole range, a
    and b with 128 (8 bits) or 128 * 257 (16 bits) for 0."""
    helper = os.environ.get("LCMS_REFERENCE")
    if not helper or not os.path.exists(helper):
        raise tool_support.Skip("lcms_reference is not built (LCMS_REFERENCE unset)")
    top = 255.0 if header["depth"] == 8 else 65535.0
    values = []
    for i in range(header["width"] * header["height"]):
        if kind == "cmyk":
            values += [100.0 * (1 - planes[c][i] / top) for c in range(4)]
        else:
            values += [100.0 * planes[0][i] / top]
            values += [planes[c][i] * 255.0 / top - 128 for c in (1, 2)]
    args = [helper, "cmyk", path("profile.icc")] if kind == "cmyk" else [helper, "lab"]
    if kind == "cmyk":
        with open(path("profile.icc"), "wb") as f:
            f.write(profile)
    out = subprocess.run(args, input=struct.pack(f"={len(values)}d", *values), capture_output=True,
                         check=True).stdout
    return [255.0 * v for v in struct.unpack(f"={len(out) // 8}d", out)]


def case_peer_colours():
    """topng of Krita's CMYK and Lab files (8 and 16 bits) against
    LittleCMS's own conversion in floating point with the file's profile,
    relative colorimetric with black-point compensation: within 2 levels on
    every pixel, except where the table says why not (and there it must
    still differ)."""
    failures = []
    for name, kind, known in COLOURS:
        header, profile, planes = psd_composite(peer(name))
        assert header["mode"] == (4 if kind == "cmyk" else 9), (name, header)
        assert kind == "lab" or profile, f"{name} embeds no profile"
        want = reference_rgb(kind, profile, header, planes)
        ok("topng", peer(name), path("out.png"))
        w, h, channels, got = png_samples(path("out.png"))
        assert channels == 3 and (w, h) == (header["width"], header["height"]), (name, w, h)
        diffs = [max(abs(got[3 * i + c] - max(0.0, min(255.0, want[3 * i + c]))) for c in range(3))
                 for i in range(w * h)]
        within = sum(1 for d in diffs if d <= 2)
        print(f"{name}: {within} of {len(diffs)} pixels within 2 levels, largest difference "
              f"{max(diffs):.2f}")
        if known is None and within < len(diffs):
            failures.append(f"{name}: largest difference {max(diffs):.2f}")
        elif known is not None:
            print(f"  known to differ: {known}")
            if within == len(diffs):
                failures.append(f"{name} now matches: remove its mark")
    assert not failures, failures


if __name__ == "__main__":
    sys.exit(tool_support.main(globals()))
