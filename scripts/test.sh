#!/usr/bin/env bash
# Builds and runs every test under AddressSanitizer and UndefinedBehaviorSanitizer, the threaded
# suites again under ThreadSanitizer, and each benchmark once as a smoke check.
set -euo pipefail
# Unity builds (several sources per compiler run) keep the three sanitizer builds within CI's time on two
# cores; every source still compiles on its own in a plain build.
root="$(cd "$(dirname "$0")/.." && pwd)"
# Whatever stops the run, its last line says what did: the steps below name their suite and tests, and
# any other failing command (a build, the setup) is named here.
trap 'echo "scripts/test.sh stopped: \"$BASH_COMMAND\" failed (line $LINENO)"' ERR
# Each stage says when it starts, in seconds from the start of the run: CI stops the command after 90
# minutes and a two-core machine should finish within 60, so a slow run shows which stage took the time.
stage() {
  echo "scripts/test.sh: $1 from ${SECONDS} s"
}
stage "setup"
bash "$root/scripts/setup.sh"
# The cores this run may use (nproc follows taskset).
jobs="$(nproc)"
# Most sound-card, process and browser tests wait on real time, so on a machine of few cores one test more
# than there are cores keeps them busy: two at once on two cores left a third of the processor time unused.
test_jobs=$(( jobs < 4 ? jobs + 1 : jobs ))
# Real-time tests (a decoder playing to a card, a browser against a decoder) hold one slot each, and there
# are as many slots as the run has cores' worth of processor time: on two cores three of them at once
# starved each other's decoders and browsers; a light test beside two leaves them the time they need. Cores
# that other work shares give the run part of their time only: four cores, each shared with a CPU hog, kept
# a decoder's playout thread from a CPU for 2.5 s of 3 s beside three other real-time tests. So that time is
# measured just before each test stage: a busy loop on each core, at the priority the tests run at, gets
# what they would get of it. Both test stages keep to it: CTest through the resource file written here
# (tests/CMakeLists.txt says which tests hold what, and which hold every slot of its "quiet" resource, so
# that no other real-time test runs beside them), the ThreadSanitizer suites through tsan_realtime. The
# light tests hold nothing: CTest runs them at the scheduler's idle priority, on the time those leave.
resources="$root/build/resources.json"
mkdir -p "$root/build"
# The processor time the run's cores give a busy program now, in hundredths of a core.
core_share() {
  local list core first last span=0.5 out
  list="$(taskset -pc $$ | sed 's/.*: //')"
  out="$(mktemp -d)"
  for range in ${list//,/ }; do
    first="${range%-*}"
    last="${range#*-}"
    for ((core = first; core <= last; core++)); do
      ( TIMEFORMAT='%3U %3S'
        { time taskset -c "$core" timeout "$span" bash -c 'while :; do :; done'; } 2>"$out/$core" || true ) &
    done
  done
  wait
  cat "$out"/* | awk -v span="$span" '{ used += $1 + $2 } END { printf "%d\n", used / span * 100 }'
  rm -rf "$out"
}
# Sets realtime_slots from the cores' share now, and writes the resource file.
size_realtime_slots() {
  share="$(core_share)"
  realtime_slots=$(( (share + 50) / 100 ))
  realtime_slots=$(( realtime_slots < 1 ? 1 : (realtime_slots > jobs ? jobs : realtime_slots) ))
  sed -E -e 's/("realtime": \[\{"id": "cores", "slots": )[0-9]+/\1'"$realtime_slots"'/' \
    "$root/tests/resources.json" >"$resources"
  grep -q "\"cores\", \"slots\": $realtime_slots}" "$resources"
  echo "scripts/test.sh: $jobs cores giving $((share / 100)).$(printf '%02d' $((share % 100))) cores' time: $realtime_slots real-time slots"
}
# One factor widens every time bound of the real-time tests (tests/support/TimeFactor.h, waitFor in
# tests/browser/support.mjs), so that no test adds margins of its own for a slow build or a busy machine:
# the build's own factor (in hundredths: a sanitizer slows the decoder's threads, ThreadSanitizer most), times
# the run's cores over the cores' time they give it (measured by size_realtime_slots just before), at most
# four times the build's own.
set_time_factor() {
  local build="$1" factor
  factor=$(( build * jobs * 100 / (share > 0 ? share : 1) ))
  factor=$(( factor < build ? build : (factor > 4 * build ? 4 * build : factor) ))
  SONMARIX_TEST_TIME_FACTOR="$((factor / 100)).$(printf '%02d' $((factor % 100)))"
  export SONMARIX_TEST_TIME_FACTOR
  echo "scripts/test.sh: the real-time tests' bounds are widened by $SONMARIX_TEST_TIME_FACTOR"
}
# A real-time test that fails while other tests run beside it is run again alone at the end of its stage:
# what no test can make independent of the machine (a decoder thread kept from a CPU for most of a second
# by the tests beside it) is handled here once. The run fails if it fails alone; a light test, or a
# sanitizer's report, fails the run at once. Each test run again is listed at the run's end with its first
# failure, whatever came of it alone, so that nothing is hidden.
retried="$(mktemp)"
# The tests that skipped themselves, with their reasons: a skip is neither a pass nor a failure, and the
# run's end lists each one.
skipped="$(mktemp)"
trap 'rm -rf "$retried" "$skipped" "${tsan_out:-}"' EXIT
# The first failure in a test's output: gtest's first failing assertion with the lines that follow it, or a
# browser test's first FAIL line, up to gtest's next line of its own, or else the output's last lines; a few
# lines, each cut to 300 characters.
first_failure() {
  awk '!found && (/: Failure$/ || /^FAIL: /) { found = 1 }
       found && shown > 0 && /^\[/ { shown = 6 }
       found && shown < 6 { print "      " substr($0, 1, 300); ++shown }
       { last[NR % 6] = $0 }
       END { if (!found) for (i = NR - 5; i <= NR; ++i) if (i > 0) print "      " substr(last[i % 6], 1, 300) }'
}
# Whether a test's output holds a sanitizer's report: a fault of the code, which a run alone can miss.
sanitizer_report() {
  grep -qE 'ERROR: (Address|Leak|Thread|Memory)Sanitizer|WARNING: ThreadSanitizer|runtime error: '
}
# Appends to the list of tests run again: the stage, the test, how it did alone, and its first failure
# (the test's output on standard input).
# A test that skipped itself beside other tests is noted with its reasons as they are (the fourth argument).
# The whole output of a failed one's run beside the others is kept in build/retried/, which the list names:
# a test that passed alone leaves no other trace of what the decoder did when it failed (the decoder's log
# in its failure report is longer than the few lines the list shows).
note_retried() {
  local kept
  if [ "${4:-}" = skipped ]; then
    { echo "  $1: $2 ($3); its skip beside other tests:"; cat; } >>"$retried"
  else
    mkdir -p "$root/build/retried"
    kept="$root/build/retried/$(printf '%s.%s' "$1" "$2" | tr -c 'A-Za-z0-9._-' '_').txt"
    cat >"$kept"
    { echo "  $1: $2 ($3); its first failure beside other tests (its whole output: $kept):"; first_failure <"$kept"; } >>"$retried"
  fi
}
# The tests that gtest output on standard input skipped, each with the first lines of its reason, as lines
# of the list of skipped tests: "  <label>: <test>" and the reason below it.
skips_in() {
  awk -v label="$1" '/^\[ RUN      \] / { test = $4; skipping = 0; reason = ""; shown = 0; next }
       test != "" && /: Skipped$/ { skipping = 1; next }
       skipping && /^\[  SKIPPED \] / { printf "  %s: %s\n%s", label, test, reason; skipping = 0; test = ""; next }
       skipping && shown < 8 { reason = reason "      " substr($0, 1, 300) "\n"; ++shown }'
}
# The list of tests run again, if any, and of tests skipped; then the run's last line, when given, and the
# end of a failed run.
finish_with() {
  if [ -s "$retried" ]; then
    echo "scripts/test.sh: tests run again alone after failing or skipping themselves beside other tests:"
    cat "$retried"
  fi
  if [ -s "$skipped" ]; then
    echo "scripts/test.sh: tests that skipped themselves, with their reasons:"
    cat "$skipped"
  fi
  if [ "$#" -gt 0 ]; then
    printf '%s\n' "$@"
    exit 1
  fi
}
# Runs one gtest binary with its whole output in a file. On failure prints the output of each test that
# failed, or of the test that was running when the binary ended (a sanitizer's report ends it at once),
# and then as the last line "<label>: <suite> failed: <tests>".
run_gtest_suite() {
  local label="$1" binary="$2" filter="$3" log status failed
  log="$(mktemp)"
  status=0
  "$binary" --gtest_filter="$filter" >"$log" 2>&1 || status=$?
  # The tests it skipped, marked for the run's list.
  skips_in "$label $(basename "$binary")" <"$log" | sed 's/^/skipped: /'
  if [ "$status" -eq 0 ]; then
    rm -f "$log"
    return 0
  fi
  awk '/^\[ RUN      \] / { block = ""; running = 1 }
       running { block = block $0 "\n" }
       /^\[       OK \] / { running = 0 }
       /^\[  FAILED  \] .* \([0-9]+ ms\)$/ { printf "%s", block; running = 0 }
       END { if (running) printf "%s", block }' "$log"
  failed="$(sed -n 's/^\[  FAILED  \] \([^ ,]*\).* ([0-9]* ms)$/\1/p' "$log" | paste -sd ' ')"
  if [ -z "$failed" ]; then
    failed="$(awk '/^\[ RUN      \] / { test = $4 } /^\[       OK \] |^\[  FAILED  \] / { test = "" } END { print test }' "$log")"
  fi
  if [ -z "$failed" ]; then
    tail -n 40 "$log"
  fi
  rm -f "$log"
  echo "$label: $(basename "$binary") failed: ${failed:-no test named, the program ended with status $status}"
  return 1
}

asan="$root/build/asan"
tsan="$root/build/tsan"
fuzz="$root/build/fuzz"
# The ThreadSanitizer and fuzz trees are built beside the AddressSanitizer tests, at the scheduler's idle
# priority: most of those tests wait on real time (a decoder playing to a card, a browser), and on two
# cores a third of the processor time went unused while they ran. An idle-priority compiler runs only
# when no test's thread is ready to, so it takes none of their time. When the tests end, that build is
# stopped: what it has not built of the ThreadSanitizer tree is built then at the run's own priority, and
# what it has not built of the fuzz tree beside the ThreadSanitizer tests, again at idle priority (see
# start_beside). Ninja builds on from every object the stopped build finished.
# On cores that other work keeps busy an idle-priority build hardly moves: on two cores kept busy by a CPU
# hog (one core's time for the run) it had built little when the tests ended an hour later, and the run
# went past CI's 90 minutes. There those trees are built beside the AddressSanitizer build instead, at the
# run's own priority, and the tests run with no build beside them: the processor time that such cores
# give the run goes to its runnable processes against the other work's, and two builds at once hold
# twice the share of one. Cores count as busy where they give the run less than three quarters of their
# time, measured as for the real-time slots below.
share="$(core_share)"
builds_at_once=0
if [ "$share" -lt $(( jobs * 75 )) ]; then
  builds_at_once=1
fi
echo "scripts/test.sh: $jobs cores giving $((share / 100)).$(printf '%02d' $((share % 100))) cores' time: the" \
  "ThreadSanitizer and fuzz trees are built $([ "$builds_at_once" -eq 1 ] && echo "beside the AddressSanitizer build" || echo "beside the AddressSanitizer tests, at idle priority")"
# The sound-card tests' stream source is a test tool that they need only as a source of datagrams, the same
# bytes from either build: built once without sanitizers, it codes a minute of tones in 2 s of processor time
# where the sanitized one took 9 (24 on a loaded machine), and 150 s of a sound file in 24 s where it took 88.
# The streams made from sound files are coded with it when the tests are built (tests/audio/BuiltStreams.h),
# and a live one took its share from the decoders beside it. Its build takes 42 s of processor time (24 s on
# two cores).
# Its own suite (test_streamgen), test_net's, which send with its library, and the browser tests, which run
# the AddressSanitizer tree's, keep the sanitizers' view of it.
stage "the test tools' Release build"
tools="$root/build/tools"
cmake -S "$root" -B "$tools" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSONMARIX_TESTS=OFF -DCMAKE_UNITY_BUILD=ON >/dev/null
cmake --build "$tools" -j "$jobs" --target sonmarix-streamgen
cmake -S "$root" -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" \
  -DSONMARIX_SANITIZE=address,undefined -DSONMARIX_BENCH=ON -DCMAKE_UNITY_BUILD=ON \
  -DSONMARIX_TEST_STREAMGEN="$tools/sonmarix-streamgen" >/dev/null
stage "AddressSanitizer build"
source "$root/scripts/tsan-suites.sh"
build_tsan() {
  cmake -S "$root" -B "$tsan" "${tsan_configure[@]}" >/dev/null
  cmake --build "$tsan" -j "$jobs" --target "${threaded_suites[@]}"
}
build_fuzz() {
  cmake -S "$root" -B "$fuzz" -G Ninja -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" -DSONMARIX_SANITIZE=address,undefined -DSONMARIX_FUZZ=ON -DCMAKE_UNITY_BUILD=ON >/dev/null
  cmake --build "$fuzz" -j "$jobs" --target sonmarix_fuzz_all
}
# Both trees side by side: built one after the other beside the AddressSanitizer build on two cores kept
# busy, the fuzz tree was left alone at the end, two compilers against the other work's two programs, half
# of the cores' time (see below).
build_beside() {
  local fuzz_build status=0
  build_fuzz &
  fuzz_build=$!
  build_tsan || status=$?
  wait "$fuzz_build" || status=$?
  return "$status"
}
beside_log="$root/build/builds-beside-tests.log"
: >"$beside_log"
export TSAN_OPTIONS="$tsan_options"
# Each ThreadSanitizer run's output ("<suite>.<part>.txt", and ".passed" beside it once it passed).
tsan_out="$(mktemp -d)"
# A ThreadSanitizer run is one part of a suite: a share of its tests (1 to tsan_parts, through gtest's
# sharding), "w1" and "w2" the halves of test_audio's waiting tests (tsan_waiting_filter, through gtest's
# sharding too), or "l" a real-time suite's light tests
# (tsan_light_filter).
# The gtest filter of a suite's part.
tsan_run_filter() {
  local suite="$1" part="$2" filter="${tsan_filter[$1]:-*}" apart=""
  case "$part" in
    w*) echo "$tsan_waiting_filter"; return ;;
    l) echo "${tsan_light_filter[$suite]}"; return ;;
  esac
  # The suite's shares leave out the tests that run apart.
  if [ "$suite" = test_audio ]; then apart="$tsan_waiting_filter"; fi
  if [ -n "${tsan_light_filter[$suite]:-}" ]; then apart="${apart:+$apart:}${tsan_light_filter[$suite]}"; fi
  if [ -n "$apart" ]; then
    case "$filter" in
      '*') filter="-$apart" ;;
      *-*) filter="$filter:$apart" ;;
      *) filter="$filter-$apart" ;;
    esac
  fi
  echo "$filter"
}
# How the run's lines name a suite's part.
tsan_run_name() {
  case "$2" in
    w*) echo "$1, the tests whose decoders wait, half ${2#w} of 2" ;;
    l) echo "$1, the tests that start no sound server or decoder" ;;
    *) if [ "${3:-1}" -gt 1 ]; then echo "$1, part $2 of $3"; else echo "$1"; fi ;;
  esac
}
# Whether a run plays to a card in real time: a real-time suite's part, but for its light tests.
tsan_realtime_run() {
  [[ " ${tsan_realtime[*]} " == *" $1 "* ]] && [ "$2" != l ]
}
# The ThreadSanitizer runs that play to no card (the suites but tsan_realtime, and the light part of those
# among them that have one), run one after the other once both
# trees are built beside the AddressSanitizer tests, at the builds' idle priority: the sound-card and browser
# tests leave most of two cores' time unused, and on two quiet cores these suites took a fourth of the
# ThreadSanitizer stage after the AddressSanitizer tests. Their bounds are widened as far as the run widens
# any (four times ThreadSanitizer's own factor), since an idle-priority program waits for every ready thread
# of the tests beside it. A suite that fails here is run again in the ThreadSanitizer stage, as its own
# run there, unless its output holds a sanitizer's report; one still running when the AddressSanitizer tests
# end is stopped with the builds and run there whole.
tsan_light_beside() {
  local suite part
  export SONMARIX_TEST_TIME_FACTOR=8.00
  for suite in "${threaded_suites[@]}"; do
    if [ -n "${tsan_light_filter[$suite]:-}" ]; then
      part=l
    elif [[ " ${tsan_realtime[*]} " == *" $suite "* ]] || [ "${tsan_parts[$suite]:-1}" -ne 1 ]; then
      continue
    else
      part=1
    fi
    echo "ThreadSanitizer: $(tsan_run_name "$suite" "$part"), beside the AddressSanitizer tests"
    if run_gtest_suite ThreadSanitizer "$tsan/tests/$suite" "$(tsan_run_filter "$suite" "$part")" >"$tsan_out/$suite.$part.beside" 2>&1; then
      mv "$tsan_out/$suite.$part.beside" "$tsan_out/$suite.$part.txt"
      touch "$tsan_out/$suite.$part.passed"
    else
      mv "$tsan_out/$suite.$part.beside" "$tsan_out/$suite.$part.failed-beside"
    fi
  done
}
# Starts the builds beside the run in a process group of their own, so that a run that stops early ends them
# with it: both trees at the run's priority ("own"); or at idle priority the ThreadSanitizer tree, then the
# light ThreadSanitizer suites, then the fuzz tree ("idle"): only the fuzzing at the end needs that tree, and
# built ahead of those suites it had taken the idle time they needed (on two quiet cores they were still
# running when the AddressSanitizer tests ended, and the ThreadSanitizer stage took 740-780 s, not 480-520);
# or, at idle priority, what is left of the fuzz tree beside the ThreadSanitizer tests ("fuzz").
start_beside() {
  set -m
  ( set -e
    if [ "$1" != own ]; then
      chrt --idle -p 0 "$BASHPID" >/dev/null 2>&1 || renice -n 19 -p "$BASHPID" >/dev/null
    fi
    case "$1" in
      own) build_beside ;;
      idle) build_tsan; tsan_light_beside; build_fuzz ;;
      fuzz) build_fuzz ;;
    esac ) >>"$beside_log" 2>&1 &
  beside=$!
  set +m
  trap 'kill -- -"$beside" 2>/dev/null || true; rm -rf "$retried" "$skipped" "$tsan_out"' EXIT
}
if [ "$builds_at_once" -eq 1 ]; then
  start_beside own
fi
# Such cores share their time among the runnable programs, so a build gets the more of it the more
# compilers it keeps running: on two cores kept busy by two other programs, two compilers get half of it,
# four two thirds. There the AddressSanitizer tree, the largest of the three, runs twice as many compilers as
# the run has cores: with as many as the others it was the last to end, its last minutes two compilers alone.
asan_build_jobs="$jobs"
if [ "$builds_at_once" -eq 1 ]; then
  asan_build_jobs=$(( jobs * 2 ))
fi
cmake --build "$asan" -j "$asan_build_jobs"
if [ "$builds_at_once" -eq 1 ]; then
  # A build that failed beside this one fails again after the tests, with its messages.
  wait "$beside" || true
  stage "ThreadSanitizer and fuzz builds beside it ended"
fi
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# JACK keeps its registry of servers in shared memory from run to run, and the entry of a server that was
# killed stays there until a server of its name starts again; entries under names no later run uses would
# fill it. With no JACK server running the registry holds nothing of use, and the next server creates it.
if ! grep -qsx -e jackd -e jackdbus /proc/[0-9]*/comm; then
  rm -f /dev/shm/jack-shm-registry 2>/dev/null || true
fi
# JACK runs at most eight servers on a machine, and each test that starts one also runs a sanitized decoder
# against it in real time: the resource file lets three of them run at once, on any number of cores, and
# no more real-time tests at once than the run has cores.
if [ "$builds_at_once" -eq 0 ]; then
  start_beside idle
fi
# The light tests run at idle priority (tests/support/idle_priority.sh) on cores that give the run their
# time; on cores that other work keeps busy an idle-priority test, like the build above, hardly moves and
# would run past its time-out, so there they run at the run's own priority.
if [ "$builds_at_once" -eq 1 ]; then
  export SONMARIX_LIGHT_TESTS_IDLE=0
fi
stage "AddressSanitizer tests"
size_realtime_slots
set_time_factor 150
# The tests CTest has failed in its last run, one a line.
ctest_failed() {
  sed 's/^[0-9]*://' "$asan/Testing/Temporary/LastTestsFailed.log" 2>/dev/null || true
}
# The output of one test in CTest's log of a run.
ctest_output() {
  awk -v name="$2" '/^[0-9]+\/[0-9]+ Test: / { test = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", test); shown = 0; next }
                    test == name && /^Output:$/ { getline; shown = 1; next }
                    /^<end of output>$/ { shown = 0 }
                    shown' "$1"
}
asan_passed=1
(cd "$asan" && ctest --output-on-failure -j "$test_jobs" --timeout 300 --resource-spec-file "$resources") || asan_passed=0
# Those of the tests that skipped themselves (a test run again alone below is noted from that run).
first_skips="$(mktemp)"
skips_in AddressSanitizer <"$asan/Testing/Temporary/LastTest.log" >"$first_skips" 2>/dev/null || true
# The real-time tests that skipped themselves because the machine kept their decoder from running: beside
# other real-time tests that is their neighbours' doing as much as the machine's (on two quiet cores, beside
# a browser test, a decoder's playout thread waited for a CPU 2 s of 3 in each of three attempts), and such a
# test is run again alone at the end of the stage, as one that failed beside them is. Where the run has one
# real-time slot they ran beside none.
mapfile -t machine_skips < <(awk '/^  AddressSanitizer: / { test = $2; next }
                                 test != "" && /the machine kept the decoder from/ { print test; test = "" }' "$first_skips")
if [ "$realtime_slots" -le 1 ]; then machine_skips=(); fi
# The first lines of a test's reasons in a list of skipped tests.
skip_reasons() {
  awk -v name="$2" '/^  [^ ]/ { test = $0; sub(/^  [^:]*: /, "", test); shown = test == name; next } shown' "$1"
}
if [ "$asan_passed" -eq 0 ]; then
  mapfile -t failed < <(ctest_failed)
  # Kept before CTest's next run writes its log again.
  first_log="$(mktemp)"
  cp "$asan/Testing/Temporary/LastTest.log" "$first_log" 2>/dev/null || true
  # The real-time tests: those that hold a sound server or a real-time slot (a browser test holds one too).
  realtime_tests="$(cd "$asan" && ctest --show-only=json-v1 | python3 -c '
import json, sys
for test in json.load(sys.stdin)["tests"]:
    for held in test.get("properties", []):
        if held["name"] == "RESOURCE_GROUPS" and any(
                r[".type"] in ("realtime", "jack") for g in held["value"] for r in g["requirements"]):
            print(test["name"])')"
  at_once=()
  for test in "${failed[@]}"; do
    if ! grep -qxF -- "$test" <<<"$realtime_tests" || sanitizer_report <<<"$(ctest_output "$first_log" "$test")"; then
      at_once+=("$test")
    fi
  done
  if [ "${#failed[@]}" -eq 0 ] || [ "${#at_once[@]}" -gt 0 ]; then
    rm -f "$first_log"
    finish_with "AddressSanitizer: ctest failed: ${failed[*]:-(see above)}"
  fi
  echo "AddressSanitizer: real-time tests that failed beside others, run again alone: ${failed[*]}"
  failed_alone=()
  if ! (cd "$asan" && ctest --output-on-failure -j 1 --timeout 300 --resource-spec-file "$resources" --rerun-failed); then
    mapfile -t failed_alone < <(ctest_failed)
  fi
  skips_in "AddressSanitizer, run again alone" <"$asan/Testing/Temporary/LastTest.log" >>"$skipped" 2>/dev/null || true
  for test in "${failed[@]}"; do
    outcome="passed alone"
    if grep -qxF -- "$test" <<<"$(printf '%s\n' "${failed_alone[@]}")"; then outcome="failed alone too"; fi
    ctest_output "$first_log" "$test" | note_retried AddressSanitizer "$test" "$outcome"
  done
  rm -f "$first_log"
  if [ "${#failed_alone[@]}" -gt 0 ]; then
    finish_with "AddressSanitizer: ctest failed alone: ${failed_alone[*]}"
  fi
fi

awk -v rerun="$(printf '%s\n' "${machine_skips[@]}")" '
  BEGIN { n = split(rerun, names, "\n"); for (i = 1; i <= n; ++i) if (names[i] != "") again[names[i]] = 1 }
  /^  [^ ]/ { name = $0; sub(/^  [^:]*: /, "", name); keep = !(name in again) }
  keep' "$first_skips" >>"$skipped"
if [ "${#machine_skips[@]}" -gt 0 ]; then
  echo "AddressSanitizer: real-time tests that skipped themselves beside others, run again alone: ${machine_skips[*]}"
  # CTest's names of parameterized tests go on after gtest's with the parameter.
  pattern="^($(printf '%s\n' "${machine_skips[@]}" | sed 's/[][\.*^$+?(){}|]/\\&/g' | paste -sd '|'))( .*)?\$"
  alone_passed=1
  (cd "$asan" && ctest --output-on-failure -j 1 --timeout 300 --resource-spec-file "$resources" -R "$pattern") || alone_passed=0
  alone_skips="$(mktemp)"
  skips_in "AddressSanitizer, run again alone" <"$asan/Testing/Temporary/LastTest.log" >"$alone_skips" 2>/dev/null || true
  cat "$alone_skips" >>"$skipped"
  failed_alone=()
  if [ "$alone_passed" -eq 0 ]; then mapfile -t failed_alone < <(ctest_failed); fi
  for test in "${machine_skips[@]}"; do
    outcome="passed alone"
    if grep -qxF -- "$test" <<<"$(printf '%s\n' "${failed_alone[@]}")"; then
      outcome="failed alone"
    elif [ -n "$(skip_reasons "$alone_skips" "$test")" ]; then
      outcome="skipped itself alone too"
    fi
    skip_reasons "$first_skips" "$test" | note_retried AddressSanitizer "$test" "$outcome" skipped
  done
  rm -f "$alone_skips"
  if [ "$alone_passed" -eq 0 ]; then
    rm -f "$first_skips"
    finish_with "AddressSanitizer: ctest failed alone: ${failed_alone[*]:-(see above)}"
  fi
fi
rm -f "$first_skips"

stage "ThreadSanitizer and fuzz builds, what is left of them"
# A build that failed beside the tests fails here again, with its messages in this log.
kill -TERM -- -"$beside" 2>/dev/null || true
wait "$beside" 2>/dev/null || true
if [ "$builds_at_once" -eq 1 ]; then
  build_beside
else
  build_tsan
  start_beside fuzz
fi
stage "ThreadSanitizer tests"
size_realtime_slots
set_time_factor 200
# The suites run side by side, as many at once as there are cores, the real-time suites (tsan_realtime) no
# more of them at once than there are real-time slots: a run whose turn comes while those are taken lets
# the next light suite go first, as CTest does. Most of their time is spent waiting on threads and timers,
# but a light suite run beside both parts of test_audio on two cores (one run more than cores, as CTest
# has) kept a decoder under ThreadSanitizer from opening its card within its bound. Each one's report is kept apart and shown after all have ended, a failed
# one last. A suite split in parts (tsan_parts) runs each part as a run of its own, through gtest's sharding.
# A light suite that passed beside the AddressSanitizer tests (tsan_light_beside) is not run again; one that
# failed there with a sanitizer's report fails the stage with that report, and one that failed otherwise
# runs here and is listed with the tests run again.
tsan_runs=()
tsan_pending=()
tsan_failed=()
for suite in "${threaded_suites[@]}"; do
  parts="${tsan_parts[$suite]:-1}"
  suite_parts=()
  for ((part = 1; part <= parts; part++)); do suite_parts+=("$part"); done
  if [ -n "${tsan_light_filter[$suite]:-}" ]; then suite_parts+=(l); fi
  for part in "${suite_parts[@]}"; do
    tsan_runs+=("$suite $part $parts")
    if [ -e "$tsan_out/$suite.$part.passed" ]; then
      echo "ThreadSanitizer: $(tsan_run_name "$suite" "$part" "$parts") passed beside the AddressSanitizer tests"
    elif [ -e "$tsan_out/$suite.$part.failed-beside" ] && sanitizer_report <"$tsan_out/$suite.$part.failed-beside"; then
      # Taken as this stage's own run of it, which failed.
      mv "$tsan_out/$suite.$part.failed-beside" "$tsan_out/$suite.$part.txt"
    else
      tsan_pending+=("$suite $part $parts")
    fi
  done
done
# Starts one run in the background: its output in "<suite>.<part>.txt", and "<suite>.<part>.passed" once it
# passed.
start_tsan_run() {
  local suite="$1" part="$2" parts="$3" filter shard=0
  filter="$(tsan_run_filter "$suite" "$part")"
  if [[ "$part" =~ ^[0-9]+$ ]]; then
    shard=$((part - 1))
  elif [[ "$part" =~ ^w[0-9]+$ ]]; then
    shard=$((${part#w} - 1))
  else
    parts=1
  fi
  echo "ThreadSanitizer: $(tsan_run_name "$suite" "$part" "$parts")"
  # Each run tells how long it took: on busy cores this stage's time goes to a few of them.
  ( started=$SECONDS
    if GTEST_TOTAL_SHARDS="$parts" GTEST_SHARD_INDEX="$shard" \
        run_gtest_suite ThreadSanitizer "$tsan/tests/$suite" "$filter" >"$tsan_out/$suite.$part.txt" 2>&1; then
      touch "$tsan_out/$suite.$part.passed"
    fi
    echo "ThreadSanitizer: $(tsan_run_name "$suite" "$part" "$parts") ended after $((SECONDS - started)) s" ) &
}
# test_audio's waiting tests start first and count against neither the cores nor the real-time slots: their
# decoders use a few seconds of processor time a minute. They run in two halves side by side (gtest's
# sharding): run whole they took 507-563 s on two quiet cores, longer than the rest of the stage;
# in halves, 199 and 234 s.
tsan_waiting_pids=()
for half in 1 2; do
  tsan_runs+=("test_audio w$half 2")
  start_tsan_run test_audio "w$half" 2
  tsan_waiting_pids+=(-e "$!")
done
declare -A tsan_realtime_pids=()
while [ "${#tsan_pending[@]}" -gt 0 ]; do
  running="$(jobs -rp | grep -vx "${tsan_waiting_pids[@]}" -e "$beside" || true)"
  realtime_running=0
  for pid in "${!tsan_realtime_pids[@]}"; do
    if grep -qx "$pid" <<<"$running"; then
      realtime_running=$((realtime_running + 1))
    else
      unset "tsan_realtime_pids[$pid]"
    fi
  done
  next=-1
  if [ "$(grep -c . <<<"$running" || true)" -lt "$jobs" ]; then
    for i in "${!tsan_pending[@]}"; do
      read -r suite part parts <<<"${tsan_pending[$i]}"
      if ! tsan_realtime_run "$suite" "$part" || [ "$realtime_running" -lt "$realtime_slots" ]; then
        next=$i
        break
      fi
    done
  fi
  if [ "$next" -lt 0 ]; then
    wait -n || true
    continue
  fi
  read -r suite part parts <<<"${tsan_pending[$next]}"
  unset "tsan_pending[$next]"
  tsan_pending=("${tsan_pending[@]}")
  start_tsan_run "$suite" "$part" "$parts"
  if tsan_realtime_run "$suite" "$part"; then
    tsan_realtime_pids[$!]=1
  fi
done
wait
{ cat "$tsan_out"/*.txt 2>/dev/null || true; } | sed -n 's/^skipped: //p' >>"$skipped"
for beside_run in "$tsan_out"/*.failed-beside; do
  [ -e "$beside_run" ] || continue
  run="$(basename "$beside_run" .failed-beside)"
  outcome="passed in this stage"
  [ -e "$tsan_out/$run.passed" ] || outcome="failed in this stage too"
  note_retried ThreadSanitizer "$(tsan_run_name "${run%.*}" "${run##*.}"), at idle priority beside the AddressSanitizer tests" \
    "$outcome" <"$beside_run"
done
# A real-time suite's failed tests are run again alone, once every run has ended, unless the suite ended
# without naming them or with a sanitizer's report; any other failed run fails the stage at once.
declare -A tsan_retry=()
for run in "${tsan_runs[@]}"; do
  read -r suite part parts <<<"$run"
  [ -e "$tsan_out/$suite.$part.passed" ] && continue
  named="$(tail -n 1 "$tsan_out/$suite.$part.txt" | sed -n 's/^ThreadSanitizer: [^ ]* failed: //p')"
  if tsan_realtime_run "$suite" "$part" && [ -n "$named" ] && [[ "$named" != "no test named"* ]] &&
      ! sanitizer_report <"$tsan_out/$suite.$part.txt"; then
    tsan_retry[$suite]="${tsan_retry[$suite]:+${tsan_retry[$suite]} }$named"
  else
    tsan_failed+=("$suite.$part")
  fi
done
if [ "${#tsan_failed[@]}" -gt 0 ]; then
  last_lines=()
  for run in "${tsan_failed[@]}"; do
    cat "$tsan_out/$run.txt"
    last_lines+=("$(tail -n 1 "$tsan_out/$run.txt")")
  done
  rm -rf "$tsan_out"
  finish_with "${last_lines[@]}"
fi
for suite in "${!tsan_retry[@]}"; do
  read -r -a tests <<<"${tsan_retry[$suite]}"
  echo "ThreadSanitizer: $suite: real-time tests that failed beside others, run again alone: ${tests[*]}"
  alone_passed=1
  failed_alone=""
  alone_ok=1
  run_gtest_suite ThreadSanitizer "$tsan/tests/$suite" "$(IFS=:; echo "${tests[*]}")" >"$tsan_out/$suite.alone.txt" 2>&1 || alone_ok=0
  sed -n 's/^skipped: //p' "$tsan_out/$suite.alone.txt" >>"$skipped"
  if [ "$alone_ok" -eq 0 ]; then
    cat "$tsan_out/$suite.alone.txt"
    alone_passed=0
    failed_alone="$(tail -n 1 "$tsan_out/$suite.alone.txt" | sed -n 's/^ThreadSanitizer: [^ ]* failed: //p')"
    tsan_failed+=("$(tail -n 1 "$tsan_out/$suite.alone.txt")")
  fi
  for test in "${tests[@]}"; do
    outcome="passed alone"
    # A run alone that ended without naming its failed tests counts against each of them.
    if [ "$alone_passed" -eq 0 ] && [[ "$failed_alone" == "no test named"* || " $failed_alone " == *" $test "* ]]; then
      outcome="failed alone too"
    fi
    # The test's own lines in the outputs of the suite's runs beside the others.
    cat "$tsan_out/$suite".[0-9w]*.txt | awk -v name="$test" '/^\[ RUN      \] / { shown = ($4 == name) } shown' |
      note_retried ThreadSanitizer "$suite $test" "$outcome"
  done
done
rm -rf "$tsan_out"
if [ "${#tsan_failed[@]}" -gt 0 ]; then
  finish_with "${tsan_failed[@]}"
fi

# The fuzz targets of tests/fuzz: clang with libFuzzer against the same sanitizers, every target found
# run from its committed seeds for a share of a fixed time. Any finding fails the run; the input that
# found it is left in the build folder.
stage "fuzzing"
# What the fuzz build beside the ThreadSanitizer tests has not built is built now; one that failed there
# fails here again, with its messages.
wait "$beside" 2>/dev/null || true
build_fuzz
fuzz_targets=("$fuzz"/fuzz/fuzz_*)
fuzz_seconds=30
# The readers of the web server and of the settings file take the most outside input: they get three
# shares of the time each, every other target one.
declare -A fuzz_weight=([http]=3 [settings]=3)
fuzz_weights=0
for target in "${fuzz_targets[@]}"; do
  name="$(basename "$target")"
  fuzz_weights=$(( fuzz_weights + ${fuzz_weight[${name#fuzz_}]:-1} ))
done
fuzz_work="$(mktemp -d)"
for target in "${fuzz_targets[@]}"; do
  name="$(basename "$target")"
  name="${name#fuzz_}"
  fuzz_share=$(( fuzz_seconds * ${fuzz_weight[$name]:-1} / fuzz_weights ))
  fuzz_share=$(( fuzz_share < 2 ? 2 : fuzz_share ))
  seeds=()
  if [ -d "$root/tests/fuzz/corpus/$name" ]; then seeds=("$root/tests/fuzz/corpus/$name"); fi
  mkdir -p "$fuzz_work/$name"
  echo "Fuzzing: $name for $fuzz_share s"
  if ! "$target" -max_total_time="$fuzz_share" -runs=10000000 -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$fuzz/finding-$name-" "$fuzz_work/$name" "${seeds[@]}" >"$fuzz_work/$name.log" 2>&1; then
    tail -n 60 "$fuzz_work/$name.log"
    echo "Fuzzing: fuzz_$name failed: it found a fault; the input is in $fuzz/finding-$name-*"
    rm -rf "$fuzz_work"
    exit 1
  fi
done
rm -rf "$fuzz_work"

finish_with
echo "All tests passed in ${SECONDS} s."
