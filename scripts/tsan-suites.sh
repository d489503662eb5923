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
# The test's threads are those of the JACK tests, and the AddressSanitizer run has it whole. Nor does it run
# the outage told under a refused key: it judges the notification's counts and seconds of silence against
# the outage a live stream makes, and a decoder slowed tenfold on two cores plays late packets as losses of
# its own beside it. Its threads are those of the other key tests, which run here; the AddressSanitizer run
# judges it whole. Nor the start refused each of its threads in turn: it runs six decoders at once against
# one server and judges that each opens its card within 6 s, and six decoders slowed tenfold on two cores
# took up to 9.6 s. The refused threads' ways out run here in the other tests of refused threads.
declare -A tsan_filter=([test_fft]='*Thread*' [test_web]='DisplayHistory.*:ClassicServer.*:WidgetScriptServer.*:DisplayRoute.*'
                        [test_audio]='-PortAudioTest.DeviceListOnAnAlsaNullDevice:KeyMismatch.AnOutageUnderARefusedKeyIsToldAsItHappened:SoundServerFaults.EachThreadOfTheStartThatTheSystemRefusesEndsTheStartCleanlyOrIsMadeAgain')
# The ThreadSanitizer tree's configuration (after -S and -B).
tsan_configure=(-G Ninja -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g1 -O1" -DSONMARIX_SANITIZE=thread -DCMAKE_UNITY_BUILD=ON)
# The sound-card tests run the AddressSanitizer tree's stream source when that tree has one: under
# ThreadSanitizer the stream source, a test tool, codes ten times slower and a live stream falls behind.
tsan_streamgen="${root:?}/build/asan/sonmarix-streamgen"
if [ ! -x "$tsan_streamgen" ]; then
  tsan_streamgen=""
fi
tsan_configure+=("-DSONMARIX_TEST_STREAMGEN=$tsan_streamgen")
