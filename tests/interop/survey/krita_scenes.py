"""Random scenes made in Krita 5, exported as PSD with Krita's own composite,
run by make_survey_files.sh as

  CLIP=SHARE PYTHONPATH=THIS_FOLDER xvfb-run -a kritarunner -s krita_scenes OUTDIR SEED COUNT

Scene I is kritarandSEED_I_DEPTH.psd (every fourth at 16 bits): a background
of a random colour and alpha (gradient, blob or flat) and 2 to 6 layers or
groups (pass-through or with a mode, with opacity), each layer a gradient, a
soft blob or a flat colour partly off the canvas, in one of the modes below
(the ones Krita 5.1 writes as the format's own), some hidden. SHARE (default
0.25) of the layers after a group's first have inherit alpha, which Krita
does not write into the file.
"""
import os
import random
import struct

from krita import InfoObject, Krita
from PyQt5.QtCore import QByteArray

CLIP = float(os.environ.get("CLIP", "0.25"))
MODES = ["normal"] * 5 + ["multiply", "screen", "overlay", "darken", "lighten", "dodge", "burn",
                          "linear_burn", "linear_dodge", "subtract", "divide", "diff", "exclusion",
                          "hard_light", "soft_light", "vivid_light", "pin_light",
                          "hard_mix_photoshop", "hue", "saturation", "color", "luminize",
                          "darker color", "lighter color"]


def pixels(rng, w, h, depth):
    top = 255 if depth == 8 else 65535
    fmt = "<%d%s" % (4 * w, "B" if depth == 8 else "H")
    c1 = [rng.random() for _ in range(4)]
    c2 = [rng.random() for _ in range(4)]
    kind = rng.choice(["grad", "blob", "flat"])
    if kind == "flat":
        c1[3] = c2[3] = rng.choice([1.0, 1.0, rng.random()])
    cx, cy, soft = rng.uniform(0.3, 0.7), rng.uniform(0.3, 0.7), rng.uniform(0.1, 0.5)
    out = bytearray()
    for y in range(h):
        row = []
        for x in range(w):
            t = (x / max(w - 1, 1) + y / max(h - 1, 1)) / 2
            c = [a + (b - a) * t for a, b in zip(c1, c2)]
            if kind == "flat":
                c = c1
            if kind == "blob":
                d = (((x / w - cx) / 0.4) ** 2 + ((y / h - cy) / 0.4) ** 2) ** 0.5
                c[3] = min(1.0, max(0.0, (1 - d) / soft))
            b, g, r, a = c[2], c[1], c[0], c[3]
            row += [round(min(1, max(0, v)) * top) for v in (b, g, r, a)]
        out += struct.pack(fmt, *row)
    return QByteArray(bytes(out))


def scene(out, rng, i, seed):
    depth = 16 if i % 4 == 3 else 8
    W, H = rng.choice([(48, 48), (64, 40), (96, 96), (128, 64)])
    doc = Krita.instance().createDocument(W, H, "s", "RGBA", "U8" if depth == 8 else "U16", "", 72.0)
    doc.setBatchmode(True)
    root = doc.rootNode()
    root.childNodes()[0].setPixelData(pixels(rng, W, H, depth), 0, 0, W, H)
    root.childNodes()[0].setOpacity(255)

    def paint(parent, base):
        node = doc.createNode("layer", "paintlayer")
        parent.addChildNode(node, None)
        w, h = rng.randint(8, W), rng.randint(8, H)
        x, y = rng.randint(-w // 3, W - 2 * w // 3), rng.randint(-h // 3, H - 2 * h // 3)
        node.setPixelData(pixels(rng, w, h, depth), x, y, w, h)
        node.setBlendingMode(rng.choice(MODES))
        node.setOpacity(rng.choice([255, 255, rng.randint(40, 255)]))
        if not base and rng.random() < CLIP:
            node.setInheritAlpha(True)
        if rng.random() < 0.08:
            node.setVisible(False)
        node.setName("%s %d%s" % (node.blendingMode(), node.opacity(),
                                  " clipped" if node.inheritAlpha() else ""))

    for _ in range(rng.randint(2, 6)):
        if rng.random() < 0.3:
            g = doc.createGroupLayer("group")
            root.addChildNode(g, None)
            if rng.random() < 0.4:
                g.setPassThroughMode(True)
            else:
                g.setBlendingMode(rng.choice(MODES[:8]))
            g.setOpacity(rng.choice([255, rng.randint(60, 255)]))
            for k in range(rng.randint(1, 3)):
                paint(g, k == 0)
        else:
            paint(root, False)
    doc.refreshProjection()
    doc.waitForDone()
    doc.exportImage(os.path.join(out, "kritarand%d_%02d_%d.psd" % (seed, i, depth)),
                    InfoObject())
    doc.close()


def __main__(args):
    seed = int(args[1])
    rng = random.Random(seed)
    for i in range(int(args[2])):
        scene(args[0], rng, i, seed)
