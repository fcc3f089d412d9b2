#!/usr/bin/env bash
# Memory of the desktop application while a macro's text wait polls a whole 1920x1080 display
# with both engines (the default path: system engine, then the local engine and its near-miss
# re-reads), as a user meets it: a fresh private display (Xvfb, openbox, a dark desktop), a
# terminal full of text beside the program's own window, a wait for a text that never shows.
# Reports the application's resident memory idle (before the wait), its peak while the wait polls
# (VmHWM and the highest VmRSS sampled every 100 ms) and how long the wait took against its limit.
# Usage: ocr_wait_memory.sh APP [TIMEOUT_S]   (APP: the built qelvane binary)
set -uo pipefail
source "$(dirname "$0")/private_desktop.sh"
app=${1:?usage: ocr_wait_memory.sh APP [TIMEOUT_S]}
timeout_s=${2:-20}
goal_mb=300
require_programs "ocr wait memory" Xvfb openbox xterm xsetroot xprop python3 || exit 1

tmp=$(mktemp -d)
xvfb="" wm="" term="" app_pid="" data=""
trap end_private_desktop EXIT
start_private_desktop "$tmp" "ocr wait memory" || exit 1
start_text_terminal
data="$XDG_CONFIG_HOME/Qelvane RPA"
write_measured_selftest "$data"
macro="$tmp/ocr wait memory.d.js"
cat >"$macro" <<EOF
qel.sleep(3000);
qel.log('wait starts');
var t0 = Date.now();
var found = qel.ocr.findTexts('NoSuchWordHere', {scope: 'desktop', timeout: $timeout_s, required: false});
qel.log('wait ended after ' + (Date.now() - t0) + ' ms with ' + found.length + ' matches');
EOF
"$app" --run "$macro" >/dev/null 2>&1 &
app_pid=$!
name=$(basename "$macro")
idle_kb=0 peak_kb=0 phase=idle
for _ in $(seq $(( (timeout_s + 60) * 10 ))); do
  kill -0 "$app_pid" 2>/dev/null || break
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$app_pid/status" 2>/dev/null || echo 0)
  log=$(cat "$data/log.txt" 2>/dev/null)
  if [ "$phase" = idle ]; then
    [ "${rss:-0}" -gt "$idle_kb" ] && idle_kb=$rss
    if grep -q "wait starts" <<<"$log"; then
      phase=wait
      # The peak from here on: the kernel's high-water mark starts again at the current size.
      echo 5 >"/proc/$app_pid/clear_refs" 2>/dev/null
    fi
  else
    [ "${rss:-0}" -gt "$peak_kb" ] && peak_kb=$rss
  fi
  grep -qE "\] $name (completed|failed)" <<<"$log" && break
  sleep 0.1
done
hwm_kb=$(awk '/^VmHWM:/ {print $2}' "/proc/$app_pid/status" 2>/dev/null || echo 0)
ended=$(grep -o "wait ended after [0-9]* ms with [0-9]* matches" "$data/log.txt" 2>/dev/null | tail -n1)
echo "application idle, before the wait:        $((idle_kb / 1024)) MB"
echo "application while the text wait polls:     peak $((hwm_kb / 1024)) MB (VmHWM), sampled max $((peak_kb / 1024)) MB (goal <= $goal_mb MB)"
echo "the wait (limit ${timeout_s} s, a text that never shows): ${ended:-did not end}"
