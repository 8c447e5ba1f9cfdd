#!/bin/sh
# bench_api: GET /api/status through wrk against the daemon, beside a minimal Go
# net/http server that answers the same JSON document (a yardstick built here from
# Debian's golang-go; it is never part of the product). Prints throughput, latency
# and resident memory idle and after the load, with the ratios.
#
# Usage: bench_api [wrk duration, default 10s]   (arguments starting with "--" are
# ignored, so bench/run.sh can pass its benchmark flags).
set -e
here=$(cd "$(dirname "$0")" && pwd)
build=$(dirname "$here")
duration=10s
for a in "$@"; do
  case "$a" in --*) ;; *) duration=$a ;; esac
done
for tool in wrk go curl; do
  if ! command -v $tool >/dev/null 2>&1; then
    echo "bench_api: skipped, $tool is missing (make bench installs wrk, golang-go and curl)"
    exit 0
  fi
done
daemon="$build/src/app/dorvd"
[ -x "$daemon" ] || { echo "bench_api: skipped, $daemon is not built"; exit 0; }
server="$build/bench/api_server"

tmp=$(mktemp -d)
dpid=""
gpid=""
cleanup() {
  [ -n "$dpid" ] && kill "$dpid" 2>/dev/null && wait "$dpid" 2>/dev/null
  [ -n "$gpid" ] && kill "$gpid" 2>/dev/null && wait "$gpid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM

freeport() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
waitfor() {
  i=0
  until curl -fs "http://127.0.0.1:$1/api/status" >/dev/null 2>&1; do
    i=$((i + 1))
    [ $i -gt 50 ] && return 1
    sleep 0.1
  done
}
rss() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

# The daemon, as a plain-Linux install under a root of its own, not reconnecting.
dport=$(freeport)
mkdir -p "$tmp/root"
DORV_ROOT="$tmp/root" "$daemon" -no-restore -port "$dport" >"$tmp/daemon.log" 2>&1 &
dpid=$!
name=dorvd
if ! waitfor "$dport"; then
  # A build whose daemon does not serve the API yet: the API server on its own.
  kill "$dpid" 2>/dev/null && wait "$dpid" 2>/dev/null || true
  name=api_server
  "$server" "$dport" "$tmp/root" &
  dpid=$!
  waitfor "$dport" || { echo "bench_api: the API server did not come up"; exit 1; }
fi
curl -fs "http://127.0.0.1:$dport/api/status" >"$tmp/status.json"

# The yardstick: the same bytes from net/http.
cat >"$tmp/main.go" <<'EOF'
package main

import (
	"net/http"
	"os"
)

func main() {
	doc, err := os.ReadFile(os.Args[2])
	if err != nil {
		panic(err)
	}
	http.HandleFunc("/api/status", func(w http.ResponseWriter, r *http.Request) {
		w.Header().Set("Content-Type", "application/json; charset=utf-8")
		w.Write(doc)
	})
	panic(http.ListenAndServe("127.0.0.1:"+os.Args[1], nil))
}
EOF
(cd "$tmp" && GO111MODULE=off GOCACHE="$tmp/gocache" GOPATH="$tmp/gopath" go build -o yardstick main.go)
gport=$(freeport)
"$tmp/yardstick" "$gport" "$tmp/status.json" &
gpid=$!
waitfor "$gport" || { echo "bench_api: the yardstick did not come up"; exit 1; }
sleep 1

# One wrk run: prints "requests rps p50 p99" (latencies in ms).
load() {
  wrk -t2 -c32 -d"$duration" --latency "http://127.0.0.1:$1/api/status" >"$tmp/wrk.txt"
  req=$(awk '/requests in/ {print $1}' "$tmp/wrk.txt")
  rps=$(awk '/^Requests\/sec/ {print $2}' "$tmp/wrk.txt")
  ms() { awk -v k="$1" '$1 == k {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v*=1000}; print v}' "$tmp/wrk.txt"; }
  echo "$req $rps $(ms 50%) $(ms 99%)"
}

didle=$(rss $dpid)
gidle=$(rss $gpid)
set -- $(load "$dport")
dreq=$1 drps=$2 d50=$3 d99=$4
dafter=$(rss $dpid)
set -- $(load "$gport")
greq=$1 grps=$2 g50=$3 g99=$4
gafter=$(rss $gpid)

echo "GET /api/status, wrk -t2 -c32 -d$duration, $(wc -c <"$tmp/status.json") bytes per answer"
printf '%-12s %10s %10s %9s %9s %12s %12s %10s\n' server requests req/s p50_ms p99_ms rss_idle_kB rss_after_kB growth_kB
printf '%-12s %10s %10s %9s %9s %12s %12s %10s\n' "$name" "$dreq" "$drps" "$d50" "$d99" "$didle" "$dafter" $((dafter - didle))
printf '%-12s %10s %10s %9s %9s %12s %12s %10s\n' go-net/http "$greq" "$grps" "$g50" "$g99" "$gidle" "$gafter" $((gafter - gidle))
awk -v n="$name" -v a="$drps" -v b="$grps" -v ra="$dafter" -v rb="$gafter" -v ga=$((dafter - didle)) -v gb=$((gafter - gidle)) 'BEGIN {
  printf "ratios %s/go: throughput %.2f (target >= 1), rss after %.2f (target <= 1), growth %.2f (target <= 0.33)\n",
    n, a / b, ra / rb, (gb > 0 ? ga / gb : 0)
}'
[ "$dreq" -ge 100000 ] || echo "note: $name served fewer than 100,000 requests; use a longer duration"
