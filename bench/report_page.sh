#!/usr/bin/env bash
# Benchmark: how long headless Chromium takes to draw a review page of 60,000 findings.
#
#   bash bench/report_page.sh          # from anywhere; RUNS=N sets the timed runs (default 9)
#
# 1. Builds the sample-page generator (Release) into build-bench-page/.
# 2. Writes bench/out/report60k.wav.html: a 20-minute synthetic track with 60,000
#    findings (tools/report_sample.cpp), with the track and its listen file beside it,
#    and prints its size against the 10 MB bound and the listen file's against exactly
#    1.5 s (66,150 stereo frames) for each picture.
# 3. Opens it in one headless Chromium (the flags of the browser test), in a fresh tab
#    each time: one warm-up, then RUNS timed runs, each from the navigation command to
#    the second frame drawn after the page's load event.
# 4. Prints each time, the median with the fastest and slowest, and PASS or FAIL of the
#    median against the 3 s bound.
# Needs Node and the Debian package chromium.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
build=$root/build-bench-page
out=$root/bench/out
runs=${RUNS:-9}
if ! [[ $runs =~ ^[0-9]+$ ]] || ((runs < 3)); then
    echo "RUNS must be a whole number of at least 3" >&2
    exit 2
fi
command -v node >/dev/null 2>&1 || { echo "node is not installed" >&2; exit 2; }
command -v chromium >/dev/null 2>&1 || command -v chromium-browser >/dev/null 2>&1 ||
    { echo "chromium is not installed (apt-get install chromium)" >&2; exit 2; }

echo "== building the sample-page generator (Release) into $build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DWAVMEND_TESTS=OFF >/dev/null
cmake --build "$build" -j 4 --target report_sample >/dev/null

mkdir -p "$out"
page=$out/report60k.wav.html
"$build/safe/report_sample" "$page" --findings 60000 --seconds 1200 --seed 9
bytes=$(stat -c %s "$page")
echo "== $page: $bytes bytes (bound 10,000,000: $( ((bytes <= 10000000)) && echo PASS || echo FAIL))"
pictures=$(grep -o '<figure id=' "$page" | wc -l)
listen=$(stat -c %s "$out/report60k.wav.listen.wav")
want=$((44 + pictures * 66150 * 4))
echo "== listen file: $listen bytes for $pictures pictures (1.5 s each: $want: $( ((listen == want)) && echo PASS || echo FAIL))"
echo "== $(nproc) cores; $(chromium --version 2>/dev/null || chromium-browser --version)"
node "$here/report_page.mjs" "$page" "$runs"
