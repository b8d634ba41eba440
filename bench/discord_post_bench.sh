#!/usr/bin/env bash
# Runs discord_bench with a loopback HTTPS sink (tests/tools/https_sink.py)
# and a throw-away test CA, so that the post round trip is measured too.
# usage: bench/discord_post_bench.sh BUILD_DIR [benchmark options]
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD_DIR [benchmark options]}" && pwd)
shift
src=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
sink=""
cleanup() {
  if [ -n "$sink" ]; then kill "$sink" 2>/dev/null || true; wait "$sink" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem -days 2 \
  -subj "/CN=Bench CA" -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr -subj "/CN=127.0.0.1" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > ext.cnf
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile ext.cnf 2>/dev/null
/usr/bin/python3 "$src/tests/tools/https_sink.py" server.pem server.key "$work/out" 0 2>sink.log &
sink=$!
for _ in $(seq 200); do [ -f "$work/out/port" ] && break; sleep 0.05; done
port=$(cat "$work/out/port")
NIMBUSWATCH_CA_FILE="$work/ca.pem" NIMBUSWATCH_BENCH_WEBHOOK_URL="https://127.0.0.1:$port/api/webhooks/1/bench" \
  "$build/bin/discord_bench" "$@" >"$work/bench.out"
grep -v "^Webhook\|^HTTP\|^Failed" "$work/bench.out" || true
