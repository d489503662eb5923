#!/usr/bin/env bash
# Remakes the golden decode fixtures in tests/codec/golden: captures one short stream per stream version
# (and version 3 in its compact reset form) from the stream source, then records what the decoder makes
# of them. Run it only when a change of the decoder's output is intended, and say so in the commit.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
golden="$root/tests/codec/golden"
build="$root/build/asan"
bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" \
  -DSONMARIX_SANITIZE=address,undefined -DSONMARIX_BENCH=ON >/dev/null
cmake --build "$build" --target sonmarix-streamgen test_codec

# A fixed programme: two tones, RDS with a fixed PI code and name, a pilot 2.5 Hz off, fixed timestamps,
# a reset packet every 8 packets; 24 packets of 2,040 samples (about a quarter of a second) each.
common=(--tones 997,1499 --level 0.25 --bitrate 64 --packets 24 --duration 2040 --reset-every 8
        --start-timestamp 1000000 --pilot-offset 2.5 --pi 5A3C --ps GOLDEN01 --seed 7 --quiet)
make_capture() {
  local name="$1"
  shift
  "$build/sonmarix-streamgen" --capture "$golden/$name.cap" "${common[@]}" "$@"
}
make_capture v0 --version 0
make_capture v1 --version 1
make_capture v2 --version 2
make_capture v3 --version 3
make_capture v3-compact --version 3 --low-rate

SONMARIX_GOLDEN_REGENERATE=1 "$build/tests/test_codec" --gtest_filter='EveryVersion/GoldenDecode.*'
ls -l "$golden"
