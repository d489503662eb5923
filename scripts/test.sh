#!/usr/bin/env bash
# Builds and runs every test under AddressSanitizer and UndefinedBehaviorSanitizer, the threaded
# suites again under ThreadSanitizer, and each benchmark once as a smoke check.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"
jobs="$(nproc)"

asan="$root/build/asan"
cmake -S "$root" -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
  -DSONMARIX_SANITIZE=address,undefined -DSONMARIX_BENCH=ON >/dev/null
cmake --build "$asan" -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd "$asan" && ctest --output-on-failure -j "$jobs" --timeout 300)

tsan="$root/build/tsan"
cmake -S "$root" -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DSONMARIX_SANITIZE=thread >/dev/null
threaded_suites=(test_platform test_log test_net test_fec test_app)
cmake --build "$tsan" -j "$jobs" --target "${threaded_suites[@]}"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp"
for suite in "${threaded_suites[@]}"; do
  echo "ThreadSanitizer: $suite"
  "$tsan/tests/$suite" --gtest_brief=1
done

for bench in "$asan"/bench/bench_*; do
  [ -x "$bench" ] || continue
  echo "Benchmark smoke run: $(basename "$bench")"
  "$bench" --benchmark_min_time=0.001 >/dev/null
done
echo "All tests passed."
