#!/usr/bin/env bash
# Builds the fuzz targets the way continuous-fuzzing services do: the
# compilers and sanitizer flags come from the environment, the fuzzing engine
# from $LIB_FUZZING_ENGINE, and the targets with their seed corpora go to $OUT.
#
#   CC=clang CXX=clang++ \
#   CFLAGS='-fsanitize=address,undefined,fuzzer-no-link' CXXFLAGS="$CFLAGS" \
#   LIB_FUZZING_ENGINE=-fsanitize=fuzzer OUT=/tmp/out fuzz/build.sh
#
# LDFLAGS, when set, are used for every link. No build type is set, so the
# optimisation and debug flags are the service's own. The build directory is
# $WORK/psdfilter ($WORK defaults to build-service/ in the source tree).
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
: "${CC:=clang}" "${CXX:=clang++}" "${CFLAGS:=}" "${CXXFLAGS:=}" "${LDFLAGS:=}"
: "${LIB_FUZZING_ENGINE:=-fsanitize=fuzzer}" "${OUT:?set OUT to the output directory}"
build=${WORK:-$src/build-service}/psdfilter
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)

cmake -S "$src" -B "$build" "${generator[@]}" \
  -DCMAKE_BUILD_TYPE= \
  -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" \
  -DCMAKE_C_FLAGS="$CFLAGS" -DCMAKE_CXX_FLAGS="$CXXFLAGS" \
  -DCMAKE_EXE_LINKER_FLAGS="$LDFLAGS" -DCMAKE_SHARED_LINKER_FLAGS="$LDFLAGS" \
  -DPSDFILTER_BUILD_FUZZ=ON -DPSDFILTER_FUZZ_ENGINE="$LIB_FUZZING_ENGINE" \
  -DPSDFILTER_BUILD_TESTS=OFF -DPSDFILTER_BUILD_TOOLS=OFF -DPSDFILTER_BUILD_BENCH=OFF
cmake --build "$build" -j "${JOBS:-$(nproc)}"

mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
for target in "$build"/fuzz/fuzz_*; do
  [ -x "$target" ] && [ -f "$target" ] || continue
  name=$(basename "$target")
  cp "$target" "$OUT/"
  seeds="$src/fuzz/corpus/${name#fuzz_}"
  if [ -d "$seeds" ] && command -v zip >/dev/null; then
    rm -f "$OUT/${name}_seed_corpus.zip"
    (cd "$seeds" && zip -q -j "$OUT/${name}_seed_corpus.zip" ./*)
  fi
done
