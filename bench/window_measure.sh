#!/usr/bin/env bash
# Measures the desktop window on an X server of its own (Xvfb): the time from starting the
# program to the first painted page, and the resident memory of the program and of its web
# view's processes with the window open and idle. Figures only; nothing here passes or fails.
#   bench/window_measure.sh [program]   (default: build/test/app/tolvane, showing web/)
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
program="${1:-$top/build/test/app/tolvane}"
idle_seconds=10

work="$(mktemp -d)"
exec 3< <(Xvfb -displayfd 1 -screen 0 1920x1080x24 -nolisten tcp 2>/dev/null & echo "pid $!")
read -r _ xvfb <&3
read -r display <&3
cleanup() {
  [ -n "${app:-}" ] && kill "$app" 2>/dev/null && wait "$app" 2>/dev/null
  kill "$xvfb" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/home" "$work/runtime" && chmod 700 "$work/runtime"
export DISPLAY=":$display" GDK_BACKEND=x11 NO_AT_BRIDGE=1 WEBKIT_DISABLE_COMPOSITING_MODE=1 \
  HOME="$work/home" LOCALAPPDATA="$work/local" XDG_RUNTIME_DIR="$work/runtime" \
  DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus"

# Painted: the window's area holds more than one colour (black screen, then the bare
# background, then the page). Each look at the screen takes a moment; the figure is as fine
# as that.
colours() { import -window root -crop 1280x840+0+0 png:- 2>/dev/null | identify -format '%k' - 2>/dev/null || echo 0; }
start=$(date +%s.%N)
"$program" >"$work/out" 2>&1 &
app=$!
painted=""
for _ in $(seq 600); do
  if [ "$(colours)" -gt 1 ]; then painted=$(date +%s.%N); break; fi
done
[ -n "$painted" ] || { echo "no page painted; the program said:"; cat "$work/out"; exit 1; }
printf 'start to first painted page: %.2f s\n' "$(echo "$painted - $start" | bc)"

sleep "$idle_seconds"
# Resident memory counts the shared libraries in full in each process; the proportional
# figure shares them out, so the sum of the processes' proportional sizes is what they cost.
field() { awk -v name="$2:" '$1 == name { print $2 }' "$1"; }
own_rss=$(field "/proc/$app/status" VmRSS)
own_pss=$(field "/proc/$app/smaps_rollup" Pss)
views_rss=0
views_pss=0
for child in $(pgrep -P "$app"); do
  views_rss=$((views_rss + $(field "/proc/$child/status" VmRSS)))
  views_pss=$((views_pss + $(field "/proc/$child/smaps_rollup" Pss)))
done
echo "after ${idle_seconds} s idle, resident: program $((own_rss / 1024)) MiB," \
  "web view processes $((views_rss / 1024)) MiB"
echo "after ${idle_seconds} s idle, proportional: program $((own_pss / 1024)) MiB," \
  "web view processes $((views_pss / 1024)) MiB, together $(((own_pss + views_pss) / 1024)) MiB"
