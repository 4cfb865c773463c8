#!/usr/bin/env bash
# The races of a folder that another user controls, run for real: root runs
# wavmend-safe while user nobody, who owns the folder (or can write TMPDIR), tries
# what an attacker would, as fast as it can. Not a test (real races depend on timing):
# a fixed number of tries each, and the count of tries the attacker won.
#
#   sudo bash bench/races.sh      # TRIES=N tries of each race (default 50)
#
# 1. The FLAC write-back: nobody swaps every new file that appears beside the track
#    (TRACK.XXXXXXXX.tmp) for a link to a root-only file, in a loop. A win: the linked
#    file changed owner or mode, or the track's name no longer holds a FLAC stream
#    with the track's audio.
# 2. The sweep of abandoned private directories: in a TMPDIR of mode 0777 (no sticky bit), nobody
#    exchanges root's abandoned directory (wavmend-safe-run.XXXXXX, left by a killed
#    run) with a link to a folder of its own, in a loop. A win: a file of that folder
#    was removed.
# Prints each race's wins and PASS (0 wins) or FAIL.
set -euo pipefail
cd "$(dirname "$0")/.."
tries="${TRIES:-50}"
[ "$(id -u)" -eq 0 ] || { echo "races.sh: run as root (the races are root's against another user)" >&2; exit 2; }
command -v flac >/dev/null || { echo "races.sh: needs flac" >&2; exit 2; }
cmake -S . -B build-bench-races -DCMAKE_BUILD_TYPE=Release -DWAVMEND_TESTS=OFF >/dev/null
cmake --build build-bench-races -j "$(nproc)" --target wavmend wavmend-safe wavgen >/dev/null
bin="$PWD/build-bench-races"
work="$(mktemp -d /tmp/wavmend-races.XXXXXX)"
chmod 755 "$work"
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }

# The attacker of race 1: swaps each TRACK.XXXXXXXX.tmp for a link to the secret.
cat > "$work/swap_new_files.py" <<'EOF'
import os, re, sys
folder, secret = sys.argv[1], sys.argv[2]
pattern = re.compile(r"^t\.flac\.[A-Za-z0-9]{8}\.tmp$")
while os.path.isdir(folder):
    for name in os.listdir(folder):
        if pattern.match(name):
            try:
                os.rename(os.path.join(folder, name), os.path.join(folder, "moved-" + name))
                os.symlink(secret, os.path.join(folder, name))
            except OSError:
                pass
EOF
# The attacker of race 2: exchanges the abandoned directory with a link, again and again.
cat > "$work/exchange_dirs.py" <<'EOF'
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
a, b = sys.argv[1].encode(), sys.argv[2].encode()
AT_FDCWD, RENAME_EXCHANGE = -100, 2
while True:
    libc.renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE)
EOF

"$bin/wavgen" "$work/t.wav" --seconds 20 --pops 30 --seed 7 >/dev/null
flac -s -8 -o "$work/t.flac.src" "$work/t.wav"
flac -s -d -c --force-raw-format --endian=little --sign=signed "$work/t.flac.src" > "$work/audio.raw"

wins=0
for ((k = 1; k <= tries; k++)); do
    album="$work/album.$k"; mkdir "$album"
    cp "$work/t.flac.src" "$album/t.flac"
    chown -R 65534:65534 "$album"
    secret="$work/secret"; echo "root's own" > "$secret"; chmod 600 "$secret"; chown 0:0 "$secret"
    setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 "$work/swap_new_files.py" "$album" "$secret" &
    attacker=$!
    "$bin/wavmend-safe" /E:2 "$album/t.flac" >/dev/null 2>&1 || true
    kill "$attacker"; wait "$attacker" 2>/dev/null || true
    won=0
    [ "$(stat -c %u:%a "$secret")" = "0:600" ] || won=1
    if [ ! -f "$album/t.flac" ] || [ -L "$album/t.flac" ]; then
        won=1
    elif ! flac -s -d -c --force-raw-format --endian=little --sign=signed "$album/t.flac" 2>/dev/null | cmp -s - "$work/audio.raw"; then
        # Repaired audio is fine; lost audio is not: the track must still decode.
        flac -s -t "$album/t.flac" 2>/dev/null || won=1
    fi
    wins=$((wins + won))
    rm -rf "$album"
done
echo "FLAC write-back against a swapped new file: $wins wins in $tries tries: $([ "$wins" -eq 0 ] && echo PASS || echo FAIL)"
flac_wins=$wins

wins=0
shared="$work/tmp"; mkdir -m 0777 "$shared"
for ((k = 1; k <= tries; k++)); do
    rm -rf "$shared"/* "$work/victim"
    mkdir "$work/victim"; echo "nobody's" > "$work/victim/keep.txt"; chown -R 65534:65534 "$work/victim"
    abandoned="$shared/wavmend-safe-run.Ab12Cd"
    mkdir -m 700 "$abandoned"; for n in 1 2 3 4 5 6 7 8; do echo x > "$abandoned/keep.txt.$n"; done
    echo x > "$abandoned/keep.txt"
    as_nobody ln -s "$work/victim" "$shared/link"
    cp "$work/t.wav" "$work/track.wav"
    setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 "$work/exchange_dirs.py" "$abandoned" "$shared/link" &
    attacker=$!
    TMPDIR="$shared" "$bin/wavmend-safe" /E:2 "$work/track.wav" >/dev/null 2>&1 || true
    kill "$attacker"; wait "$attacker" 2>/dev/null || true
    rm -f "$work/track.wav".* 
    [ -f "$work/victim/keep.txt" ] || wins=$((wins + 1))
done
echo "sweep of an abandoned directory against a swapped link: $wins wins in $tries tries: $([ "$wins" -eq 0 ] && echo PASS || echo FAIL)"
[ "$flac_wins" -eq 0 ] && [ "$wins" -eq 0 ]
