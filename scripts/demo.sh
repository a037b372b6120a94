#!/usr/bin/env bash
# The main job on the bundled sample: installs what building and running
# psdtool needs (scripts/setup.sh tool: the compiler, CMake, Ninja, libpng,
# zlib, LittleCMS; not the test tool chain, which scripts/test.sh installs),
# builds the module, its kernel and psdtool (the tool preset, in build-tool/),
# and converts samples/rose.psd to rose.png in the current folder through
# the module (psdtool topng). Each step says what it does; apt and the build
# show their progress.
set -euo pipefail
here=$(pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
step() { echo "demo: $*" >&2; }
step "installing what is missing for building and running psdtool"
scripts/setup.sh tool
step "configuring (cmake --preset tool)"
cmake --preset tool >/dev/null
step "building the module, its kernel and psdtool (cmake --build --preset tool)"
cmake --build --preset tool -j "${JOBS:-$(nproc)}"
cd "$here"
psdtool=$root/build-tool/tools/psdtool
step "$psdtool info samples/rose.psd"
"$psdtool" info "$root/samples/rose.psd"
step "$psdtool topng samples/rose.psd rose.png"
"$psdtool" topng "$root/samples/rose.psd" rose.png
echo "wrote $(pwd)/rose.png"
