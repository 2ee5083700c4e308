#!/usr/bin/env bash
# Compiles header_check.c against the public header as C99 and as C++17 with
# warnings as errors, with the project's compilers and, when present, with
# clang as well.
#
#   check.sh INCLUDE_DIR VERSION CC CXX [LIST_DIR]
#
# LIST_DIR holds host_functions.h, the one list of host functions.
set -euo pipefail
inc=$1 version=$2 cc=$3 cxx=$4
list_dir=${5:-$(cd "$(dirname "$0")/../../src" && pwd)}
here=$(cd "$(dirname "$0")" && pwd)
IFS=. read -r major minor patch <<<"$version"
defs=(-DSQLR_EXPECT_MAJOR="$major" -DSQLR_EXPECT_MINOR="$minor" -DSQLR_EXPECT_PATCH="$patch")
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

compile() {
  echo "+ $*"
  "$@" "${defs[@]}" -I"$inc" -idirafter "$list_dir" -c -o "$out/check.o"
}
pairs=("$cc:$cxx")
if command -v clang >/dev/null && command -v clang++ >/dev/null; then pairs+=("clang:clang++"); fi
for pair in "${pairs[@]}"; do
  c=${pair%%:*} cpp=${pair#*:}
  compile "$c" -std=c99 -Wall -Wextra -Werror -pedantic -Wstrict-prototypes \
    -Wmissing-prototypes -x c "$here/header_check.c"
  compile "$cpp" -std=c++17 -Wall -Wextra -Werror -pedantic -x c++ "$here/header_check.c"
done
