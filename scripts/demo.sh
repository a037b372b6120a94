#!/usr/bin/env bash
# The main job on the bundled sample: installs what is missing, builds, and
# converts samples/rose.psd to rose.png in the current folder through the
# module (psdtool topng).
set -euo pipefail
here=$(pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" >/dev/null
cd "$here"
"$root/build/tools/psdtool" info "$root/samples/rose.psd"
"$root/build/tools/psdtool" topng "$root/samples/rose.psd" rose.png
echo "wrote $(pwd)/rose.png"
