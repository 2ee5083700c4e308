#!/usr/bin/env bash
# make package-check: the built artifacts alone, installed and used on a bare
# Debian 12 (a debootstrap minbase root, entered with chroot):
#  - the .deb packages install with apt; the library is registered with the
#    loader; the tool lists and exports a real database (proj.db of Debian's
#    proj-data);
#  - the arm64 packages (ARM64_DEB_DIR/*_arm64.deb, make deb-arm64), where
#    built, install beside them (the root takes arm64 as a second dpkg
#    architecture, with arm64's libc6 from the mirror): Multi-Arch: same
#    lets both copies of libsqlr0 and libsqlr-dev be installed at once;
#  - the wheel (DIST/sqlr-*.whl) installs with pip into a fresh venv, and the
#    npm tarball (DIST/sqlr-*.tgz) with npm into a fresh folder; each runs a
#    short script that pages, iterates, binds and cancels.
# A step whose artifact is missing is skipped with a message; all of them are
# skipped when this is not root or no debootstrap or Debian mirror is here.
# The root is made once and kept as a tarball in WORK.
#
#   bare.sh DEB_DIR DIST_DIR [WORK [ARM64_DEB_DIR]]
set -euo pipefail
debs_dir=$(cd "$1" && pwd) dist=$2
here=$(cd "$(dirname "$0")" && pwd)
work=${3:-$debs_dir/package-check}
arm64_dir=${4:-}
suite=bookworm

say() { printf 'package-check: %s\n' "$*"; }
skip() { say "skipped: $*"; exit 0; }
fail() { say "FAIL: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || skip "needs root (debootstrap, chroot, mount)"
command -v debootstrap >/dev/null || skip "debootstrap not found (scripts/install-deps.sh package installs it)"
command -v chroot >/dev/null || skip "chroot not found"

. "$here/mirror.sh"
mirror=$(debian_mirror)
[ -n "$mirror" ] || skip "no Debian mirror in /etc/apt/sources.list or /etc/apt/sources.list.d"

shopt -s nullglob
debs=("$debs_dir"/*.deb)
arm_debs=()
[ -z "$arm64_dir" ] || arm_debs=("$arm64_dir"/libsqlr0_*_arm64.deb "$arm64_dir"/libsqlr-dev_*_arm64.deb)
wheels=("$dist"/sqlr-*"$(uname -m)".whl)  # the wheel of this machine's architecture
tarballs=("$dist"/sqlr-*.tgz)
shopt -u nullglob
[ "${#debs[@]}" -gt 0 ] || fail "no .deb in $debs_dir: run make deb"

mkdir -p "$work"
. "$here/root.sh"
registry=${NPM_CONFIG_REGISTRY:-}
make_root "Debian 12"
count_pkgs() { in_root dpkg-query -W -f='${Status}\n' | grep -c 'install ok installed'; }
in_root apt-get update -qq >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get update in the root"; }
say "bare root: $(count_pkgs) packages"

# A real database that a Debian package ships, fetched once (root.sh).
root_proj_db

# The Debian packages.
mkdir -p "$root/tmp/debs"
cp "${debs[@]}" "$root/tmp/debs/"
before=$(count_pkgs)
in_root sh -c 'apt-get install -y -qq /tmp/debs/*.deb' >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "apt-get install of the packages"; }
say "apt installed $(( $(count_pkgs) - before )) packages: $(cd "$debs_dir" && ls ./*.deb | sed 's|^\./||' | tr '\n' ' ')"
grep -q 'libsqlr\.so\.0 ' <<<"$(in_root ldconfig -p)" || fail "libsqlr.so.0 is not in the loader's cache (ldconfig trigger)"
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
grep -qx "/usr/lib/$triplet/libsqlr\.so\.0" <<<"$(in_root dpkg -L libsqlr0)" ||
  fail "libsqlr0 has no libsqlr.so.0 in the multiarch folder /usr/lib/$triplet"
say "libsqlr0 installed and registered with the loader"

if [ "${#arm_debs[@]}" -gt 0 ]; then
  mkdir -p "$root/tmp/debs-arm64"
  cp "${arm_debs[@]}" "$root/tmp/debs-arm64/"
  in_root dpkg --add-architecture arm64
  in_root apt-get update -qq >>"$work/apt.log" 2>&1 || { tail -n 20 "$work/apt.log"; fail "apt-get update with arm64"; }
  before=$(count_pkgs)
  in_root sh -c 'apt-get install -y -qq /tmp/debs-arm64/*.deb' >>"$work/install.log" 2>&1 ||
    { tail -n 20 "$work/install.log"; fail "apt-get install of the arm64 packages beside the amd64 ones"; }
  for p in libsqlr0:amd64 libsqlr0:arm64 libsqlr-dev:amd64 libsqlr-dev:arm64; do
    in_root dpkg-query -W -f='${Status}\n' "$p" | grep -q 'install ok installed' || fail "$p is not installed"
  done
  grep -qx "/usr/lib/aarch64-linux-gnu/libsqlr\.so\.0" <<<"$(in_root dpkg -L libsqlr0:arm64)" ||
    fail "libsqlr0:arm64 has no libsqlr.so.0 in /usr/lib/aarch64-linux-gnu"
  say "libsqlr0 and libsqlr-dev for arm64 installed beside amd64's ($(( $(count_pkgs) - before )) packages with arm64's libc6)"
fi

if in_root sh -c 'command -v sqlr' >/dev/null; then
  in_root sqlr tables /tmp/proj.db >"$work/tables.out" 2>&1 || { cat "$work/tables.out"; fail "sqlr tables"; }
  for t in metadata unit_of_measure celestial_body; do
    grep -q "$t" "$work/tables.out" || { cat "$work/tables.out"; fail "sqlr tables does not list $t"; }
  done
  in_root sqlr query /tmp/proj.db 'SELECT key, value FROM metadata ORDER BY key' --all --format csv \
    >"$work/metadata.csv" 2>"$work/query.err" || { cat "$work/query.err"; fail "sqlr query --all --format csv"; }
  [ "$(head -n 1 "$work/metadata.csv" | tr -d '\r')" = "key,value" ] || { head -n 3 "$work/metadata.csv"; fail "CSV header"; }
  grep -q '^"\?DATABASE\.LAYOUT\.VERSION\.MAJOR"\?,' "$work/metadata.csv" || fail "CSV lacks DATABASE.LAYOUT.VERSION.MAJOR"
  in_root sqlr query /tmp/proj.db 'SELECT * FROM unit_of_measure' --all --format csv >"$work/units.csv" ||
    fail "sqlr query of unit_of_measure"
  say "sqlr tables lists metadata, unit_of_measure, celestial_body of proj.db; sqlr query --all --format csv:" \
      "$(( $(wc -l <"$work/units.csv") - 1 )) units of measure"
else
  say "no sqlr program installed (no sqlr-tools package in $debs_dir): the tool's checks skipped"
fi

if [ "${#wheels[@]}" -gt 0 ]; then
  before=$(count_pkgs)
  in_root apt-get install -y -qq python3 python3-venv >>"$work/install.log" 2>&1 || fail "apt-get install python3-venv"
  say "python3-venv: $(( $(count_pkgs) - before )) packages"
  cp "${wheels[0]}" "$here/smoke.py" "$root/tmp/"
  in_root python3 -m venv /tmp/venv || fail "python3 -m venv"
  in_root /tmp/venv/bin/pip install -q --no-index "/tmp/$(basename "${wheels[0]}")" || fail "pip install of the wheel"
  in_root /tmp/venv/bin/python /tmp/smoke.py /tmp/proj.db || fail "the wheel's script"
else
  say "no wheel in $dist (make wheel): the Python checks skipped"
fi

if [ "${#tarballs[@]}" -gt 0 ]; then
  before=$(count_pkgs)
  in_root apt-get install -y -qq nodejs npm >>"$work/install.log" 2>&1 || fail "apt-get install nodejs npm"
  say "nodejs and npm: $(( $(count_pkgs) - before )) packages"
  mkdir -p "$root/tmp/app"
  cp "${tarballs[0]}" "$root/tmp/"
  cp "$here/smoke.js" "$root/tmp/app/"
  in_root sh -c "cd /tmp/app && npm install --no-audit --no-fund -q /tmp/$(basename "${tarballs[0]}")" ||
    fail "npm install of the tarball"
  in_root sh -c 'cd /tmp/app && node smoke.js /tmp/proj.db' || fail "the npm package's script"
else
  say "no npm tarball in $dist (make npm): the Node checks skipped"
fi
say "ok"
