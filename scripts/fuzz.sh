#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs each from the
# repository's seed corpus for FUZZ_SECONDS seconds (by default 60 for the
# module's entry points and the layers, 45 for the display load, 30 for the
# thumbnail check, whose parser is small). Any finding fails the run; the
# crashing input is left in build-fuzz/findings/TARGET/.
# Long local run:  FUZZ_SECONDS=3600 scripts/fuzz.sh load
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
default_seconds() {
  case $1 in
    display) echo 45 ;;
    thumbnail) echo 30 ;;
    *) echo 60 ;;
  esac
}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=()
  for f in build-fuzz/fuzz/fuzz_*; do
    f=$(basename "$f")
    targets+=("${f#fuzz_}")
  done
fi
status=0 n=0
for t in "${targets[@]}"; do
  n=$((n + 1))
  seconds=${FUZZ_SECONDS:-$(default_seconds "$t")}
  work=build-fuzz/corpus/$t findings=build-fuzz/findings/$t
  mkdir -p "$work" "$findings"
  cp -n fuzz/corpus/"$t"/* "$work"/ 2>/dev/null || true
  echo "=== fuzz $t ($n of ${#targets[@]}) for ${seconds}s" >&2
  if ! ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 \
       build-fuzz/fuzz/fuzz_"$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -max_len=65536 -print_final_stats=1 -artifact_prefix="$findings/" "$work" 2>build-fuzz/fuzz_"$t".log; then
    echo "fuzz $t: FINDING (see build-fuzz/fuzz_$t.log and $findings/)" >&2
    tail -40 build-fuzz/fuzz_"$t".log >&2
    status=1
  else
    grep -E 'stat::number_of_executed_units|stat::peak_rss' build-fuzz/fuzz_"$t".log >&2 || true
  fi
done
exit $status
