#!/usr/bin/env bash
# Choosing settings: what each setting of wavmend finds and changes, measured on real music
# with pops of known place and size put in.
#
#   bash bench/settings/run.sh          # from anywhere; takes a few minutes
#   RATE=48000 bash bench/settings/run.sh   # the same music decoded at another rate, run
#                                           # through wavmend-safe (which takes it through a
#                                           # copy whose header says 44,100 Hz): only
#                                           # docs/settings-table-48000.md and
#                                           # docs/settings-by-size-48000.tsv are written
#
# 1. Installs what is missing (sox with its MP3 and Ogg Vorbis readers, gnuplot) and builds
#    a Release wavmend into build-settings/ with the small helper popscore.cpp.
# 2. Corpus: music shipped in Debian packages (the list below), fetched with
#    `apt-get download` and unpacked with `dpkg-deb -x` into build-settings/work/ (nothing
#    is installed), decoded with sox to 16-bit stereo 44,100 Hz WAVE (repeatable dither).
#    docs/settings-corpus.md records each file's package, version and licence.
# 3. Into every track go pops 0.2 to 0.3 s apart, their sizes (how far the popped sample
#    stands from the mean of its two neighbours) cycling from 64 to 32767, their kinds
#    cycling through both channels, the left one, the right one.
# 4. Every setting below runs on a fresh copy of each popped track with /L. A pop counts
#    as found when the log names its frame, as repaired when every popped sample of the
#    frame was changed; every other changed sample is a change that is not a pop.
# 5. Writes docs/settings-table.md (the table in the README), docs/settings-by-size.tsv
#    and the plot docs/settings-repaired.png (share of pops repaired against pop size,
#    one line per setting).
# build-settings/work/ keeps the packages and the decoded tracks (about 1.4 GB) for the
# next run; remove it when done.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$root/build-settings
work=$build/work
docs=$root/docs
jobs=${JOBS:-4}
rate=${RATE:-44100}
suffix=""
[[ $rate == 44100 ]] || suffix="-$rate"

# The settings measured, one a line.
settings=(
    "/E:1"
    "/E:1 /T:25"
    "/E:2"
    "/E:2 /T:10"
    "/E:2 /T:25"
    "/E:2 /T:50"
    "/E:2 /D:30"
    "/E:2 /D:300"
)

# The corpus: package, a pattern of the files taken (a path inside the package), how many
# of them (sorted by name), the licence, and a text its copyright file must contain.
corpus=(
    "asc-music|usr/share/games/asc/music/*.mp3|3|GPL-2+|License: GPL-2+"
    "drascula-music|usr/share/scummvm/drascula/audio/track*.ogg|10|Drascula-License (BSD-like)|License: Drascula-License"
    "singularity-music|usr/share/games/singularity/music/*.ogg|4|CC BY-SA 3.0|CREATIVE COMMONS PUBLIC LICENSE"
)

# ---- tools: install only what is missing ---------------------------------------------
as_root() { if [[ $(id -u) -eq 0 ]]; then "$@"; else sudo "$@"; fi; }
missing=()
command -v cmake >/dev/null 2>&1 || missing+=(cmake)
command -v c++ >/dev/null 2>&1 || missing+=(g++)
command -v sox >/dev/null 2>&1 || missing+=(sox)
[[ -n $(ls /usr/lib/*/sox/libsox_fmt_mp3.so 2>/dev/null) ]] || missing+=(libsox-fmt-mp3)
[[ -n $(ls /usr/lib/*/sox/libsox_fmt_vorbis.so 2>/dev/null) ]] || missing+=(libsox-fmt-base)
command -v gnuplot >/dev/null 2>&1 || missing+=(gnuplot-nox)
if ((${#missing[@]} > 0)); then
    echo "== installing: ${missing[*]}"
    as_root apt-get update -q
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# ---- build ---------------------------------------------------------------------------
echo "== building Release into $build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DWAVMEND_TESTS=OFF >/dev/null
cmake --build "$build" -j 6 --target wavmend wavmend-safe >/dev/null
c++ -O2 -std=c++20 -Wall -Wextra -Wpedantic -o "$build/popscore" "$here/popscore.cpp"
tool=$build/wavmend
popscore=$build/popscore

# ---- corpus --------------------------------------------------------------------------
tracks=$work/tracks$suffix
mkdir -p "$work/debs" "$work/pkgs" "$tracks" "$docs"
manifest=$work/manifest.tsv   # track, package, version, licence, file, seconds
: >"$manifest"
n=0
for entry in "${corpus[@]}"; do
    IFS='|' read -r package pattern take licence marker <<<"$entry"
    deb=$(ls "$work"/debs/"${package}"_*.deb 2>/dev/null | head -n 1 || true)
    if [[ -z $deb ]]; then
        echo "== fetching $package"
        # A machine whose package lists were never fetched knows no package yet.
        (cd "$work/debs" && apt-get download -q "$package" >/dev/null) ||
            { as_root apt-get update -q >/dev/null && (cd "$work/debs" && apt-get download -q "$package" >/dev/null); }
        deb=$(ls "$work"/debs/"${package}"_*.deb | head -n 1)
    fi
    version=$(dpkg-deb -f "$deb" Version)
    tree=$work/pkgs/$package
    [[ -d $tree ]] || dpkg-deb -x "$deb" "$tree"
    copyright=$tree/usr/share/doc/$package/copyright
    if ! grep -qF "$marker" "$copyright"; then
        echo "the copyright file of $package no longer says \"$marker\": check its licence" >&2
        exit 1
    fi
    mapfile -t files < <(cd "$tree" && compgen -G "$pattern" | sort -V | head -n "$take")
    for file in "${files[@]}"; do
        n=$((n + 1))
        track=$(printf 't%02d' "$n")
        printf '%s\t%s\t%s\t%s\t%s\n' "$track" "$package" "$version" "$licence" "$file" >>"$manifest"
    done
done

echo "== decoding $n tracks to 16-bit stereo $rate Hz"
decode() {  # track file: decode once, then put the pops in
    local wav=$tracks/$1.wav
    if [[ ! -s $wav ]]; then
        sox -R -V1 "$2" -r "$rate" -c 2 -b 16 -e signed-integer "$wav.tmp.wav"
        mv "$wav.tmp.wav" "$wav"
    fi
    "$popscore" inject "$wav" "$tracks/$1.popped.wav" "$tracks/$1.truth" "${1#t}"
}
running=0
while IFS=$'\t' read -r track package version licence file; do
    decode "$track" "$work/pkgs/$package/$file" &
    running=$((running + 1))
    if ((running >= jobs)); then wait -n; running=$((running - 1)); fi
done <"$manifest"
while ((running > 0)); do wait -n; running=$((running - 1)); done

# ---- runs ----------------------------------------------------------------------------
echo "== running ${#settings[@]} settings on every track"
rm -rf "$work/runs"
one_track() {  # track: every setting on a fresh copy, scored
    local track=$1 s dir log
    for s in "${!settings[@]}"; do
        dir=$work/runs/$s/$track
        mkdir -p "$dir"
        cp "$tracks/$track.popped.wav" "$dir/$track.wav"
        # shellcheck disable=SC2086 # a setting is several options
        if [[ -z $suffix ]]; then
            (cd "$dir" && "$tool" "$track.wav" ${settings[$s]} /L >console.txt) || {
                echo "wavmend $track.wav ${settings[$s]} /L failed with exit code $?" >&2
                return 1
            }
            log=$dir/${track^^}.LOG
        else
            (cd "$dir" && "$build/wavmend-safe" --wavmend "$tool" ${settings[$s]} "$track.wav" >console.txt) || {
                echo "wavmend-safe ${settings[$s]} $track.wav failed with exit code $?" >&2
                return 1
            }
            log=$dir/$track.wav.log
            cp "$log" "$dir/console.txt"  # its memory warning, if any
        fi
        "$popscore" score "$tracks/$track.wav" "$tracks/$track.popped.wav" "$dir/$track.wav" \
            "$tracks/$track.truth" "$log" >"$dir/score.txt"
        rm "$dir/$track.wav"
    done
}
running=0
failed=0
while IFS=$'\t' read -r track _; do
    one_track "$track" &
    running=$((running + 1))
    if ((running >= jobs)); then wait -n || failed=1; running=$((running - 1)); fi
done <"$manifest"
while ((running > 0)); do wait -n || failed=1; running=$((running - 1)); done
((failed == 0)) || exit 1

# ---- tables and plot -----------------------------------------------------------------
seconds=0
for track in $(cut -f1 "$manifest"); do
    s=$(soxi -D "$tracks/$track.wav")
    seconds=$(awk -v a="$seconds" -v b="$s" 'BEGIN { print a + b }')
done
minutes=$(awk -v s="$seconds" 'BEGIN { printf "%.1f", s / 60 }')

[[ -n $suffix ]] || {
    echo "# The settings corpus"
    echo
    echo "Made by \`bench/settings/run.sh\`: music shipped in Debian packages, decoded with sox to"
    echo "16-bit stereo 44,100 Hz WAVE; $n tracks, $minutes minutes in all."
    echo
    echo "| track | package | version | licence | file in the package | length |"
    echo "|---|---|---|---|---|---|"
    while IFS=$'\t' read -r track package version licence file; do
        len=$(soxi -d "$tracks/$track.wav" | sed 's/^00://; s/\.[0-9]*$//')
        echo "| $track | $package | $version | $licence | \`/$file\` | $len |"
    done <"$manifest"
} >"$docs/settings-corpus.md"

# by size: setting, kind (both or one), size, count, found, repaired
bysize=$docs/settings-by-size$suffix.tsv
{
    printf 'setting\tkind\tsize\tpops\tfound\trepaired\n'
    for s in "${!settings[@]}"; do
        cat "$work"/runs/"$s"/*/score.txt | awk -v name="${settings[$s]}" '
            $1 == "pop" { k = ($2 == "both") ? "both" : "one"; key = k "\t" $3
                          c[key] += $4; f[key] += $5; r[key] += $6 }
            END { for (key in c) printf "%s\t%s\t%d\t%d\t%d\n", name, key, c[key], f[key], r[key] }' |
            sort -t$'\t' -k2,2 -k3,3n
    done
} >"$bysize"

share() {  # setting kind low high: "repaired% (found%)" of the pops of that kind in sizes low..high
    awk -F'\t' -v name="$1" -v kind="$2" -v lo="$3" -v hi="$4" '
        NR > 1 && $1 == name && $2 == kind && $3 >= lo && $3 <= hi { c += $4; f += $5; r += $6 }
        END { rs = sprintf("%.0f %%", 100 * r / c); fs = sprintf("%.0f %%", 100 * f / c)
              if (rs == fs) print rs; else print rs " (found " fs ")" }' "$bysize"
}
table=$docs/settings-table$suffix.md
{
    echo "| setting | both channels, 64 to 256 | both, 512 to 2048 | both, 4096 to 32767 | one channel, 64 to 256 | one, 512 to 2048 | one, 4096 to 32767 | other samples changed | per hour | largest | scan cut short |"
    echo "|---|---|---|---|---|---|---|---|---|---|---|"
    for s in "${!settings[@]}"; do
        name=${settings[$s]}
        other=$(cat "$work"/runs/"$s"/*/score.txt | awk '$1 == "other" { n += $2; if ($3 > m) m = $3 } END { print n, m }')
        read -r changed largest <<<"$other"
        ((changed > 0)) || largest="-"
        short=$(grep -l "not all of pops found" "$work"/runs/"$s"/*/console.txt | wc -l || true)
        per_hour=$(awk -v n="$changed" -v s="$seconds" 'BEGIN { printf "%.0f", n * 3600 / s }')
        echo "| \`$name\` | $(share "$name" both 64 256) | $(share "$name" both 512 2048) | $(share "$name" both 4096 32767) | $(share "$name" one 64 256) | $(share "$name" one 512 2048) | $(share "$name" one 4096 32767) | $changed | $per_hour | $largest | $short of $n |"
    done
    pops=$(awk -F'\t' -v name="${settings[0]}" 'NR > 1 && $1 == name { c[$2] += $4 } END { printf "%d pops in both channels and %d in one", c["both"], c["one"] }' "$bysize")
    echo
    echo "$n tracks, $minutes minutes${suffix:+ at $rate Hz}, $pops; figures are the share repaired (and, where it differs, found)."
    echo "Other samples changed: samples that were not popped and were changed, all tracks together; largest:"
    echo "the largest such change; scan cut short: tracks whose scan reached 64,000 findings and stopped."
} >"$table"

if [[ -n $suffix ]]; then  # another rate: the table only
    echo "== table ($table):"
    cat "$table"
    exit 0
fi

# Plot: share repaired against size, one panel for pops in both channels, one for pops in
# one channel, one line per setting (the same colour in both panels).
plotdata=$work/plot.dat
: >"$plotdata"
for kind in both one; do
    for s in "${!settings[@]}"; do
        echo "# ${settings[$s]} $kind" >>"$plotdata"
        awk -F'\t' -v name="${settings[$s]}" -v kind="$kind" \
            'NR > 1 && $1 == name && $2 == kind { printf "%d %.2f\n", $3, 100 * $6 / $4 }' "$bysize" >>"$plotdata"
        printf '\n\n' >>"$plotdata"
    done
done
plot_panel() {  # first-index title key
    printf "set title '%s'\n" "$2"
    echo "$3"
    printf "plot "
    for s in "${!settings[@]}"; do
        [[ $s -gt 0 ]] && printf ", "
        # Settings that measure alike draw the same line: the earlier ones are drawn wider
        # and with other points, so that each still shows.
        printf "'%s' index %d with linespoints lc %d pt %d ps 0.9 lw %.1f title '%s'" \
            "$plotdata" "$(($1 + s))" "$((s + 1))" "$((4 + 2 * s))" "$(awk -v s="$s" -v n="${#settings[@]}" 'BEGIN { print 1.5 + 3 * (n - 1 - s) / (n - 1) }')" "${settings[$s]}"
    done
    echo
}
{
    echo "set terminal pngcairo size 1200,560 font 'Sans,11'"
    echo "set output '$docs/settings-repaired.png'"
    echo "set multiplot layout 1,2 title 'Share of pops repaired against pop size ($n tracks, $minutes minutes of music)'"
    echo "set xlabel 'pop size (distance from the mean of its neighbours; full scale 32767)'"
    echo "set ylabel 'pops repaired (%)'"
    echo "set logscale x 2"
    echo "set xrange [48:44000]"
    echo "set yrange [-2:102]"
    echo "set xtics (64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384, 32767) rotate by -45"
    echo "set grid"
    plot_panel 0 "pops in both channels" "set key left top"
    plot_panel "${#settings[@]}" "pops in one channel" "set key left top"
    echo "unset multiplot"
} >"$work/plot.gp"
gnuplot "$work/plot.gp"

echo "== corpus: $docs/settings-corpus.md"
echo "== by size: $bysize"
echo "== plot: $docs/settings-repaired.png"
echo "== table ($docs/settings-table.md):"
cat "$table"
