#!/usr/bin/env bash
# Installs the built library into a staging prefix, then builds and runs a
# small C host against that prefix twice: through find_package(sqlr) and
# through pkg-config.
#
#   run.sh CMAKE BUILD_DIR WORK_DIR VERSION CC GENERATOR [EXTRA_C_FLAGS]
set -euo pipefail
cmake_bin=$1 build=$2 work=$3 version=$4 cc=$5 generator=$6 extra=${7:-}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=consume.sh
. "$here/consume.sh"

rm -rf "$work"
mkdir -p "$work"
stage=$work/stage
"$cmake_bin" --install "$build" --prefix "$stage" >"$work/install.log"

major=${version%%.*}
libdir=$(dirname "$(find "$stage" -name "libsqlr.so.$version" -print -quit)")
[ "$libdir" != . ] || fail "no libsqlr.so.$version installed"
[ "$(readlink "$libdir/libsqlr.so.$major")" = "libsqlr.so.$version" ] || fail "libsqlr.so.$major link"
[ "$(readlink "$libdir/libsqlr.so")" = "libsqlr.so.$major" ] || fail "libsqlr.so link"
cmp -s "$here/../../include/sqlr.h" "$stage/include/sqlr.h" || fail "installed header differs"
cmp -s "$here/../../docs/API.md" "$stage/share/doc/libsqlr-dev/API.md" || fail "installed API.md differs"
# A prefix install's sqlr.pc is relative to its own place (the Debian
# layout's names /usr instead).
grep -qx 'prefix=${pcfiledir}/../..' "$libdir/pkgconfig/sqlr.pc" || { cat "$libdir/pkgconfig/sqlr.pc"; fail "sqlr.pc prefix"; }

consume "$stage" "$libdir" "$work"
