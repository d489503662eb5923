#!/usr/bin/env bash
# Runs the ThreadSanitizer suites of scripts/test.sh (same suites, same filters) several times in a row
# while a busy loop per core keeps the machine loaded, so that threads are descheduled at awkward moments:
# races that a quiet machine hides show up here. Usage: scripts/tsan-loaded.sh [runs [suite ...]]: runs
# defaults to 20, the suites to all of them.
# Prints the passes and failures per suite and exits non-zero when any run failed; the output of each
# failed run is kept in build/tsan/loaded-logs.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
runs="${1:-20}"
jobs="$(nproc)"
source "$root/scripts/tsan-suites.sh"
if [ "$#" -gt 1 ]; then
  threaded_suites=("${@:2}")
fi

tsan="$root/build/tsan"
cmake -S "$root" -B "$tsan" "${tsan_configure[@]}" >/dev/null
cmake --build "$tsan" -j "$jobs" --target "${threaded_suites[@]}"
export TSAN_OPTIONS="$tsan_options"
logs="$tsan/loaded-logs"
rm -rf "$logs"
mkdir -p "$logs"
# Tests find their source files relative to the build tree.
cd "$tsan"

busy=()
stop_busy() {
  if [ "${#busy[@]}" -gt 0 ]; then
    kill "${busy[@]}" 2>/dev/null || true
    wait "${busy[@]}" 2>/dev/null || true
  fi
}
trap stop_busy EXIT
trap 'exit 130' INT TERM
for _ in $(seq "$jobs"); do
  (while :; do :; done) &
  busy+=("$!")
done

declare -A passed failed
for suite in "${threaded_suites[@]}"; do
  passed[$suite]=0
  failed[$suite]=0
done
for run in $(seq "$runs"); do
  for suite in "${threaded_suites[@]}"; do
    log="$logs/$suite.$run.log"
    if "$tsan/tests/$suite" --gtest_brief=1 --gtest_filter="${tsan_filter[$suite]:-*}" >"$log" 2>&1; then
      passed[$suite]=$((passed[$suite] + 1))
      rm -f "$log"
    else
      failed[$suite]=$((failed[$suite] + 1))
      echo "Run $run: $suite failed, output in $log"
    fi
  done
  echo "Run $run of $runs done"
done

status=0
printf '%-16s %6s %6s\n' suite passed failed
for suite in "${threaded_suites[@]}"; do
  printf '%-16s %6d %6d\n' "$suite" "${passed[$suite]}" "${failed[$suite]}"
  [ "${failed[$suite]}" -eq 0 ] || status=1
done
exit "$status"
