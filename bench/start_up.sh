#!/usr/bin/env bash
# Benchmark of what wavmend-safe costs before and around a track's work: a one-track
# run should start as fast as wavmend itself.
#
#   bash bench/start_up.sh   # RUNS=N rounds (default 20), PIN=CPU (default the last)
#
# On a 1-second track with one pop, pinned to one processor (taskset), RUNS alternating
# rounds of a bare `wavmend /E:2 /L`, `wavmend-safe --preview /E:2`, `wavmend-safe /E:2`
# and the same again (a skip of the repaired track), each but the skip on a fresh copy;
# prints min/median/max of each and the load average. Then, where strace is installed,
# the threads and processes each of the companion's runs starts, and the system calls
# it makes (strace -f -c), and whether any thread or process starts before the track
# is first opened.
set -euo pipefail
RUNS=${RUNS:-20}
source "$(dirname "${BASH_SOURCE[0]}")/release_build.sh" start-up start-up bench/start_up.sh
pin=${PIN:-$(($(nproc --all) - 1))}
[ -f "$out/one.wav" ] || "$build/wavgen" "$out/one.wav" --seconds 1 --kind music --pops 1 --seed 5 >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
names=(bare preview run skip)
for n in "${names[@]}"; do : >"$work/t.$n"; done
echo "== load average (before): $(cut -d' ' -f1-3 /proc/loadavg)"
for ((r = 0; r < runs; r++)); do
  fresh one.wav
  (cd "$work/run" && "$measure" "$work/t.bare" taskset -c "$pin" "$build/wavmend" one.wav /E:2 /L >/dev/null)
  fresh one.wav
  (cd "$work/run" && "$measure" "$work/t.preview" taskset -c "$pin" "$build/wavmend-safe" --preview /E:2 one.wav >/dev/null)
  fresh one.wav
  (cd "$work/run" && "$measure" "$work/t.run" taskset -c "$pin" "$build/wavmend-safe" /E:2 one.wav >/dev/null)
  (cd "$work/run" && "$measure" "$work/t.skip" taskset -c "$pin" "$build/wavmend-safe" /E:2 one.wav >/dev/null)
done
echo "== load average (after): $(cut -d' ' -f1-3 /proc/loadavg)"
echo "== 1-second track, $runs rounds, pinned to processor $pin (ms: min median max)"
for n in "${names[@]}"; do
  sort -n "$work/t.$n" | awk -v n="$n" '{ v[NR] = $1 * 1000 } END { printf "  %-8s %7.2f %7.2f %7.2f\n", n, v[1], v[int((NR + 1) / 2)], v[NR] }'
done

command -v strace >/dev/null || { echo "(strace is not installed: no counts)"; exit 0; }
echo "== under strace -f: what each run of the companion starts"
ready() {  # STATE: a fresh track, or one repaired already (the skip's)
  fresh one.wav
  if [ "$1" = repaired ]; then (cd "$work/run" && "$build/wavmend-safe" /E:2 one.wav >/dev/null); fi
}
traced() {  # NAME STATE ARGS...
  local name=$1 state=$2 opened
  shift 2
  ready "$state"
  (cd "$work/run" && strace -f -qq -o "$work/trace" "$build/wavmend-safe" "$@" one.wav >/dev/null)
  ready "$state"
  (cd "$work/run" && strace -f -qq -c -o "$work/count" "$build/wavmend-safe" "$@" one.wav >/dev/null)
  opened=$(grep -n 'AT_FDCWD, "one.wav"' "$work/trace" | head -n 1 | cut -d: -f1)
  printf '  %-8s threads %s, processes %s, programs run %s, system calls %s; started before the track was opened: %s\n' "$name" \
    "$(grep -c 'clone3({flags=CLONE_VM|CLONE_FS|CLONE_FILES|CLONE_SIGHAND|CLONE_THREAD' "$work/trace" || true)" \
    "$(grep -c 'clone3({flags=CLONE_VM|CLONE_VFORK' "$work/trace" || true)" "$(grep -c 'execve(' "$work/trace" || true)" \
    "$(awk '$NF == "total" { print $4 }' "$work/count")" \
    "$(head -n "${opened:-0}" "$work/trace" | grep -c 'clone3(' || true)"
}
traced preview fresh --preview /E:2
traced run fresh /E:2
traced skip repaired /E:2
