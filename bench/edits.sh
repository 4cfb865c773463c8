#!/usr/bin/env bash
# Another program's write at a random moment of a run of a stereo WAVE track, for
# real: wavmend-safe /E:2 runs on a fresh copy of the track while a writer, after a
# random delay within the run's length, writes 4 bytes into one frame in place (half
# the trials a frame the run repairs, half any frame). Not a test (the moments depend
# on timing): TRIALS trials (default 100), and how they ended.
#
#   bash bench/edits.sh          # TRIALS=N SEED=K SECONDS_LONG=S (the track's length)
#
# A trial is "kept" when the track holds the writer's bytes after the run (the run
# ended 0, or 18: another program wrote into the track); "taken in" when the write
# came before the run copied the track, so that the run repaired the track with it
# (its journal's old value of that frame is the writer's); "lost" otherwise.
# Prints the counts and PASS (0 lost) or FAIL.
set -euo pipefail
cd "$(dirname "$0")/.."
trials="${TRIALS:-100}"
seed="${SEED:-1}"
length="${SECONDS_LONG:-120}"
cmake -S . -B build-bench-edits -DCMAKE_BUILD_TYPE=Release -DWAVMEND_TESTS=OFF >/dev/null
cmake --build build-bench-edits -j "${BUILD_JOBS:-$(nproc)}" --target wavmend wavmend-safe wavgen >/dev/null
bin="$PWD/build-bench-edits"
work="$(mktemp -d /tmp/wavmend-edits.XXXXXX)"
trap 'rm -rf "$work"' EXIT

"$bin/wavgen" "$work/t.src" --seconds "$length" --pops 600 --seed 7 >/dev/null
# The frames a run repairs, and how long a run takes here (the writer's delays span it).
mkdir "$work/once"; cp "$work/t.src" "$work/once/t.wav"
start=$(date +%s%N)
"$bin/wavmend-safe" /E:2 "$work/once/t.wav" >/dev/null
run_ns=$(( $(date +%s%N) - start ))
{ cmp -l "$work/t.src" "$work/once/t.wav" || true; } | awk '{ print int(($1 - 45) / 4) }' | sort -un > "$work/repaired"
frames=$(( ($(stat -c %s "$work/t.src") - 44) / 4 ))
echo "track: ${length} s stereo, $(wc -l < "$work/repaired") frames repaired; one run: $((run_ns / 1000000)) ms"

kept0=0 kept18=0 taken=0 lost=0 other=0
for ((k = 1; k <= trials; k++)); do
    # The trial's delay (0 to 1.2 runs), frame and bytes, from the seed.
    read -r delay frame bytes left right < <(awk -v s="$seed" -v k="$k" -v ns="$run_ns" -v frames="$frames" -v list="$work/repaired" '
        BEGIN { srand(s * 100003 + k); n = 0; while ((getline f < list) > 0) r[n++] = f
                d = rand() * 1.2 * ns / 1e9
                f = rand() < 0.5 ? r[int(rand() * n)] : int(rand() * frames)
                for (i = 0; i < 4; ++i) b[i] = 1 + int(rand() * 254)
                l = b[0] + 256 * b[1]; q = b[2] + 256 * b[3]
                if (l >= 32768) l -= 65536
                if (q >= 32768) q -= 65536
                printf "%.6f %d \\%03o\\%03o\\%03o\\%03o %d %d\n", d, f, b[0], b[1], b[2], b[3], l, q }')
    dir="$work/trial"; rm -rf "$dir"; mkdir "$dir"; cp "$work/t.src" "$dir/t.wav"
    "$bin/wavmend-safe" /E:2 "$dir/t.wav" >/dev/null 2>&1 &
    run=$!
    sleep "$delay"
    printf "$bytes" | dd of="$dir/t.wav" bs=1 seek=$((44 + 4 * frame)) conv=notrunc status=none
    code=0; wait "$run" || code=$?
    if [ "$(dd if="$dir/t.wav" bs=1 skip=$((44 + 4 * frame)) count=4 status=none | od -An -c)" = "$(printf "$bytes" | od -An -c)" ]; then
        case "$code" in 0) kept0=$((kept0 + 1));; 18) kept18=$((kept18 + 1));; *) other=$((other + 1));; esac
    elif grep -qx "old $frame $left $right" "$dir/t.wav.undo" 2>/dev/null; then
        taken=$((taken + 1))
    else
        lost=$((lost + 1))
        echo "lost: trial $k, frame $frame, after ${delay} s, exit $code"
    fi
done
echo "another program's write at $trials random moments: kept $kept0 (run ended 0), kept $kept18 (run ended 18), taken in by the run $taken, lost $lost, other exit codes $other (load average: $(cut -d' ' -f1-3 /proc/loadavg))"
echo "$([ "$lost" -eq 0 ] && echo PASS || echo FAIL): 0 lost"
[ "$lost" -eq 0 ]
