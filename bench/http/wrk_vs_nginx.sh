#!/usr/bin/env bash
# Load test of the web server beside nginx, on loopback, with wrk (13 connections, as many as browser
# sessions the decoder serves): a small and a large static file from both, and the update route of the
# decoder's server. Both servers close the connection after each reply (the decoder speaks HTTP/1.0,
# nginx runs with keep-alive off), so both do the same work per request. Not run by CI.
#
#   bench/http/wrk_vs_nginx.sh [BUILD_DIR]     (default build/http-rel, a Release tree with
#                                               -DSONMARIX_BENCH=ON; the script builds its target)
# Needs: wrk, nginx (Debian packages). Options by environment: DURATION (default 10s), THREADS (2).
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$repo/build/http-rel}"
duration="${DURATION:-10s}"
threads="${THREADS:-2}"
connections=13

for tool in wrk nginx; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (apt-get install $tool)" >&2; exit 1; }
done
ninja -C "$build" -j3 http_bench_server >/dev/null
server_bin="$build/bench/http_bench_server"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

work="$(mktemp -d)"
chmod 755 "$work"  # nginx workers run as another user
server_pid=""
nginx_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The same files for nginx, at the same paths.
small="css/styles.css"
large="fonts/fa-solid-900.woff2"
mkdir -p "$work/root/css" "$work/root/fonts" "$work/logs"
cp "$repo/src/web/files/modern/$small" "$work/root/$small"
cp "$repo/src/web/node_modules/@fortawesome/fontawesome-free/webfonts/fa-solid-900.woff2" "$work/root/$large"

server_port="$(free_port)"
nginx_port="$(free_port)"
cat >"$work/nginx.conf" <<CONF
worker_processes 2;
pid $work/nginx.pid;
error_log $work/logs/error.log warn;
daemon off;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_timeout 0;
  sendfile on;
  types { text/css css; application/font-woff2 woff2; }
  client_body_temp_path $work/logs;
  proxy_temp_path $work/logs;
  fastcgi_temp_path $work/logs;
  uwsgi_temp_path $work/logs;
  scgi_temp_path $work/logs;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/root;
    add_header Cache-Control "max-age=3600";
  }
}
CONF

"$server_bin" "$server_port" >"$work/server.out" 2>&1 &
server_pid=$!
nginx -c "$work/nginx.conf" -p "$work" 2>"$work/logs/start.log" &
nginx_pid=$!

wait_port() {
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0
    sleep 0.1
  done
  echo "nothing answers on port $1" >&2
  exit 1
}
wait_port "$server_port"
wait_port "$nginx_port"

# Checks that both serve the same bytes before they are timed.
for f in "$small" "$large"; do
  cmp -s <(curl -s "http://127.0.0.1:$server_port/$f") <(curl -s "http://127.0.0.1:$nginx_port/$f") ||
    { echo "the servers differ on /$f" >&2; exit 1; }
done

# CPU time (clock ticks) of a process and its children, so that the cost per request can be compared
# even when other work on the machine moves the requests per second.
cpu_ticks() {
  local total=0 pid
  for pid in "$1" $(ps -o pid= --ppid "$1"); do
    total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null || echo 0)))
  done
  echo "$total"
}

run() {  # label url result-name pid
  local out rps p99 before after requests
  before="$(cpu_ticks "$4")"
  out="$(wrk -t"$threads" -c"$connections" -d"$duration" --latency "$2")"
  after="$(cpu_ticks "$4")"
  rps="$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
  p99="$(awk '$1 == "99%" {print $2}' <<<"$out")"
  requests="$(awk '/requests in/ {print $1}' <<<"$out")"
  # The decoder closes after each reply (HTTP/1.0), which wrk counts as a read error per request.
  if grep -q "Non-2xx" <<<"$out"; then
    echo "$1: $(grep "Non-2xx" <<<"$out" | tr -s ' ')" >&2
  fi
  cpu="$(awk -v t=$((after - before)) -v n="$requests" -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%.1f", t / hz * 1e6 / n}')"
  printf '%-40s %12s %10s %16s\n' "$1" "$rps" "$p99" "$cpu"
  eval "rps_${3}=$rps cpu_${3}=$cpu"
}

printf '%-40s %12s %10s %16s\n' "target ($connections connections, $duration)" "requests/s" "p99" "server CPU us/req"
run "decoder /$small" "http://127.0.0.1:$server_port/$small" ds "$server_pid"
run "nginx   /$small" "http://127.0.0.1:$nginx_port/$small" ns "$nginx_pid"
run "decoder /$large" "http://127.0.0.1:$server_port/$large" dl "$server_pid"
run "nginx   /$large" "http://127.0.0.1:$nginx_port/$large" nl "$nginx_pid"
run "decoder /update-1/5,0,0,0,1/7,0,0,0,1/" "http://127.0.0.1:$server_port/update-1/5,0,0,0,1/7,0,0,0,1/" du \
  "$server_pid"
awk -v ds="$rps_ds" -v ns="$rps_ns" -v dl="$rps_dl" -v nl="$rps_nl" \
    -v cds="$cpu_ds" -v cns="$cpu_ns" -v cdl="$cpu_dl" -v cnl="$cpu_nl" 'BEGIN {
  printf "nginx / decoder requests per second: small file %.2f, large file %.2f (goal: at most 2)\n", ns / ds, nl / dl
  printf "decoder / nginx CPU per request:     small file %.2f, large file %.2f\n", cds / cns, cdl / cnl
}'
