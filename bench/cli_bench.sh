#!/bin/sh
# The client end to end: `dorv status` from process start to exit against an idle
# daemon (a development run under a temporary root, on a free loopback port), beside
# two baselines measured in the same run: /bin/true (the cost of starting any process
# here) and `dorv version` (the same program without the request). Then the client's
# peak resident memory beside the idle daemon's.
#
# Usage: sh bench/cli_bench.sh [build dir]   (bench/run.sh runs it as bench_cli)
set -e
here=$(cd "$(dirname "$0")" && pwd)
# bench/run.sh passes benchmark flags; only a directory names the build.
if [ -d "$1" ]; then prog="$1/src/app/dorv"; elif [ -x "$here/../src/app/dorv" ]; then prog="$here/../src/app/dorv"; else prog="$here/../build/src/app/dorv"; fi
[ -x "$prog" ] || { echo "cli bench: $prog is missing; build first"; exit 1; }
prog=$(cd "$(dirname "$prog")" && pwd)/dorv
command -v python3 >/dev/null || { echo "cli bench: python3 is needed for the timing"; exit 1; }
[ -x /usr/bin/time ] || { echo "cli bench: GNU time (/usr/bin/time) is needed for the peak memory"; exit 1; }
root=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$root"
}
trap cleanup EXIT INT TERM
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$root/etc/dorv"
printf '{"settings":{"api_port":%s,"portal_port":-1}}\n' "$port" >"$root/etc/dorv/config.json"
DORV_ROOT="$root" "$prog" daemon -no-restore >/dev/null 2>&1 &
pid=$!
export DORV_ROOT="$root"
i=0
until "$prog" status >/dev/null 2>&1; do
  i=$((i + 1))
  [ $i -lt 100 ] || { echo "cli bench: the daemon did not come up"; exit 1; }
  sleep 0.05
done
sleep 1
python3 - "$prog" "$pid" <<'PY'
import os, subprocess, sys, time
prog, daemon = sys.argv[1], int(sys.argv[2])

def run(cmd):
    # Wall time of one run from spawn to reaped exit (posix_spawn: vfork underneath).
    t0 = time.perf_counter()
    pid = os.posix_spawn(cmd[0], cmd, os.environ, file_actions=[(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
                                                                  (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0)])
    _, status, _ = os.wait4(pid, 0)
    return time.perf_counter() - t0, os.waitstatus_to_exitcode(status)

def peak_kb(cmd, rounds=10):
    # The peak resident set as GNU time reports it (its own share before the exec is
    # about a megabyte; /bin/true shows it).
    peak = 0
    for _ in range(rounds):
        out = subprocess.run(["/usr/bin/time", "-f", "%M"] + cmd, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True).stderr.strip().splitlines()
        peak = max(peak, int(out[-1]))
    return peak

def measure(name, cmd, rounds=300):
    for _ in range(20):
        run(cmd)
    walls = []
    for _ in range(rounds):
        w, st = run(cmd)
        if st != 0:
            sys.exit("cli bench: %s failed" % name)
        walls.append(w * 1000)
    peak = peak_kb(cmd)
    walls.sort()
    med, p90 = walls[len(walls) // 2], walls[len(walls) * 9 // 10]
    print("%-16s median %6.2f ms  p90 %6.2f ms  min %6.2f ms  peak RSS %6d kB" % (name, med, p90, walls[0], peak))
    return med, peak

true_med, _ = measure("/bin/true", ["/bin/true"])
ver_med, ver_rss = measure("dorv version", [prog, "version"])
st_med, st_rss = measure("dorv status", [prog, "status"])

def status_kb(field):
    with open("/proc/%d/status" % daemon) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0

idle_rss, idle_hwm = status_kb("VmRSS"), status_kb("VmHWM")
print("idle daemon      RSS %d kB (peak %d kB)" % (idle_rss, idle_hwm))
print("dorv status: %.2f ms median end to end (target under 10 ms); %.2f ms over starting /bin/true, "
      "%.2f ms over dorv version" % (st_med, st_med - true_med, st_med - ver_med))
print("client peak RSS %d kB = %.2f of the idle daemon's RSS (target at most 1.00)" % (st_rss, st_rss / idle_rss))
PY
