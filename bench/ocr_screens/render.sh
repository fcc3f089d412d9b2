#!/usr/bin/env bash
# Renders the benchmark's web pages with Debian's Chromium (headless) into OUT: for each page,
# theme and screen size a PNG and a .tsv of the words it shows with their boxes (see boxes.js).
#   render.sh OUT                      every page, both themes, every size
#   render.sh OUT PAGE:THEME:SIZE:SCALE...   those only (form:dark:1280x720:1)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$1
mkdir -p "$out"
profile=$(mktemp -d)
trap 'rm -rf "$profile"' EXIT
# Screen size, and the device scale at which it shows the pages (a 2560x1440 screen is HiDPI).
sizes=("1280x720 1" "1920x1080 1" "2560x1440 1.5")
chrome=(chromium --headless --no-sandbox --disable-gpu --hide-scrollbars --no-first-run
        --font-render-hinting=none)
render() {  # page theme size scale
  local page=$1 theme=$2 size=$3 scale=$4
  local w=${size%x*} h=${size#*x}
  local cw ch
  cw=$(awk -v a="$w" -v s="$scale" 'BEGIN{printf "%d", (a+s-1)/s}')
  ch=$(awk -v a="$h" -v s="$scale" 'BEGIN{printf "%d", (a+s-1)/s}')
  local base
  base="$out/$(basename "$page" .html)-$theme-$size"
  local url="file://$page?$theme"
  "${chrome[@]}" --user-data-dir="$profile/$theme-$size-$(basename "$page")" --force-device-scale-factor="$scale" \
    --window-size="$cw,$ch" --screenshot="$base.png" "$url" >/dev/null 2>&1
  "${chrome[@]}" --user-data-dir="$profile/$theme-$size-$(basename "$page")" --force-device-scale-factor="$scale" \
    --window-size="$cw,$ch" --dump-dom "$url" 2>/dev/null |
    sed -n '/<pre id="qelboxes"/,/<\/pre>/p' | sed -e 's/<pre[^>]*>//' -e 's/<\/pre>.*//' |
    sed -e 's/&amp;/\&/g' -e 's/&lt;/</g' -e 's/&gt;/>/g' -e 's/&quot;/"/g' >"$base.tsv"
}
if [ $# -gt 1 ]; then
  shift
  for spec in "$@"; do
    IFS=: read -r page theme size scale <<<"$spec"
    render "$here/$page.html" "$theme" "$size" "$scale" &
    while [ "$(jobs -rp | wc -l)" -ge 4 ]; do wait -n; done
  done
  wait
  exit 0
fi
# A few pages at a time; each Chromium has its own profile.
for page in "$here"/*.html; do
  for theme in light dark; do
    for s in "${sizes[@]}"; do
      read -r size scale <<<"$s"
      render "$page" "$theme" "$size" "$scale" &
      while [ "$(jobs -rp | wc -l)" -ge 4 ]; do wait -n; done
    done
  done
done
wait
