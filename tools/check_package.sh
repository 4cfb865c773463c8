#!/usr/bin/env bash
# Builds the Debian package from a build directory and checks it as a user would get it:
#
#   bash tools/check_package.sh BUILD_DIR
#
# 1. Configures BUILD_DIR if it has not been (Release, without the tests), builds it, and runs `cpack -G DEB` there.
# 2. Lists the package's fields and contents, and checks that the expected paths are in it
#    and that it depends on the libraries the binaries need.
# 3. Unpacks it with `dpkg-deb -x` into a scratch folder and runs the unpacked binaries:
#    wavmend without arguments prints its usage and exits 7; wavmend on a generated
#    track repairs it; wavmend-safe --version exits 0.
# 4. Checks with nm that wavmend-safe holds none of the tool's scan, detector,
#    classification, repair or driver.
# Exits 0 when every check passed, 1 otherwise.
set -euo pipefail

if [[ $# -ne 1 ]]; then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
fi
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(mkdir -p "$1" && cd "$1" && pwd)

failures=0
check() {  # description command...: runs the command, reports PASS or FAIL
    local what=$1
    shift
    if "$@"; then
        echo "PASS $what"
    else
        echo "FAIL $what"
        failures=$((failures + 1))
    fi
}

# A new build directory gets a Release build without the tests, which the package does
# not need; an existing one is used as it is configured.
[[ -f $build/CMakeCache.txt ]] || cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DWAVMEND_TESTS=OFF >/dev/null
cmake --build "$build" -j 6 >/dev/null
rm -f "$build"/wavmend_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
debs=("$build"/wavmend_*.deb)
if [[ ${#debs[@]} -ne 1 || ! -f ${debs[0]} ]]; then
    echo "FAIL cpack made no single wavmend_*.deb in $build"
    exit 1
fi
deb=${debs[0]}
echo "== $deb"
dpkg-deb --field "$deb"
echo "== contents"
dpkg-deb --contents "$deb"

paths=$(dpkg-deb --contents "$deb" | awk '{ print $NF }' | sed 's|^\./|/|')
has() { grep -qxF "$1" <<<"$paths"; }
expected=(
    /usr/bin/wavmend
    /usr/bin/wavmend-safe
    /usr/share/man/man1/wavmend.1
    /usr/share/man/man1/wavmend-safe.1
    /usr/share/bash-completion/completions/wavmend
    /usr/share/bash-completion/completions/wavmend-safe
)
for p in "${expected[@]}"; do
    check "the package holds $p" has "$p"
done
# And every file the install rules install, whatever is added to them later.
prefix=$(mktemp -d)
cmake --install "$build" --prefix "$prefix/usr" >/dev/null
while IFS= read -r f; do
    check "the package holds the installed ${f#"$prefix"}" has "${f#"$prefix"}"
done < <(find "$prefix" -type f | sort)
rm -rf "$prefix"
check "the package holds nothing outside /usr" bash -c '! grep -v "^/usr\(/\|$\)" <<<"$1" | grep -qv "^/$"' _ "$paths"

depends=$(dpkg-deb --field "$deb" Depends)
check "Depends names the C library ($depends)" grep -q 'libc6' <<<"$depends"
check "Depends names OpenSSL's library, which wavmend-safe needs" grep -q 'libssl' <<<"$depends"

# The companion never detects or repairs: its binary must hold none of the scan, the
# detector, the classification, the repair or the driver, and the linker, not a
# comment, keeps them out (it links wavmend_base, not wavmend_core). The header walk
# must be there, so that an empty symbol table cannot pass.
safe_symbols=$(nm -C "$build/wavmend-safe")
forbidden='RunProgram|ScanFile|ScanWindows|StartScanPart|EliminatePops|DetectNextWindow|RepairPop|ClassifyPops|MarkUnremovable|ReportSummary|ReadWaveHeader|FatalError|ParseCommandLine|ProgramState|gRun'
check "wavmend-safe holds the header walk (nm -C)" grep -q 'WalkWaveHeader' <<<"$safe_symbols"
# And its link line names the base library, never the tool's whole library.
link_line=$build/safe/CMakeFiles/wavmend-safe.dir/link.txt
if [[ -f $link_line ]]; then
    check "wavmend-safe is linked with wavmend_base and without wavmend_core" \
        bash -c 'grep -q "libwavmend_base\.a" "$1" && ! grep -q "libwavmend_core\.a" "$1"' _ "$link_line"
fi
check "wavmend-safe holds no scan, detector, classification, repair or driver: $(grep -oEw "$forbidden" <<<"$safe_symbols" | sort -u | tr '\n' ' ')" \
    bash -c '! grep -qEw "$1"' _ "$forbidden" <<<"$safe_symbols"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
dpkg-deb -x "$deb" "$scratch/root"
bin=$scratch/root/usr/bin

status=0
"$bin/wavmend" >"$scratch/usage.txt" || status=$?
check "unpacked wavmend without arguments exits 7 (it exited $status)" test "$status" -eq 7
check "unpacked wavmend without arguments prints its usage" grep -q 'Usage:' "$scratch/usage.txt"

# A generated track with pops: the unpacked tool must find and repair them.
if [[ -x $build/wavgen ]]; then
    "$build/wavgen" "$scratch/track.wav" --seconds 5 --kind music --pops 5 --seed 3 >/dev/null
    cp "$scratch/track.wav" "$scratch/before.wav"
    status=0
    (cd "$scratch" && "$bin/wavmend" track.wav /L >console.txt) || status=$?
    check "unpacked wavmend repairs a generated track (exit $status)" test "$status" -eq 0
    check "the repaired track differs from the original" bash -c '! cmp -s "$1" "$2"' _ "$scratch/track.wav" "$scratch/before.wav"
    check "the run wrote its log TRACK.LOG" test -s "$scratch/TRACK.LOG"
fi

status=0
"$bin/wavmend-safe" --version >"$scratch/version.txt" 2>&1 || status=$?
check "unpacked wavmend-safe --version exits 0 (it exited $status): $(head -n 1 "$scratch/version.txt")" \
    test "$status" -eq 0

for page in "$scratch"/root/usr/share/man/man1/*.1; do
    [[ -e $page ]] || continue
    if command -v man >/dev/null 2>&1; then
        check "man page $(basename "$page") formats without warnings" \
            bash -c '[[ -z $(LC_ALL=C.UTF-8 MANROFFSEQ= man --warnings -l "$1" 2>&1 >/dev/null) ]]' _ "$page"
    fi
done

if ((failures > 0)); then
    echo "package check: $failures check(s) failed"
    exit 1
fi
echo "package check: all passed"
