#!/usr/bin/env bash
# Loads transfer-console and nginx over the same files with wrk (keep-alive,
# same connections and threads, loopback only) and prints requests per second
# of each and their ratio, for a 1 KB script file under /js/ and for a page of
# about 3 KB once its comments are stripped (over the answer writer's 2,048-byte
# buffer, so it goes out chunked). transfer-console looks at the page at every
# request (and strips it again whenever it changed); nginx serves the stripped
# bytes as a plain file.
#
#   bench/http_vs_nginx.sh [seconds] [connections] [wrk-threads] [rounds]
#
# Paired rounds: in each round both servers are loaded one after the other
# (which goes first alternates), and the round's ratio is printed; the last
# line of each target is the median of the rounds' ratios, so a slow spell of
# the shared machine spoils one pair rather than one side.
#
# With PERF_OUT=DIR set, a profile of transfer-console under each load follows
# the rounds: perf record -g for a few seconds, and the top of
# perf report --no-children in DIR/script.txt and DIR/page.txt (flat in
# DIR/*-flat.txt, by object in DIR/*-split.txt).
#
# Needs port 8082 (fixed for transfer-console) and 8089 free. Both servers are
# pinned to the same SERVER_CORES cores (default 4), wrk to as many others.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
DURATION=${1:-10}
CONNS=${2:-64}
WRK_THREADS=${3:-4}
ROUNDS=${4:-7}

for tool in wrk nginx taskset; do
  command -v "$tool" >/dev/null || { echo "needs $tool (apt-get install wrk nginx-light util-linux)"; exit 1; }
done
# The machine may be shared: at most eight compile jobs.
{ cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo && cmake --build build -j 8 --target transfer-console; } >/dev/null

CORES=$(nproc)
SERVER_CORES=${SERVER_CORES:-4}
[ "$SERVER_CORES" -le $(( CORES / 2 )) ] || SERVER_CORES=$(( CORES / 2 ))
[ "$SERVER_CORES" -ge 1 ] || SERVER_CORES=1
SERVER_SET="0-$(( SERVER_CORES - 1 ))"
if [ "$CORES" -gt "$SERVER_CORES" ]; then
  CLIENT_LAST=$(( 2 * SERVER_CORES - 1 )); [ "$CLIENT_LAST" -lt "$CORES" ] || CLIENT_LAST=$(( CORES - 1 ))
  CLIENT_SET="$SERVER_CORES-$CLIENT_LAST"
else
  CLIENT_SET="0"
fi

WORK=$(mktemp -d)
cleanup() {
  [ -n "${TC_PID:-}" ] && kill "$TC_PID" 2>/dev/null || true
  [ -f "$WORK/nginx.pid" ] && kill "$(cat "$WORK/nginx.pid")" 2>/dev/null || true
  sleep 0.2
  rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/site/view" "$WORK/site/js" "$WORK/nginx-site/js"
# A 1 KB script.
awk 'BEGIN { printf "// bench script\n"; for (i = 0; i < 30; i++) printf "function f%02d() { return %d; }\n", i, i }' \
  | head -c 1024 > "$WORK/site/js/bench-small.js"
# A page of about 3 KB after stripping, with comments to strip.
{
  printf '<!DOCTYPE html>\n<html lang="zh-CN">\n<head><meta charset="utf-8"><title>bench</title>\n'
  printf '<!-- this comment never reaches the browser -->\n<style>/* nor this one */ body { margin: 0 }</style></head>\n<body>\n'
  for i in $(seq 1 40); do printf '<p class="row">row %02d: 转账订单 transfer order line of text</p><!-- note %d -->\n' "$i" "$i"; done
  printf '<script src="/js/bench-small.js"></script>\n</body>\n</html>\n'
} > "$WORK/site/view/index.html"
cp "$WORK/site/js/bench-small.js" "$WORK/nginx-site/js/"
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
    root $WORK/nginx-site;
    location = / { try_files /page.html =404; }
    location /js/ { }
  }
}
CONF

(cd "$WORK/site" && TRANSFER_CONSOLE_GATEWAY_URL=https://127.0.0.1:9 TRANSFER_CONSOLE_KEYSTORE_PASSWORD=bench \
  exec taskset -c "$SERVER_SET" "$ROOT/build/transfer-console" >"$WORK/tc.log" 2>&1) &
TC_PID=$!
taskset -c "$SERVER_SET" nginx -c "$WORK/nginx.conf" -p "$WORK" 2>/dev/null
sleep 0.5

rps() { # url
  taskset -c "$CLIENT_SET" wrk -t"$WRK_THREADS" -c"$CONNS" -d"${DURATION}s" "$1" | awk '/Requests\/sec/ {print $2}'
}

check() { curl -fsS -o /dev/null "$1" || { echo "cannot fetch $1"; exit 1; }; }
# nginx serves exactly the bytes transfer-console sends for the page.
curl -fsS -o "$WORK/nginx-site/page.html" http://127.0.0.1:8082/
echo "page after stripping: $(wc -c < "$WORK/nginx-site/page.html") bytes (from $(wc -c < "$WORK/site/view/index.html"))"
check http://127.0.0.1:8082/js/bench-small.js
check http://127.0.0.1:8089/js/bench-small.js
check http://127.0.0.1:8082/
check http://127.0.0.1:8089/

echo "server cores: $SERVER_SET, wrk cores: $CLIENT_SET, wrk -t$WRK_THREADS -c$CONNS -d${DURATION}s, $ROUNDS paired rounds"
# A short warm-up of each, so the first round does not pay for cold caches.
for path in /js/bench-small.js /; do
  taskset -c "$CLIENT_SET" wrk -t"$WRK_THREADS" -c"$CONNS" -d1s "http://127.0.0.1:8082$path" >/dev/null
  taskset -c "$CLIENT_SET" wrk -t"$WRK_THREADS" -c"$CONNS" -d1s "http://127.0.0.1:8089$path" >/dev/null
done
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) printf "%.2f", v[(NR + 1) / 2]; else printf "%.2f", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
for path in /js/bench-small.js /; do
  printf '%-22s %6s %16s %14s %8s\n' "target" "round" "transfer-console" "nginx" "ratio"
  ratios=()
  for round in $(seq 1 "$ROUNDS"); do
    if [ $(( round % 2 )) -eq 1 ]; then
      ours=$(rps "http://127.0.0.1:8082$path"); theirs=$(rps "http://127.0.0.1:8089$path")
    else
      theirs=$(rps "http://127.0.0.1:8089$path"); ours=$(rps "http://127.0.0.1:8082$path")
    fi
    ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.3f", a / b }')
    ratios+=("$ratio")
    printf '%-22s %6s %16s %14s %8s\n' "$path" "$round" "$ours" "$theirs" "$ratio"
  done
  printf '%-22s %6s %16s %14s %8s\n' "$path" "median" "" "" "$(printf '%s\n' "${ratios[@]}" | median)"
  printf '%-22s %6s %16s %14s %8s\n' "$path" "range" "" "" "$(printf '%s\n' "${ratios[@]}" | sort -g | sed -n '1p;$p' | paste -sd' ' | tr ' ' '-')"
done

if [ -n "${PERF_OUT:-}" ]; then
  mkdir -p "$PERF_OUT"
  for target in script:/js/bench-small.js page:/; do
    name=${target%%:*}; path=${target#*:}
    taskset -c "$CLIENT_SET" wrk -t"$WRK_THREADS" -c"$CONNS" -d"$(( DURATION + 2 ))s" "http://127.0.0.1:8082$path" >/dev/null &
    WRK_PID=$!
    sleep 1
    perf record -g -o "$WORK/$name.perf" -p "$TC_PID" -- sleep "$DURATION" >/dev/null 2>&1 || true
    wait "$WRK_PID"
    perf report -i "$WORK/$name.perf" --no-children --stdio --percent-limit 0.7 2>/dev/null \
      | sed 's/[[:space:]]*$//' | grep -v '^$' | head -n 400 > "$PERF_OUT/$name.txt" || true
    perf report -i "$WORK/$name.perf" --no-children --stdio -g none --percent-limit 0.3 2>/dev/null \
      | sed 's/[[:space:]]*$//' | grep -v '^$' > "$PERF_OUT/$name-flat.txt" || true
    # Where the time goes by object: the kernel, transfer-console, libc and the rest.
    perf report -i "$WORK/$name.perf" --no-children --stdio -g none --sort dso 2>/dev/null \
      | sed 's/[[:space:]]*$//' | grep -v '^$' | grep -v '^#' > "$PERF_OUT/$name-split.txt" || true
    echo "profile of $path: $PERF_OUT/$name.txt"
  done
fi
