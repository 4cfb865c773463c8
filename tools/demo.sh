#!/usr/bin/env bash
# The demo run: wavmend on one generated file, then wavmend-safe on a small
# generated album (its run, table, sidecars, one rejected repair and an undo).
# Usage: tools/demo.sh BUILD_DIR   (everything happens in BUILD_DIR/demo)
set -eu
bin=$(cd "$1" && pwd)
demo="$bin/demo"
rm -rf "$demo"
mkdir -p "$demo/album"
cd "$demo"

# Prints the command (words with blanks in quotes), then runs it.
show() {
  local word line='$'
  for word in "$@"; do
    case $word in *' '*) line+=" '$word'" ;; *) line+=" $word" ;; esac
  done
  printf '\n%s\n' "$line"
  "$@"
}

"$bin/wavgen" demo.wav --seconds 20 --kind music --pops 12 --seed 7 --demo
echo "== wavmend on one file =="
# Redirected, wavmend writes every progress text; a terminal shows them in place.
printf '\n$ wavmend demo.wav /L   (progress texts left out)\n'
"$bin/wavmend" demo.wav /L | tr '\r' '\n' | grep -v -e '% done$' -e '^$'
show cat DEMO.LOG

echo
echo "== wavmend-safe on an album =="
# Names with blanks, an accent, and the same first eight characters, which would
# share one log with wavmend alone.
"$bin/wavgen" "album/Some Artist - 01 - Overture.wav" --seconds 6 --pops 5 --seed 11
"$bin/wavgen" "album/Some Artist - 02 - Abélard.wav" --seconds 5 --pops 4 --seed 12 --demo
"$bin/wavgen" "album/Some Artist - 03 - Finale.wav" --seconds 4 --pops 3 --seed 13
# A FLAC track and a mono radio piece at 48 kHz, which go through a private copy.
"$bin/wavgen" "album/Some Artist - 04 - Encore (live).flac" --seconds 4 --pops 4 --seed 14
"$bin/wavgen" "album/Some Artist - 05 - Radio piece (mono).wav" --seconds 3 --pops 3 --seed 15 --mono --rate 48000
cp -r album album-before
track="album/Some Artist - 02 - Abélard.wav"
show "$bin/wavmend-safe" -r --jobs 2 /E:2 --report --removed album
show ls album
# The review pages as the run left them, kept for a look after the undo below.
mkdir -p pages
cp album/*.html album/*.listen.wav album/*.wav album/*.flac pages/ 2>/dev/null || true
show cat "$track.labels.txt"
show cat "$track.undo"
frame=$(awk -F'#' 'NR == 1 { split($2, w, " "); print w[1] }' "$track.labels.txt")
echo
echo "Reject the first repair of track 02, then undo the rest of the album:"
show "$bin/wavmend-safe" --undo --frames "$frame" "$track"
show "$bin/wavmend-safe" --undo -r album
for f in album-before/*; do
  cmp "$f" "album/${f#album-before/}"
done
echo
echo "Every track, the FLAC one too, is back byte for byte (cmp found no difference),"
echo "and the undo left nothing of the runs beside them."
echo "The review pages as the run wrote them, with the tracks they play: $demo/pages/"
echo "(track 02's: $demo/pages/${track#album/}.html)"
