#!/usr/bin/env bash
# Sends SIGINT to the decoder at a random moment of its first 150 ms, many times over, with every core kept
# busy, and counts how each start ended:
#   orderly     exit status 0 with "Sonmarix stopping." in its output
#   loading     ended by the system's default action (status 130): the signal came while the program was
#               still being loaded, before any of its code ran
#   ran on      still alive 5 s after the signal, which it never took (no "Received interrupt signal" in
#               its log): the stop was lost (its threads' signal masks, their stacks and its home are kept in
#               the report folder, then it is killed)
#   slow stop   still alive 5 s after the signal, but it took it: on a loaded machine the start-up it
#               finishes first can take that long; it must then end with 0 within 60 s
#   other       any other end (its output is kept)
#
# usage: bash scripts/sigint-startup.sh [decoder [tries [report folder [last moment in ms]]]]
#   decoder   default build/release/sonmarix-decoder, else build/asan/sonmarix-decoder
#   tries     default 200
#   moment    the signal comes at a random moment from 0 to this many ms after the decoder's start (150)
#
# Each decoder starts with a home of its own and its default ports, so the script runs itself in a
# private network namespace. It starts the decoder with SIGINT at its default action, as a terminal does
# (a script without job control makes its background commands ignore SIGINT). No JACK server is started
# for it: JACK_NO_START_SERVER is set unless the caller sets it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

decoder="${1:-}"
if [[ -z "$decoder" ]]; then
  decoder="$root/build/release/sonmarix-decoder"
  [[ -x "$decoder" ]] || decoder="$root/build/asan/sonmarix-decoder"
fi
decoder="$(realpath "$decoder")"
tries="${2:-200}"
report="${3:-$(mktemp -d /tmp/sigint-startup.XXXXXX)}"
window_ms="${4:-150}"

if [[ -z "${SIGINT_STARTUP_NAMESPACE:-}" ]]; then
  for flags in -n -rn; do
    if unshare "$flags" true 2>/dev/null; then
      exec unshare "$flags" env SIGINT_STARTUP_NAMESPACE=1 bash -c 'ip link set lo up && exec bash "$@"' \
        bash "$0" "$decoder" "$tries" "$report" "$window_ms"
    fi
  done
  echo "no private network namespace: the decoders share this machine's ports" >&2
fi

export JACK_NO_START_SERVER="${JACK_NO_START_SERVER:-1}"
mkdir -p "$report"

# One busy loop per core for the whole run.
busy=()
stop_busy() { ((${#busy[@]} == 0)) || { kill "${busy[@]}"; } 2>/dev/null || true; }
trap stop_busy EXIT
for ((core = 0; core < $(nproc); ++core)); do
  (while :; do :; done) &
  busy+=($!)
done

# No process is started between the decoder's start and its signal (a fork on a busy machine takes tens
# of milliseconds): the time is read from $EPOCHREALTIME into now, and a sleep is a read that no data ends.
exec {sleep_fd}<> <(:)
now=0
read_now() { local t="$EPOCHREALTIME"; now=$((10#${t/./})); }
sleep_us() {
  local timeout
  (($1 > 0)) || return 0
  printf -v timeout '%d.%06d' $(($1 / 1000000)) $(($1 % 1000000))
  read -r -t "$timeout" -u "$sleep_fd" || true
}
is_alive() {
  local stat
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
  stat="${stat##*) }"
  [[ "${stat%% *}" != Z ]]
}

# Without job control a script's background command ignores SIGINT from its fork on, and a signal that
# comes before the decoder has installed its own handling would be dropped by the system: a lost stop that
# is the script's, not the decoder's. With job control on, the command keeps SIGINT at its default action.
set -m
# The name the decoder's process has once it runs the decoder (the system keeps 15 characters).
name="${decoder##*/}"
name="${name:0:15}"

orderly=0 loading=0 ranon=0 slow=0 other=0
ranon_moments=() slow_moments=() other_ends=()
min_ms=999999 max_ms=0
for ((try = 1; try <= tries; ++try)); do
  home="$(mktemp -d /tmp/sigint-home.XXXXXX)"
  delay_us=$(((RANDOM * 32768 + RANDOM) % (window_ms * 1000 + 1)))
  # A shell started in the background without job control ignores SIGINT, and so would the decoder: the
  # system drops a signal sent while the decoder is still being loaded. env gives it its default action.
  HOME="$home" TZ=UTC0 env --default-signal=INT,QUIT "$decoder" >"$home/out" 2>&1 &
  pid=$!
  # The decoder starts when its process runs it: until then the process is a copy of this shell, whose own
  # SIGINT handler would take a signal meant for the decoder (and the shell does not always stop the
  # command for it). Its name changes at that moment.
  comm=""
  until [[ "$comm" == "$name" ]]; do
    { read -r comm <"/proc/$pid/comm"; } 2>/dev/null || break
  done
  read_now
  start=$now
  read_now
  sleep_us $((start + delay_us - now))
  kill -INT "$pid" 2>/dev/null || true
  read_now
  moment_ms=$(((now - start) / 1000))
  ((moment_ms < min_ms)) && min_ms=$moment_ms
  ((moment_ms > max_ms)) && max_ms=$moment_ms

  # Alive 5 s after the signal: the stop was lost.
  deadline=$((now + 5000000))
  while is_alive "$pid" && { read_now; ((now < deadline)); }; do
    sleep_us 20000
  done
  if is_alive "$pid" && cat "$home"/Sonmarix_Decoder.log/*.log 2>/dev/null | grep -q "Received interrupt signal"; then
    slow=$((slow + 1))
    slow_moments+=("${moment_ms}ms")
    deadline=$((now + 55000000))
    while is_alive "$pid" && { read_now; ((now < deadline)); }; do
      sleep_us 50000
    done
  fi
  if is_alive "$pid"; then
    ranon=$((ranon + 1))
    ranon_moments+=("${moment_ms}ms")
    kept="$report/ran-on-$try"
    mkdir -p "$kept"
    for task in /proc/"$pid"/task/*; do
      { echo "${task##*/} $(cat "$task/comm") in $(cat "$task/wchan")"
        grep -E '^(SigPnd|ShdPnd|SigBlk|SigIgn|SigCgt)' "$task/status"; } >>"$kept/threads.txt" 2>/dev/null || true
    done
    if command -v gdb >/dev/null; then
      gdb -p "$pid" -batch -ex 'thread apply all bt' >"$kept/backtraces.txt" 2>&1 || true
    fi
    kill -KILL "$pid" 2>/dev/null || true
    { wait "$pid"; } 2>/dev/null || true
    cp -r "$home" "$kept/home"
  else
    status=0
    { wait "$pid"; } 2>/dev/null || status=$?
    if ((status == 0)) && grep -q "info: Sonmarix stopping\." "$home/out"; then
      orderly=$((orderly + 1))
    elif ((status == 130)); then
      loading=$((loading + 1))
    else
      other=$((other + 1))
      other_ends+=("status $status at ${moment_ms}ms")
      cp -r "$home" "$report/other-$try"
    fi
  fi
  rm -rf "$home"
done

echo "decoder: $decoder"
echo "tries: $tries, SIGINT sent ${min_ms} to ${max_ms} ms after the start, $(nproc) busy loops, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "orderly exit 0: $orderly"
echo "default action while loading (130): $loading"
echo "ran on (alive 5 s after the signal and never taken, or alive 60 s after it): $ranon${ranon_moments[*]:+ (signal at ${ranon_moments[*]})}"
echo "slow stop (alive 5 s after the signal, taken; counted above by how it ended): $slow${slow_moments[*]:+ (signal at ${slow_moments[*]})}"
echo "other ends: $other${other_ends[*]:+ (${other_ends[*]})}"
echo "report folder: $report"
((ranon == 0 && other == 0))
