#!/usr/bin/env bash
# Benchmark of wavmend-safe against a bare wavmend run, and of its --jobs.
#
#   bash bench/safe.sh        # RUNS=N timed rounds (default 9), JOBS="1 2 4" job counts
#
# 1. Builds Release binaries in build-bench-safe/.
# 2. Generates, into bench/out/safe/: a 10-minute music-like track with 600 pops (about
#    one a second) and an album of 12 one-minute tracks (60 pops each).
# 3. Single track: RUNS alternating rounds of `wavmend /E:2 /L` and `wavmend-safe /E:2`,
#    each on a fresh copy of the track made (and read once, so it is cached) outside the
#    timed part; prints the medians, their ratio (goal: at most 4), and the sidecar sizes.
#    Then the same wavmend-safe command again on the repaired track, which it skips as
#    repaired already (its cost: the journal's reading and one checksum of the samples).
#    Then bench_sidecars (bench/sidecars.cpp) on the repaired track: the time its log
#    and labels take to be written again from the whole journal (goal: at most 10 % of
#    the wavmend-safe run), the time of its review page made as a run makes it, its
#    overview from the check's read (goal: at most 10 % of a run with --report, which
#    writes it), the same page with a read of its own (as an undo makes it), and the
#    time of the journal's reading and the samples' checksum alone, which the skipping
#    run is compared with (goal: at most that and 30 ms for the process, its lock and
#    the header walk). The --report run's median less the plain run's is what the
#    page costs a run as it is: a run makes its sidecars while its repairs are being
#    synced to the disk.
# 4. Album: for each N in JOBS (default 1, 2, 4 and the number of processors this
#    process may use, at most 12), RUNS rounds of `wavmend-safe --jobs N /E:2` on fresh
#    copies of the 12 tracks, each followed by the same wavmend runs bare, N tracks at
#    once (bench/bare_album.cpp: for each track `wavmend /E:0 /L`, then `wavmend /E:2
#    /L`); prints both medians, the companion's time over the bare runs' (goal: at most
#    2 with N the processors, at most 12) and the speed-up over one job.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
build=$root/build-bench-safe
out=$root/bench/out/safe
runs=${RUNS:-9}
cores=$(nproc)  # the processors this process may use (taskset counts)

echo "== building Release into $build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DWAVMEND_TESTS=OFF >/dev/null
cmake --build "$build" -j "$cores" --target wavmend wavmend-safe wavgen bench_sidecars >/dev/null
c++ -O2 -std=c++17 -o "$build/bench_measure" "$here/measure.cpp"
c++ -O2 -std=c++17 -o "$build/bench_bare_album" "$here/bare_album.cpp"
measure=$build/bench_measure
bare_album=$build/bench_bare_album

mkdir -p "$out/album"
[ -f "$out/music10.wav" ] || "$build/wavgen" "$out/music10.wav" --seconds 600 --kind music --pops 600 --seed 5
for k in $(seq -w 1 12); do
  f="$out/album/track $k.wav"
  [ -f "$f" ] || "$build/wavgen" "$f" --seconds 60 --kind music --pops 60 --seed "$k"
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
fresh() {  # fresh copies of the named files into $work/run, read once so they are cached
  rm -rf "$work/run"
  mkdir -p "$work/run"
  cp "$@" "$work/run/"
  # On disk and cached, as a user's tracks are: a sync in the timed run would
  # otherwise also write out the fresh copies.
  sync
  cat "$work"/run/* >/dev/null
}

echo "== one 10-minute track, /E:2, $runs rounds"
: >"$work/bare"
: >"$work/safe"
: >"$work/skip"
: >"$work/report"
for ((r = 0; r <= runs; r++)); do
  fresh "$out/music10.wav"
  (cd "$work/run" && "$measure" "$work/bare.$r" "$build/wavmend" music10.wav /E:2 /L >/dev/null)
  fresh "$out/music10.wav"
  (cd "$work/run" && "$measure" "$work/safe.$r" "$build/wavmend-safe" /E:2 music10.wav >/dev/null)
  (cd "$work/run" && "$measure" "$work/skip.$r" "$build/wavmend-safe" /E:2 music10.wav >/dev/null)
  fresh "$out/music10.wav"
  (cd "$work/run" && "$measure" "$work/report.$r" "$build/wavmend-safe" --report /E:2 music10.wav >/dev/null)
  if ((r > 0)); then  # round 0 warms up
    cat "$work/bare.$r" >>"$work/bare"
    cat "$work/safe.$r" >>"$work/safe"
    cat "$work/skip.$r" >>"$work/skip"
    cat "$work/report.$r" >>"$work/report"
  fi
done
bare=$(median <"$work/bare")
safe=$(median <"$work/safe")
ratio=$(awk -v a="$safe" -v b="$bare" 'BEGIN { printf "%.2f", a / b }')
printf '%-34s %8.1f ms\n' "wavmend /E:2 /L" "$(awk -v t="$bare" 'BEGIN { print t * 1000 }')"
printf '%-34s %8.1f ms   %s x wavmend\n' "wavmend-safe /E:2" "$(awk -v t="$safe" 'BEGIN { print t * 1000 }')" "$ratio"
skip=$(median <"$work/skip")
printf '%-34s %8.1f ms   %s x wavmend\n' "the same again (skipped: repaired)" "$(awk -v t="$skip" 'BEGIN { print t * 1000 }')" \
  "$(awk -v a="$skip" -v b="$bare" 'BEGIN { printf "%.2f", a / b }')"
findings=$(grep -c 'located on sample' "$work/run/music10.wav.log")
echo "sidecars for $findings findings: $(cd "$work/run" && stat -c '%n %s bytes' music10.wav.undo music10.wav.log music10.wav.labels.txt | paste -sd ';' | sed 's/;/; /g')"
awk -v r="$ratio" 'BEGIN { print (r <= 4 ? "PASS" : "FAIL") ": wavmend-safe at most 4 x wavmend (" r ")" }'
read -r _ view_ms _ page_ms _ skip_ms _ full_ms _ watch_ms < <("$build/safe/bench_sidecars" "$work/run/music10.wav" "$runs" | paste -sd ' ')
safe_ms=$(awk -v t="$safe" 'BEGIN { print t * 1000 }')
report_ms=$(median <"$work/report" | awk '{ print $1 * 1000 }')
skip_run_ms=$(awk -v t="$skip" 'BEGIN { print t * 1000 }')
printf '%-34s %8.1f ms\n' "wavmend-safe --report /E:2" "$report_ms"
printf '%-34s %8.1f ms   %s %% of the wavmend-safe run\n' "log and labels from the journal" "$view_ms" \
  "$(awk -v a="$view_ms" -v b="$safe_ms" 'BEGIN { printf "%.1f", 100 * a / b }')"
printf '%-34s %8.1f ms   %s %% of the --report run (%s ms of it the check'"'"'s overview)\n' "review page from the journal" \
  "$page_ms" "$(awk -v a="$page_ms" -v b="$report_ms" 'BEGIN { printf "%.1f", 100 * a / b }')" "$watch_ms"
printf '%-34s %8.1f ms\n' "the same, overview read anew" "$full_ms"
in_run=$(awk -v a="$report_ms" -v b="$safe_ms" 'BEGIN { printf "%.1f", a - b }')
printf '%-34s %8.1f ms   %s %% of the --report run\n' "--report run less the plain run" "$in_run" \
  "$(awk -v a="$in_run" -v b="$report_ms" 'BEGIN { printf "%.1f", 100 * a / b }')"
printf '%-34s %8.1f ms\n' "journal read + samples' checksum" "$skip_ms"
awk -v a="$view_ms" -v b="$safe_ms" 'BEGIN { print (a <= 0.1 * b ? "PASS" : "FAIL") ": log and labels at most 10 % of the run" }'
awk -v a="$page_ms" -v b="$report_ms" 'BEGIN { print (a <= 0.1 * b ? "PASS" : "FAIL") ": review page at most 10 % of the --report run" }'
awk -v a="$skip_run_ms" -v b="$skip_ms" \
  'BEGIN { print (a <= b + 30 ? "PASS" : "FAIL") ": the skipping run at most its journal and checksum and 30 ms" }'

top=$((cores < 12 ? cores : 12))  # the album has 12 tracks: more jobs cannot run at once
jobs=${JOBS:-"1 2 4 $top"}
echo "== album of 12 one-minute tracks, /E:2, $runs rounds ($cores cores)"
one=""
for n in $(printf '%s\n' $jobs | sort -n | uniq); do
  : >"$work/jobs"
  : >"$work/bare_jobs"
  for ((r = 0; r <= runs; r++)); do
    fresh "$out"/album/*.wav
    # measure appends: a file of its own for each job count and round.
    (cd "$work/run" && "$measure" "$work/jobs.$n.$r" "$build/wavmend-safe" --jobs "$n" /E:2 ./*.wav >/dev/null)
    fresh "$out"/album/*.wav
    (cd "$work/run" && "$measure" "$work/bare.$n.$r" "$bare_album" "$n" "$build/wavmend" /E:2 -- ./*.wav)
    if ((r > 0)); then
      cat "$work/jobs.$n.$r" >>"$work/jobs"
      cat "$work/bare.$n.$r" >>"$work/bare_jobs"
    fi
  done
  t=$(median <"$work/jobs")
  b=$(median <"$work/bare_jobs")
  [ -n "$one" ] || one=$t
  speedup=$(awk -v a="$one" -v b="$t" 'BEGIN { printf "%.2f", a / b }')
  over=$(awk -v a="$t" -v b="$b" 'BEGIN { printf "%.2f", a / b }')
  verdict=""
  if ((n == top)); then
    verdict=$(awk -v o="$over" 'BEGIN { print (o <= 2 ? "PASS" : "FAIL") ": at most 2 x the bare runs with N the processors" }')
  fi
  printf -- '--jobs %-3s %8.1f ms   bare runs %3s at once %8.1f ms   %s x bare   speed-up %s   %s\n' \
    "$n" "$(awk -v x="$t" 'BEGIN { print x * 1000 }')" "$n" "$(awk -v x="$b" 'BEGIN { print x * 1000 }')" \
    "$over" "$speedup" "$verdict"
done
