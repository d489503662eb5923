#!/usr/bin/env bash
# The first run of scripts/setup.sh on a machine that cannot reach the npm registry: it must stop after one
# try, saying that the registry is needed once, instead of leaving npm to retry for minutes. Runs a copy of
# the script beside a copy of the web folder's package files (no node_modules), with npm pointed at a port
# that drops every connection at once and the system packages taken as installed. The port counts the
# connections: npm's retries would come back to it, seconds apart, on a quiet machine or a loaded one,
# where a bound on the time would judge how fast the machine starts Node. Exit 77: no npm here.
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
command -v npm >/dev/null 2>&1 || { echo "npm is not installed"; exit 77; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/scripts" "$work/src/web" "$work/bin"
cp "$root/scripts/setup.sh" "$work/scripts/"
cp "$root/src/web/package.json" "$root/src/web/package-lock.json" "$root/src/web/.npmrc" "$work/src/web/"
# Every system package counts as installed: this run is about npm, and must never call apt-get.
printf '#!/bin/sh\nprintf "install ok installed"\n' >"$work/bin/dpkg-query"
chmod +x "$work/bin/dpkg-query"

node -e '
  const fs = require("fs");
  let count = 0;
  const server = require("net").createServer((socket) => {
    count += 1;
    fs.writeFileSync(process.argv[2] + ".new", String(count));
    fs.renameSync(process.argv[2] + ".new", process.argv[2]);
    socket.destroy();
  });
  server.listen(0, "127.0.0.1", () => fs.writeFileSync(process.argv[1], String(server.address().port)));
' "$work/port" "$work/connections" &
listener=$!
trap 'kill "$listener" 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 1200); do
  [ -s "$work/port" ] && break
  sleep 0.1
done
[ -s "$work/port" ] || { echo "FAIL: the registry's stand-in did not start"; exit 1; }

start=$(date +%s)
# The bound only ends a run that hangs; a slow machine stays far within it.
PATH="$work/bin:$PATH" npm_config_registry="http://127.0.0.1:$(cat "$work/port")/" npm_config_cache="$work/npm-cache" \
  timeout 240 bash "$work/scripts/setup.sh" >"$work/out.log" 2>&1
status=$?
elapsed=$(( $(date +%s) - start ))
# The stand-in counts a connection when it gets to it, which a loaded machine can put off: the one try is
# waited for, and a moment more for a second that came close behind it.
for _ in $(seq 1200); do
  [ -s "$work/connections" ] && break
  sleep 0.1
done
sleep 1
connections="$(cat "$work/connections" 2>/dev/null || echo 0)"
cat "$work/out.log"
echo "setup.sh ended with status $status after $elapsed s; the registry was asked $connections time(s)"
failed=0
if [ "$status" -eq 0 ]; then
  echo "FAIL: setup.sh succeeded without the registry"; failed=1
fi
if [ "$status" -eq 124 ]; then
  echo "FAIL: setup.sh was still running after 240 s"; failed=1
fi
if [ "$connections" -ne 1 ]; then
  echo "FAIL: the registry was asked $connections time(s), once is enough to tell that it cannot be reached"; failed=1
fi
if [ "$(grep -c "the first run needs it once" "$work/out.log")" -ne 1 ]; then
  echo "FAIL: no single line says that the registry is needed once"; failed=1
fi
exit "$failed"
