#!/usr/bin/env bash
# Choosing settings: what each setting of wavmend finds and changes, measured on real music
# with pops of known place and size put in.
#
#   bash bench/settings/run.sh          # from anywhere; takes a few minutes
#
# 1. Installs what is missing (sox with its MP3 and Ogg Vorbis readers, gnuplot) and builds
#    a Release wavmend into build-settings/ with the small helper popscore.cpp.
# 2. Corpus: music shipped in Debian packages (the lists below), fetched with
#    `apt-get download` and unpacked with `dpkg-deb -x` into build-settings/work/ (nothing
#    is installed), decoded with sox to 16-bit stereo 44,100 Hz WAVE (repeatable dither).
#    Three sets, measured and reported apart: "quiet" (t01..: the tracks as shipped),
#    "raised" (r01..: the quiet tracks raised as loud mastering does, normalised to
#    +6 dB over full scale and clipped) and "loud" (l01..: guitar rock and metal songs
#    whose stems, mixed at unity as their game plays them, clip already).
#    docs/settings-corpus.md records each file's package, version and licence.
# 3. Into every track go pops 0.2 to 0.3 s apart, their sizes (how far the popped sample
#    stands from the mean of its two neighbours) cycling from 64 to 32767, their kinds
#    cycling through both channels, the left one, the right one.
# 4. Every setting below runs on a fresh copy of each popped track with /L. A pop counts
#    as found when the log names its frame, as repaired when every popped sample of the
#    frame was changed; every other changed sample is a change that is not a pop.
# 5. Writes docs/settings-table.md (the table in the README), docs/settings-by-size.tsv
#    and the plot docs/settings-repaired.png (share of pops repaired against pop size,
#    one line per setting), all of the quiet set; docs/settings-loud.md (the same table
#    for the raised and the loud sets) and docs/settings-doubtful.md (how many repaired
#    pops and changes of music each suspect rule of the review page marks, per set).
# build-settings/work/ keeps the packages and the decoded tracks (about 1.4 GB) for the
# next run; remove it when done.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$root/build-settings
work=$build/work
docs=$root/docs
jobs=${JOBS:-4}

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

# The corpus: its set (quiet or loud), package, a pattern of the files taken (a path inside
# the package), how many of them (sorted by name), the licence, and a text its copyright
# file must contain. A loud file is a song's backing track: every .ogg beside it (its
# stems) is mixed in at unity.
corpus=(
    "quiet|asc-music|usr/share/games/asc/music/*.mp3|3|GPL-2+|License: GPL-2+"
    "quiet|drascula-music|usr/share/scummvm/drascula/audio/track*.ogg|10|Drascula-License (BSD-like)|License: Drascula-License"
    "quiet|singularity-music|usr/share/games/singularity/music/*.ogg|4|CC BY-SA 3.0|CREATIVE COMMONS PUBLIC LICENSE"
    "loud|fretsonfire-songs-muldjord|usr/share/games/fretsonfire/data/songs/muldjord/*/song.ogg|4|CC BY-SA 3.0|Attribution ShareAlike licence 3.0"
    "loud|fretsonfire-songs-sectoid|usr/share/games/fretsonfire/data/songs/sectoid/*/song.ogg|4|Expat (MIT)|Permission is hereby granted, free of charge"
)
# How far the raised set is raised: its peak, in dB over full scale, before clipping.
raise_db=6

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
cmake --build "$build" -j 6 --target wavmend >/dev/null
# popscore reads logs and marks suspects with the companion's own code.
c++ -O2 -std=c++20 -Wall -Wextra -Wpedantic -I"$root/safe/review" -I"$root/safe/base" -I"$root/include" -o "$build/popscore" "$here/popscore.cpp" \
    "$root/safe/review/doubtful_repairs.cpp" "$root/safe/base/activity_log_reader.cpp"
tool=$build/wavmend
popscore=$build/popscore

# ---- corpus --------------------------------------------------------------------------
mkdir -p "$work/debs" "$work/pkgs" "$work/tracks" "$docs"
manifest=$work/manifest.tsv   # track, package, version, licence, file (a raised track: its quiet one)
: >"$manifest"
n=0
loud=0
for entry in "${corpus[@]}"; do
    IFS='|' read -r set package pattern take licence marker <<<"$entry"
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
        if [[ $set == quiet ]]; then
            n=$((n + 1))
            track=$(printf 't%02d' "$n")
        else
            loud=$((loud + 1))
            track=$(printf 'l%02d' "$loud")
        fi
        printf '%s\t%s\t%s\t%s\t%s\n' "$track" "$package" "$version" "$licence" "$file" >>"$manifest"
    done
done
# The raised set: every quiet track again, louder.
while IFS=$'\t' read -r track package version licence file; do
    [[ $track == t* ]] || continue
    printf '%s\t%s\t%s\t%s\t%s\n' "r${track#t}" "$package" "$version" "$licence" "$track" >>"$manifest"
done < <(cat "$manifest")

echo "== decoding $n quiet, $n raised and $loud loud tracks to 16-bit stereo 44,100 Hz"
decode() {  # track file: decode once, then put the pops in
    local wav=$work/tracks/$1.wav stems=()
    if [[ ! -s $wav ]]; then
        case $1 in
            t*) sox -R -V1 "$2" -r 44100 -c 2 -b 16 -e signed-integer "$wav.tmp.wav" ;;
            r*) sox -R -V1 "$work/tracks/t${1#r}.wav" "$wav.tmp.wav" gain -n "$raise_db" ;;
            l*) for stem in "$(dirname "$2")"/*.ogg; do stems+=(-v 1 "$stem"); done
                sox -R -V1 -m "${stems[@]}" -r 44100 -c 2 -b 16 -e signed-integer "$wav.tmp.wav" ;;
        esac
        mv "$wav.tmp.wav" "$wav"
    fi
    # Each track its own seed: the number of the track, 100 more in the raised set, 200 in the loud one.
    local offset=0
    case $1 in r*) offset=100 ;; l*) offset=200 ;; esac
    local seed=$((10#${1:1} + offset))
    "$popscore" inject "$wav" "$work/tracks/$1.popped.wav" "$work/tracks/$1.truth" "$seed"
}
# The quiet tracks first: the raised ones are made from them.
for pass in '^[tl]' '^r'; do
    running=0
    while IFS=$'\t' read -r track package version licence file; do
        [[ $track =~ $pass ]] || continue
        decode "$track" "$work/pkgs/$package/$file" &
        running=$((running + 1))
        if ((running >= jobs)); then wait -n; running=$((running - 1)); fi
    done <"$manifest"
    while ((running > 0)); do wait -n; running=$((running - 1)); done
done

# ---- runs ----------------------------------------------------------------------------
echo "== running ${#settings[@]} settings on every track"
rm -rf "$work/runs"
one_track() {  # track: every setting on a fresh copy, scored
    local track=$1 s dir
    for s in "${!settings[@]}"; do
        dir=$work/runs/$s/$track
        mkdir -p "$dir"
        cp "$work/tracks/$track.popped.wav" "$dir/$track.wav"
        # shellcheck disable=SC2086 # a setting is several options
        (cd "$dir" && "$tool" "$track.wav" ${settings[$s]} /L >console.txt) || {
            echo "wavmend $track.wav ${settings[$s]} /L failed with exit code $?" >&2
            return 1
        }
        "$popscore" score "$work/tracks/$track.wav" "$work/tracks/$track.popped.wav" "$dir/$track.wav" \
            "$work/tracks/$track.truth" "$dir/${track^^}.LOG" >"$dir/score.txt"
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
set_seconds() {  # prefix: the length of the set's tracks together, in seconds
    local total=0 track
    for track in $(cut -f1 "$manifest" | grep "^$1"); do
        total=$(awk -v a="$total" -v b="$(soxi -D "$work/tracks/$track.wav")" 'BEGIN { print a + b }')
    done
    echo "$total"
}
minutes_of() { awk -v s="$1" 'BEGIN { printf "%.1f", s / 60 }'; }
seconds=$(set_seconds t)
minutes=$(minutes_of "$seconds")
loud_seconds=$(set_seconds l)

{
    echo "# The settings corpus"
    echo
    echo "Made by \`bench/settings/run.sh\`: music shipped in Debian packages, decoded with sox to"
    echo "16-bit stereo 44,100 Hz WAVE, in three sets measured apart. Quiet: $n tracks as shipped,"
    echo "$minutes minutes. Raised: the same $n tracks normalised to +$raise_db dB over full scale and"
    echo "clipped, as loud mastering raises music (r01 is t01 raised, and so on). Loud: $loud rock and metal songs,"
    echo "each its game's stems (backing track and guitar) mixed at unity as the game plays them,"
    echo "which clip already; $(minutes_of "$loud_seconds") minutes."
    echo
    echo "| track | package | version | licence | file in the package | length |"
    echo "|---|---|---|---|---|---|"
    while IFS=$'\t' read -r track package version licence file; do
        [[ $track == r* ]] && continue
        len=$(soxi -d "$work/tracks/$track.wav" | sed 's/^00://; s/\.[0-9]*$//')
        stems=""
        [[ $track == l* ]] && stems=" with the stems beside it"
        echo "| $track | $package | $version | $licence | \`/$file\`$stems | $len |"
    done <"$manifest"
} >"$docs/settings-corpus.md"

bysize_of() {  # prefix: setting, kind (both or one), size, count, found, repaired
    printf 'setting\tkind\tsize\tpops\tfound\trepaired\n'
    for s in "${!settings[@]}"; do
        cat "$work"/runs/"$s"/"$1"*/score.txt | awk -v name="${settings[$s]}" '
            $1 == "pop" { k = ($2 == "both") ? "both" : "one"; key = k "\t" $3
                          c[key] += $4; f[key] += $5; r[key] += $6 }
            END { for (key in c) printf "%s\t%s\t%d\t%d\t%d\n", name, key, c[key], f[key], r[key] }' |
            sort -t$'\t' -k2,2 -k3,3n
    done
}
bysize=$docs/settings-by-size.tsv
bysize_of t >"$bysize"

share() {  # file setting kind low high: "repaired% (found%)" of the pops of that kind in sizes low..high
    awk -F'\t' -v name="$2" -v kind="$3" -v lo="$4" -v hi="$5" '
        NR > 1 && $1 == name && $2 == kind && $3 >= lo && $3 <= hi { c += $4; f += $5; r += $6 }
        END { rs = sprintf("%.0f %%", 100 * r / c); fs = sprintf("%.0f %%", 100 * f / c)
              if (rs == fs) print rs; else print rs " (found " fs ")" }' "$1"
}
table_of() {  # prefix bysize seconds tracks: the table of a set
    local prefix=$1 sizes=$2 length=$3 count=$4 name other changed largest short per_hour
    echo "| setting | both channels, 64 to 256 | both, 512 to 2048 | both, 4096 to 32767 | one channel, 64 to 256 | one, 512 to 2048 | one, 4096 to 32767 | other samples changed | per hour | largest | scan cut short |"
    echo "|---|---|---|---|---|---|---|---|---|---|---|"
    for s in "${!settings[@]}"; do
        name=${settings[$s]}
        other=$(cat "$work"/runs/"$s"/"$prefix"*/score.txt | awk '$1 == "other" { n += $2; if ($3 > m) m = $3 } END { print n, m }')
        read -r changed largest <<<"$other"
        ((changed > 0)) || largest="-"
        short=$(grep -l "not all of pops found" "$work"/runs/"$s"/"$prefix"*/console.txt | wc -l || true)
        per_hour=$(awk -v n="$changed" -v s="$length" 'BEGIN { printf "%.0f", n * 3600 / s }')
        echo "| \`$name\` | $(share "$sizes" "$name" both 64 256) | $(share "$sizes" "$name" both 512 2048) | $(share "$sizes" "$name" both 4096 32767) | $(share "$sizes" "$name" one 64 256) | $(share "$sizes" "$name" one 512 2048) | $(share "$sizes" "$name" one 4096 32767) | $changed | $per_hour | $largest | $short of $count |"
    done
}
notes() {  # bysize tracks minutes
    local pops
    pops=$(awk -F'\t' -v name="${settings[0]}" 'NR > 1 && $1 == name { c[$2] += $4 } END { printf "%d pops in both channels and %d in one", c["both"], c["one"] }' "$1")
    echo
    echo "$2 tracks, $3 minutes, $pops; figures are the share repaired (and, where it differs, found)."
    echo "Other samples changed: samples that were not popped and were changed, all tracks together; largest:"
    echo "the largest such change; scan cut short: tracks whose scan reached 64,000 findings and stopped."
}
table=$docs/settings-table.md
{
    table_of t "$bysize" "$seconds" "$n"
    notes "$bysize" "$n" "$minutes"
} >"$table"

bysize_of r >"$work/by-size-raised.tsv"
bysize_of l >"$work/by-size-loud.tsv"
{
    echo "# Settings on loud masters"
    echo
    echo "Made by \`bench/settings/run.sh\` with the quiet set's table (docs/settings-table.md); the sets"
    echo "are described in docs/settings-corpus.md."
    echo
    echo "## Raised: the quiet tracks normalised to +$raise_db dB over full scale and clipped"
    echo
    table_of r "$work/by-size-raised.tsv" "$seconds" "$n"
    notes "$work/by-size-raised.tsv" "$n" "$minutes"
    echo
    echo "## Loud: rock and metal songs that clip as they are mixed"
    echo
    table_of l "$work/by-size-loud.tsv" "$loud_seconds" "$loud"
    notes "$work/by-size-loud.tsv" "$loud" "$(minutes_of "$loud_seconds")"
} >"$docs/settings-loud.md"

# What the review page's suspect rules mark among the findings each setting repaired.
{
    echo "# The review page's suspect rules on the settings corpus"
    echo
    echo "Made by \`bench/settings/run.sh\`. For every setting and set: the findings the run repaired at"
    echo "a pop that was put in (pops) and elsewhere (music: a change of the music), and how many of"
    echo "each the rules of safe/review/doubtful_repairs.h mark: clipped (a neighbour within 3 frames at 99 % of"
    echo "full scale or more), other (the other channel moves at the same frame by 40 % of the"
    echo "spike or more), dense (10 or more findings within a second), any (one rule or more)."
    for set in t:quiet r:raised l:loud; do
        echo
        echo "## ${set#*:}"
        echo
        echo "| setting | repaired: pops | repaired: music | clipped: pops | clipped: music | other: pops | other: music | dense: pops | dense: music | any: pops | any: music |"
        echo "|---|---|---|---|---|---|---|---|---|---|---|"
        for s in "${!settings[@]}"; do
            cat "$work"/runs/"$s"/"${set%%:*}"*/score.txt | awk -v name="${settings[$s]}" '
                $1 == "repairs" { rp += $2; rm += $3 }
                $1 == "suspect" { p[$2] += $3; m[$2] += $4 }
                END { printf "| `%s` | %d | %d | %d | %d | %d | %d | %d | %d | %d | %d |\n", name, rp, rm,
                      p["clipped"], m["clipped"], p["other"], m["other"], p["dense"], m["dense"], p["any"], m["any"] }'
        done
    done
} >"$docs/settings-doubtful.md"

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
echo "== loud masters: $docs/settings-loud.md"
echo "== suspect rules: $docs/settings-doubtful.md"
echo "== by size: $bysize"
echo "== plot: $docs/settings-repaired.png"
echo "== table ($docs/settings-table.md):"
cat "$table"
