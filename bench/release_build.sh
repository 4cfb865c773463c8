# Sourced by the benchmarks that time the companion on FLAC and other formats:
#   source bench/release_build.sh BUILD OUT SCRIPT
# builds Release binaries (wavmend, wavmend-safe, wavgen; BUILD_JOBS=N build jobs, default
# all processors) and the timer into
# build-bench-BUILD/, makes bench/out/OUT/, and sets here, root, build, out, runs
# (RUNS, default 7), cores, flac (the flac command, which SCRIPT needs) and measure;
# fresh NAME copies bench/out/OUT/NAME into $work/run (work is the caller's scratch
# folder), on disk and cached, before a timed round.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
build=$root/build-bench-$1
out=$root/bench/out/$2
runs=${RUNS:-7}
cores=$(nproc)
flac=$(command -v flac) || { echo "$3 needs the flac command (Debian package flac)" >&2; exit 1; }

echo "== building Release into $build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DWAVMEND_TESTS=OFF >/dev/null
cmake --build "$build" -j "${BUILD_JOBS:-$cores}" --target wavmend wavmend-safe wavgen >/dev/null
c++ -O2 -std=c++17 -o "$build/bench_measure" "$here/measure.cpp"
measure=$build/bench_measure
mkdir -p "$out"

fresh() {  # a fresh copy of the named file into $work/run, on disk and cached
  rm -rf "$work/run"
  mkdir -p "$work/run"
  cp "$out/$1" "$work/run/"
  sync
  cat "$work"/run/* >/dev/null
}
