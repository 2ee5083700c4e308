#!/usr/bin/env bash
# Installs the built library into a staging prefix, then builds and runs a
# small C host against that prefix twice: through find_package(sqlr) and
# through pkg-config.
#
#   run.sh CMAKE BUILD_DIR WORK_DIR VERSION CC GENERATOR [EXTRA_C_FLAGS]
set -euo pipefail
cmake_bin=$1 build=$2 work=$3 version=$4 cc=$5 generator=$6 extra=${7:-}
here=$(cd "$(dirname "$0")" && pwd)

rm -rf "$work"
mkdir -p "$work"
stage=$work/stage
"$cmake_bin" --install "$build" --prefix "$stage" >"$work/install.log"

fail() { echo "FAIL: $*" >&2; exit 1; }
major=${version%%.*}
libdir=$(dirname "$(find "$stage" -name "libsqlr.so.$version" -print -quit)")
[ "$libdir" != . ] || fail "no libsqlr.so.$version installed"
[ "$(readlink "$libdir/libsqlr.so.$major")" = "libsqlr.so.$version" ] || fail "libsqlr.so.$major link"
[ "$(readlink "$libdir/libsqlr.so")" = "libsqlr.so.$major" ] || fail "libsqlr.so link"
cmp -s "$here/../../include/sqlr.h" "$stage/include/sqlr.h" || fail "installed header differs"

# CMake package.
"$cmake_bin" -S "$here" -B "$work/cmake-build" -G "$generator" \
  -DCMAKE_PREFIX_PATH="$stage" -DSQLR_EXPECT_VERSION="$version" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$extra" >"$work/cmake-configure.log" \
  || { cat "$work/cmake-configure.log"; fail "find_package(sqlr $version)"; }
"$cmake_bin" --build "$work/cmake-build" >"$work/cmake-build.log" \
  || { cat "$work/cmake-build.log"; fail "build against sqlr::sqlr"; }
mkdir -p "$work/run-cmake"
"$work/cmake-build/consumer" "$work/run-cmake"

# pkg-config, from the staged tree (the .pc file finds its prefix itself).
if command -v pkg-config >/dev/null; then
  export PKG_CONFIG_PATH=$libdir/pkgconfig
  [ "$(pkg-config --modversion sqlr)" = "$version" ] || fail "pkg-config version"
  # shellcheck disable=SC2046,SC2086
  "$cc" $extra -std=c99 -Wall -Wextra -Werror $(pkg-config --cflags sqlr) \
    "$here/consumer.c" -o "$work/consumer-pc" $(pkg-config --libs sqlr) \
    -Wl,-rpath,"$(pkg-config --variable=libdir sqlr)"
  mkdir -p "$work/run-pc"
  "$work/consumer-pc" "$work/run-pc"
else
  echo "pkg-config not found: pkg-config route not tried"
fi
