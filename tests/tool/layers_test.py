#!/usr/bin/python3
"""psdtool layers, topng --from-layers and --layer, and files saved without a
composite image rendered from their layers.

Run as: layers_test.py PSDTOOL SAMPLES CASE [BUILD]; see tool_support.py.
"""
import json
import os
import struct
import sys

from tool_support import expect_failure, need_pillow, ok, path
import tool_support

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "support"))
from imagefiles import layer_record, layer_section, psd_file, resource  # noqa: E402

PSDTOOL = SAMPLES = WORK = BUILD = None


def no_composite():
    return resource(1057, struct.pack(">IBIII", 1, 0, 0, 0, 1))


def solid(top, left, bottom, right, rgb, alpha=255, **kw):
    n = (bottom - top) * (right - left)
    channels = {-1: bytes([alpha]) * n}
    for c, v in enumerate(rgb):
        channels[c] = bytes([v]) * n
    return layer_record(top, left, bottom, right, channels, **kw)


def divider(kind, key=None, name="", **kw):
    data = struct.pack(">I", kind) + (b"8BIM" + key if key else b"")
    return layer_record(0, 0, 0, 0, {}, name=name, blocks=[(b"lsct", data)], **kw)


def scene():
    """4 x 2 RGB: a red background, a half-transparent blue layer in a
    pass-through group, a hidden green layer, a multiply layer clipped to
    a small base, and a masked layer."""
    mask = bytes([0, 255])  # a 2 x 1 mask: the left pixel masked out
    return [
        solid(0, 0, 2, 4, (200, 0, 0), name="Background"),
        divider(3, name="</Layer group>"),
        solid(0, 0, 1, 4, (0, 0, 250), alpha=128, name="Blue", opacity=200),
        divider(1, b"pass", name="Group"),
        solid(0, 0, 2, 4, (0, 255, 0), name="Hidden", flags=2),
        solid(1, 0, 2, 2, (100, 100, 100), name="Base"),
        solid(1, 0, 2, 4, (128, 128, 128), name="Clipped", blend=b"mul ", clipping=1),
        layer_record(1, 2, 2, 4, {-1: b"\xff\xff", 0: b"\x10\x10", 1: b"\x20\x20", 2: b"\x30\x30",
                                  -2: mask}, name="Masked", blend=b"scrn",
                     mask=(1, 2, 2, 4, 0, 0)),
    ]


def expected_scene():
    """The scene's pixels, worked out here: (r, g, b, a) per pixel, rows."""
    a = 128 / 255 * 200 / 255
    top = tuple(round(v1 + (v2 - v1) * a) for v1, v2 in zip((200, 0, 0), (0, 0, 250)))
    clipped = round(100 * 128 / 255)
    screen = [round(255 * (1 - (1 - b / 255) * (1 - s / 255))) for b, s in
              zip((200, 0, 0), (0x10, 0x20, 0x30))]
    row0 = [top + (255,)] * 4
    row1 = [(clipped, clipped, clipped, 255)] * 2 + [(200, 0, 0, 255), tuple(screen) + (255,)]
    return [row0, row1]


def write(name, data):
    p = path(name)
    with open(p, "wb") as f:
        f.write(data)
    return p


def scene_file(name, composite_value=7, resources=b"", rle=True):
    planes = [[bytes([composite_value]) * 4] * 2] * 3
    return write(name, psd_file(3, 8, 4, 2, planes, True, resources=resources,
                                layers=layer_section(scene(), rle=rle)))


def rgba_rows(png):
    Image = need_pillow()
    im = Image.open(png).convert("RGBA")
    px = list(im.getdata())
    return [px[y * im.width:(y + 1) * im.width] for y in range(im.height)]


def near(got, want, tolerance=1):
    return all(abs(g - w) <= tolerance for gr, wr in zip(got, want) for gp, wp in zip(gr, wr)
               for g, w in zip(gp, wp))


def case_layers_listing():
    """psdtool layers lists the tree bottom first with each layer's fields,
    as text and as JSON."""
    psd = scene_file("scene.psd")
    out, _ = ok("layers", psd)
    lines = out.decode().splitlines()
    assert lines[0] == '0  pixel  "Background"  4x2+0+0  normal  opacity 255  visible', lines
    assert lines[1] == '3  group  "Group"  4x1+0+0  pass-through  opacity 255  visible', lines
    assert lines[2] == '  2  pixel  "Blue"  4x1+0+0  normal  opacity 200  visible', lines
    assert lines[3].endswith("hidden"), lines
    assert lines[5] == '6  pixel  "Clipped"  4x1+0+1  multiply  opacity 255  visible  clipped', lines
    assert lines[6].endswith("screen  opacity 255  visible  mask"), lines
    out, _ = ok("layers", "--json", psd)
    tree = json.loads(out)
    assert [n["name"] for n in tree] == ["Background", "Group", "Hidden", "Base", "Clipped",
                                         "Masked"], tree
    group = tree[1]
    assert group["kind"] == "group" and group["blend_mode"] == "pass", group
    assert [n["name"] for n in group["layers"]] == ["Blue"]
    assert tree[4]["clipping"] and tree[2]["visible"] is False
    assert tree[5]["mask"] == {"bbox": [2, 1, 4, 2], "default_color": 0, "disabled": False,
                               "pixels": True}, tree[5]
    assert tree[4]["bbox"] == [0, 1, 4, 2]


def case_layers_says_what_info_says():
    """A file that is no PSD file, or no version 1 one: psdtool layers gives
    the sentence that info and topng give (the host library's one table)."""
    rgb = psd_file(3, 8, 2, 2, [[b"\x00" * 2] * 2] * 3, False)
    cases = [("png", b"\x89PNG\r\n\x1a\n" + bytes(40)), ("short", rgb[:20]),
             ("version3", rgb[:5] + b"\x03" + rgb[6:]), ("version2", rgb[:5] + b"\x02" + rgb[6:])]
    for name, data in cases:
        f = path(name + ".psd")
        with open(f, "wb") as out:
            out.write(data)
        said = {}
        for args in (("info", f), ("topng", f, path(name + ".png")), ("layers", f)):
            rc, _, err = tool_support.run(*args)
            assert rc == 3, (args, rc, err)
            said[args[0]] = err.strip()
        assert len(set(said.values())) == 1, (name, said)


def case_layers_like_psd_tools():
    """Names, bounds, blend modes, opacities and visibility are psd-tools'."""
    try:
        from psd_tools import PSDImage
    except ImportError:
        raise tool_support.Skip("psd-tools is missing (Debian package python3-psd-tools)")
    psd = scene_file("scene.psd")
    out, _ = ok("layers", "--json", psd)

    def ours(nodes):
        for n in nodes:
            yield n
            yield from ours(n.get("layers", []))

    def theirs(group):
        for layer in group:
            yield layer
            if layer.is_group():
                yield from theirs(layer)

    mine = list(ours(json.loads(out)))
    peer = list(theirs(PSDImage.open(psd)))
    assert len(mine) == len(peer), (len(mine), len(peer))
    for m, p in zip(mine, peer):
        assert m["name"] == p.name, (m["name"], p.name)
        assert tuple(m["bbox"]) == tuple(p.bbox), (m["name"], m["bbox"], p.bbox)
        assert m["opacity"] == p.opacity and m["visible"] == p.visible, m
        assert m["blend_mode"].encode() == p.blend_mode.value, (m["blend_mode"], p.blend_mode)


def case_from_layers():
    """--from-layers renders the layers (pass-through group, opacities, a
    hidden layer, clipping, a mask, screen and multiply), not the stored
    composite, which topng writes otherwise."""
    psd = scene_file("scene.psd")
    ok("topng", psd, path("stored.png"))
    assert rgba_rows(path("stored.png"))[0][0] == (7, 7, 7, 255)
    for rle in (True, False):
        psd = scene_file(f"scene{rle}.psd", rle=rle)
        _, err = ok("topng", "--from-layers", psd, path("layers.png"))
        assert err == "", err
        got = rgba_rows(path("layers.png"))
        assert near(got, expected_scene()), (got, expected_scene())
    # Standard input (a pipe) is copied first, then rendered the same.
    ok("topng", "--from-layers", "-", path("piped.png"), stdin=open(psd, "rb").read())
    assert rgba_rows(path("piped.png")) == rgba_rows(path("layers.png"))
    out, _ = ok("layers", "--json", "-", stdin=open(psd, "rb").read())
    assert [n["name"] for n in json.loads(out)][:2] == ["Background", "Group"], out


def case_no_composite_rendered():
    """A file saved without a composite is rendered from its layers (status
    0, a warning); --allow-no-composite still writes its placeholder."""
    psd = scene_file("blank.psd", composite_value=255, resources=no_composite())
    _, err = ok("topng", psd, path("blank.png"))
    assert "saved without a composite image; rendered from its layers" in err, err
    assert near(rgba_rows(path("blank.png")), expected_scene())
    _, err = ok("topng", psd, path("placeholder.png"), "--allow-no-composite")
    assert rgba_rows(path("placeholder.png"))[0][0] == (255, 255, 255, 255)


def case_canvas_beyond_what_psd_holds():
    """A canvas over 30000 pixels (a PSB's size) is refused from its layers
    as its composite is, before the output is made; one layer's own pixels
    are still written."""
    layer = layer_record(0, 0, 1, 1, {0: b"\x10", 1: b"\x20", 2: b"\x30"})
    for resources in (no_composite(), b""):
        psd = write("tall.psd", psd_file(3, 8, 1, 40000, [[b"\xff"] * 40000] * 3, False,
                                         resources=resources, layers=layer_section([layer])))
        for args in (["topng", psd], ["topng", "--from-layers", psd]):
            expect_failure(args + [path("tall.png")], 3,
                           "image too large (a PSD file holds at most 30000 x 30000")
            assert not os.path.exists(path("tall.png"))
        ok("topng", "--layer", "0", psd, path("dot.png"))
        assert rgba_rows(path("dot.png")) == [[(0x10, 0x20, 0x30, 255)]]


def case_not_rendered_is_warned():
    """What is not rendered is named: an adjustment layer."""
    layers = [solid(0, 0, 1, 1, (1, 2, 3), name="Pixels"),
              solid(0, 0, 1, 1, (0, 0, 0), name="Levels 1", blocks=[(b"levl", b"\0" * 4)])]
    psd = write("adjusted.psd", psd_file(3, 8, 1, 1, [[b"\0"]] * 3, True,
                                         layers=layer_section(layers)))
    _, err = ok("topng", "--from-layers", psd, path("adjusted.png"))
    assert f'{psd}: warning: layer 1 "Levels 1": adjustment layers are not rendered' in err, err
    assert rgba_rows(path("adjusted.png")) == [[(1, 2, 3, 255)]]


def case_layer_png():
    """--layer N writes that layer's own pixels over its bounds, with its
    transparency; a group divider or an index beyond the layers is refused."""
    psd = scene_file("scene.psd")
    ok("topng", "--layer", "2", psd, path("blue.png"))
    assert rgba_rows(path("blue.png")) == [[(0, 0, 250, 128)] * 4]
    ok("topng", "--layer", "7", psd, path("masked.png"))
    assert rgba_rows(path("masked.png")) == [[(0x10, 0x20, 0x30, 255)] * 2]
    expect_failure(["topng", "--layer", "3", psd, path("group.png")], 3,
                   'layer 3 "Group" is a group divider and has no pixels of its own '
                   '(--composited renders the group)')
    expect_failure(["topng", "--layer", "8", psd, path("none.png")], 3, "no layer 8 (the file has 8)")
    assert not os.path.exists(path("none.png"))



def case_composited_png():
    """--layer N --composited renders the layer or group alone onto
    transparency over its area: the group its visible layer (the hidden one
    beside it at the top level is not a member), the base with the multiply
    clipped to it, the masked layer with its mask."""
    psd = scene_file("scene.psd")
    cases = [("3", [[(0, 0, 250, round(128 * 200 / 255))] * 4]),
             ("5", [[(50, 50, 50, 255)] * 2]),
             ("7", [[(0, 0, 0, 0), (0x10, 0x20, 0x30, 255)]])]
    for index, expected in cases:
        out = path(f"node{index}.png")
        ok("topng", "--layer", index, "--composited", psd, out)
        assert rgba_rows(out) == expected, (index, rgba_rows(out))
    expect_failure(["topng", "--composited", psd, path("none.png")], 2,
                   "--composited needs --layer N")
    expect_failure(["topng", "--layer", "1", "--composited", psd, path("none.png")], 3,
                   'layer 1 "</Layer group>" is the end of a group, not a layer or group')
    assert not os.path.exists(path("none.png"))


if __name__ == "__main__":
    sys.exit(tool_support.main(globals()))
