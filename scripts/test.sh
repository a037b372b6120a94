#!/usr/bin/env bash
# The whole test suite: installs what is missing, checks the sources'
# formatting, runs each fuzz target for
# FUZZ_SECONDS (default 30 to 60, scripts/fuzz.sh) from the seed corpus, runs the threads tests under
# ThreadSanitizer, then builds and tests everything with clang under
# AddressSanitizer and UndefinedBehaviorSanitizer, and with g++.
# ASan + UBSan again as continuous-fuzzing services build (sanitizer flags
# through CFLAGS / CXXFLAGS / LDFLAGS, fuzz/build.sh), running each fuzz
# target once over its seeds.
# The 32-bit builds: the Windows DLLs (mingw-w64) with their tests under Wine,
# the Windows SDK archive among them, and the whole suite built with -m32.
# The row loops' variants: the unit,
# fault, replay and interoperability tests once with each variant forced
# (plain, SSE2, SSSE3), as the best one alone runs everywhere else.
# clang-tidy, with the repository's .clang-tidy, over the module, its kernel
# and the host library: any warning fails the stage.
# The Debian packages as the README makes them, checked with lintian.
# Release builds with g++ and clang, the g++ one tested too.
# Every build of a stage treats warnings as errors (PSDFILTER_WERROR); the
# presets a user starts from do not.
# Stages can be picked:
#   scripts/test.sh format tidy gcc release asan tsan fuzz service win32 m32 variants deb
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

stages=("$@")
# The g++ run comes last, so that the log ends with the whole suite's summary.
[ ${#stages[@]} -eq 0 ] &&
  stages=(format tidy service fuzz tsan asan win32 m32 variants deb release gcc)
jobs=${JOBS:-$(nproc)}  # JOBS=n for a machine shared with others
werror=-DPSDFILTER_WERROR=ON  # for every build of a stage

# Each stage says its name and what it is for when it starts, each command
# before it runs, and the stage's duration when it ends (or fails).
stage= stage_started=
begin() {
  stage=$1 stage_started=$SECONDS
  echo "=== $stage: $2 (stage $((done_stages + 1)) of ${#stages[@]})" >&2
}
run() {
  echo "--- $stage: $*" >&2
  "$@"
}
elapsed() {
  local s=$((SECONDS - $1))
  printf '%dm%02ds' $((s / 60)) $((s % 60))
}

# Wine for the win32 stage: one prefix in a temporary folder (never the
# user's home) and one wineserver for the whole run, stopped at the end.
wine_started=
start_wine() {
  [ -n "$wine_started" ] && return
  WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/psdfilter-wine.XXXXXX")
  export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=d"
  wine_started=1
  run wineserver -p
  echo "--- $stage: wineboot -i" >&2
  wineboot -i </dev/null >/dev/null 2>&1
}
finish() {
  local status=$?
  if [ -n "$wine_started" ]; then
    wineserver -k 2>/dev/null
    wineserver -w 2>/dev/null
    rm -rf "$WINEPREFIX"
  fi
  if [ "$status" != 0 ] && [ -n "$stage" ]; then
    echo "=== $stage: FAILED (status $status) after $(elapsed "$stage_started")" >&2
  fi
  exit "$status"
}
trap finish EXIT

# One stage; the build-and-test stages fall through to the end.
run_stage() {
  local preset
  case "$1" in
    gcc) begin gcc "g++ build and the whole suite"; preset=default ;;
    clang) begin clang "clang build and the whole suite"; preset=clang ;;
    asan) begin asan "clang with AddressSanitizer and UndefinedBehaviorSanitizer, the whole suite"
      preset=asan ;;
    tsan) begin tsan "clang with ThreadSanitizer, the threads tests"; preset=tsan ;;
    m32) begin m32 "the whole suite built with g++ -m32"; preset=m32 ;;
    win32) begin win32 "the Windows DLLs (mingw-w64) and their tests under Wine"
      preset=win32; start_wine ;;
    fuzz) begin fuzz "each fuzz target run for ${FUZZ_SECONDS:-30 to 60}s from the seed corpus"
      run scripts/fuzz.sh
      return ;;
    variants)
      begin variants "unit, fault, replay and interop tests with each row-loop variant forced"
      for variant in plain sse2 ssse3; do
        echo "--- variants: $variant row loops forced" >&2
        dir=build-variant-$variant
        run cmake --preset default -B "$dir" -DPSDFILTER_ROW_KERNELS="$variant" \
          -DPSDFILTER_BUILD_BENCH=OFF "$werror" >/dev/null
        run cmake --build "$dir" -j "$jobs"
        run ctest --test-dir "$dir" -j "$jobs" --timeout 300 --output-on-failure \
          -L '^(unit|faults|replay|interop)$'
      done
      return ;;
    format)
      begin format "every C and C++ source as .clang-format says"
      echo "--- format: git ls-files -z '*.c' '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror" >&2
      git ls-files -z '*.c' '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror
      return ;;
    tidy)
      begin tidy "clang-tidy over the module, its kernel and the host library"
      # Configured only: the compile commands are all clang-tidy needs.
      run cmake --preset clang -B build-tidy >/dev/null
      echo "--- tidy: run-clang-tidy -p build-tidy -j $jobs (log: build-tidy/tidy.log)" >&2
      run-clang-tidy -p build-tidy -j "$jobs" -quiet \
        "^$PWD/(interface|read|write|kernel|host)/[^/]*\.cpp\$" >build-tidy/tidy.log 2>&1 || true
      if grep -E "(warning|error): " build-tidy/tidy.log >&2; then
        echo "tidy: clang-tidy has findings (build-tidy/tidy.log)" >&2
        exit 1
      fi
      return ;;
    service)
      begin service "fuzz targets built from CFLAGS/CXXFLAGS, run over their seeds"
      flags="-O1 -fno-omit-frame-pointer -gline-tables-only -fsanitize=address,undefined"
      flags+=" -fno-sanitize-recover=all -fsanitize=fuzzer-no-link"
      out=build-service/out
      run env CC=clang CXX=clang++ CFLAGS="$flags" CXXFLAGS="$flags" LDFLAGS="$flags" \
        LIB_FUZZING_ENGINE=-fsanitize=fuzzer OUT="$out" WORK=build-service JOBS="$jobs" fuzz/build.sh
      for target in "$out"/fuzz_*; do
        [ -x "$target" ] || continue
        name=$(basename "$target")
        seeds=fuzz/corpus/${name#fuzz_}
        echo "--- service: $target -runs=0 $seeds" >&2
        ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 "$target" -runs=0 \
          -artifact_prefix="$out/" "$seeds" \
          2>"$out/$name.log" || { tail -40 "$out/$name.log" >&2; exit 1; }
      done
      return ;;
    deb)
      begin deb "the Debian packages as the README makes them, checked with lintian"
      run cmake -B build-deb -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
        -DPSDFILTER_BUILD_TESTS=OFF -DPSDFILTER_BUILD_BENCH=OFF "$werror" >/dev/null
      run cmake --build build-deb -j "$jobs"
      # The same for i386 (g++ -m32): the Multi-Arch: same packages of the
      # two architectures must agree wherever they share a path. (A cross
      # build is not given the multiarch folder by itself.)
      run cmake -B build-deb-i386 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686-linux-gnu.cmake \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
        -DCMAKE_INSTALL_LIBDIR=lib/i386-linux-gnu \
        -DPSDFILTER_BUILD_TESTS=OFF -DPSDFILTER_BUILD_BENCH=OFF "$werror" >/dev/null
      run cmake --build build-deb-i386 -j "$jobs"
      run tests/package/lintian.sh build-deb "$PWD" build-deb-i386
      return ;;
    release)
      begin release "Release builds (as a new user configures one) with g++ and clang"
      for compiler in gcc clang; do
        cxx=g++
        [ "$compiler" = clang ] && cxx=clang++
        dir=build-release-$compiler
        run cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER="$compiler" \
          -DCMAKE_CXX_COMPILER="$cxx" "$werror" >/dev/null
        run cmake --build "$dir" -j "$jobs"
      done
      run ctest --test-dir build-release-gcc -j "$jobs" --timeout 300 --output-on-failure
      return ;;
    *) echo "unknown stage $1" >&2; exit 2 ;;
  esac
  run cmake --preset "$preset" "$werror" >/dev/null
  run cmake --build --preset "$preset" -j "$jobs"
  filter=()
  [ "$stage" = tsan ] && filter=(-L threads)
  run env ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 TSAN_OPTIONS=halt_on_error=1 \
    ctest --preset "$preset" -j "$jobs" --timeout 300 "${filter[@]}"
}

done_stages=0 started=$SECONDS
for s in "${stages[@]}"; do
  run_stage "$s"
  echo "=== $stage: passed in $(elapsed "$stage_started")" >&2
  done_stages=$((done_stages + 1))
done
stage=
echo "=== all ${#stages[@]} stages passed in $(elapsed "$started"): ${stages[*]}" >&2
