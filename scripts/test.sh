#!/usr/bin/env bash
# The whole test suite: installs what is missing, then builds and tests with
# g++, again with clang under AddressSanitizer and UndefinedBehaviorSanitizer,
# runs the threads test under ThreadSanitizer, and fuzzes each entry point for
# FUZZ_SECONDS (default 60) from the seed corpus.
# Stages can be picked: scripts/test.sh gcc asan tsan fuzz
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

stages=("$@")
[ ${#stages[@]} -eq 0 ] && stages=(gcc asan tsan fuzz)
jobs=$(nproc)

for stage in "${stages[@]}"; do
  case "$stage" in
    gcc) preset=default ;;
    clang) preset=clang ;;
    asan) preset=asan ;;
    tsan) preset=tsan ;;
    fuzz) scripts/fuzz.sh; continue ;;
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
