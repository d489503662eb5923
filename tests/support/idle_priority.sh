#!/bin/sh
# Runs a test's command, at the scheduler's idle priority when the test asks for it (SONMARIX_TEST_IDLE=1,
# which tests/CMakeLists.txt gives the light tests): such a test runs only on processor time that no
# real-time test's thread is ready to take, so that it fills the time a decoder playing in real time leaves
# unused instead of taking its share. Without the variable (gtest's listing of the tests at build time, a
# real-time test) the command runs as it is. So it does where the run says SONMARIX_LIGHT_TESTS_IDLE=0:
# on cores that other work keeps busy an idle-priority test gets next to no time and would run out of its
# own (scripts/test.sh).
if [ "${SONMARIX_TEST_IDLE:-}" = 1 ] && [ "${SONMARIX_LIGHT_TESTS_IDLE:-1}" != 0 ]; then
  if chrt --idle 0 true 2>/dev/null; then
    exec chrt --idle 0 "$@"
  fi
  exec nice -n 19 "$@"
fi
exec "$@"
