#!/bin/sh
# Makes the layered PSD files that tests/interop/survey.py measures, written
# by GIMP 2.10 and Krita 5 with their own composites, into FOLDER/gimp and
# FOLDER/krita (read the second with survey.py --matte none: Krita stores
# straight colours). Not run by CI, and the files are not committed; they
# come out the same for the same programs (fixed seeds). Needs what
# tests/fixtures/peers/make_peer_fixtures.sh needs (gimp, krita, xvfb,
# python3-pyqt5, python3-pil, python3-numpy, libgs-common):
#
#   tests/interop/survey/make_survey_files.sh FOLDER
#   /usr/bin/python3 tests/interop/survey.py FOLDER/gimp
#   /usr/bin/python3 tests/interop/survey.py FOLDER/krita --matte none
#
# GIMP: 30 random scenes kept to what GIMP composites as the format does
# (gimp_scenes.py --tame; 4 of them in GIMP 2.10's default modes, which it
# composites in linear light) and 5 edge cases (gimp_edges.scm).
# Krita: 16 GIMP scenes with every mode and group kind (GIMP's composite
# left aside) opened and written again by Krita; 6 tame scenes converted to
# 16 bits, 3 to grey and 3 to CMYK (Ghostscript's small CMYK profile); 4
# scenes of normal layers to CMYK 8 and 2 to CMYK 16 and grey 16; the GIMP
# edge cases; 16 scenes made in Krita (krita_scenes.py) and 4 more with
# inherit alpha.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$1"
dest=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$dest/gimp" "$dest/krita" "$work/tame" "$work/wild" "$work/normal" "$work/edges"
cmyk="Artifex PS CMYK Profile"

gimp() { (cd "$1" && gimp-console -i -d -f -b - < "$2" > "$work/gimp.log" 2>&1); }
/usr/bin/python3 "$here/gimp_scenes.py" --tame "$work/tame" 10 30
/usr/bin/python3 "$here/gimp_scenes.py" --all-modes "$work/wild" 20 16
/usr/bin/python3 "$here/gimp_scenes.py" --tame --only NORMAL-LEGACY "$work/normal" 30 6
for set in tame wild normal; do gimp "$work/$set" "$work/$set/scenes.scm"; done
/usr/bin/python3 - "$work/edges" <<'PY'
import sys
import numpy as np
from PIL import Image
out = sys.argv[1]
noise = np.random.default_rng(3).integers(0, 256, (40, 40, 3))
Image.fromarray(np.dstack([noise, np.full((40, 40), 255)]).astype(np.uint8), "RGBA") \
    .resize((64, 64), Image.BILINEAR).save(out + "/bg.png")
ramp = np.zeros((100, 120, 4), np.uint8)
ramp[..., 0], ramp[..., 2] = 200, 60
ramp[..., 1] = np.linspace(0, 255, 120)[None]
ramp[..., 3] = np.linspace(40, 255, 100)[:, None]
Image.fromarray(ramp, "RGBA").save(out + "/big.png")
Image.new("RGBA", (20, 20), (30, 200, 220, 255)).save(out + "/sq.png")
PY
cat "$here/gimp_lib.scm" "$here/gimp_edges.scm" > "$work/edges/edges.scm"
gimp "$work/edges" "$work/edges/edges.scm"
cp "$work"/tame/*.psd "$work"/edges/*.psd "$dest/gimp/"

list="$work/krita.list"
: > "$list"
add() { printf '%s\t%s' "$1" "$dest/krita/$2" >> "$list"; shift 2; for a; do printf '\t%s' "$a" >> "$list"; done; echo >> "$list"; }
for f in "$work"/wild/*.psd; do b=$(basename "$f" .psd); add "$f" "krita_${b#gimp}.psd"; done
for f in "$work"/tame/gimp10_0[0-5]_*.psd; do b=$(basename "$f" .psd); add "$f" "krita16_${b#gimp}.psd" RGBA U16 ""; done
for f in "$work"/tame/gimp10_1[5-7]_*.psd; do b=$(basename "$f" .psd); add "$f" "kritacmyk_${b#gimp}.psd" CMYKA U8 "$cmyk"; done
for f in "$work"/tame/gimp10_2[5-7]_*.psd; do b=$(basename "$f" .psd); add "$f" "kritagrey_${b#gimp}.psd" GRAYA U8 ""; done
for f in "$work"/normal/gimp30_0[0-3]_rgb.psd; do b=$(basename "$f" .psd); add "$f" "kritacmyk_normal_${b#gimp}.psd" CMYKA U8 "$cmyk"; done
for f in "$work"/normal/gimp30_0[0-1]_rgb.psd; do
  b=$(basename "$f" .psd)
  add "$f" "kritacmyk16_normal_${b#gimp}.psd" CMYKA U16 "$cmyk"
  add "$f" "kritagrey16_${b#gimp}.psd" GRAYA U16 ""
done
for f in "$work"/edges/edge_big_masked.psd "$work"/edges/edge_mask_disabled.psd \
         "$work"/edges/edge_nested_masks.psd "$work"/edges/edge_off_canvas.psd; do
  add "$f" "krita_$(basename "$f")"
done
PYTHONPATH="$here" xvfb-run -a kritarunner -s krita_open "$list" > "$work/krita.log" 2>&1 ||
  { tail -20 "$work/krita.log"; exit 1; }
CLIP=0 PYTHONPATH="$here" xvfb-run -a kritarunner -s krita_scenes "$dest/krita" 6 16 \
  > "$work/krita.log" 2>&1 || { tail -20 "$work/krita.log"; exit 1; }
CLIP=0.25 PYTHONPATH="$here" xvfb-run -a kritarunner -s krita_scenes "$dest/krita" 5 4 \
  > "$work/krita.log" 2>&1 || { tail -20 "$work/krita.log"; exit 1; }
echo "made $(ls "$dest/gimp" | wc -l) GIMP and $(ls "$dest/krita" | wc -l) Krita files in $dest"
