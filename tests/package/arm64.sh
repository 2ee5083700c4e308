#!/usr/bin/env bash
# make portable-check: the arm64 artifacts run on this x86-64 machine under
# user-mode emulation (qemu-aarch64-static -L ROOT runs an arm64 program with
# ROOT as its file system for absolute paths; no kernel handler is needed).
# ROOT is a Debian 11 arm64 minbase with Python 3.9: debootstrap --foreign
# downloads and unpacks it, and its packages are unpacked with dpkg-deb, as
# the second stage would run arm64 code. There:
#  - the C host (dlopen_host.c, built against the arm64 sysroot) loads the
#    arm64 library and pages, iterates a cursor, binds and cancels;
#  - the arm64 wheel installs with that Python's pip into a venv (and pip
#    refuses the x86-64 wheel) and runs smoke.py;
#  - the npm tarball's and the wheel's arm64 library are the build's;
#  - the arm64 Debian packages (DEB_DIR/*_arm64.deb, make deb-arm64) say
#    Architecture arm64 and Multi-Arch same, depend on libc6, and, unpacked,
#    their sqlr tool lists and queries proj.db with their library.
# A step whose artifact is missing is skipped with a message; all of them are
# skipped when this is not root or no debootstrap, qemu-aarch64-static, clang
# or Debian mirror is here. The root is made once and kept as a tarball.
#
#   arm64.sh LIBRARY SYSROOT DIST_DIR DEB_DIR WORK
set -euo pipefail
lib=$(realpath "$1") sysroot=$(realpath "$2") dist=$3 debs_dir=$4 work=$5
here=$(cd "$(dirname "$0")" && pwd)
suite=bullseye

say() { printf 'arm64 check: %s\n' "$*"; }
skip() { say "skipped: $*"; exit 0; }
fail() { say "FAIL: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || skip "needs root (debootstrap)"
command -v debootstrap >/dev/null || skip "debootstrap not found (scripts/install-deps.sh portable installs it)"
command -v qemu-aarch64-static >/dev/null || skip "qemu-aarch64-static not found (scripts/install-deps.sh portable installs it)"
command -v clang >/dev/null || skip "clang not found (scripts/install-deps.sh portable installs it)"
[ -f "$sysroot/usr/include/stdio.h" ] || skip "no sysroot in $sysroot (scripts/install-deps.sh portable makes it)"
. "$here/mirror.sh"
mirror=$(debian_mirror)
[ -n "$mirror" ] || skip "no Debian mirror in /etc/apt/sources.list or /etc/apt/sources.list.d"
[ -f "$lib" ] || fail "no library $lib: run make portable"

shopt -s nullglob
wheels=("$dist"/sqlr-*aarch64.whl)
other_wheels=("$dist"/sqlr-*x86_64.whl)
tarballs=("$dist"/sqlr-*.tgz)
arm_debs=("$debs_dir"/*_arm64.deb)
shopt -u nullglob

mkdir -p "$work"
work=$(cd "$work" && pwd)
root=$work/root-arm64
base=$work/minbase-$suite-arm64.tar
trap 'rm -rf "$root" "$work/scratch"' EXIT
if [ ! -f "$base" ]; then
  say "making a Debian 11 arm64 root with debootstrap --foreign from $mirror (once; kept in $base)"
  rm -rf "$root"
  debootstrap --foreign --arch=arm64 --variant=minbase --include=python3,python3-venv "$suite" "$root" "$mirror" \
    >"$work/debootstrap-arm64.log" 2>&1 || { tail -n 20 "$work/debootstrap-arm64.log"; fail "debootstrap"; }
  for d in "$root"/var/cache/apt/archives/*.deb; do dpkg-deb -x "$d" "$root" || fail "dpkg-deb -x $d"; done
  rm -f "$root"/var/cache/apt/archives/*.deb
  # Absolute links would lead out of the root: qemu maps the paths the
  # program opens, not the targets of the links it meets.
  find "$root" -type l -lname '/*' | while read -r l; do
    t=$(readlink "$l")
    ln -sfn "$(realpath -m --relative-to="$(dirname "$l")" "$root$t")" "$l"
  done
  tar -C "$root" -cf "$base.part" . && mv "$base.part" "$base"
  rm -rf "$root"
fi
rm -rf "$root" "$work/scratch"
mkdir -p "$root" "$work/scratch"
tar -C "$root" -xf "$base"
run() { qemu-aarch64-static -L "$root" "$@"; }
say "root: $(run "$root/usr/bin/python3" -c 'import platform; print(platform.machine(), "glibc", platform.libc_ver()[1], "Python", platform.python_version())')"

db=$work/proj.db
if [ ! -s "$db" ]; then
  (cd "$work/scratch" && apt-get download -qq proj-data) >/dev/null 2>&1 || fail "apt-get download proj-data"
  dpkg-deb --fsys-tarfile "$work"/scratch/proj-data_*.deb | tar -xO ./usr/share/proj/proj.db >"$db.part"
  mv "$db.part" "$db"
fi

clang --target=aarch64-linux-gnu --sysroot="$sysroot" --gcc-toolchain="$sysroot/usr" -std=c11 -O2 \
  -Wall -Wextra -Werror "$here/dlopen_host.c" -o "$work/scratch/dlopen_host" -ldl -lpthread ||
  fail "building dlopen_host.c for arm64"
run "$work/scratch/dlopen_host" "$lib" "$db" || fail "the C host"

if [ "${#wheels[@]}" -gt 0 ]; then
  venv=$work/scratch/venv
  # No ensurepip: it runs pip as a child process, which qemu would not
  # catch. pip runs from its wheel instead, in the venv's Python.
  run "$root/usr/bin/python3" -m venv --without-pip "$venv" || fail "python3 -m venv"
  pip_whl=$(ls "$root"/usr/share/python-wheels/pip-*.whl 2>/dev/null | head -n 1)
  [ -n "$pip_whl" ] || fail "no pip wheel in the root's /usr/share/python-wheels"
  pip() { run "$venv/bin/python" "$pip_whl/pip" --disable-pip-version-check "$@"; }
  if [ "${#other_wheels[@]}" -gt 0 ] && pip install -q --no-index "${other_wheels[0]}" >"$work/pip-x86.log" 2>&1; then
    fail "pip on arm64 installed the x86-64 wheel $(basename "${other_wheels[0]}")"
  fi
  pip install -q --no-index "${wheels[0]}" || fail "pip install of $(basename "${wheels[0]}")"
  cmp -s "$lib" "$venv/lib/python3.9/site-packages/sqlr/libsqlr.so.0" || fail "the wheel's library is not $lib"
  (cd "$work/scratch" && run "$venv/bin/python" "$here/smoke.py" "$db") || fail "the wheel's script"
  say "$(basename "${wheels[0]}") installs with pip under arm64 Python 3.9 and runs"
else
  say "no arm64 wheel in $dist (make wheel): the Python checks skipped"
fi

if [ "${#tarballs[@]}" -gt 0 ]; then
  tar -xzf "${tarballs[0]}" -C "$work/scratch" package/prebuilds
  cmp -s "$lib" "$work/scratch/package/prebuilds/linux-arm64/libsqlr.so.0" ||
    fail "$(basename "${tarballs[0]}") has no prebuilds/linux-arm64/libsqlr.so.0 of this build"
  say "$(basename "${tarballs[0]}") carries this arm64 library in prebuilds/linux-arm64"
fi

if [ "${#arm_debs[@]}" -gt 0 ]; then
  for d in "${arm_debs[@]}"; do
    pkg=$(dpkg-deb -f "$d" Package)
    [ "$(dpkg-deb -f "$d" Architecture)" = arm64 ] || fail "$pkg: Architecture $(dpkg-deb -f "$d" Architecture)"
    case "$pkg" in
      libsqlr0 | libsqlr-dev) [ "$(dpkg-deb -f "$d" Multi-Arch)" = same ] || fail "$pkg is not Multi-Arch: same" ;;
    esac
    case "$pkg" in
      libsqlr0 | sqlr-tools)
        grep -q 'libc6 (>= ' <<<"$(dpkg-deb -f "$d" Depends)" || fail "$pkg depends on '$(dpkg-deb -f "$d" Depends)'" ;;
    esac
    dpkg-deb -x "$d" "$work/scratch/debs"
    say "$pkg: Architecture arm64, Multi-Arch $(dpkg-deb -f "$d" Multi-Arch), Depends $(dpkg-deb -f "$d" Depends)"
  done
  libdir=$work/scratch/debs/usr/lib/aarch64-linux-gnu
  [ -f "$libdir/libsqlr.so.0" ] || fail "no libsqlr.so.0 in /usr/lib/aarch64-linux-gnu of the packages"
  tool=$work/scratch/debs/usr/bin/sqlr
  if [ -x "$tool" ]; then
    out=$(QEMU_SET_ENV=LD_LIBRARY_PATH=$libdir run "$tool" tables "$db") || fail "sqlr tables"
    for t in metadata unit_of_measure celestial_body; do grep -q "$t" <<<"$out" || fail "sqlr tables lacks $t"; done
    n=$(QEMU_SET_ENV=LD_LIBRARY_PATH=$libdir run "$tool" query "$db" 'SELECT * FROM unit_of_measure' --all --format csv |
        wc -l) || fail "sqlr query"
    [ "$n" -gt 10 ] || fail "sqlr query --all --format csv gave $n lines"
    say "the packaged arm64 sqlr lists proj.db's tables and exports $((n - 1)) units of measure"
  fi
else
  say "no arm64 Debian packages in $debs_dir (make deb-arm64): their checks skipped"
fi
say "ok"
