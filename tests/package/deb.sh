#!/usr/bin/env bash
# Makes the two Debian packages from a built tree with CPack, checks what each
# carries and depends on, unpacks both into a scratch root with dpkg -x, and
# builds and runs the package consumer against that root. Exits 77 (a skip)
# without the Debian tools.
#
#   deb.sh CPACK CMAKE BUILD_DIR WORK_DIR VERSION CC GENERATOR
set -euo pipefail
cpack_bin=$1 cmake_bin=$2 build=$3 work=$4 version=$5 cc=$6 generator=$7 extra=""
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=consume.sh
. "$here/consume.sh"

for tool in dpkg dpkg-deb dpkg-shlibdeps file; do
  command -v "$tool" >/dev/null || { echo "$tool not found: skipped"; exit 77; }
done

rm -rf "$work"
mkdir -p "$work"
"$cpack_bin" --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 \
  || { cat "$work/cpack.log"; fail "cpack"; }
arch=$(dpkg --print-architecture)
rt=$work/out/libsqlr0_${version}_$arch.deb
dev=$work/out/libsqlr-dev_${version}_$arch.deb
[ -f "$rt" ] && [ -f "$dev" ] || { ls "$work/out"; fail "libsqlr0 or libsqlr-dev package missing"; }

# The runtime needs the C library alone; the development package exactly
# this runtime.
depends=$(dpkg-deb -f "$rt" Depends)
[[ "$depends" =~ ^libc6\ \(\>=\ [0-9.]+\)$ ]] || fail "libsqlr0 depends on '$depends'"
depends=$(dpkg-deb -f "$dev" Depends)
[ "$depends" = "libsqlr0 (= $version)" ] || fail "libsqlr-dev depends on '$depends'"

# What each package carries: dpkg refuses a file that another package owns,
# and a runtime package carries nothing for building.
files() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ {print $6}' | sort; }
files "$rt" >"$work/rt.files"
files "$dev" >"$work/dev.files"
both=$(comm -12 "$work/rt.files" "$work/dev.files")
[ -z "$both" ] || fail "files in both packages: $both"
grep -q "/libsqlr\.so\.$version$" "$work/rt.files" || fail "libsqlr0 lacks the shared object"
bad=$(grep -E '/include/|\.pc$|/cmake/|/libsqlr\.so$' "$work/rt.files" || true)
[ -z "$bad" ] || fail "libsqlr0 carries development files: $bad"

root=$work/root
dpkg -x "$rt" "$root"
dpkg -x "$dev" "$root"
libdir=$(dirname "$(find "$root" -name "libsqlr.so.$version" -print -quit)")
"$here/../check_exports.sh" "$libdir/libsqlr.so.$version" "$build/tests/host_functions_list"
cmp -s "$here/../../include/sqlr.h" "$root/usr/include/sqlr.h" || fail "packaged header differs"
consume "$root/usr" "$libdir" "$work"
echo "packages ok: $(basename "$rt") ($(dpkg-deb -f "$rt" Depends)), $(basename "$dev")"
