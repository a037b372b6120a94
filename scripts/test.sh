#!/usr/bin/env bash
# The whole test suite: installs what is missing, fuzzes each entry point for
# FUZZ_SECONDS (default 60) from the seed corpus, runs the threads tests under
# ThreadSanitizer, then builds and tests everything with clang under
# AddressSanitizer and UndefinedBehaviorSanitizer, and with g++.
# Stages can be picked: scripts/test.sh gcc asan tsan fuzz
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

stages=("$@")
# The g++ run comes last, so that the log ends with the whole suite's summary.
[ ${#stages[@]} -eq 0 ] && stages=(fuzz tsan asan gcc)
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
