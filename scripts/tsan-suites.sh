# The suites that scripts/test.sh runs again under ThreadSanitizer, the tests each of them runs there (all of
# them unless a filter is given), which of them are real-time, and the tree's configuration. Sourced by
# test.sh and tsan-loaded.sh. The longest suites come first: test.sh starts them in this order.
threaded_suites=(test_audio test_app test_net test_streamgen test_playout test_http test_web test_log test_fec test_platform test_fft)
# The suites whose tests play to a sound card in real time (those that start JACK servers, as in
# tests/CMakeLists.txt): test.sh runs no more of their runs at once than it has real-time slots.
tsan_realtime=(test_audio test_app)
# Suites that test.sh runs in parts side by side, each part a share of the suite's tests (gtest's sharding).
# test_audio's sound-card tests, one after another, took as long as all the other suites together: whole,
# it ran on alone while the other cores had nothing left to run.
declare -A tsan_parts=([test_audio]=2)
# Suites whose threads live in a few tests only run those under ThreadSanitizer.
# test_audio runs all but its ALSA null device test there: that device asks for a buffer of gigabytes,
# which the library clears at every format check, and ThreadSanitizer marks every byte of it for minutes.
# The test's threads are those of the JACK tests, and the AddressSanitizer run has it whole. Its other
# sound-card tests run here, though a decoder slowed tenfold falls behind its card and starts slowly: they
# judge what the decoder controls, not how fast it runs (each says how), so that a slow run cannot fail them.
declare -A tsan_filter=([test_fft]='*Thread*' [test_web]='DisplayHistory.*:ClassicServer.*:WidgetScriptServer.*:DisplayRoute.*'
                        [test_audio]='-PortAudioTest.DeviceListOnAnAlsaNullDevice')
# test_audio's tests whose decoders only wait (tests/audio/waiting-tests.txt): test.sh runs them apart, as a
# run of its own beside the others. They take a fourth of the suite's time under ThreadSanitizer, nearly all
# of it waiting, and in the suite's parts they held real-time slots for it.
tsan_waiting_filter="$(grep -v '^#' "${root:?}/tests/audio/waiting-tests.txt" | paste -sd: -)"
# The real-time suites' tests that start no sound server or decoder (tests/<folder>/light-tests.txt): test.sh
# runs them as a run of their own, part "l", as it runs the suites that play to no card. In the suites' parts
# they held real-time slots, and on two cores that other work keeps busy, which give the run one, they ran
# one after the other with the sound-card tests.
declare -A tsan_light_filter=(
  [test_audio]="$(grep -v '^#' "$root/tests/audio/light-tests.txt" | paste -sd: -)"
  [test_app]="$(grep -v '^#' "$root/tests/app/light-tests.txt" | paste -sd: -)")
# The ThreadSanitizer tree's configuration (after -S and -B).
tsan_configure=(-G Ninja -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g1 -O1" -DSONMARIX_SANITIZE=thread -DCMAKE_UNITY_BUILD=ON)
# The sound-card tests run the stream source of the test tools' Release tree (build/tools, which test.sh
# builds first), or else the AddressSanitizer tree's when that tree has one: under ThreadSanitizer the stream
# source, a test tool, codes ten times slower and a live stream falls behind. The sanitizers' view of the
# stream source is its own suite's (test_streamgen) and the browser tests', which run the sanitized one.
tsan_streamgen="${root:?}/build/tools/sonmarix-streamgen"
if [ ! -x "$tsan_streamgen" ]; then
  tsan_streamgen="$root/build/asan/sonmarix-streamgen"
  [ -x "$tsan_streamgen" ] || tsan_streamgen=""
fi
tsan_configure+=("-DSONMARIX_TEST_STREAMGEN=$tsan_streamgen")
# The options of every ThreadSanitizer run. atexit_sleep_ms=0: the runtime's exit otherwise sleeps a second
# for the threads still running, in every process that has them; the decoders the tests start and stop end
# in a second less each, and the races of threads that run until the process ends are still seen while they
# run.
tsan_options="halt_on_error=1:second_deadlock_stack=1:atexit_sleep_ms=0:suppressions=$root/tests/tsan.supp"
