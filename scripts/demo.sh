#!/usr/bin/env bash
# The main job on the bundled sample: installs what is missing, builds, and
# describes samples/rose.psd through the module.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" >/dev/null
build/tools/psdinfo samples/rose.psd
