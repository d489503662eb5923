#!/usr/bin/env bash
# Runs the test command as CI does: on a fresh clone of one commit, so that nothing of this working tree
# (its build trees, a JACK registry left in /dev/shm, files in /tmp) can help or spoil the run. The run gets
# a /dev/shm, a /tmp and a network of its own (private mount and network namespaces, so it needs root):
# several can run side by side, on all cores or pinned, quiet or with every core busy, without their JACK
# servers meeting or one taking a port another's test has chosen. The namespace's network is loopback
# alone, so the web interface's npm packages are fetched into the clone before the run, as the test
# command's setup would on its first run; the run's setup then finds them.
# Usage: scripts/clone-check.sh [--cores LIST] [--busy] [COMMIT]
#   --cores LIST  run pinned to these cores, as a two-core CI machine does with --cores 0,1
#   --busy        keep every core of the run busy for the whole run: stress-ng with one worker a core,
#                 on the run's cores when --cores is given (installed by hand)
#   COMMIT        what to clone, HEAD unless given
# The clone and its log stay in a folder under ${CLONE_ROOT:-/var/tmp}; the last line printed gives the
# commit, how it ran, the result, the time in seconds and each stage's share of it. Exits with the test
# command's status.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cores=""
busy=no
while [ "$#" -gt 0 ]; do
  case "$1" in
    --cores) cores="${2:?--cores needs a list of cores}"; shift 2 ;;
    --busy) busy=yes; shift ;;
    -h|--help) sed -n '2,13s/^# \{0,1\}//p' "$0"; exit 0 ;;
    -*) echo "clone-check: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
commit="$(git -C "$root" rev-parse --verify "${1:-HEAD}^{commit}")"
if [ "$(id -u)" -ne 0 ]; then
  echo "clone-check: needs root for a /dev/shm and /tmp of its own" >&2
  exit 2
fi
if [ "$busy" = yes ] && ! command -v stress-ng >/dev/null; then
  echo "clone-check: --busy needs stress-ng (apt-get install stress-ng)" >&2
  exit 2
fi

# The clone and the npm packages' fetch keep to the run's cores as well: unpinned, they took the cores of a
# run already under way beside this one.
if [ -n "$cores" ]; then
  taskset -pc "$cores" $$ >/dev/null
fi
# The clone must lie outside /tmp, which the run replaces.
work="$(mktemp -d "${CLONE_ROOT:-/var/tmp}/sonmarix-clone.XXXXXX")"
git clone -q --no-checkout "$root" "$work/src"
git -C "$work/src" checkout -q --detach "$commit"
log="$work/test.log"
if ! (cd "$work/src/src/web" && npm ci --ignore-scripts --no-audit --no-fund >"$work/npm.log" 2>&1); then
  echo "clone-check: fetching the npm packages failed, see $work/npm.log" >&2
  exit 1
fi

stress=""
stop_stress() {
  if [ -n "$stress" ]; then
    kill "$stress" 2>/dev/null || true
    wait "$stress" 2>/dev/null || true
  fi
}
trap stop_stress EXIT
trap 'exit 130' INT TERM
pin=()
if [ -n "$cores" ]; then
  pin=(taskset -c "$cores")
fi
# The load shares the run's cores only, as a CI machine's other work would: so several pinned runs can go
# side by side, busy or quiet, each on cores of its own (nproc counts the cores taskset leaves).
if [ "$busy" = yes ]; then
  "${pin[@]}" stress-ng --cpu "$("${pin[@]}" nproc)" --timeout 6h >/dev/null 2>&1 &
  stress=$!
fi

start=$(date +%s)
status=0
unshare -m -n --propagation private -- "${pin[@]}" bash -c \
  'ip link set lo up && mount -t tmpfs tmpfs /dev/shm && mount -t tmpfs tmpfs /tmp && cd "$1" && exec .ci/run' \
  clone-check "$work/src" >"$log" 2>&1 || status=$?
seconds=$(( $(date +%s) - start ))
stop_stress
if [ "$status" -eq 0 ]; then result=passed; else result="failed ($status)"; fi
# How long each stage of the test command took, the last one up to the end of the run: where a slow run
# spent its time without reading the whole log.
stages="$(awk -v end="$seconds" '
  /^scripts\/test.sh: .* from [0-9]+ s$/ {
    name = $0; sub(/^scripts\/test.sh: /, "", name); sub(/ from [0-9]+ s$/, "", name)
    if (n) printf "%s %d, ", last, $(NF - 1) - from
    last = name; from = $(NF - 1); n++
  }
  END { if (n) printf "%s %d", last, end - from }' "$log")"
echo "clone-check: $(git -C "$work/src" rev-parse --short HEAD) cores=${cores:-all} busy=$busy" \
  "$result in ${seconds} s (${stages:-no stage started}); log $log; last line: $(tail -n 1 "$log")"
exit "$status"
