#!/usr/bin/env bash
# Stops the decoder (SIGINT) at a random moment of its sound card's opening on a JACK dummy server, many
# times over, and reports every stop that took longer than the limit, with the decoder's output kept.
# Every core the script may run on is kept busy meanwhile (one busy loop per core that nproc counts; none
# with STOP_LOAD=0): a stop must end within seconds however busy the machine is. On a shared machine pin
# it to a few cores: `taskset -c 0-3 bash scripts/stop-while-opening.sh`. Meeting a wait that one stop in
# 800 meets takes a few thousand tries.
#
# usage: bash scripts/stop-while-opening.sh [tries [decoder [report folder [limit in s]]]]
#   tries     default 800 (STOP_TRIES overrides it too)
#   decoder   default build/release/sonmarix-decoder, else build/asan/sonmarix-decoder
#   limit     a stop that takes longer is reported (default 5)
# STOP_SERVER names the JACK server (default sonmarix-stop-opening): runs side by side need one each.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
tries="${1:-${STOP_TRIES:-800}}"
decoder="${2:-}"
if [[ -z "$decoder" ]]; then
  decoder="$root/build/release/sonmarix-decoder"
  [[ -x "$decoder" ]] || decoder="$root/build/asan/sonmarix-decoder"
fi
report="${3:-$(mktemp -d /tmp/stop-while-opening.XXXXXX)}"
limit_s="${4:-5}"
mkdir -p "$report"

# One name for every run (STOP_SERVER gives another, for runs side by side): JACK keeps a killed server's
# entry in its registry of at most eight servers until one of the same name starts again, and a name of
# each run's own would fill it.
server="${STOP_SERVER:-sonmarix-stop-opening}"
jackd --sync -n "$server" -d dummy -r 192000 -p 8192 >"$report/jackd.log" 2>&1 &
jack_pid=$!
homes=()
busy=()
cleanup() {
  [[ -z "${pid:-}" ]] || kill -KILL "$pid" 2>/dev/null
  ((${#busy[@]} == 0)) || kill "${busy[@]}" 2>/dev/null
  kill -KILL "$jack_pid" 2>/dev/null
  wait "$jack_pid" 2>/dev/null
  rm -rf "${homes[@]}" 2>/dev/null
}
trap cleanup EXIT
trap "exit 130" INT TERM
if [[ "${STOP_LOAD:-1}" != 0 ]]; then
  for ((core = 0; core < $(nproc); ++core)); do
    (while :; do :; done) &
    busy+=($!)
  done
fi
sleep 1

now_ms() { local t="$EPOCHREALTIME"; echo $((10#${t/./} / 1000)); }

slow=0 failed=0 worst=0
for ((try = 1; try <= tries; ++try)); do
  kill -0 "$jack_pid" 2>/dev/null || { echo "the JACK server ended" >&2; exit 2; }
  home="$(mktemp -d /tmp/stop-home.XXXXXX)"
  homes=("$home")
  web=$((20000 + RANDOM % 20000))
  printf '[Web interface]\nPort=%d\n[Ardune Sonmarix Decoder]\nArdune Sonmarix Enabled=1\nArdune Sonmarix Port=%d\nDelay=1\n[FM output sound card]\nDevice ID=system (JACK Audio Connection Kit)\n' \
    "$web" "$((web + 1))" >"$home/Sonmarix_Decoder.ini"
  HOME="$home" TZ=UTC0 JACK_DEFAULT_SERVER="$server" JACK_NO_START_SERVER=1 \
    ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}" "$decoder" >"$home/out" 2>&1 &
  pid=$!
  # The opening's first line, then a moment of the opening.
  deadline=$(($(now_ms) + 60000))
  until grep -q "Opening output device" "$home/out" 2>/dev/null || (($(now_ms) > deadline)) || ! kill -0 "$pid" 2>/dev/null; do
    sleep 0.005
  done
  sleep "0.$(printf '%03d' $((RANDOM % 300)))"
  sent=$(now_ms)
  kill -INT "$pid" 2>/dev/null
  traced=0
  while kill -0 "$pid" 2>/dev/null && (($(now_ms) - sent < 60000)); do
    # A stop that is slow shows where each of the decoder's threads waits (gdb, where the machine has it).
    if ((traced == 0 && $(now_ms) - sent > limit_s * 1000 / 2)) && command -v gdb >/dev/null; then
      traced=1
      timeout 20 gdb -p "$pid" -batch -ex 'thread apply all bt' >"$report/threads-$try.txt" 2>&1 || true
    fi
    sleep 0.01
  done
  took=$(($(now_ms) - sent))
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid"
  fi
  status=0
  wait "$pid" 2>/dev/null || status=$?
  ((took > worst)) && worst=$took
  if ((took > limit_s * 1000)); then
    slow=$((slow + 1))
    cp "$home/out" "$report/slow-$try-${took}ms.out"
  elif ((status != 0)); then
    failed=$((failed + 1))
    cp "$home/out" "$report/status-$status-$try.out"
  fi
  rm -rf "$home"
done
echo "tries: $tries, slower than ${limit_s} s: $slow, other than status 0: $failed, slowest: ${worst} ms"
echo "report folder: $report"
((slow == 0 && failed == 0))
