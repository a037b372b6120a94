#!/usr/bin/env bash
# consume.sh BUILD SOURCE CMAKE CC GENERATOR [TOOLCHAIN [CFLAGS [LDFLAGS]]]:
# installs BUILD into a temporary prefix,
# builds examples/psd_example.c against it with find_package(psdfilter) and
# with pkg-config, and runs both builds on a sample: describe, load, save,
# load what was saved, and the error of a missing file.
set -euo pipefail
build=$1 source=$2 cmake=$3 cc=$4 generator=$5
toolchain=${6:-} cflags=${7:-} ldflags=${8:-}  # as the build was made (-m32)
as_built=()
[ -n "$toolchain" ] && as_built=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
work=$(mktemp -d "${TMPDIR:-/tmp}/psdfilter-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
"$cmake" --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name 'libpsdfilter.so.0' -print -quit)")

check() {  # check EXAMPLE: runs an example build through its cases
  local example=$1 out=$work/out.psd
  rm -f "$out"
  local text
  text=$("$example" "$source/samples/rose.psd" "$out")
  grep -q "rose.psd: 70 x 46, 24 bits per pixel, Run Length" <<<"$text" || {
    echo "unexpected output of $example: $text" >&2; return 1; }
  grep -q "saved $out" <<<"$text" || { echo "$example saved nothing: $text" >&2; return 1; }
  # What it saved loads again, with the same pixels at the start.
  local first again
  first=$(grep "first pixel" <<<"$text")
  again=$("$example" "$out")
  grep -q "out.psd: 70 x 46, 24 bits per pixel" <<<"$again" || {
    echo "the saved file does not describe as the sample: $again" >&2; return 1; }
  [ "$(grep "first pixel" <<<"$again")" = "$first" ] || {
    echo "the saved file loads other pixels: $again / $first" >&2; return 1; }
  # A missing file: fltInfo's open fails, status 3.
  local status=0 err
  err=$("$example" "$work/missing.psd" 2>&1 >/dev/null) || status=$?
  [ "$status" = 3 ] && grep -q "fltInfo: cannot open the file" <<<"$err" || {
    echo "missing file: status $status, $err" >&2; return 1; }
}

# 1. The CMake package.
"$cmake" -S "$source/examples" -B "$work/cmake-build" -G "$generator" -DCMAKE_C_COMPILER="$cc" \
  "${as_built[@]}" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_FLAGS="$cflags" >/dev/null
"$cmake" --build "$work/cmake-build" >/dev/null
check "$work/cmake-build/psd_example"

# 2. pkg-config: psdfilter.pc brings the kernel along through fltkernel.pc.
if ! command -v pkg-config >/dev/null; then
  echo "pkg-config is missing (Debian package pkg-config)" >&2
  [ -n "${CI:-}" ] && exit 1
  exit 77
fi
export PKG_CONFIG_PATH=$libdir/pkgconfig
libs=$(pkg-config --libs psdfilter)
grep -q -- "-lfltkernel" <<<"$libs" || { echo "pkg-config --libs psdfilter: $libs" >&2; exit 1; }
# shellcheck disable=SC2046,SC2086  # the flags are meant to split
"$cc" $cflags -std=c99 -Wall -Wextra -Werror -o "$work/pc_example" \
  "$source/examples/psd_example.c" $(pkg-config --cflags --libs psdfilter) $ldflags
LD_LIBRARY_PATH=$libdir check "$work/pc_example"
echo "package: both builds of the example work against $prefix"
