# The suites that scripts/test.sh runs again under ThreadSanitizer, the tests each of them runs there (all of
# them unless a filter is given) and the tree's configuration. Sourced by test.sh and tsan-loaded.sh.
threaded_suites=(test_platform test_log test_net test_fec test_app test_playout test_http test_web test_streamgen test_fft test_audio)
# Suites whose threads live in a few tests only run those under ThreadSanitizer.
declare -A tsan_filter=([test_fft]='*Thread*' [test_web]='DisplayHistory.*:ClassicServer.*:WidgetScriptServer.*:DisplayRoute.*')
# The ThreadSanitizer tree's configuration (after -S and -B).
tsan_configure=(-G Ninja -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g1 -O1" -DSONMARIX_SANITIZE=thread -DCMAKE_UNITY_BUILD=ON)
