#!/usr/bin/env bash
# Benchmark of wavmend-safe on the tracks it takes through a private copy.
#
#   bash bench/formats.sh     # RUNS=N timed rounds (default 7); needs the flac command
#
# 1. Builds Release binaries in build-bench-formats/.
# 2. Generates, into bench/out/formats/: 10-minute music-like tracks: a FLAC track with
#    600 pops and one with none (both at libFLAC's default level, 5), a mono WAVE and a
#    stereo 48 kHz WAVE with 600 pops, and the stereo 44,100 Hz WAVE track they come from.
# 3. RUNS alternating rounds, each on fresh copies made (and read once, so that they are
#    cached) outside the timed part, and prints the medians with their goals:
#    - `wavmend-safe /E:2` on the FLAC track with pops against `flac -d` and then
#      `flac -5` of the same track (at most 1.5 x);
#    - `wavmend-safe` on the FLAC track with nothing to repair against `flac -d` alone
#      (at most 1.2 x);
#    - `wavmend-safe /E:2` on the mono and on the 48 kHz track against a bare
#      `wavmend /E:2 /L` on the stereo 44,100 Hz track (at most 4 x, the single-track
#      bound of stereo WAVE).
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/release_build.sh" formats formats bench/formats.sh
gen() { [ -f "$out/$1" ] || "$build/wavgen" "$out/$1" --seconds 600 --kind music "${@:2}"; }
gen stereo.wav --pops 600 --seed 5
gen pops.flac --pops 600 --seed 5
gen quiet.flac --pops 0 --seed 6
gen mono.wav --pops 600 --seed 5 --mono
gen rate48.wav --pops 600 --seed 5 --rate 48000

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# time NAME FILE COMMAND...: one round of COMMAND in $work/run on a fresh FILE.
time_round() {
  local name=$1 file=$2 round=$3
  shift 3
  fresh "$file"
  (cd "$work/run" && "$measure" "$work/$name.$round" "$@" >/dev/null 2>&1)
  if ((round > 0)); then cat "$work/$name.$round" >>"$work/$name"; fi  # round 0 warms up
}

# The host's load as the rounds start and end: other work on it slows the short bare
# run more than the long ones, so the ratios are worth quoting only with it.
load() { echo "== load average ($1): $(cut -d' ' -f1-3 /proc/loadavg)"; }
load "before"
names=(bare flac_both flac_d safe_pops safe_quiet safe_mono safe_48)
for n in "${names[@]}"; do : >"$work/$n"; done
echo "== $runs rounds"
for ((r = 0; r <= runs; r++)); do
  time_round bare stereo.wav "$r" "$build/wavmend" stereo.wav /E:2 /L
  time_round flac_both pops.flac "$r" sh -c "'$flac' -s -d -o pops.wav pops.flac && '$flac' -s -f -5 -o again.flac pops.wav"
  time_round flac_d quiet.flac "$r" "$flac" -s -d -o quiet.wav quiet.flac
  time_round safe_pops pops.flac "$r" "$build/wavmend-safe" /E:2 pops.flac
  time_round safe_quiet quiet.flac "$r" "$build/wavmend-safe" quiet.flac
  time_round safe_mono mono.wav "$r" "$build/wavmend-safe" /E:2 mono.wav
  time_round safe_48 rate48.wav "$r" "$build/wavmend-safe" /E:2 rate48.wav
done
load "after"
ms() { awk -v t="$(median <"$work/$1")" 'BEGIN { printf "%.1f", t * 1000 }'; }
verdict() {  # verdict A B GOAL: A / B against the goal
  awk -v a="$(median <"$work/$1")" -v b="$(median <"$work/$2")" -v g="$3" \
    'BEGIN { r = a / b; printf "%.2f x (goal at most %s): %s", r, g, (r <= g ? "PASS" : "FAIL") }'
}
printf '%-44s %8s ms\n' "wavmend /E:2 /L, stereo 44,100 Hz WAVE" "$(ms bare)"
printf '%-44s %8s ms\n' "flac -d, then flac -5 (FLAC with pops)" "$(ms flac_both)"
printf '%-44s %8s ms\n' "flac -d (FLAC, nothing to repair)" "$(ms flac_d)"
printf '%-44s %8s ms   %s\n' "wavmend-safe /E:2, FLAC with 600 pops" "$(ms safe_pops)" "$(verdict safe_pops flac_both 1.5)"
printf '%-44s %8s ms   %s\n' "wavmend-safe, FLAC with nothing to repair" "$(ms safe_quiet)" "$(verdict safe_quiet flac_d 1.2)"
printf '%-44s %8s ms   %s\n' "wavmend-safe /E:2, mono WAVE" "$(ms safe_mono)" "$(verdict safe_mono bare 4)"
printf '%-44s %8s ms   %s\n' "wavmend-safe /E:2, stereo 48 kHz WAVE" "$(ms safe_48)" "$(verdict safe_48 bare 4)"
