#!/usr/bin/env bash
# Loads transfer-console and nginx over the same files with wrk (keep-alive,
# same connections and threads, loopback only) and prints requests per second
# of each and their ratio, for a small script file under /js/ and for the
# index page (which transfer-console reads and strips at every request).
#
#   bench/http_vs_nginx.sh [seconds] [connections] [wrk-threads]
#
# Needs port 8082 (fixed for transfer-console) and 8089 free. Both servers are
# pinned to the same cores, wrk to the others.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
DURATION=${1:-10}
CONNS=${2:-64}
WRK_THREADS=${3:-4}

for tool in wrk nginx taskset; do
  command -v "$tool" >/dev/null || { echo "needs $tool (apt-get install wrk nginx-light util-linux)"; exit 1; }
done
./run build >/dev/null

CORES=$(nproc)
SERVER_CORES=$(( CORES / 2 )); [ "$SERVER_CORES" -ge 1 ] || SERVER_CORES=1
SERVER_SET="0-$(( SERVER_CORES - 1 ))"
if [ "$CORES" -gt "$SERVER_CORES" ]; then CLIENT_SET="$SERVER_CORES-$(( CORES - 1 ))"; else CLIENT_SET="0"; fi

WORK=$(mktemp -d)
cleanup() {
  [ -n "${TC_PID:-}" ] && kill "$TC_PID" 2>/dev/null || true
  [ -f "$WORK/nginx.pid" ] && kill "$(cat "$WORK/nginx.pid")" 2>/dev/null || true
  sleep 0.2
  rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/site"
cp -r www/view www/js "$WORK/site/"
printf 'function ping() { return "pong"; }\n' > "$WORK/site/js/bench-small.js"
chmod -R a+rX "$WORK"

cat > "$WORK/nginx.conf" <<CONF
worker_processes $SERVER_CORES;
pid $WORK/nginx.pid;
error_log $WORK/nginx-error.log;
daemon on;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 10000000;
  keepalive_timeout 600;
  types { text/javascript js; text/html html; text/css css; }
  server {
    listen 127.0.0.1:8089;
    root $WORK/site;
    location = / { try_files /view/index.html =404; }
    location /js/ { }
  }
}
CONF

(cd "$WORK/site" && exec taskset -c "$SERVER_SET" "$ROOT/build/transfer-console" >"$WORK/tc.log" 2>&1) &
TC_PID=$!
taskset -c "$SERVER_SET" nginx -c "$WORK/nginx.conf" -p "$WORK" 2>/dev/null
sleep 0.5

rps() { # url
  taskset -c "$CLIENT_SET" wrk -t"$WRK_THREADS" -c"$CONNS" -d"${DURATION}s" "$1" | awk '/Requests\/sec/ {print $2}'
}

check() { curl -fsS -o /dev/null "$1" || { echo "cannot fetch $1"; exit 1; }; }
check http://127.0.0.1:8082/js/bench-small.js
check http://127.0.0.1:8089/js/bench-small.js
check http://127.0.0.1:8082/
check http://127.0.0.1:8089/

echo "server cores: $SERVER_SET, wrk cores: $CLIENT_SET, wrk -t$WRK_THREADS -c$CONNS -d${DURATION}s"
printf '%-22s %14s %14s %8s\n' "target" "transfer-console" "nginx" "ratio"
for path in /js/bench-small.js /; do
  ours=$(rps "http://127.0.0.1:8082$path")
  theirs=$(rps "http://127.0.0.1:8089$path")
  ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.2f", a / b }')
  printf '%-22s %14s %14s %8s\n' "$path" "$ours" "$theirs" "$ratio"
done
