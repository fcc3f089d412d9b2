#!/usr/bin/env bash
# Makes the screenshots match_bench, capture_bench and the image-search tests search: real programs
# (xterm, xcalc, Mousepad, Chromium showing form.html) under openbox on a private 1920x1080 Xvfb,
# written as PNG into OUTDIR once two grabs in a row agree. Usage: make_screens.sh OUTDIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$1; mkdir -p "$out"
tmp=$(mktemp -d)
exec 3>"$tmp/fd"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
for i in $(seq 100); do [ -s "$tmp/fd" ] && break; sleep 0.1; done
export DISPLAY=:$(head -1 "$tmp/fd")
export HOME=$tmp XDG_CONFIG_HOME=$tmp/config XDG_CACHE_HOME=$tmp/cache XDG_RUNTIME_DIR=$tmp
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; kill $xvfb 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$tmp"; }
trap cleanup EXIT
openbox >/dev/null 2>&1 & pids+=($!)
sleep 1
xsetroot -solid '#2e3440'
shot() { # name: waits until two grabs agree, then writes the PNG
  local prev=
  for i in $(seq 60); do
    xwd -root -silent > "$tmp/a.xwd"
    cur=$(md5sum < "$tmp/a.xwd")
    [ "$cur" = "$prev" ] && break
    prev=$cur; sleep 0.5
  done
  python3 "$here/xwd2png.py" "$tmp/a.xwd" "$out/$1.png"
}
xterm -geometry 110x40+20+30 -e sh -c 'ls -l /usr/bin | head -80; cat /etc/os-release; sleep 600' & pids+=($!)
xcalc -geometry +1400+40 & pids+=($!)
printf 'Meeting notes\n\n- release on Friday\n- check the installer on a clean machine\n- translations: de, fr, ja\n' > "$tmp/notes.txt"
mousepad "$tmp/notes.txt" >/dev/null 2>&1 & pids+=($!)
sleep 4
xdotool search --sync --onlyvisible --name 'notes' windowmove 900 520 windowsize 900 500 || true
sleep 2
shot desktop-xterm-xcalc-mousepad
chromium --no-sandbox --user-data-dir="$tmp/chromium" --no-first-run --no-default-browser-check --disable-gpu --force-device-scale-factor=1 \
  --window-position=60,40 --window-size=1200,980 "file://$here/form.html" >/dev/null 2>&1 & pids+=($!)
xdotool search --sync --onlyvisible --name 'Order form' >/dev/null || true
sleep 6
shot chromium-form-xcalc
