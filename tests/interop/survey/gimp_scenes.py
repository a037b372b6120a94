#!/usr/bin/python3
"""Random layered scenes for GIMP 2.10, which stores its own rendering as the
composite: writes each layer's pixels as a PNG file and one Script-Fu file
(scenes.scm, with gimp_lib.scm's helpers) that builds every scene and saves
it as PSD. Run by make_survey_files.sh as

  gimp_scenes.py [--tame] [--all-modes] [--only MODE] OUTDIR SEED COUNT
  gimp-console -i -d -f -b - < OUTDIR/scenes.scm

Scene I is gimpSEED_I_KIND.psd in OUTDIR, KIND rgb, grey (every fifth) or
rgb_default (every seventh: GIMP 2.10's default modes, which it composites
in linear light). A scene is an opaque background (most of them) and 2 to 7
layers or groups (up to two deep, pass-through or with a mode, with opacity,
masks, hidden ones): gradients, smoothed noise, soft-edged blobs, flat
rectangles, empty layers, partly off the canvas, each with a mode, an
opacity and sometimes a gradient mask.

GIMP's legacy modes are the ones that mean what the format's modes mean; of
those, overlay, soft light, the HSV modes and HSL colour are GIMP's own
formulas, used only with --all-modes. --tame keeps the scenes to what GIMP
composites as the format does: every background opaque, only normal layers
in isolated groups, pass-through ones inside them included (GIMP blends its legacy modes only where the pixels below
are opaque, which an isolated group's transparent start is not), and
pass-through groups at full opacity without masks (GIMP mixes those in
linear light). --only MODE gives every layer that mode.
"""
import argparse
import os
import random

import numpy as np
from PIL import Image

FORMAT_LEGACY = ["NORMAL-LEGACY"] * 6 + [m + "-LEGACY" for m in (
    "MULTIPLY", "SCREEN", "DIFFERENCE", "ADDITION", "SUBTRACT", "DARKEN-ONLY", "LIGHTEN-ONLY",
    "DIVIDE", "DODGE", "BURN", "HARDLIGHT")]
GIMP_OWN = [m + "-LEGACY" for m in ("OVERLAY", "HSV-HUE", "HSV-SATURATION", "HSL-COLOR",
                                    "HSV-VALUE", "SOFTLIGHT")]
DEFAULT = ["NORMAL"] * 4 + ["MULTIPLY", "SCREEN", "OVERLAY", "DIFFERENCE", "ADDITION",
                            "SUBTRACT", "DARKEN-ONLY", "LIGHTEN-ONLY", "DODGE", "BURN",
                            "HARDLIGHT", "SOFTLIGHT", "VIVID-LIGHT", "PIN-LIGHT", "LINEAR-LIGHT",
                            "HARD-MIX", "EXCLUSION", "LINEAR-BURN"]


class Scenes:
    def __init__(self, args):
        args.outdir = os.path.abspath(args.outdir)
        self.args = args
        self.rng = random.Random(args.seed)
        self.nrng = np.random.default_rng(args.seed)
        self.png_dir = os.path.join(args.outdir, "png")
        os.makedirs(self.png_dir, exist_ok=True)
        self.serial = 0

    def colour(self):
        return self.nrng.integers(0, 256, 3).astype(float)

    def content(self, kind, w, h):
        rng = self.rng
        yy, xx = np.mgrid[0:h, 0:w].astype(float)
        if kind == "gradient":
            a = rng.uniform(0, 6.283)
            t = np.cos(a) * xx / max(w, 1) + np.sin(a) * yy / max(h, 1)
            t = (t - t.min()) / max(t.max() - t.min(), 1e-6)
            c1, c2 = self.colour(), self.colour()
            rgb = c1[None, None] * (1 - t[..., None]) + c2[None, None] * t[..., None]
            a1 = rng.choice([255, 255, rng.randint(0, 255)])
            a2 = rng.choice([255, rng.randint(0, 255)])
            alpha = a1 * (1 - t) + a2 * t
        elif kind == "noise":
            small = self.nrng.integers(0, 256, (rng.randint(2, 8), rng.randint(2, 8), 4))
            big = np.asarray(Image.fromarray(small.astype(np.uint8), "RGBA")
                             .resize((w, h), Image.BILINEAR)).astype(float)
            big += self.nrng.normal(0, rng.choice([0, 8, 30]), big.shape)
            rgb, alpha = big[..., :3], big[..., 3]
            if rng.random() < 0.5:
                alpha = np.full((h, w), 255.0)
        elif kind == "blob":
            cx, cy = rng.uniform(0.2, 0.8) * w, rng.uniform(0.2, 0.8) * h
            rx, ry = rng.uniform(0.2, 0.6) * w, rng.uniform(0.2, 0.6) * h
            d = np.sqrt(((xx - cx) / rx) ** 2 + ((yy - cy) / ry) ** 2)
            alpha = 255 * np.clip((1 - d) / rng.uniform(0.05, 0.6), 0, 1)
            rgb = np.broadcast_to(self.colour(), (h, w, 3)).copy()
            if rng.random() < 0.5:
                rgb += (xx[..., None] / w) * (self.colour() - rgb) * 0.7
        elif kind == "rect":
            rgb = np.broadcast_to(self.colour(), (h, w, 3)).copy()
            alpha = np.full((h, w), float(rng.choice([255, 255, rng.randint(40, 255)])))
        else:  # empty
            rgb, alpha = np.zeros((h, w, 3)), np.zeros((h, w))
        return np.clip(rgb, 0, 255).astype(np.uint8), np.clip(alpha, 0, 255).astype(np.uint8)

    def png(self, name, rgb, alpha, grey):
        p = os.path.join(self.png_dir, name)
        if grey:
            g = (rgb.astype(float) @ [0.3, 0.59, 0.11]).astype(np.uint8)
            Image.fromarray(np.dstack([g, alpha]), "LA").save(p)
        else:
            Image.fromarray(np.dstack([rgb, alpha]), "RGBA").save(p)
        return p

    def layer(self, name, W, H, grey, modes, parent, isolated):
        rng, tame = self.rng, self.args.tame
        self.serial += 1
        kind = rng.choice(["gradient", "noise", "blob", "blob", "rect", "gradient"] +
                          (["empty"] if rng.random() < 0.15 else []))
        w, h = rng.randint(8, W), rng.randint(8, H)
        x, y = rng.randint(-w // 3, W - 2 * w // 3), rng.randint(-h // 3, H - 2 * h // 3)
        p = self.png(f"{name}_{self.serial}.png", *self.content(kind, w, h), grey)
        mode = self.args.only or (modes[0] if tame and isolated else rng.choice(modes))
        op = rng.choice([100, 100, rng.randint(20, 100)])
        vis = "FALSE" if rng.random() < 0.1 else "TRUE"
        mask = ""
        if rng.random() < 0.3:
            mask = (f"(add-mask img l {rng.randint(0, w)} {rng.randint(0, h)} {rng.randint(0, w)}"
                    f" {rng.randint(0, h)} {rng.choice(['#t', '#f'])})")
        return (f'(let ((l (load-layer img "{p}" {parent} "{kind} {mode} {op}" {x} {y} '
                f'LAYER-MODE-{mode} {op} {vis}))) {mask})')

    def group(self, name, W, H, grey, modes, parent, depth_left, inside_isolated=False):
        rng, tame = self.rng, self.args.tame
        mode = "PASS-THROUGH" if rng.random() < 0.35 else (modes[0] if tame else rng.choice(modes))
        passing = mode == "PASS-THROUGH"
        isolated = inside_isolated or not passing  # what the layers inside start from
        op = 100 if tame and passing else rng.choice([100, rng.randint(30, 100)])
        body = []
        for _ in range(rng.randint(1, 4)):
            if depth_left > 0 and rng.random() < 0.3:
                body.append(self.group(name, W, H, grey, modes, "g", depth_left - 1, isolated))
            else:
                body.append(self.layer(name, W, H, grey, modes, "g", isolated))
        mask = ""
        if rng.random() < 0.35 and not (tame and passing):
            mask = (f"(add-mask img g {rng.randint(0, W)} {rng.randint(0, H)} {rng.randint(0, W)}"
                    f" {rng.randint(0, H)} #f)")
        vis = "FALSE" if rng.random() < 0.08 else "TRUE"
        return (f'(let ((g (new-group img {parent} "group {mode} {op}" LAYER-MODE-{mode} {op} '
                f'{vis}))) {" ".join(body)} {mask})')

    def scene(self, name, W, H, grey, modes, opaque_bg):
        rng = self.rng
        items = [f'(let* ((img (car (gimp-image-new {W} {H} {"GRAY" if grey else "RGB"}))))']
        if opaque_bg:
            rgb, alpha = self.content(rng.choice(["gradient", "noise"]), W, H)
            alpha[:] = 255
            p = self.png(name + "_bg.png", rgb, alpha, grey)
            items.append(f'(load-layer img "{p}" 0 "Background" 0 0 LAYER-MODE-{modes[0]} 100 TRUE)')
        for _ in range(rng.randint(2, 7)):
            if rng.random() < 0.3:
                items.append(self.group(name, W, H, grey, modes, 0, 1))
            else:
                items.append(self.layer(name, W, H, grey, modes, 0, False))
        items.append(f'  (save img "{os.path.join(self.args.outdir, name)}.psd"))')
        return "\n".join(items)

    def all(self):
        a, rng = self.args, self.rng
        here = os.path.dirname(os.path.abspath(__file__))
        scm = [open(os.path.join(here, "gimp_lib.scm")).read()]
        legacy = FORMAT_LEGACY + (GIMP_OWN if a.all_modes else [])
        grey_legacy = FORMAT_LEGACY
        for i in range(a.count):
            grey = i % 5 == 4
            modes = grey_legacy if grey else (DEFAULT if i % 7 == 6 else legacy)
            size = rng.choice([32, 48, 64, 96, 128, 200, 256])
            W, H = size, rng.choice([size, max(16, size // 2), min(256, size + 37)])
            kind = ("grey" if grey else "rgb") + ("_default" if modes is DEFAULT else "")
            scm.append(self.scene(f"gimp{a.seed}_{i:02d}_{kind}", W, H, grey, modes,
                                  a.tame or rng.random() < 0.85))
        scm.append("(gimp-quit 0)")
        with open(os.path.join(a.outdir, "scenes.scm"), "w") as f:
            f.write("\n\n".join(scm))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tame", action="store_true")
    parser.add_argument("--all-modes", action="store_true")
    parser.add_argument("--only")
    parser.add_argument("outdir")
    parser.add_argument("seed", type=int)
    parser.add_argument("count", type=int)
    Scenes(parser.parse_args()).all()


if __name__ == "__main__":
    main()
