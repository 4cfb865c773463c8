#!/usr/bin/env bash
# Benchmark: wavmend against the cost of reading its input (cat FILE > /dev/null).
#
#   bash bench/run.sh                 # from anywhere; RUNS=N sets the timed runs (default 15)
#
# Optional settings: BUILD=DIR builds into DIR instead of build-bench/; TOOL=FILE times
# that wavmend binary instead of the one built (for a before-and-after comparison);
# INPUTS="music10 clean10" times only the inputs named; CPU=LIST runs every timed
# command (cat and the tool alike) on those processors only (taskset's list: CPU=5,
# CPU=5,6, CPU=4-7), which keeps a shared host's moving of processes between
# processors out of the figures; wavmend scans a long file in as many parts as it
# has processors, up to four. REAL="FILE ..." also times recorded
# music: each file (16-bit stereo 44,100 Hz WAVE, a name without blanks) is input realK,
# linked into bench/out/ and never changed (/E:1 and /E:2 work on copies).
#
# 1. Builds a Release binary in build-bench/ (and the small timer bench/measure.cpp).
# 2. Generates the inputs with build-bench/wavgen into bench/out/ (kept between runs and
#    made again only when wavgen or its arguments change):
#      music10   10 min loud music-like track, 600 pops (about one a second)
#      clean10   the same track without pops
#      silence10 10 min near-silence with 60,000 sure pops
#      music1    the music-like track at 1 min (60 pops)
#      music80   the music-like track at 80 min (4,800 pops, about 847 MB)
# 3. Per input, after one warm-up round, RUNS rounds that alternate
#      cat FILE > /dev/null, wavmend FILE /E:0, /E:1, /E:2   (tool stdout to a file)
#    with the page cache warm. /E:1 and /E:2 rewrite the file, so each of their runs gets a
#    fresh copy (cp --reflink=auto, then fsync'd and read once so that it is cached); the
#    copy is made outside the timed part. cat and /E:0 run on the generated file itself.
#    Each run is timed from the start of the process to its reaping, and its peak resident
#    memory is the process's own ru_maxrss (bench/measure.cpp; no extra process is timed).
# 4. Prints the table (median seconds, with the fastest and slowest run to show the
#    noise; the median's ratio to cat's median on the same file; MB/s with MB = 10^6
#    bytes; peak RSS over all runs) and the goal checks as PASS/FAIL lines.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
build=${BUILD:-$root/build-bench}
out=$root/bench/out
runs=${RUNS:-15}
if ! [[ $runs =~ ^[0-9]+$ ]] || ((runs < 5)); then
    echo "RUNS must be a whole number of at least 5" >&2
    exit 2
fi

# ---- tools: install only what is missing ---------------------------------------------
as_root() { if [[ $(id -u) -eq 0 ]]; then "$@"; else sudo "$@"; fi; }
missing=()
command -v cmake >/dev/null 2>&1 || missing+=(cmake)
command -v make >/dev/null 2>&1 || missing+=(make)
command -v c++ >/dev/null 2>&1 || missing+=(g++)
command -v awk >/dev/null 2>&1 || missing+=(mawk)
command -v sha256sum >/dev/null 2>&1 || missing+=(coreutils)
if ((${#missing[@]} > 0)); then
    echo "== installing: ${missing[*]}"
    as_root apt-get update -q
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# ---- build -------------------------------------------------------------------------
echo "== building Release into $build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DWAVMEND_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target wavmend wavgen >/dev/null
c++ -O2 -std=c++17 -Wall -Wextra -Wpedantic -o "$build/bench_measure" "$here/measure.cpp"
tool=${TOOL:-$build/wavmend}
measure=$build/bench_measure
if [[ -n ${CPU:-} ]]; then
    [[ $CPU =~ ^[0-9]+([,-][0-9]+)*$ ]] || { echo "CPU must be a list of processors, such as 5 or 5,6 or 4-7" >&2; exit 2; }
    # The timer itself is pinned (before its clock starts), and what it runs inherits it.
    pinned=$build/bench_measure_pinned
    printf '#!/bin/sh\nexec taskset -c %s %q "$@"\n' "$CPU" "$measure" >"$pinned"
    chmod +x "$pinned"
    measure=$pinned
fi

# ---- room for the inputs -------------------------------------------------------------
mkdir -p "$out"
echo "== disk: $(df -h "$out" | awk 'NR == 2 { print $4 " free on " $6 " (" $1 ")" }')"
inputs=(music10 clean10 silence10 music1 music80)
if [[ -n ${INPUTS:-} ]]; then
    read -r -a inputs <<<"$INPUTS"
    for name in "${inputs[@]}"; do
        case $name in
        music10 | clean10 | silence10 | music1 | music80) ;;
        *)
            echo "INPUTS: unknown input $name" >&2
            exit 2
            ;;
        esac
    done
fi
if [[ -n ${REAL:-} ]]; then
    k=0
    for f in $REAL; do
        k=$((k + 1))
        [[ -f $f ]] || { echo "REAL: no file $f" >&2; exit 2; }
        ln -sfn "$(realpath "$f")" "$out/real$k.wav"
        inputs+=("real$k")
    done
fi
declare -A genArgs=(
    [music10]="--seconds 600 --kind music --pops 600 --seed 1"
    [clean10]="--seconds 600 --kind music --pops 0 --seed 1"
    [silence10]="--seconds 600 --kind silence --pops 60000 --unsure-every 0 --seed 1"
    [music1]="--seconds 60 --kind music --pops 60 --seed 1"
    [music80]="--seconds 4800 --kind music --pops 4800 --seed 1"
)
# The 80-minute input needs about 847 MB for itself, as much again for the copy an /E:1
# or /E:2 run works on, and wavgen holds it twice in memory while writing it.
freeKiB=$(df -Pk "$out" | awk 'NR == 2 { print $4 }')
if [[ " ${inputs[*]} " == *" music80 "* && ! -f $out/music80.wav ]] && ((freeKiB < 2600000)); then
    echo "== not enough free disk for the 80-minute input (needs about 2.5 GB): skipping it"
    inputs=("${inputs[@]/music80/}")
    read -r -a inputs <<<"${inputs[*]}"
fi
availKiB=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo)
if ((availKiB < 3500000)); then
    echo "== warning: only $((availKiB / 1024)) MiB of memory available; the inputs may not stay in the page cache"
fi

# ---- inputs --------------------------------------------------------------------------
genStamp=$(sha256sum "$build/wavgen" | awk '{ print $1 }')
for name in "${inputs[@]}"; do
    [[ -v genArgs[$name] ]] || continue  # a recorded file
    file=$out/$name.wav
    stamp="$genStamp ${genArgs[$name]}"
    if [[ -f $file && -f $out/$name.stamp && $(cat "$out/$name.stamp") == "$stamp" ]]; then
        continue
    fi
    echo "== generating $name.wav (${genArgs[$name]})"
    rm -f "$out/$name.stamp"
    # shellcheck disable=SC2086  # the arguments are meant to split
    "$build/wavgen" "$file" ${genArgs[$name]}
    echo "$stamp" >"$out/$name.stamp"
done

# ---- timing --------------------------------------------------------------------------
times=$out/times
rm -rf "$times"
mkdir -p "$times"
work=$out/work-copy.wav
stdoutFile=$out/tool-stdout.txt
commands=(cat E0 E1 E2)

run_once() {  # run_once INPUT COMMAND RESULTFILE
    local file=$out/$1.wav target
    case $2 in
    cat)
        "$measure" "$3" cat "$file" >/dev/null
        ;;
    E0)
        # The tool gets a relative name: an argument that begins with "/" is an option.
        (cd "$out" && "$measure" "$3" "$tool" "$1.wav" /E:0 >"$stdoutFile")
        ;;
    E1 | E2)
        target=$work
        rm -f "$target"
        cp --reflink=auto "$file" "$target"
        sync "$target"
        cat "$target" >/dev/null
        (cd "$out" && "$measure" "$3" "$tool" "$(basename "$target")" "/E:${2#E}" >"$stdoutFile")
        ;;
    esac
    local code
    code=$(tail -n 1 "$3" | awk '{ print $3 }')
    if [[ $code != 0 ]]; then
        echo "== $2 on $1 ended with exit code $code" >&2
        exit 1
    fi
}

declare -A summary
for name in "${inputs[@]}"; do
    echo "== timing $name: 1 warm-up round + $runs rounds of ${commands[*]}"
    cat "$out/$name.wav" >/dev/null
    for ((round = 0; round <= runs; ++round)); do
        for cmd in "${commands[@]}"; do
            if ((round == 0)); then
                run_once "$name" "$cmd" "$times/warmup"
            else
                run_once "$name" "$cmd" "$times/$name.$cmd"
            fi
            if [[ $cmd != cat && $round == "$runs" ]]; then
                # The tool's last line: its summary, after the last CR.
                summary[$name.$cmd]=$(tr '\r' '\n' <"$stdoutFile" | awk 'NF { last = $0 } END { print last }')
            fi
        done
    done
    rm -f "$work"
done
rm -f "$work"

median() { sort -n "$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
peak() { awk 'BEGIN { m = 0 } $2 > m { m = $2 } END { print m }' "$1"; }

# ---- report --------------------------------------------------------------------------
echo
echo "wavmend benchmark, $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "machine: $(nproc) cores, $(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo), $(awk '/^MemTotal:/ { printf "%.1f GiB RAM", $2 / 1048576 }' /proc/meminfo), kernel $(uname -r)"
echo "compiler: $(c++ --version | head -n 1)"
commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
if [[ -n $(git -C "$root" status --porcelain --untracked-files=no 2>/dev/null) ]]; then commit="$commit + uncommitted changes"; fi
echo "source: $commit; $runs timed runs per command after a warm-up; page cache warm"
if [[ -n ${TOOL:-} ]]; then echo "tool: $TOOL (given)"; fi
echo
declare -A med
printf '%-10s %7s  %-12s %9s %9s %9s %7s %7s %9s %9s\n' input MB command "median s" "min s" "max s" "x cat" "MB/s" "peak KiB" "peak MiB"
for name in "${inputs[@]}"; do
    size=$(stat -L -c %s "$out/$name.wav")
    for cmd in "${commands[@]}"; do
        m=$(median "$times/$name.$cmd")
        med[$name.$cmd]=$m
        p=$(peak "$times/$name.$cmd")
        lo=$(sort -n "$times/$name.$cmd" | awk 'NR == 1 { print $1 }')
        hi=$(sort -n "$times/$name.$cmd" | awk '{ v = $1 } END { print v }')
        case $cmd in
        cat) label="cat" ;;
        *) label="wavmend /E:${cmd#E}" ;;
        esac
        awk -v n="$name" -v s="$size" -v c="$label" -v m="$m" -v base="${med[$name.cat]}" -v p="$p" -v lo="$lo" -v hi="$hi" 'BEGIN {
            printf "%-10s %7.1f  %-12s %9.4f %9.4f %9.4f %7.2f %7.0f %9d %9.2f\n", n, s / 1e6, c, m, lo, hi, m / base, s / 1e6 / m, p, p / 1024 }'
    done
done
echo
echo "tool summaries (last run of each mode):"
for name in "${inputs[@]}"; do
    for cmd in E0 E1 E2; do printf '  %-10s /E:%s  %s\n' "$name" "${cmd#E}" "${summary[$name.$cmd]}"; done
done

# ---- goals ---------------------------------------------------------------------------
echo
echo "goal checks:"
check() {  # check TEXT VALUE LOW HIGH
    awk -v t="$1" -v v="$2" -v lo="$3" -v hi="$4" 'BEGIN {
        printf "%s  %s = %.3f (allowed %s .. %s)\n", (v >= lo && v <= hi) ? "PASS" : "FAIL", t, v, lo, hi }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { print a / b }'; }
# check_ratio TEXT A B LOW HIGH: A's median over B's, skipped when either was not timed.
check_ratio() {
    if [[ -z ${med[$2]:-} || -z ${med[$3]:-} ]]; then
        echo "SKIP  $1: not timed in this run"
        return
    fi
    check "$1" "$(ratio "${med[$2]}" "${med[$3]}")" "$4" "$5"
}
check_ratio "/E:0 music10 / cat music10 [aim 2]" music10.E0 music10.cat 0 2.5
check_ratio "/E:0 silence10 / cat silence10 [aim 2]" silence10.E0 silence10.cat 0 3
check_ratio "/E:2 silence10 / /E:0 silence10" silence10.E2 silence10.E0 0 3
for name in "${inputs[@]}"; do
    [[ $name == real* ]] && check_ratio "/E:0 $name / cat $name (recorded music) [aim 2]" "$name.E0" "$name.cat" 0 2.5
done
worst=0
worstAt=""
for name in "${inputs[@]}"; do
    for cmd in E0 E1 E2; do
        p=$(peak "$times/$name.$cmd")
        if ((p > worst)); then worst=$p worstAt="$name /E:${cmd#E}"; fi
    done
done
check "largest tool peak RSS in MiB ($worstAt)" "$(awk -v p="$worst" 'BEGIN { print p / 1024 }')" 0 4
# The cost grows with the file as reading it does: the 80-minute track over the
# 10-minute one, against the same for cat (fixed costs such as starting the process
# weigh less in the longer run, for both alike).
if [[ -n ${med[music80.E0]:-} && -n ${med[music10.E0]:-} ]]; then
    check "/E:0 music80 / music10 over cat's music80 / music10 (1 +- 15 %)" \
        "$(awk -v a="${med[music80.E0]}" -v b="${med[music10.E0]}" -v c="${med[music80.cat]}" -v d="${med[music10.cat]}" \
            'BEGIN { print (a / b) / (c / d) }')" 0.85 1.15
else
    echo "SKIP  /E:0 music80 / music10 over cat's: not timed in this run"
fi
