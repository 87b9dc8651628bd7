#!/usr/bin/env bash
# One read of ten holding registers from the command line, against an independent master
# (mbpoll) on the same local Modbus TCP server (the program's own simulator), side by side
# with hyperfine; then the start-up cost of --help: wall time and peak memory. Figures only;
# nothing here passes or fails. The aim: `tolvane read` within 1.5 times mbpoll's wall time.
#   bench/cli_read.sh [build folder]   (default: build/test; needs its packaging/bin/tolvane)
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$top/build/test}"
program="$build/app/tolvane"
# The installed build keeps its data beside itself: run from a folder of its own, the
# simulator's kept settings never reach the source tree.
installed="$build/packaging/bin/tolvane"

work="$(mktemp -d)"
cleanup() {
  [ -n "${engine:-}" ] && kill "$engine" 2>/dev/null && wait "$engine" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
api_port=$(free_port)
modbus_port=$(free_port)

mkdir -p "$work/bin"
cp "$installed" "$work/bin/tolvane"
"$work/bin/tolvane" --api-only --port "$api_port" > "$work/engine.log" 2>&1 &
engine=$!
for _ in $(seq 100); do
  curl -s "http://127.0.0.1:$api_port/api/modbus/state" > /dev/null && break
  sleep 0.1
done
curl -s -X POST "http://127.0.0.1:$api_port/api/modbus/sim/start" -H 'Content-Type: application/json' \
  -d "{\"mode\": \"tcp\", \"tcpPort\": $modbus_port, \"listen\": \"127.0.0.1\", \"unit\": 1}" > /dev/null

# Both must read before they are timed.
"$program" read --tcp "127.0.0.1:$modbus_port" --holding 0 --count 10 > /dev/null
mbpoll -m tcp -p "$modbus_port" -a 1 -r 1 -c 10 -1 127.0.0.1 > /dev/null

# Medians as well as means: on a shared machine a few runs are held up by other work.
medians() {
  python3 -c 'import json,sys; [print("  median %8.1f ms  min %8.1f ms  %s" % (r["median"]*1000, r["min"]*1000, r["command"])) for r in json.load(open(sys.argv[1]))["results"]]' "$1"
}
hyperfine --warmup 5 --runs 100 -N --export-json "$work/read.json" \
  "$program read --tcp 127.0.0.1:$modbus_port --holding 0 --count 10" \
  "mbpoll -m tcp -p $modbus_port -a 1 -r 1 -c 10 -1 127.0.0.1"
medians "$work/read.json"

echo
hyperfine --warmup 5 --runs 50 -N --export-json "$work/help.json" "$program --help"
medians "$work/help.json"
/usr/bin/time -v "$program" --help 2>&1 >/dev/null | grep -E 'Maximum resident|Elapsed'
echo "Shared libraries the program needs: $(ldd "$program" | wc -l)"
