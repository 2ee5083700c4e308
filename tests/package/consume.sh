# Sourced by the package checks. consume PREFIX LIBDIR OUT [SYSROOT] builds the
# package consumer against an installed tree twice, through find_package(sqlr)
# and through pkg-config, and runs both builds. With SYSROOT the tree is a
# system's /usr unpacked there, whose sqlr.pc names absolute /usr paths:
# pkg-config puts SYSROOT before them. Uses cmake_bin, generator, version,
# cc and extra from the caller.
fail() { echo "FAIL: $*" >&2; exit 1; }

consume() {
  local prefix=$1 libdir=$2 out=$3 sysroot=${4:-}
  local here
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

  "$cmake_bin" -S "$here" -B "$out/cmake-build" -G "$generator" \
    -DCMAKE_PREFIX_PATH="$prefix" -DSQLR_EXPECT_VERSION="$version" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$extra" >"$out/cmake-configure.log" \
    || { cat "$out/cmake-configure.log"; fail "find_package(sqlr $version)"; }
  "$cmake_bin" --build "$out/cmake-build" >"$out/cmake-build.log" \
    || { cat "$out/cmake-build.log"; fail "build against sqlr::sqlr"; }
  mkdir -p "$out/run-cmake"
  "$out/cmake-build/consumer" "$out/run-cmake"

  # A prefix install's .pc file finds its prefix itself, wherever the tree
  # was put.
  if command -v pkg-config >/dev/null; then
    export PKG_CONFIG_PATH=$libdir/pkgconfig
    if [ -n "$sysroot" ]; then export PKG_CONFIG_SYSROOT_DIR=$sysroot; fi
    [ "$(pkg-config --modversion sqlr)" = "$version" ] || fail "pkg-config version"
    # shellcheck disable=SC2046,SC2086
    "$cc" $extra -std=c99 -Wall -Wextra -Werror $(pkg-config --cflags sqlr) \
      "$here/consumer.c" -o "$out/consumer-pc" $(pkg-config --libs sqlr) \
      -Wl,-rpath,"$(pkg-config --variable=libdir sqlr)"
    mkdir -p "$out/run-pc"
    "$out/consumer-pc" "$out/run-pc"
  else
    echo "pkg-config not found: pkg-config route not tried"
  fi
}
