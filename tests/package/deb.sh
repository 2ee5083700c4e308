#!/usr/bin/env bash
# Builds the Debian packages as make deb does, in a tree of its own configured
# for the Debian layout (library only), and checks them: where the library
# goes (the multiarch folder), their control fields (Depends, Multi-Arch,
# Installed-Size), libsqlr0's symbols, shlibs and trigger files, sqlr.pc's
# absolute paths, the documents they ship, and lintian's verdict. Then it
# unpacks them into a scratch root with dpkg -x and builds and runs the
# package consumer against that root. Exits 77 (a skip) without the Debian
# tools.
#
#   deb.sh CPACK CMAKE BUILD_DIR WORK_DIR VERSION CC GENERATOR
set -euo pipefail
cpack_bin=$1 cmake_bin=$2 build=$3 work=$4 version=$5 cc=$6 generator=$7 extra=""
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
# shellcheck source=consume.sh
. "$here/consume.sh"

for tool in dpkg dpkg-deb dpkg-shlibdeps dpkg-gensymbols dpkg-architecture file gzip; do
  command -v "$tool" >/dev/null || { echo "$tool not found: skipped"; exit 77; }
done

# The third-party sources the tests' build was configured with.
cache_path() { sed -n "s/^$1:PATH=//p" "$build/CMakeCache.txt"; }
sqlite_dir=$(cache_path SQLR_SQLITE_DIR)
yyjson_dir=$(cache_path SQLR_YYJSON_DIR)

rm -rf "$work"
mkdir -p "$work"
pkg_build=$work/build
"$cmake_bin" -S "$top" -B "$pkg_build" -G "$generator" -DCMAKE_BUILD_TYPE=Release -DSQLR_DEB_LAYOUT=ON \
  -DSQLR_BUILD_TESTS=OFF -DSQLR_BUILD_EXAMPLES=OFF -DCMAKE_C_COMPILER="$cc" \
  -DSQLR_SQLITE_DIR="$sqlite_dir" -DSQLR_YYJSON_DIR="$yyjson_dir" >"$work/configure.log" 2>&1 \
  || { cat "$work/configure.log"; fail "configure the Debian layout"; }
"$cmake_bin" --build "$pkg_build" -j 2 >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "build"; }
"$cpack_bin" --config "$pkg_build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 \
  || { cat "$work/cpack.log"; fail "cpack"; }

arch=$(dpkg --print-architecture)
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
major=${version%%.*}
shopt -s nullglob
rt=("$work/out/libsqlr0_${version}"-*"_$arch.deb")
dev=("$work/out/libsqlr-dev_${version}"-*"_$arch.deb")
tools=("$work/out/sqlr-tools_${version}"-*"_$arch.deb")
shopt -u nullglob
[ "${#rt[@]}" = 1 ] && [ "${#dev[@]}" = 1 ] || { ls "$work/out"; fail "libsqlr0 or libsqlr-dev package missing"; }
rt=${rt[0]} dev=${dev[0]}
debversion=$(dpkg-deb -f "$rt" Version)
[[ "$debversion" =~ ^$version-[0-9]+$ ]] || fail "libsqlr0 version '$debversion' is not $version-REVISION"

# The runtime needs the C library alone; the development package exactly
# this runtime. Both may be installed for several architectures at once.
depends=$(dpkg-deb -f "$rt" Depends)
[[ "$depends" =~ ^libc6\ \(\>=\ [0-9.]+\)$ ]] || fail "libsqlr0 depends on '$depends'"
depends=$(dpkg-deb -f "$dev" Depends)
[ "$depends" = "libsqlr0 (= $debversion)" ] || fail "libsqlr-dev depends on '$depends'"
for p in "$rt" "$dev"; do
  [ "$(dpkg-deb -f "$p" Multi-Arch)" = same ] || fail "$(basename "$p"): Multi-Arch is '$(dpkg-deb -f "$p" Multi-Arch)'"
done

# What each package carries: dpkg refuses a file that another package owns,
# and a runtime package carries nothing for building.
files() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ {print $6}' | sort; }
files "$rt" >"$work/rt.files"
files "$dev" >"$work/dev.files"
both=$(comm -12 "$work/rt.files" "$work/dev.files")
[ -z "$both" ] || fail "files in both packages: $both"
libdir=/usr/lib/$triplet
for f in "$libdir/libsqlr.so.$version" "$libdir/libsqlr.so.$major" /usr/share/doc/libsqlr0/copyright \
         /usr/share/doc/libsqlr0/changelog.Debian.gz; do
  grep -qx "\./*${f#/}" "$work/rt.files" || fail "libsqlr0 lacks $f"
done
for f in /usr/include/sqlr.h "$libdir/libsqlr.so" "$libdir/pkgconfig/sqlr.pc" "$libdir/cmake/sqlr/sqlrConfig.cmake" \
         /usr/share/doc/libsqlr-dev/API.md /usr/share/doc/libsqlr-dev/copyright \
         /usr/share/doc/libsqlr-dev/changelog.Debian.gz; do
  grep -qx "\./*${f#/}" "$work/dev.files" || fail "libsqlr-dev lacks $f"
done
bad=$(grep -E '/include/|\.pc$|/cmake/|/libsqlr\.so$' "$work/rt.files" || true)
[ -z "$bad" ] || fail "libsqlr0 carries development files: $bad"
bad=$(grep -E '^\./usr/lib/[^/]*$|^\./usr/lib/(pkgconfig|cmake)/' "$work/rt.files" "$work/dev.files" || true)
[ -z "$bad" ] || fail "files outside the multiarch folder: $bad"

# The control files of libsqlr0: the library is registered with ldconfig by
# the trigger, so no maintainer script is left to call it.
ctrl=$work/rt.control
dpkg-deb -e "$rt" "$ctrl"
for f in md5sums shlibs symbols triggers; do [ -f "$ctrl/$f" ] || fail "libsqlr0 has no $f control file"; done
for f in postinst postrm preinst prerm; do [ ! -e "$ctrl/$f" ] || fail "libsqlr0 has a $f script"; done
[ "$(cat "$ctrl/triggers")" = "activate-noawait ldconfig" ] || fail "triggers: $(cat "$ctrl/triggers")"
[ "$(cat "$ctrl/shlibs")" = "libsqlr $major libsqlr0 (>= $debversion)" ] || fail "shlibs: $(cat "$ctrl/shlibs")"

# The symbols file names every exported symbol once, with a version no later
# than this one; the functions of 0.1 keep 0.1.0, so hosts built against
# them run on any libsqlr0.
[ "$(head -n 1 "$ctrl/symbols")" = "libsqlr.so.$major libsqlr0 #MINVER#" ] || fail "symbols header: $(head -n 1 "$ctrl/symbols")"
grep -qx '\* Build-Depends-Package: libsqlr-dev' "$ctrl/symbols" || fail "symbols file lacks Build-Depends-Package"
dpkg-deb --fsys-tarfile "$rt" | tar -xO "./usr/lib/$triplet/libsqlr.so.$version" >"$work/libsqlr.so"
nm -D --defined-only "$work/libsqlr.so" | awk '{print $3 "@Base"}' | sort >"$work/exported"
awk '/^ / {print $1}' "$ctrl/symbols" | sort >"$work/listed"
cmp -s "$work/exported" "$work/listed" || { diff "$work/exported" "$work/listed" || true; fail "symbols file and exports differ"; }
while read -r sym ver; do
  dpkg --compare-versions "$ver" le "$debversion" || fail "symbols: $sym from $ver, later than $debversion"
done < <(awk '/^ / {print $1, $2}' "$ctrl/symbols")
for f in sqlr_open sqlr_query sqlr_exec sqlr_free_string; do
  grep -qx " $f@Base 0.1.0" "$ctrl/symbols" || fail "symbols: $f is not listed from 0.1.0"
done
# A library that is stripped, as Debian ships them.
if grep -qE '\.symtab|\.debug_' <<<"$(readelf -S "$work/libsqlr.so")"; then fail "libsqlr0's shared object is not stripped"; fi

# Installed-Size counts the shared object once, not once per link to it.
size=$(dpkg-deb -f "$rt" Installed-Size)
so_kib=$(( ($(stat -c %s "$work/libsqlr.so") + 1023) / 1024 ))
[ "$size" -ge "$so_kib" ] && [ "$size" -le $((so_kib + 64)) ] || fail "libsqlr0 Installed-Size $size KiB for a $so_kib KiB object"

root=$work/root
dpkg -x "$rt" "$root"
dpkg -x "$dev" "$root"
"$here/../check_exports.sh" "$root$libdir/libsqlr.so.$version" "$build/tests/host_functions_list"
cmp -s "$top/include/sqlr.h" "$root/usr/include/sqlr.h" || fail "packaged header differs"
# The header sends its readers to the shipped reference.
cmp -s "$top/docs/API.md" "$root/usr/share/doc/libsqlr-dev/API.md" || fail "packaged API.md differs"
grep -q '/usr/share/doc/libsqlr-dev/API.md' "$root/usr/include/sqlr.h" || fail "the header does not name the shipped API.md"
for p in libsqlr0 libsqlr-dev; do
  grep -qF "sqlr ($debversion) " <<<"$(gzip -cd "$root/usr/share/doc/$p/changelog.Debian.gz" | sed -n 1p)" ||
    fail "$p: changelog.Debian.gz does not open with $debversion"
done

# sqlr.pc names the absolute /usr folders, with no path relative to its own.
pc=$root$libdir/pkgconfig/sqlr.pc
if grep -qE 'pcfiledir|\.\./' "$pc"; then cat "$pc"; fail "sqlr.pc has relative paths"; fi
if command -v pkg-config >/dev/null; then
  [ "$(PKG_CONFIG_PATH="${pc%/*}" pkg-config --variable=libdir sqlr)" = "$libdir" ] || fail "sqlr.pc libdir"
  [ "$(PKG_CONFIG_PATH="${pc%/*}" pkg-config --variable=includedir sqlr)" = /usr/include ] || fail "sqlr.pc includedir"
fi

if [ "${#tools[@]}" -gt 0 ]; then
  depends=$(dpkg-deb -f "${tools[0]}" Depends)
  [[ "$depends" =~ libsqlr0\ \(\>=\ [0-9.-]+\) ]] || fail "sqlr-tools depends on '$depends'"
  listing=$(dpkg-deb -c "${tools[0]}")
  grep -q ' \./usr/bin/sqlr$' <<<"$listing" || fail "sqlr-tools lacks /usr/bin/sqlr"
  if grep -E '/usr/share/man/.*[^z]$' <<<"$listing" | grep -v '/$'; then fail "uncompressed manual pages"; fi
  [ "$(dpkg-deb -f "${tools[0]}" Multi-Arch)" = foreign ] || fail "sqlr-tools: Multi-Arch is not foreign"
  dpkg -x "${tools[0]}" "$root"
fi

# Lintian: no error in any package; its warnings are printed.
if command -v lintian >/dev/null; then
  lintian --allow-root "$work"/out/*.deb >"$work/lintian.log" 2>&1 || true
  cat "$work/lintian.log"
  if grep -q '^E: ' "$work/lintian.log"; then fail "lintian reports errors"; fi
else
  echo "lintian not found: lintian not run"
fi

consume "$root/usr" "$root$libdir" "$work" "$root"
echo "packages ok: $(cd "$work/out" && ls ./*.deb | tr '\n' ' ')($(dpkg-deb -f "$rt" Depends))"
