#!/usr/bin/env bash
# Makes screenshots of real programs at several screen sizes for the benchmarks: for each size a
# private Xvfb of that size under openbox, and on it
#   desktop-WxH.png   xterm with a directory listing, xcalc and Mousepad with a short text;
#   chromium-WxH.png  Chromium showing a documentation page (bc's manual as Debian installs it, else
#                     the text benchmark's page), beside xcalc.
# The windows are placed and sized in proportion to the screen. Each PNG is written once two grabs
# in a row agree. Sizes already made in OUTDIR are kept.
#   make_sized_screens.sh OUTDIR [WxH...]     (default 1280x720 1920x1080 2560x1440 3840x2160)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$1
shift
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1280x720 1920x1080 2560x1440 3840x2160)
mkdir -p "$out"
page=/usr/share/doc/bc/bc.html
[ -r "$page" ] || page=$here/../ocr_screens/docs.html
for p in Xvfb openbox xterm xcalc mousepad chromium xdotool xwd; do
  command -v "$p" >/dev/null || { echo "make_sized_screens: $p is not installed (run scripts/setup)" >&2; exit 1; }
done

one_size() {  # WxH
  local size=$1 w=${1%x*} h=${1#*x}
  [ -s "$out/desktop-$size.png" ] && [ -s "$out/chromium-$size.png" ] && return 0
  local tmp
  tmp=$(mktemp -d)
  local pids=() xvfb
  Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp 3>"$tmp/fd" >/dev/null 2>&1 &
  xvfb=$!
  for _ in $(seq 100); do [ -s "$tmp/fd" ] && break; sleep 0.1; done
  [ -s "$tmp/fd" ] || { echo "make_sized_screens: Xvfb did not start at $size" >&2; kill $xvfb; return 1; }
  (
    export DISPLAY=:$(head -1 "$tmp/fd")
    export HOME=$tmp XDG_CONFIG_HOME=$tmp/config XDG_CACHE_HOME=$tmp/cache XDG_RUNTIME_DIR=$tmp
    cleanup() {
      for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
      wait 2>/dev/null || true
    }
    trap cleanup EXIT
    openbox --sm-disable >/dev/null 2>&1 & pids+=($!)
    for _ in $(seq 100); do
      xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
      sleep 0.1
    done
    xsetroot -solid '#2e3440'
    shot() {  # name: waits until two grabs agree, then writes the PNG
      local prev='' cur
      for _ in $(seq 60); do
        xwd -root -silent >"$tmp/a.xwd"
        cur=$(md5sum <"$tmp/a.xwd")
        [ "$cur" = "$prev" ] && break
        prev=$cur
        sleep 0.5
      done
      python3 "$here/xwd2png.py" "$tmp/a.xwd" "$out/$1.png"
    }
    # Character cells and pixels in proportion to the screen (1920x1080 as the measure).
    local cols=$((110 * w / 1920)) rows=$((40 * h / 1080))
    xterm -geometry "${cols}x${rows}+$((20 * w / 1920))+$((30 * h / 1080))" -fa 'DejaVu Sans Mono' \
      -fs "$((h >= 1080 ? 10 * h / 1080 : 9))" -e sh -c 'ls -l /usr/bin | head -200; cat /etc/os-release; sleep 600' & pids+=($!)
    xcalc -geometry "+$((1400 * w / 1920))+$((40 * h / 1080))" & pids+=($!)
    printf 'Meeting notes\n\n- release on Friday\n- check the installer on a clean machine\n- translations: de, fr, ja\n' >"$tmp/notes.txt"
    mousepad "$tmp/notes.txt" >/dev/null 2>&1 & pids+=($!)
    xdotool search --sync --onlyvisible --name 'notes' windowmove "$((900 * w / 1920))" "$((520 * h / 1080))" \
      windowsize "$((900 * w / 1920))" "$((500 * h / 1080))" >/dev/null || true
    sleep 2
    shot "desktop-$size"
    kill "${pids[3]}" 2>/dev/null || true  # Mousepad
    chromium --no-sandbox --user-data-dir="$tmp/chromium" --no-first-run --no-default-browser-check --disable-gpu \
      --force-device-scale-factor=1 --window-position="$((60 * w / 1920)),$((40 * h / 1080))" \
      --window-size="$((1250 * w / 1920)),$((1000 * h / 1080))" "file://$page" \
      >/dev/null 2>&1 & pids+=($!)
    xdotool search --sync --onlyvisible --class 'chromium' >/dev/null || true
    sleep 6
    shot "chromium-$size"
  )
  local rc=$?
  kill $xvfb 2>/dev/null || true
  wait $xvfb 2>/dev/null || true
  rm -rf "$tmp" 2>/dev/null || true
  return $rc
}

for s in "${sizes[@]}"; do one_size "$s"; done
