#!/bin/sh
# Footprint on 32-bit ARMv7, under qemu-user: the stripped size of the program, the
# shared libraries it needs that a stock OpenWrt image does not ship, and the daemon's
# resident memory idle and after API load, beside a minimal Go HTTP server built for
# ARMv7 (a yardstick only). Also the share of resident memory that is pages of the TLS
# library, and what the same small program costs against a lighter TLS library.
#
# Usage: sh bench/footprint.sh [armv7 build dir, default build-armv7]  (make cross-armv7 first)
set -e
cd "$(dirname "$0")/.."
build=${1:-build-armv7}
prog="$build/src/app/dorv"
[ -x "$prog" ] || { echo "footprint: $prog is missing; run make cross-armv7"; exit 1; }
libdir=/usr/lib/arm-linux-gnueabihf
# The loader and libraries of the armhf multiarch packages (not the cross toolchain's
# own copies, whose older loader crashes threaded programs beside them).
qemu="qemu-arm-static"
tmp=$(mktemp -d)
pids=""
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM
kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
# Resident kB in mappings of files whose name matches $2.
kb_of() { awk -v pat="$2" '/^[0-9a-f]+-[0-9a-f]+ / {m = ($6 ~ pat)} /^Rss:/ && m {s += $2} END {print s + 0}' "/proc/$1/smaps"; }
freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
settle() { sleep "${1:-2}"; }

arm-linux-gnueabihf-strip -o "$tmp/dorv" "$prog"
size=$(stat -c %s "$tmp/dorv")

# The Go yardstick, stripped the same way a release would be.
cat >"$tmp/main.go" <<'GO'
package main

import (
	"net/http"
	"os"
)

func main() {
	http.HandleFunc("/api/status", func(w http.ResponseWriter, r *http.Request) {
		w.Header().Set("Content-Type", "application/json; charset=utf-8")
		w.Write([]byte(`{"connected":false}`))
	})
	panic(http.ListenAndServe("127.0.0.1:"+os.Args[1], nil))
}
GO
(cd "$tmp" && GOOS=linux GOARCH=arm GOARM=7 GO111MODULE=off GOCACHE="$tmp/gocache" GOPATH="$tmp/gopath" \
  go build -ldflags="-s -w" -o yardstick main.go)
gosize=$(stat -c %s "$tmp/yardstick")
echo "== sizes (stripped, ARMv7)"
echo "dorv:           $size bytes"
echo "Go yardstick:   $gosize bytes"
awk -v a="$size" -v b="$gosize" 'BEGIN {printf "ratio:          %.2f (target at most 0.33)\n", a / b}'

echo "== shared libraries dorv needs that a stock OpenWrt image does not ship"
# A stock image has the C library, libgcc_s and the kernel's loader; everything else
# here is an extra package on the router.
for lib in $(arm-linux-gnueabihf-readelf -d "$tmp/dorv" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p'); do
  case "$lib" in libc.so.*|libm.so.*|libgcc_s.so.*|ld-linux*|libpthread*|libdl*|librt*) continue ;; esac
  f=$(readlink -f "$libdir/$lib" 2>/dev/null || true)
  [ -f "$f" ] && printf '%-28s %9d bytes\n' "$lib" "$(stat -c %s "$f")" || printf '%-28s (not found)\n' "$lib"
done

echo "== resident memory under qemu-arm (kB; both include the emulator's own share)"
port=$(freeport)
mkdir -p "$tmp/root"
DORV_ROOT="$tmp/root" $qemu "$tmp/dorv" daemon -no-restore -port "$port" >"$tmp/daemon.log" 2>&1 &
dpid=$!
pids="$pids $dpid"
gport=$(freeport)
$qemu "$tmp/yardstick" "$gport" >/dev/null 2>&1 &
gpid=$!
pids="$pids $gpid"
settle 4
didle=$(kb $dpid)
gidle=$(kb $gpid)
tls=$(kb_of $dpid 'libssl|libcrypto')
echo "idle: dorv $didle, Go $gidle"
echo "dorv pages of the TLS library (libssl, libcrypto): $tls kB of $didle"
if command -v wrk >/dev/null 2>&1 && curl -fs "http://127.0.0.1:$port/api/status" >/dev/null 2>&1; then
  wrk -t2 -c16 -d5s "http://127.0.0.1:$port/api/status" | sed -n 's/^Requests\/sec:/dorv requests\/s:/p'
  wrk -t2 -c16 -d5s "http://127.0.0.1:$gport/api/status" | sed -n 's/^Requests\/sec:/Go requests\/s:  /p'
  settle 1
  echo "after load: dorv $(kb $dpid), Go $(kb $gpid)"
else
  echo "(no API answering on port $port in this build, or wrk missing: no load figures)"
fi

# The TLS library's cost for the same tiny program: initialise, hash, verify nothing.
# A figure for choosing a lighter library; the product is not switched here.
echo "== a minimal program against each TLS library (resident kB under qemu-arm)"
cat >"$tmp/ossl.c" <<'C'
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <unistd.h>
int main(void) {
  unsigned char d[32]; unsigned n;
  OPENSSL_init_ssl(0, 0);
  EVP_Digest("x", 1, d, &n, EVP_sha256(), 0);
  SSL_CTX *c = SSL_CTX_new(TLS_client_method());
  pause();
  return c == 0;
}
C
if arm-linux-gnueabihf-gcc -O2 -o "$tmp/ossl" "$tmp/ossl.c" -lssl -lcrypto 2>/dev/null; then
  $qemu "$tmp/ossl" & p=$!; pids="$pids $p"; settle
  echo "OpenSSL: $(kb $p) kB ($(kb_of $p 'libssl|libcrypto') kB in its own pages)"
fi
if [ -f /usr/include/mbedtls/ssl.h ] && [ -f "$libdir/libmbedtls.so" ]; then
  cat >"$tmp/mbed.c" <<'C'
#include <mbedtls/sha256.h>
#include <mbedtls/ssl.h>
#include <unistd.h>
int main(void) {
  unsigned char d[32];
  mbedtls_ssl_context s; mbedtls_ssl_config c;
  mbedtls_sha256((const unsigned char *)"x", 1, d, 0);
  mbedtls_ssl_init(&s); mbedtls_ssl_config_init(&c);
  pause();
  return 0;
}
C
  if arm-linux-gnueabihf-gcc -O2 -o "$tmp/mbed" "$tmp/mbed.c" -lmbedtls -lmbedx509 -lmbedcrypto 2>/dev/null; then
    $qemu "$tmp/mbed" & p=$!; pids="$pids $p"; settle
    echo "mbedTLS: $(kb $p) kB ($(kb_of $p 'libmbed') kB in its own pages)"
  fi
  for l in libssl.so.3 libcrypto.so.3 libmbedtls.so libmbedx509.so libmbedcrypto.so; do
    f=$(readlink -f "$libdir/$l" 2>/dev/null || true)
    [ -f "$f" ] && printf '%-20s %9d bytes\n' "$l" "$(stat -c %s "$f")"
  done
else
  echo "(libmbedtls-dev:armhf is not installed: apt-get install libmbedtls-dev:armhf for the comparison)"
fi
