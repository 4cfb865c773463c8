#!/usr/bin/env bash
# Makes docs/review-page.png, the README's picture of a review page: a generated
# 30-second track with pops of every class, repaired by wavmend-safe --report /E:2,
# and the page's top drawn by headless Chromium.
#
#   bash tools/review_picture.sh [BUILD_DIR]     (default: build)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
browser=$(command -v chromium || command -v chromium-browser || true)
if [[ -z $browser ]]; then
  echo "needs chromium (Debian package chromium)" >&2
  exit 1
fi
cmake --build "$build" -j "$(nproc)" --target wavmend wavmend-safe wavgen >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/wavgen" "$work/Track 03 - Adagio.wav" --seconds 30 --kind music --pops 40 --seed 3 --demo
(cd "$work" && "$build/wavmend-safe" --report /E:2 "Track 03 - Adagio.wav" >/dev/null)
flags=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
       --disable-component-update --disable-sync --hide-scrollbars "--user-data-dir=$work/profile"
       --window-size=1280,1400)
[[ $(id -u) -ne 0 ]] || flags+=(--no-sandbox)
"$browser" "${flags[@]}" "--screenshot=$root/docs/review-page.png" \
  "file://$work/Track 03 - Adagio.wav.html" 2>/dev/null
echo "wrote $root/docs/review-page.png"
