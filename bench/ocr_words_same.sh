#!/usr/bin/env bash
# Whether two builds read the same words: what each engine reads (words and their places) on the
# text host benchmark's real screens (Chromium pages at three sizes, desktops of X programs),
# through one native host of each build, compared byte for byte. Prints the differing lines and
# exits 1 when the readings differ, 0 when they are the same.
# Usage: ocr_words_same.sh BENCH OTHER_APP [FILTER]
#   BENCH      the built text_host_bench (its own build's program is the first reader)
#   OTHER_APP  the other build's qelvane, with its libqelvane-ocr.so beside it
#   FILTER     only screens whose name holds it
#   QEL_OCR_SCREENS=DIR reuses pages rendered before by bench/ocr_screens/render.sh DIR.
set -uo pipefail
bench=${1:?usage: ocr_words_same.sh BENCH OTHER_APP [FILTER]}
other=${2:?usage: ocr_words_same.sh BENCH OTHER_APP [FILTER]}
filter=${3:-}
if [ ! -f "$(dirname "$other")/libqelvane-ocr.so" ]; then
  echo "ocr_words_same: no libqelvane-ocr.so beside $other: it would read with another build's module" >&2
  exit 2
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# The pages are rendered once and read by both builds.
if [ -z "${QEL_OCR_SCREENS:-}" ]; then
  pages="$tmp/web"
  root=$(cd "$(dirname "$0")" && pwd)
  args=()
  for p in docs mail form dashboard; do
    for s in 1280x720:1 1920x1080:1 2560x1440:1.5; do args+=("$p:light:$s"); done
  done
  for s in 1280x720:1 1920x1080:1 2560x1440:1.5; do args+=("docs:dark:$s"); done
  "$root/ocr_screens/render.sh" "$pages" "${args[@]}" >/dev/null || exit 2
  export QEL_OCR_SCREENS="$pages"
fi
read_words() {  # OUT [APP]
  local out=$1
  if [ -n "${2:-}" ]; then
    QEL_TEXT_HOST_APP="$2" "$bench" --words ${filter:+"$filter"} 2>/dev/null
  else
    "$bench" --words ${filter:+"$filter"} 2>/dev/null
  fi | grep -v '^load average' >"$out"
}
read_words "$tmp/this.txt" &
read_words "$tmp/other.txt" "$other" &
wait
screens=$(grep -c '^== ' "$tmp/this.txt")
words=$(grep -E '^(system|local):' "$tmp/this.txt" | awk '{n += NF - 1} END {print n + 0}')
if [ "$screens" -eq 0 ] || ! grep -q '^== ' "$tmp/other.txt"; then
  echo "ocr_words_same: a build read no screen" >&2
  exit 2
fi
if diff "$tmp/this.txt" "$tmp/other.txt"; then
  echo "the same words on $screens screens ($words words and places, both engines)"
  exit 0
fi
echo "the readings differ (lines above: < this build, > $other)"
exit 1
