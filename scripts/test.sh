#!/usr/bin/env bash
# The whole test suite: installs what is missing, fuzzes each entry point for
# FUZZ_SECONDS (default 60) from the seed corpus, runs the threads tests under
# ThreadSanitizer, then builds and tests everything with clang under
# AddressSanitizer and UndefinedBehaviorSanitizer, and with g++.
# ASan + UBSan again as continuous-fuzzing services build (sanitizer flags
# through CFLAGS / CXXFLAGS / LDFLAGS, fuzz/build.sh), running each fuzz
# target once over its seeds.
# Stages can be picked: scripts/test.sh gcc asan tsan fuzz service
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

stages=("$@")
# The g++ run comes last, so that the log ends with the whole suite's summary.
[ ${#stages[@]} -eq 0 ] && stages=(service fuzz tsan asan gcc)
jobs=$(nproc)

for stage in "${stages[@]}"; do
  case "$stage" in
    gcc) preset=default ;;
    clang) preset=clang ;;
    asan) preset=asan ;;
    tsan) preset=tsan ;;
    fuzz) scripts/fuzz.sh; continue ;;
    service)
      echo "=== service: fuzz targets built from CFLAGS/CXXFLAGS, run over their seeds" >&2
      flags="-O1 -fno-omit-frame-pointer -gline-tables-only -fsanitize=address,undefined"
      flags+=" -fno-sanitize-recover=all -fsanitize=fuzzer-no-link"
      out=build-service/out
      CC=clang CXX=clang++ CFLAGS="$flags" CXXFLAGS="$flags" LDFLAGS="$flags" \
        LIB_FUZZING_ENGINE=-fsanitize=fuzzer OUT="$out" WORK=build-service JOBS="$jobs" fuzz/build.sh
      for target in "$out"/fuzz_*; do
        [ -x "$target" ] || continue
        seeds=fuzz/corpus/$(basename "$target" | sed 's/^fuzz_//')
        ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 "$target" -runs=0 \
          -artifact_prefix="$out/" "$seeds" \
          2>"$out/$(basename "$target").log" || { tail -40 "$out/$(basename "$target").log" >&2; exit 1; }
      done
      continue ;;
    *) echo "unknown stage $stage" >&2; exit 2 ;;
  esac
  echo "=== $stage: configure, build, test" >&2
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  filter=()
  [ "$stage" = tsan ] && filter=(-L threads)
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    TSAN_OPTIONS=halt_on_error=1 ctest --preset "$preset" -j "$jobs" "${filter[@]}"
done
