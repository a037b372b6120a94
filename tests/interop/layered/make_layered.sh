#!/bin/sh
# Makes the layered PSD files in this folder, so that CI needs none of the
# three writers: GIMP 2.10 (gimp_layers.scm, in batch mode), Krita 5 (from
# OpenRaster files that krita_layers_ora.py and krita_modes_ora.py make,
# exported on the command line under xvfb) and ag-psd (make_agpsd.js, from
# npm; it stores the composite its caller gives, which the script computes).
# GIMP and Krita store their own rendering as the composite.
# layered_check.py (one folder up) compares psdtool --from-layers with it.
#
#   apt-get install --no-install-recommends gimp krita xvfb python3-pil nodejs npm
#   tests/interop/layered/make_layered.sh
set -eu
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

gimp-console -i -d -f -b - < "$here/gimp_layers.scm" > /dev/null

/usr/bin/python3 "$here/krita_layers_ora.py" krita_layers.ora
/usr/bin/python3 "$here/krita_modes_ora.py" krita_modes.ora
for f in krita_layers krita_modes; do
  xvfb-run -a krita "$f.ora" --export --export-filename "$f.psd" > /dev/null 2>&1
done

npm init -y > /dev/null
npm install --silent ag-psd@34.2.3 > /dev/null
NODE_PATH="$work/node_modules" node "$here/make_agpsd.js" agpsd_layers.psd

cp gimp_layers.psd krita_layers.psd krita_modes.psd agpsd_layers.psd "$here/"
echo "made $(ls "$here"/*.psd | wc -l) files in $here"
