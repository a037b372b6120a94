#!/usr/bin/env bash
# The whole test suite: installs what is missing, then builds and tests with
# g++, and again with clang under AddressSanitizer and UndefinedBehaviorSanitizer.
# Stages can be picked: scripts/test.sh gcc asan
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

stages=("$@")
[ ${#stages[@]} -eq 0 ] && stages=(gcc asan)
jobs=$(nproc)

for stage in "${stages[@]}"; do
  case "$stage" in
    gcc) preset=default ;;
    clang) preset=clang ;;
    asan) preset=asan ;;
    *) echo "unknown stage $stage" >&2; exit 2 ;;
  esac
  echo "=== $stage: configure, build, test" >&2
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --preset "$preset" -j "$jobs"
done
