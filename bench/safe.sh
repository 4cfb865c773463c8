#!/usr/bin/env bash
# Benchmark of wavmend-safe against bare wavmend runs, every bound judged in one run.
#
#   bash bench/safe.sh   # RUNS=N timed rounds (default 7), BUILD_JOBS=N (default: all), PIN=CPU the processor of the
#                        # pinned rounds (default the last), MEMORY_RUNS=N rounds of the
#                        # 60-minute track (default 2), JOBS="1 2 4" the album at those
#                        # job counts too (default: only at as many jobs as processors),
#                        # BASE=DIR an earlier build's wavmend-safe (wavmend beside it)
#                        # measured in the same rounds, side by side with this one
#
# 1. Builds Release binaries in build-bench-safe/ and the timer bench/measure.cpp, which
#    records for each run its wall time, and from wait4 its processor time (user +
#    system) and peak resident memory: those of the companion and of every wavmend it
#    ran, the memory as the largest of those processes.
# 2. Generates, into bench/out/safe/: 10-minute music-like tracks with 600 pops (about
#    one a second): stereo 44,100 Hz, mono and stereo 48 kHz WAVE; a 60-minute stereo
#    track with 3600; and an album of 12 one-minute tracks (60 pops each).
# 3. Measures side by side, RUNS rounds after one that warms up, each run of the
#    companion on a fresh copy (the repair changes the track) made outside the timed
#    part, on disk and cached; prints min/median/max of each and judges the medians:
#    - pinned to one processor (taskset): `wavmend-safe /E:2` at most 2.5 x a bare
#      `wavmend /E:2 /L` in wall time and in processor time; the same command again on
#      the repaired track (a skip) at most 1.3 x the bare run;
#    - on all processors: `wavmend-safe /E:2` at most 2 x the bare run, the skip at most
#      1.3 x; mono and 48 kHz tracks within 10 % of the stereo one;
#    - the album at as many jobs as processors (at most 12): `wavmend-safe --jobs N
#      /E:2` at most 2 x the same bare `wavmend /E:2 /L` runs, N at once (xargs -P N);
#    - peak memory on the 60-minute track at most 8 MiB above a bare run's (the largest
#      of each over MEMORY_RUNS rounds).
#    The load average is printed before and after: other work on the host slows the
#    short bare runs more than the long ones, so the ratios are worth quoting only with it.
# 4. Then bench_sidecars (bench/sidecars.cpp) on the repaired track: the time its log
#    and labels take to be written again from the whole journal (goal: at most 10 % of
#    the wavmend-safe run), its review page as a run makes it (goal: at most 10 % of a
#    run with --report), and the journal's reading and the samples' checksum alone,
#    which the skipping run is compared with (goal: at most that and 30 ms for the
#    process, its lock and the header walk).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
build=$root/build-bench-safe
out=$root/bench/out/safe
runs=${RUNS:-7}
memory_runs=${MEMORY_RUNS:-2}
cores=$(nproc)  # the processors this process may use (taskset counts)
pin=${PIN:-$(($(nproc --all) - 1))}
top=$((cores < 12 ? cores : 12))  # the album has 12 tracks: more jobs cannot run at once

echo "== building Release into $build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DWAVMEND_TESTS=OFF >/dev/null
cmake --build "$build" -j "${BUILD_JOBS:-$cores}" --target wavmend wavmend-safe wavgen bench_sidecars >/dev/null
c++ -O2 -std=c++17 -o "$build/bench_measure" "$here/measure.cpp"
measure=$build/bench_measure
wavmend=$build/wavmend
safe=$build/wavmend-safe

mkdir -p "$out/album"
gen() { [ -f "$out/$1" ] || "$build/wavgen" "$out/$1" --kind music "${@:2}" >/dev/null; }
gen music10.wav --seconds 600 --pops 600 --seed 5
gen mono10.wav --seconds 600 --pops 600 --seed 5 --mono
gen rate48.wav --seconds 600 --pops 600 --seed 5 --rate 48000
gen music60.wav --seconds 3600 --pops 3600 --seed 7
for k in $(seq -w 1 12); do gen "album/track $k.wav" --seconds 60 --pops 60 --seed "$k"; done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fresh() {  # fresh copies of the named files into $work/run, on disk and cached
  rm -rf "$work/run"
  mkdir -p "$work/run"
  cp "$@" "$work/run/"
  # On disk and cached, as a user's tracks are: a sync in the timed run would
  # otherwise also write out the fresh copies.
  sync
  cat "$work"/run/* >/dev/null
}
# timed NAME ROUND COMMAND...: one run in $work/run, recorded as NAME after the warm-up.
timed() {
  local name=$1 round=$2
  shift 2
  (cd "$work/run" && "$measure" "$work/$name.$round" "$@" >/dev/null 2>&1 </dev/null)
  if [ "$(awk '{ print $3 }' "$work/$name.$round")" != 0 ]; then
    echo "$name ended with exit $(awk '{ print $3 }' "$work/$name.$round")" >&2
    exit 1
  fi
  if ((round > 0)); then cat "$work/$name.$round" >>"$work/$name"; fi
}
# column NAME N: the N-th field of every recorded run of NAME (1 wall, 2 KiB, 4 processor).
column() { awk -v c="$2" '{ print $c }' "$work/$1"; }
median() { column "$1" "$2" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# row LABEL NAME N: min/median/max in ms.
row() {
  column "$2" "$3" | sort -n | awk -v l="$1" '{ v[NR] = $1 * 1000 }
    END { printf "  %-44s %8.1f %8.1f %8.1f ms\n", l, v[1], v[int((NR + 1) / 2)], v[NR] }'
}
# judge WHAT A B N GOAL: the medians' ratio A / B of field N against "at most GOAL".
judge() {
  awk -v w="$1" -v a="$(median "$2" "$4")" -v b="$(median "$3" "$4")" -v g="$5" \
    'BEGIN { r = a / b; printf "%s: %s: %.3f x (at most %s)\n", (r <= g ? "PASS" : "FAIL"), w, r, g }'
}
load() { echo "== load average ($1): $(cut -d' ' -f1-3 /proc/loadavg)"; }
header() { printf '  %-44s %8s %8s %8s\n' "$1" min median max; }

load "before"
names=(pin_bare pin_safe pin_skip all_bare all_safe all_skip all_mono all_48 album_safe album_bare mem_bare mem_safe report
  base_pin_safe base_pin_skip base_all_safe base_all_skip base_album_safe base_mem_safe)
for n in "${names[@]}"; do : >"$work/$n"; done
tracks=("$out"/album/*.wav)
album=()  # their names in $work/run
for t in "${tracks[@]}"; do album+=("$(basename "$t")"); done
printf '%s\0' "${album[@]}" >"$work/list"
echo "== $runs rounds (and one to warm up); pinned to processor $pin; album at $top jobs of $cores processors"
for ((r = 0; r <= runs; r++)); do
  fresh "$out/music10.wav"
  timed pin_bare "$r" taskset -c "$pin" "$wavmend" music10.wav /E:2 /L
  fresh "$out/music10.wav"
  timed pin_safe "$r" taskset -c "$pin" "$safe" /E:2 music10.wav
  timed pin_skip "$r" taskset -c "$pin" "$safe" /E:2 music10.wav
  if [ -n "${BASE:-}" ]; then
    fresh "$out/music10.wav"
    timed base_pin_safe "$r" taskset -c "$pin" "$BASE/wavmend-safe" /E:2 music10.wav
    timed base_pin_skip "$r" taskset -c "$pin" "$BASE/wavmend-safe" /E:2 music10.wav
    fresh "$out/music10.wav"
    timed base_all_safe "$r" "$BASE/wavmend-safe" /E:2 music10.wav
    timed base_all_skip "$r" "$BASE/wavmend-safe" /E:2 music10.wav
    fresh "${tracks[@]}"
    timed base_album_safe "$r" "$BASE/wavmend-safe" --jobs "$top" /E:2 "${album[@]}"
  fi
  fresh "$out/music10.wav"
  timed all_bare "$r" "$wavmend" music10.wav /E:2 /L
  fresh "$out/music10.wav"
  timed all_safe "$r" "$safe" /E:2 music10.wav
  timed all_skip "$r" "$safe" /E:2 music10.wav
  fresh "$out/mono10.wav"
  timed all_mono "$r" "$safe" /E:2 mono10.wav
  fresh "$out/rate48.wav"
  timed all_48 "$r" "$safe" /E:2 rate48.wav
  fresh "${tracks[@]}"
  timed album_safe "$r" "$safe" --jobs "$top" /E:2 "${album[@]}"
  fresh "${tracks[@]}"
  timed album_bare "$r" sh -c 'xargs -0 -P "$1" -n 1 "$2" /E:2 /L <"$3"' sh "$top" "$wavmend" "$work/list"
done
# The 60-minute track: memory only, so fewer rounds, every one counted.
for ((r = 1; r <= memory_runs; r++)); do
  fresh "$out/music60.wav"
  timed mem_bare "$r" "$wavmend" music60.wav /E:2 /L
  fresh "$out/music60.wav"
  timed mem_safe "$r" "$safe" /E:2 music60.wav
  if [ -n "${BASE:-}" ]; then
    fresh "$out/music60.wav"
    timed base_mem_safe "$r" "$BASE/wavmend-safe" /E:2 music60.wav
  fi
done
load "after"

echo "== pinned to processor $pin: wall time"
header "10-minute stereo track, 600 pops"
row "wavmend /E:2 /L" pin_bare 1
row "wavmend-safe /E:2" pin_safe 1
row "the same again (skipped: repaired)" pin_skip 1
echo "== pinned to processor $pin: processor time (user + system, with its children)"
row "wavmend /E:2 /L" pin_bare 4
row "wavmend-safe /E:2" pin_safe 4
row "the same again (skipped: repaired)" pin_skip 4
echo "== on $cores processors: wall time (processor time of wavmend-safe: $(median all_safe 4 | awk '{ printf "%.1f", $1 * 1000 }') ms)"
row "wavmend /E:2 /L" all_bare 1
row "wavmend-safe /E:2" all_safe 1
row "the same again (skipped: repaired)" all_skip 1
row "wavmend-safe /E:2, mono WAVE" all_mono 1
row "wavmend-safe /E:2, stereo 48 kHz WAVE" all_48 1
echo "== album of 12 one-minute tracks at $top jobs: wall time"
row "wavmend-safe --jobs $top /E:2" album_safe 1
row "wavmend /E:2 /L, $top at once (xargs -P)" album_bare 1
echo "== 60-minute track, $memory_runs rounds: peak resident memory (the largest process)"
peak() { column "$1" 2 | sort -n | tail -n 1; }
printf '  %-44s %8.1f MiB\n' "wavmend /E:2 /L" "$(awk -v k="$(peak mem_bare)" 'BEGIN { print k / 1024 }')"
printf '  %-44s %8.1f MiB\n' "wavmend-safe /E:2" "$(awk -v k="$(peak mem_safe)" 'BEGIN { print k / 1024 }')"

if [ -n "${BASE:-}" ]; then
  echo "== the same rounds with $BASE/wavmend-safe"
  row "pinned, wall time" base_pin_safe 1
  row "pinned, processor time" base_pin_safe 4
  row "pinned, the skip, wall time" base_pin_skip 1
  row "all processors, wall time" base_all_safe 1
  row "all processors, the skip, wall time" base_all_skip 1
  row "album at $top jobs, wall time" base_album_safe 1
  printf '  %-44s %8.1f MiB\n' "60-minute track, peak memory" "$(awk -v k="$(peak base_mem_safe)" 'BEGIN { print k / 1024 }')"
fi

echo "== bounds (medians)"
judge "pinned, wavmend-safe over wavmend, wall time" pin_safe pin_bare 1 2.5
judge "pinned, wavmend-safe over wavmend, processor time" pin_safe pin_bare 4 2.5
judge "pinned, the skip over wavmend, wall time" pin_skip pin_bare 1 1.3
judge "all processors, wavmend-safe over wavmend, wall time" all_safe all_bare 1 2
judge "all processors, the skip over wavmend, wall time" all_skip all_bare 1 1.3
judge "mono over stereo, wavmend-safe" all_mono all_safe 1 1.1
judge "48 kHz over stereo, wavmend-safe" all_48 all_safe 1 1.1
judge "album at $top jobs over the bare runs at $top at once" album_safe album_bare 1 2
awk -v a="$(peak mem_safe)" -v b="$(peak mem_bare)" 'BEGIN { d = (a - b) / 1024;
  printf "%s: 60-minute track, wavmend-safe peak memory over wavmend: %+.1f MiB (at most 8)\n", (d <= 8 ? "PASS" : "FAIL"), d }'

# The sidecars, on the track the last all-processors round repaired and skipped.
fresh "$out/music10.wav"
(cd "$work/run" && "$safe" /E:2 music10.wav >/dev/null)
for ((r = 0; r <= runs; r++)); do
  fresh "$out/music10.wav"
  timed report "$r" "$safe" --report /E:2 music10.wav
done
fresh "$out/music10.wav"
(cd "$work/run" && "$safe" /E:2 music10.wav >/dev/null)
echo "== the sidecars of the 10-minute track ($(grep -c 'located on sample' "$work/run/music10.wav.log") findings)"
read -r _ view_ms _ page_ms _ skip_ms _ full_ms _ watch_ms < <("$build/safe/bench_sidecars" "$work/run/music10.wav" "$runs" | paste -sd ' ')
safe_ms=$(median all_safe 1 | awk '{ print $1 * 1000 }')
report_ms=$(median report 1 | awk '{ print $1 * 1000 }')
printf '  %-44s %8.1f ms\n' "wavmend-safe --report /E:2" "$report_ms"
printf '  %-44s %8.1f ms   %s %% of the wavmend-safe run\n' "log and labels from the journal" "$view_ms" \
  "$(awk -v a="$view_ms" -v b="$safe_ms" 'BEGIN { printf "%.1f", 100 * a / b }')"
printf '  %-44s %8.1f ms   %s %% of the --report run (%s ms of it the check'"'"'s overview)\n' \
  "review page from the journal" "$page_ms" "$(awk -v a="$page_ms" -v b="$report_ms" 'BEGIN { printf "%.1f", 100 * a / b }')" "$watch_ms"
printf '  %-44s %8.1f ms\n' "the same, overview read anew" "$full_ms"
printf '  %-44s %8.1f ms\n' "journal read + samples' checksum" "$skip_ms"
awk -v a="$view_ms" -v b="$safe_ms" 'BEGIN { print (a <= 0.1 * b ? "PASS" : "FAIL") ": log and labels at most 10 % of the run" }'
awk -v a="$page_ms" -v b="$report_ms" 'BEGIN { print (a <= 0.1 * b ? "PASS" : "FAIL") ": review page at most 10 % of the --report run" }'
awk -v a="$(median all_skip 1 | awk '{ print $1 * 1000 }')" -v b="$skip_ms" \
  'BEGIN { print (a <= b + 30 ? "PASS" : "FAIL") ": the skipping run at most its journal and checksum and 30 ms" }'

# The album at other job counts, when asked for: the speed-up over one job.
[ -n "${JOBS:-}" ] || exit 0
echo "== album of 12 one-minute tracks at other job counts, $runs rounds"
one=""
for n in $(printf '%s\n' $JOBS | sort -n | uniq); do
  : >"$work/jobs.$n"
  for ((r = 0; r <= runs; r++)); do
    fresh "${tracks[@]}"
    timed "jobs.$n" "$r" "$safe" --jobs "$n" /E:2 "${album[@]}"
  done
  t=$(median "jobs.$n" 1)
  [ -n "$one" ] || one=$t
  row "wavmend-safe --jobs $n /E:2 (speed-up $(awk -v a="$one" -v b="$t" 'BEGIN { printf "%.2f", a / b }'))" "jobs.$n" 1
done
