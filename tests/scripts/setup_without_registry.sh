#!/usr/bin/env bash
# The first run of scripts/setup.sh on a machine that cannot reach the npm registry: it must stop within a
# minute, saying that the registry is needed once, instead of leaving npm to retry for minutes. Runs a copy
# of the script beside a copy of the web folder's package files (no node_modules), with npm pointed at a
# port where nothing listens and the system packages taken as installed. Exit 77: no npm here.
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

start=$(date +%s)
PATH="$work/bin:$PATH" npm_config_registry=http://127.0.0.1:9/ npm_config_cache="$work/npm-cache" \
  timeout 90 bash "$work/scripts/setup.sh" >"$work/out.log" 2>&1
status=$?
elapsed=$(( $(date +%s) - start ))
cat "$work/out.log"
echo "setup.sh ended with status $status after $elapsed s"
failed=0
if [ "$status" -eq 0 ]; then
  echo "FAIL: setup.sh succeeded without the registry"; failed=1
fi
if [ "$elapsed" -ge 60 ]; then
  echo "FAIL: setup.sh took $elapsed s to stop without the registry (at most 60 s)"; failed=1
fi
if [ "$(grep -c "the first run needs it once" "$work/out.log")" -ne 1 ]; then
  echo "FAIL: no single line says that the registry is needed once"; failed=1
fi
exit "$failed"
