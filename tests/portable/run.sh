#!/usr/bin/env bash
# Builds the library and the page identity test with the fast JSON quoting
# path turned off, as every target without SSSE3 builds them, with clang and
# warnings as errors, then runs the test on that build. Exit 77 (skipped)
# without clang.
#   run.sh CMAKE SOURCE_DIR BUILD_DIR GENERATOR [SANITIZERS]
set -euo pipefail

cmake_cmd=$1 src=$2 build=$3 generator=$4 sanitize=${5:-}

if ! command -v clang++ >/dev/null 2>&1 || ! command -v clang >/dev/null 2>&1; then
  echo "portable: clang/clang++ not found; skipped"
  exit 77
fi

"$cmake_cmd" -S "$src" -B "$build" -G "$generator" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DSQLR_QUOTE_SIMD=OFF \
  -DSQLR_BUILD_EXAMPLES=OFF -DSQLR_SANITIZE="$sanitize" >/dev/null
# A few jobs only: this runs beside the rest of the suite.
"$cmake_cmd" --build "$build" --target floor_identity_test -j "${SQLR_PORTABLE_JOBS:-4}"
"$build/tests/floor_identity_test"
