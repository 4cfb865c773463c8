#!/usr/bin/env bash
# Benchmark of a FLAC track repaired frame by frame.
#
#   bash bench/flac_frames.sh     # RUNS=N timed rounds (default 7); needs the flac command
#   PIN=0,1 bash bench/flac_frames.sh   # both sides pinned to those processors (taskset)
#   BASE=DIR bash bench/flac_frames.sh  # also DIR/wavmend-safe (an earlier build), side by side
#
# The companion is multithreaded and flac -d is not, so the ratio moves with the
# machine's load; pinned to two processors, the load weighs on both sides alike.
#
# 1. Builds Release binaries in build-bench-flac/.
# 2. Generates, into bench/out/flac_frames/: a 10-minute music-like track with 600
#    pops and one with none, both encoded with `flac -8`.
# 3. RUNS alternating rounds, each on a fresh copy made (and read once, so that it is
#    cached) outside the timed part; prints min/median/max of each and the goals:
#    - `wavmend-safe /E:2` on the track with pops: at most 1.1 x `flac -d` of it;
#    - the file after that run: at most 0.1 % larger than before;
#    - `wavmend-safe` on the track with nothing to repair: at most 1.0 x `flac -d`.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/release_build.sh" flac flac_frames bench/flac_frames.sh
gen() {  # gen NAME.flac WAVGEN-ARGS...: a 10-minute track encoded with flac -8
  [ -f "$out/$1" ] && return
  "$build/wavgen" "$out/${1%.flac}.wav" --seconds 600 --kind music "${@:2}"
  "$flac" -s -8 -f -o "$out/$1" "$out/${1%.flac}.wav"
  rm -f "$out/${1%.flac}.wav"
}
gen pops.flac --pops 600 --seed 5
gen quiet.flac --pops 0 --seed 6

pin=()
if [ -n "${PIN:-}" ]; then pin=(taskset -c "$PIN"); fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
time_round() {  # time_round NAME FILE ROUND COMMAND...: round 0 warms up
  local name=$1 file=$2 round=$3
  shift 3
  fresh "$file"
  (cd "$work/run" && "$measure" "$work/$name.$round" ${pin[@]+"${pin[@]}"} "$@" >/dev/null 2>&1)
  if ((round > 0)); then cat "$work/$name.$round" >>"$work/$name"; fi
}

echo "== load average (before): $(cut -d' ' -f1-3 /proc/loadavg)${PIN:+; pinned to processors $PIN}"
names=(d_pops safe_pops d_quiet safe_quiet base_pops base_quiet)
for n in "${names[@]}"; do : >"$work/$n"; done
echo "== $runs rounds"
for ((r = 0; r <= runs; r++)); do
  time_round d_pops pops.flac "$r" "$flac" -s -d -o pops.wav pops.flac
  time_round safe_pops pops.flac "$r" "$build/wavmend-safe" /E:2 pops.flac
  if [ -n "${BASE:-}" ]; then time_round base_pops pops.flac "$r" "$BASE/wavmend-safe" /E:2 pops.flac; fi
  if ((r == 0)); then
    size_before=$(stat -c %s "$out/pops.flac")
    size_after=$(stat -c %s "$work/run/pops.flac")
    "$flac" -s -t "$work/run/pops.flac" || { echo "the repaired track does not pass flac -t" >&2; exit 1; }
    grep -q '^end repaired' "$work/run/pops.flac.undo" || { echo "the run did not repair" >&2; exit 1; }
  fi
  time_round d_quiet quiet.flac "$r" "$flac" -s -d -o quiet.wav quiet.flac
  time_round safe_quiet quiet.flac "$r" "$build/wavmend-safe" quiet.flac
  if [ -n "${BASE:-}" ]; then time_round base_quiet quiet.flac "$r" "$BASE/wavmend-safe" quiet.flac; fi
done
echo "== load average (after): $(cut -d' ' -f1-3 /proc/loadavg)"
stats() {  # min/median/max in ms
  sort -n "$work/$1" | awk '{ v[NR] = $1 } END { printf "%7.1f %7.1f %7.1f", v[1] * 1000, v[int((NR + 1) / 2)] * 1000, v[NR] * 1000 }'
}
median() { sort -n "$work/$1" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
verdict() {  # verdict A B GOAL: the medians' ratio against the goal
  awk -v a="$(median "$1")" -v b="$(median "$2")" -v g="$3" \
    'BEGIN { r = a / b; printf "%.2f x (goal at most %s): %s", r, g, (r <= g ? "PASS" : "FAIL") }'
}
printf '%-46s %23s\n' "" "min / median / max ms"
printf '%-46s %s\n' "flac -d, FLAC -8 with 600 pops" "$(stats d_pops)"
printf '%-46s %s   %s\n' "wavmend-safe /E:2, the same track" "$(stats safe_pops)" "$(verdict safe_pops d_pops 1.1)"
printf '%-46s %s\n' "flac -d, FLAC -8 with nothing to repair" "$(stats d_quiet)"
printf '%-46s %s   %s\n' "wavmend-safe, the same track" "$(stats safe_quiet)" "$(verdict safe_quiet d_quiet 1.0)"
if [ -n "${BASE:-}" ]; then
  printf '%-46s %s   %s\n' "BASE wavmend-safe /E:2, the track with pops" "$(stats base_pops)" "$(verdict base_pops d_pops 1.1)"
  printf '%-46s %s   %s\n' "BASE wavmend-safe, nothing to repair" "$(stats base_quiet)" "$(verdict base_quiet d_quiet 1.0)"
fi
awk -v a="$size_after" -v b="$size_before" \
  'BEGIN { g = (a - b) * 100 / b; printf "%-46s %d -> %d bytes, %+.3f %% (goal at most +0.1 %%): %s\n", "size after the run", b, a, g, (g <= 0.1 ? "PASS" : "FAIL") }'
