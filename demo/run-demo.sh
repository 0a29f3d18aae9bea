#!/usr/bin/env bash
# Runs transfer-console against demo-gateway on this machine: makes the demo
# key material (kept in build/demo-keys, never committed), starts the gateway
# on a free loopback port, then the console in www/ with its three settings
# pointing at it. Ctrl-C stops both. Called by ./run demo after the build.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
KEYS="$ROOT/build/demo-keys"
PACKAGE="$ROOT/www/package"

"$ROOT/demo/make-keys.sh" "$KEYS" >/dev/null

# www/package holds the merchant's files. Only demo files of ours are replaced;
# a real key store there is left alone.
mkdir -p "$PACKAGE"
if [ -e "$PACKAGE/client.pfx" ] && [ ! -e "$PACKAGE/.demo" ]; then
  echo "www/package/client.pfx is not a demo key store; move it away to run the demo" >&2
  exit 1
fi
cp "$KEYS/client.pfx" "$PACKAGE/client.pfx"
cp "$KEYS/quorvel.cer" "$PACKAGE/quorvel.cer"
touch "$PACKAGE/.demo"

RUNDIR=$(mktemp -d)
GW_PID="" TC_PID=""
stop() {
  trap - INT TERM EXIT
  [ -n "$TC_PID" ] && kill "$TC_PID" 2>/dev/null || true
  [ -n "$GW_PID" ] && kill "$GW_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$RUNDIR"
}
trap 'stop; exit 130' INT TERM
trap stop EXIT

# The gateway prints "listening on https://127.0.0.1:PORT" once it listens,
# then one line per request, shown here behind "[gateway]".
mkfifo "$RUNDIR/gw.out"
DEMO_GATEWAY_KEYSTORE_PASSWORD=$(cat "$KEYS/gateway-keystore-password") \
  "$ROOT/build/demo-gateway" --listen 127.0.0.1 --port 0 --keys "$KEYS" >"$RUNDIR/gw.out" 2>&1 &
GW_PID=$!
exec 3<"$RUNDIR/gw.out"
GW_URL=""
while read -r line <&3; do
  case "$line" in
    "listening on "*) GW_URL=${line#listening on }; break ;;
    *) echo "[gateway] $line" ;;
  esac
done
[ -n "$GW_URL" ] || { echo "demo-gateway did not start" >&2; exit 1; }
sed -u 's/^/[gateway] /' <&3 &

cd "$ROOT/www"
TRANSFER_CONSOLE_GATEWAY_URL="$GW_URL" \
TRANSFER_CONSOLE_KEYSTORE_PASSWORD=$(cat "$KEYS/keystore-password") \
TRANSFER_CONSOLE_CA_FILE="$KEYS/ca.pem" \
  "$ROOT/build/transfer-console" &
TC_PID=$!

# The address is worth printing only once the console listens.
for _ in $(seq 1 100); do
  if ! kill -0 "$TC_PID" 2>/dev/null; then
    wait "$TC_PID" && status=0 || status=$?
    TC_PID=""
    exit $(( status == 0 ? 1 : status ))
  fi
  # Another program may hold the port: only a console still running after
  # the port answers is listening there itself.
  if (exec 9<>/dev/tcp/127.0.0.1/8082) 2>/dev/null && sleep 0.3 && kill -0 "$TC_PID" 2>/dev/null; then
    echo "transfer-console: open http://localhost:8082/ (demo gateway at $GW_URL; Ctrl-C stops both)"
    break
  fi
  sleep 0.1
done
wait "$TC_PID"
