#!/bin/sh
# Every C++ file of the project laid out as .clang-format says (clang-format 14,
# Debian package clang-format): exit 1 naming the first lines that are not. Where
# clang-format is not installed it reports itself skipped (77), but fails in CI.
root=${1:-.}
if ! command -v clang-format >/dev/null 2>&1; then
    echo "clang-format is not installed (Debian package clang-format)"
    [ "$CI" != true ] || exit 1
    exit 77
fi
cd "$root" || exit 1
find app wave pops include safe tests bench fuzz tools \( -name '*.cpp' -o -name '*.h' \) -not -path 'tests/fixtures/*' |
    sort | xargs clang-format --dry-run --Werror
